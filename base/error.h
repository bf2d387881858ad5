// Errors with a trace a user can follow.
//
// `Error` records where it was thrown. `with_context` wraps a step so that an error escaping it
// carries a line naming the step; `format_trace` turns a caught exception into the multi-line trace
// the log shows after "FATAL ERROR" and the other failure lines: the steps it passed through,
// outermost first, then the throw site and the message.
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ovr {

#ifdef __cpp_lib_source_location
using SourceLocation = std::source_location;
#else
// clang 14 with libstdc++ 12 (the fuzzing compiler here) has no __builtin_source_location, so
// <source_location> is empty there; the older builtins give the same three facts.
struct SourceLocation {
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            int line = __builtin_LINE(),
                                            const char* function = __builtin_FUNCTION()) noexcept {
        SourceLocation loc;
        loc.file_ = file;
        loc.line_ = static_cast<std::uint_least32_t>(line);
        loc.function_ = function;
        return loc;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr std::uint_least32_t line() const noexcept { return line_; }
    constexpr const char* function_name() const noexcept { return function_; }

  private:
    const char* file_ = "";
    std::uint_least32_t line_ = 0;
    const char* function_ = "";
};
#endif

class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message, SourceLocation where = SourceLocation::current())
        : std::runtime_error(message), where_(where) {}
    const SourceLocation& where() const noexcept { return where_; }

  private:
    SourceLocation where_;
};

// A frame of context around an error that passed through a named step.
class ContextError : public std::runtime_error {
  public:
    explicit ContextError(const std::string& step) : std::runtime_error(step) {}
};

// Runs fn(); an exception that escapes it is rethrown nested inside a ContextError naming `step`.
template <class F>
decltype(auto) with_context(std::string_view step, F&& fn) {
    try {
        return std::forward<F>(fn)();
    } catch (...) {
        std::throw_with_nested(ContextError(std::string(step)));
    }
}

// "Trace (outermost step first):" followed by one indented line per step and throw site, and a
// last line "<type>: <message>". Never throws.
std::string format_trace(std::exception_ptr error);

// The innermost message of a (possibly nested) error: the text a one-line warning carries.
std::string error_message(std::exception_ptr error);

}  // namespace ovr
