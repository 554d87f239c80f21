# Third-party libraries, gathered behind one interface target.
find_package(Threads REQUIRED)
find_package(Boost 1.81...<1.82 REQUIRED CONFIG)
find_package(fmt REQUIRED CONFIG)
find_package(spdlog REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)

add_library(tarnwick_deps INTERFACE)
target_link_libraries(tarnwick_deps INTERFACE
  Boost::headers fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json
  OpenSSL::SSL OpenSSL::Crypto CURL::libcurl PkgConfig::YAML PkgConfig::LIBSSH
  Threads::Threads)
if(NOT WIN32)
  target_link_libraries(tarnwick_deps INTERFACE util)
endif()
