# Cross-compiling for Windows x64 with Debian's mingw-w64 (posix thread model, so that
# std::thread and std::mutex work). Third-party libraries come from the prefix that
# scripts/build-win-deps.sh fills: TARNWICK_WIN_DEPS, else the environment variable of the
# same name, else the cache's "current" link.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARNWICK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARNWICK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNWICK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNWICK_MINGW_TRIPLE}-windres)
# CMake cannot derive the binutils prefix from a compiler name ending in "-posix".
set(CMAKE_AR /usr/bin/${TARNWICK_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${TARNWICK_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT TARNWICK_WIN_DEPS)
  if(DEFINED ENV{TARNWICK_WIN_DEPS})
    set(TARNWICK_WIN_DEPS $ENV{TARNWICK_WIN_DEPS})
  else()
    set(TARNWICK_WIN_DEPS /var/cache/tarnwick-win-deps/current)
  endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNWICK_WIN_DEPS)

# Search only the mingw sysroot and the dependency prefix for libraries and headers, never
# the build machine's /usr (whose glibc headers would be picked up).
set(CMAKE_FIND_ROOT_PATH /usr/${TARNWICK_MINGW_TRIPLE} ${TARNWICK_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
