// Two small disk stores that keep bulky payloads out of conversation state.
// The asset store holds the images an agent sees (screenshots, pasted and
// inline images) as files, so that messages carry only an `ImageAsset`
// reference; the tool-output store moves the text of an oversized tool result
// into a content-addressed file and leaves a one-line notice in its place.
//
// Both write a uniquely named temporary (created new, never through a
// symbolic link, 0600), flush it, rename it into place and flush the folder,
// so concurrent writers of the same content end with one complete file. The
// folders are private (0700).
//
//   AgentAssetStore assets;   // {config dir}/assets
//   auto asset = TRY(assets.save_inline_image(bytes, "image/png"));
//   ToolOutputStore outputs;  // {config dir}/context/tool_outputs, 65,536 bytes
//   TRY(outputs.spill_content(blocks));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/agent/image_asset.h>
#include <palavo/agent/message.h>
#include <palavo/base/error.h>

namespace palavo::agent {

// The trimmed media type, or "image/png" when that is empty.
std::string normalize_media_type(std::string_view media_type);
// "jpg" (image/jpeg, image/jpg), "webp", "gif", else "png"; the media type is
// trimmed and ASCII lower-cased first.
std::string_view extension_for_media_type(std::string_view media_type);
// Replaces `path` with `bytes`: unique temporary beside it, 0600, fsync,
// rename, folder fsync. The folder must exist. Fails with "Failed to store
// agent asset {path}" (the cause below it); the target is never half written.
Result<void> atomic_write(std::filesystem::path const& path, std::span<std::uint8_t const> bytes);

// The most bytes `read_image` reads.
inline constexpr std::size_t image_asset_read_limit = std::size_t { 64 } << 20;

class AgentAssetStore {
public:
    // {config dir}/assets.
    AgentAssetStore();
    explicit AgentAssetStore(std::filesystem::path directory);

    std::filesystem::path const& assets_dir() const { return m_dir; }

    // A new screenshot asset: "screenshot_{UTC %Y%m%d_%H%M%S_%3f}_{6 random}".
    Result<ImageAsset> save_image(std::span<std::uint8_t const> bytes, std::string_view media_type) const;
    // "inline_{sha256}": stored once per content; an existing file is not written again.
    Result<ImageAsset> save_inline_image(std::span<std::uint8_t const> bytes, std::string_view media_type) const;
    // The asset of that file name in the assets folder, whatever folder the
    // path names (a reference can never read outside the folder).
    Result<std::vector<std::uint8_t>> read_image(std::filesystem::path const& path) const;

private:
    Result<ImageAsset> store(std::string asset_id, std::span<std::uint8_t const> bytes, std::string_view media_type,
        bool reuse_existing) const;

    std::filesystem::path m_dir;
};

class ToolOutputStore {
public:
    static constexpr std::size_t default_threshold = 65'536;

    // {config dir}/context/tool_outputs with the default threshold.
    ToolOutputStore();
    ToolOutputStore(std::filesystem::path directory, std::size_t threshold);

    std::filesystem::path const& directory() const { return m_dir; }
    std::size_t threshold() const { return m_threshold; }

    // When the text blocks together exceed the threshold, their joined text
    // (line feeds between) goes to "tool-output-{sha256}.txt" and the blocks
    // are replaced by one notice in the first one's place: "[tool output
    // stored: {path} ({n} bytes)]", or, when storing fails, "[tool output
    // omitted: failed to store {n} bytes: {error}]" and the error is returned
    // (the blocks are rewritten all the same). False when under the threshold.
    Result<bool> spill_content(std::vector<ContentBlock>& blocks) const;
    // spill_content over the tool results directly in each message; all are
    // processed; the number rewritten, or the first error.
    Result<std::size_t> spill_messages(std::vector<Message>& messages) const;

private:
    Result<std::filesystem::path> persist(std::string_view text) const;

    std::filesystem::path m_dir;
    std::size_t m_threshold;
};

// `count` characters drawn uniformly from the 62 ASCII letters and digits, lower-cased.
std::string random_lower_alnum(std::size_t count);

} // namespace palavo::agent
