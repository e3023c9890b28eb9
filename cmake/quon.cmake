# Shared build settings: dependencies, sanitizers, test and fuzz helpers.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

# A package runs on other distributions: the libraries they may lack are linked
# statically, so at run time only libc, zlib, libxml2 and cJSON are needed.
find_library(QUON_ZSTD_STATIC NAMES libzstd.a REQUIRED)
find_library(QUON_BZ2_STATIC NAMES libbz2.a REQUIRED)
# SHA-256 for the diagnostic hash lines: nettle links small (tens of kilobytes,
# where libcrypto adds megabytes) and uses the CPU's SHA instructions.
find_library(QUON_NETTLE_STATIC NAMES libnettle.a REQUIRED)
add_library(quon_zstd INTERFACE)
target_link_libraries(quon_zstd INTERFACE ${QUON_ZSTD_STATIC})
add_library(quon_bz2 INTERFACE)
target_link_libraries(quon_bz2 INTERFACE ${QUON_BZ2_STATIC})
add_library(quon_crypto INTERFACE)
target_link_libraries(quon_crypto INTERFACE ${QUON_NETTLE_STATIC})

if(QUON_FUZZ)
  # Coverage instrumentation everywhere, so the fuzzers see into the libraries.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(QUON_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUON_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(QUON_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# quon_add_gtest(NAME name SOURCES ... LIBS ...)
# One process per test case, so process-wide singletons start fresh in each.
function(quon_add_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    QUON_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUON_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
    QUON_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# quon_add_fuzzer(NAME name SOURCES ... LIBS ...): built only with QUON_FUZZ (clang).
function(quon_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT QUON_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} -fsanitize=fuzzer)
endfunction()
