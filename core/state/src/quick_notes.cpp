/*
 * Appends short notes to one Markdown file per day in a configurable folder. The path helpers
 * create that folder as a side effect and only log a failure, so the append creates it again to be
 * able to return the error.
 */
#include "private_directories.h"

#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/state/quick_notes.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::state {

namespace {

constexpr char const* log_target = "palavo::state::notes";

// A non-empty PALAVO_NOTES_DIR wins over the config folder. Only "~" and a leading "~/" are
// expanded; "~name/x", or any tilde when no home is known, is used literally.
fs::path configured_notes_dir()
{
    char const* value = std::getenv("PALAVO_NOTES_DIR");
    if (value && *value) {
        std::string text(value);
        if (text == "~" || text.starts_with("~/")) {
            if (auto home = config::home_dir())
                return text == "~" ? *home : *home / text.substr(2);
        }
        return text;
    }
    return config::config_dir() / "notes";
}


} // namespace

fs::path notes_dir()
{
    auto folder = configured_notes_dir();
    if (auto made = make_private_directories(folder); !made)
        log::error(log_target, "Failed to create notes directory: {}", made.error());
    // The path is returned even when creation failed, so callers must expect later steps on it to
    // fail.
    return folder;
}

fs::path today_note_path(LocalDateTime const& now) { return notes_dir() / (now.date_text() + ".md"); }

Result<fs::path> append_quick_note(std::string_view text, LocalDateTime const& now)
{
    text = trim(text);
    if (text.empty())
        return err(ErrorKind::invalid_argument, "Empty note");
    auto path = today_note_path(now);
    auto folder = path.has_parent_path() ? path.parent_path() : notes_dir();
    if (auto made = make_private_directories(folder); !made)
        return err(std::move(made.error()).context("Failed to create notes dir"));
    // The day file is written where it is: a link or a FIFO in its place is refused, not followed or waited on.
    auto file = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!file)
        return err(std::move(file.error()).context(fmt::format("Failed to open note file: {}", path.string())));
    // Text and separating blank line are joined first, so they go out in one write_all call to a
    // descriptor opened for appending.
    std::string note(text);
    note += "\n\n";
    if (auto written = write_all(file->get(), note); !written)
        return err(std::move(written.error()).context(fmt::format("Failed to write note file: {}", path.string())));
    log::info(log_target, "Note appended: {}", path.string());
    return path;
}

} // namespace palavo::state
