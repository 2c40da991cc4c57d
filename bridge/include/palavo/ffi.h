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
 *   against the PALAVO_* constants below before using anything else.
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

/* --- checksums --------------------------------------------------------- */

/* One per operation: the first two bytes of the SHA-256 of its signature text. */
#define PALAVO_FFI_CHECKSUMS(X) \
    X(start_application_runtime) \
    X(shutdown_application_runtime) \
    X(application_runtime_snapshot) \
    X(configure_embedded_runtime) \
    X(prepare_transcript_storage) \
    X(agent_conversation_bus_path) \
    X(palavohotkeys_new) \
    X(palavohotkeys_set_on_device_formatter) \
    X(palavohotkeys_acquire_audio_read_lease) \
    X(plaudioreadlease_root_directory) \
    X(plaudioreadlease_release) \
    X(plondeviceformatter_format) \
    X(quality_diff_spans) \
    X(commit_overlay_quality_record) \
    X(quality_teach_span) \
    X(lexicon_custom_entries) \
    X(quality_recent_listing) \
    X(quality_rule_candidates) \
    X(quality_finalize_correction) \
    X(quality_teach_dictionary_from_store) \
    X(palavothreads_new) \
    X(palavothreads_load_thread) \
    X(palavothreads_list_threads) \
    X(palavothreads_search_threads) \
    X(palavothreads_delete_thread) \
    X(palavothreads_rename_thread) \
    X(palavothreads_set_generated_title) \
    X(palavothreads_set_thread_favorite) \
    X(palavothreads_generate_thread_id) \
    X(palavothreads_export_thread_markdown) \
    X(palavothreads_recent_history) \
    X(palavothreads_read_history_text) \
    X(palavothreads_history_document) \
    X(palavothreads_commit_history_revision) \
    X(palavothreads_navigate_history_revision) \
    X(palavothreads_history_audio_path) \
    X(palavothreads_search_bus_conversations) \
    X(save_pasted_image) \
    X(save_pasted_attachment) \
    X(palavomcpadmin_new) \
    X(palavomcpadmin_add_server) \
    X(palavomcpadmin_update_server) \
    X(palavomcpadmin_remove_server) \
    X(palavomcpadmin_list_servers) \
    X(palavomcpadmin_test_server) \
    X(palavomcpadmin_list_tool_grants) \
    X(palavomcpadmin_revoke_tool_grant) \
    X(palavomcpadmin_set_tool_permission) \
    X(palavomcpadmin_clear_tool_permission) \
    X(palavomcpadmin_set_server_permission) \
    X(palavomcpadmin_set_permission_defaults) \
    X(palavomcpadmin_get_permission_policy) \
    X(palavomcpadmin_list_tool_capabilities) \
    X(palavoagentstatus_new) \
    X(palavoagentstatus_mcp_status) \
    X(palavoagentstatus_agentic_readiness) \
    X(palavoagentstatus_capability_matrix) \
    X(run_vocabulary_ab)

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
#define PALAVO_CHECKSUM_PLONDEVICEFORMATTER_FORMAT 41110u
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

#define PALAVO_DECLARE_CHECKSUM(symbol) PALAVO_EXPORT uint16_t palavo_checksum_##symbol(void);
PALAVO_FFI_CHECKSUMS(PALAVO_DECLARE_CHECKSUM)
#undef PALAVO_DECLARE_CHECKSUM

#ifdef __cplusplus
}
#endif

#endif
