/*
 * Checks the way from a screen capture to a stored PNG: the raw buffer is validated and turned
 * into RGBA, scaled so that its longest side is at most 1568, encoded, and shrunk further while
 * the PNG is over the byte limit. The size, resize and buffer helpers are tested alone first, then
 * capture_and_encode and take_screenshot on a FakeDesktop whose screen and permission the test
 * sets. The last tests use the X11 desktop, one under a private Xvfb server and one with no server
 * to reach.
 */
#include <palavo/agent/tools/screenshot.h>

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/tool_registry.h>
#include <palavo/os/png_codec.h>
#include <palavo/os/testing/fake_desktop.h>
#include <palavo/testing/run_awaitable.h>
#include <palavo/testing/testing.h>
#include <palavo/testing/xvfb.h>

// Last: the X11 headers define macros (None, Bool, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace palavo::agent::tools {
namespace {

using nlohmann::json;
using os::testing::FakeDesktop;

// Makes an image of one colour, with tightly packed rows of four bytes per pixel. The widening to
// size_t keeps the product from being computed in 32 bits.
os::RgbaImage filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> pixel)
{
    os::RgbaImage image { width, height, {} };
    image.rgba.reserve(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i)
        image.rgba.insert(image.rgba.end(), pixel.begin(), pixel.end());
    return image;
}

// Wraps an image as a capture without row padding: the stride is exactly width * 4.
os::ScreenImage screen_of(os::RgbaImage const& image) { return { image.width, image.height, std::size_t(image.width) * 4, image.rgba }; }

std::string error_of(Result<std::vector<std::uint8_t>> const& result) { return result ? "no error" : result.error().message(); }

TEST(Screenshot, SizesOfTheSideLimitAndTheShrinkLoop)
{
    // The longer side becomes 1568 and the other keeps the ratio: 1800 * 1568 / 2880 = 980. Images
    // already within the limit are not enlarged, and a side that would round to nothing stays at
    // 1, as for 100000 x 1.
    EXPECT_EQ(fit_longest_side(2880, 1800), std::make_pair(1568u, 980u));
    EXPECT_EQ(fit_longest_side(5120, 2880), std::make_pair(1568u, 882u));
    EXPECT_EQ(fit_longest_side(1800, 2880), std::make_pair(980u, 1568u));
    EXPECT_EQ(fit_longest_side(1440, 900), std::make_pair(1440u, 900u));
    EXPECT_EQ(fit_longest_side(100000, 1), std::make_pair(1568u, 1u));

    // The factor is the square root of limit / size, held between 0.5 and 0.9. For 6,000,000 bytes
    // the root is about 0.93, so 0.9 applies; for 30,000,000 it is about 0.42, so 0.5 applies. The
    // upper bound makes sure that each round shrinks noticeably.
    EXPECT_EQ(shrink_step(1000, 1000, 6'000'000), std::make_pair(900u, 900u));
    EXPECT_EQ(shrink_step(1000, 1000, 30'000'000), std::make_pair(500u, 500u));
    // √(5,242,880 / 8,000,000) ≈ 0.81 lies inside the clamp.
    EXPECT_EQ(shrink_step(1000, 500, 8'000'000), std::make_pair(809u, 404u));
    // Results are cut off, not rounded: 3 * 0.9 = 2.7 gives 2. The height would become 0 and is
    // kept at 1.
    EXPECT_EQ(shrink_step(3, 1, 6'000'000), std::make_pair(2u, 1u));
}

TEST(Screenshot, LanczosKeepsAConstantImageConstantAndARampMonotonic)
{
    auto flat = filled(37, 23, { 10, 200, 30, 255 });
    // Covers shrinking, enlarging and a single pixel. Lanczos weights are partly negative, so a
    // flat colour survives exactly only if the weights for each output pixel are scaled to a sum
    // of one, also at the borders where part of the kernel falls outside the image.
    for (auto [w, h] : { std::pair { 13u, 9u }, std::pair { 80u, 51u }, std::pair { 1u, 1u } }) {
        auto out = resize_lanczos3(flat, w, h);
        ASSERT_EQ(out.rgba.size(), std::size_t(w) * h * 4);
        EXPECT_EQ(out, filled(w, h, { 10, 200, 30, 255 })) << w << "x" << h;
    }

    // Red rises from 0 to 255 along the row while green falls, so both directions are tested in
    // one image.
    os::RgbaImage ramp { 256, 3, {} };
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 256; ++x)
            ramp.rgba.insert(ramp.rgba.end(), { std::uint8_t(x), std::uint8_t(255 - x), 0, 255 });
    // One width shrinks the 256 columns, the other enlarges them. Neighbours may be equal, above
    // all when enlarging, so the checks allow equality.
    for (std::uint32_t width : { 100u, 600u }) {
        auto out = resize_lanczos3(ramp, width, 2);
        for (std::uint32_t y = 0; y < 2; ++y)
            for (std::uint32_t x = 1; x < width; ++x) {
                auto at = [&](std::uint32_t column, int channel) { return out.rgba[(std::size_t(y) * width + column) * 4 + channel]; };
                ASSERT_GE(at(x, 0), at(x - 1, 0)) << width << " at " << x;
                ASSERT_LE(at(x, 1), at(x - 1, 1)) << width << " at " << x;
            }
    }
}

TEST(Screenshot, CaptureBuffersAreCheckedBeforeUse)
{
    auto image = filled(3, 2, { 1, 2, 3, 4 });
    // Three pixels need 12 bytes but the stride is 16, which leaves 4 padding bytes after each
    // row. The conversion has to step by the stride and copy just the 12.
    os::ScreenImage padded { 3, 2, 16, std::vector<std::uint8_t>(32, 0) };
    for (std::size_t y = 0; y < 2; ++y)
        std::copy_n(image.rgba.begin() + std::ptrdiff_t(y * 12), 12, padded.pixels.begin() + std::ptrdiff_t(y * 16));
    EXPECT_EQ(MUST(capture_to_rgba(padded)), image);

    struct Case {
        os::ScreenImage capture;
        std::string error;
    };
    // In order: a stride of 11 is below the 12 bytes of a row; 31 bytes are fewer than 16 * 2 =
    // 32, so the padding of the last row counts too; SIZE_MAX / 2 + 1 times two rows wraps round
    // to 0, which an empty buffer would satisfy if the product were not checked; a width of 0
    // passes those checks but gives no image.
    std::vector<Case> cases {
        { { 3, 2, 11, std::vector<std::uint8_t>(32) }, "Invalid screenshot row stride" },
        { { 3, 2, 16, std::vector<std::uint8_t>(31) }, "Screenshot image buffer is truncated" },
        { { 3, 2, SIZE_MAX / 2 + 1, {} }, "Screenshot byte size overflow" },
        { { 0, 2, 0, {} }, "Failed to build RGBA screenshot" },
    };
    for (auto const& c : cases) {
        auto out = capture_to_rgba(c.capture);
        EXPECT_EQ(out ? "no error" : out.error().message(), c.error);
    }
}

TEST(Screenshot, RegionPermissionAndMissingWindow)
{
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->set_screen(screen_of(filled(64, 48, { 0, 0, 0, 255 })));
    // Region names are compared with their case, so "Full" is an error and does not fall back to
    // the default.
    EXPECT_EQ(error_of(capture_and_encode(*desktop, json { { "region", "Full" } })), "Invalid region 'Full'. Expected 'full' or 'frontmost'");
    EXPECT_EQ(error_of(capture_and_encode(*desktop, json { { "region", "frontmost" } })), "No frontmost window available for capture");
    auto omitted = MUST(capture_and_encode(*desktop, json::object()));
    EXPECT_EQ(omitted, MUST(capture_and_encode(*desktop, json { { "region", "full" } })));
    // A region that is not a string is treated like a missing one and means the full screen.
    EXPECT_EQ(omitted, MUST(capture_and_encode(*desktop, json { { "region", 7 } })));

    desktop->set_screen(std::nullopt);
    EXPECT_EQ(error_of(capture_and_encode(*desktop, json::object())),
        "Failed to capture full-screen screenshot. Screen Recording permission may be required");
    // A capture that fails does not by itself ask for the permission, even though its message
    // mentions it.
    EXPECT_TRUE(desktop->permission_requests().empty());

    // The screen is still missing here, yet the error is the one about the permission: the
    // permission is checked before the capture is tried, and a status not yet determined leads to
    // exactly one request.
    desktop->set_permission(os::Permission::screen_recording, os::PermissionStatus::NotDetermined);
    EXPECT_EQ(error_of(capture_and_encode(*desktop, json::object())),
        "Screen Recording permission is required to capture screenshots. Grant it in System Settings > Privacy & Security > "
        "Screen Recording, then restart the app and try again.");
    EXPECT_EQ(desktop->permission_requests(), std::vector { os::Permission::screen_recording });
}

TEST(Screenshot, ASmallCaptureIsReturnedAsEncodedAndALargeOneFitsBothLimits)
{
    auto desktop = std::make_shared<FakeDesktop>();
    auto small = filled(1440, 900, { 40, 80, 120, 255 });
    desktop->set_screen(screen_of(small));
    // 1440 is under the side limit and a flat image makes a small PNG, so the result must be the
    // plain encoding, byte for byte.
    EXPECT_EQ(MUST(capture_and_encode(*desktop, json::object())), MUST(os::encode_png(small)));

    // Noise does not compress: the loop has to shrink it several times.
    os::RgbaImage noise { 1500, 1500, std::vector<std::uint8_t>(std::size_t(1500) * 1500 * 4) };
    // A fixed seed gives the same noise on each run, so the number of shrink rounds does not vary.
    std::mt19937 random(7);
    for (auto& byte : noise.rgba)
        byte = std::uint8_t(random());
    // Makes sure the byte limit is really exceeded; otherwise the checks below would not exercise
    // the loop.
    ASSERT_GT(MUST(os::encode_png(noise)).size(), screenshot_max_png_bytes);
    desktop->set_screen(screen_of(noise));
    auto png = MUST(capture_and_encode(*desktop, json::object()));
    EXPECT_LE(png.size(), screenshot_max_png_bytes);
    auto decoded = MUST(os::decode_png(png));
    // 1500 is within the side limit of 1568, so a smaller width can come from the byte limit
    // alone. Both sides shrink by the same factor, so the square stays square.
    EXPECT_LT(decoded.width, 1500u);
    EXPECT_EQ(decoded.width, decoded.height);
}

TEST(Screenshot, TheToolStoresTheAssetAndNamesIt)
{
    palavo::testing::TempDir dir;
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->set_screen(screen_of(filled(2880, 1800, { 200, 10, 10, 255 })));
    ToolRegistry registry;
    ASSERT_TRUE(register_screenshot_tools(registry, { desktop, AgentAssetStore(dir.path()) }));
    EXPECT_EQ(registry.policy("take_screenshot")->risk, ToolRisk::ReadOnly);
    auto schema = json::parse(registry.definitions().at(0).input_schema);
    EXPECT_EQ(schema["properties"]["region"]["enum"], json::array({ "full", "frontmost" }));
    // No field is required, which fits the calls with an empty object: region may be left out.
    EXPECT_FALSE(schema.contains("required"));

    // Calls the tool function directly instead of through the registry. The order of the items
    // matters: the text comes first, then the asset it names, and std::get throws if an item has
    // the other type.
    auto items = take_screenshot(*desktop, AgentAssetStore(dir.path()), json::object());
    ASSERT_EQ(items.size(), 2u);
    auto const& asset = std::get<tool_result::Asset>(items[1]).asset;
    EXPECT_EQ(std::get<tool_result::Text>(items[0]).text,
        fmt::format("Screenshot captured as asset {} (image/png, {} bytes)", asset.asset_id, asset.size_bytes));
    EXPECT_EQ(asset.media_type, "image/png");
    // Read through a newly made store on the same directory, so the image must have been written
    // to disk and not just kept in the store object that saved it.
    auto stored = MUST(AgentAssetStore(dir.path()).read_image(asset.path));
    EXPECT_EQ(stored.size(), asset.size_bytes);
    auto decoded = MUST(os::decode_png(stored));
    EXPECT_EQ(decoded.width, 1568u);
    EXPECT_EQ(decoded.height, 980u);
    // Exact equality is possible because resizing leaves a flat colour unchanged.
    EXPECT_EQ(decoded, filled(1568, 980, { 200, 10, 10, 255 }));
}

// The X11 desktop under a private server of a Retina-like size.
TEST(ScreenshotX11, CapturesTheRootAndTheActiveWindow)
{
    palavo::testing::XvfbDisplay xvfb("2880x1800x24");
    if (!xvfb.available())
        GTEST_SKIP() << "Xvfb unavailable: " << xvfb.reason();
    auto desktop = os::make_x11_desktop();
    auto png = MUST(capture_and_encode(*desktop, json::object()));
    auto full = MUST(os::decode_png(png));
    EXPECT_EQ(full.width, 1568u);
    EXPECT_EQ(full.height, 980u);

    // Nothing has set _NET_ACTIVE_WINDOW on this fresh server, so there is no active window yet.
    EXPECT_EQ(error_of(capture_and_encode(*desktop, json { { "region", "frontmost" } })), "No frontmost window available for capture");

    // A null name makes Xlib use the DISPLAY variable. This is a second connection, separate from
    // the one the desktop uses.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    Window root = DefaultRootWindow(display);
    Window window = XCreateSimpleWindow(display, root, 100, 50, 320, 200, 0, 0, 0x00ff8000);
    XMapWindow(display, window);
    // This property of the root window is normally kept by a window manager. None is started here,
    // so the test writes it itself. Xlib reads items of format 32 as longs, which is the size of a
    // Window.
    Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    XChangeProperty(display, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&window), 1);
    // Waits until the server has handled the mapping and the property. The clear then paints the
    // background, and the second sync makes sure this is done before the other connection captures
    // the window.
    XSync(display, False);
    XClearWindow(display, window);
    XSync(display, False);

    auto window_png = MUST(capture_and_encode(*desktop, json { { "region", "frontmost" } }));
    auto shot = MUST(os::decode_png(window_png));
    // The exact window size shows that neither the rest of the root nor any scaling got into the
    // picture.
    EXPECT_EQ(shot.width, 320u);
    EXPECT_EQ(shot.height, 200u);
    // The window's background (0x00ff8000) as R, G, B, A.
    EXPECT_EQ(std::vector<std::uint8_t>(shot.rgba.begin(), shot.rgba.begin() + 4), (std::vector<std::uint8_t> { 0xff, 0x80, 0x00, 0xff }));
    // Closing the connection also destroys the window, so this has to come after the capture.
    XCloseDisplay(display);
}

TEST(ScreenshotX11, WithoutADisplayTheCaptureFails)
{
    // Names a display with no server behind it. Creating the desktop still works; the failure
    // appears at the capture, with the same message as a missing screen on the fake desktop.
    palavo::testing::ScopedEnv no_display("DISPLAY", ":987654");
    auto desktop = os::make_x11_desktop();
    EXPECT_EQ(error_of(capture_and_encode(*desktop, json::object())),
        "Failed to capture full-screen screenshot. Screen Recording permission may be required");
}

} // namespace
} // namespace palavo::agent::tools
