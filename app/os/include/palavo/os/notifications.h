// User notifications over the session bus (org.freedesktop.Notifications),
// and the onboarding markers in the configuration directory.
//
// The notification centre is the session bus: without one a toast is logged
// as skipped. A Notify call is sent without waiting for a reply, so a silent
// or absent notification service never blocks the caller.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/os/desktop.h>

namespace palavo::os {

// One private connection to a session bus; thread-safe.
class NotificationCenter {
public:
    // The bus at `address` (a D-Bus address), or the session bus of
    // DBUS_SESSION_BUS_ADDRESS when none is given; none when it cannot be reached.
    static std::shared_ptr<NotificationCenter> connect(std::optional<std::string> address = std::nullopt);
    ~NotificationCenter();
    // Sends Notify("Palavo", 0, "", title, body, [], {}, -1); false when the
    // message could not be queued.
    bool post(std::string_view title, std::string_view body);

    struct State;

private:
    explicit NotificationCenter(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// The process-wide centre, connected once at first use; none without a bus.
std::shared_ptr<NotificationCenter> notification_center();
// Posts through `center`, or logs "Notification skipped (no app bundle): T — B".
void notify_through(NotificationCenter* center, std::string_view title, std::string_view body);
void notify(std::string_view title, std::string_view body);

// Whether the accessibility bus answers org.a11y.Bus.GetAddress on the session bus.
bool accessibility_bus_answers(std::chrono::milliseconds timeout);

// Onboarding.
inline constexpr unsigned max_onboarding_step = 8;

std::filesystem::path setup_done_path();
std::filesystem::path onboarding_progress_path();
unsigned load_onboarding_progress();
// The step a progress file's content names (0 to 8).
unsigned parse_onboarding_progress(std::string_view content);
void save_onboarding_progress(unsigned step);
void mark_onboarding_done();
// Whether the executable runs from an application bundle (".app/Contents/MacOS/" in its path).
bool current_runtime_is_app_bundle();
bool should_show_onboarding();
// The same decision with the bundle test and the permission reading given.
bool should_show_onboarding(bool app_bundle, std::function<PermissionStatus(Permission)> const& permission);

} // namespace palavo::os
