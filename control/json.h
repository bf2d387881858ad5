// A small JSON value for the control protocol: parsed from datagrams on the control listener's
// thread, copied into the shared state and read by the main loop.
//
// Parsing accepts the tokens NaN, Infinity and -Infinity as numbers, requires valid UTF-8, and
// keeps the last value of a member given twice (at the position where the key first appeared).
// Numbers remember whether they were written as integers. The parser is safe for untrusted input:
// malformed text, invalid UTF-8 and nesting deeper than MAX_DEPTH give an ovr::Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ovr {

class Json {
  public:
    using Array = std::vector<Json>;
    using Object = std::vector<std::pair<std::string, Json>>;
    enum class Type { Null, Bool, Number, String, Array, Object };
    static constexpr int MAX_DEPTH = 256;

    Json() = default;  // null
    static Json boolean(bool b);
    static Json number(double d);
    static Json integer(std::int64_t i);
    static Json string(std::string s);
    static Json array(Array a);
    static Json object(Object o);

    // Throws ovr::Error ("invalid JSON at offset N: reason", "invalid UTF-8 ...").
    static Json parse(std::string_view text);
    // The two readers `parse` is made of, for comparing them (tests, fuzzing). `parse_fast` reads
    // plain JSON (ASCII strings without escapes, the strict number grammar, shallow nesting) and
    // is empty for anything else, errors included; `parse_general` reads everything with RapidJSON
    // and gives the errors. Where `parse_fast` gives a value, `parse_general` gives the same one.
    static std::optional<Json> parse_fast(std::string_view text);
    static Json parse_general(std::string_view text);

    Type type() const;
    bool is_null() const { return type() == Type::Null; }
    bool is_bool() const { return type() == Type::Bool; }
    bool is_number() const { return type() == Type::Number; }
    bool is_string() const { return type() == Type::String; }
    bool is_array() const { return type() == Type::Array; }
    bool is_object() const { return type() == Type::Object; }
    // A number written without fraction or exponent that fits in 64 bits.
    bool is_integer() const { return is_number() && int_.has_value(); }

    bool as_bool() const;                  // requires is_bool()
    double as_double() const;              // requires is_number()
    std::int64_t as_int() const;           // requires is_integer()
    const std::string& as_string() const;  // requires is_string()
    const Array& as_array() const;         // requires is_array()
    const Object& as_object() const;       // requires is_object()

    // Member lookup on an object; nullptr when absent or when this is not an object.
    const Json* find(std::string_view key) const;
    Json* find(std::string_view key);
    // JSON truth: false, null, 0, "" and empty containers are false; all else is true.
    bool truthy() const;

    // Compact text with ", " and ": " separators, for log lines.
    std::string to_text() const;

    friend bool operator==(const Json& a, const Json& b);

  private:
    std::variant<std::monostate, bool, double, std::string, Array, Object> v_;
    std::optional<std::int64_t> int_;
};

}  // namespace ovr
