// Where a transcript goes when the controller hands it out: a pure decision
// over the facts gathered just before the hand-off, plus the guard that
// recognises shell commands so they are never pasted into a terminal unasked.
#pragma once

#include <palavo/config/settings/settings_types.h>
#include <palavo/os/focused_input_field.h>
#include <palavo/os/desktop.h>
#include <palavo/os/notifications.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace palavo::controller {

using os::FocusedInputField;

enum class DeliveryIntent : std::uint8_t { AgentVoice, OrientDictation, OrientFormat, NotesOnly, OverlayToAgent, OverlayInsert };
enum class DeliveryRoute : std::uint8_t { AgentComposer, ClipboardPaste, DeferredInsert, ArchiveOnly, ClipboardHold };

std::string_view as_str(DeliveryIntent intent); // "agent_voice", "orient_dictation", …
std::string_view as_str(DeliveryRoute route);   // "agent_composer", "clipboard_paste", …

struct DeliveryRouteInput {
    bool has_text = false;
    bool no_speech = false;
    bool terminal = false;
    FocusedInputField field = FocusedInputField::Unobserved;
    bool looks_executable = false;
    bool live_stream_session = false;
    bool quality_commit_pending = false;
    bool paste_into_self = false;
    config::PasteMode paste_mode = config::PasteMode::Safe;
};

struct DeliveryDecision {
    std::string_view reason; // a static snake_case code
    DeliveryRoute route = DeliveryRoute::ArchiveOnly;
    friend bool operator==(DeliveryDecision const&, DeliveryDecision const&) = default;
};

DeliveryDecision resolve_delivery_route(DeliveryIntent intent, DeliveryRouteInput const& input);

// "delivery_route: intent=… route=… reason=… target=…" ("-" without a target).
std::string format_delivery_route_line(DeliveryIntent intent, DeliveryDecision const& decision, std::optional<std::string_view> target);

// The executable-content guard.
bool looks_executable(std::string_view text);
bool starts_with_command(std::span<std::string_view const> words);
bool command_follows(std::string_view line, char separator);
// A backtick-quoted piece that starts with a command.
bool has_shell_construct(std::string_view line);
bool is_env_assignment(std::string_view word);
bool word_in(std::span<std::string_view const> list, std::string_view word);

struct PasteTarget {
    bool terminal = false;
    FocusedInputField field = FocusedInputField::Unobserved;
    friend bool operator==(PasteTarget const&, PasteTarget const&) = default;
};

// Reads the kind of field that has the keyboard focus in the frontmost application.
using FocusedFieldReader = std::function<FocusedInputField()>;

// The frontmost application (unless it is Palavo itself or has no name) decides
// the terminal flag and the field is read; otherwise the fallback name decides
// the terminal flag and the field is Unobserved.
PasteTarget observe_paste_target(os::Desktop& desktop, std::optional<std::string_view> fallback, FocusedFieldReader const& focused_field);

// The user-facing notice of a held paste; none unless the route holds it.
std::optional<std::string_view> paste_hold_notice(DeliveryDecision const& decision);
// Logs the hold and posts the notification "Palavo deferred the paste"
// through the desktop.
void announce_paste_hold(os::Desktop& desktop, std::string_view message);

} // namespace palavo::controller
