#include <palavo/os/selection.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include <palavo/base/guarded.h>
#include <palavo/base/env.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/whole_number.h>
#include <palavo/os/clipboard.h>

namespace palavo::os {

namespace {

constexpr std::string_view log_target = "palavo::selection";

Guarded<std::optional<TimedFrontmostApp>>& foreign_frontmost()
{
    static Guarded<std::optional<TimedFrontmostApp>> instance;
    return instance;
}

std::uint64_t env_number(std::string_view name, std::uint64_t fallback)
{
    auto value = env_utf8(name);
    if (!value)
        return fallback;
    return whole_number<std::uint64_t>(*value).value_or(fallback);
}

std::string debug_name(std::optional<std::string> const& name)
{
    return name ? fmt::format("Some(\"{}\")", *name) : std::string("None");
}

void store_foreign(std::string const& name, DesktopClock::time_point now)
{
    foreign_frontmost().set(TimedFrontmostApp { name, now });
}

std::optional<std::string> recent_foreign(DesktopClock::time_point now)
{
    return foreign_frontmost().with([now](std::optional<TimedFrontmostApp>& entry) -> std::optional<std::string> {
        if (!entry)
            return std::nullopt;
        if (now - entry->captured_at > foreign_frontmost_ttl) {
            entry.reset();
            return std::nullopt;
        }
        return entry->name;
    });
}

} // namespace

bool env_flag(std::string_view name)
{
    auto value = env_utf8(name);
    if (!value)
        return true;
    auto lower = ascii_lower(*value);
    return !(lower == "0" || lower == "false" || lower == "no" || lower == "off");
}

std::optional<std::string> normalized_app_name(std::optional<std::string_view> name)
{
    return trimmed_non_empty(name);
}

bool is_palavo_app(std::string_view name) { return iequals_ascii(trim(name), "palavo"); }

EffectiveFrontmost resolve_effective_frontmost_app(std::optional<std::string_view> current, std::optional<std::string_view> prior)
{
    auto now_name = normalized_app_name(current);
    auto prior_name = normalized_app_name(prior);
    if (prior_name && is_palavo_app(*prior_name))
        prior_name.reset();
    if (!now_name && prior_name)
        return { std::move(prior_name), true };
    if (now_name && is_palavo_app(*now_name) && prior_name)
        return { std::move(prior_name), true };
    return { std::move(now_name), false };
}

std::optional<std::string> get_selected_text(Desktop& desktop, std::size_t max_chars)
{
    auto text = desktop.selected_text();
    if (!text)
        return std::nullopt;
    auto trimmed = trim(*text);
    if (trimmed.empty())
        return std::nullopt;
    return cut_to_chars(trimmed, max_chars);
}

std::optional<std::uint64_t> get_selected_text_length(Desktop& desktop) { return desktop.selected_text_length(); }

std::optional<std::string> nsworkspace_frontmost_app_name(Desktop& desktop)
{
    return normalized_app_name(desktop.frontmost_app_name());
}

std::optional<std::string> current_frontmost_app_name(Desktop& desktop) { return nsworkspace_frontmost_app_name(desktop); }

AssistiveContext capture_frontmost_app_only_with_prior_frontmost(Desktop& desktop, std::optional<std::string_view> prior)
{
    if (!env_flag("ASSISTIVE_CONTEXT_ENABLED"))
        return {};
    std::optional<std::string> current;
    if (env_flag("ASSISTIVE_CONTEXT_INCLUDE_APP"))
        current = nsworkspace_frontmost_app_name(desktop);
    auto const now = desktop.now();
    if (current && !is_palavo_app(*current))
        store_foreign(*current, now);
    std::optional<std::string> candidate = normalized_app_name(prior);
    if (candidate && is_palavo_app(*candidate))
        candidate.reset();
    if (!candidate)
        candidate = recent_foreign(now);
    auto effective = resolve_effective_frontmost_app(current, candidate);
    if (effective.name && is_palavo_app(*effective.name))
        effective.name.reset();
    return AssistiveContext { std::move(effective.name), std::nullopt };
}

AssistiveContext capture_frontmost_app_only(Desktop& desktop) { return capture_frontmost_app_only_with_prior_frontmost(desktop, std::nullopt); }

CapturedAssistiveContext capture_assistive_context_with_image_with_prior_frontmost(Desktop& desktop,
    std::optional<std::string_view> prior)
{
    if (!env_flag("ASSISTIVE_CONTEXT_ENABLED"))
        return {};
    auto const max_chars = env_number("ASSISTIVE_CONTEXT_MAX_CHARS", default_assistive_max_chars);
    bool const include_app = env_flag("ASSISTIVE_CONTEXT_INCLUDE_APP");
    auto const copy_delay = std::chrono::milliseconds(
        std::min<std::uint64_t>(env_number("ASSISTIVE_CONTEXT_COPY_DELAY_MS", std::uint64_t(default_copy_delay.count())), 60'000));
    std::optional<std::string> current;
    if (include_app)
        current = nsworkspace_frontmost_app_name(desktop);
    auto effective = resolve_effective_frontmost_app(current, prior);
    CapturedAssistiveContext result;
    result.context.app_name = effective.name;
    if (effective.name && is_palavo_app(*effective.name)) {
        log::debug(log_target, "Assistive context: frontmost is Palavo, skipping selection capture");
        return result;
    }
    if (effective.used_prior && effective.name) {
        if (activate_app_by_name(desktop, *effective.name)) {
            auto const wait = std::clamp(copy_delay, std::chrono::milliseconds(80), std::chrono::milliseconds(200));
            if (!wait_for_frontmost_app(desktop, *effective.name, wait))
                log::debug(log_target, "Assistive context: focus did not confirm on '{}' within {}ms; proceeding best-effort",
                    *effective.name, wait.count());
        } else {
            log::debug(log_target, "Assistive context: prior app activation failed before selection capture");
        }
    }
    std::optional<std::string> selection = get_selected_text(desktop, max_chars);
    if (!selection) {
        if (!env_flag("ASSISTIVE_CONTEXT_COPY_FALLBACK")) {
            log::debug(log_target, "Assistive context: AX gave no selection for {}; Cmd+C fallback disabled by env", debug_name(effective.name));
        } else if (effective.name && is_terminal_app(*effective.name)) {
            // Control+C in a terminal interrupts the running job instead of copying.
            log::debug(log_target, "Assistive context: AX gave no selection for {}; no Cmd+C fallback in a terminal", debug_name(effective.name));
        } else {
            auto range = get_selected_text_length(desktop);
            log::debug(log_target, "Assistive context: AX gave no selection for {} (range len={}); trying Cmd+C fallback",
                debug_name(effective.name), range ? fmt::format("Some({})", *range) : std::string("None"));
            std::optional<ClipboardSnapshot> snapshot;
            if (auto captured = ClipboardSnapshot::capture(desktop))
                snapshot = std::move(*captured);
            std::optional<std::string> prior_text = snapshot ? snapshot->text : std::nullopt;
            auto const count_before = pasteboard_change_count(desktop);
            auto posted = simulate_key_event(desktop, key_code_c, true);
            if (posted) {
                desktop.sleep_for(std::chrono::milliseconds(10));
                posted = simulate_key_event(desktop, key_code_c, false);
            }
            if (!posted) {
                log::warn(log_target, "Assistive context: failed to simulate Cmd+C: {}", posted.error());
            } else {
                desktop.sleep_for(copy_delay);
                auto const count_after = pasteboard_change_count(desktop);
                if (count_before && count_after && *count_before == *count_after) {
                    log::debug(log_target, "Assistive context: pasteboard changeCount unchanged ({}); treating as no selection",
                        fmt::format("Some({})", *count_after));
                } else {
                    std::string copied;
                    if (auto text = desktop.clipboard_text(); text) {
                        if (*text)
                            copied = std::move(**text);
                    } else {
                        log::debug(log_target, "Assistive context: clipboard read failed: {}", text.error());
                    }
                    result.image_png = get_image_png_best_effort(desktop);
                    if (snapshot) {
                        if (auto restored = snapshot->restore(desktop); !restored)
                            log::debug(log_target, "Assistive context: clipboard restore failed: {}", restored.error());
                    }
                    std::string_view trimmed = trim(copied);
                    if ((!count_before || !count_after) && prior_text && trim(*prior_text) == trimmed) {
                        log::debug(log_target, "Assistive context: clipboard unchanged (changeCount unavailable); treating as no selection");
                        trimmed = {};
                    }
                    if (!trimmed.empty())
                        selection = cut_to_chars(trimmed, max_chars);
                }
            }
        }
    }
    result.context.selected_text = std::move(selection);
    log::debug(log_target, "Assistive context captured (app_present={}, selected_chars={}, image_present={})",
        result.context.app_name.has_value(), result.context.selected_text ? char_count(*result.context.selected_text) : 0,
        result.image_png.has_value());
    return result;
}

AssistiveContext capture_assistive_context_with_prior_frontmost(Desktop& desktop, std::optional<std::string_view> prior)
{
    return capture_assistive_context_with_image_with_prior_frontmost(desktop, prior).context;
}

AssistiveContext capture_assistive_context(Desktop& desktop) { return capture_assistive_context_with_prior_frontmost(desktop, std::nullopt); }

bool activate_app_by_name(Desktop& desktop, std::string_view name)
{
    auto trimmed = trim(name);
    if (trimmed.empty() || is_palavo_app(trimmed))
        return false;
    if (desktop.activate_app(trimmed)) {
        log::debug(log_target, "Activated paste target through NSRunningApplication app_name={}", trimmed);
        return true;
    }
    log::warn(log_target, "Paste target is not a running application app_name={}", trimmed);
    return false;
}

bool wait_for_frontmost_app(Desktop& desktop, std::string_view name, std::chrono::milliseconds timeout)
{
    auto wanted = trim(name);
    if (wanted.empty())
        return false;
    auto const deadline = desktop.now() + timeout;
    auto step = std::chrono::milliseconds(5);
    for (;;) {
        if (auto front = desktop.frontmost_app_name(); front && iequals_ascii(trim(*front), wanted))
            return true;
        auto const now = desktop.now();
        if (now >= deadline)
            return false;
        desktop.sleep_for(std::min<DesktopClock::duration>(deadline - now, step));
        step = std::min(step * 2, std::chrono::milliseconds(40));
    }
}

void reset_last_foreign_frontmost()
{
    foreign_frontmost().set(std::nullopt);
}

} // namespace palavo::os
