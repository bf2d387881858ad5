# Cross-building for Windows from Linux: GLFW, libepoxy and pugixml, which Debian ships no mingw-w64
# build of, are built here from the upstream trees of Debian's source packages
# (scripts/windows-sources unpacks them into OVR_WINDOWS_SOURCES), as static libraries installed
# into one prefix of the build tree. This runs at configure time, once: each library leaves a stamp
# naming its source version, and a later configure with the same sources does nothing.
#
# The header-only libraries (fmt in header-only mode, RapidJSON, GLM) come from the build machine's
# Debian -dev packages.
set(OVR_WINDOWS_SOURCES "" CACHE PATH
    "Unpacked GLFW, libepoxy and pugixml sources (scripts/windows-sources DIR)")
if(NOT OVR_WINDOWS_SOURCES OR NOT EXISTS "${OVR_WINDOWS_SOURCES}/glfw/.unpacked")
  message(FATAL_ERROR "Cross-building for Windows needs OVR_WINDOWS_SOURCES: run "
                      "scripts/build-windows, or scripts/windows-sources DIR and pass "
                      "-DOVR_WINDOWS_SOURCES=DIR")
endif()

set(OVR_WINDOWS_PREFIX "${CMAKE_BINARY_DIR}/deps/install")
set(_deps_build "${CMAKE_BINARY_DIR}/deps/build")
set(_toolchain "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake")

# Runs one configure or build command of a dependency; its output goes to a log that is shown
# only when the command fails.
function(_ovr_dep_run name step)
  set(_log "${_deps_build}/${name}-${step}.log")
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_FILE "${_log}" ERROR_FILE "${_log}")
  if(NOT _rc EQUAL 0)
    file(READ "${_log}" _text)
    message(FATAL_ERROR "Building ${name} for Windows failed at ${step}:\n${_text}")
  endif()
endfunction()

# Builds `name` unless its stamp already names the unpacked source version.
function(_ovr_dep name)
  file(READ "${OVR_WINDOWS_SOURCES}/${name}/.unpacked" _version)
  string(STRIP "${_version}" _version)
  set(_stamp "${OVR_WINDOWS_PREFIX}/.${name}-built")
  if(EXISTS "${_stamp}")
    file(READ "${_stamp}" _done)
    if(_done STREQUAL _version)
      return()
    endif()
  endif()
  message(STATUS "Building ${_version} for Windows")
  file(REMOVE_RECURSE "${_deps_build}/${name}")
  file(MAKE_DIRECTORY "${_deps_build}/${name}")
  set(_src "${OVR_WINDOWS_SOURCES}/${name}")
  set(_bld "${_deps_build}/${name}")
  if(name STREQUAL "libepoxy")
    # meson: a cross file for the same compilers. WGL only: no GLX, EGL or X11 on Windows.
    set(_cross "${_bld}/cross.ini")
    file(WRITE "${_cross}"
      "[binaries]\n"
      "c = '${CMAKE_C_COMPILER}'\n"
      "cpp = '${CMAKE_CXX_COMPILER}'\n"
      "ar = '${OVR_MINGW_TRIPLE}-ar'\n"
      "strip = '${OVR_MINGW_TRIPLE}-strip'\n"
      "windres = '${OVR_MINGW_TRIPLE}-windres'\n"
      "[host_machine]\n"
      "system = 'windows'\ncpu_family = 'x86_64'\ncpu = 'x86_64'\nendian = 'little'\n")
    _ovr_dep_run(${name} configure meson setup "${_bld}/tree" "${_src}" --cross-file "${_cross}"
      --prefix "${OVR_WINDOWS_PREFIX}" --libdir lib --buildtype release
      -Ddefault_library=static -Dtests=false -Ddocs=false -Dglx=no -Degl=no -Dx11=false)
    _ovr_dep_run(${name} build ninja -C "${_bld}/tree" install)
  else()
    if(name STREQUAL "glfw")
      set(_options -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
                   -DBUILD_SHARED_LIBS=OFF)
    else()
      set(_options -DBUILD_SHARED_LIBS=OFF -DPUGIXML_BUILD_TESTS=OFF)
    endif()
    _ovr_dep_run(${name} configure "${CMAKE_COMMAND}" -S "${_src}" -B "${_bld}" -G Ninja
      "-DCMAKE_TOOLCHAIN_FILE=${_toolchain}" -DCMAKE_BUILD_TYPE=Release
      "-DCMAKE_INSTALL_PREFIX=${OVR_WINDOWS_PREFIX}" -DCMAKE_INSTALL_LIBDIR=lib ${_options})
    _ovr_dep_run(${name} build "${CMAKE_COMMAND}" --build "${_bld}" --target install)
  endif()
  file(WRITE "${_stamp}" "${_version}")
endfunction()

foreach(_name glfw libepoxy pugixml)
  _ovr_dep(${_name})
endforeach()
list(APPEND CMAKE_FIND_ROOT_PATH "${OVR_WINDOWS_PREFIX}")
list(APPEND CMAKE_PREFIX_PATH "${OVR_WINDOWS_PREFIX}")

# fmt, RapidJSON and GLM are header-only (fmt with FMT_HEADER_ONLY). Only their own folders are put
# on the include path, through links in the build tree: the build machine's /usr/include as a whole
# would shadow the mingw C library with glibc's headers.
set(OVR_HEADER_ONLY_SOURCE /usr/include CACHE PATH
    "Where the header-only libraries fmt, RapidJSON and GLM are installed on the build machine")
set(_header_only "${CMAKE_BINARY_DIR}/header-only")
file(MAKE_DIRECTORY "${_header_only}")
foreach(_lib fmt rapidjson glm)
  if(NOT EXISTS "${OVR_HEADER_ONLY_SOURCE}/${_lib}")
    message(FATAL_ERROR "${OVR_HEADER_ONLY_SOURCE}/${_lib} not found (Debian packages libfmt-dev, "
                        "rapidjson-dev, libglm-dev)")
  endif()
  file(CREATE_LINK "${OVR_HEADER_ONLY_SOURCE}/${_lib}" "${_header_only}/${_lib}" SYMBOLIC)
endforeach()
add_library(ovr_header_only INTERFACE)
target_include_directories(ovr_header_only SYSTEM INTERFACE "${_header_only}")
target_compile_definitions(ovr_header_only INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS ovr_header_only)
add_library(glm::glm ALIAS ovr_header_only)
