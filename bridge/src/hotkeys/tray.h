// `PalavoTrayStatus`: connects the process's tray status store to the shell.
// Repeated snapshots are dropped, every forwarded change is numbered, and the
// listener, the last forwarded snapshot and the counter are process-wide, so
// any number of handles see one status stream.
#pragma once

#include <memory>

#include <palavo/os/tray_status.h>

#include "hotkeys/listeners.h"

namespace palavo::bridge {

// Registers `publish_tray_status` as the store's sink (again on every call).
void install_sink();
void publish_tray_status(os::TrayStatusSnapshot snapshot);
PlTrayStatusPayload payload_from_status(os::TrayStatusSnapshot const& snapshot, std::uint64_t generation);
// The store's current snapshot with the counter's current value.
PlTrayStatusPayload current_payload();
TrayStatusListenerSlot& shared_tray_status_listener();

class PalavoTrayStatus final : public FfiObject {
public:
    PalavoTrayStatus();
    void set_listener(std::shared_ptr<TrayStatusListener> listener);
    PlTrayStatusPayload current_status();
};

} // namespace palavo::bridge
