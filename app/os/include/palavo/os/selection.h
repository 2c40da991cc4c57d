// What the user had selected in the application they were working in, and
// which application that was: the selection through the desktop's selection
// service with a synthetic Command+C (Control+C) fallback through the
// clipboard, and the "effective" frontmost application, which is the one in
// front just before Palavo's own window came up. Every call blocks (sleeps,
// polling); run them off the async runtime's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/os/desktop.h>

namespace palavo::os {

struct AssistiveContext {
    std::optional<std::string> app_name;
    std::optional<std::string> selected_text;
    bool operator==(AssistiveContext const&) const = default;
};

struct CapturedAssistiveContext {
    AssistiveContext context;
    std::optional<std::vector<std::uint8_t>> image_png;
};

struct TimedFrontmostApp {
    std::string name;
    DesktopClock::time_point captured_at;
};

struct EffectiveFrontmost {
    std::optional<std::string> name;
    bool used_prior { false };
};

inline constexpr std::size_t default_assistive_max_chars = 20000;
inline constexpr std::chrono::milliseconds default_copy_delay { 150 };
// How long a foreign application seen in front still counts.
inline constexpr std::chrono::seconds foreign_frontmost_ttl { 3 };

// On when unset, not Unicode, or anything but "0", "false", "no", "off"
// (lower-cased, not trimmed).
bool env_flag(std::string_view name);

std::optional<std::string> normalized_app_name(std::optional<std::string_view> name);
bool is_palavo_app(std::string_view name);
EffectiveFrontmost resolve_effective_frontmost_app(std::optional<std::string_view> current, std::optional<std::string_view> prior);

// Trimmed; none when blank; cut to `max_chars` characters plus "…" (0: no limit).
std::optional<std::string> get_selected_text(Desktop& desktop, std::size_t max_chars);
std::optional<std::uint64_t> get_selected_text_length(Desktop& desktop);

std::optional<std::string> nsworkspace_frontmost_app_name(Desktop& desktop);
std::optional<std::string> current_frontmost_app_name(Desktop& desktop);

AssistiveContext capture_assistive_context(Desktop& desktop);
AssistiveContext capture_assistive_context_with_prior_frontmost(Desktop& desktop, std::optional<std::string_view> prior);
CapturedAssistiveContext capture_assistive_context_with_image_with_prior_frontmost(Desktop& desktop,
    std::optional<std::string_view> prior);
AssistiveContext capture_frontmost_app_only(Desktop& desktop);
AssistiveContext capture_frontmost_app_only_with_prior_frontmost(Desktop& desktop, std::optional<std::string_view> prior);

bool activate_app_by_name(Desktop& desktop, std::string_view name);
// Polls the frontmost application (5 ms doubling to 40 ms) until it is `name`;
// a zero timeout checks once.
bool wait_for_frontmost_app(Desktop& desktop, std::string_view name, std::chrono::milliseconds timeout);

// Forgets the last foreign frontmost application (tests).
void reset_last_foreign_frontmost();

} // namespace palavo::os
