#include <palavo/os/clipboard.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <palavo/base/env.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/whole_number.h>

#include <palavo/os/png_codec.h>

namespace palavo::os {

namespace {

constexpr std::string_view log_target = "palavo::clipboard";

// Text writes made here and restores are serialised by this mutex; the
// counter names the latest write so a late restore can tell it is stale.
struct Epoch {
    std::mutex mutex;
    std::uint64_t value { 0 };
};

Epoch& epoch()
{
    static Epoch instance;
    return instance;
}

// The restore threads not joined yet. A thread waits out its delay in short
// sleeps so that `hurry` cuts it short; the registry is made after the epoch
// and so goes first at exit, joining what still runs.
struct Restores {
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex;
    std::vector<Running> running;
    std::atomic<bool> hurry { false };

    Restores() { epoch(); }
    ~Restores() { finish(); }

    // Under `mutex`: joins the threads that ended.
    void reap()
    {
        std::erase_if(running, [](Running& r) {
            if (!r.done->load())
                return false;
            r.thread.join();
            return true;
        });
    }

    void finish()
    {
        hurry = true;
        for (;;) {
            std::vector<Running> joining;
            {
                std::lock_guard lock(mutex);
                joining.swap(running);
            }
            if (joining.empty())
                break;
            for (auto& r : joining)
                r.thread.join();
        }
        hurry = false;
    }
};

Restores& restores()
{
    static Restores instance;
    return instance;
}

constexpr DesktopClock::duration restore_wait_slice = std::chrono::milliseconds(20);

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

} // namespace

std::size_t char_count(std::string_view text)
{
    std::size_t count = 0;
    for (unsigned char c : text)
        count += !is_continuation(c);
    return count;
}

std::string cut_to_chars(std::string_view text, std::size_t max_chars)
{
    if (max_chars == 0)
        return std::string(text);
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(text[i])))
            continue;
        if (seen == max_chars)
            return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
        ++seen;
    }
    return std::string(text);
}

std::uint64_t current_clipboard_epoch()
{
    std::lock_guard lock(epoch().mutex);
    return epoch().value;
}

Result<std::string> get_clipboard(Desktop& desktop)
{
    auto text = desktop.clipboard_text();
    if (!text)
        return std::unexpected(std::move(text.error()).context("Failed to get clipboard text"));
    if (!*text)
        return err("Failed to get clipboard text: the clipboard holds no text");
    log::debug(log_target, "Retrieved clipboard content ({} chars)", char_count(**text));
    return std::move(**text);
}

Result<void> set_clipboard(Desktop& desktop, std::string_view text)
{
    auto written = set_clipboard_with_epoch(desktop, text);
    if (!written)
        return std::unexpected(std::move(written.error()));
    return {};
}

Result<std::uint64_t> set_clipboard_with_epoch(Desktop& desktop, std::string_view text)
{
    if (text.empty()) {
        log::warn(log_target, "Attempted to set clipboard with empty text");
        return current_clipboard_epoch();
    }
    std::lock_guard lock(epoch().mutex);
    auto written = desktop.write_clipboard(ClipboardContent { std::string(text), std::nullopt });
    if (!written)
        return std::unexpected(std::move(written.error()).context("Failed to set clipboard text"));
    ++epoch().value;
    log::debug(log_target, "Clipboard set successfully ({} chars)", char_count(text));
    return epoch().value;
}

std::optional<std::int64_t> pasteboard_change_count(Desktop& desktop) { return desktop.clipboard_change_count(); }

std::optional<std::vector<std::uint8_t>> get_image_png_best_effort(Desktop& desktop)
{
    auto image = desktop.clipboard_image();
    if (!image || !*image)
        return std::nullopt;
    auto png = encode_png(**image);
    if (!png)
        return std::nullopt;
    return std::move(*png);
}

Result<ClipboardSnapshot> ClipboardSnapshot::capture(Desktop& desktop)
{
    // A read that fails (no display, an owner that timed out, content over the
    // cap) fails the capture: restoring a partial snapshot would replace what
    // the user had with something else.
    ClipboardSnapshot snapshot;
    auto text = TRY(desktop.clipboard_text());
    if (text) {
        log::debug(log_target, "Captured clipboard text ({} chars)", char_count(*text));
        snapshot.text = std::move(*text);
    }
    auto image = TRY(desktop.clipboard_image());
    if (image) {
        log::debug(log_target, "Captured clipboard image");
        snapshot.image = std::move(*image);
    }
    return snapshot;
}

Result<void> ClipboardSnapshot::restore(Desktop& desktop) const
{
    if (is_empty()) {
        TRY(with_context(desktop.write_clipboard({}), "Failed to restore empty clipboard"));
        log::debug(log_target, "Restored empty clipboard");
        return {};
    }
    auto written = desktop.write_clipboard(ClipboardContent { text, image });
    if (!written)
        return std::unexpected(std::move(written.error()).context(text ? "Failed to restore clipboard text" : "Failed to restore clipboard image"));
    if (text)
        log::debug(log_target, "Restored clipboard text ({} chars)", char_count(*text));
    if (image)
        log::debug(log_target, "Restored clipboard image");
    return {};
}

void schedule_clipboard_restore(Desktop& desktop, ClipboardSnapshot snapshot, std::uint64_t paste_epoch,
    std::chrono::milliseconds delay)
{
    auto& registry = restores();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([keep = desktop.shared_from_this(), snapshot = std::move(snapshot), paste_epoch, delay, done, &registry] {
        auto const due = keep->now() + delay;
        for (auto now = keep->now(); now < due && !registry.hurry; now = keep->now())
            keep->sleep_for(std::min<DesktopClock::duration>(due - now, restore_wait_slice));
        {
            std::lock_guard lock(epoch().mutex);
            if (epoch().value != paste_epoch) {
                log::debug(log_target,
                    "Skipped stale clipboard restore after a newer clipboard replacement paste_epoch={} current_epoch={}", paste_epoch,
                    epoch().value);
            } else if (auto restored = snapshot.restore(*keep); restored) {
                log::info(log_target, "Clipboard snapshot restored");
            } else {
                log::warn(log_target, "Failed to restore clipboard snapshot: {}", restored.error());
            }
        }
        *done = true;
    });
    std::lock_guard lock(registry.mutex);
    registry.reap();
    registry.running.push_back({ std::move(thread), std::move(done) });
}

void finish_clipboard_restores() { restores().finish(); }

Result<void> simulate_key_event(Desktop& desktop, std::uint16_t key_code, bool down, bool shift)
{
    return desktop.post_shortcut_key(key_code, down, shift);
}

Result<void> simulate_cmd_v(Desktop& desktop, bool shift)
{
    TRY(simulate_key_event(desktop, key_code_v, true, shift));
    desktop.sleep_for(std::chrono::milliseconds(10));
    TRY(simulate_key_event(desktop, key_code_v, false, shift));
    return {};
}

std::chrono::milliseconds restore_clipboard_delay()
{
    auto value = env_utf8("RESTORE_CLIPBOARD_DELAY_MS");
    auto ms = value ? whole_number<std::uint64_t>(*value) : std::nullopt;
    if (!ms || *ms > 24ull * 3600 * 1000)
        return default_restore_delay;
    return std::chrono::milliseconds(*ms);
}

Result<void> paste_text_smart(Desktop& desktop, std::string_view text, bool restore)
{
    if (text.empty()) {
        log::warn(log_target, "Paste called with empty text");
        return {};
    }
    // A terminal takes Control+Shift+V, and a trailing line feed would run the
    // pasted text as a command.
    bool const terminal = [&] {
        auto front = desktop.frontmost_app_name();
        return front && is_terminal_app(*front);
    }();
    std::string_view payload = text;
    if (terminal) {
        while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r'))
            payload.remove_suffix(1);
        if (payload.empty()) {
            log::warn(log_target, "Paste called with empty text");
            return {};
        }
    }
    // The text itself stays out of the log: it may hold what the user dictated
    // or a secret an agent tool pastes.
    log::info(log_target, "Smart pasting text ({} chars), restore={}", char_count(payload), restore);
    std::optional<ClipboardSnapshot> snapshot;
    if (restore) {
        if (auto captured = ClipboardSnapshot::capture(desktop)) {
            log::debug(log_target, "Captured clipboard snapshot empty={}", captured->is_empty());
            snapshot = std::move(*captured);
        } else {
            log::warn(log_target, "Could not capture clipboard snapshot: {}", captured.error());
        }
    }
    auto paste_epoch = set_clipboard_with_epoch(desktop, payload);
    if (!paste_epoch)
        return std::unexpected(std::move(paste_epoch.error()).context("Failed to set clipboard for paste"));
    log::info(log_target, "Text successfully copied to clipboard");
    if (auto posted = simulate_cmd_v(desktop, terminal); !posted)
        return std::unexpected(std::move(posted.error()).context("Failed to simulate Cmd+V"));
    log::info(log_target, "Command+V keypress simulated successfully");
    desktop.sleep_for(std::chrono::milliseconds(50));
    if (snapshot)
        schedule_clipboard_restore(desktop, std::move(*snapshot), *paste_epoch, restore_clipboard_delay());
    return {};
}

Result<void> paste_and_restore(Desktop& desktop, std::string_view text) { return paste_text_smart(desktop, text, true); }

PastePreflight synthetic_paste_preflight(Desktop& desktop) { return desktop.synthetic_paste_preflight(); }

} // namespace palavo::os
