// The layered LAZ items of LAS 1.4 point formats (version 3): each field of a chunk is coded in
// its own arithmetic stream ("layer"), and the models are kept per scanner channel (four
// contexts), so a chunk's layout is: the first point raw, the point count, the byte size of
// every layer, then the layers.
#include "cloud/laz_layered.h"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "cloud/laz_common.h"
#include "cloud/laz_decoder.h"

namespace ovr::laz {
namespace {

// Context of the coordinate predictors for (number of returns, return number), 6 values.
constexpr std::uint8_t RETURN_MAP_6[16][16] = {{0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5},
                                               {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
                                               {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3},
                                               {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
                                               {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
                                               {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
                                               {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4},
                                               {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4},
                                               {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4},
                                               {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4},
                                               {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4},
                                               {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4},
                                               {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4},
                                               {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4},
                                               {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5},
                                               {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5}};

// Context of the height predictor: how far the return is from the last one, at most 7.
inline unsigned _return_level(unsigned n, unsigned r) {
    // Subtracting the smaller from the larger keeps the unsigned difference from wrapping when r
    // exceeds n. Return 2 of 5 gives 3, return 1 of 12 gives 7. The cap matches the eight entries
    // of `last_z`.
    const unsigned d = n > r ? n - r : r - n;
    return d < 7 ? d : 7;
}

// One layer: its bytes and its decoder; absent layers keep their field constant in the chunk.
struct Layer {
    // Points into the chunk without owning it, so the chunk's bytes must outlive the decoding. It
    // is null until `ChunkBytes::take` sets it.
    const std::uint8_t* begin = nullptr;
    // Zero means absent. Setting it to zero after `take` and before `start` is also how a reader
    // drops a layer it need not decode.
    std::uint32_t size = 0;
    ArithmeticDecoder dec;
    bool present() const { return size != 0; }
    // The decoder of an absent layer is never started, so callers test `present()` before they
    // decode from it or ask for its overrun.
    void start() {
        if (present()) dec.start(begin, begin + size);
    }
};

// A cursor over a chunk's bytes that fails cleanly at the end.
struct ChunkBytes {
    const std::uint8_t* begin;
    const std::uint8_t* pos;
    const std::uint8_t* end;
    // Tests the bytes left before reading and leaves `pos` unmoved on failure, so the reported
    // offset is that of the missing size.
    std::uint32_t u32() {
        if (end - pos < 4) throw ChunkError(pos - begin, "data ends inside the layer sizes");
        const auto v = _get<std::uint32_t>(pos);
        pos += 4;
        return v;
    }
    // Compares the size with the bytes left instead of advancing `pos` first, so a huge size
    // cannot push the pointer past the chunk. A size of 0 passes and consumes nothing.
    void take(Layer& layer) {
        if (static_cast<std::size_t>(end - pos) < layer.size)
            throw ChunkError(pos - begin, "a layer of " + std::to_string(layer.size) +
                                              " bytes runs past the end of the chunk");
        layer.begin = pos;
        pos += layer.size;
    }
};

using LazyModels = std::array<std::unique_ptr<SymbolModel>, 64>;
// Creates the model at its first use, so a context pays only for the previous values it meets.
// `symbols` counts at that first call alone; a slot must therefore be asked for with the same
// number each time.
SymbolModel& _lazy(std::unique_ptr<SymbolModel>& m, std::uint32_t symbols) {
    if (!m) m = std::make_unique<SymbolModel>(symbols);
    return *m;
}

// The fields of a LAS 1.4 point (30-byte record) that the POINT14 item codes.
struct Point14 {
    std::int32_t x = 0, y = 0, z = 0;
    std::uint16_t intensity = 0;
    unsigned return_number = 0, number_of_returns = 0;
    unsigned class_flags = 0, scanner_channel = 0, scan_direction = 0, edge = 0;
    std::uint8_t classification = 0, user_data = 0;
    std::int16_t scan_angle = 0;
    std::uint16_t point_source = 0;
    std::uint64_t gps_time = 0;  // the double's bit pattern
    // Not part of the record: tells whether the last point of this context changed its GPS time,
    // which helps to choose the model for the next point's change bits.
    bool gps_time_change = false;

    // Unpacks the two bit-field bytes. With r[14] = 0x31 the point is return 1 of 3; with r[15] =
    // 0x95 the class flags are 5, the channel 1, the scan direction 0 and the edge 1.
    static Point14 from(const std::uint8_t* r) {
        Point14 p;
        p.x = _get<std::int32_t>(r);
        p.y = _get<std::int32_t>(r + 4);
        p.z = _get<std::int32_t>(r + 8);
        p.intensity = _get<std::uint16_t>(r + 12);
        p.return_number = r[14] & 15;
        p.number_of_returns = r[14] >> 4;
        p.class_flags = r[15] & 15;
        p.scanner_channel = (r[15] >> 4) & 3;
        p.scan_direction = (r[15] >> 6) & 1;
        p.edge = r[15] >> 7;
        p.classification = r[16];
        p.user_data = r[17];
        p.scan_angle = _get<std::int16_t>(r + 18);
        p.point_source = _get<std::uint16_t>(r + 20);
        p.gps_time = _get<std::uint64_t>(r + 22);
        return p;
    }
    // Inverse of `from`. The fields are joined without masking, so each must already fit its bits;
    // `read` ensures this with remainders by 16 and 4, 16-symbol models and masks on the flags.
    void to(std::uint8_t* r) const {
        _put(r, x);
        _put(r + 4, y);
        _put(r + 8, z);
        _put(r + 12, intensity);
        r[14] = static_cast<std::uint8_t>(return_number | (number_of_returns << 4));
        r[15] = static_cast<std::uint8_t>(class_flags | (scanner_channel << 4) |
                                          (scan_direction << 6) | (edge << 7));
        r[16] = classification;
        r[17] = user_data;
        _put(r + 18, scan_angle);
        _put(r + 20, point_source);
        _put(r + 22, gps_time);
    }
};

// Decodes the POINT14 item with one `Context` per scanner channel met. The calls must run in the
// order `sizes`, `take`, optionally `skip_unused`, `init`, then `read` once per further point, as
// each point is predicted from earlier ones.
class Point14Reader {
  public:
    static constexpr int LAYERS = 9;
    // The order is that of the layers in the chunk, because `sizes` and `take` walk the array by
    // index.
    enum { XY, Z, CLASS, FLAGS, INTENSITY, ANGLE, USER, SOURCE, TIME };

    void sizes(ChunkBytes& in) {
        for (auto& l : layers_) l.size = in.u32();
    }
    void take(ChunkBytes& in) {
        for (auto& l : layers_) in.take(l);
    }
    // Leaves the layers of the fields that only `LazFields::all` needs undecoded (their fields
    // keep the first point's values), the intensity too unless `intensity`, the class unless
    // `classification`. None of them selects a context of the coordinates, the intensity, the
    // class or the colours: those follow the return numbers, the scanner channel and the GPS
    // time change flag, all in the XY layer, and the class its own last value.
    void skip_unused(bool intensity, bool classification) {
        // A zero size makes `present()` false, so `init` does not start the layer and `read`
        // passes it by. This must follow `take`, which needs the true sizes to find where the next
        // layers begin.
        for (int l : {FLAGS, ANGLE, USER, SOURCE, TIME}) layers_[l].size = 0;
        if (!intensity) layers_[INTENSITY].size = 0;
        if (!classification) layers_[CLASS].size = 0;
    }

    // Starts the chunk from its raw first point; returns the scanner channel, the context every
    // other item follows.
    unsigned init(const std::uint8_t* record) {
        for (auto& l : layers_) l.start();
        // Only the first point's channel gets a context here; the others stay null until `read`
        // meets them, and that null is what marks a channel as new.
        for (auto& c : contexts_) c.reset();
        const Point14 first = Point14::from(record);
        current_ = first.scanner_channel;
        create(current_, first);
        return current_;
    }

    // Decodes the next point and returns the context the other items of this point take: its
    // scanner channel when the channel changed at this point, else 0. That is how the format's
    // writers pass it on (only a change sets it), so the colour and extra-byte items of the
    // following points of a channel other than 0 are coded in context 0.
    unsigned read(std::uint8_t* record) {
        unsigned items_context = 0;
        Context* c = contexts_[current_].get();
        ArithmeticDecoder& xy = layers_[XY].dec;
        Point14* last = &c->last;

        // Builds an index from 0 to 7 out of the channel's last point. A single return (1 of 1)
        // whose time changed gives 1 + 2 + 4 = 7; return 2 of 3 without a time change gives 0.
        unsigned lpr = last->return_number == 1 ? 1 : 0;
        lpr += last->return_number >= last->number_of_returns ? 2 : 0;
        lpr += last->gps_time_change ? 4 : 0;
        // Seven bits: 0 and 1 say how the return number changes, 2 the number of returns, 3 the
        // scan angle, 4 the GPS time, 5 the point source and 6 the scanner channel.
        const std::uint32_t changed = xy.decode_symbol(c->changed_values[lpr]);

        if (changed & (1 << 6)) {  // another scanner channel
            // The symbol is 0 to 2 and the added 1 rules out the current channel. From channel 3,
            // symbol 1 leads to (3 + 1 + 1) % 4 = 1.
            const std::uint32_t diff = xy.decode_symbol(c->scanner_channel);
            const unsigned channel = (current_ + diff + 1) % 4;
            // A new channel starts from the last point of the channel being left, while a known
            // one resumes from its own last point. `last` must therefore still refer to the old
            // context here.
            if (!contexts_[channel]) create(channel, *last);
            current_ = channel;
            items_context = channel;
            c = contexts_[current_].get();
            last = &c->last;
            // A context just created holds a copy of the other channel's point, so its channel
            // number has to be corrected before the record is written.
            last->scanner_channel = channel;
        }
        const bool source_change = changed & (1 << 5);
        const bool time_change = changed & (1 << 4);
        const bool angle_change = changed & (1 << 3);

        // The old counts are kept aside because they select the models below after `last` has been
        // overwritten.
        const unsigned last_n = last->number_of_returns, last_r = last->return_number;
        unsigned n = last_n;
        if (changed & (1 << 2)) {
            n = xy.decode_symbol(_lazy(c->number_of_returns[last_n], 16));
            last->number_of_returns = n;
        }
        unsigned r = last_r;
        // 0 keeps the return number, 1 raises it by one and 2 lowers it by one, modulo 16; adding
        // 15 avoids a negative value, so 0 becomes 15. Code 3 covers the rest: with a time change
        // the number is coded outright, otherwise as a step of 2 to 14, since 0, 1 and 15 have
        // their own codes. From 3, symbol 12 gives (3 + 12 + 2) % 16 = 1.
        switch (changed & 3) {
            case 1:
                r = (last_r + 1) % 16;
                break;
            case 2:
                r = (last_r + 15) % 16;
                break;
            case 3:
                if (time_change)
                    r = xy.decode_symbol(_lazy(c->return_number[last_r], 16));
                else
                    r = (last_r + xy.decode_symbol(c->return_number_gps_same) + 2) % 16;
                break;
            default:
                break;
        }
        last->return_number = r;

        // These contexts use the return numbers just decoded, not the previous ones, so both must
        // be final by now.
        const unsigned m = RETURN_MAP_6[n][r], l = _return_level(n, r);
        // 3 is a single return, 2 the first of several, 1 the last of several and 0 one in
        // between.
        unsigned cpr = r == 1 ? 2 : 0;
        cpr += r >= n ? 1 : 0;
        // `m` runs from 0 to 5, so `mi` stays within the 12 medians of x and y.
        const unsigned mi = (m << 1) | (time_change ? 1 : 0);

        // The median for `mi` predicts the step from the channel's last x, not x itself. The sum
        // is done unsigned so that it wraps at the 32-bit limits, where signed overflow would be
        // undefined.
        std::int32_t diff = c->ic_dx.decompress(xy, c->median_x[mi].get(), n == 1);
        last->x = static_cast<std::int32_t>(static_cast<std::uint32_t>(last->x) +
                                            static_cast<std::uint32_t>(diff));
        c->median_x[mi].add(diff);
        std::uint32_t k = c->ic_dx.k();
        // The x correction's `k` selects the y context: its even part, capped at 20, plus 1 for a
        // single return. With n = 1, k = 7 gives 6 + 1 = 7 and k = 25 gives 21, the last of the 22
        // contexts of `ic_dy`. So x must be decoded before y.
        diff = c->ic_dy.decompress(xy, c->median_y[mi].get(), (n == 1) + (k < 20 ? (k & ~1u) : 20));
        last->y = static_cast<std::int32_t>(static_cast<std::uint32_t>(last->y) +
                                            static_cast<std::uint32_t>(diff));
        c->median_y[mi].add(diff);

        if (layers_[Z].present()) {
            // The height is predicted from the last one at the same return level, not from the
            // previous point. The mean `k` of x and y, capped at 18, plus the single-return bit
            // stays within the 20 contexts of `ic_z`.
            k = (c->ic_dx.k() + c->ic_dy.k()) / 2;
            last->z = c->ic_z.decompress(layers_[Z].dec, c->last_z[l],
                                         (n == 1) + (k < 18 ? (k & ~1u) : 18));
            c->last_z[l] = last->z;
        }
        if (layers_[CLASS].present()) {
            // The low five bits of the old class and a single-return bit index 64 models. Class 2
            // as a single return uses slot 5, and class 34 shares that slot because its low five
            // bits are also 2.
            const unsigned ccc = ((last->classification & 0x1Fu) << 1) + (cpr == 3 ? 1 : 0);
            last->classification = static_cast<std::uint8_t>(
                layers_[CLASS].dec.decode_symbol(_lazy(c->classification[ccc], 256)));
        }
        if (layers_[FLAGS].present()) {
            // Packs the old flags in the same six-bit layout as the decoded symbol: edge in bit 5,
            // scan direction in bit 4, class flags below.
            const unsigned lf = (last->edge << 5) | (last->scan_direction << 4) | last->class_flags;
            const std::uint32_t f = layers_[FLAGS].dec.decode_symbol(_lazy(c->flags[lf], 64));
            last->edge = (f >> 5) & 1;
            last->scan_direction = (f >> 4) & 1;
            last->class_flags = f & 15;
        }
        if (layers_[INTENSITY].present()) {
            // Eight predictors, by kind of return and time change, so that first returns are not
            // predicted from the intensity of later ones. A single return with a time change uses
            // slot 7.
            const unsigned ii = (cpr << 1) | (time_change ? 1 : 0);
            last->intensity = static_cast<std::uint16_t>(
                c->ic_intensity.decompress(layers_[INTENSITY].dec, c->last_intensity[ii], cpr));
            c->last_intensity[ii] = last->intensity;
        }
        // The layer holds a value only for points whose change bit is set. Decoding without that
        // bit would consume another point's data and shift all angles after it.
        if (layers_[ANGLE].present() && angle_change)
            last->scan_angle = static_cast<std::int16_t>(
                c->ic_angle.decompress(layers_[ANGLE].dec, last->scan_angle, time_change));
        // Four neighbouring old values share a model, which maps 256 values to 64 slots: 130 uses
        // slot 32.
        if (layers_[USER].present())
            last->user_data = static_cast<std::uint8_t>(
                layers_[USER].dec.decode_symbol(_lazy(c->user_data[last->user_data / 4], 256)));
        if (layers_[SOURCE].present() && source_change)
            last->point_source = static_cast<std::uint16_t>(
                c->ic_source.decompress(layers_[SOURCE].dec, last->point_source));
        if (layers_[TIME].present() && time_change) {
            // May move `time_last` to another sequence, so the time is fetched through that index
            // afterwards.
            read_time(*c, layers_[TIME].dec);
            last->gps_time = c->time[c->time_last];
        }
        last->to(record);
        // Stored even when the time layer is skipped, because it selects the model of the next
        // change bits in the XY layer. It is set at the end, after the old value has served for
        // this point.
        last->gps_time_change = time_change;
        return items_context;
    }

    // Bytes read past the end of any layer (a truncated or corrupt chunk).
    std::size_t overrun() const {
        std::size_t n = 0;
        // Absent layers are left out, since their decoders were never started.
        for (const auto& l : layers_)
            if (l.present()) n += l.dec.overrun();
        return n;
    }
    bool has_xy() const { return layers_[XY].present(); }

  private:
    // Layout of the `time_multi` symbols: 0 to 500 are multiples of the last time step, 501 to 510
    // stand for -1 to -10, 511 (`CODE_FULL`) is a full time and 512 to 514 switch the sequence,
    // which makes 515 in all.
    static constexpr std::int32_t MULTI = 500;
    static constexpr std::int32_t MULTI_MINUS = -10;
    static constexpr std::uint32_t CODE_FULL = MULTI - MULTI_MINUS + 1;
    static constexpr std::uint32_t MULTI_TOTAL = MULTI - MULTI_MINUS + 5;

    // Everything that adapts for one scanner channel. The array sizes and the context counts of
    // the decompressors bound the indices computed in `read`, so the two must change together.
    struct Context {
        Point14 last;
        std::array<SymbolModel, 8> changed_values;
        SymbolModel scanner_channel{3};
        std::array<std::unique_ptr<SymbolModel>, 16> number_of_returns, return_number;
        SymbolModel return_number_gps_same{13};
        IntegerDecompressor ic_dx{32, 2}, ic_dy{32, 22}, ic_z{32, 20};
        LazyModels classification, flags, user_data;
        IntegerDecompressor ic_intensity{16, 4}, ic_angle{16, 2}, ic_source{16, 1};
        SymbolModel time_multi{MULTI_TOTAL}, time_0diff{5};
        IntegerDecompressor ic_time{32, 9};
        std::array<Median5, 12> median_x, median_y;
        std::array<std::int32_t, 8> last_z{};
        std::array<std::uint16_t, 8> last_intensity{};
        // Up to four time sequences are followed at once: `time_last` is the one in use,
        // `time_next` the slot opened most recently.
        unsigned time_last = 0, time_next = 0;
        std::array<std::uint64_t, 4> time{};
        std::array<std::int32_t, 4> time_diff{};
        // Counts the steps far from the expected one; see `extreme` in `read_time_once`.
        std::array<std::int32_t, 4> time_extreme{};

        Context() {
            // The array elements are default-constructed, so their symbol count is set here: 128
            // for the seven change bits.
            for (auto& m : changed_values) m.init(128);
        }
    };

    // Seeds the predictors of all return levels and kinds from one point, so the first use of any
    // slot predicts from a real value rather than zero. The medians and the time steps start
    // afresh.
    void create(unsigned channel, const Point14& from) {
        auto c = std::make_unique<Context>();
        c->last = from;
        c->last.gps_time_change = false;
        c->last_z.fill(from.z);
        c->last_intensity.fill(from.intensity);
        c->time[0] = from.gps_time;
        contexts_[channel] = std::move(c);
    }

    // Multiplies unsigned so that a large step wraps instead of causing undefined signed overflow.
    static std::int32_t mul(std::int32_t a, std::int32_t b) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) *
                                         static_cast<std::uint32_t>(b));
    }

    // Repeats while a symbol merely switched the sequence. After eight switches in a row it stops
    // without an error, and the point takes the time of the sequence then selected.
    static void read_time(Context& c, ArithmeticDecoder& dec) {
        // A sequence switch decodes again; bounded so corrupt data cannot loop for ever.
        for (int guard = 0; guard < 8; ++guard)
            if (read_time_once(c, dec)) return;
    }

    // Opens the next slot of the ring of four, overwriting what it held: after slot 3 comes slot
    // 0. The high half is predicted from the current sequence's, so `time_last` moves only
    // afterwards; the low half is stored as it is. The zero step sends the next time through the
    // short branch of `read_time_once`.
    static void full_time(Context& c, ArithmeticDecoder& dec) {
        c.time_next = (c.time_next + 1) & 3;
        const auto high = static_cast<std::uint32_t>(
            c.ic_time.decompress(dec, static_cast<std::int32_t>(c.time[c.time_last] >> 32), 8));
        c.time[c.time_next] = (static_cast<std::uint64_t>(high) << 32) | dec.read_int();
        c.time_last = c.time_next;
        c.time_diff[c.time_last] = 0;
        c.time_extreme[c.time_last] = 0;
    }

    static bool read_time_once(Context& c, ArithmeticDecoder& dec) {
        // A reference, so a switch below changes the context itself, and the two lambdas act on
        // the sequence selected at the time of the call.
        unsigned& last = c.time_last;
        auto add = [&](std::int32_t d) {
            // Widening with the sign first lets a negative step subtract: -1 becomes 64 one-bits,
            // which lowers the bit pattern by one modulo 2^64.
            c.time[last] += static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
        };
        auto extreme = [&](std::int32_t d) {
            // The fourth extreme step since the last reset becomes the new expected step. A few
            // outliers thus leave the prediction alone, while a lasting change of pace replaces
            // it.
            if (++c.time_extreme[last] > 3) {
                c.time_diff[last] = d;
                c.time_extreme[last] = 0;
            }
        };
        // Without a known step, multiples make no sense, so a model of five symbols is used: 0
        // codes a first step, 1 a full time, and 2 to 4 select the sequence one to three places
        // on. From sequence 2, symbol 4 gives (2 + 3) & 3 = 1.
        if (c.time_diff[last] == 0) {
            const std::uint32_t multi = dec.decode_symbol(c.time_0diff);
            if (multi == 0) {
                c.time_diff[last] = c.ic_time.decompress(dec, 0, 0);
                add(c.time_diff[last]);
                c.time_extreme[last] = 0;
            } else if (multi == 1) {
                full_time(c, dec);
            } else {
                last = (last + multi - 1) & 3;
                return false;
            }
            return true;
        }
        const std::uint32_t multi = dec.decode_symbol(c.time_multi);
        // The usual case, about the same step as before. The stored step is kept and the count of
        // extremes starts again.
        if (multi == 1) {
            add(c.ic_time.decompress(dec, c.time_diff[last], 1));
            c.time_extreme[last] = 0;
        } else if (multi < CODE_FULL) {
            std::int32_t d;
            const auto mi = static_cast<std::int32_t>(multi);
            if (multi == 0) {
                d = c.ic_time.decompress(dec, 0, 7);
                extreme(d);
            } else if (mi < MULTI) {
                // The multiple only predicts; the decompressor adds the correction. With a stored
                // step of 100, symbol 3 predicts 300. Multiples below 10 have a correction context
                // of their own.
                d = c.ic_time.decompress(dec, mul(mi, c.time_diff[last]), mi < 10 ? 2 : 3);
            } else if (mi == MULTI) {
                // The largest multiple also stands for anything beyond it, so it counts as
                // extreme, as do 0 and the lowest negative one.
                d = c.ic_time.decompress(dec, mul(MULTI, c.time_diff[last]), 4);
                extreme(d);
            } else {
                // Turns symbols 501 to 510 into the multiples -1 to -10, for times that run
                // backwards.
                const std::int32_t back = MULTI - mi;
                if (back > MULTI_MINUS) {
                    d = c.ic_time.decompress(dec, mul(back, c.time_diff[last]), 5);
                } else {
                    d = c.ic_time.decompress(dec, mul(MULTI_MINUS, c.time_diff[last]), 6);
                    extreme(d);
                }
            }
            add(d);
        } else if (multi == CODE_FULL) {
            full_time(c, dec);
        } else {
            // Symbols 512 to 514 move one to three sequences on. False makes `read_time` decode
            // again, now with the state of the selected sequence.
            last = (last + multi - CODE_FULL) & 3;
            return false;
        }
        return true;
    }

    std::array<Layer, LAYERS> layers_;
    std::array<std::unique_ptr<Context>, 4> contexts_;
    // Channel of the last decoded point; its context must exist before `read` is called.
    unsigned current_ = 0;
};

// RGB14 (6 bytes) and RGBNIR14 (8 bytes): colour bytes coded like the point-wise RGB item, in
// one layer; near infrared in a second layer.
class Rgb14Reader {
  public:
    explicit Rgb14Reader(bool nir) : nir_(nir) {}

    void sizes(ChunkBytes& in) {
        rgb_.size = in.u32();
        // An RGB14 item stores no second size. The layer then keeps size 0 and counts as absent in
        // `init` and `overrun`.
        if (nir_) nir_layer_.size = in.u32();
    }
    void take(ChunkBytes& in) {
        in.take(rgb_);
        if (nir_) in.take(nir_layer_);
    }
    // Leaves the near infrared undecoded (it keeps the first point's value).
    void skip_nir() { nir_layer_.size = 0; }
    // `item` is the colour part of the raw first record and `context` the channel returned by
    // `Point14Reader::init`.
    void init(const std::uint8_t* item, unsigned context) {
        rgb_.start();
        nir_layer_.start();
        for (auto& c : contexts_) c.reset();
        current_ = context;
        create(context, item);
    }

    void read(std::uint8_t* item, unsigned context) {
        // As the writer does: only a first switch to a context moves `last` to that context's
        // own values; a switch back to a used context keeps predicting from the previous one.
        Context* c = contexts_[current_].get();
        // The models (`c`) and the values predicted from (`last`) can belong to different
        // contexts. On a return to a used context `c` moves but `last` does not, so this point's
        // colours are also stored in the context being left. Merging the two pointers would break
        // the decoding.
        std::uint16_t* last = c->last;
        if (current_ != context) {
            current_ = context;
            if (!contexts_[current_]) {
                std::uint8_t bytes[8];
                std::memcpy(bytes, last, 8);
                create(current_, bytes);
                last = contexts_[current_]->last;
            }
            c = contexts_[current_].get();
        }
        std::uint16_t out[4];
        if (rgb_.present()) {
            decode_rgb(*c, rgb_.dec, last, out);
            // Six bytes only: the near infrared in `last[3]` is still needed below as its own
            // prediction.
            std::memcpy(last, out, 6);
        } else {
            std::memcpy(out, last, 6);
        }
        if (nir_) {
            if (nir_layer_.present()) {
                ArithmeticDecoder& d = nir_layer_.dec;
                // Bit 0 says that the low byte changed, bit 1 the high byte. From 0x1234, symbol 1
                // with a correction of 1 gives 0x1235.
                const std::uint32_t sym = d.decode_symbol(c->nir_used);
                out[3] = (sym & 1)
                             ? _fold(static_cast<std::int32_t>(d.decode_symbol(c->nir_diff[0])) +
                                     (last[3] & 0xFF))
                             : static_cast<std::uint16_t>(last[3] & 0xFF);
                out[3] |=
                    (sym & 2)
                        ? static_cast<std::uint16_t>(
                              _fold(static_cast<std::int32_t>(d.decode_symbol(c->nir_diff[1])) +
                                    (last[3] >> 8))
                              << 8)
                        : static_cast<std::uint16_t>(last[3] & 0xFF00);
                last[3] = out[3];
            } else {
                out[3] = last[3];
            }
        }
        // Writes just the item's size, so an RGB14 item does not spill into the extra bytes that
        // may follow it in the record.
        std::memcpy(item, out, nir_ ? 8 : 6);
    }

    std::size_t overrun() const {
        return (rgb_.present() ? rgb_.dec.overrun() : 0) +
               (nir_layer_.present() ? nir_layer_.dec.overrun() : 0);
    }

  private:
    struct Context {
        std::uint16_t last[4] = {};
        // Seven bits: one for each of the six colour bytes that may change, and bit 6 for a colour
        // whose channels are not all equal.
        SymbolModel used{128};
        // One model per byte, in the order low and high byte of the first, second and third
        // channel.
        std::array<SymbolModel, 6> diff;
        SymbolModel nir_used{4};
        std::array<SymbolModel, 2> nir_diff;
        Context() {
            for (auto& m : diff) m.init(256);
            for (auto& m : nir_diff) m.init(256);
        }
    };

    void create(unsigned context, const std::uint8_t* item) {
        auto c = std::make_unique<Context>();
        std::memcpy(c->last, item, nir_ ? 8 : 6);
        contexts_[context] = std::move(c);
    }

    // The corrections must be read in exactly this order (low bytes of the second and third
    // channel before their high bytes), as they share one stream. `last` is read after `out` is
    // written, so the two must not overlap.
    static void decode_rgb(Context& c, ArithmeticDecoder& dec, const std::uint16_t* last,
                           std::uint16_t* out) {
        auto lo = [](std::uint16_t v) { return static_cast<std::int32_t>(v & 0xFF); };
        auto hi = [](std::uint16_t v) { return static_cast<std::int32_t>(v >> 8); };
        auto corr = [&](int i) OVR_LAZ_HOT_LAMBDA {
            return static_cast<std::int32_t>(dec.decode_symbol(c.diff[i]));
        };
        const std::uint32_t sym = dec.decode_symbol(c.used);
        out[0] = (sym & 1) ? _fold(corr(0) + lo(last[0])) : static_cast<std::uint16_t>(lo(last[0]));
        out[0] |= (sym & 2) ? static_cast<std::uint16_t>(_fold(corr(1) + hi(last[0])) << 8)
                            : static_cast<std::uint16_t>(last[0] & 0xFF00);
        if (sym & 64) {
            // The change of the first channel predicts that of the second: if the low byte went
            // from 100 to 110, a second one of 50 is expected at 60, clamped to the byte range
            // before the correction.
            std::int32_t d = lo(out[0]) - lo(last[0]);
            out[1] = (sym & 4) ? _fold(corr(2) + _clamp(d + lo(last[1])))
                               : static_cast<std::uint16_t>(lo(last[1]));
            if (sym & 16) {
                // The third channel is expected to change by the mean of the other two: changes of
                // 10 and 6 give 8. The values are signed, so falling colours work too, and the
                // division rounds towards zero.
                d = (d + (lo(out[1]) - lo(last[1]))) / 2;
                out[2] = _fold(corr(4) + _clamp(d + lo(last[2])));
            } else {
                out[2] = static_cast<std::uint16_t>(lo(last[2]));
            }
            d = hi(out[0]) - hi(last[0]);
            out[1] |=
                (sym & 8)
                    ? static_cast<std::uint16_t>(_fold(corr(3) + _clamp(d + hi(last[1]))) << 8)
                    : static_cast<std::uint16_t>(last[1] & 0xFF00);
            if (sym & 32) {
                d = (d + (hi(out[1]) - hi(last[1]))) / 2;
                out[2] |= static_cast<std::uint16_t>(_fold(corr(5) + _clamp(d + hi(last[2]))) << 8);
            } else {
                out[2] |= static_cast<std::uint16_t>(last[2] & 0xFF00);
            }
        } else {
            // Bit 6 clear means grey: the other channels copy the first one in full and no further
            // corrections are in the stream.
            out[1] = out[2] = out[0];
        }
    }

    bool nir_;
    Layer rgb_, nir_layer_;
    std::array<std::unique_ptr<Context>, 4> contexts_;
    unsigned current_ = 0;
};

// BYTE14: each extra byte in its own layer, coded as the difference to the previous point's.
class Byte14Reader {
  public:
    // `n` is the item's size in bytes, and so the number of layers and the length of `last` and
    // `models` in each context.
    explicit Byte14Reader(std::size_t n) : layers_(n) {}

    void sizes(ChunkBytes& in) {
        for (auto& l : layers_) l.size = in.u32();
    }
    void take(ChunkBytes& in) {
        for (auto& l : layers_) in.take(l);
    }
    void init(const std::uint8_t* item, unsigned context) {
        for (auto& l : layers_) l.start();
        for (auto& c : contexts_) c.reset();
        current_ = context;
        create(context, item);
    }
    void read(std::uint8_t* item, unsigned context) {
        // The same context switching as the colour items.
        std::uint8_t* last = contexts_[current_]->last.data();
        if (current_ != context) {
            current_ = context;
            if (!contexts_[current_]) {
                create(current_, last);
                last = contexts_[current_]->last.data();
            }
        }
        Context& c = *contexts_[current_];
        for (std::size_t i = 0; i < layers_.size(); ++i) {
            if (layers_[i].present())
                last[i] = _fold(
                    static_cast<std::int32_t>(last[i] + layers_[i].dec.decode_symbol(c.models[i])));
            item[i] = last[i];
        }
    }
    std::size_t overrun() const {
        std::size_t n = 0;
        for (const auto& l : layers_)
            if (l.present()) n += l.dec.overrun();
        return n;
    }

  private:
    struct Context {
        std::vector<std::uint8_t> last;
        std::vector<SymbolModel> models;
    };
    void create(unsigned context, const std::uint8_t* item) {
        auto c = std::make_unique<Context>();
        c->last.assign(item, item + layers_.size());
        // Each byte position adapts separately, with 256 symbols for the possible differences.
        c->models.assign(layers_.size(), SymbolModel(256));
        contexts_[context] = std::move(c);
    }

    std::vector<Layer> layers_;
    std::array<std::unique_ptr<Context>, 4> contexts_;
    unsigned current_ = 0;
};

}  // namespace

// Copies the first record as it is, lets the readers claim their layers, then decodes the
// remaining points one at a time, each reader filling its own part of the record. The point reader
// goes first because it supplies the context for the others.
void decode_layered_chunk(const std::uint8_t* begin, const std::uint8_t* end, std::uint64_t points,
                          const LazInfo& info, std::size_t record_length, RecordOut& out_records,
                          LazFields fields) {
    ChunkBytes in{begin, begin, end};
    std::uint8_t* out = out_records.records;
    std::uint64_t room = out_records.room;
    if (static_cast<std::size_t>(end - begin) < record_length)
        throw ChunkError(0, "data ends inside the first point");
    std::memcpy(out, begin, record_length);
    in.pos += record_length;
    const std::uint32_t count = in.u32();
    // Checked before any layer is touched, as the loop below relies on `points` to know how many
    // values the layers hold.
    if (count != points)
        throw ChunkError(record_length, "holds " + std::to_string(count) +
                                            " points, the chunk table says " +
                                            std::to_string(points));

    // The items of a layered record: POINT14 first, then colours, then extra bytes.
    Point14Reader point;
    std::optional<Rgb14Reader> rgb;
    std::optional<Byte14Reader> bytes;
    std::size_t rgb_at = 0, bytes_at = 0;
    std::size_t at = 0;
    // `at` sums the item sizes to find where each item lies in the record: after a 30-byte point,
    // RGB14 sits at 30 and extra bytes behind it at 36. Items without a reader here still advance
    // it.
    for (const LazItem& item : info.items) {
        switch (static_cast<LazItemType>(item.type)) {
            case LazItemType::rgb14:
                rgb.emplace(false), rgb_at = at;
                break;
            case LazItemType::rgbnir14:
                rgb.emplace(true), rgb_at = at;
                break;
            case LazItemType::byte14:
                bytes.emplace(item.size), bytes_at = at;
                break;
            default:
                break;
        }
        at += item.size;
    }
    // The sizes of all items come before the first layer's bytes, so every reader takes its sizes
    // before any takes its layers, in the same item order both times.
    point.sizes(in);
    if (rgb) rgb->sizes(in);
    if (bytes) bytes->sizes(in);
    point.take(in);
    if (rgb) rgb->take(in);
    if (bytes) bytes->take(in);
    if (fields != LazFields::all) {
        // Every layer's bytes were checked to lie in the chunk; the unused ones are not decoded.
        const bool attributes = fields == LazFields::position_colour_attributes ||
                                fields == LazFields::position_attributes;
        // Intensity is decoded when attributes are wanted or when the record has no colours; the
        // classification only with attributes.
        point.skip_unused(attributes || !rgb, attributes);
        if (rgb) rgb->skip_nir();
        if (fields == LazFields::position_attributes) rgb.reset();
        // Dropped after `take`, so a layer running past the chunk is still reported. The loop then
        // leaves the extra bytes of later records unwritten.
        bytes.reset();
    }

    // Reads the record copied above, whose channel also becomes the first context of the other
    // readers.
    const unsigned context = point.init(out);
    if (rgb) rgb->init(out + rgb_at, context);
    if (bytes) bytes->init(out + bytes_at, context);
    // `read` decodes from the XY layer without testing it, so the layer must exist once a second
    // point is expected. A chunk of one point needs none.
    if (points > 1 && !point.has_xy()) throw ChunkError(record_length, "coordinate layer is empty");
    for (std::uint64_t p = 1; p < points; ++p) {
        std::uint8_t* rec = _record(out_records, out, room, p, record_length);
        const unsigned ctx = point.read(rec);
        if (rgb) rgb->read(rec + rgb_at, ctx);
        if (bytes) bytes->read(rec + bytes_at, ctx);
        // Tested after each point, so decoding stops at the first one that ran out of data and the
        // message names it, instead of filling the rest with meaningless values.
        if (point.overrun() != 0 || (rgb && rgb->overrun() != 0) ||
            (bytes && bytes->overrun() != 0))
            throw ChunkError(static_cast<std::size_t>(end - begin),
                             "a layer's data ends at point " + std::to_string(p) + " of " +
                                 std::to_string(points));
    }
}

}  // namespace ovr::laz
