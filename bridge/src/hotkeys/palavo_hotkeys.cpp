// The hotkey-runtime and listener-slot methods of `PalavoHotkeys`.
#include "hotkeys.h"

#include <palavo/hotkeys/listener.h>

#include "agent/delivery_forwarder.h"
#include "hotkeys/dispatch.h"
#include "hotkeys/slots.h"

namespace palavo::bridge {

// Passes the awaitable on without awaiting it; the caller has to await it and read the PlResult to
// learn whether the start worked.
boost::asio::awaitable<PlResult<void>> PalavoHotkeys::start() { return start_hotkey_runtime(); }

void PalavoHotkeys::stop() { stop_hotkey_runtime(); }

bool PalavoHotkeys::is_active() { return hotkey_runtime_active(); }

// The qualification is needed: inside the member an unqualified name would find the member itself
// and recurse without end.
bool PalavoHotkeys::rearm_after_permission_grant() { return bridge::rearm_after_permission_grant(); }

// The listener goes into the shared slot, and the event forwarder holds that slot and not a
// listener, so a replacement needs no restart of the forwarder.
void PalavoHotkeys::set_listener(std::shared_ptr<TranscriptionListener> listener) { shared_listener()->set(std::move(listener)); }

void PalavoHotkeys::set_app_action_listener(std::shared_ptr<AppActionListener> listener)
{
    // Copied and not moved, because the pointer is used again below. Storing it first means that a
    // change arriving meanwhile already finds the new listener.
    shared_app_action_listener().set(listener);
    // Brings a new listener up to date without waiting for the next change; a null pointer clears
    // the slot and skips the call.
    if (listener)
        listener->on_max_approvals_changed();
}

void PalavoHotkeys::set_agent_delivery_listener(std::shared_ptr<AgentDeliveryListener> listener)
{
    shared_delivery_listener().set(std::move(listener));
}

void PalavoHotkeys::set_assistive_target_thread(std::optional<std::string> backend_id)
{
    controller_extensions().set_assistive_target_thread(current_controller(), std::move(backend_id));
}

bool PalavoHotkeys::cancel_voice_turn(std::string const& thread_id) { return controller_extensions().cancel_agent_delivery_turn(thread_id); }

PlResult<bool> PalavoHotkeys::reserve_idle_restart() { return bridge::reserve_idle_restart(); }

std::string PalavoHotkeys::idle_restart_directory() { return bridge::idle_restart_directory(); }

bool PalavoHotkeys::is_formatting_available() { return bridge::is_formatting_available(); }

} // namespace palavo::bridge
