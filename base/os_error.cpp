/*
 * Turns an operating system error code into readable UTF-8 text, with one implementation of the
 * lookup per platform chosen at compile time, and wraps that text in a thrown error.
 */
#include "base/os_error.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstring>
#endif

namespace ovr {

#ifdef _WIN32
std::string os_error_text(long long code) {
    wchar_t* wide = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `wide`, hence
    // the cast; IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are passed.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
    std::string out;
    if (n != 0 && wide) {
        // This first call only measures. `n` excludes the terminating null, so neither does
        // `bytes` count one.
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), nullptr, 0,
                                              nullptr, nullptr);
        if (bytes > 0) {
            out.resize(static_cast<std::size_t>(bytes));
            WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), out.data(), bytes, nullptr,
                                nullptr);
        }
    }
    if (wide) LocalFree(wide);
    // System messages end with ".\r\n" (some with a space before the line end).
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    // Reached with no text when the lookup or conversion failed, or trimming removed everything:
    // code 5 then gives "error 5".
    if (out.empty()) out = "error " + std::to_string(code);
    return out;
}
#else
std::string os_error_text(long long code) {
    // strerror_r's GNU form returns the text (maybe a static one) instead of filling the buffer.
    char buffer[256] = {};
    const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    std::string out = (text && *text) ? text : "error " + std::to_string(code);
    while (!out.empty() && (out.back() == '\n' || out.back() == '.')) out.pop_back();
    return out;
}
#endif

void throw_os_error(std::string_view what, long long code, SourceLocation where) {
    throw Error(std::string(what) + ": " + os_error_text(code), where);
}

}  // namespace ovr
