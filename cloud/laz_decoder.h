// The entropy decoder of LAZ: an adaptive arithmetic decoder (32-bit range, renormalised a byte
// at a time) with its symbol and bit models, and the integer decompressor that codes a value as
// a correction to a prediction (a bucket k of the correction's bit length, then the low bits).
//
// Reading past the end of the compressed bytes yields zeros and is counted, so a decoder never
// touches memory outside its input; the caller turns an overrun into an error.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The coder's hot paths are forced inline so that a decoding loop keeps the coder's state in
// registers; the rare model rescaling stays out of line so that loop stays small.
#if defined(__GNUC__)
#define OVR_LAZ_HOT [[gnu::always_inline]]
#define OVR_LAZ_HOT_LAMBDA __attribute__((always_inline))
#define OVR_LAZ_COLD [[gnu::noinline, gnu::cold]]
#else
#define OVR_LAZ_HOT
#define OVR_LAZ_HOT_LAMBDA
#define OVR_LAZ_COLD
#endif

namespace ovr::laz {

inline constexpr std::uint32_t AC_MIN_LENGTH = 0x01000000u;
inline constexpr std::uint32_t AC_MAX_LENGTH = 0xFFFFFFFFu;
inline constexpr int BM_LENGTH_SHIFT = 13;
inline constexpr std::uint32_t BM_MAX_COUNT = 1u << BM_LENGTH_SHIFT;
inline constexpr int DM_LENGTH_SHIFT = 15;
inline constexpr std::uint32_t DM_MAX_COUNT = 1u << DM_LENGTH_SHIFT;

// Adaptive model of a symbol in 0..symbols-1; frequencies are rescaled periodically.
class SymbolModel {
  public:
    explicit SymbolModel(std::uint32_t symbols = 2) { init(symbols); }

    void init(std::uint32_t symbols) {
        symbols_ = symbols;
        last_symbol_ = symbols - 1;
        table_size_ = 0;
        table_shift_ = 0;
        if (symbols > 16) {
            // About four table slots per symbol, so that most look-ups land on the symbol itself
            // and the search after them (a data-dependent branch each step) is rarely needed.
            int bits = 3;
            while (symbols > (1u << (bits - 2)) && bits < 10) ++bits;
            table_size_ = 1u << bits;
            table_shift_ = DM_LENGTH_SHIFT - bits;
            table_.assign(table_size_ + 2, 0);
        } else {
            table_.clear();
        }
        distribution_.assign(symbols, 0);
        count_.assign(symbols, 1);
        total_ = 0;
        cycle_ = symbols;
        update();
        until_update_ = cycle_ = (symbols + 6) >> 1;
    }

    OVR_LAZ_COLD void update() {
        total_ += cycle_;
        if (total_ > DM_MAX_COUNT) {
            total_ = 0;
            for (auto& c : count_) total_ += (c = (c + 1) >> 1);
        }
        const std::uint32_t scale = 0x80000000u / total_;
        std::uint32_t sum = 0;
        if (table_size_ == 0) {
            for (std::uint32_t k = 0; k < symbols_; ++k) {
                distribution_[k] = (scale * sum) >> (31 - DM_LENGTH_SHIFT);
                sum += count_[k];
            }
        } else {
            std::uint32_t s = 0;
            for (std::uint32_t k = 0; k < symbols_; ++k) {
                distribution_[k] = (scale * sum) >> (31 - DM_LENGTH_SHIFT);
                sum += count_[k];
                const std::uint32_t w = distribution_[k] >> table_shift_;
                while (s < w) table_[++s] = static_cast<std::uint16_t>(k - 1);
            }
            table_[0] = 0;
            while (s <= table_size_) table_[++s] = static_cast<std::uint16_t>(symbols_ - 1);
        }
        cycle_ = (5 * cycle_) >> 2;
        const std::uint32_t max_cycle = (symbols_ + 6) << 3;
        if (cycle_ > max_cycle) cycle_ = max_cycle;
        until_update_ = cycle_;
    }

    std::uint32_t symbols_ = 0, last_symbol_ = 0, table_size_ = 0, table_shift_ = 0;
    std::uint32_t total_ = 0, cycle_ = 0, until_update_ = 0;
    std::vector<std::uint32_t> distribution_, count_;
    std::vector<std::uint16_t> table_;  // symbols of a model number at most a few hundred
};

// Adaptive model of one bit.
class BitModel {
  public:
    OVR_LAZ_COLD void update() {
        bit_count_ += cycle_;
        if (bit_count_ > BM_MAX_COUNT) {
            bit_count_ = (bit_count_ + 1) >> 1;
            bit_0_count_ = (bit_0_count_ + 1) >> 1;
            if (bit_0_count_ == bit_count_) ++bit_count_;
        }
        const std::uint32_t scale = 0x80000000u / bit_count_;
        bit_0_prob_ = (bit_0_count_ * scale) >> (31 - BM_LENGTH_SHIFT);
        cycle_ = (5 * cycle_) >> 2;
        if (cycle_ > 64) cycle_ = 64;
        until_update_ = cycle_;
    }

    std::uint32_t bit_0_count_ = 1, bit_count_ = 2;
    std::uint32_t bit_0_prob_ = 1u << (BM_LENGTH_SHIFT - 1);
    std::uint32_t cycle_ = 4, until_update_ = 4;
};

class ArithmeticDecoder {
  public:
    ArithmeticDecoder() = default;
    ArithmeticDecoder(const std::uint8_t* begin, const std::uint8_t* end) { start(begin, end); }

    // Starts decoding the bytes [begin, end): the first four bytes prime the value.
    void start(const std::uint8_t* begin, const std::uint8_t* end) {
        pos_ = begin;
        end_ = end;
        overrun_ = 0;
        length_ = AC_MAX_LENGTH;
        value_ = 0;
        for (int i = 0; i < 4; ++i) value_ = (value_ << 8) | byte();
    }

    // Bytes asked for beyond the end of the input.
    std::size_t overrun() const { return overrun_; }
    const std::uint8_t* position() const { return pos_; }

    OVR_LAZ_HOT std::uint32_t decode_bit(BitModel& m) {
        const std::uint32_t x = m.bit_0_prob_ * (length_ >> BM_LENGTH_SHIFT);
        std::uint32_t sym;
        if (value_ < x) {
            sym = 0;
            length_ = x;
            ++m.bit_0_count_;
        } else {
            sym = 1;
            value_ -= x;
            length_ -= x;
        }
        normalise();
        if (--m.until_update_ == 0) m.update();
        return sym;
    }

    OVR_LAZ_HOT std::uint32_t decode_symbol(SymbolModel& m) {
        std::uint32_t n, sym, x, y = length_;
        if (!m.table_.empty()) {
            length_ >>= DM_LENGTH_SHIFT;
            const std::uint32_t dv = value_ / length_;
            const std::uint32_t t = std::min(dv >> m.table_shift_, m.table_size_);
            sym = m.table_[t];
            n = m.table_[t + 1] + 1;
            while (n > sym + 1) {
                const std::uint32_t k = (sym + n) >> 1;
                if (m.distribution_[k] > dv)
                    n = k;
                else
                    sym = k;
            }
            x = m.distribution_[sym] * length_;
            if (sym != m.last_symbol_) y = m.distribution_[sym + 1] * length_;
        } else {
            x = sym = 0;
            length_ >>= DM_LENGTH_SHIFT;
            n = m.symbols_;
            std::uint32_t k = n >> 1;
            do {
                const std::uint32_t z = length_ * m.distribution_[k];
                if (z > value_) {
                    n = k;
                    y = z;
                } else {
                    sym = k;
                    x = z;
                }
            } while ((k = (sym + n) >> 1) != sym);
        }
        value_ -= x;
        length_ = y - x;
        normalise();
        ++m.count_[sym];
        if (--m.until_update_ == 0) m.update();
        return sym;
    }

    OVR_LAZ_HOT std::uint32_t read_bit() {
        length_ >>= 1;
        const std::uint32_t sym = value_ / length_;
        value_ -= length_ * sym;
        if (length_ < AC_MIN_LENGTH) renormalise();
        return sym;
    }

    OVR_LAZ_HOT std::uint32_t read_bits(std::uint32_t bits) {
        if (bits > 19) {  // at most 32: the low 16 bits first, then the rest in one go
            const std::uint32_t low = read_short();
            bits -= 16;
            length_ >>= bits;
            const std::uint32_t high = value_ / length_;
            value_ -= length_ * high;
            if (length_ < AC_MIN_LENGTH) renormalise();
            return (high << 16) | low;
        }
        length_ >>= bits;
        const std::uint32_t sym = value_ / length_;
        value_ -= length_ * sym;
        if (length_ < AC_MIN_LENGTH) renormalise();
        return sym;
    }

    OVR_LAZ_HOT std::uint8_t read_byte() { return static_cast<std::uint8_t>(read_bits(8)); }
    OVR_LAZ_HOT std::uint16_t read_short() {
        length_ >>= 16;
        const std::uint32_t sym = value_ / length_;
        value_ -= length_ * sym;
        if (length_ < AC_MIN_LENGTH) renormalise();
        return static_cast<std::uint16_t>(sym);
    }
    OVR_LAZ_HOT std::uint32_t read_int() {
        const std::uint32_t low = read_short();
        return (static_cast<std::uint32_t>(read_short()) << 16) | low;
    }
    OVR_LAZ_HOT std::uint64_t read_int64() {
        const std::uint64_t low = read_int();
        return (static_cast<std::uint64_t>(read_int()) << 32) | low;
    }

  private:
    OVR_LAZ_HOT std::uint32_t byte() {
        if (pos_ < end_) return *pos_++;
        ++overrun_;
        return 0;
    }
    // Brings the length back to at least AC_MIN_LENGTH: as renormalise() when needed, but without
    // a branch on whether it is (that branch follows the data and is mispredicted often).
    OVR_LAZ_HOT void normalise() {
        // Whole bytes to shift in: 0 when the length is at least 2^24, else 1 to 3 (every step
        // leaves a length of at least 1).
        const unsigned bytes = static_cast<unsigned>(std::countl_zero(length_)) >> 3;
        if (end_ - pos_ >= 4) {
            const std::uint64_t next = (std::uint64_t{pos_[0]} << 24) |
                                       (std::uint64_t{pos_[1]} << 16) |
                                       (std::uint64_t{pos_[2]} << 8) | pos_[3];
            value_ = static_cast<std::uint32_t>(
                ((std::uint64_t{value_} << 32 | next) << (8 * bytes)) >> 32);
            length_ <<= 8 * bytes;
            pos_ += bytes;
        } else if (bytes != 0) {
            renormalise();
        }
    }
    OVR_LAZ_HOT void renormalise() {
        do {
            value_ = (value_ << 8) | byte();
        } while ((length_ <<= 8) < AC_MIN_LENGTH);
    }

    const std::uint8_t* pos_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    std::size_t overrun_ = 0;
    std::uint32_t value_ = 0, length_ = AC_MAX_LENGTH;
};

// Decodes integers as corrections to a prediction. `bits` is the value width (32: full range),
// `contexts` the number of independent bucket models, `bits_high` the largest bucket whose low
// bits are modelled rather than read raw.
class IntegerDecompressor {
  public:
    IntegerDecompressor() = default;
    IntegerDecompressor(std::uint32_t bits, std::uint32_t contexts, std::uint32_t bits_high = 8,
                        std::uint32_t range = 0) {
        setup(bits, contexts, bits_high, range);
    }

    void setup(std::uint32_t bits, std::uint32_t contexts, std::uint32_t bits_high = 8,
               std::uint32_t range = 0) {
        bits_high_ = bits_high;
        if (range != 0) {
            corr_bits_ = 0;
            corr_range_ = range;
            while (range != 0) {
                range >>= 1;
                ++corr_bits_;
            }
            if (corr_range_ == (1u << (corr_bits_ - 1))) --corr_bits_;
            corr_min_ = -static_cast<std::int32_t>(corr_range_ / 2);
        } else if (bits != 0 && bits < 32) {
            corr_bits_ = bits;
            corr_range_ = 1u << bits;
            corr_min_ = -static_cast<std::int32_t>(corr_range_ / 2);
        } else {
            corr_bits_ = 32;
            corr_range_ = 0;
            corr_min_ = INT32_MIN;
        }
        bucket_.assign(contexts, SymbolModel(corr_bits_ + 1));
        corrector_.clear();
        corrector_.reserve(corr_bits_ + 1);
        corrector_.emplace_back(2);  // slot 0 is the bit model below
        for (std::uint32_t i = 1; i <= corr_bits_; ++i)
            corrector_.emplace_back(i <= bits_high_ ? (1u << i) : (1u << bits_high_));
        corrector0_ = BitModel();
        k_ = 0;
    }

    // Resets every model to its initial state.
    void reset() {
        for (auto& m : bucket_) m.init(m.symbols_);
        for (std::size_t i = 1; i < corrector_.size(); ++i)
            corrector_[i].init(corrector_[i].symbols_);
        corrector0_ = BitModel();
        k_ = 0;
    }

    OVR_LAZ_HOT std::int32_t decompress(ArithmeticDecoder& dec, std::int32_t pred,
                                        std::uint32_t context = 0) {
        std::uint32_t real = static_cast<std::uint32_t>(pred) +
                             static_cast<std::uint32_t>(read_corrector(dec, bucket_[context]));
        const auto signed_real = static_cast<std::int32_t>(real);
        if (signed_real < 0)
            real += corr_range_;
        else if (real >= corr_range_)
            real -= corr_range_;
        return static_cast<std::int32_t>(real);
    }

    // The bucket of the last decoded correction (its bit length).
    std::uint32_t k() const { return k_; }

  private:
    OVR_LAZ_HOT std::int32_t read_corrector(ArithmeticDecoder& dec, SymbolModel& bits) {
        k_ = dec.decode_symbol(bits);
        if (k_ == 0) return static_cast<std::int32_t>(dec.decode_bit(corrector0_));
        if (k_ >= 32) return corr_min_;
        std::uint32_t c;
        if (k_ <= bits_high_) {
            c = dec.decode_symbol(corrector_[k_]);
        } else {
            const std::uint32_t low_bits = k_ - bits_high_;
            c = dec.decode_symbol(corrector_[k_]);
            c = (c << low_bits) | dec.read_bits(low_bits);
        }
        // Buckets hold [-(2^k - 1), -2^(k-1)] and [2^(k-1) + 1, 2^k].
        if (c >= (1u << (k_ - 1))) return static_cast<std::int32_t>(c + 1);
        return static_cast<std::int32_t>(c - ((1u << k_) - 1));
    }

    std::uint32_t bits_high_ = 8, corr_bits_ = 32, corr_range_ = 0, k_ = 0;
    std::int32_t corr_min_ = INT32_MIN;
    std::vector<SymbolModel> bucket_;
    std::vector<SymbolModel> corrector_;
    BitModel corrector0_;
};

}  // namespace ovr::laz
