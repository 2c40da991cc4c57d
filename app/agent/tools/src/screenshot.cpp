/*
 * Captures the screen, packs the pixels as RGBA, scales them down to a side limit and a byte
 * limit, encodes them as PNG and stores the result as an asset. take_screenshot drives this chain
 * through capture_and_encode, and turns failures into error items that the model can read. The
 * registered tool runs it on a blocking pool, away from the conversation. Scaling is a two-pass
 * Lanczos filter that keeps only a few rows in memory.
 */
#include <palavo/agent/tools/screenshot.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include <palavo/agent/tool_registry.h>
#include <palavo/llm_client/http_client.h>
#include <palavo/os/png_codec.h>

#include "tool_common.h"

namespace palavo::agent::tools {

namespace {

// The filter reaches this many source pixels to each side, and more when shrinking, where taps_for
// widens it.
constexpr double lanczos_window = 3.0;

// The kernel is sinc(x) * sinc(x / 3). It is 1 at the centre, 0 at the other whole numbers and
// negative in places: lanczos3(1.5) is 3 * -1 * 1 / 22.2, about -0.135. A weighted sum can
// therefore leave the range of a byte.
double lanczos3(double x)
{
    x = std::abs(x);
    // The formula would divide zero by zero at the centre.
    if (x < 1e-12)
        return 1.0;
    if (x >= lanczos_window)
        return 0.0;
    double const pi_x = std::numbers::pi * x;
    return lanczos_window * std::sin(pi_x) * std::sin(pi_x / lanczos_window) / (pi_x * pi_x);
}

// The taps of one output coordinate: the first source index and the
// normalised weights from there on.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<float> weights;
    // Distance between the weights of two neighbouring outputs, and the upper bound of every
    // count. Output n has its weights from n * stride on.
    std::uint32_t stride { 0 };
};

// Computes the weights for one axis; resize_lanczos3 calls it once for columns and once for rows.
// Both sizes must be at least 1.
Taps taps_for(std::uint32_t source, std::uint32_t target)
{
    double const scale = double(source) / double(target);
    // When shrinking, the kernel is stretched by the scale so that all source pixels contribute;
    // otherwise fine detail would turn into false patterns. When enlarging it keeps its natural
    // width.
    double const widen = std::max(scale, 1.0);
    double const support = lanczos_window * widen;
    Taps taps;
    // Going from 100 to 50 gives scale 2, support 6 and stride 13. Output 0 has its centre at 1,
    // so its range of -5 to 7 is cut to 0 to 7 and uses 7 of the 13 places.
    taps.stride = std::uint32_t(std::ceil(support) * 2 + 1);
    taps.first.resize(target);
    taps.count.resize(target);
    taps.weights.assign(std::size_t(target) * taps.stride, 0.0f);
    for (std::uint32_t out = 0; out < target; ++out) {
        // Pixel centres lie at half positions. Leaving out either 0.5 would shift the whole image.
        double const center = (double(out) + 0.5) * scale;
        auto left = std::int64_t(std::floor(center - support));
        auto right = std::int64_t(std::ceil(center + support));
        left = std::max<std::int64_t>(left, 0);
        right = std::min<std::int64_t>(right, std::int64_t(source));
        // Keeps the weights of one output from running into those of the next.
        right = std::min<std::int64_t>(right, left + taps.stride);
        double sum = 0;
        float* w = &taps.weights[std::size_t(out) * taps.stride];
        for (std::int64_t i = left; i < right; ++i) {
            double value = lanczos3((double(i) + 0.5 - center) / widen);
            w[i - left] = float(value);
            sum += value;
        }
        if (std::abs(sum) < 1e-12) {
            // Nothing in reach (cannot happen for sizes of at least 1): take the nearest pixel.
            left = std::clamp<std::int64_t>(std::int64_t(center), 0, std::int64_t(source) - 1);
            right = left + 1;
            w[0] = 1.0f;
            sum = 1.0;
        }
        // Dividing by the sum makes the weights add up to 1. An even area then keeps its colour,
        // also at the borders, where part of the kernel is cut off.
        for (std::int64_t i = 0; i < right - left; ++i)
            w[i] = float(w[i] / sum);
        taps.first[out] = std::uint32_t(left);
        taps.count[out] = std::uint32_t(right - left);
    }
    return taps;
}

// Clamping comes before the conversion because an out-of-range float has no defined value as a
// byte. Adding 0.5 turns truncation into rounding: 99.6 becomes 100, and 255 becomes 255.5 and
// stays 255.
std::uint8_t to_byte(float value)
{
    // Rounded half away from zero, clamped; NaN cannot arise from finite weights.
    float const clamped = std::clamp(value, 0.0f, 255.0f);
    return std::uint8_t(clamped + 0.5f);
}

// R, G, B, A as one vector of four floats (the compiler's vector extension).
using Pixel = float __attribute__((vector_size(16)));

} // namespace

// Resamples columns and rows in separate passes, which costs far less than weighing a square of
// pixels for each output pixel. The caller must supply width * height * 4 bytes in image.rgba and
// target sizes whose byte count fits in size_t, since neither is checked here.
os::RgbaImage resize_lanczos3(os::RgbaImage const& image, std::uint32_t width, std::uint32_t height)
{
    os::RgbaImage out;
    out.width = width;
    out.height = height;
    if (width == image.width && height == image.height) {
        out.rgba = image.rgba;
        return out;
    }
    std::size_t const source_width = image.width;

    // Rows are resampled to the new width as the columns pass needs them,
    // into a ring of as many rows as one output row reads (the rows an output
    // row needs only move forward): a pixel is four floats in one vector.
    auto horizontal = taps_for(image.width, width);
    auto vertical = taps_for(image.height, height);
    // An output row reads at most stride consecutive source rows, so they fall into different
    // slots and none displaces another during that row. Halving an image's height needs 13 rows in
    // memory, whatever the height.
    std::size_t const ring_rows = vertical.stride;
    std::vector<Pixel> ring(ring_rows * width);
    // Holds the source row that each slot contains at present; -1 matches no row and marks an
    // empty slot.
    std::vector<std::int64_t> ring_source(ring_rows, -1);
    std::vector<Pixel> source_row(source_width);
    // Returns the source row y at the new width, computing it only if its slot holds another row.
    // Neighbouring output rows share most of their source rows, so most calls find theirs ready.
    // The pointer is good until another row takes the same slot.
    auto resampled_row = [&](std::size_t y) -> Pixel const* {
        std::size_t const slot = y % ring_rows;
        Pixel* row = &ring[slot * width];
        if (ring_source[slot] == std::int64_t(y))
            return row;
        ring_source[slot] = std::int64_t(y);
        std::uint8_t const* in = &image.rgba[y * source_width * 4];
        for (std::size_t x = 0; x < source_width; ++x)
            source_row[x] = Pixel { float(in[x * 4]), float(in[x * 4 + 1]), float(in[x * 4 + 2]), float(in[x * 4 + 3]) };
        for (std::uint32_t x = 0; x < width; ++x) {
            float const* w = &horizontal.weights[std::size_t(x) * horizontal.stride];
            Pixel const* p = &source_row[horizontal.first[x]];
            Pixel sum {};
            for (std::uint32_t k = 0; k < horizontal.count[x]; ++k)
                sum += w[k] * p[k];
            // Stored as floats without clamping, so values below 0 or above 255 still count in the
            // second pass and rounding happens only once, at the end.
            row[x] = sum;
        }
        return row;
    };

    std::vector<Pixel> accumulator(width);
    out.rgba.resize(std::size_t(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        // The sum belongs to a single output row. Without the reset the previous row would shine
        // through.
        std::fill(accumulator.begin(), accumulator.end(), Pixel {});
        float const* w = &vertical.weights[std::size_t(y) * vertical.stride];
        for (std::uint32_t k = 0; k < vertical.count[y]; ++k) {
            float const weight = w[k];
            Pixel const* source = resampled_row(std::size_t(vertical.first[y]) + k);
            for (std::uint32_t x = 0; x < width; ++x)
                accumulator[x] += weight * source[x];
        }
        std::uint8_t* target = &out.rgba[std::size_t(y) * width * 4];
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c)
                target[x * 4 + c] = to_byte(accumulator[x][c]);
    }
    return out;
}

Result<std::vector<std::uint8_t>> encode_resized_png(os::RgbaImage const& image, std::uint32_t width, std::uint32_t height)
{
    std::size_t bytes = 0;
    // Checked before resize_lanczos3 allocates: a wrapped product would give a buffer smaller than
    // the loops write to.
    if (__builtin_mul_overflow(std::size_t(width) * 4, std::size_t(height), &bytes))
        return err("Resized image row stride overflow");
    auto resized = resize_lanczos3(image, width, height);
    return os::encode_png(resized);
}

// Keeps the proportions and never enlarges. If the limit were 1000, a capture of 4000 x 1 would
// get scale 0.25 and a height of 0.25, which rounds to 0 and is raised to 1, so that neither side
// vanishes.
std::pair<std::uint32_t, std::uint32_t> fit_longest_side(std::uint32_t width, std::uint32_t height)
{
    auto longest = std::max(width, height);
    if (longest <= screenshot_max_side)
        return { width, height };
    double const scale = double(screenshot_max_side) / double(longest);
    auto side = [&](std::uint32_t value) { return std::max<std::uint32_t>(1, std::uint32_t(std::lround(double(value) * scale))); };
    return { side(width), side(height) };
}

// Proposes the next smaller size for a PNG that is too large. The byte count grows roughly with
// the area, hence the square root: at four times the limit both sides are halved.
std::pair<std::uint32_t, std::uint32_t> shrink_step(std::uint32_t width, std::uint32_t height, std::size_t png_bytes)
{
    double factor = std::sqrt(double(screenshot_max_png_bytes) / double(std::max<std::size_t>(png_bytes, 1)));
    // The upper bound guarantees progress: at 5 percent over the limit the root is about 0.98, and
    // 0.9 is used instead. The lower bound stops a single step from discarding more than half of a
    // side. A side of 2 or more becomes smaller in each step, so the loop in capture_and_encode
    // ends.
    factor = std::clamp(factor, 0.5, 0.9);
    auto side = [&](std::uint32_t value) { return std::max<std::uint32_t>(1, std::uint32_t(std::floor(double(value) * factor))); };
    auto next_width = side(width);
    auto next_height = side(height);
    if (next_width == width && next_height == height) {
        next_width = std::max<std::uint32_t>(1, width - 1);
        next_height = std::max<std::uint32_t>(1, height - 1);
    }
    return { next_width, next_height };
}

// Copies a capture into tightly packed rows, since the resize and the encoder expect no padding.
// The order of the bytes within a pixel is left as it is. Sizes are checked before any byte is
// read.
Result<os::RgbaImage> capture_to_rgba(os::ScreenImage const& capture)
{
    std::size_t row_bytes = 0;
    if (__builtin_mul_overflow(std::size_t(capture.width), std::size_t(4), &row_bytes))
        return err("Screenshot row width overflow");
    // A stride shorter than the pixels of a row would make rows overlap. With this check the
    // packed size is also never larger than the source size, so the copies below stay within the
    // buffer.
    if (capture.stride < row_bytes)
        return err("Invalid screenshot row stride");
    std::size_t total = 0;
    if (__builtin_mul_overflow(capture.stride, std::size_t(capture.height), &total))
        return err("Screenshot byte size overflow");
    // The last row must include its padding too, as the total is counted in full strides.
    if (capture.pixels.size() < total)
        return err("Screenshot image buffer is truncated");
    std::size_t packed = 0;
    if (__builtin_mul_overflow(row_bytes, std::size_t(capture.height), &packed))
        return err("Screenshot output buffer overflow");
    os::RgbaImage image;
    image.width = capture.width;
    image.height = capture.height;
    if (capture.stride == row_bytes) {
        image.rgba.assign(capture.pixels.begin(), capture.pixels.begin() + std::ptrdiff_t(packed));
    } else {
        image.rgba.resize(packed);
        // With width 3 and stride 16 a row has 12 bytes of pixels and 4 of padding: row 1 is read
        // from offset 16 and written to offset 12.
        for (std::size_t y = 0; y < capture.height; ++y)
            std::copy_n(capture.pixels.begin() + std::ptrdiff_t(y * capture.stride), row_bytes,
                image.rgba.begin() + std::ptrdiff_t(y * row_bytes));
    }
    if (image.width == 0 || image.height == 0)
        return err("Failed to build RGBA screenshot");
    return image;
}

// Ends either with a PNG or with an error whose text is meant for the user. The permission comes
// first, then the region, so a wrong region is reported only once the permission is there.
Result<std::vector<std::uint8_t>> capture_and_encode(os::Desktop& desktop, nlohmann::json const& input)
{
    if (desktop.check_permission(os::Permission::screen_recording) != os::PermissionStatus::Granted) {
        // The request does not wait for an answer that this call could use; the call fails in any
        // case, and the tool has to be called again.
        desktop.request_permission(os::Permission::screen_recording);
        return err(ErrorKind::permission_denied,
            "Screen Recording permission is required to capture screenshots. Grant it in System Settings > Privacy & "
            "Security > Screen Recording, then restart the app and try again.");
    }
    // A missing region means the full screen, which agrees with the default in the registered
    // schema.
    auto region_text = detail::optional_string(input, "region").value_or("full");
    os::CaptureRegion region;
    if (region_text == "full")
        region = os::CaptureRegion::full;
    else if (region_text == "frontmost")
        region = os::CaptureRegion::frontmost;
    else
        return err(ErrorKind::invalid_argument, "Invalid region '{}'. Expected 'full' or 'frontmost'", region_text);

    auto captured = desktop.capture_screen(region);
    if (!captured) {
        // Only the frontmost window can be missing in a normal way, so this case gets its own kind
        // of error. Other failures get a fixed text that points to the permission.
        if (region == os::CaptureRegion::frontmost && captured.error().is_not_found())
            return err(ErrorKind::not_found, "No frontmost window available for capture");
        if (region == os::CaptureRegion::full)
            return err("Failed to capture full-screen screenshot. Screen Recording permission may be required");
        return err("Failed to capture frontmost window. Screen Recording permission may be required");
    }
    auto image = TRY(capture_to_rgba(*captured));
    captured->pixels = {};

    auto [width, height] = fit_longest_side(image.width, image.height);
    std::vector<std::uint8_t> png;
    if (width == image.width && height == image.height) {
        png = TRY(os::encode_png(image));
        if (png.size() <= screenshot_max_png_bytes)
            return png;
    } else {
        // A capture over the side limit is never returned as it is, so it is
        // not encoded at its own size first.
        png = TRY(encode_resized_png(image, width, height));
    }
    // Each round resizes the original image, not the previous result, so the loss from filtering
    // does not add up. The size of the latest PNG determines the next step. The loop also stops
    // once a side is down to 1.
    while (png.size() > screenshot_max_png_bytes && width >= 2 && height >= 2) {
        std::tie(width, height) = shrink_step(width, height, png.size());
        png = TRY(encode_resized_png(image, width, height));
    }
    return png;
}

// Failures come back as ordinary result items, so the caller needs no separate error path. The
// image is saved before its text is written, because the text quotes the identifier and size of
// the asset.
std::vector<ToolResultContent> take_screenshot(os::Desktop& desktop, AgentAssetStore const& assets, nlohmann::json const& input)
{
    auto png = capture_and_encode(desktop, input);
    if (!png)
        return { tool_result::ErrorText { png.error().message() } };
    auto asset = assets.save_image(*png, "image/png");
    if (!asset)
        return { tool_result::ErrorText { asset.error().message() } };
    auto text = fmt::format("Screenshot captured as asset {} (image/png, {} bytes)", asset->asset_id, asset->size_bytes);
    // The text was formatted first, as the asset is moved away here.
    return { tool_result::Text { std::move(text) }, tool_result::Asset { std::move(*asset) } };
}

Result<void> register_screenshot_tools(ToolRegistry& registry, ScreenshotOptions options)
{
    auto region = detail::property("string", "What to capture: 'full' for entire screen, 'frontmost' for the frontmost window");
    // These strings must agree with the ones compared in capture_and_encode, which rejects others.
    region["enum"] = { "full", "frontmost" };
    region["default"] = "full";
    // One constant copy of the options is shared by all calls of the tool, and it lives as long as
    // the handler or a running call needs it.
    auto shared = std::make_shared<ScreenshotOptions const>(std::move(options));
    return registry.register_native(
        detail::definition("take_screenshot",
            "Capture a screenshot of the screen or a specific region. Returns a saved image asset reference.",
            { { "region", std::move(region) } }, {}),
        [shared](nlohmann::json input) -> boost::asio::awaitable<Result<std::vector<ToolResultContent>>> {
            // Capture and encoding take a while: off the conversation's thread.
            auto options = shared;
            // A named lambda: GCC 12 destroys a temporary built inside the co_await expression twice.
            auto work = [options, input = std::move(input)] {
                // Looked up at each call and not at registration. An option that is set takes
                // precedence over the shared desktop or the default asset store.
                auto desktop = options->desktop ? options->desktop : os::shared_desktop();
                auto assets = options->assets ? *options->assets : AgentAssetStore();
                return take_screenshot(*desktop, assets, input);
            };
            auto items = co_await llm::client::on_blocking_pool(std::move(work));
            co_return items;
        },
        ToolRisk::ReadOnly);
}

} // namespace palavo::agent::tools
