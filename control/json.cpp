#include "control/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace ovr {

Json Json::boolean(bool b) {
    Json j;
    j.v_ = b;
    return j;
}
Json Json::number(double d) {
    Json j;
    j.v_ = d;
    return j;
}
Json Json::integer(std::int64_t i) {
    Json j;
    j.v_ = static_cast<double>(i);
    j.int_ = i;
    return j;
}
Json Json::string(std::string s) {
    Json j;
    j.v_ = std::move(s);
    return j;
}
Json Json::array(Array a) {
    Json j;
    j.v_ = std::move(a);
    return j;
}
Json Json::object(Object o) {
    Json j;
    j.v_ = std::move(o);
    return j;
}

Json::Type Json::type() const {
    return static_cast<Type>(v_.index());
}
bool Json::as_bool() const {
    return std::get<bool>(v_);
}
double Json::as_double() const {
    return std::get<double>(v_);
}
std::int64_t Json::as_int() const {
    assert(int_.has_value() && "as_int needs an integer number");
    return *int_;
}
const std::string& Json::as_string() const {
    return std::get<std::string>(v_);
}
const Json::Array& Json::as_array() const {
    return std::get<Array>(v_);
}
const Json::Object& Json::as_object() const {
    return std::get<Object>(v_);
}

const Json* Json::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const auto& [k, v] : as_object())
        if (k == key) return &v;
    return nullptr;
}

Json* Json::find(std::string_view key) {
    return const_cast<Json*>(std::as_const(*this).find(key));
}

bool Json::truthy() const {
    switch (type()) {
        case Type::Null:
            return false;
        case Type::Bool:
            return as_bool();
        case Type::Number:
            return as_double() != 0.0 || std::isnan(as_double());
        case Type::String:
            return !as_string().empty();
        case Type::Array:
            return !as_array().empty();
        case Type::Object:
            return !as_object().empty();
    }
    return false;
}

bool operator==(const Json& a, const Json& b) {
    return a.v_ == b.v_ && a.int_ == b.int_;
}

namespace {

void _append_quoted(std::string& out, const std::string& s) {
    out.push_back('"');
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

void _append_text(std::string& out, const Json& j) {
    switch (j.type()) {
        case Json::Type::Null:
            out += "null";
            break;
        case Json::Type::Bool:
            out += j.as_bool() ? "true" : "false";
            break;
        case Json::Type::Number:
            out += j.is_integer() ? std::to_string(j.as_int()) : format_float(j.as_double());
            break;
        case Json::Type::String:
            _append_quoted(out, j.as_string());
            break;
        case Json::Type::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : j.as_array()) {
                if (!first) out += ", ";
                first = false;
                _append_text(out, item);
            }
            out.push_back(']');
            break;
        }
        case Json::Type::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, v] : j.as_object()) {
                if (!first) out += ", ";
                first = false;
                _append_quoted(out, k);
                out += ": ";
                _append_text(out, v);
            }
            out.push_back('}');
            break;
        }
    }
}

enum class NumberRead { ok, too_big, bad };

// The value of a number's text, already checked against the grammar (NaN and Infinity included).
// RapidJSON 1.1's exact decimal conversion shifts by negative amounts, overflows int arithmetic and
// reads past its table of powers on inputs such as 0e308 or a long significand with a large
// exponent, so the conversion is the standard library's. Both readers below convert here, so that
// they give the same value for the same text.
// `integral` says the text has no fraction and no exponent.
NumberRead _read_number(const char* s, const char* end, bool integral, Json& out) {
    if (integral) {
        std::int64_t i = 0;
        const auto r = std::from_chars(s, end, i);
        if (r.ec == std::errc() && r.ptr == end) {
            out = Json::integer(i);
            return NumberRead::ok;
        }
    }
    double d = 0.0;
    const auto r = std::from_chars(s, end, d);
    if (r.ec == std::errc::result_out_of_range) {
        // Too small is zero (of the number's sign); too large is refused. strtod reads up to a NUL,
        // which the text of the fast reader does not end with.
        const std::string text(s, end);
        d = std::strtod(text.c_str(), nullptr);
        if (std::isinf(d)) return NumberRead::too_big;
    } else if (r.ec != std::errc() || r.ptr != end) {
        return NumberRead::bad;
    }
    out = Json::number(d);
    return NumberRead::ok;
}

// SAX handler that builds a Json with an explicit stack (no recursion on the input's depth).
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
  public:
    bool Null() { return put(Json()); }
    bool Bool(bool b) { return put(Json::boolean(b)); }
    bool Int(int i) { return put(Json::integer(i)); }
    bool Uint(unsigned u) { return put(Json::integer(u)); }
    bool Int64(std::int64_t i) { return put(Json::integer(i)); }
    bool Uint64(std::uint64_t u) {
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return put(Json::number(static_cast<double>(u)));
        return put(Json::integer(static_cast<std::int64_t>(u)));
    }
    bool Double(double d) { return put(Json::number(d)); }
    // Every number arrives as its text (see _read_number).
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        const bool integral = std::find_if(s, s + n, [](char c) {
                                  return c == '.' || c == 'e' || c == 'E';
                              }) == s + n;
        Json value;
        switch (_read_number(s, s + n, integral, value)) {
            case NumberRead::ok:
                return put(std::move(value));
            case NumberRead::too_big:
                too_big = true;
                return false;
            case NumberRead::bad:
                break;
        }
        return false;  // not reached: the reader checked the grammar
    }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        return put(Json::string(std::string(s, n)));
    }
    bool StartObject() { return open(Json::object({})); }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        keys_.back() = std::string(s, n);
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(Json::array({})); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    bool too_deep = false;
    bool too_big = false;  // a number beyond the range of a double
    Json result;

  private:
    bool open(Json container) {
        if (stack_.size() >= static_cast<size_t>(Json::MAX_DEPTH)) {
            too_deep = true;
            return false;
        }
        stack_.push_back(std::move(container));
        keys_.emplace_back();
        return true;
    }
    bool close() {
        Json done = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return put(std::move(done));
    }
    bool put(Json value) {
        if (stack_.empty()) {
            result = std::move(value);
            return true;
        }
        Json& top = stack_.back();
        if (top.is_array()) {
            const_cast<Json::Array&>(top.as_array()).push_back(std::move(value));
        } else {
            auto& members = const_cast<Json::Object&>(top.as_object());
            for (auto& [k, v] : members) {
                if (k == keys_.back()) {  // a repeated key keeps its last value
                    v = std::move(value);
                    return true;
                }
            }
            members.emplace_back(keys_.back(), std::move(value));
        }
        return true;
    }

    std::vector<Json> stack_;
    std::vector<std::string> keys_;
};

// A reader for the plain JSON that control datagrams nearly always are: ASCII strings without
// escapes, numbers of the strict grammar, nesting up to FAST_MAX_DEPTH. It builds each container
// once at its final size from a scratch stack (the SAX builder above grows one member at a time,
// and RapidJSON's reader validates and copies every string and number on the way), and it gives up
// on anything else, errors included: `Json::parse` then reads the text with RapidJSON, which gives
// the value or the error message. Whatever it accepts it reads to the same value as RapidJSON
// does (repeated keys included); the tests and the datagram fuzzer compare the two.
class FastReader {
  public:
    static constexpr int FAST_MAX_DEPTH = 32;
    // Room for the members of a typical datagram's open containers: one allocation a read.
    static constexpr std::size_t SCRATCH_MEMBERS = 32;

    explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
        stack_.reserve(SCRATCH_MEMBERS);
    }

    std::optional<Json> read() {
        skip_space();
        Json value = read_value(0);
        skip_space();
        if (failed_ || p_ != end_) return std::nullopt;
        return value;
    }

  private:
    using Member = std::pair<std::string, Json>;

    // Each read_* returns the value it read, or sets failed_ (and returns null).
    Json fail() {
        failed_ = true;
        return Json();
    }

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool take(char c) {
        skip_space();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    Json read_value(int depth) {
        if (p_ == end_) return fail();
        switch (*p_) {
            case '{':
                return read_object(depth + 1);
            case '[':
                return read_array(depth + 1);
            case '"': {
                std::string_view s;
                if (!read_string(s)) return fail();
                return Json::string(std::string(s));
            }
            case 't':
                return read_word("true") ? Json::boolean(true) : fail();
            case 'f':
                return read_word("false") ? Json::boolean(false) : fail();
            case 'n':
                return read_word("null") ? Json() : fail();
            default:
                return read_number();
        }
    }

    bool read_word(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // Printable ASCII up to the closing quote; an escape, a control character or a byte of a
    // multi-byte sequence is left to RapidJSON.
    bool read_string(std::string_view& out) {
        const char* start = ++p_;
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c < 0x20 || c == '\\' || c >= 0x80) return false;
            ++p_;
        }
        return false;
    }

    bool digits() {
        const char* start = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; NaN and Infinity are left to RapidJSON. So
    // are the numbers RapidJSON refuses as too big before converting them (an integer part of
    // over 308 digits, a positive exponent over 308 less the fraction's digits, whatever their
    // value, as in 0e2080): here more than 300 digits or an exponent over 300.
    Json read_number() {
        constexpr std::ptrdiff_t kMaxIntegerDigits = 300;
        constexpr int kMaxExponent = 300;
        const char* start = p_;
        bool integral = true;
        if (*p_ == '-') ++p_;
        if (p_ == end_) return fail();
        if (*p_ == '0') {
            ++p_;
        } else {
            const char* first = p_;
            if (!digits() || p_ - first > kMaxIntegerDigits) return fail();
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            integral = false;
            if (!digits()) return fail();
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            integral = false;
            bool negative = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
            const char* first = p_;
            if (!digits()) return fail();
            if (!negative) {
                if (p_ - first > 3) return fail();
                int exponent = 0;
                for (const char* d = first; d != p_; ++d) exponent = exponent * 10 + (*d - '0');
                if (exponent > kMaxExponent) return fail();
            }
        }
        Json value;
        if (_read_number(start, p_, integral, value) != NumberRead::ok) return fail();
        return value;
    }

    Json read_object(int depth) {
        if (depth > FAST_MAX_DEPTH) return fail();
        ++p_;
        const std::size_t base = stack_.size();
        if (!take('}')) {
            for (;;) {
                std::string_view key;
                skip_space();
                if (p_ == end_ || *p_ != '"' || !read_string(key) || !take(':')) {
                    failed_ = true;
                    break;
                }
                skip_space();
                Json value = read_value(depth);
                if (failed_) break;
                // A repeated key keeps its last value at the position where it first appeared.
                auto same =
                    std::find_if(stack_.begin() + static_cast<std::ptrdiff_t>(base), stack_.end(),
                                 [&](const Member& m) { return m.first == key; });
                if (same != stack_.end())
                    same->second = std::move(value);
                else
                    stack_.emplace_back(std::string(key), std::move(value));
                if (take(',')) continue;
                if (!take('}')) failed_ = true;
                break;
            }
        }
        Json out;
        if (!failed_) {
            Json::Object members;
            members.reserve(stack_.size() - base);
            for (std::size_t i = base; i < stack_.size(); ++i)
                members.push_back(std::move(stack_[i]));
            out = Json::object(std::move(members));
        }
        stack_.resize(base);
        return out;
    }

    Json read_array(int depth) {
        if (depth > FAST_MAX_DEPTH) return fail();
        ++p_;
        const std::size_t base = stack_.size();
        if (!take(']')) {
            for (;;) {
                skip_space();
                Json value = read_value(depth);
                if (failed_) break;
                stack_.emplace_back(std::string(), std::move(value));
                if (take(',')) continue;
                if (!take(']')) failed_ = true;
                break;
            }
        }
        Json out;
        if (!failed_) {
            Json::Array items;
            items.reserve(stack_.size() - base);
            for (std::size_t i = base; i < stack_.size(); ++i)
                items.push_back(std::move(stack_[i].second));
            out = Json::array(std::move(items));
        }
        stack_.resize(base);
        return out;
    }

    const char* p_;
    const char* end_;
    bool failed_ = false;
    // Members and items of the open containers. Not kept between reads in a thread_local: the
    // Windows build's emulated thread storage does not run such destructors safely at thread
    // exit (a thread_local vector here ends the Windows tests' threads in a crash).
    std::vector<Member> stack_;
};

}  // namespace

std::optional<Json> Json::parse_fast(std::string_view text) {
    return FastReader(text).read();
}

Json Json::parse(std::string_view text) {
    if (std::optional<Json> plain = parse_fast(text)) return std::move(*plain);
    return parse_general(text);
}

Json Json::parse_general(std::string_view text) {
    constexpr unsigned kFlags =
        rapidjson::kParseNanAndInfFlag | rapidjson::kParseValidateEncodingFlag |
        rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    // The reader takes a NUL byte for the end of its input, so "{}\0junk" would pass. A raw NUL is
    // never valid JSON (not even inside a string), so refuse it up front.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        throw Error("invalid JSON at offset " + std::to_string(nul) + ": NUL character");
    Builder builder;
    rapidjson::Reader reader;
    rapidjson::MemoryStream ms(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(ms);
    rapidjson::ParseResult ok = reader.Parse<kFlags>(in, builder);
    if (builder.too_deep)
        throw Error("invalid JSON: nesting deeper than " + std::to_string(MAX_DEPTH) + " levels");
    if (!ok) {
        const char* what = rapidjson::GetParseError_En(
            builder.too_big ? rapidjson::kParseErrorNumberTooBig : ok.Code());
        if (ok.Code() == rapidjson::kParseErrorStringInvalidEncoding)
            throw Error("invalid UTF-8 at offset " + std::to_string(ok.Offset()));
        throw Error("invalid JSON at offset " + std::to_string(ok.Offset()) + ": " + what);
    }
    return std::move(builder.result);
}

std::string Json::to_text() const {
    std::string out;
    _append_text(out, *this);
    return out;
}

}  // namespace ovr
