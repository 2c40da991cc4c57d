// The exported functions of the settings surface: spoken replies, local
// Whisper models, `PalavoHotkeys`'s shortcut bindings and `PalavoNotes`.
#include <palavo/ffi.h>

#include <palavo/speech/playback.h>

#include "export_calls.h"
#include "hotkeys.h"
#include "settings/palavo_notes.h"
#include "settings/shortcut_bindings.h"
#include "settings/spoken_replies.h"
#include "settings/whisper_models.h"

using namespace palavo::bridge;

extern "C" {

// --- spoken replies ---

uint64_t palavo_speak_text(PalavoBuffer text)
{
    // The generation is taken when the call is made, not on the first poll:
    // this alone stops every earlier reply.
    auto generation = palavo::llm::speech::playback::begin();
    // Earlier replies have been stopped by now, even if this text turns out not to lift.
    auto lifted = lift_string_arg("text", text);
    std::optional<ArgFailure> failure;
    if (!lifted)
        failure = lifted.error();
    // A lift failure is not returned here: it travels into make_async beside the closure, whose
    // text is then just an empty placeholder.
    return make_async<PlSpeechResult>(ReturnKind::buffer, std::move(failure),
        [text = lifted.value_or(std::string()), generation] { return speak_text(text, generation); },
        as_buffer<PlSpeechResult>);
}

void palavo_stop_speaking(PalavoCallStatus* status)
{
    // stop_speaking returns nothing that could fail, so the status is set to success
    // unconditionally.
    stop_speaking();
    set_success(status);
}

// A failure to load the settings arrives as text inside the result, not as an error status.
PalavoBuffer palavo_speech_availability(PalavoCallStatus* status) { return buffer_result(status, speech_availability()); }

// --- local Whisper models ---

void palavo_callback_init_plwhisperdownloadlistener(PalavoVTablePlWhisperDownloadListener const* vtable)
{
    // Only the pointer is kept, so the table must stay alive for as long as listeners are called.
    // The release store publishes what was written to the table beforehand to a thread that loads
    // the pointer with acquire.
    whisper_download_listener_table().store(vtable, std::memory_order_release);
}

PalavoBuffer palavo_whisper_model_catalog(PalavoCallStatus* status) { return buffer_result(status, whisper_model_catalog()); }

PalavoBuffer palavo_whisper_model_status(PalavoCallStatus* status) { return buffer_result(status, whisper_model_status()); }

uint64_t palavo_download_whisper_model(uint64_t listener)
{
    std::optional<ArgFailure> failure;
    std::shared_ptr<WhisperDownloadListener> callback;
    // Zero means the shell wants no reports: the download then runs with a null callback and the
    // table is not consulted. A nonzero handle that cannot be lifted becomes the failure passed to
    // make_async.
    if (listener != 0) {
        auto lifted = lift_callback("listener", whisper_download_listener_table(), listener);
        if (lifted)
            callback = std::move(*lifted);
        else
            failure = lifted.error();
    }
    return make_async<PlWhisperModelStatus>(ReturnKind::buffer, std::move(failure),
        [callback] { return download_whisper_model(callback); }, as_buffer<PlWhisperModelStatus>);
}

uint64_t palavo_set_local_whisper_model(PalavoBuffer reference)
{
    // The buffer is lifted before the task is made, so the closure owns a plain string and does
    // not refer to the caller's buffer.
    auto lifted = lift_string_arg("reference", reference);
    std::optional<ArgFailure> failure;
    if (!lifted)
        failure = lifted.error();
    return make_async<PlWhisperModelSwitch>(ReturnKind::buffer, std::move(failure),
        [reference = lifted.value_or(std::string())] { return set_local_whisper_model(reference); },
        as_buffer<PlWhisperModelSwitch>);
}

PalavoBuffer palavo_model_directories(PalavoCallStatus* status) { return buffer_result(status, model_directories()); }

void palavo_remove_model_directory(PalavoBuffer name, PalavoCallStatus* status)
{
    auto lifted = lift_string_arg("name", name);
    // A name that fails to lift is reported through status, and nothing is removed.
    if (!lifted)
        return lifted.error().report(status);
    void_result(status, remove_model_directory(*lifted));
}

// --- PalavoHotkeys: shortcut bindings ---

PalavoBuffer palavo_palavohotkeys_get_mode_bindings(uint64_t handle, PalavoCallStatus* status)
{
    // The object itself is ignored because the bindings live in the user settings; the handle
    // serves only to reach the call. The other binding methods below do the same.
    return buffer_method<PalavoHotkeys>(handle, status, [](PalavoHotkeys&) { return get_mode_bindings(); });
}

void palavo_palavohotkeys_set_mode_binding(uint64_t handle, PalavoBuffer mode, PalavoBuffer binding, PalavoCallStatus* status)
{
    // Function arguments are evaluated before the call, so both lifts have run by the time
    // void_method looks at the handle. Their order relative to each other is left open by the
    // language, so neither may depend on the other.
    void_method<PalavoHotkeys>(handle, status,
        [](PalavoHotkeys&, PlWorkMode const& work_mode, PlShortcutBinding const& shortcut) { return set_mode_binding(work_mode, shortcut); },
        lift_arg<PlWorkMode>("mode", mode), lift_arg<PlShortcutBinding>("binding", binding));
}

PalavoBuffer palavo_palavohotkeys_validate_bindings(uint64_t handle, PalavoBuffer bindings, PalavoCallStatus* status)
{
    return buffer_method<PalavoHotkeys>(handle, status,
        [](PalavoHotkeys&, std::vector<PlModeBinding> const& candidate) { return validate_bindings(candidate); },
        lift_arg<std::vector<PlModeBinding>>("bindings", bindings));
}

PalavoBuffer palavo_palavohotkeys_available_bindings(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoHotkeys>(handle, status, [](PalavoHotkeys&) { return available_bindings(); });
}

void palavo_palavohotkeys_reset_bindings_to_defaults(uint64_t handle, PalavoCallStatus* status)
{
    void_method<PalavoHotkeys>(handle, status, [](PalavoHotkeys&) { return reset_bindings_to_defaults(); });
}

PalavoBuffer palavo_available_bindings_for_mode(PalavoBuffer mode, PalavoCallStatus* status)
{
    // Takes no handle, unlike the methods above: the answer depends on the mode alone.
    return buffer_function(status, [](PlWorkMode const& work_mode) { return available_bindings_for_mode(work_mode); },
        lift_arg<PlWorkMode>("mode", mode));
}

// --- PalavoNotes ---

uint64_t palavo_palavonotes_new(PalavoCallStatus* status) { return new_of<PalavoNotes>(status); }

// PalavoNotes declares no fields of its own, so its methods give the same results through a clone
// as through the first handle.
uint64_t palavo_palavonotes_clone(uint64_t handle, PalavoCallStatus* status) { return clone_of<PalavoNotes>(handle, status); }

void palavo_palavonotes_free(uint64_t handle, PalavoCallStatus* status) { free_of<PalavoNotes>(handle, status); }

PalavoBuffer palavo_palavonotes_notes_dir(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoNotes>(handle, status, &PalavoNotes::notes_dir);
}

PalavoBuffer palavo_palavonotes_today_note_path(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoNotes>(handle, status, &PalavoNotes::today_note_path);
}

// The result comes back directly and not through an async handle, so the note has been written, or
// has failed, when this returns. An empty optional in the buffer means the text was blank.
PalavoBuffer palavo_palavonotes_save_text(uint64_t handle, PalavoBuffer text, PalavoCallStatus* status)
{
    return buffer_method<PalavoNotes>(handle, status, &PalavoNotes::save_text, lift_string_arg("text", text));
}

PalavoBuffer palavo_palavonotes_save_selection(uint64_t handle, PalavoCallStatus* status)
{
    // The buffer carries the saved text, not the note's path, so the shell can tell what was
    // picked up from the selection or clipboard.
    return buffer_method<PalavoNotes>(handle, status, &PalavoNotes::save_selection);
}

} // extern "C"
