# Sanitizer builds, one per build folder:
#   cmake -S . -B build-asan -G Ninja -DPALAVO_SANITIZE=address   # ASan + UBSan + LSan
#   cmake -S . -B build-tsan -G Ninja -DPALAVO_SANITIZE=thread    # TSan
# Every finding fails the test that caused it. The tests get the runtime
# options (and the leak suppressions of third-party libraries) through their
# ctest environment: palavo_sanitizer_test_environment(<target>).

set(PALAVO_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan, UBSan, LSan), thread (TSan), or empty")
set_property(CACHE PALAVO_SANITIZE PROPERTY STRINGS "" address thread)

set(PALAVO_TEST_ENVIRONMENT "PALAVO_DISABLE_KEYCHAIN=1")
# A test slowed by a sanitizer gets more time, never a second run: a finding
# that shows only once in two runs is still a finding.
set(PALAVO_TEST_TIMEOUT 600)
set(_palavo_sanitizer_dir "${CMAKE_SOURCE_DIR}/tests/sanitizers")

if(PALAVO_SANITIZE STREQUAL "address")
  set(_palavo_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  list(APPEND PALAVO_TEST_ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "LSAN_OPTIONS=suppressions=${_palavo_sanitizer_dir}/lsan.supp:print_suppressions=0")
elseif(PALAVO_SANITIZE STREQUAL "thread")
  set(_palavo_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
  list(APPEND PALAVO_TEST_ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${_palavo_sanitizer_dir}/tsan.supp")
elseif(NOT PALAVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PALAVO_SANITIZE must be address, thread or empty, not '${PALAVO_SANITIZE}'")
endif()

if(_palavo_sanitize_flags)
  set(PALAVO_TEST_TIMEOUT 1800)
  add_compile_options(${_palavo_sanitize_flags})
  add_link_options(${_palavo_sanitize_flags})
endif()

# Gives every test that gtest_discover_tests found in <target> the sanitizer
# runtime options. A file that ctest includes after the discovered tests sets
# the environment, since a list cannot pass through the discovery properties.
function(palavo_sanitizer_test_environment target)
  if(NOT _palavo_sanitize_flags)
    return()
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_sanitizer_env.cmake")
  file(GENERATE OUTPUT "${file}" CONTENT
"if(${target}_TESTS)
  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${PALAVO_TEST_ENVIRONMENT}]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
