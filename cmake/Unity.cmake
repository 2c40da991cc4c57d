# Unity builds of test executables: a test executable's sources are compiled a
# few at a time as one translation unit, so the headers they share (GoogleTest,
# the code under test, Asio's templates) are parsed and instantiated once per
# batch instead of once per file. Test files are small and header-heavy, so
# this is where the saving is; libraries stay one object per file.
# A test file that cannot share a unit (a file-local name another file of the
# same executable also defines) is listed in PALAVO_UNITY_ALONE and compiled
# by itself. A file moved or added may make a new clash in its batch: add it
# there, or give its helper a name of its own. Generated sources (the build
# paths table) stay alone too. -DPALAVO_UNITY_TESTS=OFF
# compiles every test file alone (both builds must stay green).

option(PALAVO_UNITY_TESTS "Compile test executables as unity builds" ON)
set(PALAVO_UNITY_BATCH_SIZE 8 CACHE STRING "Test files per unity translation unit")

# Test files compiled alone: each defines a file-local name (a helper, a
# constant, an alias) that another file of its batch defines too.
set(PALAVO_UNITY_ALONE
  app/agent/tools/tests/terminal_policy_test.cpp
  app/agent/tools/tests/workspace_test.cpp
  app/controller/tests/roster_test.cpp
  app/controller/take_stop/tests/session_audio_retention_test.cpp
  app/controller/take_stop/tests/terminal_settlement_test.cpp
  app/os/hotkeys/tests/listener_test.cpp
  app/os/hotkeys/tests/x11_listener_test.cpp
  app/os/tests/tray_status_test.cpp
  app/os/tests/x11_desktop_test.cpp
  app/presentation/bus/tests/revision_publication_test.cpp
  app/presentation/bus/tests/transcript_bus_test.cpp
  app/runtime/tests/application_runtime_test.cpp
  bin/palavo/tests/corpus_run_test.cpp
  bin/palavo/tests/corpus_speech_test.cpp
  bin/palavo/tests/corpus_test.cpp
  bin/palavo/tests/daemon_test.cpp
  bin/palavo/tests/follow_test.cpp
  bin/palavo/tests/lexicon_test.cpp
  bin/palavo/tests/program_test.cpp
  bin/palavo/tests/report_speech_test.cpp
  bin/palavo/tests/report_test.cpp
  bin/palavo/tests/teach_test.cpp
  bridge/tests/agent/max_consultation_turn_test.cpp
  bridge/tests/agent/palavo_agent_test.cpp
  bridge/tests/capture/capture_surface_test.cpp
  bridge/tests/config/config_resets_test.cpp
  bridge/tests/hotkeys/tray_test.cpp
  bridge/tests/hotkeys/wiring_test.cpp
  core/agent/tests/consultation_journal_test.cpp
  core/agent/tests/thread_delivery_test.cpp
  core/agent/tests/thread_export_test.cpp
  core/agent/tests/thread_index_test.cpp
  core/agent/tests/thread_store_test.cpp
  core/audio/tests/wav_test.cpp
  core/calibration/tests/guided_calibration_test.cpp
  core/calibration/tests/sealed_calibration_test.cpp
  core/config_snapshot/tests/runtime_snapshot_test.cpp
  core/net/tests/private_address_test.cpp
  core/llm/account_auth/tests/access_token_test.cpp
  core/llm/account_auth/tests/device_code_test.cpp
  core/llm/account_auth/tests/login_server_test.cpp
  core/llm/responses_streaming_manager/tests/agent_stream_test.cpp
  core/mcp/tests/stdio_test.cpp
  core/pipeline/acoustic_ledger/ledger/tests/slot_merge_test.cpp
  core/pipeline/acoustic_ledger/ledger/tests/speech_coverage_test.cpp
  core/pipeline/acoustic_ledger/ledger/tests/word_admission_test.cpp
  core/pipeline/acoustic_ledger/ledger/tests/word_resegmentation_test.cpp
  core/pipeline/acoustic_ledger/ledger/tests/word_slots_test.cpp
  core/contracts/ledger_records/tests/json_test.cpp
  core/pipeline/acoustic_ledger/trail/tests/session_artefacts_test.cpp
  core/pipeline/acoustic_ledger/trail/tests/slot_receipts_test.cpp
  core/audio/energy/tests/capture_level_test.cpp
  core/pipeline/streaming/tests/apple_seal_cloud_test.cpp
  core/pipeline/streaming/tests/apple_seal_state_test.cpp
  core/pipeline/streaming/tests/silero_fusion_test.cpp
  core/pipeline/streaming/tests/speech_integrity_test.cpp
  core/pipeline/streaming/tests/streaming_recorder_test.cpp
  core/pipeline/streaming/tests/tail_patch_lane_test.cpp
  core/pipeline/streaming/tests/whisper_windows_test.cpp
  core/state/tests/daily_archive_test.cpp
  core/stt/apple_stt/tests/apple_file_test.cpp
  core/stt/apple_stt/tests/transcribe_test.cpp
  core/stt/tail/providers/tests/remote_test.cpp
  core/stt/tail/providers/tests/selection_test.cpp
  core/stt/tail/providers/tests/sidecar_test.cpp)

# Called once, after every target is defined. The units are written here
# rather than by CMake's UNITY_BUILD, whose units include each file by its
# absolute path: a unit would then differ in every clone, and a second clone
# in another folder could not take it from the compiler cache. Each unit here
# names its files relative to itself, and is rewritten only when its list
# changes.
function(palavo_unity_tests)
  if(NOT PALAVO_UNITY_TESTS OR NOT PALAVO_BUILD_TESTS)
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
    if(NOT _type STREQUAL "EXECUTABLE" OR _target MATCHES "^palavo_pch_")
      continue()
    endif()
    _palavo_is_test(${_target} _test)
    if(NOT _test)
      continue()
    endif()
    get_target_property(_sources ${_target} SOURCES)
    get_target_property(_source_dir ${_target} SOURCE_DIR)
    get_target_property(_binary_dir ${_target} BINARY_DIR)
    set(_unity_dir ${_binary_dir}/${_target}_unity)
    set(_kept)
    set(_batches)
    set(_batch)
    foreach(_source IN LISTS _sources)
      cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY ${_source_dir} NORMALIZE OUTPUT_VARIABLE _absolute)
      cmake_path(RELATIVE_PATH _absolute BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _relative)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${_absolute} _generated)
      if(NOT _source MATCHES "\\.(cpp|cc|cxx)$" OR _generated OR _relative IN_LIST PALAVO_UNITY_ALONE)
        list(APPEND _kept ${_source})
        continue()
      endif()
      cmake_path(RELATIVE_PATH _absolute BASE_DIRECTORY ${_unity_dir} OUTPUT_VARIABLE _from_unit)
      list(APPEND _batch "#include \"${_from_unit}\"")
      list(LENGTH _batch _count)
      if(_count EQUAL PALAVO_UNITY_BATCH_SIZE)
        string(JOIN "\n" _lines ${_batch})
        list(APPEND _batches "${_lines}")
        set(_batch)
      endif()
    endforeach()
    list(LENGTH _batch _count)
    if(_count GREATER 0)
      string(JOIN "\n" _lines ${_batch})
      list(APPEND _batches "${_lines}")
    endif()
    set(_units)
    set(_index 0)
    foreach(_lines IN LISTS _batches)
      set(_unit ${_unity_dir}/unity_${_index}.cpp)
      file(CONFIGURE OUTPUT ${_unit} CONTENT "// Generated by palavo_unity_tests (cmake/Unity.cmake) for ${_target}.\n${_lines}\n" @ONLY)
      list(APPEND _units ${_unit})
      math(EXPR _index "${_index} + 1")
    endforeach()
    if(_units)
      set_property(TARGET ${_target} PROPERTY SOURCES ${_kept} ${_units})
      # Included into its unit, a test file counts as a header to GCC, which
      # then reports every use of a file-local type in a template as if a
      # header leaked it; compiled alone the same code draws no warning.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${_target} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
  endforeach()
endfunction()
