// A reference to an image stored on disk by the agent's asset store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace palavo::agent {

struct ImageAsset {
    std::string asset_id;
    // Absolute path of the stored file.
    std::filesystem::path path;
    // Normalised media type ("image/png").
    std::string media_type;
    std::uint64_t size_bytes { 0 };
    bool operator==(ImageAsset const&) const = default;
};

} // namespace palavo::agent
