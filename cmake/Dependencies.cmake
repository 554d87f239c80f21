# Third-party libraries, gathered behind one interface target. Natively they are Debian's
# packages; for Windows they are the static libraries that scripts/build-win-deps.sh builds
# into the prefix the toolchain file names, plus the build machine's header-only Boost and
# nlohmann-json.
find_package(Threads REQUIRED)
add_library(tarnwick_deps INTERFACE)

if(NOT WIN32)
  find_package(Boost 1.81...<1.82 REQUIRED CONFIG)
  find_package(fmt REQUIRED CONFIG)
  find_package(spdlog REQUIRED CONFIG)
  find_package(nlohmann_json 3.11 REQUIRED CONFIG)
  find_package(OpenSSL 3 REQUIRED)
  find_package(CURL REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
  pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
  # Host name conversion (the library libcurl links here).
  pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)

  target_link_libraries(tarnwick_deps INTERFACE
    Boost::headers fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json
    OpenSSL::SSL OpenSSL::Crypto CURL::libcurl PkgConfig::YAML PkgConfig::LIBSSH PkgConfig::IDN2
    Threads::Threads util)
  return()
endif()

if(NOT EXISTS ${TARNWICK_WIN_DEPS}/.complete)
  message(FATAL_ERROR "No Windows dependency prefix at ${TARNWICK_WIN_DEPS}: run "
                      "scripts/build-win-deps.sh or set TARNWICK_WIN_DEPS")
endif()

# Libraries found in another prefix beside this one (the dependencies were rebuilt under a new
# key) are looked up again: a cached path into the old prefix would link the old build.
get_filename_component(deps_parent "${TARNWICK_WIN_DEPS}" DIRECTORY)
get_cmake_property(cached CACHE_VARIABLES)
foreach(variable IN LISTS cached)
  string(FIND "${${variable}}" "${deps_parent}/" in_parent)
  string(FIND "${${variable}}" "${TARNWICK_WIN_DEPS}" in_prefix)
  if(in_parent EQUAL 0 AND NOT in_prefix EQUAL 0)
    unset(${variable} CACHE)
  endif()
endforeach()

set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED CONFIG)
find_package(spdlog REQUIRED CONFIG)
find_package(CURL REQUIRED CONFIG)

# Boost and nlohmann-json are header-only and the same for every target. They are reached
# through a folder that holds links to just them: /usr/include itself would put glibc's
# headers in front of mingw's.
set(TARNWICK_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${TARNWICK_HOST_HEADERS})
foreach(dir boost nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (see scripts/setup.sh)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${TARNWICK_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()
file(STRINGS /usr/include/boost/version.hpp TARNWICK_BOOST_VERSION
     REGEX "^#define BOOST_LIB_VERSION ")
if(NOT TARNWICK_BOOST_VERSION MATCHES "\"1_81\"")
  message(FATAL_ERROR "Boost 1.81 headers expected in /usr/include/boost")
endif()

# libssh's and libyaml's own package files are not relocatable or not found for this
# target; their static libraries are imported here.
find_path(TARNWICK_LIBSSH_INCLUDE_DIR libssh/libssh.h REQUIRED)
find_library(TARNWICK_LIBSSH_LIBRARY NAMES libssh.a REQUIRED)
add_library(tarnwick_libssh STATIC IMPORTED)
set_target_properties(tarnwick_libssh PROPERTIES
  IMPORTED_LOCATION ${TARNWICK_LIBSSH_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${TARNWICK_LIBSSH_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS LIBSSH_STATIC
  INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;Threads::Threads;iphlpapi;ws2_32")

find_path(TARNWICK_YAML_INCLUDE_DIR yaml.h REQUIRED)
find_library(TARNWICK_YAML_LIBRARY NAMES libyaml.a REQUIRED)
add_library(tarnwick_yaml STATIC IMPORTED)
set_target_properties(tarnwick_yaml PROPERTIES
  IMPORTED_LOCATION ${TARNWICK_YAML_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${TARNWICK_YAML_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS YAML_DECLARE_STATIC)

target_include_directories(tarnwick_deps SYSTEM INTERFACE ${TARNWICK_HOST_HEADERS})
target_link_libraries(tarnwick_deps INTERFACE
  fmt::fmt spdlog::spdlog OpenSSL::SSL OpenSSL::Crypto CURL::libcurl tarnwick_libssh
  tarnwick_yaml Threads::Threads
  ws2_32 mswsock bcrypt crypt32 iphlpapi secur32 advapi32 userenv ntdll)
# The system libraries that are not among Windows' known libraries are delay-imported, resolved
# from the system folder on first use, so the executable's import table names known libraries
# alone (cmake/DelayLoad.cmake). The toolchain's own default libraries (kernel32, user32,
# shell32, advapi32, msvcrt) are known ones.
include(${CMAKE_CURRENT_LIST_DIR}/DelayLoad.cmake)
set(TARNWICK_DELAY_LOADED bcrypt crypt32 iphlpapi mswsock secur32 userenv winmm winspool)
set(TARNWICK_DELAY_LIB_DIR ${CMAKE_BINARY_DIR}/delay-import)
tarnwick_delay_import_libraries(${TARNWICK_DELAY_LIB_DIR} ${TARNWICK_DELAY_LOADED})
target_link_directories(tarnwick_deps INTERFACE ${TARNWICK_DELAY_LIB_DIR})
# Windows 10 1809 and later (the first with the pseudo console); windows.h without the
# old winsock.h and without the min/max macros.
target_compile_definitions(tarnwick_deps INTERFACE
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000006
  WIN32_LEAN_AND_MEAN NOMINMAX)
# Asio and Beast translation units exceed the default COFF section count; the prelude
# replaces winpthreads' read-write lock under std::shared_mutex.
target_compile_options(tarnwick_deps INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wa,-mbig-obj>
  $<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/mingw-prelude.h>)
# One self-contained executable: libgcc, libstdc++ and winpthread linked in. In C++23 mode
# g++ 12 emits std::type_info::operator== inline in every object that uses it, while the
# static libstdc++ also defines it out of line; PE objects cannot merge the two, so the
# linker is told to keep the first (they are the same function).
target_link_options(tarnwick_deps INTERFACE -static -Wl,--allow-multiple-definition)
