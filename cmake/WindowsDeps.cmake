# The libraries of the Windows build, under the same target names as on Linux.
# scripts/windows-deps builds the compiled ones into ORVANE_WINDOWS_DEPS (see
# cmake/mingw-w64.cmake); Boost, CLI11 and toml++ are this machine's headers,
# reached through a folder that holds only them.
set(deps ${ORVANE_WINDOWS_DEPS})
if(NOT EXISTS ${deps}/stamps/curl OR NOT EXISTS ${deps}/headers/boost)
  message(FATAL_ERROR "The Windows dependencies are missing from ${deps}: run scripts/setup --windows")
endif()

find_package(Threads REQUIRED)
# zlib as a static library, or curl would make the .exe want zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(CURL CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(GTest CONFIG)

function(orvane_headers name)
  add_library(${name} INTERFACE IMPORTED)
  target_include_directories(${name} SYSTEM INTERFACE ${deps}/headers)
endfunction()
orvane_headers(Boost::headers)
orvane_headers(CLI11::CLI11)
orvane_headers(tomlplusplus::tomlplusplus)

add_library(Boost::json STATIC IMPORTED)
set_target_properties(Boost::json PROPERTIES IMPORTED_LOCATION ${deps}/prefix/lib/libboost_json.a)
target_link_libraries(Boost::json INTERFACE Boost::headers)

# Unit tests are listed when ctest runs (under Wine), not while building.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
