// The one funnel per OS for errors that carry the operating system's reason: sockets (control/)
// and the platform backends (host/x11, host/win32) all build their messages here, so a reason
// reads the same wherever it comes from.
//
// The reason text is strerror's on POSIX and FormatMessageW's on Windows (Win32 and Winsock codes
// alike, in UTF-8), without the trailing period or line end, or "error {code}" when the system has
// no text for the code. Any thread may call these.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovr {

std::string os_error_text(long long code);

// Throws ovr::Error "{what}: {reason}", located where the caller stands.
[[noreturn]] void throw_os_error(std::string_view what, long long code,
                                 SourceLocation where = SourceLocation::current());

}  // namespace ovr
