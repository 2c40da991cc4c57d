/* The exported C surface of libpalavo_ffi.
 *
 * Calling contract (what a shell's generated code relies on):
 * - Compound values travel as PalavoBuffer. The library allocates and frees
 *   every buffer: a buffer handed to a call belongs to the call; a buffer the
 *   library returns belongs to the caller, who gives it back through
 *   palavo_buffer_free. Integers inside a buffer are big-endian; strings are a
 *   signed 32-bit length and UTF-8 bytes (a top-level string argument or
 *   result is just its bytes).
 * - Every synchronous function takes a PalavoCallStatus last. Code 0 success;
 *   1 error (error_buf holds the serialised PlError); 2 unexpected failure
 *   (error_buf holds UTF-8 text); 3 cancelled (futures only). When the code is
 *   not 0 the return value is zero and must be ignored.
 * - Objects are reference-counted handles (uint64_t): `new` returns one
 *   reference, `clone` adds one and returns the handle, `free` drops one.
 * - Callback interfaces are function tables that the shell registers once
 *   (slot 0 free, slot 1 clone, then the methods in declared order); an odd
 *   callback handle names a shell implementation.
 * - Asynchronous operations return a future handle; poll it with a
 *   continuation, `complete` it once the continuation reported 0 (ready),
 *   and `free` it. Continuations are called from library threads.
 * - Check palavo_ffi_contract_version() and the palavo_checksum_* functions
 *   against the PALAVO_* constants below before using anything else
 *   (PALAVO_FFI_CHECKSUMS lists them all, each with its value).
 *
 * Order of calls and lifetime:
 * - palavo_configure_embedded_runtime, when a shell calls it, comes before
 *   every other call: the first host identity of the process stays, an equal
 *   one is accepted again, a different one fails "engine runtime identity is
 *   already initialized for another host".
 * - The runtime starts at palavo_start_application_runtime, or lazily at the
 *   first poll of any asynchronous export and at the synchronous exports that
 *   wait on it; logging is set up at the first of these calls.
 * - palavo_shutdown_application_runtime is final: afterwards start and every
 *   export that needs the runtime fail with PlError Runtime (index 6)
 *   "application runtime cannot restart after shutdown"; the snapshot keeps
 *   answering "stopped". A shutdown whose recording does not settle within
 *   10 s fails with Recording (index 3) "application shutdown timed out after
 *   10.0s while stopping recording" and leaves the runtime running; it may be
 *   called again.
 *
 * Buffers, handles and futures:
 * - A buffer passed into a callback belongs to the shell from then on; it
 *   gives it back through palavo_buffer_free like any returned buffer. A
 *   buffer the shell hands to the library must not be used or freed again.
 *   Freeing the same buffer twice is undefined, as with free(3).
 * - Handles are numbers the library never issues twice (not addresses): a
 *   stale handle (already freed, or never issued) makes clone, free and every
 *   method fail with code 2 "Failed to convert arg 'self':\nunknown object
 *   handle"; a stale future handle is ignored by free and cancel, completes
 *   with "unknown future handle" (code 2), and its poll reports ready.
 * - poll may call the continuation at once on the calling thread: when the
 *   future is already ready, failed before running (an argument that could
 *   not be converted, a runtime that is shut down), cancelled, or unknown.
 *   Otherwise it is called later from a library thread. Never hold a lock in
 *   poll that the continuation takes.
 * - free aborts an operation still running; what it did so far stays.
 *
 * Records travel as their fields in declared order with nothing between
 * them; enumerations (PlError too) as a signed 32-bit index counted from 1,
 * then that variant's fields. The layouts of the runtime's records:
 *
 *   PlApplicationRuntimeSnapshot: state string ("not_started", "running",
 *     "stopped"), worker_count u32, worker_names sequence<string>,
 *     stopped_worker_names sequence<string>, active_tasks u64.
 *   PlError: 1 Agent, 2 Config, 3 Recording, 4 reserved, 5 Quality,
 *     6 Runtime, each followed by msg string; 7 CalibrationRefusal followed
 *     by a PlCalibrationRefusal.
 *   PlCalibrationRefusal: 1 DigitalSilence (device_name string, samples u64),
 *     2 NoActiveSpeech, 3 InsufficientSpeech (measured_seconds f32,
 *     required_seconds f32), 4 InsufficientSeparation (threshold_dbfs f32,
 *     noise_floor_dbfs f32), 5 Unusable.
 *
 * palavo/ffi_records.h, beside this header, gives the layout of every other
 * record and enumeration of the surface in the same form.
 */
#ifndef PALAVO_FFI_H
#define PALAVO_FFI_H

#include <stdint.h>

#if defined(__GNUC__)
#define PALAVO_EXPORT __attribute__((visibility("default")))
#else
#define PALAVO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define PALAVO_FFI_CONTRACT_VERSION 30u

typedef struct PalavoBuffer {
    uint64_t capacity;
    uint64_t len;
    uint8_t* data;
} PalavoBuffer;

typedef struct PalavoCallStatus {
    int8_t code;
    PalavoBuffer error_buf;
} PalavoCallStatus;

enum {
    PALAVO_CALL_SUCCESS = 0,
    PALAVO_CALL_ERROR = 1,
    PALAVO_CALL_UNEXPECTED_ERROR = 2,
    PALAVO_CALL_CANCELLED = 3,
};

enum {
    PALAVO_FUTURE_READY = 0,
    PALAVO_FUTURE_MAYBE_READY = 1,
};

/* continuation(data, PALAVO_FUTURE_READY or PALAVO_FUTURE_MAYBE_READY) */
typedef void (*PalavoFutureContinuation)(uint64_t data, int8_t poll_result);

/* --- frame ------------------------------------------------------------- */

PALAVO_EXPORT uint32_t palavo_ffi_contract_version(void);

PALAVO_EXPORT PalavoBuffer palavo_buffer_alloc(uint64_t size, PalavoCallStatus* status);
PALAVO_EXPORT PalavoBuffer palavo_buffer_from_bytes(uint8_t const* data, uint64_t len, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_buffer_free(PalavoBuffer buffer, PalavoCallStatus* status);
PALAVO_EXPORT PalavoBuffer palavo_buffer_reserve(PalavoBuffer buffer, uint64_t additional, PalavoCallStatus* status);

#define PALAVO_DECLARE_FUTURE(suffix, type)                                                                          \
    PALAVO_EXPORT void palavo_future_poll_##suffix(uint64_t future, PalavoFutureContinuation continuation, uint64_t data); \
    PALAVO_EXPORT type palavo_future_complete_##suffix(uint64_t future, PalavoCallStatus* status);                   \
    PALAVO_EXPORT void palavo_future_cancel_##suffix(uint64_t future);                                                \
    PALAVO_EXPORT void palavo_future_free_##suffix(uint64_t future);

PALAVO_DECLARE_FUTURE(u8, uint8_t)
PALAVO_DECLARE_FUTURE(i8, int8_t)
PALAVO_DECLARE_FUTURE(u16, uint16_t)
PALAVO_DECLARE_FUTURE(i16, int16_t)
PALAVO_DECLARE_FUTURE(u32, uint32_t)
PALAVO_DECLARE_FUTURE(i32, int32_t)
PALAVO_DECLARE_FUTURE(u64, uint64_t)
PALAVO_DECLARE_FUTURE(i64, int64_t)
PALAVO_DECLARE_FUTURE(f32, float)
PALAVO_DECLARE_FUTURE(f64, double)
PALAVO_DECLARE_FUTURE(buffer, PalavoBuffer)
PALAVO_DECLARE_FUTURE(void, void)

#undef PALAVO_DECLARE_FUTURE

/* --- callback interfaces ----------------------------------------------- */

typedef void (*PalavoCallbackFree)(uint64_t handle);
typedef uint64_t (*PalavoCallbackClone)(uint64_t handle);

/* PlOnDeviceFormatter: format(instructions, user_message) -> PlOnDeviceFormatOutcome
 * (returned as a buffer in *out_return). */
typedef struct PalavoVTablePlOnDeviceFormatter {
    PalavoCallbackFree free;
    PalavoCallbackClone clone;
    void (*format)(uint64_t handle, PalavoBuffer instructions, PalavoBuffer user_message, PalavoBuffer* out_return,
        PalavoCallStatus* status);
} PalavoVTablePlOnDeviceFormatter;

/* The table must stay valid for the life of the process; a later call replaces it. */
PALAVO_EXPORT void palavo_callback_init_plondeviceformatter(PalavoVTablePlOnDeviceFormatter const* vtable);

/* --- runtime lifecycle ------------------------------------------------- */

/* -> PlApplicationRuntimeSnapshot */
PALAVO_EXPORT PalavoBuffer palavo_start_application_runtime(PalavoCallStatus* status);
/* -> PlApplicationRuntimeSnapshot */
PALAVO_EXPORT PalavoBuffer palavo_shutdown_application_runtime(PalavoCallStatus* status);
/* -> PlApplicationRuntimeSnapshot */
PALAVO_EXPORT PalavoBuffer palavo_application_runtime_snapshot(PalavoCallStatus* status);
PALAVO_EXPORT void palavo_configure_embedded_runtime(PalavoBuffer data_directory, PalavoBuffer keychain_service,
    PalavoCallStatus* status);
/* async -> boolean (poll/complete with the i8 family) */
PALAVO_EXPORT uint64_t palavo_prepare_transcript_storage(void);
/* -> string */
PALAVO_EXPORT PalavoBuffer palavo_agent_conversation_bus_path(PalavoCallStatus* status);

/* --- PalavoHotkeys ----------------------------------------------------- */

PALAVO_EXPORT uint64_t palavo_palavohotkeys_new(PalavoCallStatus* status);
PALAVO_EXPORT uint64_t palavo_palavohotkeys_clone(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavohotkeys_free(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavohotkeys_set_on_device_formatter(uint64_t handle, uint64_t formatter,
    PalavoCallStatus* status);
/* async -> PlAudioReadLease handle (poll/complete with the u64 family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_acquire_audio_read_lease(uint64_t handle);

/* --- PlAudioReadLease -------------------------------------------------- */

PALAVO_EXPORT uint64_t palavo_plaudioreadlease_clone(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_plaudioreadlease_free(uint64_t handle, PalavoCallStatus* status);
/* -> string */
PALAVO_EXPORT PalavoBuffer palavo_plaudioreadlease_root_directory(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_plaudioreadlease_release(uint64_t handle, PalavoCallStatus* status);

/* --- PalavoConfig --- */

/* -> PlRuntimeLlmLane */
PALAVO_EXPORT PalavoBuffer palavo_runtime_llm_lane(PalavoBuffer lane, PalavoCallStatus* status);
/* -> optional string */
PALAVO_EXPORT PalavoBuffer palavo_config_repair_summary(PalavoCallStatus* status);
/* -> string */
PALAVO_EXPORT PalavoBuffer palavo_config_repair_receipt_json(PalavoCallStatus* status);
/* -> optional PlLastServingVerdict */
PALAVO_EXPORT PalavoBuffer palavo_current_serving_verdict(PalavoCallStatus* status);
PALAVO_EXPORT uint64_t palavo_palavoconfig_new(PalavoCallStatus* status);
PALAVO_EXPORT uint64_t palavo_palavoconfig_clone(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_free(uint64_t handle, PalavoCallStatus* status);
/* -> PlSettings */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_load_settings(uint64_t handle, PalavoCallStatus* status);
/* -> PlSettings */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_load_diagnostic_settings(uint64_t handle, PalavoCallStatus* status);
/* -> PlTrayToggles */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_tray_toggles(uint64_t handle, PalavoCallStatus* status);
/* -> PlKeyStatus */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_key_status(uint64_t handle, PalavoCallStatus* status);
/* -> sequence<PlSttLane> */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_stt_lanes(uint64_t handle, PalavoCallStatus* status);
/* -> sequence<string> */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_service_key_accounts(uint64_t handle, PalavoCallStatus* status);
/* -> string */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_config_dir(uint64_t handle, PalavoCallStatus* status);
/* -> string */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_churn_dir(uint64_t handle, PalavoCallStatus* status);
/* -> string */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_settings_file_path(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavoconfig_cloud_file_retranscription_available(uint64_t handle, PalavoCallStatus* status);
/* -> optional string */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_composer_model_cache_stamp(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_update_config(uint64_t handle, PalavoBuffer key, PalavoBuffer value, PalavoCallStatus* status);
/* entries: sequence<PlConfigEntry> */
PALAVO_EXPORT void palavo_palavoconfig_update_config_many(uint64_t handle, PalavoBuffer entries, PalavoCallStatus* status);
/* mode: PlPasteMode -> PlTrayToggles */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_set_paste_mode(uint64_t handle, PalavoBuffer mode, PalavoCallStatus* status);
/* -> PlTrayToggles */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_set_auto_paste_enabled(uint64_t handle, int8_t enabled, PalavoCallStatus* status);
/* -> PlTrayToggles */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_set_auto_format_level(uint64_t handle, PalavoBuffer level, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_set_notes_mode(uint64_t handle, int8_t enabled, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_reset_audio_input_device(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_set_api_key(uint64_t handle, PalavoBuffer account, PalavoBuffer secret, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_clear_api_key(uint64_t handle, PalavoBuffer account, PalavoCallStatus* status);
/* -> string */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_get_formatting_prompt(uint64_t handle, PalavoCallStatus* status);
/* -> string */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_get_assistive_prompt(uint64_t handle, PalavoCallStatus* status);
/* -> string */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_default_formatting_prompt(uint64_t handle, PalavoCallStatus* status);
/* -> string */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_default_assistive_prompt(uint64_t handle, PalavoCallStatus* status);
/* -> PlPromptSnapshot */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_formatting_prompt_snapshot(uint64_t handle, PalavoCallStatus* status);
/* -> PlPromptSnapshot */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_assistive_prompt_snapshot(uint64_t handle, PalavoCallStatus* status);
/* -> PlPromptSnapshot */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_formatting_prompt_snapshot_for_level(uint64_t handle, PalavoBuffer level, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_set_formatting_prompt(uint64_t handle, PalavoBuffer content, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_set_assistive_prompt(uint64_t handle, PalavoBuffer content, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_set_formatting_prompt_for_level(uint64_t handle, PalavoBuffer level, PalavoBuffer content, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_restore_formatting_prompt_to_default(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_restore_assistive_prompt_to_default(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_restore_formatting_prompt_for_level_to_default(uint64_t handle, PalavoBuffer level, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_reset_prompts_to_defaults(uint64_t handle, PalavoCallStatus* status);
/* -> optional string */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_onboarding_mode(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_set_onboarding_mode(uint64_t handle, PalavoBuffer mode, PalavoCallStatus* status);
PALAVO_EXPORT uint32_t palavo_palavoconfig_onboarding_progress(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_save_onboarding_progress(uint64_t handle, uint32_t step, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_mark_onboarding_done(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavoconfig_should_show_onboarding(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT uint32_t palavo_palavoconfig_overlay_auto_fold_seconds(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavoconfig_set_overlay_auto_fold_seconds(uint64_t handle, uint32_t seconds, PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavoconfig_overlay_expanded_by_default(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavoconfig_set_overlay_expanded_by_default(uint64_t handle, int8_t enabled, PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavoconfig_overlay_keep_visible_between_takes(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavoconfig_set_overlay_keep_visible_between_takes(uint64_t handle, int8_t enabled, PalavoCallStatus* status);
/* -> sequence<PlProviderOption> */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_available_providers(uint64_t handle, PalavoCallStatus* status);
/* draft: PlCustomProviderDraft -> PlProviderOption */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_add_custom_provider(uint64_t handle, PalavoBuffer draft, PalavoCallStatus* status);
/* draft: PlCustomProviderDraft -> PlProviderOption */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_update_custom_provider(uint64_t handle, PalavoBuffer id, PalavoBuffer draft, PalavoCallStatus* status);
/* -> PlCustomProviderRemoval */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_remove_custom_provider(uint64_t handle, PalavoBuffer id, PalavoCallStatus* status);
/* lane: PlLlmLane */
PALAVO_EXPORT void palavo_palavoconfig_set_lane_provider(uint64_t handle, PalavoBuffer lane, PalavoBuffer provider_id, PalavoCallStatus* status);
/* -> PlModelDiscovery */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_discover_models(uint64_t handle, PalavoBuffer provider_id, PalavoCallStatus* status);
/* -> PlApiKeyProbeResult */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_test_api_key(uint64_t handle, PalavoBuffer account, PalavoCallStatus* status);
/* -> PlProviderAccessSnapshot */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_provider_access_snapshot(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT uint64_t palavo_palavoconfig_provider_access_revision(uint64_t handle, PalavoCallStatus* status);
/* -> PlAccountLoginResult */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_start_account_login(uint64_t handle, PalavoBuffer provider_id, PalavoCallStatus* status);
/* -> PlAccountLoginResult */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_await_account_login(uint64_t handle, PalavoBuffer provider_id, uint64_t timeout_seconds, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_cancel_account_login(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_sign_out_account(uint64_t handle, PalavoBuffer provider_id, PalavoCallStatus* status);
/* -> PlResetPreview */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_reset_preview(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_reset_app_data(uint64_t handle, int8_t include_keys, int8_t include_prompts, PalavoCallStatus* status);
/* -> PlAgentResetPreview */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_reset_agent_preview(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_reset_agent_data(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoconfig_clear_mcp_configuration(uint64_t handle, PalavoCallStatus* status);
/* -> PlFormattingProbe */
PALAVO_EXPORT PalavoBuffer palavo_palavoconfig_test_formatting(uint64_t handle, PalavoBuffer sample, PalavoCallStatus* status);
/* --- PalavoAgent --- */

/* PlAgentDeliveryListener: the voice-turn events of the delivery forwarder.
 * Every method returns nothing (out_return is unused) and declares no error. */
typedef struct PalavoVTablePlAgentDeliveryListener {
    PalavoCallbackFree free;
    PalavoCallbackClone clone;
    void (*on_turn_started)(uint64_t handle, PalavoBuffer thread_id, PalavoBuffer user_text, void* out_return,
        PalavoCallStatus* status);
    void (*on_text_delta)(uint64_t handle, PalavoBuffer delta, void* out_return, PalavoCallStatus* status);
    void (*on_text_done)(uint64_t handle, PalavoBuffer text, void* out_return, PalavoCallStatus* status);
    void (*on_reasoning_delta)(uint64_t handle, PalavoBuffer delta, void* out_return, PalavoCallStatus* status);
    void (*on_tool_executing)(uint64_t handle, PalavoBuffer name, PalavoBuffer id, void* out_return,
        PalavoCallStatus* status);
    void (*on_tool_result)(uint64_t handle, PalavoBuffer name, PalavoBuffer id, PalavoBuffer summary, int8_t is_error,
        void* out_return, PalavoCallStatus* status);
    void (*on_done)(uint64_t handle, void* out_return, PalavoCallStatus* status);
    void (*on_error)(uint64_t handle, PalavoBuffer message, void* out_return, PalavoCallStatus* status);
    void (*on_cancelled)(uint64_t handle, PalavoBuffer thread_id, void* out_return, PalavoCallStatus* status);
} PalavoVTablePlAgentDeliveryListener;

/* The table must stay valid for the life of the process; a later call replaces it. */
PALAVO_EXPORT void palavo_callback_init_plagentdeliverylistener(PalavoVTablePlAgentDeliveryListener const* vtable);

/* PlDocumentToolHost: the embedding editor's tools. is_active writes a boolean
 * (0 or 1) to *out_return; execute(name, arguments_json) writes the result
 * text to *out_return, or reports status 1 with a serialised PlError. Called
 * from library threads. */
typedef struct PalavoVTablePlDocumentToolHost {
    PalavoCallbackFree free;
    PalavoCallbackClone clone;
    void (*is_active)(uint64_t handle, int8_t* out_return, PalavoCallStatus* status);
    void (*execute)(uint64_t handle, PalavoBuffer name, PalavoBuffer arguments_json, PalavoBuffer* out_return,
        PalavoCallStatus* status);
} PalavoVTablePlDocumentToolHost;

PALAVO_EXPORT void palavo_callback_init_pldocumenttoolhost(PalavoVTablePlDocumentToolHost const* vtable);
/* --- quality and lexicon ----------------------------------------------- */

/* -> sequence<PlDiffSpan> */
PALAVO_EXPORT PalavoBuffer palavo_quality_diff_spans(PalavoBuffer raw, PalavoBuffer edited, PalavoCallStatus* status);
/* PlOverlayCorrectionInput -> PlQualityCommitResult */
PALAVO_EXPORT PalavoBuffer palavo_commit_overlay_quality_record(PalavoBuffer input, PalavoCallStatus* status);
/* -> PlQualityCommitResult */
PALAVO_EXPORT PalavoBuffer palavo_quality_teach_span(PalavoBuffer variant, PalavoBuffer canonical, PalavoBuffer kind,
    PalavoCallStatus* status);
/* -> sequence<PlLexiconEntry> */
PALAVO_EXPORT PalavoBuffer palavo_lexicon_custom_entries(PalavoCallStatus* status);
/* -> PlQualityListing */
PALAVO_EXPORT PalavoBuffer palavo_quality_recent_listing(uint64_t limit, PalavoCallStatus* status);
/* -> sequence<PlRuleCandidate> */
PALAVO_EXPORT PalavoBuffer palavo_quality_rule_candidates(uint64_t min_occurrences, PalavoCallStatus* status);
/* -> PlTovascoSaveResult */
PALAVO_EXPORT PalavoBuffer palavo_quality_finalize_correction(PalavoBuffer correction_id, PalavoBuffer canonical,
    PalavoCallStatus* status);
/* -> PlDictionaryTeachResult */
PALAVO_EXPORT PalavoBuffer palavo_quality_teach_dictionary_from_store(PalavoCallStatus* status);
/* -> string (the report's file name); blocks until the run ends */
PALAVO_EXPORT PalavoBuffer palavo_run_vocabulary_ab(uint32_t sample, PalavoCallStatus* status);

/* --- PalavoThreads ----------------------------------------------------- */

PALAVO_EXPORT uint64_t palavo_palavothreads_new(PalavoCallStatus* status);
PALAVO_EXPORT uint64_t palavo_palavothreads_clone(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavothreads_free(uint64_t handle, PalavoCallStatus* status);
/* -> PlThread */
PALAVO_EXPORT PalavoBuffer palavo_palavothreads_load_thread(uint64_t handle, PalavoBuffer id, PalavoCallStatus* status);
/* PlThreadFilter? -> sequence<PlThreadSummary> */
PALAVO_EXPORT PalavoBuffer palavo_palavothreads_list_threads(uint64_t handle, PalavoBuffer filter, PalavoCallStatus* status);
/* -> sequence<PlThreadSummary> */
PALAVO_EXPORT PalavoBuffer palavo_palavothreads_search_threads(uint64_t handle, PalavoBuffer query, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavothreads_delete_thread(uint64_t handle, PalavoBuffer id, PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavothreads_rename_thread(uint64_t handle, PalavoBuffer id, PalavoBuffer title,
    PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavothreads_set_generated_title(uint64_t handle, PalavoBuffer id, PalavoBuffer title,
    PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavothreads_set_thread_favorite(uint64_t handle, PalavoBuffer id, int8_t is_favorite,
    PalavoCallStatus* status);
/* -> string */
PALAVO_EXPORT PalavoBuffer palavo_palavothreads_generate_thread_id(uint64_t handle, PalavoCallStatus* status);
/* -> string (absolute path) */
PALAVO_EXPORT PalavoBuffer palavo_palavothreads_export_thread_markdown(uint64_t handle, PalavoBuffer id, int8_t assistant_only,
    PalavoCallStatus* status);
/* -> sequence<PlHistoryEntry> */
PALAVO_EXPORT PalavoBuffer palavo_palavothreads_recent_history(uint64_t handle, uint32_t limit, PalavoCallStatus* status);
/* -> string */
PALAVO_EXPORT PalavoBuffer palavo_palavothreads_read_history_text(uint64_t handle, PalavoBuffer path, PalavoCallStatus* status);
/* -> PlArchivedDocument */
PALAVO_EXPORT PalavoBuffer palavo_palavothreads_history_document(uint64_t handle, PalavoBuffer path, PalavoCallStatus* status);
/* kind: PlArchiveRevisionKind, detail: string? -> PlArchivedDocument */
PALAVO_EXPORT PalavoBuffer palavo_palavothreads_commit_history_revision(uint64_t handle, PalavoBuffer path,
    uint64_t source_revision, PalavoBuffer rendered_text, PalavoBuffer kind, PalavoBuffer detail, PalavoCallStatus* status);
/* -> PlArchivedDocument */
PALAVO_EXPORT PalavoBuffer palavo_palavothreads_navigate_history_revision(uint64_t handle, PalavoBuffer path,
    uint64_t source_revision, uint64_t step, PalavoCallStatus* status);
/* -> string? */
PALAVO_EXPORT PalavoBuffer palavo_palavothreads_history_audio_path(uint64_t handle, PalavoBuffer path, PalavoCallStatus* status);
/* -> PlBusConversationSearchResponse */
PALAVO_EXPORT PalavoBuffer palavo_palavothreads_search_bus_conversations(uint64_t handle, PalavoBuffer root_path,
    PalavoBuffer query, PalavoCallStatus* status);
/* data: bytes -> string (absolute path) */
PALAVO_EXPORT PalavoBuffer palavo_save_pasted_image(PalavoBuffer data, PalavoCallStatus* status);
/* data: bytes -> string (absolute path) */
PALAVO_EXPORT PalavoBuffer palavo_save_pasted_attachment(PalavoBuffer data, PalavoBuffer name, PalavoCallStatus* status);

/* --- PalavoMcpAdmin and PalavoAgentStatus ----------------------------- */

PALAVO_EXPORT uint64_t palavo_palavomcpadmin_new(PalavoCallStatus* status);
PALAVO_EXPORT uint64_t palavo_palavomcpadmin_clone(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavomcpadmin_free(uint64_t handle, PalavoCallStatus* status);
/* input: PlMcpServerInput */
PALAVO_EXPORT void palavo_palavomcpadmin_add_server(uint64_t handle, PalavoBuffer input, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavomcpadmin_update_server(uint64_t handle, PalavoBuffer name, PalavoBuffer input,
    PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavomcpadmin_remove_server(uint64_t handle, PalavoBuffer name, PalavoCallStatus* status);
/* -> sequence<PlMcpServer> */
PALAVO_EXPORT PalavoBuffer palavo_palavomcpadmin_list_servers(uint64_t handle, PalavoCallStatus* status);
/* -> PlMcpTestResult */
PALAVO_EXPORT PalavoBuffer palavo_palavomcpadmin_test_server(uint64_t handle, PalavoBuffer name, PalavoCallStatus* status);
/* -> sequence<PlToolGrant> */
PALAVO_EXPORT PalavoBuffer palavo_palavomcpadmin_list_tool_grants(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavomcpadmin_revoke_tool_grant(uint64_t handle, PalavoBuffer key, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavomcpadmin_set_tool_permission(uint64_t handle, PalavoBuffer identity, PalavoBuffer level,
    PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavomcpadmin_clear_tool_permission(uint64_t handle, PalavoBuffer identity,
    PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavomcpadmin_set_server_permission(uint64_t handle, PalavoBuffer server, PalavoBuffer level,
    PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavomcpadmin_set_permission_defaults(uint64_t handle, PalavoBuffer default_level,
    PalavoBuffer read_only_default, PalavoBuffer side_effect_default, PalavoCallStatus* status);
/* -> PlPermissionPolicy */
PALAVO_EXPORT PalavoBuffer palavo_palavomcpadmin_get_permission_policy(uint64_t handle, PalavoCallStatus* status);
/* -> sequence<PlToolCapability> */
PALAVO_EXPORT PalavoBuffer palavo_palavomcpadmin_list_tool_capabilities(uint64_t handle, PalavoCallStatus* status);

PALAVO_EXPORT uint64_t palavo_palavoagentstatus_new(PalavoCallStatus* status);
PALAVO_EXPORT uint64_t palavo_palavoagentstatus_clone(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoagentstatus_free(uint64_t handle, PalavoCallStatus* status);
/* -> PlMcpStatusReport */
PALAVO_EXPORT PalavoBuffer palavo_palavoagentstatus_mcp_status(uint64_t handle, PalavoCallStatus* status);
/* -> PlAgenticReadiness */
PALAVO_EXPORT PalavoBuffer palavo_palavoagentstatus_agentic_readiness(uint64_t handle, PalavoCallStatus* status);
/* -> sequence<PlCapabilityRow> */
PALAVO_EXPORT PalavoBuffer palavo_palavoagentstatus_capability_matrix(uint64_t handle, PalavoCallStatus* status);

/* --- PalavoAgent: typed agent turns ------------------------------------ */

/* PlAgentListener: the events of one streamed turn, in order, from a library
 * thread, one call at a time. Every method returns nothing (out_return is
 * unused) and declares no error. on_tool_approval_requested receives a
 * PlToolApprovalRequest. */
typedef struct PalavoVTablePlAgentListener {
    PalavoCallbackFree free;
    PalavoCallbackClone clone;
    void (*on_text_delta)(uint64_t handle, PalavoBuffer delta, void* out_return, PalavoCallStatus* status);
    void (*on_text_done)(uint64_t handle, PalavoBuffer text, void* out_return, PalavoCallStatus* status);
    void (*on_reasoning_delta)(uint64_t handle, PalavoBuffer delta, void* out_return, PalavoCallStatus* status);
    void (*on_tool_executing)(uint64_t handle, PalavoBuffer name, PalavoBuffer id, void* out_return,
        PalavoCallStatus* status);
    void (*on_tool_approval_requested)(uint64_t handle, PalavoBuffer request, void* out_return, PalavoCallStatus* status);
    void (*on_tool_result)(uint64_t handle, PalavoBuffer name, PalavoBuffer id, PalavoBuffer summary, int8_t is_error,
        void* out_return, PalavoCallStatus* status);
    void (*on_done)(uint64_t handle, void* out_return, PalavoCallStatus* status);
    void (*on_error)(uint64_t handle, PalavoBuffer message, void* out_return, PalavoCallStatus* status);
} PalavoVTablePlAgentListener;

PALAVO_EXPORT void palavo_callback_init_plagentlistener(PalavoVTablePlAgentListener const* vtable);

PALAVO_EXPORT uint64_t palavo_palavoagent_new(PalavoCallStatus* status);
PALAVO_EXPORT uint64_t palavo_palavoagent_clone(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoagent_free(uint64_t handle, PalavoCallStatus* status);
/* The streaming calls are async -> string (poll/complete with the buffer
 * family); attachments: sequence<PlAttachment>; document, workspace:
 * PlDocumentToolHost; provider: PlDocumentProvider?; listener: PlAgentListener. */
PALAVO_EXPORT uint64_t palavo_palavoagent_stream_reply(uint64_t handle, PalavoBuffer text, PalavoBuffer thread_id,
    uint64_t listener);
PALAVO_EXPORT uint64_t palavo_palavoagent_stream_reply_with_attachments(uint64_t handle, PalavoBuffer text,
    PalavoBuffer thread_id, PalavoBuffer attachments, uint64_t listener);
PALAVO_EXPORT uint64_t palavo_palavoagent_stream_document(uint64_t handle, PalavoBuffer text, PalavoBuffer thread_id,
    uint64_t document, PalavoBuffer provider, uint64_t listener);
PALAVO_EXPORT uint64_t palavo_palavoagent_stream_document_with_attachments(uint64_t handle, PalavoBuffer text,
    PalavoBuffer thread_id, PalavoBuffer attachments, uint64_t document, PalavoBuffer provider, uint64_t listener);
PALAVO_EXPORT uint64_t palavo_palavoagent_stream_workspace(uint64_t handle, PalavoBuffer text, PalavoBuffer thread_id,
    uint64_t workspace, PalavoBuffer provider, uint64_t listener);
PALAVO_EXPORT uint64_t palavo_palavoagent_stream_workspace_with_attachments(uint64_t handle, PalavoBuffer text,
    PalavoBuffer thread_id, PalavoBuffer attachments, uint64_t workspace, PalavoBuffer provider, uint64_t listener);
PALAVO_EXPORT uint64_t palavo_palavoagent_stream_max_consultation(uint64_t handle, PalavoBuffer text,
    PalavoBuffer thread_id, PalavoBuffer turn_id, PalavoBuffer attachments, uint64_t listener);
/* async -> string? (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavoagent_generate_thread_title(uint64_t handle, PalavoBuffer text);
PALAVO_EXPORT int8_t palavo_palavoagent_cancel_turn(uint64_t handle, PalavoBuffer thread_id, PalavoCallStatus* status);
/* -> PlAgentAvailability */
PALAVO_EXPORT PalavoBuffer palavo_palavoagent_availability(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavoagent_is_available(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavoagent_record_composer_send(uint64_t handle, PalavoBuffer origin, uint64_t chars,
    PalavoBuffer thread_id, int8_t recording_active, PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavoagent_resolve_tool_approval(uint64_t handle, PalavoBuffer session_id,
    PalavoBuffer thread_id, PalavoBuffer call_id, int8_t approved, int8_t remember, PalavoCallStatus* status);
/* -> sequence<PlToolApprovalRequest> */
PALAVO_EXPORT PalavoBuffer palavo_palavoagent_pending_tool_approvals(uint64_t handle, PalavoBuffer thread_id,
    PalavoCallStatus* status);
/* --- settings surface: spoken replies, Whisper models, bindings, notes -- */

/* async -> PlSpeechResult (poll/complete with the buffer family). The playback
 * generation is taken when this is called, which stops every earlier reply. */
PALAVO_EXPORT uint64_t palavo_speak_text(PalavoBuffer text);
PALAVO_EXPORT void palavo_stop_speaking(PalavoCallStatus* status);
/* -> string? */
PALAVO_EXPORT PalavoBuffer palavo_speech_availability(PalavoCallStatus* status);

/* PlWhisperDownloadListener: progress of a model download, called on a
 * library blocking thread. on_progress and on_complete return nothing and
 * declare no error; is_cancelled writes a boolean (0 or 1) to *out_return. */
typedef struct PalavoVTablePlWhisperDownloadListener {
    PalavoCallbackFree free;
    PalavoCallbackClone clone;
    void (*on_progress)(uint64_t handle, PalavoBuffer file, uint64_t bytes_done, int64_t bytes_total, void* out_return,
        PalavoCallStatus* status);
    void (*on_complete)(uint64_t handle, PalavoBuffer path, void* out_return, PalavoCallStatus* status);
    void (*is_cancelled)(uint64_t handle, int8_t* out_return, PalavoCallStatus* status);
} PalavoVTablePlWhisperDownloadListener;

/* The table must stay valid for the life of the process; a later call replaces it. */
PALAVO_EXPORT void palavo_callback_init_plwhisperdownloadlistener(PalavoVTablePlWhisperDownloadListener const* vtable);

/* -> PlWhisperModelCatalog */
PALAVO_EXPORT PalavoBuffer palavo_whisper_model_catalog(PalavoCallStatus* status);
/* -> PlWhisperModelStatus */
PALAVO_EXPORT PalavoBuffer palavo_whisper_model_status(PalavoCallStatus* status);
/* async -> PlWhisperModelStatus (buffer family); listener 0 means none. */
PALAVO_EXPORT uint64_t palavo_download_whisper_model(uint64_t listener);
/* async -> PlWhisperModelSwitch (buffer family) */
PALAVO_EXPORT uint64_t palavo_set_local_whisper_model(PalavoBuffer reference);
/* -> sequence<PlModelDirectory> */
PALAVO_EXPORT PalavoBuffer palavo_model_directories(PalavoCallStatus* status);
PALAVO_EXPORT void palavo_remove_model_directory(PalavoBuffer name, PalavoCallStatus* status);

/* -> sequence<PlModeBinding> */
PALAVO_EXPORT PalavoBuffer palavo_palavohotkeys_get_mode_bindings(uint64_t handle, PalavoCallStatus* status);
/* mode: PlWorkMode, binding: PlShortcutBinding */
PALAVO_EXPORT void palavo_palavohotkeys_set_mode_binding(uint64_t handle, PalavoBuffer mode, PalavoBuffer binding,
    PalavoCallStatus* status);
/* bindings: sequence<PlModeBinding> -> sequence<PlHotkeyConflict> */
PALAVO_EXPORT PalavoBuffer palavo_palavohotkeys_validate_bindings(uint64_t handle, PalavoBuffer bindings,
    PalavoCallStatus* status);
/* -> sequence<PlBindingOption> */
PALAVO_EXPORT PalavoBuffer palavo_palavohotkeys_available_bindings(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavohotkeys_reset_bindings_to_defaults(uint64_t handle, PalavoCallStatus* status);
/* mode: PlWorkMode -> sequence<PlBindingOption> */
PALAVO_EXPORT PalavoBuffer palavo_available_bindings_for_mode(PalavoBuffer mode, PalavoCallStatus* status);

PALAVO_EXPORT uint64_t palavo_palavonotes_new(PalavoCallStatus* status);
PALAVO_EXPORT uint64_t palavo_palavonotes_clone(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavonotes_free(uint64_t handle, PalavoCallStatus* status);
/* -> string */
PALAVO_EXPORT PalavoBuffer palavo_palavonotes_notes_dir(uint64_t handle, PalavoCallStatus* status);
/* -> string */
PALAVO_EXPORT PalavoBuffer palavo_palavonotes_today_note_path(uint64_t handle, PalavoCallStatus* status);
/* -> string? (the note file written) */
PALAVO_EXPORT PalavoBuffer palavo_palavonotes_save_text(uint64_t handle, PalavoBuffer text, PalavoCallStatus* status);
/* -> string? (the text saved) */
PALAVO_EXPORT PalavoBuffer palavo_palavonotes_save_selection(uint64_t handle, PalavoCallStatus* status);
/* --- hotkey runtime, listener slots and tray status --- */

/* PlTranscriptionListener: a take's lifecycle and projections, called from
 * runtime workers one at a time in broadcast order. Records travel as buffers;
 * booleans as 0 or 1. Every method returns nothing and declares no error. */
typedef struct PalavoVTablePlTranscriptionListener {
    PalavoCallbackFree free;
    PalavoCallbackClone clone;
    /* event: PlTranscriptProjectionEvent */
    void (*on_transcript_projection)(uint64_t handle, PalavoBuffer event, void* out_return, PalavoCallStatus* status);
    /* event: PlPresentationStatusEvent */
    void (*on_presentation_status)(uint64_t handle, PalavoBuffer event, void* out_return, PalavoCallStatus* status);
    /* projection: PlCompactProjection */
    void (*on_compact_projection)(uint64_t handle, PalavoBuffer projection, void* out_return, PalavoCallStatus* status);
    void (*on_recording_preparing)(uint64_t handle, void* out_return, PalavoCallStatus* status);
    void (*on_recording_started)(uint64_t handle, void* out_return, PalavoCallStatus* status);
    void (*on_recording_stopped)(uint64_t handle, void* out_return, PalavoCallStatus* status);
    void (*on_recording_finalising)(uint64_t handle, void* out_return, PalavoCallStatus* status);
    /* summary: PlLayerSummary */
    void (*on_session_finalised)(uint64_t handle, PalavoBuffer session_id, PalavoBuffer summary, void* out_return,
        PalavoCallStatus* status);
    void (*on_vad_active)(uint64_t handle, int8_t active, void* out_return, PalavoCallStatus* status);
    void (*on_audio_level)(uint64_t handle, float level, void* out_return, PalavoCallStatus* status);
    void (*on_no_speech)(uint64_t handle, PalavoBuffer reason, void* out_return, PalavoCallStatus* status);
    void (*on_error)(uint64_t handle, PalavoBuffer message, void* out_return, PalavoCallStatus* status);
} PalavoVTablePlTranscriptionListener;

/* PlAppActionListener: interface-only commands, called from the hotkey router
 * thread (and on_max_approvals_changed from a runtime worker). */
typedef struct PalavoVTablePlAppActionListener {
    PalavoCallbackFree free;
    PalavoCallbackClone clone;
    void (*on_show_agent)(uint64_t handle, void* out_return, PalavoCallStatus* status);
    void (*on_toggle_widget)(uint64_t handle, void* out_return, PalavoCallStatus* status);
    void (*on_max_approvals_changed)(uint64_t handle, void* out_return, PalavoCallStatus* status);
    /* input: PlAgentGestureInput */
    void (*on_agent_gesture)(uint64_t handle, PalavoBuffer input, void* out_return, PalavoCallStatus* status);
} PalavoVTablePlAppActionListener;

/* PlTrayStatusListener: called on the thread that changed the tray status. */
typedef struct PalavoVTablePlTrayStatusListener {
    PalavoCallbackFree free;
    PalavoCallbackClone clone;
    /* payload: PlTrayStatusPayload */
    void (*on_tray_status)(uint64_t handle, PalavoBuffer payload, void* out_return, PalavoCallStatus* status);
} PalavoVTablePlTrayStatusListener;

PALAVO_EXPORT void palavo_callback_init_pltranscriptionlistener(PalavoVTablePlTranscriptionListener const* vtable);
PALAVO_EXPORT void palavo_callback_init_plappactionlistener(PalavoVTablePlAppActionListener const* vtable);
PALAVO_EXPORT void palavo_callback_init_pltraystatuslistener(PalavoVTablePlTrayStatusListener const* vtable);

/* async -> nothing (poll/complete with the void family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_start(uint64_t handle);
PALAVO_EXPORT void palavo_palavohotkeys_stop(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavohotkeys_is_active(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavohotkeys_rearm_after_permission_grant(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavohotkeys_set_listener(uint64_t handle, uint64_t listener, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavohotkeys_set_app_action_listener(uint64_t handle, uint64_t listener, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavohotkeys_set_agent_delivery_listener(uint64_t handle, uint64_t listener, PalavoCallStatus* status);
/* backend_id: optional string */
PALAVO_EXPORT void palavo_palavohotkeys_set_assistive_target_thread(uint64_t handle, PalavoBuffer backend_id,
    PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavohotkeys_cancel_voice_turn(uint64_t handle, PalavoBuffer thread_id, PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavohotkeys_reserve_idle_restart(uint64_t handle, PalavoCallStatus* status);
/* -> string */
PALAVO_EXPORT PalavoBuffer palavo_palavohotkeys_idle_restart_directory(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_palavohotkeys_is_formatting_available(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_set_agent_chooser_capture(int8_t active, PalavoCallStatus* status);

PALAVO_EXPORT uint64_t palavo_palavotraystatus_new(PalavoCallStatus* status);
PALAVO_EXPORT uint64_t palavo_palavotraystatus_clone(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavotraystatus_free(uint64_t handle, PalavoCallStatus* status);
PALAVO_EXPORT void palavo_palavotraystatus_set_listener(uint64_t handle, uint64_t listener, PalavoCallStatus* status);
/* -> PlTrayStatusPayload */
PALAVO_EXPORT PalavoBuffer palavo_palavotraystatus_current_status(uint64_t handle, PalavoCallStatus* status);

/* --- capture operations, file passes and word clips, calibration and admission readiness, audio input --- */

/* async -> nothing (poll/complete with the void family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_start_recording(uint64_t handle);
PALAVO_EXPORT uint64_t palavo_palavohotkeys_start_assistive_recording(uint64_t handle);
PALAVO_EXPORT uint64_t palavo_palavohotkeys_stop_recording(uint64_t handle);
/* async -> PlCaptureHandle (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_start_composer_turn_recording(uint64_t handle);
/* handle: PlCaptureHandle; async -> PlConditionalStop (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_stop_composer_turn_recording(uint64_t handle, PalavoBuffer capture_handle);
/* async -> boolean (i8 family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_is_recording(uint64_t handle);
PALAVO_EXPORT uint64_t palavo_palavohotkeys_note_sleep_wake(uint64_t handle);
/* async -> nothing */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_prewarm_recording(uint64_t handle);
/* async -> PlTranscription (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_transcribe_file(uint64_t handle, PalavoBuffer path);
PALAVO_EXPORT uint64_t palavo_palavohotkeys_transcribe_take(uint64_t handle, PalavoBuffer session_id, PalavoBuffer path);
/* -> optional string */
PALAVO_EXPORT PalavoBuffer palavo_palavohotkeys_session_audio_path(uint64_t handle, PalavoBuffer session_id, PalavoCallStatus* status);
PALAVO_EXPORT PalavoBuffer palavo_palavohotkeys_last_session_audio_path(uint64_t handle, PalavoCallStatus* status);
/* -> string */
PALAVO_EXPORT PalavoBuffer palavo_palavohotkeys_word_audio_clip(uint64_t handle, PalavoBuffer session_id, uint64_t capture_epoch,
    uint64_t sample_start, uint64_t sample_end, uint32_t pad_ms, PalavoCallStatus* status);
/* async -> PlEnergyCalibrationReport (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_calibrate_energy(uint64_t handle, uint32_t seconds);
/* async -> PlAdmissionReadiness (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_admission_readiness(uint64_t handle);
/* -> PlAudioInputSnapshot */
PALAVO_EXPORT PalavoBuffer palavo_audio_input_snapshot(PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_mic_permission_granted(PalavoCallStatus* status);
PALAVO_EXPORT int8_t palavo_request_mic_permission(PalavoCallStatus* status);

/* --- overlay: text delivery, document revisions and versions, agent channels and Vez approvals --- */

/* text: string; async -> PlPasteResult (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_paste_text(uint64_t handle, PalavoBuffer text);
PALAVO_EXPORT uint64_t palavo_palavohotkeys_defer_text(uint64_t handle, PalavoBuffer text);
/* async -> nothing */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_copy_text_tagged(uint64_t handle, PalavoBuffer text);
/* async -> optional string (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_paste_target_app_name(uint64_t handle);
/* async -> PlUserRevisionResult (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_commit_user_revision(uint64_t handle, PalavoBuffer session_id, uint64_t source_revision,
    PalavoBuffer rendered_text);
PALAVO_EXPORT uint64_t palavo_palavohotkeys_commit_retranscribe_revision(uint64_t handle, PalavoBuffer session_id, uint64_t source_revision,
    PalavoBuffer rendered_text);
PALAVO_EXPORT uint64_t palavo_palavohotkeys_commit_formatter_revision(uint64_t handle, PalavoBuffer session_id, uint64_t source_revision);
/* level: optional string */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_commit_formatter_revision_at_level(uint64_t handle, PalavoBuffer session_id,
    uint64_t source_revision, PalavoBuffer level);
PALAVO_EXPORT uint64_t palavo_palavohotkeys_navigate_document_version(uint64_t handle, PalavoBuffer session_id, uint64_t source_revision,
    uint64_t step);
/* async -> PlDocumentVersions (buffer family; never an error) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_document_versions(uint64_t handle, PalavoBuffer session_id);
/* async -> sequence<PlDocumentHistoryEntry> (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_document_history(uint64_t handle, PalavoBuffer session_id);
/* level: optional string; async -> PlArchivedFormat (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_format_archived_transcript(uint64_t handle, PalavoBuffer archive_path, uint64_t source_revision,
    PalavoBuffer level);
/* async -> nothing */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_toggle_agent_channel(uint64_t handle, uint8_t digit);
/* request: PlAgentArchiveRequest; async -> string (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_archive_agent_channel(uint64_t handle, PalavoBuffer request);
/* async -> sequence<PlToolApprovalRequest> (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_pending_max_tool_approvals(uint64_t handle);
/* async -> boolean (i8 family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_resolve_max_tool_approval(uint64_t handle, PalavoBuffer session_id, PalavoBuffer thread_id,
    PalavoBuffer call_id, int8_t approved, int8_t remember);

/* --- overlay: the channel roster and the transcripts to the agent --- */
/* async -> sequence<PlChannelRosterState> (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_channel_roster_snapshot(uint64_t handle);
/* async -> boolean (i8 family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_send_assistive_transcript(uint64_t handle, PalavoBuffer text);
/* async -> boolean (i8 family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_send_archived_transcript(uint64_t handle, PalavoBuffer text);

/* --- overlay: the Vez consultation --- */
/* async -> PlMaxConsultationSnapshot? (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_inspect_selected_max_consultation(uint64_t handle);
/* async -> string, the new consultation id (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_begin_new_max_consultation(uint64_t handle);
/* async -> PlMaxPreparation (buffer family) */
PALAVO_EXPORT uint64_t palavo_palavohotkeys_prepare_max_consultation(uint64_t handle);

/* --- checksums --------------------------------------------------------- */

/* One per operation: X(symbol, checksum), the checksum being the first two
 * bytes of the SHA-256 of the operation's signature text (a callback method's
 * text includes its table slot). A shell checks them all in plain C:
 *
 *   #define PALAVO_CHECK_ONE(sym, sum) ok &= palavo_checksum_##sym() == sum;
 *   int ok = 1;
 *   PALAVO_FFI_CHECKSUMS(PALAVO_CHECK_ONE)
 *
 * (with palavo_checksum_##sym resolved by dlsym when the library is loaded at
 * run time). The same values stand alone as PALAVO_CHECKSUM_<SYMBOL> below. */
#define PALAVO_FFI_CHECKSUMS(X) \
    X(start_application_runtime, 49446u) \
    X(shutdown_application_runtime, 7421u) \
    X(application_runtime_snapshot, 55399u) \
    X(configure_embedded_runtime, 21310u) \
    X(prepare_transcript_storage, 21300u) \
    X(agent_conversation_bus_path, 21691u) \
    X(palavohotkeys_new, 48847u) \
    X(palavohotkeys_set_on_device_formatter, 51165u) \
    X(palavohotkeys_acquire_audio_read_lease, 57780u) \
    X(plaudioreadlease_root_directory, 34752u) \
    X(plaudioreadlease_release, 52789u) \
    X(plondeviceformatter_format, 21528u) \
    /* --- PalavoConfig --- */ \
    X(runtime_llm_lane, 50762u) \
    X(config_repair_summary, 37833u) \
    X(config_repair_receipt_json, 24213u) \
    X(current_serving_verdict, 47073u) \
    X(palavoconfig_new, 79u) \
    X(palavoconfig_load_settings, 57105u) \
    X(palavoconfig_load_diagnostic_settings, 61277u) \
    X(palavoconfig_tray_toggles, 38399u) \
    X(palavoconfig_key_status, 1684u) \
    X(palavoconfig_stt_lanes, 21597u) \
    X(palavoconfig_service_key_accounts, 12377u) \
    X(palavoconfig_config_dir, 56917u) \
    X(palavoconfig_churn_dir, 41112u) \
    X(palavoconfig_settings_file_path, 13705u) \
    X(palavoconfig_cloud_file_retranscription_available, 21334u) \
    X(palavoconfig_composer_model_cache_stamp, 54213u) \
    X(palavoconfig_update_config, 42606u) \
    X(palavoconfig_update_config_many, 13365u) \
    X(palavoconfig_set_paste_mode, 54945u) \
    X(palavoconfig_set_auto_paste_enabled, 62853u) \
    X(palavoconfig_set_auto_format_level, 14557u) \
    X(palavoconfig_set_notes_mode, 57047u) \
    X(palavoconfig_reset_audio_input_device, 1995u) \
    X(palavoconfig_set_api_key, 58603u) \
    X(palavoconfig_clear_api_key, 27962u) \
    X(palavoconfig_get_formatting_prompt, 34463u) \
    X(palavoconfig_get_assistive_prompt, 54588u) \
    X(palavoconfig_default_formatting_prompt, 57555u) \
    X(palavoconfig_default_assistive_prompt, 62109u) \
    X(palavoconfig_formatting_prompt_snapshot, 15631u) \
    X(palavoconfig_assistive_prompt_snapshot, 2731u) \
    X(palavoconfig_formatting_prompt_snapshot_for_level, 23335u) \
    X(palavoconfig_set_formatting_prompt, 6748u) \
    X(palavoconfig_set_assistive_prompt, 11074u) \
    X(palavoconfig_set_formatting_prompt_for_level, 58648u) \
    X(palavoconfig_restore_formatting_prompt_to_default, 24154u) \
    X(palavoconfig_restore_assistive_prompt_to_default, 49654u) \
    X(palavoconfig_restore_formatting_prompt_for_level_to_default, 50953u) \
    X(palavoconfig_reset_prompts_to_defaults, 63213u) \
    X(palavoconfig_onboarding_mode, 54926u) \
    X(palavoconfig_set_onboarding_mode, 3575u) \
    X(palavoconfig_onboarding_progress, 57945u) \
    X(palavoconfig_save_onboarding_progress, 23322u) \
    X(palavoconfig_mark_onboarding_done, 59393u) \
    X(palavoconfig_should_show_onboarding, 708u) \
    X(palavoconfig_overlay_auto_fold_seconds, 38973u) \
    X(palavoconfig_set_overlay_auto_fold_seconds, 32861u) \
    X(palavoconfig_overlay_expanded_by_default, 61830u) \
    X(palavoconfig_set_overlay_expanded_by_default, 10128u) \
    X(palavoconfig_overlay_keep_visible_between_takes, 52699u) \
    X(palavoconfig_set_overlay_keep_visible_between_takes, 64995u) \
    X(palavoconfig_available_providers, 32573u) \
    X(palavoconfig_add_custom_provider, 35548u) \
    X(palavoconfig_update_custom_provider, 18503u) \
    X(palavoconfig_remove_custom_provider, 42818u) \
    X(palavoconfig_set_lane_provider, 16240u) \
    X(palavoconfig_discover_models, 42275u) \
    X(palavoconfig_test_api_key, 6947u) \
    X(palavoconfig_provider_access_snapshot, 53975u) \
    X(palavoconfig_provider_access_revision, 37382u) \
    X(palavoconfig_start_account_login, 55791u) \
    X(palavoconfig_await_account_login, 44646u) \
    X(palavoconfig_cancel_account_login, 3116u) \
    X(palavoconfig_sign_out_account, 39986u) \
    X(palavoconfig_reset_preview, 22821u) \
    X(palavoconfig_reset_app_data, 58120u) \
    X(palavoconfig_reset_agent_preview, 30751u) \
    X(palavoconfig_reset_agent_data, 37191u) \
    X(palavoconfig_clear_mcp_configuration, 43800u) \
    X(palavoconfig_test_formatting, 27630u) \
    /* --- PalavoAgent --- */ \
    X(plagentdeliverylistener_on_turn_started, 59911u) \
    X(plagentdeliverylistener_on_text_delta, 42273u) \
    X(plagentdeliverylistener_on_text_done, 31074u) \
    X(plagentdeliverylistener_on_reasoning_delta, 11739u) \
    X(plagentdeliverylistener_on_tool_executing, 32348u) \
    X(plagentdeliverylistener_on_tool_result, 21589u) \
    X(plagentdeliverylistener_on_done, 17714u) \
    X(plagentdeliverylistener_on_error, 22138u) \
    X(plagentdeliverylistener_on_cancelled, 46368u) \
    X(pldocumenttoolhost_is_active, 56027u) \
    X(pldocumenttoolhost_execute, 7279u) \
    X(quality_diff_spans, 58390u) \
    X(commit_overlay_quality_record, 60453u) \
    X(quality_teach_span, 63963u) \
    X(lexicon_custom_entries, 34358u) \
    X(quality_recent_listing, 10319u) \
    X(quality_rule_candidates, 20800u) \
    X(quality_finalize_correction, 14187u) \
    X(quality_teach_dictionary_from_store, 53352u) \
    X(palavothreads_new, 41882u) \
    X(palavothreads_load_thread, 64501u) \
    X(palavothreads_list_threads, 5152u) \
    X(palavothreads_search_threads, 812u) \
    X(palavothreads_delete_thread, 38885u) \
    X(palavothreads_rename_thread, 25070u) \
    X(palavothreads_set_generated_title, 17931u) \
    X(palavothreads_set_thread_favorite, 62113u) \
    X(palavothreads_generate_thread_id, 11261u) \
    X(palavothreads_export_thread_markdown, 1536u) \
    X(palavothreads_recent_history, 59338u) \
    X(palavothreads_read_history_text, 57037u) \
    X(palavothreads_history_document, 2708u) \
    X(palavothreads_commit_history_revision, 34278u) \
    X(palavothreads_navigate_history_revision, 51238u) \
    X(palavothreads_history_audio_path, 54724u) \
    X(palavothreads_search_bus_conversations, 13539u) \
    X(save_pasted_image, 62849u) \
    X(save_pasted_attachment, 9690u) \
    X(palavomcpadmin_new, 31482u) \
    X(palavomcpadmin_add_server, 65521u) \
    X(palavomcpadmin_update_server, 36763u) \
    X(palavomcpadmin_remove_server, 49436u) \
    X(palavomcpadmin_list_servers, 9276u) \
    X(palavomcpadmin_test_server, 54350u) \
    X(palavomcpadmin_list_tool_grants, 52341u) \
    X(palavomcpadmin_revoke_tool_grant, 43455u) \
    X(palavomcpadmin_set_tool_permission, 16273u) \
    X(palavomcpadmin_clear_tool_permission, 53259u) \
    X(palavomcpadmin_set_server_permission, 34072u) \
    X(palavomcpadmin_set_permission_defaults, 8001u) \
    X(palavomcpadmin_get_permission_policy, 15245u) \
    X(palavomcpadmin_list_tool_capabilities, 56526u) \
    X(palavoagentstatus_new, 64312u) \
    X(palavoagentstatus_mcp_status, 13524u) \
    X(palavoagentstatus_agentic_readiness, 49941u) \
    X(palavoagentstatus_capability_matrix, 1041u) \
    X(run_vocabulary_ab, 61844u) \
    /* --- PalavoAgent: typed agent turns --- */ \
    X(plagentlistener_on_text_delta, 47717u) \
    X(plagentlistener_on_text_done, 55287u) \
    X(plagentlistener_on_reasoning_delta, 4466u) \
    X(plagentlistener_on_tool_executing, 28755u) \
    X(plagentlistener_on_tool_approval_requested, 51416u) \
    X(plagentlistener_on_tool_result, 32129u) \
    X(plagentlistener_on_done, 9763u) \
    X(plagentlistener_on_error, 29554u) \
    X(palavoagent_new, 42070u) \
    X(palavoagent_stream_reply, 46725u) \
    X(palavoagent_stream_reply_with_attachments, 32388u) \
    X(palavoagent_stream_document, 17447u) \
    X(palavoagent_stream_document_with_attachments, 40221u) \
    X(palavoagent_stream_workspace, 2346u) \
    X(palavoagent_stream_workspace_with_attachments, 28090u) \
    X(palavoagent_stream_max_consultation, 4868u) \
    X(palavoagent_generate_thread_title, 52127u) \
    X(palavoagent_cancel_turn, 40670u) \
    X(palavoagent_availability, 26991u) \
    X(palavoagent_is_available, 45107u) \
    X(palavoagent_record_composer_send, 20000u) \
    X(palavoagent_resolve_tool_approval, 39123u) \
    X(palavoagent_pending_tool_approvals, 32058u) \
    /* settings surface: spoken replies, Whisper models, bindings, notes */ \
    X(speak_text, 61800u) \
    X(stop_speaking, 24060u) \
    X(speech_availability, 14690u) \
    X(whisper_model_catalog, 44182u) \
    X(whisper_model_status, 7588u) \
    X(download_whisper_model, 42978u) \
    X(set_local_whisper_model, 59642u) \
    X(model_directories, 42521u) \
    X(remove_model_directory, 11751u) \
    X(palavohotkeys_get_mode_bindings, 65196u) \
    X(palavohotkeys_set_mode_binding, 29429u) \
    X(palavohotkeys_validate_bindings, 33172u) \
    X(palavohotkeys_available_bindings, 32561u) \
    X(palavohotkeys_reset_bindings_to_defaults, 53686u) \
    X(available_bindings_for_mode, 33808u) \
    X(palavonotes_new, 4310u) \
    X(palavonotes_notes_dir, 36057u) \
    X(palavonotes_today_note_path, 27148u) \
    X(palavonotes_save_text, 56818u) \
    X(palavonotes_save_selection, 27571u) \
    X(plwhisperdownloadlistener_on_progress, 31536u) \
    X(plwhisperdownloadlistener_on_complete, 61130u) \
    X(plwhisperdownloadlistener_is_cancelled, 10334u) \
    /* --- hotkey runtime, listener slots and tray status --- */ \
    X(palavohotkeys_start, 12747u) \
    X(palavohotkeys_stop, 25883u) \
    X(palavohotkeys_is_active, 17212u) \
    X(palavohotkeys_rearm_after_permission_grant, 19949u) \
    X(palavohotkeys_set_listener, 31492u) \
    X(palavohotkeys_set_app_action_listener, 54614u) \
    X(palavohotkeys_set_agent_delivery_listener, 16249u) \
    X(palavohotkeys_set_assistive_target_thread, 11934u) \
    X(palavohotkeys_cancel_voice_turn, 12859u) \
    X(palavohotkeys_reserve_idle_restart, 3517u) \
    X(palavohotkeys_idle_restart_directory, 62259u) \
    X(palavohotkeys_is_formatting_available, 14899u) \
    X(set_agent_chooser_capture, 48946u) \
    X(palavotraystatus_new, 25119u) \
    X(palavotraystatus_set_listener, 22988u) \
    X(palavotraystatus_current_status, 61931u) \
    X(pltranscriptionlistener_on_recording_preparing, 64220u) \
    X(pltranscriptionlistener_on_recording_started, 27010u) \
    X(pltranscriptionlistener_on_recording_stopped, 6098u) \
    X(pltranscriptionlistener_on_recording_finalising, 21621u) \
    X(pltranscriptionlistener_on_transcript_projection, 55053u) \
    X(pltranscriptionlistener_on_presentation_status, 55606u) \
    X(pltranscriptionlistener_on_compact_projection, 42219u) \
    X(pltranscriptionlistener_on_session_finalised, 20811u) \
    X(pltranscriptionlistener_on_vad_active, 32623u) \
    X(pltranscriptionlistener_on_audio_level, 11928u) \
    X(pltranscriptionlistener_on_no_speech, 27767u) \
    X(pltranscriptionlistener_on_error, 5825u) \
    X(plappactionlistener_on_show_agent, 6408u) \
    X(plappactionlistener_on_toggle_widget, 25020u) \
    X(plappactionlistener_on_agent_gesture, 46115u) \
    X(plappactionlistener_on_max_approvals_changed, 47035u) \
    X(pltraystatuslistener_on_tray_status, 56356u) \
    /* --- capture operations, file passes and word clips, calibration and admission readiness, audio input --- */ \
    X(palavohotkeys_start_recording, 43617u) \
    X(palavohotkeys_start_assistive_recording, 45041u) \
    X(palavohotkeys_stop_recording, 40110u) \
    X(palavohotkeys_start_composer_turn_recording, 3461u) \
    X(palavohotkeys_stop_composer_turn_recording, 38118u) \
    X(palavohotkeys_is_recording, 62717u) \
    X(palavohotkeys_note_sleep_wake, 458u) \
    X(palavohotkeys_prewarm_recording, 34357u) \
    X(palavohotkeys_transcribe_file, 36354u) \
    X(palavohotkeys_transcribe_take, 48382u) \
    X(palavohotkeys_session_audio_path, 168u) \
    X(palavohotkeys_last_session_audio_path, 13956u) \
    X(palavohotkeys_word_audio_clip, 65521u) \
    X(palavohotkeys_calibrate_energy, 60314u) \
    X(palavohotkeys_admission_readiness, 6637u) \
    X(audio_input_snapshot, 655u) \
    X(mic_permission_granted, 17376u) \
    X(request_mic_permission, 40311u) \
    /* --- overlay: text delivery, document revisions and versions, agent channels and Vez approvals --- */ \
    X(palavohotkeys_paste_text, 4089u) \
    X(palavohotkeys_defer_text, 30149u) \
    X(palavohotkeys_copy_text_tagged, 65496u) \
    X(palavohotkeys_paste_target_app_name, 64755u) \
    X(palavohotkeys_commit_user_revision, 60217u) \
    X(palavohotkeys_commit_retranscribe_revision, 63553u) \
    X(palavohotkeys_commit_formatter_revision, 11033u) \
    X(palavohotkeys_commit_formatter_revision_at_level, 3410u) \
    X(palavohotkeys_navigate_document_version, 50000u) \
    X(palavohotkeys_document_versions, 46676u) \
    X(palavohotkeys_document_history, 15483u) \
    X(palavohotkeys_format_archived_transcript, 36760u) \
    X(palavohotkeys_toggle_agent_channel, 62931u) \
    X(palavohotkeys_archive_agent_channel, 50481u) \
    X(palavohotkeys_pending_max_tool_approvals, 31917u) \
    X(palavohotkeys_resolve_max_tool_approval, 7595u) \
    /* --- overlay: the channel roster and the transcripts to the agent --- */ \
    X(palavohotkeys_channel_roster_snapshot, 50489u) \
    X(palavohotkeys_send_assistive_transcript, 21960u) \
    X(palavohotkeys_send_archived_transcript, 22194u) \
    /* --- overlay: the Vez consultation --- */ \
    X(palavohotkeys_inspect_selected_max_consultation, 27058u) \
    X(palavohotkeys_begin_new_max_consultation, 54118u) \
    X(palavohotkeys_prepare_max_consultation, 36420u)

#define PALAVO_CHECKSUM_START_APPLICATION_RUNTIME 49446u
#define PALAVO_CHECKSUM_SHUTDOWN_APPLICATION_RUNTIME 7421u
#define PALAVO_CHECKSUM_APPLICATION_RUNTIME_SNAPSHOT 55399u
#define PALAVO_CHECKSUM_CONFIGURE_EMBEDDED_RUNTIME 21310u
#define PALAVO_CHECKSUM_PREPARE_TRANSCRIPT_STORAGE 21300u
#define PALAVO_CHECKSUM_AGENT_CONVERSATION_BUS_PATH 21691u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_NEW 48847u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_SET_ON_DEVICE_FORMATTER 51165u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_ACQUIRE_AUDIO_READ_LEASE 57780u
#define PALAVO_CHECKSUM_PLAUDIOREADLEASE_ROOT_DIRECTORY 34752u
#define PALAVO_CHECKSUM_PLAUDIOREADLEASE_RELEASE 52789u
#define PALAVO_CHECKSUM_PLONDEVICEFORMATTER_FORMAT 21528u
/* --- PalavoAgent --- */
#define PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_TURN_STARTED 59911u
#define PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_TEXT_DELTA 42273u
#define PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_TEXT_DONE 31074u
#define PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_REASONING_DELTA 11739u
#define PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_TOOL_EXECUTING 32348u
#define PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_TOOL_RESULT 21589u
#define PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_DONE 17714u
#define PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_ERROR 22138u
#define PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_CANCELLED 46368u
#define PALAVO_CHECKSUM_PLDOCUMENTTOOLHOST_IS_ACTIVE 56027u
#define PALAVO_CHECKSUM_PLDOCUMENTTOOLHOST_EXECUTE 7279u

/* --- PalavoConfig --- */
#define PALAVO_CHECKSUM_RUNTIME_LLM_LANE 50762u
#define PALAVO_CHECKSUM_CONFIG_REPAIR_SUMMARY 37833u
#define PALAVO_CHECKSUM_CONFIG_REPAIR_RECEIPT_JSON 24213u
#define PALAVO_CHECKSUM_CURRENT_SERVING_VERDICT 47073u
#define PALAVO_CHECKSUM_PALAVOCONFIG_NEW 79u
#define PALAVO_CHECKSUM_PALAVOCONFIG_LOAD_SETTINGS 57105u
#define PALAVO_CHECKSUM_PALAVOCONFIG_LOAD_DIAGNOSTIC_SETTINGS 61277u
#define PALAVO_CHECKSUM_PALAVOCONFIG_TRAY_TOGGLES 38399u
#define PALAVO_CHECKSUM_PALAVOCONFIG_KEY_STATUS 1684u
#define PALAVO_CHECKSUM_PALAVOCONFIG_STT_LANES 21597u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SERVICE_KEY_ACCOUNTS 12377u
#define PALAVO_CHECKSUM_PALAVOCONFIG_CONFIG_DIR 56917u
#define PALAVO_CHECKSUM_PALAVOCONFIG_CHURN_DIR 41112u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SETTINGS_FILE_PATH 13705u
#define PALAVO_CHECKSUM_PALAVOCONFIG_CLOUD_FILE_RETRANSCRIPTION_AVAILABLE 21334u
#define PALAVO_CHECKSUM_PALAVOCONFIG_COMPOSER_MODEL_CACHE_STAMP 54213u
#define PALAVO_CHECKSUM_PALAVOCONFIG_UPDATE_CONFIG 42606u
#define PALAVO_CHECKSUM_PALAVOCONFIG_UPDATE_CONFIG_MANY 13365u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SET_PASTE_MODE 54945u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SET_AUTO_PASTE_ENABLED 62853u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SET_AUTO_FORMAT_LEVEL 14557u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SET_NOTES_MODE 57047u
#define PALAVO_CHECKSUM_PALAVOCONFIG_RESET_AUDIO_INPUT_DEVICE 1995u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SET_API_KEY 58603u
#define PALAVO_CHECKSUM_PALAVOCONFIG_CLEAR_API_KEY 27962u
#define PALAVO_CHECKSUM_PALAVOCONFIG_GET_FORMATTING_PROMPT 34463u
#define PALAVO_CHECKSUM_PALAVOCONFIG_GET_ASSISTIVE_PROMPT 54588u
#define PALAVO_CHECKSUM_PALAVOCONFIG_DEFAULT_FORMATTING_PROMPT 57555u
#define PALAVO_CHECKSUM_PALAVOCONFIG_DEFAULT_ASSISTIVE_PROMPT 62109u
#define PALAVO_CHECKSUM_PALAVOCONFIG_FORMATTING_PROMPT_SNAPSHOT 15631u
#define PALAVO_CHECKSUM_PALAVOCONFIG_ASSISTIVE_PROMPT_SNAPSHOT 2731u
#define PALAVO_CHECKSUM_PALAVOCONFIG_FORMATTING_PROMPT_SNAPSHOT_FOR_LEVEL 23335u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SET_FORMATTING_PROMPT 6748u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SET_ASSISTIVE_PROMPT 11074u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SET_FORMATTING_PROMPT_FOR_LEVEL 58648u
#define PALAVO_CHECKSUM_PALAVOCONFIG_RESTORE_FORMATTING_PROMPT_TO_DEFAULT 24154u
#define PALAVO_CHECKSUM_PALAVOCONFIG_RESTORE_ASSISTIVE_PROMPT_TO_DEFAULT 49654u
#define PALAVO_CHECKSUM_PALAVOCONFIG_RESTORE_FORMATTING_PROMPT_FOR_LEVEL_TO_DEFAULT 50953u
#define PALAVO_CHECKSUM_PALAVOCONFIG_RESET_PROMPTS_TO_DEFAULTS 63213u
#define PALAVO_CHECKSUM_PALAVOCONFIG_ONBOARDING_MODE 54926u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SET_ONBOARDING_MODE 3575u
#define PALAVO_CHECKSUM_PALAVOCONFIG_ONBOARDING_PROGRESS 57945u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SAVE_ONBOARDING_PROGRESS 23322u
#define PALAVO_CHECKSUM_PALAVOCONFIG_MARK_ONBOARDING_DONE 59393u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SHOULD_SHOW_ONBOARDING 708u
#define PALAVO_CHECKSUM_PALAVOCONFIG_OVERLAY_AUTO_FOLD_SECONDS 38973u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SET_OVERLAY_AUTO_FOLD_SECONDS 32861u
#define PALAVO_CHECKSUM_PALAVOCONFIG_OVERLAY_EXPANDED_BY_DEFAULT 61830u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SET_OVERLAY_EXPANDED_BY_DEFAULT 10128u
#define PALAVO_CHECKSUM_PALAVOCONFIG_OVERLAY_KEEP_VISIBLE_BETWEEN_TAKES 52699u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SET_OVERLAY_KEEP_VISIBLE_BETWEEN_TAKES 64995u
#define PALAVO_CHECKSUM_PALAVOCONFIG_AVAILABLE_PROVIDERS 32573u
#define PALAVO_CHECKSUM_PALAVOCONFIG_ADD_CUSTOM_PROVIDER 35548u
#define PALAVO_CHECKSUM_PALAVOCONFIG_UPDATE_CUSTOM_PROVIDER 18503u
#define PALAVO_CHECKSUM_PALAVOCONFIG_REMOVE_CUSTOM_PROVIDER 42818u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SET_LANE_PROVIDER 16240u
#define PALAVO_CHECKSUM_PALAVOCONFIG_DISCOVER_MODELS 42275u
#define PALAVO_CHECKSUM_PALAVOCONFIG_TEST_API_KEY 6947u
#define PALAVO_CHECKSUM_PALAVOCONFIG_PROVIDER_ACCESS_SNAPSHOT 53975u
#define PALAVO_CHECKSUM_PALAVOCONFIG_PROVIDER_ACCESS_REVISION 37382u
#define PALAVO_CHECKSUM_PALAVOCONFIG_START_ACCOUNT_LOGIN 55791u
#define PALAVO_CHECKSUM_PALAVOCONFIG_AWAIT_ACCOUNT_LOGIN 44646u
#define PALAVO_CHECKSUM_PALAVOCONFIG_CANCEL_ACCOUNT_LOGIN 3116u
#define PALAVO_CHECKSUM_PALAVOCONFIG_SIGN_OUT_ACCOUNT 39986u
#define PALAVO_CHECKSUM_PALAVOCONFIG_RESET_PREVIEW 22821u
#define PALAVO_CHECKSUM_PALAVOCONFIG_RESET_APP_DATA 58120u
#define PALAVO_CHECKSUM_PALAVOCONFIG_RESET_AGENT_PREVIEW 30751u
#define PALAVO_CHECKSUM_PALAVOCONFIG_RESET_AGENT_DATA 37191u
#define PALAVO_CHECKSUM_PALAVOCONFIG_CLEAR_MCP_CONFIGURATION 43800u
#define PALAVO_CHECKSUM_PALAVOCONFIG_TEST_FORMATTING 27630u
/* --- quality and lexicon, PalavoThreads, PalavoMcpAdmin, PalavoAgentStatus --- */
#define PALAVO_CHECKSUM_QUALITY_DIFF_SPANS 58390u
#define PALAVO_CHECKSUM_COMMIT_OVERLAY_QUALITY_RECORD 60453u
#define PALAVO_CHECKSUM_QUALITY_TEACH_SPAN 63963u
#define PALAVO_CHECKSUM_LEXICON_CUSTOM_ENTRIES 34358u
#define PALAVO_CHECKSUM_QUALITY_RECENT_LISTING 10319u
#define PALAVO_CHECKSUM_QUALITY_RULE_CANDIDATES 20800u
#define PALAVO_CHECKSUM_QUALITY_FINALIZE_CORRECTION 14187u
#define PALAVO_CHECKSUM_QUALITY_TEACH_DICTIONARY_FROM_STORE 53352u
#define PALAVO_CHECKSUM_PALAVOTHREADS_NEW 41882u
#define PALAVO_CHECKSUM_PALAVOTHREADS_LOAD_THREAD 64501u
#define PALAVO_CHECKSUM_PALAVOTHREADS_LIST_THREADS 5152u
#define PALAVO_CHECKSUM_PALAVOTHREADS_SEARCH_THREADS 812u
#define PALAVO_CHECKSUM_PALAVOTHREADS_DELETE_THREAD 38885u
#define PALAVO_CHECKSUM_PALAVOTHREADS_RENAME_THREAD 25070u
#define PALAVO_CHECKSUM_PALAVOTHREADS_SET_GENERATED_TITLE 17931u
#define PALAVO_CHECKSUM_PALAVOTHREADS_SET_THREAD_FAVORITE 62113u
#define PALAVO_CHECKSUM_PALAVOTHREADS_GENERATE_THREAD_ID 11261u
#define PALAVO_CHECKSUM_PALAVOTHREADS_EXPORT_THREAD_MARKDOWN 1536u
#define PALAVO_CHECKSUM_PALAVOTHREADS_RECENT_HISTORY 59338u
#define PALAVO_CHECKSUM_PALAVOTHREADS_READ_HISTORY_TEXT 57037u
#define PALAVO_CHECKSUM_PALAVOTHREADS_HISTORY_DOCUMENT 2708u
#define PALAVO_CHECKSUM_PALAVOTHREADS_COMMIT_HISTORY_REVISION 34278u
#define PALAVO_CHECKSUM_PALAVOTHREADS_NAVIGATE_HISTORY_REVISION 51238u
#define PALAVO_CHECKSUM_PALAVOTHREADS_HISTORY_AUDIO_PATH 54724u
#define PALAVO_CHECKSUM_PALAVOTHREADS_SEARCH_BUS_CONVERSATIONS 13539u
#define PALAVO_CHECKSUM_SAVE_PASTED_IMAGE 62849u
#define PALAVO_CHECKSUM_SAVE_PASTED_ATTACHMENT 9690u
#define PALAVO_CHECKSUM_PALAVOMCPADMIN_NEW 31482u
#define PALAVO_CHECKSUM_PALAVOMCPADMIN_ADD_SERVER 65521u
#define PALAVO_CHECKSUM_PALAVOMCPADMIN_UPDATE_SERVER 36763u
#define PALAVO_CHECKSUM_PALAVOMCPADMIN_REMOVE_SERVER 49436u
#define PALAVO_CHECKSUM_PALAVOMCPADMIN_LIST_SERVERS 9276u
#define PALAVO_CHECKSUM_PALAVOMCPADMIN_TEST_SERVER 54350u
#define PALAVO_CHECKSUM_PALAVOMCPADMIN_LIST_TOOL_GRANTS 52341u
#define PALAVO_CHECKSUM_PALAVOMCPADMIN_REVOKE_TOOL_GRANT 43455u
#define PALAVO_CHECKSUM_PALAVOMCPADMIN_SET_TOOL_PERMISSION 16273u
#define PALAVO_CHECKSUM_PALAVOMCPADMIN_CLEAR_TOOL_PERMISSION 53259u
#define PALAVO_CHECKSUM_PALAVOMCPADMIN_SET_SERVER_PERMISSION 34072u
#define PALAVO_CHECKSUM_PALAVOMCPADMIN_SET_PERMISSION_DEFAULTS 8001u
#define PALAVO_CHECKSUM_PALAVOMCPADMIN_GET_PERMISSION_POLICY 15245u
#define PALAVO_CHECKSUM_PALAVOMCPADMIN_LIST_TOOL_CAPABILITIES 56526u
#define PALAVO_CHECKSUM_PALAVOAGENTSTATUS_NEW 64312u
#define PALAVO_CHECKSUM_PALAVOAGENTSTATUS_MCP_STATUS 13524u
#define PALAVO_CHECKSUM_PALAVOAGENTSTATUS_AGENTIC_READINESS 49941u
#define PALAVO_CHECKSUM_PALAVOAGENTSTATUS_CAPABILITY_MATRIX 1041u
#define PALAVO_CHECKSUM_RUN_VOCABULARY_AB 61844u
/* --- PalavoAgent: typed agent turns --- */
#define PALAVO_CHECKSUM_PLAGENTLISTENER_ON_TEXT_DELTA 47717u
#define PALAVO_CHECKSUM_PLAGENTLISTENER_ON_TEXT_DONE 55287u
#define PALAVO_CHECKSUM_PLAGENTLISTENER_ON_REASONING_DELTA 4466u
#define PALAVO_CHECKSUM_PLAGENTLISTENER_ON_TOOL_EXECUTING 28755u
#define PALAVO_CHECKSUM_PLAGENTLISTENER_ON_TOOL_APPROVAL_REQUESTED 51416u
#define PALAVO_CHECKSUM_PLAGENTLISTENER_ON_TOOL_RESULT 32129u
#define PALAVO_CHECKSUM_PLAGENTLISTENER_ON_DONE 9763u
#define PALAVO_CHECKSUM_PLAGENTLISTENER_ON_ERROR 29554u
#define PALAVO_CHECKSUM_PALAVOAGENT_NEW 42070u
#define PALAVO_CHECKSUM_PALAVOAGENT_STREAM_REPLY 46725u
#define PALAVO_CHECKSUM_PALAVOAGENT_STREAM_REPLY_WITH_ATTACHMENTS 32388u
#define PALAVO_CHECKSUM_PALAVOAGENT_STREAM_DOCUMENT 17447u
#define PALAVO_CHECKSUM_PALAVOAGENT_STREAM_DOCUMENT_WITH_ATTACHMENTS 40221u
#define PALAVO_CHECKSUM_PALAVOAGENT_STREAM_WORKSPACE 2346u
#define PALAVO_CHECKSUM_PALAVOAGENT_STREAM_WORKSPACE_WITH_ATTACHMENTS 28090u
#define PALAVO_CHECKSUM_PALAVOAGENT_STREAM_MAX_CONSULTATION 4868u
#define PALAVO_CHECKSUM_PALAVOAGENT_GENERATE_THREAD_TITLE 52127u
#define PALAVO_CHECKSUM_PALAVOAGENT_CANCEL_TURN 40670u
#define PALAVO_CHECKSUM_PALAVOAGENT_AVAILABILITY 26991u
#define PALAVO_CHECKSUM_PALAVOAGENT_IS_AVAILABLE 45107u
#define PALAVO_CHECKSUM_PALAVOAGENT_RECORD_COMPOSER_SEND 20000u
#define PALAVO_CHECKSUM_PALAVOAGENT_RESOLVE_TOOL_APPROVAL 39123u
#define PALAVO_CHECKSUM_PALAVOAGENT_PENDING_TOOL_APPROVALS 32058u
/* settings surface: spoken replies, Whisper models, bindings, notes */
#define PALAVO_CHECKSUM_SPEAK_TEXT 61800u
#define PALAVO_CHECKSUM_STOP_SPEAKING 24060u
#define PALAVO_CHECKSUM_SPEECH_AVAILABILITY 14690u
#define PALAVO_CHECKSUM_WHISPER_MODEL_CATALOG 44182u
#define PALAVO_CHECKSUM_WHISPER_MODEL_STATUS 7588u
#define PALAVO_CHECKSUM_DOWNLOAD_WHISPER_MODEL 42978u
#define PALAVO_CHECKSUM_SET_LOCAL_WHISPER_MODEL 59642u
#define PALAVO_CHECKSUM_MODEL_DIRECTORIES 42521u
#define PALAVO_CHECKSUM_REMOVE_MODEL_DIRECTORY 11751u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_GET_MODE_BINDINGS 65196u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_SET_MODE_BINDING 29429u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_VALIDATE_BINDINGS 33172u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_AVAILABLE_BINDINGS 32561u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_RESET_BINDINGS_TO_DEFAULTS 53686u
#define PALAVO_CHECKSUM_AVAILABLE_BINDINGS_FOR_MODE 33808u
#define PALAVO_CHECKSUM_PALAVONOTES_NEW 4310u
#define PALAVO_CHECKSUM_PALAVONOTES_NOTES_DIR 36057u
#define PALAVO_CHECKSUM_PALAVONOTES_TODAY_NOTE_PATH 27148u
#define PALAVO_CHECKSUM_PALAVONOTES_SAVE_TEXT 56818u
#define PALAVO_CHECKSUM_PALAVONOTES_SAVE_SELECTION 27571u
#define PALAVO_CHECKSUM_PLWHISPERDOWNLOADLISTENER_ON_PROGRESS 31536u
#define PALAVO_CHECKSUM_PLWHISPERDOWNLOADLISTENER_ON_COMPLETE 61130u
#define PALAVO_CHECKSUM_PLWHISPERDOWNLOADLISTENER_IS_CANCELLED 10334u
/* --- hotkey runtime, listener slots and tray status --- */
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_START 12747u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_STOP 25883u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_IS_ACTIVE 17212u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_REARM_AFTER_PERMISSION_GRANT 19949u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_SET_LISTENER 31492u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_SET_APP_ACTION_LISTENER 54614u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_SET_AGENT_DELIVERY_LISTENER 16249u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_SET_ASSISTIVE_TARGET_THREAD 11934u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_CANCEL_VOICE_TURN 12859u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_RESERVE_IDLE_RESTART 3517u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_IDLE_RESTART_DIRECTORY 62259u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_IS_FORMATTING_AVAILABLE 14899u
#define PALAVO_CHECKSUM_SET_AGENT_CHOOSER_CAPTURE 48946u
#define PALAVO_CHECKSUM_PALAVOTRAYSTATUS_NEW 25119u
#define PALAVO_CHECKSUM_PALAVOTRAYSTATUS_SET_LISTENER 22988u
#define PALAVO_CHECKSUM_PALAVOTRAYSTATUS_CURRENT_STATUS 61931u
#define PALAVO_CHECKSUM_PLTRANSCRIPTIONLISTENER_ON_RECORDING_PREPARING 64220u
#define PALAVO_CHECKSUM_PLTRANSCRIPTIONLISTENER_ON_RECORDING_STARTED 27010u
#define PALAVO_CHECKSUM_PLTRANSCRIPTIONLISTENER_ON_RECORDING_STOPPED 6098u
#define PALAVO_CHECKSUM_PLTRANSCRIPTIONLISTENER_ON_RECORDING_FINALISING 21621u
#define PALAVO_CHECKSUM_PLTRANSCRIPTIONLISTENER_ON_TRANSCRIPT_PROJECTION 55053u
#define PALAVO_CHECKSUM_PLTRANSCRIPTIONLISTENER_ON_PRESENTATION_STATUS 55606u
#define PALAVO_CHECKSUM_PLTRANSCRIPTIONLISTENER_ON_COMPACT_PROJECTION 42219u
#define PALAVO_CHECKSUM_PLTRANSCRIPTIONLISTENER_ON_SESSION_FINALISED 20811u
#define PALAVO_CHECKSUM_PLTRANSCRIPTIONLISTENER_ON_VAD_ACTIVE 32623u
#define PALAVO_CHECKSUM_PLTRANSCRIPTIONLISTENER_ON_AUDIO_LEVEL 11928u
#define PALAVO_CHECKSUM_PLTRANSCRIPTIONLISTENER_ON_NO_SPEECH 27767u
#define PALAVO_CHECKSUM_PLTRANSCRIPTIONLISTENER_ON_ERROR 5825u
#define PALAVO_CHECKSUM_PLAPPACTIONLISTENER_ON_SHOW_AGENT 6408u
#define PALAVO_CHECKSUM_PLAPPACTIONLISTENER_ON_TOGGLE_WIDGET 25020u
#define PALAVO_CHECKSUM_PLAPPACTIONLISTENER_ON_AGENT_GESTURE 46115u
#define PALAVO_CHECKSUM_PLAPPACTIONLISTENER_ON_MAX_APPROVALS_CHANGED 47035u
#define PALAVO_CHECKSUM_PLTRAYSTATUSLISTENER_ON_TRAY_STATUS 56356u
/* --- capture operations, file passes and word clips, calibration and admission readiness, audio input --- */
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_START_RECORDING 43617u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_START_ASSISTIVE_RECORDING 45041u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_STOP_RECORDING 40110u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_START_COMPOSER_TURN_RECORDING 3461u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_STOP_COMPOSER_TURN_RECORDING 38118u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_IS_RECORDING 62717u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_NOTE_SLEEP_WAKE 458u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_PREWARM_RECORDING 34357u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_TRANSCRIBE_FILE 36354u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_TRANSCRIBE_TAKE 48382u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_SESSION_AUDIO_PATH 168u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_LAST_SESSION_AUDIO_PATH 13956u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_WORD_AUDIO_CLIP 65521u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_CALIBRATE_ENERGY 60314u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_ADMISSION_READINESS 6637u
#define PALAVO_CHECKSUM_AUDIO_INPUT_SNAPSHOT 655u
#define PALAVO_CHECKSUM_MIC_PERMISSION_GRANTED 17376u
#define PALAVO_CHECKSUM_REQUEST_MIC_PERMISSION 40311u
/* --- overlay: text delivery, document revisions and versions, agent channels and Vez approvals --- */
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_PASTE_TEXT 4089u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_DEFER_TEXT 30149u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_COPY_TEXT_TAGGED 65496u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_PASTE_TARGET_APP_NAME 64755u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_COMMIT_USER_REVISION 60217u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_COMMIT_RETRANSCRIBE_REVISION 63553u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_COMMIT_FORMATTER_REVISION 11033u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_COMMIT_FORMATTER_REVISION_AT_LEVEL 3410u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_NAVIGATE_DOCUMENT_VERSION 50000u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_DOCUMENT_VERSIONS 46676u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_DOCUMENT_HISTORY 15483u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_FORMAT_ARCHIVED_TRANSCRIPT 36760u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_TOGGLE_AGENT_CHANNEL 62931u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_ARCHIVE_AGENT_CHANNEL 50481u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_PENDING_MAX_TOOL_APPROVALS 31917u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_RESOLVE_MAX_TOOL_APPROVAL 7595u
/* --- overlay: the channel roster and the transcripts to the agent --- */
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_CHANNEL_ROSTER_SNAPSHOT 50489u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_SEND_ASSISTIVE_TRANSCRIPT 21960u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_SEND_ARCHIVED_TRANSCRIPT 22194u
/* --- overlay: the Vez consultation --- */
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_INSPECT_SELECTED_MAX_CONSULTATION 27058u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_BEGIN_NEW_MAX_CONSULTATION 54118u
#define PALAVO_CHECKSUM_PALAVOHOTKEYS_PREPARE_MAX_CONSULTATION 36420u

#define PALAVO_DECLARE_CHECKSUM(symbol, checksum) PALAVO_EXPORT uint16_t palavo_checksum_##symbol(void);
PALAVO_FFI_CHECKSUMS(PALAVO_DECLARE_CHECKSUM)
#undef PALAVO_DECLARE_CHECKSUM

#ifdef __cplusplus
}
#endif

#endif
