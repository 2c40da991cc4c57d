# Sanitizer builds, one per build folder:
#   cmake -S . -B build-asan -G Ninja -DPALAVO_SANITIZE=address   # ASan + UBSan + LSan
#   cmake -S . -B build-tsan -G Ninja -DPALAVO_SANITIZE=thread    # TSan
# Every finding fails the test that caused it, whatever the exit status: a
# report from a thread still running at exit leaves the status alone, so a
# test also fails when its output holds one (PALAVO_SANITIZER_REPORTS). The
# gtest cases get the runtime options (and the leak suppressions of
# third-party libraries) through their ctest environment:
# palavo_sanitizer_test_environment(<target>); tests added by add_test get the
# report patterns at the end of the configuration, and take the options from
# PALAVO_TEST_ENVIRONMENT themselves.

set(PALAVO_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan, UBSan, LSan), thread (TSan), or empty")
set_property(CACHE PALAVO_SANITIZE PROPERTY STRINGS "" address thread)

set(PALAVO_TEST_ENVIRONMENT "PALAVO_DISABLE_KEYCHAIN=1")
# A test slowed by a sanitizer gets more time, never a second run: a finding
# that shows only once in two runs is still a finding.
set(PALAVO_TEST_TIMEOUT 600)
set(_palavo_sanitizer_dir "${CMAKE_SOURCE_DIR}/tests/sanitizers")
# What a sanitizer report prints (ThreadSanitizer's and AddressSanitizer's
# reports and deadly signals, LeakSanitizer's leaks, UndefinedBehaviorSanitizer's
# findings), in every build: a test run under a sanitizer given some other way
# is held to it too.
set(PALAVO_SANITIZER_REPORTS "ThreadSanitizer;AddressSanitizer;LeakSanitizer;UndefinedBehaviorSanitizer;runtime error:")

if(PALAVO_SANITIZE STREQUAL "address")
  # UBSan without four of its checks: a null dereference and a use of a
  # destroyed object already stop the test under ASan, x86 loads need no
  # alignment, and the four together made each object (and every test
  # executable linking it) almost four times the size and its compile almost
  # twice as long, so an address build no longer fit a CI machine's disk.
  set(_palavo_sanitize_flags -fsanitize=address,undefined -fno-sanitize=vptr,alignment,null,pointer-overflow
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  list(APPEND PALAVO_TEST_ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "LSAN_OPTIONS=suppressions=${_palavo_sanitizer_dir}/lsan.supp:print_suppressions=0")
elseif(PALAVO_SANITIZE STREQUAL "thread")
  set(_palavo_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
  list(APPEND PALAVO_TEST_ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:print_suppressions=0:suppressions=${_palavo_sanitizer_dir}/tsan.supp")
elseif(NOT PALAVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PALAVO_SANITIZE must be address, thread or empty, not '${PALAVO_SANITIZE}'")
endif()

if(_palavo_sanitize_flags)
  set(PALAVO_TEST_TIMEOUT 1800)
  add_compile_options(${_palavo_sanitize_flags})
  add_link_options(${_palavo_sanitize_flags})
endif()

# Gives every test that gtest_discover_tests found in <target> the report
# patterns and, in a sanitizer build, the runtime options and the sanitizer
# time limit (in place of the target's own). A file that ctest
# includes after the discovered tests sets them, since a list cannot pass
# through the discovery properties.
function(palavo_sanitizer_test_environment target)
  set(properties "FAIL_REGULAR_EXPRESSION [==[${PALAVO_SANITIZER_REPORTS}]==]")
  if(_palavo_sanitize_flags)
    string(APPEND properties " ENVIRONMENT [==[${PALAVO_TEST_ENVIRONMENT}]==] TIMEOUT ${PALAVO_TEST_TIMEOUT}")
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_sanitizer_env.cmake")
  file(GENERATE OUTPUT "${file}" CONTENT
"if(${target}_TESTS)
  set_tests_properties(\${${target}_TESTS} PROPERTIES ${properties})
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# The tests of add_test anywhere in the tree get the report patterns and, in a
# sanitizer build, the sanitizer time limit. Runs once every list has added
# its tests; the file goes to tests/sanitizers, the folder whose tests ctest
# reads last, since ctest includes a folder's files before that folder's own
# tests.
function(_palavo_added_tests dir out)
  get_property(tests DIRECTORY "${dir}" PROPERTY TESTS)
  get_property(subdirectories DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    _palavo_added_tests("${subdirectory}" below)
    list(APPEND tests ${below})
  endforeach()
  set(${out} ${tests} PARENT_SCOPE)
endfunction()

function(_palavo_sanitizer_added_tests)
  _palavo_added_tests("${CMAKE_SOURCE_DIR}" tests)
  if(NOT tests)
    return()
  endif()
  set(properties "FAIL_REGULAR_EXPRESSION [==[${PALAVO_SANITIZER_REPORTS}]==]")
  if(_palavo_sanitize_flags)
    string(APPEND properties " TIMEOUT ${PALAVO_TEST_TIMEOUT}")
  endif()
  get_property(binary_dir DIRECTORY "${_palavo_sanitizer_dir}" PROPERTY BINARY_DIR)
  set(file "${binary_dir}/palavo_sanitizer_added_tests.cmake")
  list(JOIN tests "]==] [==[" names)
  file(GENERATE OUTPUT "${file}" CONTENT "set_tests_properties([==[${names}]==] PROPERTIES ${properties})\n")
  set_property(DIRECTORY "${_palavo_sanitizer_dir}" APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
if(PALAVO_BUILD_TESTS)
  cmake_language(DEFER CALL _palavo_sanitizer_added_tests)
endif()
