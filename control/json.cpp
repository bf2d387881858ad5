#include "control/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>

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
    // Every number arrives as its text (NUL-terminated, already checked against the grammar, NaN
    // and Infinity included): RapidJSON 1.1's exact decimal conversion shifts by negative amounts,
    // overflows int arithmetic and reads past its table of powers on inputs such as 0e308 or a long
    // significand with a large exponent, so the conversion is the standard library's.
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        const char* end = s + n;
        if (std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
            std::int64_t i = 0;
            const auto r = std::from_chars(s, end, i);
            if (r.ec == std::errc() && r.ptr == end) return put(Json::integer(i));
        }
        double d = 0.0;
        const auto r = std::from_chars(s, end, d);
        if (r.ec == std::errc::result_out_of_range) {
            // Too small is zero (of the number's sign); too large is refused.
            char* stop = nullptr;
            d = std::strtod(s, &stop);
            if (std::isinf(d)) {
                too_big = true;
                return false;
            }
        } else if (r.ec != std::errc() || r.ptr != end) {
            return false;  // not reached: the reader checked the grammar
        }
        return put(Json::number(d));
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

}  // namespace

Json Json::parse(std::string_view text) {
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
