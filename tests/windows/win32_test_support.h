// Shared by the Windows test runner's main and its backend tests.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace ovr::test {

// The runner started with this option is the stand-in host (see main.cpp).
inline constexpr const char* STAND_IN_HOST_OPTION = "--stand-in-host";
// ... and this one prints a transparency report (see main.cpp).
inline constexpr const char* TRANSPARENCY_REPORT_OPTION = "--transparency-report";
inline constexpr int STAND_IN_W = 420, STAND_IN_H = 310;

}  // namespace ovr::test
