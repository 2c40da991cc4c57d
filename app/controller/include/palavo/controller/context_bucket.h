// The context a take collects while it records: selected text and images the
// user attached, each under a label ("selection_1", "image_1") whose marker
// "{selection_1}" goes into the live transcript where the user was speaking.
// Delivered text has the markers stripped; when a new take starts (or the
// bucket is sent) the bucket is archived below "context/archive" and emptied.
//
//   auto bucket = ContextBucket::for_palavo_data_dir(data_dir);
//   auto label = bucket.add_selection(12, "some selected text");   // "selection_1"
//   auto archived = bucket.archive_and_reset("session-start-discard", now);
//
// Every folder is created 0700 and every file 0600, new (O_EXCL, no link
// followed): they hold what the user selected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/time.h>
#include <palavo/os/selection.h>
#include <palavo/pipeline_contracts/engine_event.h>

namespace palavo::controller {

namespace fs = std::filesystem;

struct SelectionItem {
    std::string label;
    // The text itself (inline) or the file that holds it (spilled).
    std::variant<std::string, fs::path> content;
    bool operator==(SelectionItem const&) const = default;
};

struct ImageItem {
    bool oversized { false };
    fs::path path;
    std::string label;
    bool operator==(ImageItem const&) const = default;
};

class ContextBucket {
public:
    static constexpr std::size_t inline_limit = 16384;

    // Nothing is created on disk until the first spill, image or archive.
    static ContextBucket for_palavo_data_dir(fs::path const& data_dir);

    // Trimmed; blank text adds nothing. Text above 16384 bytes is spilled to
    // "{label}-{uuid}.txt" in the selections folder.
    Result<std::optional<std::string>> add_selection(std::optional<std::uint64_t> position, std::string_view text);
    Result<std::optional<std::string>> add_image_png(std::span<std::uint8_t const> bytes);
    // With no item nothing happens (none). Otherwise writes the archive folder
    // (inline selections and "manifest.json") and only then empties the lists;
    // on any error the items stay.
    Result<std::optional<fs::path>> archive_and_reset(std::string_view channel, SystemTime now);

    std::vector<SelectionItem> const& selections() const { return m_selections; }
    std::vector<ImageItem> const& images() const { return m_images; }
    bool empty() const { return m_selections.empty() && m_images.empty(); }
    fs::path const& selections_dir() const { return m_selections_dir; }
    fs::path const& images_dir() const { return m_images_dir; }
    fs::path const& archive_root() const { return m_archive_root; }

private:
    fs::path m_selections_dir;
    fs::path m_images_dir;
    fs::path m_archive_root;
    std::vector<SelectionItem> m_selections;
    std::vector<ImageItem> m_images;
};

// Removes every "{selection_N}" / "{image_N}" marker (N from 1, no leading
// zero) and the whitespace around it, leaving one space where the marker
// separated two words.
std::string strip_markers_for_delivery(std::string_view text);

// "20250102T030405.678Z".
std::string archive_stamp(SystemTime time);

struct RecordedContext {
    os::AssistiveContext context;
    std::vector<pipeline::EngineEvent> markers;
};

// Adds the context's selection and image (its own, else the clipboard's when
// asked) to the bucket; one context-marker event per label at `position`.
Result<RecordedContext> record_captured_context(ContextBucket& bucket, std::optional<std::uint64_t> position, bool include_image,
    os::CapturedAssistiveContext context, std::optional<std::vector<std::uint8_t>> clipboard_image);

} // namespace palavo::controller
