#include <palavo/os/png_codec.h>

#include <climits>
#include <cstring>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

namespace palavo::os {

Result<std::vector<std::uint8_t>> encode_png(RgbaImage const& image)
{
    auto const pixels = std::uint64_t(image.width) * image.height;
    if (image.width == 0 || image.height == 0 || image.width > INT_MAX / 4 || image.height > INT_MAX)
        return err(ErrorKind::invalid_argument, "image size {}x{} cannot be encoded", image.width, image.height);
    if (pixels > clipboard_max_pixels)
        return err(ErrorKind::too_large, "image of {}x{} pixels exceeds 64 Mpixel", image.width, image.height);
    if (image.rgba.size() != pixels * 4)
        return err(ErrorKind::invalid_argument, "image of {}x{} holds {} bytes", image.width, image.height, image.rgba.size());
    std::vector<std::uint8_t> out;
    auto append = [](void* context, void* data, int size) {
        auto* bytes = static_cast<std::uint8_t const*>(data);
        static_cast<std::vector<std::uint8_t>*>(context)->insert(static_cast<std::vector<std::uint8_t>*>(context)->end(), bytes, bytes + size);
    };
    if (!stbi_write_png_to_func(append, &out, int(image.width), int(image.height), 4, image.rgba.data(), int(image.width * 4)) || out.empty())
        return err("PNG encoding failed");
    return out;
}

Result<RgbaImage> decode_png(std::span<std::uint8_t const> png)
{
    if (png.size() > clipboard_max_bytes)
        return err(ErrorKind::too_large, "{}", clipboard_too_large);
    if (png.size() < 8 || std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8) != 0)
        return err(ErrorKind::corrupt, "not a PNG image");
    // The size from the header first: stb refuses large images as unparsable.
    if (png.size() >= 24 && std::memcmp(png.data() + 12, "IHDR", 4) == 0) {
        auto be32 = [&](std::size_t at) {
            return std::uint64_t(png[at]) << 24 | std::uint64_t(png[at + 1]) << 16 | std::uint64_t(png[at + 2]) << 8 | png[at + 3];
        };
        if (be32(16) * be32(20) > clipboard_max_pixels)
            return err(ErrorKind::too_large, "image of {}x{} pixels exceeds 64 Mpixel", be32(16), be32(20));
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    if (!stbi_info_from_memory(png.data(), int(png.size()), &width, &height, &channels) || width <= 0 || height <= 0)
        return err(ErrorKind::corrupt, "PNG image does not parse");
    if (std::uint64_t(width) * std::uint64_t(height) > clipboard_max_pixels)
        return err(ErrorKind::too_large, "image of {}x{} pixels exceeds 64 Mpixel", width, height);
    unsigned char* pixels = stbi_load_from_memory(png.data(), int(png.size()), &width, &height, &channels, 4);
    if (!pixels)
        return err(ErrorKind::corrupt, "PNG image does not decode");
    RgbaImage image;
    image.width = std::uint32_t(width);
    image.height = std::uint32_t(height);
    image.rgba.assign(pixels, pixels + std::size_t(width) * std::size_t(height) * 4);
    stbi_image_free(pixels);
    return image;
}

} // namespace palavo::os
