// take_screenshot: a picture of the screen or of the frontmost window for the
// agent, stored in the agent's asset store as a PNG of at most 1568 pixels on
// its longest side and at most 5 MiB. A larger capture is resampled (Lanczos,
// window 3) to fit the side, then shrunk step by step until the PNG fits.
//
//   auto png = TRY(capture_and_encode(*os::shared_desktop(), input));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <palavo/agent/asset_store.h>
#include <palavo/agent/tool_types.h>
#include <palavo/base/error.h>
#include <palavo/os/desktop.h>

namespace palavo::agent {
class ToolRegistry;
}

namespace palavo::agent::tools {

inline constexpr std::uint32_t screenshot_max_side = 1568;
inline constexpr std::size_t screenshot_max_png_bytes = 5'242'880;

// Resamples to exactly `width` × `height` with the separable Lanczos filter of
// window 3 (widened by the scale when shrinking, weights normalised, so a
// constant image stays constant). Both sizes must be at least 1.
os::RgbaImage resize_lanczos3(os::RgbaImage const& image, std::uint32_t width, std::uint32_t height);
Result<std::vector<std::uint8_t>> encode_resized_png(os::RgbaImage const& image, std::uint32_t width, std::uint32_t height);

// The size that fits the longest side into 1568 pixels (rounded, at least 1);
// the size itself when it fits.
std::pair<std::uint32_t, std::uint32_t> fit_longest_side(std::uint32_t width, std::uint32_t height);
// One pass of the shrink loop for a PNG of `png_bytes`: both sides times
// √(5,242,880 / png_bytes) clamped to 0.5 … 0.9, rounded down, at least 1;
// one pixel off each side when that changes neither.
std::pair<std::uint32_t, std::uint32_t> shrink_step(std::uint32_t width, std::uint32_t height, std::size_t png_bytes);

// The packed RGBA image of a capture, after checking its stride and buffer.
Result<os::RgbaImage> capture_to_rgba(os::ScreenImage const& capture);
// Capture ("region": "full" or "frontmost", "full" when absent or not a
// text), then the PNG within both limits.
Result<std::vector<std::uint8_t>> capture_and_encode(os::Desktop& desktop, nlohmann::json const& input);
// The two result items: "Screenshot captured as asset {id} (image/png, {n}
// bytes)" and the stored asset; or one error item.
std::vector<ToolResultContent> take_screenshot(os::Desktop& desktop, AgentAssetStore const& assets, nlohmann::json const& input);

struct ScreenshotOptions {
    // The process-wide desktop when empty.
    std::shared_ptr<os::Desktop> desktop;
    // {config dir}/assets when empty.
    std::optional<AgentAssetStore> assets;
};

Result<void> register_screenshot_tools(ToolRegistry& registry, ScreenshotOptions options = {});

} // namespace palavo::agent::tools
