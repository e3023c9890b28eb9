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
  # Every libFuzzer target and what it needs, without the test programs: what
  # scripts/test compiles with clang.
  add_custom_target(fuzzers)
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
  # The shared test support (tests/support), such as the fork every test uses.
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE
    QUON_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUON_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
    QUON_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# quon_add_fuzzer(NAME name SOURCES ... LIBS ... [SEEDS folder...])
# A libFuzzer target with the fuzz preset (clang). In every other tree with tests,
# the same harness is built as the plain program NAME_replay (with
# tests/support/fuzz_replay_main.cpp as its main) and the test fuzz_replay.NAME
# feeds it its seeds, so a harness compiles and runs in every CI run and cannot rot
# unseen. The seeds: tests/fixtures/fuzz/NAME/ when it exists, and every SEEDS folder
# (relative to the source root), such as fixtures the unit tests read; folders only,
# as libFuzzer takes them.
function(quon_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS;SEEDS" ${ARGN})
  set(seeds)
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/fixtures/fuzz/${F_NAME})
    list(APPEND seeds ${CMAKE_SOURCE_DIR}/tests/fixtures/fuzz/${F_NAME})
  endif()
  foreach(seed IN LISTS F_SEEDS)
    if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${seed})
      message(FATAL_ERROR "${F_NAME}: no seeds at ${seed}")
    endif()
    list(APPEND seeds ${CMAKE_SOURCE_DIR}/${seed})
  endforeach()
  if(NOT seeds)
    message(FATAL_ERROR "${F_NAME}: no seeds (tests/fixtures/fuzz/${F_NAME}/ or SEEDS)")
  endif()

  if(QUON_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} -fsanitize=fuzzer)
    add_dependencies(fuzzers ${F_NAME})
    # libFuzzer runs the seeds once and stops (-runs=0), writing nothing back.
    set(target ${F_NAME})
    set(options -runs=0)
  elseif(QUON_TESTS)
    add_executable(${F_NAME}_replay ${F_SOURCES}
                                    ${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBS})
    set(target ${F_NAME}_replay)
    set(options)
  else()
    return()
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_test(NAME fuzz_replay.${F_NAME} COMMAND ${target} ${options} ${seeds})
  set_tests_properties(fuzz_replay.${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
