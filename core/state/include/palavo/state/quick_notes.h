// Quick notes: short texts appended to one Markdown file per local date in the
// notes folder ($PALAVO_NOTES_DIR, else "<data dir>/notes").
#pragma once

#include <filesystem>

#include <palavo/base/error.h>
#include <palavo/state/daily_archive.h>

namespace palavo::state {

// The notes folder, created (0700) with its missing parents; a failure is
// logged and the path still returned.
fs::path notes_dir();
// "<notes folder>/<YYYY-MM-DD>.md"; the file is not created.
fs::path today_note_path(LocalDateTime const& now);
// Appends the trimmed text and an empty line; "Empty note" for blank text.
Result<fs::path> append_quick_note(std::string_view text, LocalDateTime const& now);

} // namespace palavo::state
