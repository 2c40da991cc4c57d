/*
 * Both save methods go through append, which stamps the text with local_now, hands it to
 * state::append_quick_note and raises one toast for success or failure. Blank input ends before
 * append with its own toast and an empty optional, so callers can tell nothing to save from an
 * error. The clock sits in a process-wide cell that today_note_path and the saves share, so a
 * pinned clock moves them all to the same day.
 */
#include "settings/palavo_notes.h"


#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/logging/logging.h>
#include <palavo/os/clipboard.h>
#include <palavo/os/desktop.h>
#include <palavo/os/selection.h>
#include <palavo/state/quick_notes.h>

#include "palavo/base/guarded.h"

namespace palavo::bridge {

namespace {

constexpr std::string_view log_target = "palavo::bridge::notes";
constexpr std::string_view toast_title = "Palavo";

Guarded<std::function<state::LocalDateTime()>>& clock_cell()
{
    // Never deleted, so a call made late in process exit still finds a live cell.
    static auto* cell = new Guarded<std::function<state::LocalDateTime()>>;
    return *cell;
}

state::LocalDateTime local_now()
{
    // This is a copy, so a set_notes_clock call made meanwhile does not replace the function being
    // run here.
    auto clock = clock_cell().get();
    return clock ? clock() : state::LocalDateTime::now();
}

void toast(std::string_view body) { os::shared_desktop()->notify(toast_title, body); }

// Appends the text to today's note; the toast names only the file.
PlResult<std::filesystem::path> append(std::string_view text)
{
    auto written = state::append_quick_note(text, local_now());
    if (!written) {
        log::warn(log_target, "quick note not saved error={:?}", written.error().to_string());
        toast("Could not save note");
        return std::unexpected(from_general_error(written.error()));
    }
    auto name = utf8_lossy(written->filename().string());
    toast(fmt::format("Saved note: {}", name.empty() ? std::string("note") : name));
    return std::move(*written);
}

} // namespace

void set_notes_clock(std::function<state::LocalDateTime()> clock) { clock_cell().set(std::move(clock)); }

PalavoNotes::PalavoNotes() { logging::init_logging(); }

std::string PalavoNotes::notes_dir() const { return utf8_lossy(state::notes_dir().string()); }

std::string PalavoNotes::today_note_path() const { return utf8_lossy(state::today_note_path(local_now()).string()); }

// Returns the path of the note written to, whereas save_selection returns the text it saved.
PlResult<std::optional<std::string>> PalavoNotes::save_text(std::string const& text) const
{
    if (is_blank(text)) {
        toast("Nothing to save — no transcript");
        return std::nullopt;
    }
    auto written = append(text);
    if (!written)
        return std::unexpected(written.error());
    return utf8_lossy(written->string());
}

PlResult<std::optional<std::string>> PalavoNotes::save_selection() const
{
    auto desktop = os::shared_desktop();
    auto chosen = os::get_selected_text(*desktop, note_selection_limit);
    // A selection of only whitespace is treated like no selection and also leads to the clipboard.
    if (!chosen || is_blank(*chosen)) {
        // A clipboard that cannot be read counts as empty; it may be stale content.
        auto clipboard = os::get_clipboard(*desktop);
        chosen = clipboard && !is_blank(*clipboard) ? std::optional<std::string>(std::move(*clipboard)) : std::nullopt;
    }
    if (!chosen) {
        toast("Nothing to save — no selection");
        return std::nullopt;
    }
    auto written = append(*chosen);
    if (!written)
        return std::unexpected(written.error());
    // append only viewed the text, so it is still whole and can be moved out.
    return std::move(*chosen);
}

} // namespace palavo::bridge
