/*
 * Pastes text into a remembered focus target and holds one undelivered text for a later attempt. A
 * StopPasteTarget records the front application, its focused element and the kind of field, and
 * paste_to_stop_target compares it with fresh captures before and after writing the clipboard.
 * arm_deferred_insert fills a single process-wide slot. deliver_deferred_insert empties that slot,
 * pastes where the focus settles, and puts the entry back if the paste fails or the target moves.
 */
#include <palavo/os/stop_paste_target.h>

#include <mutex>

#include <palavo/base/enum_names.h>
#include <palavo/base/guarded.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/os/clipboard.h>
#include <palavo/os/selection.h>

namespace palavo::os {

namespace {

constexpr std::string_view log_target = "palavo::stop_paste";

using Slot = Guarded<std::optional<DeferredInsertEntry>>;

Slot& slot()
{
    // Allocated once and never freed, so code that still runs during exit finds a valid slot.
    static Slot* s = new Slot();
    return *s;
}

void log_target_changed(std::size_t text_bytes, StopPasteReport const& report)
{
    log::warn(log_target,
        "stop_paste_target_changed event=stop_paste_target_changed action=deferred text_bytes={} target_readable_at_stop={} "
        "target_readable_at_paste={}",
        text_bytes, report.readable_at_stop, report.readable_at_paste);
}

// The slot's entry goes back only when nothing newer was armed meanwhile.
void put_back(DeferredInsertEntry entry)
{
    slot().with([&entry](std::optional<DeferredInsertEntry>& armed) {
        if (!armed)
            armed = std::move(entry);
    });
}

} // namespace

std::string_view as_str(DeferredInsertOutcome outcome)
{
    static constexpr std::string_view names[] = { "pasted", "empty", "expired" };
    return enum_name(names, outcome, "empty");
}

std::optional<std::int32_t> frontmost_pid(Accessibility& accessibility)
{
    // A process id of zero or below counts as no front application.
    auto pid = accessibility.frontmost_pid();
    if (pid && *pid > 0)
        return pid;
    return std::nullopt;
}

std::optional<std::string> app_name(Accessibility& accessibility, std::int32_t pid) { return accessibility.app_name(pid); }

// Reads the front application before, during and after the element lookup and keeps the element
// only if all three agree. If the front goes from 100 to 200 during the lookup, the result has pid
// 200 and no element.
StopPasteTarget StopPasteTarget::capture(Accessibility& accessibility)
{
    StopPasteTarget target;
    auto const first = frontmost_pid(accessibility);
    if (!first)
        return target;
    auto element = accessibility.focused_element(*first, capture_call_timeout);
    // The application may have lost the front while its tree was read: its
    // element then describes a field the user no longer sees.
    if (frontmost_pid(accessibility) == first)
        target.field = element ? accessibility.input_field_for_element(*element, capture_call_timeout) : FocusedInputField::Unobserved;
    else
        element.reset();
    // The pid is the last one read, so a target can carry a pid without an element.
    // stop_paste_target_changed then refuses it.
    target.pid = frontmost_pid(accessibility);
    if (target.pid == first)
        target.element = std::move(element);
    return target;
}

// A focus that keeps moving gives the last capture; the paste's own checks
// then refuse it.
StopPasteTarget StopPasteTarget::settled(Desktop& desktop, Accessibility& accessibility)
{
    // Stops at the first two equal captures in a row: a focus read as A, B, B returns B after the
    // third. There is a pause before each capture but the first, so this blocks the caller for at
    // least one pause when the limit allows a second capture.
    auto target = capture(accessibility);
    for (int taken = 1; taken < focus_settle_captures; ++taken) {
        desktop.sleep_for(focus_settle_pause);
        auto again = capture(accessibility);
        if (again == target)
            break;
        target = std::move(again);
    }
    return target;
}

bool StopPasteTarget::matches_app_name(Accessibility& accessibility, std::string_view name) const
{
    if (!pid)
        return false;
    auto own = accessibility.app_name(*pid);
    // Both names are trimmed and ASCII case is ignored, so " Notes " matches "notes". A blank name
    // on either side matches nothing.
    auto const wanted = trim(name);
    if (!own || wanted.empty())
        return false;
    auto const mine = trim(*own);
    return !mine.empty() && iequals_ascii(mine, wanted);
}

// True means "do not paste", not just "moved": an unknown application or element counts as
// changed, since sameness cannot be shown.
bool stop_paste_target_changed(Accessibility& accessibility, StopPasteTarget const& stored, StopPasteTarget const& fresh,
    bool allow_non_text)
{
    if (!stored.pid || !fresh.pid || *stored.pid != *fresh.pid)
        return true;
    if (!stored.element || !fresh.element || *stored.element != *fresh.element)
        return true;
    // Comes before the non-text allowance so that allow_non_text cannot let a secure field
    // through.
    if (stored.field == FocusedInputField::Secure || fresh.field == FocusedInputField::Secure)
        return true;
    if (stored.field == FocusedInputField::Text && fresh.field == FocusedInputField::Text)
        return false;
    if (!allow_non_text)
        return true;
    // Reached when the same element is not a text field in both captures. The allowance holds
    // unless the name reads as Palavo itself.
    auto const name = accessibility.app_name(*stored.pid);
    return name && is_palavo_app(*name);
}

// A moved target is a successful result with target_changed set. Only a failed clipboard write or
// a failed key post gives an error, so callers must check both.
Result<StopPasteReport> paste_to_stop_target(Desktop& desktop, Accessibility& accessibility, std::string_view text,
    StopPasteTarget const& target, bool allow_non_text, bool restore, std::chrono::milliseconds restore_delay)
{
    // Taken before the clipboard is overwritten, as the old content is gone afterwards. A failed
    // capture costs the restore, not the paste.
    std::optional<ClipboardSnapshot> snapshot;
    if (restore) {
        if (auto captured = ClipboardSnapshot::capture(desktop))
            snapshot = std::move(*captured);
        else
            log::warn(log_target, "Could not capture clipboard snapshot; pasting without restore error={}", captured.error());
    }
    StopPasteReport report { false, target.element.has_value(), false };
    // Each run captures the focus anew and updates readable_at_paste, so the report describes the
    // latest check.
    auto check = [&] {
        auto const fresh = StopPasteTarget::capture(accessibility);
        report.readable_at_paste = fresh.element.has_value();
        return stop_paste_target_changed(accessibility, target, fresh, allow_non_text);
    };
    // This check precedes the clipboard write, so a refusal here leaves the user's clipboard
    // untouched.
    if (check()) {
        report.target_changed = true;
        log_target_changed(text.size(), report);
        return report;
    }
    auto const paste_epoch = set_clipboard_with_epoch(desktop, text);
    if (!paste_epoch)
        return std::unexpected(paste_epoch.error());
    auto restore_now = [&] {
        if (snapshot)
            schedule_clipboard_restore(desktop, std::move(*snapshot), *paste_epoch, std::chrono::milliseconds(0));
        // The snapshot has been moved from, so it is cleared to keep it from being scheduled a
        // second time.
        snapshot.reset();
    };
    // The focus may have moved while the clipboard was written.
    if (check()) {
        report.target_changed = true;
        log_target_changed(text.size(), report);
        restore_now();
        return report;
    }
    // A terminal takes Control+Shift+V (Control+V is a literal-next there).
    bool const terminal = [&] {
        auto front = desktop.frontmost_app_name();
        return front && is_terminal_app(*front);
    }();
    if (auto posted = simulate_cmd_v(desktop, terminal); !posted) {
        restore_now();
        return std::unexpected(posted.error());
    }
    // The keystroke is only posted, and the receiving application reads the clipboard later. The
    // old content therefore returns after restore_delay, not at once as on the failure paths.
    if (snapshot)
        schedule_clipboard_restore(desktop, std::move(*snapshot), *paste_epoch, restore_delay);
    return report;
}

// The slot holds one entry, so a new text replaces an undelivered one. Empty text is refused and
// leaves the armed entry in place.
bool arm_deferred_insert(Desktop& desktop, std::string_view text)
{
    if (text.empty())
        return false;
    auto const now = desktop.now();
    slot().set(DeferredInsertEntry { std::string(text), now });
    return true;
}

Result<DeferredInsertOutcome> deliver_deferred_insert(Desktop& desktop, Accessibility& accessibility, bool restore,
    std::chrono::milliseconds restore_delay)
{
    // Pressed as the user went back to a field: the focus that settles.
    auto const target = StopPasteTarget::settled(desktop, accessibility);
    // Checked before the slot is emptied, so this refusal keeps the text armed for another try. A
    // missing element gets the same message as a secure field.
    if (target.field == FocusedInputField::Secure || !target.element)
        return err("{}", deferred_insert_secure_refusal);
    // Taking and clearing in one step keeps two deliveries from pasting the same text.
    auto entry = slot().with([](std::optional<DeferredInsertEntry>& armed) { return std::exchange(armed, std::nullopt); });
    if (!entry)
        return DeferredInsertOutcome::Empty;
    // The age is cut to whole seconds, so 59.9 seconds counts as 59. An expired entry has already
    // left the slot and is not put back.
    auto const age = std::chrono::duration_cast<std::chrono::seconds>(desktop.now() - entry->armed_at);
    if (age >= deferred_insert_lifetime)
        return DeferredInsertOutcome::Expired;
    auto report = paste_to_stop_target(desktop, accessibility, entry->text, target, true, restore, restore_delay);
    // The entry goes back with its original armed_at, so failed attempts do not extend its
    // lifetime.
    if (!report) {
        put_back(std::move(*entry));
        return std::unexpected(report.error());
    }
    if (report->target_changed) {
        put_back(std::move(*entry));
        return err("{}", deferred_insert_target_changed);
    }
    return DeferredInsertOutcome::Pasted;
}

// Reads without taking and without an age check, so an entry past its lifetime still shows until
// it is delivered, replaced or cleared.
std::optional<DeferredInsertEntry> deferred_insert_entry() { return slot().get(); }

void clear_deferred_insert() { slot().set(std::nullopt); }

} // namespace palavo::os
