// The desktop the system works in: the clipboard, synthetic shortcut keys, the
// frontmost application and its selection, permission checks and user
// notifications. One abstract class so that the clipboard, selection and
// delivery logic run the same over the X11 session and over a scripted fake:
//
//   auto desktop = palavo::os::make_x11_desktop();
//   auto text = desktop->clipboard_text();           // Result<optional<string>>
//
// Contracts every implementation keeps:
// - No call blocks without bound: a clipboard conversion ends within about a
//   second (also when the owner never answers or trickles its data), key
//   posting and window queries are single round trips.
// - Clipboard content is bounded: text and images of at most
//   `clipboard_max_bytes` ("clipboard content exceeds 16 MiB"), images of at
//   most `clipboard_max_pixels`; larger content is refused before it is read.
// - Calls may come from any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::os {

using DesktopClock = std::chrono::steady_clock;

inline constexpr std::size_t clipboard_max_bytes = 16u << 20;
inline constexpr std::uint64_t clipboard_max_pixels = 64u << 20;
inline constexpr std::string_view clipboard_too_large = "clipboard content exceeds 16 MiB";

// An image as RGBA, 8 bits a channel, rows top to bottom without padding.
struct RgbaImage {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    std::vector<std::uint8_t> rgba;
    bool operator==(RgbaImage const&) const = default;
};

// What the clipboard offers: text, an image, both or nothing.
struct ClipboardContent {
    std::optional<std::string> text;
    std::optional<RgbaImage> image;
    bool empty() const { return !text && !image; }
};

// A picture of the screen: RGBA, 8 bits a channel, rows `stride` bytes apart
// (at least width × 4, the rest of a row is padding).
struct ScreenImage {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    std::size_t stride { 0 };
    std::vector<std::uint8_t> pixels;
    bool operator==(ScreenImage const&) const = default;
};

// The whole screen, or the window of the application in front.
enum class CaptureRegion : std::uint8_t { full, frontmost };

// Key codes of the macOS virtual keys the system posts.
inline constexpr std::uint16_t key_code_c = 8;
inline constexpr std::uint16_t key_code_v = 9;

enum class Permission : std::uint8_t { accessibility, input_monitoring, screen_recording, microphone, speech_recognition };
enum class PermissionStatus : std::uint8_t { Granted = 0, Denied = 1, NotDetermined = 2 };
std::string_view permission_status_name(PermissionStatus status);

// The frontmost application's top-level window and its process.
struct FrontWindow {
    std::uint64_t window { 0 };
    std::optional<std::int32_t> pid;
    bool operator==(FrontWindow const&) const = default;
};

// Whether synthetic events may be posted and whether the accessibility tree
// is trusted, in that order.
struct PastePreflight {
    bool post_events { false };
    bool accessibility { false };
};

class Desktop : public std::enable_shared_from_this<Desktop> {
public:
    virtual ~Desktop() = default;

    // The clipboard's text; none when it holds no text. An error means the
    // clipboard could not be read (no display, the owner timed out, too large).
    virtual Result<std::optional<std::string>> clipboard_text() = 0;
    // The clipboard's image; none when it holds none.
    virtual Result<std::optional<RgbaImage>> clipboard_image() = 0;
    // Replaces the whole clipboard; empty content clears it.
    virtual Result<void> write_clipboard(ClipboardContent const& content) = 0;
    // A counter that changes whenever any application replaces the
    // clipboard; none when the desktop cannot tell.
    virtual std::optional<std::int64_t> clipboard_change_count() = 0;
    // Before the process quits: clipboard content this process owns goes to
    // the session's clipboard manager, where one runs; true when it took it.
    // A desktop whose clipboard outlives its writers has nothing to do.
    virtual bool hand_clipboard_to_manager() { return false; }

    // One key event of a Command shortcut (Control on X11) for a macOS key
    // code (`key_code_v`, `key_code_c`); `shift` adds Shift to the chord.
    virtual Result<void> post_shortcut_key(std::uint16_t key_code, bool down, bool shift) = 0;
    virtual PastePreflight synthetic_paste_preflight() = 0;

    // The name of the application in front; none when unknown or blank.
    virtual std::optional<std::string> frontmost_app_name() = 0;
    // The frontmost application's window and process; none when unknown.
    virtual std::optional<FrontWindow> frontmost_window() { return std::nullopt; }
    // Brings the first running application whose name equals `name` (trimmed,
    // ASCII case-insensitive) to the front; false when none matches or it refused.
    virtual bool activate_app(std::string_view name) = 0;
    // The selected text of the frontmost application as its accessibility
    // (or selection) service reports it, untrimmed; none when there is none.
    virtual std::optional<std::string> selected_text() = 0;
    // The length in characters of that selection; none when unknown.
    virtual std::optional<std::uint64_t> selected_text_length() = 0;

    // Reads a permission without prompting.
    virtual PermissionStatus check_permission(Permission permission) = 0;
    // Asks the system to prompt the user for a permission; a desktop whose
    // system has no such prompt does nothing.
    virtual void request_permission(Permission permission);

    // A picture of the region as it is on the screen now. Errors: kind
    // not_found when "frontmost" finds no window in front; any other kind
    // when no picture can be taken (no display, no capture service).
    virtual Result<ScreenImage> capture_screen(CaptureRegion region);

    // Shows a toast; never blocks on the notification service, never fails.
    virtual void notify(std::string_view title, std::string_view body) = 0;

    // The clock and the sleeps of the clipboard and selection logic (a fake
    // desktop runs them on virtual time).
    virtual DesktopClock::time_point now() { return DesktopClock::now(); }
    virtual void sleep_for(DesktopClock::duration duration);
};

// Forwards every call to an inner desktop; derive to change a few.
class DesktopWrapper : public Desktop {
public:
    explicit DesktopWrapper(std::shared_ptr<Desktop> inner)
        : m_inner(std::move(inner))
    {
    }
    Result<std::optional<std::string>> clipboard_text() override { return m_inner->clipboard_text(); }
    Result<std::optional<RgbaImage>> clipboard_image() override { return m_inner->clipboard_image(); }
    Result<void> write_clipboard(ClipboardContent const& content) override { return m_inner->write_clipboard(content); }
    std::optional<std::int64_t> clipboard_change_count() override { return m_inner->clipboard_change_count(); }
    bool hand_clipboard_to_manager() override { return m_inner->hand_clipboard_to_manager(); }
    Result<void> post_shortcut_key(std::uint16_t key_code, bool down, bool shift) override { return m_inner->post_shortcut_key(key_code, down, shift); }
    PastePreflight synthetic_paste_preflight() override { return m_inner->synthetic_paste_preflight(); }
    std::optional<std::string> frontmost_app_name() override { return m_inner->frontmost_app_name(); }
    std::optional<FrontWindow> frontmost_window() override { return m_inner->frontmost_window(); }
    bool activate_app(std::string_view name) override { return m_inner->activate_app(name); }
    std::optional<std::string> selected_text() override { return m_inner->selected_text(); }
    std::optional<std::uint64_t> selected_text_length() override { return m_inner->selected_text_length(); }
    PermissionStatus check_permission(Permission permission) override { return m_inner->check_permission(permission); }
    void request_permission(Permission permission) override { m_inner->request_permission(permission); }
    Result<ScreenImage> capture_screen(CaptureRegion region) override { return m_inner->capture_screen(region); }
    void notify(std::string_view title, std::string_view body) override { m_inner->notify(title, body); }
    DesktopClock::time_point now() override { return m_inner->now(); }
    void sleep_for(DesktopClock::duration duration) override { m_inner->sleep_for(duration); }

protected:
    Desktop& inner() { return *m_inner; }

private:
    std::shared_ptr<Desktop> m_inner;
};

// The X11 session named by DISPLAY. Creating it never fails: without a
// display every clipboard call fails, key posting fails and the queries
// answer none.
std::shared_ptr<Desktop> make_x11_desktop();

// The process-wide desktop, the X11 one made on first use unless one was
// installed before.
std::shared_ptr<Desktop> shared_desktop();
void install_shared_desktop(std::shared_ptr<Desktop> desktop);
// The library's shutdown: scheduled clipboard restores run now and are
// joined, then the process-wide desktop (when one was made) hands the
// clipboard it owns to the clipboard manager.
void settle_desktop_for_shutdown();

// Terminal emulators: the paste and copy shortcuts differ there (Control+C
// interrupts the running job).
bool is_terminal_app(std::string_view name);

} // namespace palavo::os
