# Unity builds: a target's sources are compiled a few at a time as one
# translation unit, so the headers they share (GoogleTest, the code under
# test, Asio's templates) are parsed and their templates instantiated once per
# batch instead of once per file. Test executables and libraries (and
# programs) are batched alike.
# A file that cannot share a unit (a file-local name another file of the same
# target also defines) is listed in PALAVO_UNITY_ALONE and compiled by itself,
# as is a file with compile properties of its own and a generated source (the
# build paths table). A file moved or added may make a new clash in its batch:
# add it there, or give its helper a name of its own.
# -DPALAVO_UNITY_TESTS=OFF / -DPALAVO_UNITY_LIBRARIES=OFF compile every file
# alone (all builds must stay green).

option(PALAVO_UNITY_TESTS "Compile test executables as unity builds" ON)
option(PALAVO_UNITY_LIBRARIES "Compile libraries and programs as unity builds" ON)
set(PALAVO_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity translation unit")

# Files compiled alone: each defines a file-local name (a helper, a constant,
# an alias) that another file of its batch defines too.
set(PALAVO_UNITY_ALONE
  bridge/tests/hotkeys/wiring_test.cpp
  core/agent/tests/thread_export_test.cpp
  app/agent/tools/tests/terminal_policy_test.cpp
  app/agent/tools/tests/workspace_test.cpp
  app/controller/take_stop/tests/session_audio_retention_test.cpp
  app/os/tests/x11_desktop_test.cpp
  app/runtime/tests/application_runtime_test.cpp
  core/agent/tests/consultation_journal_test.cpp
  core/contracts/ledger_records/tests/json_test.cpp
  core/stt/apple_stt/tests/apple_file_test.cpp
  core/agent/tests/thread_delivery_test.cpp
  core/agent/tests/thread_index_test.cpp
  core/agent/tests/thread_store_test.cpp
  core/pipeline/streaming/tests/apple_seal_state_test.cpp)

# Library and program files compiled alone, for the same reason (a file-local
# `log_target` does not count: see below).
list(APPEND PALAVO_UNITY_ALONE
  app/agent/mcp/src/readiness.cpp
  app/agent/tools/src/process.cpp
  app/os/src/hold_badge.cpp
  app/os/src/thermal_probe.cpp
  app/os/src/tray_status.cpp
  app/os/src/x11_badge_view.cpp
  app/os/src/x11_desktop.cpp
  app/os/src/x11_clipboard_owner.cpp
  app/os/src/x11_selection.cpp
  app/presentation/bus/src/bus_reader.cpp
  app/presentation/bus/src/bus_rows.cpp
  app/presentation/bus/src/transcript_bus.cpp
  bridge/src/capture/file_pass.cpp
  bridge/src/capture/readiness.cpp
  bridge/src/exports.cpp
  bridge/src/mcp_admin/mcp_admin.cpp
  bridge/src/mcp_admin/mcp_admin_exports.cpp
  bridge/src/overlay/agent_entries.cpp
  core/agent/src/consultation_journal.cpp
  core/agent/src/message_json.cpp
  core/agent/src/permission_edits.cpp
  core/agent/src/redaction.cpp
  core/agent/src/run_monitor.cpp
  core/agent/src/secret_paths.cpp
  core/asr_session/src/cloud/gateway_transport.cpp
  core/config/src/settings/retired_settings.cpp
  core/config/src/settings/settings_admission.cpp
  core/llm/ai_formatting/src/provider_call.cpp
  core/llm/ai_formatting/src/thread_titles.cpp
  core/llm/responses_streaming_manager/src/responses_streaming_manager.cpp
  core/pipeline/acoustic_ledger/ledger/src/ledger_slot_operations.cpp
  core/pipeline/acoustic_ledger/trail/src/trail_sink.cpp
  core/stt/apple_stt/src/live_stream.cpp
  core/stt/tail/providers/src/remote.cpp)

# Called once, after every target is defined. The units are written here
# rather than by CMake's UNITY_BUILD, whose units include each file by its
# absolute path: a unit would then differ in every clone, and a second clone
# in another folder could not take it from the compiler cache. Each unit here
# names its files relative to itself, and is rewritten only when its list
# changes.
function(palavo_unity_builds)
  if(NOT PALAVO_UNITY_LIBRARIES AND NOT (PALAVO_UNITY_TESTS AND PALAVO_BUILD_TESTS))
    return()
  endif()
  # A file moved away would leave its line naming nothing, and the file,
  # batched again, could clash unnoticed until some other file shifts.
  foreach(_alone IN LISTS PALAVO_UNITY_ALONE)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${_alone})
      message(FATAL_ERROR "${_alone}, listed in PALAVO_UNITY_ALONE (cmake/Unity.cmake), does not exist")
    endif()
  endforeach()
  _palavo_targets_below(${CMAKE_SOURCE_DIR} _targets)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    get_target_property(_imported ${_target} IMPORTED)
    if(_imported OR NOT _type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR _target MATCHES "^palavo_(pch|boost)_")
      continue()
    endif()
    _palavo_is_test(${_target} _test)
    if(_test AND NOT (PALAVO_UNITY_TESTS AND PALAVO_BUILD_TESTS))
      continue()
    endif()
    if(NOT _test AND NOT PALAVO_UNITY_LIBRARIES)
      continue()
    endif()
    _palavo_unity_target(${_target})
  endforeach()
endfunction()

# Properties that give one source a compile line of its own: such a file
# cannot share its unit's line.
set(_PALAVO_UNITY_SOURCE_PROPERTIES
  COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
  OBJECT_DEPENDS SKIP_PRECOMPILE_HEADERS SKIP_UNITY_BUILD_INCLUSION)

function(_palavo_unity_target _target)
  get_target_property(_sources ${_target} SOURCES)
  get_target_property(_source_dir ${_target} SOURCE_DIR)
  get_target_property(_binary_dir ${_target} BINARY_DIR)
  set(_unity_dir ${_binary_dir}/${_target}_unity)
  set(_kept)
  set(_batches)
  set(_batch)
  foreach(_source IN LISTS _sources)
    if(NOT _source MATCHES "\\.(cpp|cc|cxx)$" OR _source MATCHES "\\$<")
      list(APPEND _kept ${_source})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY ${_source_dir} NORMALIZE OUTPUT_VARIABLE _absolute)
    cmake_path(RELATIVE_PATH _absolute BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _relative)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${_absolute} _generated)
    set(_own_line OFF)
    foreach(_property IN LISTS _PALAVO_UNITY_SOURCE_PROPERTIES)
      get_source_file_property(_value ${_absolute} DIRECTORY ${_source_dir} ${_property})
      if(_value)
        set(_own_line ON)
      endif()
    endforeach()
    if(_generated OR _own_line OR _relative IN_LIST PALAVO_UNITY_ALONE)
      list(APPEND _kept ${_source})
      continue()
    endif()
    cmake_path(RELATIVE_PATH _absolute BASE_DIRECTORY ${_unity_dir} OUTPUT_VARIABLE _from_unit)
    # Most files name their own logging target `log_target`, file-local; in a
    # unit each file's gets a name of its own, so they do not collide. A file
    # that uses a header's `log_target` instead is not renamed.
    file(STRINGS ${_absolute} _own_target LIMIT_COUNT 1
      REGEX "^[ \t]*(static[ \t]+)?(inline[ \t]+)?constexpr[^=;(]*[ \t]log_target(\\[\\])?[ \t]*=")
    list(LENGTH _batch _count)
    if(_own_target)
      list(APPEND _batch "#define log_target palavo_unity_log_target_${_count}\n#include \"${_from_unit}\"\n#undef log_target")
    else()
      list(APPEND _batch "#include \"${_from_unit}\"")
    endif()
    list(LENGTH _batch _count)
    if(_count EQUAL PALAVO_UNITY_BATCH_SIZE)
      string(JOIN "\n" _lines ${_batch})
      list(APPEND _batches "${_lines}")
      set(_batch)
    endif()
  endforeach()
  list(LENGTH _batch _count)
  if(_count GREATER 1)
    string(JOIN "\n" _lines ${_batch})
    list(APPEND _batches "${_lines}")
  elseif(_count EQUAL 1)
    # One file left over compiles as itself.
    string(REGEX REPLACE "^.*#include \"([^\"]*)\".*$" "\\1" _from_unit "${_batch}")
    cmake_path(ABSOLUTE_PATH _from_unit BASE_DIRECTORY ${_unity_dir} NORMALIZE OUTPUT_VARIABLE _absolute)
    list(APPEND _kept ${_absolute})
  endif()
  set(_units)
  set(_index 0)
  foreach(_lines IN LISTS _batches)
    set(_unit ${_unity_dir}/unity_${_index}.cpp)
    file(CONFIGURE OUTPUT ${_unit} CONTENT "// Generated by palavo_unity_builds (cmake/Unity.cmake) for ${_target}.\n${_lines}\n" @ONLY)
    list(APPEND _units ${_unit})
    math(EXPR _index "${_index} + 1")
  endforeach()
  if(_units)
    set_property(TARGET ${_target} PROPERTY SOURCES ${_kept} ${_units})
    # Included into its unit, a source file counts as a header to GCC, which
    # then reports every use of a file-local type in a template as if a
    # header leaked it; compiled alone the same code draws no warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${_target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()
