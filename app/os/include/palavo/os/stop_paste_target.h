// Where a paste is meant to land, and the deferred insert that waits when it
// cannot land safely.
//
// A take's stop captures the target (the frontmost process, its focused
// element and that field's kind); the paste is made only while the same
// element still has the focus, and the user's clipboard is put back after it.
// Otherwise the text waits in the process-wide deferred-insert slot until
// the user's Paste Here:
//
//   auto target = StopPasteTarget::capture(a11y);
//   …
//   auto report = TRY(paste_to_stop_target(desktop, a11y, text, target, false, true, delay));
//   if (report.target_changed)
//       arm_deferred_insert(desktop, text);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/os/accessibility.h>
#include <palavo/os/desktop.h>

namespace palavo::os {

struct StopPasteTarget {
    std::optional<std::int32_t> pid;
    std::optional<AccessibleElement> element;
    FocusedInputField field { FocusedInputField::Unobserved };

    // Never fails; an application that does not answer costs at most a few
    // calls of `capture_call_timeout`.
    static StopPasteTarget capture(Accessibility& accessibility);
    // Captures `focus_settle_pause` apart (on the desktop's clock) until two
    // agree; the last one when the focus keeps moving.
    static StopPasteTarget settled(Desktop& desktop, Accessibility& accessibility);
    // The target process's application name equals `name` (both trimmed,
    // ASCII case ignored); false without a pid or a name.
    bool matches_app_name(Accessibility& accessibility, std::string_view name) const;

    bool operator==(StopPasteTarget const&) const = default;
};

struct StopPasteReport {
    bool target_changed { false };
    bool readable_at_stop { false };
    bool readable_at_paste { false };
    bool operator==(StopPasteReport const&) const = default;
};

enum class DeferredInsertOutcome : std::uint8_t { Pasted, Empty, Expired };
std::string_view as_str(DeferredInsertOutcome outcome);

inline constexpr std::chrono::seconds deferred_insert_lifetime { 120 };
// An application publishes a focus change to the accessibility service a
// moment after making it, so a capture right after the focus moved (Paste
// Here pressed as the user went back to a field, an application just brought
// to the front) can read the tree in between. `StopPasteTarget::settled`
// takes the reading two captures a pause apart agree on, at most this many.
inline constexpr int focus_settle_captures = 5;
inline constexpr std::chrono::milliseconds focus_settle_pause { 30 };
inline constexpr std::string_view deferred_insert_secure_refusal
    = "Select a non-password recipient before inserting. The transcript remains available.";
inline constexpr std::string_view deferred_insert_target_changed
    = "The text field changed. The transcript remains in Deferred Paste.";

// Whether a fresh capture no longer matches the stored target.
bool stop_paste_target_changed(Accessibility& accessibility, StopPasteTarget const& stored, StopPasteTarget const& fresh,
    bool allow_non_text);

std::optional<std::int32_t> frontmost_pid(Accessibility& accessibility);
std::optional<std::string> app_name(Accessibility& accessibility, std::int32_t pid);

// Pastes `text` into the target when it still has the focus; the report says
// `target_changed` when it moved (nothing pasted, the clipboard untouched or
// put back at once).
Result<StopPasteReport> paste_to_stop_target(Desktop& desktop, Accessibility& accessibility, std::string_view text,
    StopPasteTarget const& target, bool allow_non_text, bool restore, std::chrono::milliseconds restore_delay);

// Arms the slot with the text at the desktop's current instant (replacing an
// earlier entry); empty text: false, nothing changes.
bool arm_deferred_insert(Desktop& desktop, std::string_view text);
// Pastes the armed text into the focused field (Paste Here).
Result<DeferredInsertOutcome> deliver_deferred_insert(Desktop& desktop, Accessibility& accessibility, bool restore,
    std::chrono::milliseconds restore_delay);

struct DeferredInsertEntry {
    std::string text;
    DesktopClock::time_point armed_at;
    bool operator==(DeferredInsertEntry const&) const = default;
};
// What the slot holds, without taking it.
std::optional<DeferredInsertEntry> deferred_insert_entry();
// Empties the slot.
void clear_deferred_insert();

} // namespace palavo::os
