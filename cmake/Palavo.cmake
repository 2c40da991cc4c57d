# Helpers shared by every area.

set(PALAVO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Where the reference data of the shared folder lives (tests skip what they cannot find).
set(PALAVO_SHARED_DATA_DIR "${CMAKE_SOURCE_DIR}/../shared/data" CACHE PATH "Reference data folder")

# palavo_area(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [TESTS ...] [TEST_DEPS ...])
# One static library with a public include/ folder and a private src/ folder; its
# tests (one gtest executable) are built from the TESTS sources.
function(palavo_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  target_compile_options(${name} PRIVATE ${PALAVO_WARNINGS})
  if(A_TESTS AND PALAVO_BUILD_TESTS)
    palavo_test(${name}_tests SOURCES ${A_TESTS} DEPS ${name} ${A_TEST_DEPS})
  endif()
endfunction()

# palavo_test(<target> SOURCES ... [DEPS ...] [RESOURCE_LOCK <name>]): one gtest
# executable, each case a ctest test. Cases that hold a fixed machine-wide
# resource (a well-known port) name it in RESOURCE_LOCK, and ctest runs no two
# of them at once.
function(palavo_test name)
  cmake_parse_arguments(A "" "RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  set(_locks)
  if(A_RESOURCE_LOCK)
    set(_locks RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} palavo_testing GTest::gmock_main)
  target_compile_options(${name} PRIVATE ${PALAVO_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    PALAVO_SHARED_DATA_DIR="${PALAVO_SHARED_DATA_DIR}"
    PALAVO_BINARY_DIR="${CMAKE_BINARY_DIR}"
    PALAVO_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # Listing a sanitizer build's tests on a loaded machine takes longer than
    # the default five seconds; a listing cut short would fail the whole run.
    DISCOVERY_TIMEOUT 120
    # No test may reach the user's real credential store by accident.
    PROPERTIES TIMEOUT ${PALAVO_TEST_TIMEOUT} ENVIRONMENT "PALAVO_DISABLE_KEYCHAIN=1" ${_locks}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  palavo_sanitizer_test_environment(${name})
endfunction()

# palavo_benchmark(<target> SOURCES ... [DEPS ...]): a Google Benchmark program (not a test).
function(palavo_benchmark name)
  if(NOT PALAVO_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  target_compile_options(${name} PRIVATE ${PALAVO_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    PALAVO_SHARED_DATA_DIR="${PALAVO_SHARED_DATA_DIR}"
    PALAVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# palavo_asio_coroutines(<target>...): for targets built on Asio coroutines.
# GCC 12 reports Asio's coroutine frame allocator (its own operator new and
# delete pair) as mismatched; the pairing is correct, the warning is a false
# positive of that compiler. Targets not configured (tests or benchmarks off)
# are skipped.
function(palavo_asio_coroutines)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    foreach(_target IN LISTS ARGN)
      if(TARGET ${_target})
        target_compile_options(${_target} PRIVATE -Wno-mismatched-new-delete)
      endif()
    endforeach()
  endif()
endfunction()
