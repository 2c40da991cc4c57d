// Pasted attachments of the agent composer: stored content-addressed under the
// data directory, so that pasting the same thing twice yields the same file,
// and images loaded for vision requests with a size bound.
//
//   AttachmentStore store;                       // <data dir>/attachments
//   auto path = store.save_clipboard(bytes, "screenshot.png");
//   auto image = load_image_for_vision(*path, vision_image_limit);
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>

namespace palavo::attachments {

namespace fs = std::filesystem;

inline constexpr std::size_t max_pasted_bytes = 50u << 20;       // 52,428,800
inline constexpr std::size_t max_sanitized_chars = 100;
inline constexpr std::size_t max_stored_name_bytes = 160;
inline constexpr std::size_t vision_image_limit = 8u << 20;      // what the composer passes

// Stores pasted bytes as "clipboard_{sha256 hex}_{sanitised name}", mode 0600.
// Holds no state besides its directory; safe to use from several threads.
class AttachmentStore {
public:
    // The data directory's "attachments".
    AttachmentStore();
    explicit AttachmentStore(fs::path directory);

    fs::path const& store_dir() const { return m_directory; }
    // The directory, created with missing parents when absent.
    Result<fs::path> ensure_dir() const;
    // The stored file's path. The same bytes and name again return the same path
    // without writing; a stored file whose content differs is refused with
    // "Stored attachment changed". Nothing half-written is ever left behind.
    Result<fs::path> save_clipboard(std::string_view bytes, std::string_view name) const;

private:
    fs::path m_directory;
};

// Every character that is not a Unicode letter or digit, "-", "." or "_"
// becomes "_"; leading dots go; at most 100 characters; empty is "attachment".
std::string sanitize_filename(std::string_view name);

// "image/png", "image/jpeg", … by extension (ASCII case-insensitive), or none.
std::optional<std::string_view> image_media_type(fs::path const& path);

struct LoadedImage {
    std::string bytes;
    std::string_view media_type;
};

// The image bytes of a small, regular, non-empty image file, or none (with a
// warning naming the path): symbolic links, special files, files over
// `largest` bytes (also when they grow while read) and empty files are skipped.
std::optional<LoadedImage> load_image_for_vision(fs::path const& path, std::size_t largest);

} // namespace palavo::attachments
