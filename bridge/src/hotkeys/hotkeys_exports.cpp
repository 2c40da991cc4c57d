// The exports of the hotkey runtime, the listener slots and the tray status.
#include <palavo/ffi.h>

#include <palavo/hotkeys/runtime_config.h>

#include <palavo/controller/recording_controller.h>

#include "agent/delivery_forwarder.h"
#include "config/palavo_config.h"
#include "export_calls.h"
#include "frame/frame.h"
#include "hotkeys.h"
#include "hotkeys/listeners.h"
#include "hotkeys/slots.h"
#include "hotkeys/tray.h"
#include "settings/whisper_models.h"

using namespace palavo::bridge;

namespace {

// For calls that return nothing and have no error of their own to report. The body runs to its end
// before success is written, so the shell never sees success for work that is still under way.
void unit_call(PalavoCallStatus* status, auto body)
{
    body();
    set_success(status);
}

// Hands the shell's listener `listener`, of the interface registered in
// `table`, to the runtime through `install`.
template<typename Object, typename VTable>
void set_host_listener(uint64_t handle, std::atomic<VTable const*> const& table, uint64_t listener, PalavoCallStatus* status,
    auto install)
{
    // A handle that can't be resolved ends the call before the listener is touched. self_of is
    // given the status for that case, so nothing is reported here, whereas a listener that fails
    // to lift is reported explicitly below.
    auto self = self_of<Object>(handle, status);
    if (!self)
        return;
    // Gets the atomic itself and not a loaded pointer. The shell has to register the interface's
    // table through the matching init function before it sets a listener.
    auto callback = lift_callback("listener", table, listener);
    if (!callback)
        return callback.error().report(status);
    // The callback is moved into the installed listener, which owns it from here on. Capturing by
    // reference is fine because unit_call runs the lambda before it returns.
    unit_call(status, [&] { install(*self, std::move(*callback)); });
}

// The settings surface reaches the live controller through these hooks; they
// are in place as soon as the library is loaded.
struct InstallConfigControllerHooks {
    // Nothing refers to the object by name; its constructor, run during static initialisation, is
    // its whole purpose. Removing the seemingly idle constant would leave the settings code
    // without its hooks.
    InstallConfigControllerHooks()
    {
        // Designated initialisers have to follow the order in which ConfigControllerHooks declares
        // its members, so a new hook goes in at its declared place.
        set_config_controller_hooks(ConfigControllerHooks {
            .refresh_live_controller_config = refresh_live_controller_config,
            .current_last_serving = palavo::controller::current_last_serving,
        });
        // A Whisper switch during a take waits for the take to go idle.
        set_take_in_progress_query(shared_take_in_progress);
    }
} const install_config_controller_hooks;

} // namespace

extern "C" {

void palavo_callback_init_pltranscriptionlistener(PalavoVTablePlTranscriptionListener const* vtable)
{
    // The release order makes the table's contents, written by the shell before this call, visible
    // to a thread that loads the pointer with acquire order. A relaxed store would not promise
    // that.
    transcription_listener_table().store(vtable, std::memory_order_release);
}

void palavo_callback_init_plappactionlistener(PalavoVTablePlAppActionListener const* vtable)
{
    app_action_listener_table().store(vtable, std::memory_order_release);
}

void palavo_callback_init_pltraystatuslistener(PalavoVTablePlTrayStatusListener const* vtable)
{
    tray_status_listener_table().store(vtable, std::memory_order_release);
}

uint64_t palavo_palavohotkeys_start(uint64_t handle)
{
    // This export has no status argument, so a bad handle can't be reported on the spot. Its error
    // is kept in `failure` and travels into the asynchronous call, where the shell meets it.
    auto self = borrow<PalavoHotkeys>("self", handle);
    std::optional<ArgFailure> failure;
    if (!self)
        failure = self.error();
    // value_or supplies a null object only when `failure` is filled, and make_async receives both
    // together. The last lambda turns the void result into an empty lowered value.
    return make_async<void>(ReturnKind::void_, std::move(failure), [self = self.value_or(nullptr)] { return self->start(); },
        [](auto const&...) { return LoweredValue {}; });
}

void palavo_palavohotkeys_stop(uint64_t handle, PalavoCallStatus* status)
{
    void_method<PalavoHotkeys>(handle, status, &PalavoHotkeys::stop);
}

int8_t palavo_palavohotkeys_is_active(uint64_t handle, PalavoCallStatus* status)
{
    // The bool of the method crosses as an int8_t, 1 for true and 0 for false, since the C surface
    // has no bool here.
    return scalar_method<int8_t, PalavoHotkeys>(handle, status, &PalavoHotkeys::is_active);
}

int8_t palavo_palavohotkeys_rearm_after_permission_grant(uint64_t handle, PalavoCallStatus* status)
{
    return scalar_method<int8_t, PalavoHotkeys>(handle, status, &PalavoHotkeys::rearm_after_permission_grant);
}

void palavo_palavohotkeys_set_listener(uint64_t handle, uint64_t listener, PalavoCallStatus* status)
{
    // The lambda is the only part that differs between listener kinds: it wraps the lifted
    // callback in the adapter for its interface and puts that into the slot.
    set_host_listener<PalavoHotkeys>(handle, transcription_listener_table(), listener, status,
        [](PalavoHotkeys& self, auto callback) { self.set_listener(host_transcription_listener(std::move(callback))); });
}

void palavo_palavohotkeys_set_app_action_listener(uint64_t handle, uint64_t listener, PalavoCallStatus* status)
{
    set_host_listener<PalavoHotkeys>(handle, app_action_listener_table(), listener, status,
        [](PalavoHotkeys& self, auto callback) { self.set_app_action_listener(host_app_action_listener(std::move(callback))); });
}

void palavo_palavohotkeys_set_agent_delivery_listener(uint64_t handle, uint64_t listener, PalavoCallStatus* status)
{
    set_host_listener<PalavoHotkeys>(handle, agent_delivery_listener_table(), listener, status,
        [](PalavoHotkeys& self, auto callback) {
            // The adapter class is visible from the delivery forwarder's header, so it is
            // constructed directly and not through a factory function as for the other listeners.
            self.set_agent_delivery_listener(std::make_shared<HostAgentDeliveryListener>(std::move(callback)));
        });
}

void palavo_palavohotkeys_set_assistive_target_thread(uint64_t handle, PalavoBuffer backend_id, PalavoCallStatus* status)
{
    // The id is optional, so the shell can pass "no target" as a value of its own, distinct from
    // an empty id.
    auto target = lift_arg<std::optional<std::string>>("backend_id", backend_id);
    void_method<PalavoHotkeys>(handle, status, &PalavoHotkeys::set_assistive_target_thread, target);
}

int8_t palavo_palavohotkeys_cancel_voice_turn(uint64_t handle, PalavoBuffer thread_id, PalavoCallStatus* status)
{
    auto thread = lift_string_arg("thread_id", thread_id);
    return scalar_method<int8_t, PalavoHotkeys>(handle, status, &PalavoHotkeys::cancel_voice_turn, thread);
}

int8_t palavo_palavohotkeys_reserve_idle_restart(uint64_t handle, PalavoCallStatus* status)
{
    // Returns 0 for a bad handle, and 0 also stands for a plain "no", so the caller has to look at
    // the status before it believes the value.
    auto self = self_of<PalavoHotkeys>(handle, status);
    if (!self)
        return 0;
    // The method yields a PlResult, not a bare bool, so it goes through call_sync, which has the
    // status at hand for an error, and the last lambda converts the successful value.
    return call_sync<int8_t>(status, [&] { return self->reserve_idle_restart(); }, [](bool value) { return int8_t(value ? 1 : 0); });
}

PalavoBuffer palavo_palavohotkeys_idle_restart_directory(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoHotkeys>(handle, status, &PalavoHotkeys::idle_restart_directory);
}

int8_t palavo_palavohotkeys_is_formatting_available(uint64_t handle, PalavoCallStatus* status)
{
    return scalar_method<int8_t, PalavoHotkeys>(handle, status, &PalavoHotkeys::is_formatting_available);
}

void palavo_set_agent_chooser_capture(int8_t active, PalavoCallStatus* status)
{
    // Any nonzero value switches the capture on. There is no handle: the setting belongs to the
    // process and not to one PalavoHotkeys object.
    unit_call(status, [&] { palavo::hotkeys::set_agent_gesture_capture(active != 0); });
}

uint64_t palavo_palavotraystatus_new(PalavoCallStatus* status) { return new_of<PalavoTrayStatus>(status); }

uint64_t palavo_palavotraystatus_clone(uint64_t handle, PalavoCallStatus* status) { return clone_of<PalavoTrayStatus>(handle, status); }

void palavo_palavotraystatus_free(uint64_t handle, PalavoCallStatus* status) { free_of<PalavoTrayStatus>(handle, status); }

void palavo_palavotraystatus_set_listener(uint64_t handle, uint64_t listener, PalavoCallStatus* status)
{
    set_host_listener<PalavoTrayStatus>(handle, tray_status_listener_table(), listener, status,
        [](PalavoTrayStatus& self, auto callback) { self.set_listener(host_tray_status_listener(std::move(callback))); });
}

PalavoBuffer palavo_palavotraystatus_current_status(uint64_t handle, PalavoCallStatus* status)
{
    // Lets the shell read the status whenever it asks, where the listener above only tells it when
    // a status is published.
    return buffer_method<PalavoTrayStatus>(handle, status, &PalavoTrayStatus::current_status);
}

} // extern "C"
