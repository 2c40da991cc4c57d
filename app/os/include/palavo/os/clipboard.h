// The clipboard operations of delivery: text and image reads, writes with a
// restore epoch, the snapshot of the user's clipboard taken before a paste and
// put back after it, and the synthetic paste itself.
//
//   auto epoch = TRY(set_clipboard_with_epoch(desktop, text));
//   TRY(paste_and_restore(desktop, "hello"));   // clipboard back ~250 ms later
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/os/desktop.h>

namespace palavo::os {

inline constexpr std::chrono::milliseconds default_restore_delay { 200 };

Result<std::string> get_clipboard(Desktop& desktop);
Result<void> set_clipboard(Desktop& desktop, std::string_view text);
// Writes text and returns the epoch that identifies this write; empty text
// changes nothing and returns the current epoch.
Result<std::uint64_t> set_clipboard_with_epoch(Desktop& desktop, std::string_view text);
std::uint64_t current_clipboard_epoch();
std::optional<std::int64_t> pasteboard_change_count(Desktop& desktop);
// The clipboard image as PNG; none on any failure.
std::optional<std::vector<std::uint8_t>> get_image_png_best_effort(Desktop& desktop);

struct ClipboardSnapshot {
    std::optional<std::string> text;
    std::optional<RgbaImage> image;

    static Result<ClipboardSnapshot> capture(Desktop& desktop);
    Result<void> restore(Desktop& desktop) const;
    bool is_empty() const { return !text && !image; }
};

// Puts the snapshot back after `delay` unless a newer text write happened
// since `paste_epoch`, on a thread of its own that keeps the desktop alive.
void schedule_clipboard_restore(Desktop& desktop, ClipboardSnapshot snapshot, std::uint64_t paste_epoch,
    std::chrono::milliseconds delay);
// Runs every scheduled restore now, without its delay, and joins its thread:
// the library's shutdown (and the process's exit) leaves none running.
void finish_clipboard_restores();

// One key event of Command+`key_code` (Control on X11).
Result<void> simulate_key_event(Desktop& desktop, std::uint16_t key_code, bool down, bool shift = false);
// V down, 10 ms, V up; `shift` for terminals (Control+Shift+V).
Result<void> simulate_cmd_v(Desktop& desktop, bool shift = false);

Result<void> paste_text_smart(Desktop& desktop, std::string_view text, bool restore);
Result<void> paste_and_restore(Desktop& desktop, std::string_view text);
PastePreflight synthetic_paste_preflight(Desktop& desktop);

// RESTORE_CLIPBOARD_DELAY_MS, else 200 ms.
std::chrono::milliseconds restore_clipboard_delay();

// The number of characters (code points) of UTF-8 text; an ill-formed
// sequence counts as one.
std::size_t char_count(std::string_view text);
// The first `max_chars` characters with "…" appended when the text is longer;
// 0 keeps everything.
std::string cut_to_chars(std::string_view text, std::size_t max_chars);

} // namespace palavo::os
