# Cross-compiling for 64-bit Windows with Debian's mingw-w64 toolchain.
#
# The "-posix" compilers use the winpthreads thread model: the default "-win32" model of this GCC
# has no std::thread, std::mutex or std::condition_variable, which the listeners need.
#
#   cmake -S tests/windows -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OVR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OVR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OVR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OVR_MINGW_TRIPLE}-windres)

# Headers and libraries come from the mingw sysroot only, never from the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${OVR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
