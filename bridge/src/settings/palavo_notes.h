// `PalavoNotes`: the tray's note actions. Tells the shell where the daily
// Markdown notes live and appends a given text, or what the user selected
// (falling back to the clipboard), to today's note, with a toast either way.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <palavo/state/daily_archive.h>

#include "frame/frame.h"

namespace palavo::bridge {

// The longest selection saved; a longer one is cut and ends with "…".
inline constexpr std::size_t note_selection_limit = 500000;

// The local time notes are stamped with; in-process tests pin it, none
// restores the real clock.
void set_notes_clock(std::function<state::LocalDateTime()> clock);

class PalavoNotes final : public FfiObject {
public:
    // Sets up logging for the process (once).
    PalavoNotes();

    std::string notes_dir() const;
    std::string today_note_path() const;
    PlResult<std::optional<std::string>> save_text(std::string const& text) const;
    PlResult<std::optional<std::string>> save_selection() const;
};

} // namespace palavo::bridge
