// The point-wise LAZ items (versions 1 and 2): each point's fields are coded against the previous
// point's, all in one arithmetic stream per chunk.
#include "cloud/laz_items.h"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "cloud/laz_common.h"
#include "cloud/laz_decoder.h"
#include "cloud/laz_layered.h"

namespace ovr::laz {
namespace {

// One of 256 byte models chosen by a context byte, made when that context is first used.
SymbolModel& _context_model(std::array<std::unique_ptr<SymbolModel>, 256>& set, std::uint8_t ctx) {
    // Models are built lazily because many context bytes may never occur. Callers pass the
    // previous value of the byte as ctx, so what followed a given value before shapes the odds for
    // what follows it now.
    if (!set[ctx]) set[ctx] = std::make_unique<SymbolModel>(256);
    return *set[ctx];
}

// Which of the 16 return contexts a (return number, number of returns) pair uses, and how far
// the return is from the last one (for the height context).
constexpr std::uint8_t RETURN_MAP[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8},  {14, 0, 1, 3, 6, 10, 10, 9},
    {13, 1, 2, 4, 7, 11, 11, 10},    {12, 3, 4, 5, 8, 12, 12, 11},
    {11, 6, 7, 8, 9, 13, 13, 12},    {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14}, {8, 9, 10, 11, 12, 13, 14, 15}};
// Each entry is the absolute difference of its two indices, so RETURN_LEVEL[3][1] is 2. The
// result, 0 to 7, indexes the eight entries of last_height_.
constexpr std::uint8_t RETURN_LEVEL[8][8] = {{0, 1, 2, 3, 4, 5, 6, 7}, {1, 0, 1, 2, 3, 4, 5, 6},
                                             {2, 1, 0, 1, 2, 3, 4, 5}, {3, 2, 1, 0, 1, 2, 3, 4},
                                             {4, 3, 2, 1, 0, 1, 2, 3}, {5, 4, 3, 2, 1, 0, 1, 2},
                                             {6, 5, 4, 3, 2, 1, 0, 1}, {7, 6, 5, 4, 3, 2, 1, 0}};

// One reader holds the prediction state of one item for one chunk. All readers of a chunk pull
// from the same decoder, so they must be called in item order for each point, and no item can be
// skipped without losing the position in the stream.
class ItemReader {
  public:
    virtual ~ItemReader() = default;
    // Called once on a fresh reader, before the first read(), with the raw bytes of the first
    // point's item. The models and the difference history are not reset here; they start from
    // their constructed state.
    virtual void init(const std::uint8_t* item) = 0;
    virtual void read(ArithmeticDecoder& dec, std::uint8_t* item) = 0;
};

// X, Y, Z, intensity, return bits, classification, scan angle, user data, point source (20 bytes).
class Point10Reader final : public ItemReader {
  public:
    // The second number of each decompressor is its count of contexts and must cover the highest
    // one decode() passes: 1 + 20 = 21 for ic_dy_ (22 contexts) and 1 + 18 = 19 for ic_z_ (20
    // contexts).
    Point10Reader()
        : ic_intensity_(16, 4), ic_source_(16, 1), ic_dx_(32, 2), ic_dy_(32, 22), ic_z_(32, 20) {
        changed_.init(64);
        for (auto& m : scan_angle_) m.init(256);
    }

    void init(const std::uint8_t* item) override {
        std::memcpy(last_, item, 20);
        last_[12] = last_[13] = 0;  // the first point's intensity is not a predictor
    }

    void read(ArithmeticDecoder& dec, std::uint8_t* item) override { decode(dec, item); }
    OVR_LAZ_HOT void decode(ArithmeticDecoder& dec, std::uint8_t* item) {
        // One symbol says which fields differ from their prediction: 32 return byte, 16 intensity,
        // 8 classification, 4 scan angle, 2 user data, 1 point source. Only flagged fields have
        // data in the stream, in this order, so the tests below cannot be rearranged.
        const std::uint32_t changed = dec.decode_symbol(changed_);
        if (changed & 32)
            last_[14] =
                static_cast<std::uint8_t>(dec.decode_symbol(_context_model(bit_byte_, last_[14])));
        // The return byte must be up to date by now, since it selects the contexts for everything
        // below. For example, byte 17 gives r = 1 and n = 2, hence m = RETURN_MAP[2][1] = 1 and l
        // = RETURN_LEVEL[2][1] = 1.
        const unsigned r = last_[14] & 7, n = (last_[14] >> 3) & 7;
        const unsigned m = RETURN_MAP[n][r], l = RETURN_LEVEL[n][r];
        if (changed != 0) {
            if (changed & 16) {
                // The prediction is the last intensity seen in the same return context, not the
                // previous point's. Contexts 3 to 15 share one decompressor context, while each
                // keeps its own last value.
                last_intensity_[m] = static_cast<std::uint16_t>(
                    ic_intensity_.decompress(dec, last_intensity_[m], m < 3 ? m : 3));
                _put<std::uint16_t>(last_ + 12, last_intensity_[m]);
            } else {
                // Unchanged means equal to the last intensity of context m. The previous point may
                // have belonged to another context, so the value has to be copied in even though
                // nothing was decoded.
                _put<std::uint16_t>(last_ + 12, last_intensity_[m]);
            }
            if (changed & 8)
                last_[15] = static_cast<std::uint8_t>(
                    dec.decode_symbol(_context_model(classification_, last_[15])));
            if (changed & 4) {
                // Bit 6 of the return byte picks one of two models. The symbol is a difference,
                // and the sum can reach 510, so it is folded back into a byte.
                const std::uint32_t v = dec.decode_symbol(scan_angle_[(last_[14] >> 6) & 1]);
                last_[16] = _fold(static_cast<std::int32_t>(v + last_[16]));
            }
            if (changed & 2)
                last_[17] = static_cast<std::uint8_t>(
                    dec.decode_symbol(_context_model(user_data_, last_[17])));
            if (changed & 1)
                _put<std::uint16_t>(last_ + 18, static_cast<std::uint16_t>(ic_source_.decompress(
                                                    dec, _get<std::uint16_t>(last_ + 18))));
        }
        // decompress() returns the whole difference, that is the median prediction with its
        // correction applied. Points that are the only return of their pulse (n == 1) use a
        // context of their own.
        const std::int32_t dx = ic_dx_.decompress(dec, median_x_[m].get(), n == 1);
        // The addition is done unsigned so that a sum beyond the 32-bit range wraps instead of
        // being undefined behaviour.
        _put<std::uint32_t>(last_, _get<std::uint32_t>(last_) + static_cast<std::uint32_t>(dx));
        median_x_[m].add(dx);
        // k() describes the value ic_dx_ has just decoded, so it must be read after the x step. It
        // lets the size of the x correction choose the context for y.
        std::uint32_t k = ic_dx_.k();
        // Clearing the low bit of k leaves room for the single-return flag: k = 7 gives context 6
        // for several returns and 7 for a single one. From k = 20 on the contexts are 20 and 21.
        const std::int32_t dy =
            ic_dy_.decompress(dec, median_y_[m].get(), (n == 1) + (k < 20 ? (k & ~1u) : 20));
        _put<std::uint32_t>(last_ + 4,
                            _get<std::uint32_t>(last_ + 4) + static_cast<std::uint32_t>(dy));
        median_y_[m].add(dy);
        // Both x and y have been decoded for this point, so the average of their k values chooses
        // the context for z.
        k = (ic_dx_.k() + ic_dy_.k()) / 2;
        // Height is predicted from the last point at the same return level, and the result is the
        // height itself, not a difference to add. Returns of different depth, such as canopy and
        // ground, thus do not disturb each other's prediction.
        last_height_[l] =
            ic_z_.decompress(dec, last_height_[l], (n == 1) + (k < 18 ? (k & ~1u) : 18));
        _put<std::int32_t>(last_ + 8, last_height_[l]);
        std::memcpy(item, last_, 20);
    }

  private:
    // The last decoded record, kept in file layout: x at 0, y at 4, z at 8, intensity at 12,
    // return byte at 14, classification at 15, scan angle at 16, user data at 17, point source at
    // 18. decode() updates it in place and then copies it out.
    std::uint8_t last_[20] = {};
    std::uint16_t last_intensity_[16] = {};
    // Recent x and y differences, kept apart for each of the 16 return contexts.
    Median5 median_x_[16], median_y_[16];
    std::int32_t last_height_[8] = {};
    SymbolModel changed_;
    SymbolModel scan_angle_[2];
    std::array<std::unique_ptr<SymbolModel>, 256> bit_byte_, classification_, user_data_;
    IntegerDecompressor ic_intensity_, ic_source_, ic_dx_, ic_dy_, ic_z_;
};

// GPS time (8-byte double), coded as integer differences of its bit pattern, with four
// sequences to follow interleaved time series.
class GpsTime11Reader final : public ItemReader {
  public:
    // Nine contexts: 0 for a first difference, 1 to 7 for the kinds of multiple in read_once(),
    // and 8 for the high word in full().
    GpsTime11Reader() : ic_(32, 9) {
        multi_.init(MULTI_TOTAL);
        zero_diff_.init(6);
    }

    // Only sequence 0 starts with a real time. The other three stay at zero until full() fills
    // them.
    void init(const std::uint8_t* item) override {
        last_ = next_ = 0;
        std::memcpy(&time_[0], item, 8);
        time_[1] = time_[2] = time_[3] = 0;
    }

    void read(ArithmeticDecoder& dec, std::uint8_t* item) override { decode(dec, item); }
    OVR_LAZ_HOT void decode(ArithmeticDecoder& dec, std::uint8_t* item) {
        // A switch to another sequence decodes again; bound the repeats so corrupt data cannot
        // loop for ever (each valid switch is followed by a real value).
        for (int guard = 0; guard < 8; ++guard)
            if (read_once(dec)) break;
        // Whichever sequence is current after the last switch supplies the time, including when
        // the symbol meant that the time did not change.
        std::memcpy(item, &time_[last_], 8);
    }

  private:
    static constexpr std::int32_t MULTI = 500;
    static constexpr std::int32_t MULTI_MINUS = -10;
    // Layout of the multi_ symbols: 0 to 500 are multiples of the current step, 501 to 510 are the
    // multiples -1 to -10, 511 repeats the time, 512 announces a full time, and 513 to 515 switch
    // to the sequence 1 to 3 places further on.
    static constexpr std::uint32_t MULTI_UNCHANGED = MULTI - MULTI_MINUS + 1;
    static constexpr std::uint32_t MULTI_CODE_FULL = MULTI - MULTI_MINUS + 2;
    static constexpr std::uint32_t MULTI_TOTAL = MULTI - MULTI_MINUS + 6;

    // Multiplies unsigned because a large step times a factor of up to 500 can exceed 32 bits. The
    // product then wraps, which signed arithmetic would leave undefined.
    static std::int32_t mul(std::int32_t a, std::int32_t b) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) *
                                         static_cast<std::uint32_t>(b));
    }
    // The difference is sign-extended to 64 bits before the unsigned addition, so -1 becomes all
    // ones and lowers the bit pattern by one.
    void add(std::int32_t d) {
        time_[last_] += static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
    }

    // Starts a sequence with a time too far off for a 32-bit difference. The high word is
    // predicted from the current sequence's high word and the low word is read raw, in that order.
    OVR_LAZ_HOT void full(ArithmeticDecoder& dec) {
        // next_ is the slot most recently filled, so the four slots are overwritten in turn
        // regardless of which was used last.
        next_ = (next_ + 1) & 3;
        const auto high = static_cast<std::uint32_t>(
            ic_.decompress(dec, static_cast<std::int32_t>(time_[last_] >> 32), 8));
        time_[next_] = (static_cast<std::uint64_t>(high) << 32) | dec.read_int();
        last_ = next_;
        // A zero step sends the next read of this sequence through the zero_diff_ branch, which
        // has no known step to multiply.
        diff_[last_] = 0;
        extreme_[last_] = 0;
    }

    // Counts values that fell outside the normal multiples. The first three leave the step alone
    // and the fourth replaces it, so a few isolated gaps do not spoil the prediction but a lasting
    // change of rate is adopted.
    void extreme(std::int32_t d) {
        if (++extreme_[last_] > 3) {
            diff_[last_] = d;
            extreme_[last_] = 0;
        }
    }

    // Returns false when the stream switched sequence and the value follows.
    OVR_LAZ_HOT bool read_once(ArithmeticDecoder& dec) {
        // Without a step there is nothing to multiply, so a smaller model of six symbols is used:
        // 0 keeps the time, 1 brings a new step, 2 a full time, and 3 to 5 switch sequence.
        if (diff_[last_] == 0) {
            const std::uint32_t multi = dec.decode_symbol(zero_diff_);
            if (multi == 1) {
                diff_[last_] = ic_.decompress(dec, 0, 0);
                add(diff_[last_]);
                extreme_[last_] = 0;
            } else if (multi == 2) {
                full(dec);
            } else if (multi > 2) {
                // Symbols 3 to 5 move 1 to 3 slots on, wrapping at four: from slot 3, symbol 4
                // leads to (3 + 4 - 2) & 3 = 1.
                last_ = (last_ + multi - 2) & 3;
                return false;
            }
            return true;
        }
        const std::uint32_t multi = dec.decode_symbol(multi_);
        // The usual case of a steady pulse rate. The decoded difference moves the time but does
        // not replace diff_, so jitter does not shift the step.
        if (multi == 1) {
            add(ic_.decompress(dec, diff_[last_], 1));
            extreme_[last_] = 0;
        } else if (multi < MULTI_UNCHANGED) {
            std::int32_t d;
            const auto mi = static_cast<std::int32_t>(multi);
            if (multi == 0) {
                // Symbol 0 stands for a difference that is tiny beside the step, so it is
                // predicted as zero.
                d = ic_.decompress(dec, 0, 7);
                extreme(d);
            } else if (mi < MULTI) {
                // Small multiples (2 to 9) and larger ones (10 to 499) have separate contexts.
                // These do not count as extreme, nor do they reset the count.
                d = ic_.decompress(dec, mul(mi, diff_[last_]), mi < 10 ? 2 : 3);
            } else if (mi == MULTI) {
                d = ic_.decompress(dec, mul(MULTI, diff_[last_]), 4);
                extreme(d);
            } else {
                // Turns symbols above 500 into negative factors: 503 gives 500 - 503 = -3. At
                // symbol 510 the factor reaches -10, the end of the range, which also counts as
                // extreme.
                const std::int32_t back = MULTI - mi;
                if (back > MULTI_MINUS) {
                    d = ic_.decompress(dec, mul(back, diff_[last_]), 5);
                } else {
                    d = ic_.decompress(dec, mul(MULTI_MINUS, diff_[last_]), 6);
                    extreme(d);
                }
            }
            add(d);
        } else if (multi == MULTI_CODE_FULL) {
            full(dec);
        } else if (multi > MULTI_CODE_FULL) {
            last_ = (last_ + multi - MULTI_CODE_FULL) & 3;
            return false;
        }
        // Symbol 511 matches none of the branches above and arrives here with the time untouched.
        return true;
    }

    unsigned last_ = 0, next_ = 0;
    std::uint64_t time_[4] = {};
    // The step of each sequence, where zero means that none is known yet.
    std::int32_t diff_[4] = {};
    std::int32_t extreme_[4] = {};
    SymbolModel multi_, zero_diff_;
    IntegerDecompressor ic_;
};

// Red, green, blue (16 bits each), low and high bytes coded separately; green and blue are
// predicted from red's change.
class Rgb12Reader final : public ItemReader {
  public:
    Rgb12Reader() {
        used_.init(128);
        for (auto& m : diff_) m.init(256);
    }
    void init(const std::uint8_t* item) override { std::memcpy(last_, item, 6); }

    void read(ArithmeticDecoder& dec, std::uint8_t* item) override { decode(dec, item); }
    OVR_LAZ_HOT void decode(ArithmeticDecoder& dec, std::uint8_t* item) {
        std::uint16_t c[3];
        // Bits 1 and 2 flag red's low and high byte, 4 and 8 green's, 16 and 32 blue's. Bit 64
        // says that green and blue are coded in their own right; when it is clear the colour is
        // grey and both copy red.
        const std::uint32_t sym = dec.decode_symbol(used_);
        auto lo = [](std::uint16_t v) { return static_cast<std::int32_t>(v & 0xFF); };
        auto hi = [](std::uint16_t v) { return static_cast<std::int32_t>(v >> 8); };
        // Inlined like the decoder itself, so the decoder's state never has to leave registers.
        auto corr = [&](int i) OVR_LAZ_HOT_LAMBDA {
            return static_cast<std::int32_t>(dec.decode_symbol(diff_[i]));
        };
        c[0] = (sym & 1) ? _fold(corr(0) + lo(last_[0])) : lo(last_[0]);
        c[0] |= (sym & 2) ? static_cast<std::uint16_t>(_fold(corr(1) + hi(last_[0])) << 8)
                          : (last_[0] & 0xFF00);
        if (sym & 64) {
            // Green is expected to move as red did: if red's low byte went from 100 to 110, d is
            // 10 and a previous green of 50 is predicted as 60.
            std::int32_t d = lo(c[0]) - lo(last_[0]);
            c[1] = (sym & 4) ? _fold(corr(2) + _clamp(d + lo(last_[1]))) : lo(last_[1]);
            if (sym & 16) {
                // Blue is predicted from the mean change of red and green: with +10 and +6 it is
                // expected to move by 8. The division truncates toward zero, so a right shift
                // would give other results for negative odd sums.
                d = (d + (lo(c[1]) - lo(last_[1]))) / 2;
                c[2] = _fold(corr(4) + _clamp(d + lo(last_[2])));
            } else {
                c[2] = static_cast<std::uint16_t>(lo(last_[2]));
            }
            // From here d refers to the high bytes. The stream holds green low, blue low, green
            // high, blue high, so the two halves cannot be merged into one pass per channel.
            d = hi(c[0]) - hi(last_[0]);
            c[1] |= (sym & 8)
                        ? static_cast<std::uint16_t>(_fold(corr(3) + _clamp(d + hi(last_[1]))) << 8)
                        : (last_[1] & 0xFF00);
            if (sym & 32) {
                d = (d + (hi(c[1]) - hi(last_[1]))) / 2;
                c[2] |= static_cast<std::uint16_t>(_fold(corr(5) + _clamp(d + hi(last_[2]))) << 8);
            } else {
                c[2] |= last_[2] & 0xFF00;
            }
        } else {
            c[1] = c[2] = c[0];
        }
        std::memcpy(last_, c, 6);
        std::memcpy(item, c, 6);
    }

  private:
    std::uint16_t last_[3] = {};
    SymbolModel used_;
    // Indexed as red low, red high, green low, green high, blue low, blue high. This differs from
    // the order in which decode() reads them.
    SymbolModel diff_[6];
};

// Extra bytes: each byte coded as its difference to the previous point's.
class ByteReader final : public ItemReader {
  public:
    // Every byte position has its own previous value and its own model, so positions with
    // different meaning do not mix their statistics.
    explicit ByteReader(std::size_t n) : last_(n), models_(n, SymbolModel(256)) {}
    void init(const std::uint8_t* item) override { std::memcpy(last_.data(), item, last_.size()); }
    void read(ArithmeticDecoder& dec, std::uint8_t* item) override { decode(dec, item); }
    OVR_LAZ_HOT void decode(ArithmeticDecoder& dec, std::uint8_t* item) {
        // The sum wraps within a byte: a previous value of 250 and a symbol of 10 give 4.
        for (std::size_t i = 0; i < last_.size(); ++i)
            last_[i] = _fold(static_cast<std::int32_t>(last_[i] + dec.decode_symbol(models_[i])));
        std::memcpy(item, last_.data(), last_.size());
    }

  private:
    std::vector<std::uint8_t> last_;
    std::vector<SymbolModel> models_;
};

// ---------------------------------------------------------------------------------------------
// Version 1 of the point-wise items (the first LAZ files): simpler predictors, same coder.

// Median of three values.
inline std::int32_t _median3(const std::int32_t* v) {
    // For {5, 9, 7} the first test holds, 9 < 7 fails, and 5 < 7 selects 7. Equal values take the
    // second half and still give the median.
    if (v[0] < v[1]) {
        if (v[1] < v[2]) return v[1];
        return v[0] < v[2] ? v[2] : v[0];
    }
    if (v[0] < v[2]) return v[0];
    return v[1] < v[2] ? v[2] : v[1];
}

// Here the coordinates come first in the stream and the change symbol after them, the reverse of
// Point10Reader. Intensity is predicted from the previous point alone, and the return byte selects
// no contexts for other fields. The top two change bits are also swapped: 32 is intensity and 16
// the return byte.
class Point10V1Reader final : public ItemReader {
  public:
    Point10V1Reader()
        : ic_dx_(32, 1),
          ic_dy_(32, 20),
          ic_z_(32, 20),
          ic_intensity_(16, 1),
          ic_angle_(8, 2),
          ic_source_(16, 1) {
        changed_.init(64);
    }
    void init(const std::uint8_t* item) override { std::memcpy(last_, item, 20); }

    void read(ArithmeticDecoder& dec, std::uint8_t* item) override { decode(dec, item); }
    OVR_LAZ_HOT void decode(ArithmeticDecoder& dec, std::uint8_t* item) {
        // The prediction is the median of the last three x differences, so one outlier cannot
        // upset it. The history starts as zeros.
        const std::int32_t dx = ic_dx_.decompress(dec, _median3(x_diff_));
        _put<std::uint32_t>(last_, _get<std::uint32_t>(last_) + static_cast<std::uint32_t>(dx));
        std::uint32_t k = ic_dx_.k();
        // Contexts run from 0 to 19, with every k from 19 upward sharing the last one, to match
        // the 20 given in the constructor.
        const std::int32_t dy = ic_dy_.decompress(dec, _median3(y_diff_), k < 19 ? k : 19);
        _put<std::uint32_t>(last_ + 4,
                            _get<std::uint32_t>(last_ + 4) + static_cast<std::uint32_t>(dy));
        k = (k + ic_dy_.k()) / 2;
        // Height is predicted directly from the previous point's height, and the result replaces
        // it rather than being added.
        _put<std::int32_t>(last_ + 8,
                           ic_z_.decompress(dec, _get<std::int32_t>(last_ + 8), k < 19 ? k : 19));
        const std::uint32_t changed = dec.decode_symbol(changed_);
        if (changed & 32)
            _put<std::uint16_t>(last_ + 12, static_cast<std::uint16_t>(ic_intensity_.decompress(
                                                dec, _get<std::uint16_t>(last_ + 12))));
        if (changed & 16)
            last_[14] =
                static_cast<std::uint8_t>(dec.decode_symbol(_context_model(bit_byte_, last_[14])));
        if (changed & 8)
            last_[15] = static_cast<std::uint8_t>(
                dec.decode_symbol(_context_model(classification_, last_[15])));
        // The angle is read as signed so that -2 and 1 are close neighbours; as unsigned bytes
        // they would be 254 and 1. The k used is still the x and y average from above, so small
        // moves get a context of their own.
        if (changed & 4)
            last_[16] = static_cast<std::uint8_t>(
                ic_angle_.decompress(dec, static_cast<std::int8_t>(last_[16]), k < 3 ? 1 : 0));
        if (changed & 2)
            last_[17] =
                static_cast<std::uint8_t>(dec.decode_symbol(_context_model(user_data_, last_[17])));
        if (changed & 1)
            _put<std::uint16_t>(last_ + 18, static_cast<std::uint16_t>(ic_source_.decompress(
                                                dec, _get<std::uint16_t>(last_ + 18))));
        // The new differences overwrite the oldest of three. One index serves both arrays, so x
        // and y must be stored together before it advances.
        x_diff_[incr_] = dx;
        y_diff_[incr_] = dy;
        incr_ = (incr_ + 1) % 3;
        std::memcpy(item, last_, 20);
    }

  private:
    std::uint8_t last_[20] = {};
    std::int32_t x_diff_[3] = {}, y_diff_[3] = {};
    unsigned incr_ = 0;
    SymbolModel changed_;
    std::array<std::unique_ptr<SymbolModel>, 256> bit_byte_, classification_, user_data_;
    IntegerDecompressor ic_dx_, ic_dy_, ic_z_, ic_intensity_, ic_angle_, ic_source_;
};

// Follows a single time series: one step and one count of extremes, with no slots to switch
// between.
class GpsTime11V1Reader final : public ItemReader {
  public:
    GpsTime11V1Reader() : ic_(32, 6) {
        multi_.init(MULTI_MAX);
        zero_diff_.init(3);
    }
    void init(const std::uint8_t* item) override { std::memcpy(&time_, item, 8); }

    void read(ArithmeticDecoder& dec, std::uint8_t* item) override { decode(dec, item); }
    OVR_LAZ_HOT void decode(ArithmeticDecoder& dec, std::uint8_t* item) {
        auto add = [&](std::int32_t d) {
            time_ += static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
        };
        // Three symbols apply while no step is known: 0 keeps the time, 1 brings a step, and 2 a
        // raw 64-bit time, after which the step is still zero.
        if (diff_ == 0) {
            const std::uint32_t multi = dec.decode_symbol(zero_diff_);
            if (multi == 1) {
                diff_ = ic_.decompress(dec, 0, 0);
                add(diff_);
            } else if (multi == 2) {
                time_ = dec.read_int64();
            }
        } else {
            const std::uint32_t multi = dec.decode_symbol(multi_);
            const auto mi = static_cast<std::int32_t>(multi);
            // Symbols 0 to 509 are multiples of the step, 510 announces a raw 64-bit time, and 511
            // keeps the time and falls through. A raw time leaves diff_ as it was.
            if (multi < MULTI_MAX - 2) {
                std::int32_t d;
                if (multi == 1) {
                    d = ic_.decompress(dec, diff_, 1);
                    // Unlike the version 2 reader, a normal step replaces the old one each time,
                    // so the prediction follows the latest difference.
                    diff_ = d;
                    extreme_ = 0;
                } else if (multi == 0) {
                    // Symbol 0 is predicted as a quarter of the step: a step of 400 gives 100. The
                    // fourth such value since the last reset becomes the new step.
                    d = ic_.decompress(dec, diff_ / 4, 2);
                    if (++extreme_ > 3) {
                        diff_ = d;
                        extreme_ = 0;
                    }
                } else {
                    // Factors 2 to 9, 10 to 49 and 50 to 509 use contexts 3, 4 and 5. Only the top
                    // factor, 509, counts as extreme, sharing its counter with symbol 0.
                    d = ic_.decompress(dec, mul(mi, diff_), mi < 10 ? 3 : (mi < 50 ? 4 : 5));
                    if (multi == MULTI_MAX - 3 && ++extreme_ > 3) {
                        diff_ = d;
                        extreme_ = 0;
                    }
                }
                add(d);
            } else if (multi < MULTI_MAX - 1) {
                time_ = dec.read_int64();
            }
        }
        std::memcpy(item, &time_, 8);
    }

  private:
    static constexpr std::uint32_t MULTI_MAX = 512;
    static std::int32_t mul(std::int32_t a, std::int32_t b) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) *
                                         static_cast<std::uint32_t>(b));
    }
    std::uint64_t time_ = 0;
    std::int32_t diff_ = 0, extreme_ = 0;
    SymbolModel multi_, zero_diff_;
    IntegerDecompressor ic_;
};

// Each channel is predicted only from its own previous value. One decompressor serves all six
// bytes, with a context for each.
class Rgb12V1Reader final : public ItemReader {
  public:
    Rgb12V1Reader() : ic_(8, 6) { used_.init(64); }
    void init(const std::uint8_t* item) override { std::memcpy(last_, item, 6); }
    void read(ArithmeticDecoder& dec, std::uint8_t* item) override { decode(dec, item); }
    OVR_LAZ_HOT void decode(ArithmeticDecoder& dec, std::uint8_t* item) {
        const std::uint32_t sym = dec.decode_symbol(used_);
        std::uint16_t c[3];
        for (unsigned i = 0; i < 3; ++i) {
            // The bit number in the change symbol is also the decompressor context. For blue, i =
            // 2, the low byte uses bit 4 and the high byte bit 5, and the low byte comes first in
            // the stream.
            const unsigned lo_bit = 2 * i, hi_bit = 2 * i + 1;
            std::uint16_t v =
                (sym & (1u << lo_bit))
                    ? static_cast<std::uint8_t>(ic_.decompress(dec, last_[i] & 0xFF, lo_bit))
                    : static_cast<std::uint16_t>(last_[i] & 0xFF);
            v |= (sym & (1u << hi_bit))
                     ? static_cast<std::uint16_t>(
                           static_cast<std::uint8_t>(ic_.decompress(dec, last_[i] >> 8, hi_bit))
                           << 8)
                     : static_cast<std::uint16_t>(last_[i] & 0xFF00);
            c[i] = v;
        }
        std::memcpy(last_, c, 6);
        std::memcpy(item, c, 6);
    }

  private:
    std::uint16_t last_[3] = {};
    SymbolModel used_;
    IntegerDecompressor ic_;
};

// Uses one decompressor with a context per byte position, each byte being predicted by its
// previous value.
class ByteV1Reader final : public ItemReader {
  public:
    explicit ByteV1Reader(std::size_t n) : last_(n), ic_(8, static_cast<std::uint32_t>(n)) {}
    void init(const std::uint8_t* item) override { std::memcpy(last_.data(), item, last_.size()); }
    void read(ArithmeticDecoder& dec, std::uint8_t* item) override { decode(dec, item); }
    OVR_LAZ_HOT void decode(ArithmeticDecoder& dec, std::uint8_t* item) {
        for (std::size_t i = 0; i < last_.size(); ++i)
            last_[i] = static_cast<std::uint8_t>(
                ic_.decompress(dec, last_[i], static_cast<std::uint32_t>(i)));
        std::memcpy(item, last_.data(), last_.size());
    }

  private:
    std::vector<std::uint8_t> last_;
    IntegerDecompressor ic_;
};

// Any version other than 1 gets the version 2 readers. The caller uses the result without testing
// it, so items must be of the four point-wise types.
std::unique_ptr<ItemReader> _make_reader(const LazItem& item) {
    if (item.version == 1) {
        switch (static_cast<LazItemType>(item.type)) {
            case LazItemType::point10:
                return std::make_unique<Point10V1Reader>();
            case LazItemType::gpstime11:
                return std::make_unique<GpsTime11V1Reader>();
            case LazItemType::rgb12:
                return std::make_unique<Rgb12V1Reader>();
            case LazItemType::byte:
                return std::make_unique<ByteV1Reader>(item.size);
            default:
                return nullptr;
        }
    }
    switch (static_cast<LazItemType>(item.type)) {
        case LazItemType::point10:
            return std::make_unique<Point10Reader>();
        case LazItemType::gpstime11:
            return std::make_unique<GpsTime11Reader>();
        case LazItemType::rgb12:
            return std::make_unique<Rgb12Reader>();
        case LazItemType::byte:
            return std::make_unique<ByteReader>(item.size);
        default:
            return nullptr;
    }
}

// Writers pad each stream with the bytes the decoder reads ahead, so any read past the end of a
// chunk means the chunk is truncated.
constexpr std::size_t LOOKAHEAD = 0;

// Here p counts from zero, so it is also the number of points decoded in full before the data ran
// out. The position reported is the length of the chunk.
[[noreturn]] void _fail_at(const std::uint8_t* begin, const std::uint8_t* end, std::uint64_t p,
                           std::uint64_t points) {
    throw ChunkError(
        static_cast<std::size_t>(end - begin),
        "compressed data ends at point " + std::to_string(p) + " of " + std::to_string(points));
}

// The item classes of the point-wise items of version 2.
struct ItemsV2 {
    using Point = Point10Reader;
    using Time = GpsTime11Reader;
    using Colour = Rgb12Reader;
    using Bytes = ByteReader;
};

// The point loop for one combination of items, decided once per chunk: no virtual call per item,
// and the decoder is a local whose state the compiler keeps in registers. Extra bytes are a
// per-point branch that always goes the same way, which keeps the number of compiled loops (and
// the build time) down.
template <class Items, bool TIME, bool COLOUR>
void _decode_items(ArithmeticDecoder& stream, bool with_bytes, const std::uint8_t* begin,
                   const std::uint8_t* end, std::uint64_t points, std::size_t record_length,
                   RecordOut& out_records) {
    constexpr std::size_t time_at = 20;
    std::uint8_t* out = out_records.records;
    std::uint64_t room = out_records.room;
    // Offsets follow from which items exist: with time and colour they are 20, 28 and 34; with
    // colour alone, colour is at 20 and extra bytes at 26.
    constexpr std::size_t colour_at = time_at + (TIME ? 8 : 0);
    constexpr std::size_t bytes_at = colour_at + (COLOUR ? 6 : 0);
    const auto point = std::make_unique<typename Items::Point>();
    std::unique_ptr<typename Items::Time> time;
    std::unique_ptr<typename Items::Colour> colour;
    std::unique_ptr<typename Items::Bytes> bytes;
    // The caller has already copied the raw first record to out, and every reader takes its
    // starting values from there.
    point->init(out);
    if constexpr (TIME) (time = std::make_unique<typename Items::Time>())->init(out + time_at);
    if constexpr (COLOUR)
        (colour = std::make_unique<typename Items::Colour>())->init(out + colour_at);
    // One reader takes all the bytes left in the record: with time and colour, a record of 38
    // bytes leaves 38 - 34 = 4.
    if (with_bytes)
        (bytes = std::make_unique<typename Items::Bytes>(record_length - bytes_at))
            ->init(out + bytes_at);
    // Works on a copy, so the caller's decoder does not advance and must not be used to continue
    // afterwards.
    ArithmeticDecoder dec = stream;
    for (std::uint64_t p = 1; p < points; ++p) {
        std::uint8_t* rec = _record(out_records, out, room, p, record_length);
        point->decode(dec, rec);
        if constexpr (TIME) time->decode(dec, rec + time_at);
        if constexpr (COLOUR) colour->decode(dec, rec + colour_at);
        if (bytes) bytes->decode(dec, rec + bytes_at);
        // Checked once per point rather than per read, so the record being decoded when the data
        // ends has already been written when the exception is thrown.
        if (dec.overrun() > LOOKAHEAD) _fail_at(begin, end, p, points);
    }
}

template <class Items>
void _decode_items(bool time, bool colour, bool bytes, ArithmeticDecoder& stream,
                   const std::uint8_t* begin, const std::uint8_t* end, std::uint64_t points,
                   std::size_t record_length, RecordOut& out) {
    using Run = void (*)(ArithmeticDecoder&, bool, const std::uint8_t*, const std::uint8_t*,
                         std::uint64_t, std::size_t, RecordOut&);
    static constexpr Run RUNS[4] = {
        _decode_items<Items, false, false>, _decode_items<Items, false, true>,
        _decode_items<Items, true, false>, _decode_items<Items, true, true>};
    // The index has to match the order of RUNS: time without colour gives 2, the <true, false>
    // entry.
    RUNS[(time ? 2 : 0) | (colour ? 1 : 0)](stream, bytes, begin, end, points, record_length, out);
}

// Whether the items are POINT10, then GPSTIME11 and RGB12 if present, then extra bytes, all in
// version 2: what nearly every point-wise file holds. Version 2 extra bytes code each byte on its
// own, so several BYTE items decode as one. (Version 1, the first LAZ files, takes the general
// path: not worth a set of compiled loops of its own.)
bool _uniform_items(const LazInfo& info, bool& time, bool& colour, bool& bytes) {
    const auto& items = info.items;
    for (const LazItem& item : items)
        if (item.version != 2) return false;
    std::size_t i = 0;
    auto next_is = [&](LazItemType t) {
        return i < items.size() && items[i].type == static_cast<std::uint16_t>(t);
    };
    if (!next_is(LazItemType::point10)) return false;
    ++i;
    // The comma expression advances i only when the item matched, so an absent item is simply
    // passed over.
    time = next_is(LazItemType::gpstime11) && (++i, true);
    colour = next_is(LazItemType::rgb12) && (++i, true);
    bytes = next_is(LazItemType::byte);
    while (next_is(LazItemType::byte)) ++i;
    // Items left over mean an order or type that the fixed loops cannot handle. Point, colour,
    // time stops at the time item and returns false, and the flags already set are then ignored.
    return i == items.size();
}

void _decode_pointwise(const std::uint8_t* begin, const std::uint8_t* end, std::uint64_t points,
                       const LazInfo& info, std::size_t record_length, RecordOut& out_records) {
    // The first point is stored raw; the arithmetic stream starts after it.
    if (static_cast<std::size_t>(end - begin) < record_length)
        throw ChunkError(0, "data ends inside the first point");
    std::uint8_t* out = out_records.records;
    std::uint64_t room = out_records.room;
    std::memcpy(out, begin, record_length);
    ArithmeticDecoder dec(begin + record_length, end);
    bool time = false, colour = false, bytes = false;
    if (_uniform_items(info, time, colour, bytes)) {
        _decode_items<ItemsV2>(time, colour, bytes, dec, begin, end, points, record_length,
                               out_records);
        return;
    }
    // Any other mix of items and versions: one reader per item, called through its interface.
    std::vector<std::unique_ptr<ItemReader>> readers;
    // Offset of each item in the record, the running sum of the sizes before it.
    std::vector<std::size_t> offsets;
    std::size_t at = 0;
    for (const LazItem& item : info.items) {
        readers.push_back(_make_reader(item));
        readers.back()->init(out + at);
        offsets.push_back(at);
        at += item.size;
    }
    for (std::uint64_t p = 1; p < points; ++p) {
        std::uint8_t* rec = _record(out_records, out, room, p, record_length);
        // The readers share dec, so this order is the order of the data in the stream.
        for (std::size_t i = 0; i < readers.size(); ++i) readers[i]->read(dec, rec + offsets[i]);
        if (dec.overrun() > LOOKAHEAD) _fail_at(begin, end, p, points);
    }
}

}  // namespace

// Point-wise types exist here in versions 1 and 2, while the layered types are accepted only in
// version 3.
bool item_supported(const LazItem& item) {
    switch (static_cast<LazItemType>(item.type)) {
        case LazItemType::point10:
        case LazItemType::gpstime11:
        case LazItemType::rgb12:
        case LazItemType::byte:
            return item.version == 1 || item.version == 2;
        case LazItemType::point14:
        case LazItemType::rgb14:
        case LazItemType::rgbnir14:
        case LazItemType::byte14:
            return item.version == 3;
        default:
            return false;
    }
}

void decode_chunk(const std::uint8_t* begin, const std::uint8_t* end, std::uint64_t points,
                  const LazInfo& info, std::size_t record_length, RecordOut& out,
                  LazFields fields) {
    // An empty chunk has no raw first point, so neither path may run.
    if (points == 0) return;
    // The first item alone decides between the layered and the point-wise form. Testing for an
    // empty list first keeps items[0] valid.
    if (!info.items.empty() &&
        info.items[0].type == static_cast<std::uint16_t>(LazItemType::point14)) {
        decode_layered_chunk(begin, end, points, info, record_length, out, fields);
        return;
    }
    // The fields selection is not passed on, because point-wise fields share one stream and all
    // must be decoded to reach the next.
    _decode_pointwise(begin, end, points, info, record_length, out);
}

}  // namespace ovr::laz
