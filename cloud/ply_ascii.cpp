// Ascii PLY bodies: the vertex rows parsed in ranges on a few threads, or a part at a time for
// the parted finalisation.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <tuple>
#include <variant>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/parallel.h"
#include "base/uninit_array.h"
#include "cloud/file_text.h"
#include "cloud/ply_internal.h"
#include "cloud/ply_plain_numbers.h"
#include "cloud/progress.h"

namespace ovr {
namespace {

// The integer range of a type, for range checks of ascii values and list counts.
std::pair<std::int64_t, std::int64_t> _integer_range(PlyType type) {
    switch (type) {
        case PlyType::int8:
            return {-128, 127};
        case PlyType::uint8:
            return {0, 255};
        case PlyType::int16:
            return {-32768, 32767};
        case PlyType::uint16:
            return {0, 65535};
        case PlyType::int32:
            return {std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max()};
        default:
            return {0, std::numeric_limits<std::uint32_t>::max()};
    }
}

// Number of '\n' in [p, end).
std::size_t _count_lines(const char* p, const char* end) {
    std::size_t n = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i newline = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        // Each byte lane counts up to 255 matches (a match compares as -1) before the lanes are
        // summed.
        const std::size_t steps =
            std::min<std::size_t>(255, static_cast<std::size_t>(end - p) / 16);
        __m128i lanes = _mm_setzero_si128();
        for (std::size_t i = 0; i < steps; ++i, p += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, newline));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    }
#endif
    for (; p != end; ++p) n += *p == '\n';
    return n;
}

// A vertex element decoded from text. Its arrays are not zeroed when made: the parse writes every
// value, each thread its own rows' pages first.
using PlyTextCloud = BasicArrayCloud<UninitAllocator>;

// Where parsed rows go, row i at index i of each: positions (3 a row), colours in their held type
// `C` (3 a row; null without colours), intensities as they are and class codes (null where the
// element has none or they are not wanted).
template <class C>
struct TextRows {
    float* xyz = nullptr;
    C* rgb = nullptr;
    float* intensity = nullptr;
    std::uint8_t* classification = nullptr;
};

// n intensities as they were parsed into 16-bit ones, over their type's range or over the range
// of their finite values (`values` all of the element's).
void _scale_text_intensity(std::optional<IntensityScale> scale, const float* values, std::size_t n,
                           std::uint16_t* out) {
    if (!scale) {
        ValueRange range;
        for (std::size_t i = 0; i < n; ++i) range.add(values[i]);
        scale = IntensityScale(range);
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = (*scale)(values[i]);
}

class AsciiReader {
  public:
    AsciiReader(std::span<const std::uint8_t> bytes, std::string_view file, std::size_t pos,
                const AsciiCuts& cuts)
        : begin_(reinterpret_cast<const char*>(bytes.data())),
          p_(begin_ + pos),
          end_(begin_ + bytes.size()),
          file_(file),
          cuts_(cuts) {}

    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

    const char* position() const { return p_; }

    // This reader, moved to `start`.
    AsciiReader at(const char* start) const {
        AsciiReader r(*this);
        r.p_ = start;
        return r;
    }

    // Whether only separators lie between here and `next`; moves past them.
    bool skip_to(const char* next) {
        while (p_ < next && _ply_is_space(*p_)) ++p_;
        return p_ == next;
    }

    // Where a part of an element's rows starts, and its first row.
    struct TextPart {
        const char* start = nullptr;
        std::size_t first_row = 0;
    };

    // Rows of an element, from the first token on, in parts of about `part_rows` rows, as they lie
    // when every row takes one line: a part starts at a line start and its first row is the
    // number of lines before it. Only parts that start below `count` rows are made. Lines are
    // counted on up to `threads` threads.
    std::vector<TextPart> line_parts(std::size_t count, std::size_t threads) {
        const std::vector<Range> ranges = split_ranges(
            static_cast<std::size_t>(end_ - p_) < cuts_.parallel_min_bytes ? 1 : threads);
        const std::size_t n = ranges.size();
        std::vector<std::vector<TextPart>> marks(n);
        std::vector<std::size_t> lines(n, 0);
        run_parts(n, static_cast<unsigned>(n), [&](std::size_t i) {
            lines[i] = _mark_lines(ranges[i].start, i + 1 < n ? ranges[i + 1].start : end_,
                                   std::max<std::size_t>(cuts_.part_rows, 1), marks[i]);
        });
        std::vector<TextPart> parts;
        std::size_t first = 0;
        for (std::size_t i = 0; i < n && first < count; ++i) {
            parts.push_back({ranges[i].start, first});
            for (const TextPart& m : marks[i]) {
                if (first + m.first_row >= count) break;
                parts.push_back({m.start, first + m.first_row});
            }
            first += lines[i];
        }
        return parts;
    }

    // Moves to the next token; fails when there is none.
    void to_token(const PlyElement& e, std::uint64_t row) {
        while (p_ != end_ && _ply_is_space(*p_)) ++p_;
        if (p_ == end_)
            _ply_fail_at(
                file_, offset(),
                fmt::format("file ends in element '{}' (row {} of {})", e.name, row, e.count));
    }

    std::string_view token(const PlyElement& e, std::uint64_t row) {
        to_token(e, row);
        const char* start = p_;
        while (p_ != end_ && !_ply_is_space(*p_)) ++p_;
        return {start, static_cast<std::size_t>(p_ - start)};
    }

    // A value of a property of type `type`, as a double (integers range-checked). Plain tokens
    // are read here; every other one by `general_value`.
    double value(const PlyProperty& p, PlyType type, const PlyElement& e, std::uint64_t row) {
        to_token(e, row);
        if (_ply_is_integer(type)) {
            std::int64_t v = 0;
            const char* q = _ply_plain_integer<true>(p_, end_, v);
            const auto [lo, hi] = _integer_range(type);
            if (q != nullptr && v >= lo && v <= hi) {
                p_ = q;
                return static_cast<double>(v);
            }
        } else {
            double v = 0;
            if (const char* q = _ply_plain_decimal<true>(p_, end_, v)) {
                p_ = q;
                return v;
            }
        }
        return general_value(p, type, e, row);
    }

    // `value` for any token: signs, exponents, infinities and NaN, values out of range.
    double general_value(const PlyProperty& p, PlyType type, const PlyElement& e,
                         std::uint64_t row) {
        const std::string_view tok = token(e, row);
        std::string_view digits = tok;
        if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+')
            digits.remove_prefix(1);
        const char* first = digits.data();
        const char* last = first + digits.size();
        if (_ply_is_integer(type)) {
            std::int64_t v = 0;
            const auto r = std::from_chars(first, last, v);
            const auto [lo, hi] = _integer_range(type);
            if (r.ec == std::errc() && r.ptr == last && v >= lo && v <= hi)
                return static_cast<double>(v);
        } else {
            double v = 0;
            const auto r = std::from_chars(first, last, v);
            // from_chars reports out-of-range for overflow and underflow; a value that overflows
            // is infinite in the file's own precision, one that underflows is zero.
            if (r.ptr == last && r.ec == std::errc()) return v;
            if (r.ptr == last && r.ec == std::errc::result_out_of_range)
                return _out_of_range_value(digits);
        }
        _ply_fail_at(file_, offset() - tok.size(),
                     fmt::format("expected a {} value for property '{}' of element '{}' (row {}), "
                                 "found {}",
                                 _ply_type_name(type), p.name, e.name, row, quote_file_text(tok)));
    }

    std::uint64_t list_count(const PlyProperty& p, const PlyElement& e, std::uint64_t row) {
        const double n = value(p, p.count_type, e, row);
        if (n < 0)
            _ply_fail_at(file_, offset(),
                         fmt::format("negative list count {} in element '{}'",
                                     static_cast<std::int64_t>(n), e.name));
        return static_cast<std::uint64_t>(n);
    }

    void skip_row(const PlyElement& e, std::uint64_t row) {
        for (const auto& p : e.properties) {
            if (!p.is_list) {
                token(e, row);
                continue;
            }
            const std::uint64_t n = list_count(p, e, row);
            for (std::uint64_t k = 0; k < n; ++k) token(e, row);
        }
    }

    void skip_element(const PlyElement& e) {
        if (e.properties.empty()) return;  // rows without properties hold no tokens
        for (std::uint64_t row = 0; row < e.count; ++row) skip_row(e, row);
    }

    // Fails when the rest of the file cannot hold the element's rows: every value takes at least
    // one character and one separator.
    void check_room(const PlyElement& e) const {
        std::uint64_t need = 0;
        const std::size_t left = static_cast<std::size_t>(end_ - p_);
        if (!_ply_mul(e.count, 2 * e.properties.size(), need) || need > left + 1) {
            _ply_fail_at(file_, offset(),
                         fmt::format("element '{}' declares {} rows of {} values, more than the {} "
                                     "bytes that follow can hold",
                                     e.name, e.count, e.properties.size(), left));
        }
    }

    std::unique_ptr<RawCloud> read_vertex(const PlyElement& e, const VertexLayout& layout,
                                          std::size_t threads) {
        check_room(e);
        const auto count = static_cast<std::size_t>(e.count);
        FloatArray positions;
        _fresh_resize(positions, 3 * count);
        auto cloud = std::make_unique<PlyTextCloud>(
            std::move(positions), _ply_colour_storage<PlyTextCloud>(e, layout, count));
        FloatArray intensity(layout.has(INTENSITY) ? count : 0);
        if (layout.has(CLASSIFICATION)) cloud->classification().resize(count);
        _progress_stage("reading", count);
        std::visit(
            [&](auto& colours) {
                using C = std::decay_t<decltype(colours)>;
                float* xyz = cloud->positions().data();
                float* values = intensity.empty() ? nullptr : intensity.data();
                std::uint8_t* classes =
                    layout.has(CLASSIFICATION) ? cloud->classification().data() : nullptr;
                if constexpr (std::is_same_v<C, std::monostate>) {
                    read_all_rows(e, layout, threads,
                                  TextRows<float>{xyz, nullptr, values, classes});
                } else {
                    using V = typename C::value_type;
                    read_all_rows(e, layout, threads,
                                  TextRows<V>{xyz, colours.data(), values, classes});
                }
            },
            cloud->colours());
        if (layout.has(INTENSITY)) {
            cloud->intensity().resize(count);
            _scale_text_intensity(_ply_type_scale(e.properties[layout.index[INTENSITY]].type),
                                  intensity.data(), count, cloud->intensity().data());
        }
        return cloud;
    }

  private:
    // Counts the '\n' in [p, end) and notes the line start after every `every`-th of them, with
    // the number of lines before it, unless that start is `end`.
    static std::size_t _mark_lines(const char* p, const char* end, std::size_t every,
                                   std::vector<TextPart>& marks) {
        constexpr std::size_t BLOCK = 1 << 14;
        std::size_t lines = 0, next = every;
        while (p != end) {
            const char* stop = static_cast<std::size_t>(end - p) > BLOCK ? p + BLOCK : end;
            const std::size_t n = _count_lines(p, stop);
            if (lines + n < next) {
                lines += n;
                p = stop;
                continue;
            }
            for (; p != stop; ++p) {
                if (*p != '\n' || ++lines != next) continue;
                if (p + 1 != end) marks.push_back({p + 1, lines});
                next += every;
            }
        }
        return lines;
    }

    // What a thread made of its range of the body.
    struct Range {
        const char* start = nullptr;  // a line start (the first: where the rows start)
        std::size_t lines = 0;        // '\n' in the range
        std::size_t first_row = 0;    // the row at `start` if every row takes one line
        std::size_t rows = 0;         // rows parsed from `start`
        const char* stop = nullptr;   // where they ended
        std::exception_ptr error;
    };

    template <class C>
    void read_all_rows(const PlyElement& e, const VertexLayout& layout, std::size_t threads,
                       const TextRows<C>& out) {
        const auto count = static_cast<std::size_t>(e.count);
        if (static_cast<std::size_t>(end_ - p_) < cuts_.parallel_min_bytes || threads < 2 ||
            count < 2) {
            read_rows(e, layout, 0, count, out);
            return;
        }
        read_rows_in_ranges(e, layout, threads, out);
    }

    // What the rows' properties are read as.
    struct Column {
        enum Kind : std::uint8_t {
            skip,
            list,
            position,
            colour,
            intensity,
            classification
        } kind = skip;
        bool integer = false;
        int slot = 0;  // the position's or colour's component
        std::int64_t lo = 0, hi = 0;
    };

    static std::vector<Column> _columns(const PlyElement& e, const VertexLayout& layout) {
        std::vector<Column> columns(e.properties.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const PlyProperty& p = e.properties[i];
            Column& c = columns[i];
            const int role = layout.roles[i];
            if (p.is_list) {
                c.kind = Column::list;
            } else if (role <= Z) {
                c.kind = Column::position;
                c.slot = role;
            } else if (role <= BLUE) {
                c.kind = Column::colour;
                c.slot = role - RED;
            } else if (role == INTENSITY) {
                c.kind = Column::intensity;
            } else if (role == CLASSIFICATION) {
                c.kind = Column::classification;
            }
            c.integer = _ply_is_integer(p.type);
            if (c.integer) std::tie(c.lo, c.hi) = _integer_range(p.type);
        }
        return columns;
    }

    // A row of scalar columns read from `p` when every value's token is plain and in range, and
    // at least PLAIN_SPAN bytes are left where each token starts: the row's values are written at
    // index `row` and its end returned. Null otherwise; only this row's values may have been
    // written, and the general path reads the row again.
    template <class C>
    static const char* _plain_row(const char* p, const char* end,
                                  const std::vector<Column>& columns, std::size_t row,
                                  const TextRows<C>& out) {
        for (const Column& c : columns) {
            while (p != end && _ply_is_space(*p)) ++p;
            if (end - p < PLAIN_SPAN) return nullptr;
            if (c.kind == Column::skip) {
                while (p != end && !_ply_is_space(*p)) ++p;
                continue;
            }
            double v = 0;
            if (c.integer) {
                std::int64_t i = 0;
                const char* q = _ply_plain_integer<false>(p, end, i);
                if (q == nullptr || i < c.lo || i > c.hi) return nullptr;
                v = static_cast<double>(i);
                p = q;
            } else {
                p = _ply_plain_decimal<false>(p, end, v);
                if (p == nullptr) return nullptr;
            }
            _store(c, v, row, out);
        }
        return p;
    }

    // A value of a column that is read into `out`, at row `row`.
    template <class C>
    static void _store(const Column& c, double v, std::size_t row, const TextRows<C>& out) {
        switch (c.kind) {
            case Column::position:
                out.xyz[3 * row + c.slot] = static_cast<float>(v);
                break;
            case Column::colour:
                out.rgb[3 * row + c.slot] = static_cast<C>(v);
                break;
            case Column::intensity:
                if (out.intensity != nullptr) out.intensity[row] = static_cast<float>(v);
                break;
            case Column::classification:
                if (out.classification != nullptr) out.classification[row] = _class_u8(v);
                break;
            default:
                break;
        }
    }

  public:
    // Rows [first, last) of the vertex element, from the current position into the arrays, row
    // `out_first` going to their start.
    template <class C>
    void read_rows(const PlyElement& e, const VertexLayout& layout, std::size_t first,
                   std::size_t last, const TextRows<C>& out, std::size_t out_first = 0) {
        const std::vector<Column> columns = _columns(e, layout);
        const bool scalars = std::none_of(columns.begin(), columns.end(),
                                          [](const Column& c) { return c.kind == Column::list; });
        for (std::size_t row = first; row < last; ++row) {
            if (row % PROGRESS_ROWS == PROGRESS_ROWS - 1) _progress_add(PROGRESS_ROWS);
            const std::size_t at = row - out_first;
            if (scalars) {
                if (const char* q = _plain_row(p_, end_, columns, at, out)) {
                    p_ = q;
                    continue;
                }
            }
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const Column& c = columns[i];
                switch (c.kind) {
                    case Column::skip:
                        token(e, row);
                        break;
                    case Column::list: {
                        const std::uint64_t n = list_count(e.properties[i], e, row);
                        for (std::uint64_t k = 0; k < n; ++k) token(e, row);
                        break;
                    }
                    default:
                        _store(c, value(e.properties[i], e.properties[i].type, e, row), at, out);
                        break;
                }
            }
        }
    }

  private:
    // Moves to the first token and splits the rest of the file into up to `threads` ranges of
    // about equal size that start at line starts, the first where the rows start.
    std::vector<Range> split_ranges(std::size_t threads) {
        while (p_ != end_ && _ply_is_space(*p_)) ++p_;
        std::vector<Range> ranges(1);
        ranges[0].start = p_;
        const std::size_t body = static_cast<std::size_t>(end_ - p_);
        for (std::size_t t = 1; t < threads; ++t) {
            const char* from = p_ + body / threads * t;
            const char* nl = static_cast<const char*>(
                std::memchr(from, '\n', static_cast<std::size_t>(end_ - from)));
            if (nl == nullptr || nl + 1 == end_) break;
            if (nl + 1 > ranges.back().start) ranges.emplace_back().start = nl + 1;
        }
        return ranges;
    }

    // Splits what follows into one range a thread at line starts; each thread counts its
    // range's lines, then parses as many rows from its start as its range has lines, into their
    // places, the first row being the lines before it. A range's work stands only if a single pass
    // would have started at the same place: when the rows before it ended at its start with
    // nothing but separators left before it. From the first range where that fails (rows that
    // span lines or share one, blank lines), this thread goes on alone from where the rows before
    // ended, as a single pass would. Errors come out as a single pass meets them.
    template <class C>
    void read_rows_in_ranges(const PlyElement& e, const VertexLayout& layout, std::size_t threads,
                             const TextRows<C>& out) {
        const auto count = static_cast<std::size_t>(e.count);
        std::vector<Range> ranges = split_ranges(threads);
        const std::size_t n = ranges.size();
        run_parts(n, static_cast<unsigned>(n), [&](std::size_t i) {
            if (i + 1 < n) ranges[i].lines = _count_lines(ranges[i].start, ranges[i + 1].start);
        });
        for (std::size_t i = 1; i < n; ++i)
            ranges[i].first_row = ranges[i - 1].first_row + ranges[i - 1].lines;
        run_parts(n, static_cast<unsigned>(n), [&](std::size_t i) {
            Range& r = ranges[i];
            if (r.first_row >= count) return;
            r.rows = i + 1 < n ? std::min(r.lines, count - r.first_row) : count - r.first_row;
            AsciiReader part(*this);
            part.p_ = r.start;
            try {
                part.read_rows(e, layout, r.first_row, r.first_row + r.rows, out);
            } catch (...) {
                r.error = std::current_exception();
            }
            r.stop = part.p_;
        });
        std::size_t row = 0;
        for (const Range& r : ranges) {
            if (row == count) break;
            while (p_ < r.start && _ply_is_space(*p_)) ++p_;
            if (p_ != r.start || r.first_row != row) {
                read_rows(e, layout, row, count, out);
                return;
            }
            if (r.error) std::rethrow_exception(r.error);
            p_ = r.stop;
            row = r.first_row + r.rows;
        }
    }

    static double _out_of_range_value(std::string_view digits) {
        // Decide overflow against underflow by the decimal exponent's sign, or by the digits
        // when there is no exponent (only overflow is possible then).
        const bool negative = !digits.empty() && digits[0] == '-';
        const auto e = digits.find_first_of("eE");
        const bool underflow =
            e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
        if (underflow) return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    std::string_view file_;
    AsciiCuts cuts_;
};

// The vertex rows of an ascii body, parsed a part at a time for `_finalize_parts`, so that no
// array of the whole element is made besides the output. The parts are where the rows are when
// each takes one line; a part checks that its rows end where the next part starts, and throws
// RowsAreNotLines when they do not. `C` is the type the whole-element read keeps the colours in,
// so that they come out as the same floats. Intensities scaled over their own range
// (`_ply_type_scale`) come as they are until every part was read once; each part notes the
// range of its own meanwhile.
template <class C>
class AsciiParts final : public PartedCloud {
  public:
    // `file`, when given, holds the bytes: a part's text is released from memory once parsed (the
    // file must be restored before the bytes are read again).
    AsciiParts(const AsciiReader& reader, PlyElement e, const VertexLayout& layout,
               std::vector<AsciiReader::TextPart> parts, const MappedFile* file)
        : reader_(reader),
          e_(std::move(e)),
          layout_(layout),
          parts_(std::move(parts)),
          file_(file),
          ranges_(parts_.size()) {
        if (layout_.has(INTENSITY)) {
            const auto scale = _ply_type_scale(e_.properties[layout_.index[INTENSITY]].type);
            observed_ = !scale;
            scale_ = scale.value_or(IntensityScale());
        }
    }

    std::size_t size() const override { return static_cast<std::size_t>(e_.count); }
    std::size_t parts() const override { return parts_.size(); }
    std::size_t part_first(std::size_t p) const override {
        return p < parts_.size() ? parts_[p].first_row : size();
    }
    bool has_colours() const override { return layout_.colours; }
    unsigned fields() const override { return _ply_fields(layout_); }
    bool intensity_observed() const override { return observed_; }

    void decode(std::size_t p, const Sink& sink) const override { decode_part(p, sink, nullptr); }
    void decode_with_fields(std::size_t p, const Sink& sink,
                            const FieldSink& fields) const override {
        decode_part(p, sink, &fields);
    }

    void decoded() const override {
        ValueRange all;
        for (const ValueRange& r : ranges_) all.merge(r);
        if (observed_) scale_ = IntensityScale(all);
        decoded_ = true;
    }
    void scale_intensity(std::size_t, const float* values, std::size_t n,
                         std::uint16_t* out) const override {
        for (std::size_t i = 0; i < n; ++i) out[i] = scale_(values[i]);
    }

  private:
    void decode_part(std::size_t p, const Sink& sink, const FieldSink* fields) const {
        AsciiReader r = reader_.at(parts_[p].start);
        constexpr std::size_t BLOCK = 1024;
        float xyz[3 * BLOCK], rgb[3 * BLOCK], values[BLOCK];
        C stored[3 * BLOCK];
        std::uint16_t intensity[BLOCK];
        std::uint8_t classes[BLOCK];
        // Until every part was read, a scale over the values' own range is not known: the first
        // reads note it, with the fields or without.
        const bool as_they_are = observed_ && !decoded_;
        const bool has_intensity = layout_.has(INTENSITY) && (fields != nullptr || as_they_are);
        const bool has_class = fields != nullptr && layout_.has(CLASSIFICATION);
        const TextRows<C> out{xyz, stored, has_intensity ? values : nullptr,
                              has_class ? classes : nullptr};
        const std::size_t last = part_first(p + 1);
        for (std::size_t first = part_first(p); first < last; first += BLOCK) {
            const std::size_t n = std::min(BLOCK, last - first);
            r.read_rows(e_, layout_, first, first + n, out, first);
            if (layout_.colours) {
                for (std::size_t i = 0; i < 3 * n; ++i) rgb[i] = static_cast<float>(stored[i]);
            }
            if (has_intensity && as_they_are)
                for (std::size_t i = 0; i < n; ++i) ranges_[p].add(values[i]);
            if (fields != nullptr) {
                FieldRows rows{n, nullptr, nullptr, has_class ? classes : nullptr};
                if (has_intensity && as_they_are) {
                    rows.intensity_values = values;
                } else if (has_intensity) {
                    for (std::size_t i = 0; i < n; ++i) intensity[i] = scale_(values[i]);
                    rows.intensity = intensity;
                }
                (*fields)(rows);
            }
            sink(n, xyz, layout_.colours ? rgb : nullptr);
        }
        if (p + 1 < parts_.size() && !r.skip_to(parts_[p + 1].start)) throw RowsAreNotLines{};
        // The part's text up to where the next one starts (its last line end too, so that the
        // released parts meet).
        const char* start = parts_[p].start;
        if (file_ != nullptr)
            file_->release({reinterpret_cast<const std::uint8_t*>(start),
                            static_cast<std::size_t>(r.position() - start)});
    }

    AsciiReader reader_;
    PlyElement e_;
    VertexLayout layout_;
    std::vector<AsciiReader::TextPart> parts_;
    const MappedFile* file_;
    bool observed_ = false;  // the intensities are scaled over their own range
    mutable IntensityScale scale_;
    // The range of each part's intensities, written by the thread that reads the part first.
    mutable std::vector<ValueRange> ranges_;
    mutable bool decoded_ = false;
};

// An ascii reader at the vertex element's rows.
AsciiReader _ascii_at_vertex(std::span<const std::uint8_t> bytes, std::string_view name,
                             const PlyVertex& v, const AsciiCuts& cuts) {
    AsciiReader reader(bytes, name, v.header.data_offset, cuts);
    for (std::size_t i = 0; i < v.index; ++i) reader.skip_element(v.header.elements[i]);
    return reader;
}

}  // namespace

std::unique_ptr<RawCloud> _ply_read_ascii(std::span<const std::uint8_t> bytes,
                                          std::string_view name, const PlyVertex& v,
                                          unsigned threads, const AsciiCuts& cuts) {
    AsciiReader reader = _ascii_at_vertex(bytes, name, v, cuts);
    return reader.read_vertex(v.element(), v.layout, thread_count(threads));
}

std::unique_ptr<PartedCloud> _ply_ascii_parts(std::span<const std::uint8_t> bytes,
                                              std::string_view name, const PlyVertex& v,
                                              unsigned threads, const AsciiCuts& cuts,
                                              const MappedFile* file) {
    const PlyElement& e = v.element();
    if (v.header.format != PlyFormat::ascii || e.count == 0 ||
        std::any_of(e.properties.begin(), e.properties.end(),
                    [](const PlyProperty& p) { return p.is_list; })) {
        return nullptr;
    }
    AsciiReader reader = _ascii_at_vertex(bytes, name, v, cuts);
    reader.check_room(e);
    auto parts = reader.line_parts(static_cast<std::size_t>(e.count), thread_count(threads));
    auto make = [&](auto stored) -> std::unique_ptr<PartedCloud> {
        using C = decltype(stored);
        return std::make_unique<AsciiParts<C>>(reader, e, v.layout, std::move(parts), file);
    };
    const std::optional<PlyType> type = _ply_colour_type(e, v.layout);
    if (type == PlyType::uint8) return make(std::uint8_t{});
    if (type == PlyType::uint16) return make(std::uint16_t{});
    return make(float{});
}

}  // namespace ovr
