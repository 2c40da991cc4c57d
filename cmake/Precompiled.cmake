# Precompiled headers: the heavy third-party and standard headers most files
# include, parsed once per kind of object instead of once per file. GCC takes a
# precompiled header only where the position-independence flags agree, so there
# is one host per kind: library objects (-fPIC), program objects (-fPIE), and
# test objects, which add GoogleTest and GoogleMock. Every other target reuses
# its kind's header (REUSE_FROM), so the tree builds three headers in all.
# -DPALAVO_PCH=OFF builds without them (the sources include what they use, so
# both builds must stay green).

option(PALAVO_PCH "Build with precompiled headers" ON)

set(PALAVO_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint>
  <cstring> <deque> <expected> <filesystem> <fstream> <functional> <future> <limits> <map>
  <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <utility>
  <variant> <vector>
  <fmt/format.h>
  <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp>
  <boost/asio/as_tuple.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/asio/use_future.hpp>)

set(PALAVO_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# Every target defined in <dir> and the folders below it.
function(_palavo_targets_below dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    _palavo_targets_below(${_sub} _below)
    list(APPEND _targets ${_below})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# True when <target> is a test executable (built by palavo_test or linking
# GoogleTest itself); a library of test helpers is compiled as a library.
function(_palavo_is_test target out)
  get_target_property(_kind ${target} PALAVO_KIND)
  get_target_property(_links ${target} LINK_LIBRARIES)
  get_target_property(_type ${target} TYPE)
  set(_test OFF)
  if(_kind STREQUAL "test" OR (_links MATCHES "GTest::" AND _type STREQUAL "EXECUTABLE"))
    set(_test ON)
  endif()
  set(${out} ${_test} PARENT_SCOPE)
endfunction()

# Called once, after every target is defined.
function(palavo_precompiled_headers)
  if(NOT PALAVO_PCH)
    return()
  endif()
  set(_host_dir ${CMAKE_SOURCE_DIR}/cmake/pch)
  add_library(palavo_pch_library STATIC ${_host_dir}/pch_host.cpp)
  target_link_libraries(palavo_pch_library PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_precompile_headers(palavo_pch_library PRIVATE ${PALAVO_PCH_HEADERS})

  add_executable(palavo_pch_program ${_host_dir}/pch_host_main.cpp)
  target_link_libraries(palavo_pch_program PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_precompile_headers(palavo_pch_program PRIVATE ${PALAVO_PCH_HEADERS})
  set(_hosts palavo_pch_library palavo_pch_program)

  if(PALAVO_BUILD_TESTS)
    add_executable(palavo_pch_test ${_host_dir}/pch_host_main.cpp)
    target_link_libraries(palavo_pch_test PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt Threads::Threads GTest::gmock)
    target_precompile_headers(palavo_pch_test PRIVATE ${PALAVO_PCH_HEADERS} ${PALAVO_PCH_TEST_HEADERS})
    list(APPEND _hosts palavo_pch_test)
  endif()

  _palavo_targets_below(${CMAKE_SOURCE_DIR} _targets)
  foreach(_target IN LISTS _targets)
    if(_target IN_LIST _hosts OR _target MATCHES "^palavo_boost_")
      continue()
    endif()
    get_target_property(_type ${_target} TYPE)
    get_target_property(_imported ${_target} IMPORTED)
    if(_imported OR NOT _type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(_sources ${_target} SOURCES)
    get_target_property(_source_dir ${_target} SOURCE_DIR)
    set(_cxx OFF)
    foreach(_source IN LISTS _sources)
      if(_source MATCHES "\\.c$")
        # The hosts hold C++ headers only.
        set_property(SOURCE ${_source} DIRECTORY ${_source_dir} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
      elseif(_source MATCHES "\\.(cpp|cc|cxx)$")
        set(_cxx ON)
      endif()
    endforeach()
    if(NOT _cxx)
      continue()
    endif()
    _palavo_is_test(${_target} _test)
    if(_test AND PALAVO_BUILD_TESTS)
      set(_host palavo_pch_test)
    elseif(_type STREQUAL "EXECUTABLE")
      set(_host palavo_pch_program)
    else()
      set(_host palavo_pch_library)
    endif()
    target_precompile_headers(${_target} REUSE_FROM ${_host})
    # The header holds Asio's declarations, whose definitions live in the
    # compiled Asio library; and a header is used only where the macros it
    # depends on are defined as they were for it (fmt's FMT_SHARED, -pthread's
    # _REENTRANT).
    target_link_libraries(${_target} PRIVATE palavo_boost_asio fmt::fmt Threads::Threads)
  endforeach()
endfunction()
