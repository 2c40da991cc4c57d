// PNG to and from RGBA (clipboard images, screenshots), within the clipboard's
// bounds (64 Mpixel).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/os/desktop.h>

namespace palavo::os {

Result<std::vector<std::uint8_t>> encode_png(RgbaImage const& image);
// Refuses an image over `clipboard_max_pixels` (or with a side beyond 32 bits)
// before decoding it.
Result<RgbaImage> decode_png(std::span<std::uint8_t const> png);

} // namespace palavo::os
