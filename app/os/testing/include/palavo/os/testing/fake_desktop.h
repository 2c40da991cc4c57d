// A scripted desktop for tests: state set by the test, every call recorded,
// failures injectable, time virtual (sleep_for moves the clock at once).
//
//   auto desktop = std::make_shared<FakeDesktop>();
//   desktop->set_clipboard_text("abc");
//   desktop->fail_key_posting("not allowed");
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <palavo/os/desktop.h>

namespace palavo::os::testing {

struct PostedKey {
    std::uint16_t key_code;
    bool down;
    bool shift;
    bool operator==(PostedKey const&) const = default;
};

class FakeDesktop : public Desktop {
public:
    FakeDesktop();

    // Script.
    void set_clipboard(ClipboardContent content);
    void set_clipboard_text(std::string text) { set_clipboard(ClipboardContent { std::move(text), std::nullopt }); }
    // Without a change count the desktop answers none.
    void set_change_count_available(bool available);
    void fail_clipboard_reads(std::optional<std::string> message);
    void fail_clipboard_writes(std::optional<std::string> message);
    void fail_key_posting(std::optional<std::string> message);
    // What a Command+C copies (as another application would): replaces the
    // clipboard on the key down; none leaves the clipboard alone.
    void on_copy(std::optional<ClipboardContent> copied);
    void set_frontmost(std::optional<std::string> name);
    void set_running_apps(std::vector<std::string> names);
    // Activation that names a running application brings it in front unless refused.
    void refuse_activation(bool refuse);
    void set_selected_text(std::optional<std::string> text, std::optional<std::uint64_t> length = std::nullopt);
    void set_permission(Permission permission, PermissionStatus status);
    // What a full-screen capture returns; none fails it.
    void set_screen(std::optional<ScreenImage> screen);
    // What a capture of the frontmost window returns; none: no window in front.
    void set_frontmost_capture(std::optional<ScreenImage> window);
    void advance(DesktopClock::duration duration);

    // Records.
    ClipboardContent clipboard() const;
    std::vector<PostedKey> posted_keys() const;
    std::vector<std::string> activations() const;
    std::vector<std::pair<std::string, std::string>> notifications() const;
    std::size_t clipboard_writes() const;
    std::vector<Permission> permission_requests() const;
    // Waits (real time, bounded) until at least `count` clipboard writes happened.
    bool wait_for_clipboard_writes(std::size_t count, std::chrono::milliseconds timeout) const;

    // Desktop.
    Result<std::optional<std::string>> clipboard_text() override;
    Result<std::optional<RgbaImage>> clipboard_image() override;
    Result<void> write_clipboard(ClipboardContent const& content) override;
    std::optional<std::int64_t> clipboard_change_count() override;
    Result<void> post_shortcut_key(std::uint16_t key_code, bool down, bool shift) override;
    PastePreflight synthetic_paste_preflight() override;
    std::optional<std::string> frontmost_app_name() override;
    bool activate_app(std::string_view name) override;
    std::optional<std::string> selected_text() override;
    std::optional<std::uint64_t> selected_text_length() override;
    PermissionStatus check_permission(Permission permission) override;
    void request_permission(Permission permission) override;
    Result<ScreenImage> capture_screen(CaptureRegion region) override;
    void notify(std::string_view title, std::string_view body) override;
    DesktopClock::time_point now() override;
    void sleep_for(DesktopClock::duration duration) override;

private:
    // One piece of state set or read under the lock.
    template<typename T, typename V>
    void set_locked(T& field, V value)
    {
        std::lock_guard lock(m_mutex);
        field = std::move(value);
    }
    template<typename T>
    T read_locked(T const& field) const
    {
        std::lock_guard lock(m_mutex);
        return field;
    }
    // A part of the clipboard, unless reads are made to fail.
    template<typename T>
    Result<T> read_clipboard(T const& part) const
    {
        std::lock_guard lock(m_mutex);
        if (m_read_failure)
            return err(ErrorKind::unavailable, "{}", *m_read_failure);
        return part;
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    ClipboardContent m_clipboard;
    std::int64_t m_change_count { 0 };
    bool m_change_count_available { true };
    std::optional<std::string> m_read_failure;
    std::optional<std::string> m_write_failure;
    std::optional<std::string> m_key_failure;
    std::optional<ClipboardContent> m_copy;
    std::optional<std::string> m_frontmost;
    std::vector<std::string> m_running;
    bool m_refuse_activation { false };
    std::optional<std::string> m_selected;
    std::optional<std::uint64_t> m_selected_length;
    std::map<Permission, PermissionStatus> m_permissions;
    std::vector<Permission> m_permission_requests;
    std::optional<ScreenImage> m_screen;
    std::optional<ScreenImage> m_frontmost_capture;
    std::vector<PostedKey> m_keys;
    std::vector<std::string> m_activations;
    std::vector<std::pair<std::string, std::string>> m_notifications;
    std::size_t m_writes { 0 };
    DesktopClock::time_point m_now;
};

// A desktop whose synthetic-event permissions the test sets.
class PermissionDesktop final : public FakeDesktop {
public:
    PastePreflight synthetic_paste_preflight() override { return { post_events.load(), accessibility.load() }; }
    std::atomic<bool> post_events { true };
    std::atomic<bool> accessibility { true };
};

} // namespace palavo::os::testing
