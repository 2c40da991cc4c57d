// The exports of the capture surface: capture operations, file passes and
// word clips, calibration and admission readiness, the audio input snapshot
// and the microphone permission.
#include <palavo/ffi.h>

#include <palavo/runtime/application_runtime.h>

#include "capture/audio_input.h"
#include "capture/capture_ops.h"
#include "capture/file_pass.h"
#include "capture/readiness.h"
#include "export_calls.h"
#include "frame/frame.h"
#include "hotkeys.h"

using namespace palavo::bridge;
namespace capture = palavo::bridge::capture;

namespace {

// An answer without an error: the task's value (false where it failed).
template<typename Body>
auto infallible(Body body) -> boost::asio::awaitable<PlResult<bool>>
{
    co_return co_await body();
}

// Checks the handle only. The borrowed object goes no further, since the capture operations take
// no hotkeys object and reach the controller through the shared slot.
std::optional<ArgFailure> self_failure(uint64_t handle)
{
    auto self = borrow<PalavoHotkeys>("self", handle);
    if (!self)
        return self.error();
    return std::nullopt;
}

// The common path of the asynchronous exports: a handle or argument failure goes to `make_async`
// beside the operation. `kind` has to agree with what `lower_value` yields: `void_` with
// `no_value`, `i8` with `as_bool`, `buffer` with `as_buffer`.
template<typename T, typename Make, typename Lower>
uint64_t hotkeys_async(uint64_t handle, ReturnKind kind, std::optional<ArgFailure> argument, Make make, Lower lower_value)
{
    // A bad handle takes precedence, so the argument's failure is used only when the handle is
    // good.
    auto failure = self_failure(handle);
    if (!failure)
        failure = std::move(argument);
    return make_async<T>(kind, std::move(failure), std::move(make), std::move(lower_value));
}

// Writes to `status` on failure only. A caller that goes on must set success itself or leave that
// to `call_sync`.
bool self_ok(uint64_t handle, PalavoCallStatus* status)
{
    auto self = borrow<PalavoHotkeys>("self", handle);
    if (!self)
        self.error().report(status);
    return self.has_value();
}

// The session id argument of a synchronous method; none (reported) when it
// or the object cannot be read.
std::optional<std::string> session_of(uint64_t handle, PalavoBuffer session_id, PalavoCallStatus* status)
{
    // The argument is lifted first but judged last: when both are bad, the handle's failure is the
    // one reported.
    auto session = lift_string_arg("session_id", session_id);
    if (!self_ok(handle, status))
        return std::nullopt;
    if (!session) {
        session.error().report(status);
        return std::nullopt;
    }
    return std::move(*session);
}

// Copies the failure out and leaves the argument as it was, so the caller can still take its value
// or a default from it.
template<typename T>
std::optional<ArgFailure> failure_of(Arg<T> const& arg)
{
    if (!arg)
        return arg.error();
    return std::nullopt;
}

} // namespace

extern "C" {

uint64_t palavo_palavohotkeys_start_recording(uint64_t handle)
{
    return hotkeys_async<void>(handle, ReturnKind::void_, std::nullopt, [] { return capture::start_recording(); }, no_value<>);
}

uint64_t palavo_palavohotkeys_start_assistive_recording(uint64_t handle)
{
    return hotkeys_async<void>(handle, ReturnKind::void_, std::nullopt, [] { return capture::start_assistive_recording(); }, no_value<>);
}

uint64_t palavo_palavohotkeys_stop_recording(uint64_t handle)
{
    return hotkeys_async<void>(handle, ReturnKind::void_, std::nullopt, [] { return capture::stop_recording(); }, no_value<>);
}

uint64_t palavo_palavohotkeys_start_composer_turn_recording(uint64_t handle)
{
    return hotkeys_async<PlCaptureHandle>(handle, ReturnKind::buffer, std::nullopt, [] { return capture::start_composer_turn_recording(); },
        [](PlCaptureHandle const& value) { return as_buffer(value); });
}

// When the handle argument cannot be lifted, an empty `PlCaptureHandle` fills the lambda's capture
// so that it can still be built; the failure travels separately to `make_async`.
uint64_t palavo_palavohotkeys_stop_composer_turn_recording(uint64_t handle, PalavoBuffer capture_handle)
{
    auto lifted = lift_arg<PlCaptureHandle>("handle", capture_handle);
    auto failure = failure_of(lifted);
    return hotkeys_async<PlConditionalStop>(handle, ReturnKind::buffer, std::move(failure),
        [value = lifted.value_or(PlCaptureHandle {})] { return capture::stop_composer_turn_recording(value); },
        [](PlConditionalStop const& value) { return as_buffer(value); });
}

// `is_recording` yields a plain bool, while the asynchronous path expects a `PlResult`;
// `infallible` bridges the two.
uint64_t palavo_palavohotkeys_is_recording(uint64_t handle)
{
    return hotkeys_async<bool>(handle, ReturnKind::i8, std::nullopt, [] { return infallible(capture::is_recording); }, as_bool);
}

uint64_t palavo_palavohotkeys_note_sleep_wake(uint64_t handle)
{
    return hotkeys_async<bool>(handle, ReturnKind::i8, std::nullopt, [] { return infallible(capture::note_sleep_wake); }, as_bool);
}

uint64_t palavo_palavohotkeys_prewarm_recording(uint64_t handle)
{
    return hotkeys_async<void>(handle, ReturnKind::void_, std::nullopt, [] { return capture::prewarm_recording(); }, no_value<>);
}

// Passes no session id, so the file is not compared with any session's retained audio. The path
// may carry a "cloud:" or "hq:" prefix, which the file pass takes off.
uint64_t palavo_palavohotkeys_transcribe_file(uint64_t handle, PalavoBuffer path)
{
    auto lifted = lift_string_arg("path", path);
    auto failure = failure_of(lifted);
    return hotkeys_async<PlTranscription>(handle, ReturnKind::buffer, std::move(failure),
        [value = lifted.value_or("")] { return capture::transcribe_session_file_with_identity(value, std::nullopt); },
        [](PlTranscription const& value) { return as_buffer(value); });
}

// Unlike `transcribe_file`, this names the session as well, and the pass refuses a path that is
// not that session's retained audio.
uint64_t palavo_palavohotkeys_transcribe_take(uint64_t handle, PalavoBuffer session_id, PalavoBuffer path)
{
    auto session = lift_string_arg("session_id", session_id);
    auto lifted = lift_string_arg("path", path);
    // One failure is kept, in the order handle, session id, path. The defaults in the lambda below
    // only stand where a failure has been recorded.
    auto failure = failure_of(session);
    if (!failure)
        failure = failure_of(lifted);
    return hotkeys_async<PlTranscription>(handle, ReturnKind::buffer, std::move(failure),
        [session = session.value_or(""), value = lifted.value_or("")] { return capture::transcribe_session_file_with_identity(value, session); },
        [](PlTranscription const& value) { return as_buffer(value); });
}

// An empty buffer comes back when an argument is bad, with the reason in `status`. A session
// without audio is no failure: it succeeds with a lowered empty optional.
PalavoBuffer palavo_palavohotkeys_session_audio_path(uint64_t handle, PalavoBuffer session_id, PalavoCallStatus* status)
{
    auto session = session_of(handle, session_id, status);
    if (!session)
        return {};
    set_success(status);
    return lower(capture::session_audio_path(*session));
}

PalavoBuffer palavo_palavohotkeys_last_session_audio_path(uint64_t handle, PalavoCallStatus* status)
{
    if (!self_ok(handle, status))
        return {};
    set_success(status);
    return lower(capture::last_session_audio_path());
}

// Synchronous: the calling thread is held until the clip has been cut and written, or has failed.
PalavoBuffer palavo_palavohotkeys_word_audio_clip(uint64_t handle, PalavoBuffer session_id, uint64_t capture_epoch, uint64_t sample_start,
    uint64_t sample_end, uint32_t pad_ms, PalavoCallStatus* status)
{
    auto session = session_of(handle, session_id, status);
    if (!session)
        return {};
    // The window is half-open, from `sample_start` up to but not including `sample_end`, and takes
    // its own copy of the session id.
    capture::ClipWindow window { *session, capture_epoch, sample_start, sample_end, pad_ms };
    return call_sync<PalavoBuffer>(
        status,
        [&]() -> PlResult<std::string> {
            // Two results are nested here. The outer one says whether the runtime could run the
            // task and is translated to a bridge error; the inner one is the clip's own result and
            // is passed on as it is.
            auto done = palavo::runtime::ApplicationRuntime::global().block_on(capture::word_audio_clip(std::move(window)));
            if (!done)
                return std::unexpected(from_runtime_failure(done.error()));
            return std::move(*done);
        },
        [](std::string const& path) { return lower(path); });
}

// `seconds` is captured by value because the lambda is handed to `make_async` and must not refer
// to this call's frame.
uint64_t palavo_palavohotkeys_calibrate_energy(uint64_t handle, uint32_t seconds)
{
    return hotkeys_async<PlEnergyCalibrationReport>(handle, ReturnKind::buffer, std::nullopt, [seconds] { return capture::calibrate_energy(seconds); },
        [](PlEnergyCalibrationReport const& value) { return as_buffer(value); });
}

uint64_t palavo_palavohotkeys_admission_readiness(uint64_t handle)
{
    return hotkeys_async<PlAdmissionReadiness>(handle, ReturnKind::buffer, std::nullopt, [] { return capture::admission_readiness(); },
        [](PlAdmissionReadiness const& value) { return as_buffer(value); });
}

// The snapshot can fail, for instance without an audio host, so it goes through `call_sync`, which
// receives the whole `PlResult`.
PalavoBuffer palavo_audio_input_snapshot(PalavoCallStatus* status)
{
    return call_sync<PalavoBuffer>(status, [] { return capture::audio_input_snapshot(); },
        [](PlAudioInputSnapshot const& value) { return lower(value); });
}

// The check has no error result, so the status is set to success whatever the answer; a missing
// permission is a plain 0.
int8_t palavo_mic_permission_granted(PalavoCallStatus* status)
{
    auto granted = capture::mic_permission_granted();
    set_success(status);
    return granted ? 1 : 0;
}

// As with the check, a refusal is 0 with a successful status, never an error.
int8_t palavo_request_mic_permission(PalavoCallStatus* status)
{
    auto granted = capture::request_mic_permission();
    set_success(status);
    return granted ? 1 : 0;
}

} // extern "C"
