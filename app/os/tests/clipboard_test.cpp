#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <palavo/os/clipboard.h>
#include <palavo/os/testing/fake_desktop.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include <palavo/os/png_codec.h>

namespace palavo::os {
namespace {

using palavo::os::testing::FakeDesktop;
using palavo::os::testing::PostedKey;
using namespace std::chrono_literals;

RgbaImage checker(std::uint32_t width, std::uint32_t height)
{
    RgbaImage image { width, height, {} };
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            image.rgba.insert(image.rgba.end(), { std::uint8_t(x * 17), std::uint8_t(y * 29), std::uint8_t((x ^ y) & 0xFF), std::uint8_t(x % 2 ? 255 : 128) });
    return image;
}

TEST(Clipboard, PasteRestoresTheUsersTextAndLogsOnlyTheCount)
{
    auto log = palavo::testing::log_capture("trace");
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->set_clipboard(ClipboardContent { "abc", checker(3, 2) });
    ASSERT_TRUE(paste_and_restore(*desktop, "hello"));
    EXPECT_EQ(desktop->posted_keys(), (std::vector<PostedKey> { { key_code_v, true, false }, { key_code_v, false, false } }));
    ASSERT_TRUE(desktop->wait_for_clipboard_writes(2, 20s));
    auto restored = desktop->clipboard();
    EXPECT_EQ(restored.text, "abc");
    EXPECT_EQ(restored.image, checker(3, 2));
    EXPECT_TRUE(log->mentions("Smart pasting text (5 chars), restore=true"));
    EXPECT_FALSE(log->mentions("hello"));
}

TEST(Clipboard, AnEmptyClipboardIsEmptyAgainAfterThePaste)
{
    auto desktop = std::make_shared<FakeDesktop>();
    ASSERT_TRUE(paste_and_restore(*desktop, "hello"));
    ASSERT_TRUE(desktop->wait_for_clipboard_writes(2, 20s));
    EXPECT_TRUE(desktop->clipboard().empty());
}

TEST(Clipboard, ARestoreOlderThanTheLatestWriteLeavesTheClipboardAlone)
{
    auto log = palavo::testing::log_capture("trace");
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->set_clipboard_text("abc");
    auto snapshot = ClipboardSnapshot::capture(*desktop);
    ASSERT_TRUE(snapshot);
    auto first = set_clipboard_with_epoch(*desktop, "one");
    auto second = set_clipboard_with_epoch(*desktop, "two");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*second, *first + 1);
    schedule_clipboard_restore(*desktop, *snapshot, *first, 0ms);
    finish_clipboard_restores();
    EXPECT_EQ(desktop->clipboard().text, "two");
    EXPECT_EQ(log->count("Skipped stale clipboard restore after a newer clipboard replacement"), 1u);
    schedule_clipboard_restore(*desktop, *snapshot, *second, 0ms);
    finish_clipboard_restores();
    EXPECT_EQ(desktop->clipboard().text, "abc");
}

// Real time: a restore's delay is really waited out here.
class WaitingDesktop final : public DesktopWrapper {
public:
    using DesktopWrapper::DesktopWrapper;
    DesktopClock::time_point now() override { return DesktopClock::now(); }
    void sleep_for(DesktopClock::duration duration) override { std::this_thread::sleep_for(duration); }
};

TEST(Clipboard, ShutdownRestoresAtOnceAndJoinsTheRestore)
{
    auto fake = std::make_shared<FakeDesktop>();
    fake->set_clipboard_text("abc");
    auto desktop = std::make_shared<WaitingDesktop>(fake);
    palavo::testing::ScopedEnv delay("RESTORE_CLIPBOARD_DELAY_MS", "3600000");
    ASSERT_TRUE(paste_and_restore(*desktop, "hello"));
    EXPECT_EQ(fake->clipboard().text, "hello");
    // An hour early: the user's text is back and the restore's thread gone
    // (it held the last reference to the desktop).
    std::weak_ptr<Desktop> const watched = desktop;
    desktop.reset();
    finish_clipboard_restores();
    EXPECT_EQ(fake->clipboard().text, "abc");
    EXPECT_TRUE(watched.expired());
}

TEST(Clipboard, EmptyTextChangesNothing)
{
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->set_clipboard_text("keep");
    auto before = current_clipboard_epoch();
    EXPECT_TRUE(set_clipboard(*desktop, ""));
    EXPECT_EQ(current_clipboard_epoch(), before);
    EXPECT_EQ(desktop->clipboard_writes(), 0u);
    EXPECT_EQ(desktop->clipboard().text, "keep");
    EXPECT_TRUE(paste_text_smart(*desktop, "", true));
    EXPECT_TRUE(desktop->posted_keys().empty());
}

TEST(Clipboard, RefusedKeyPostingFailsThePasteAndKeepsTheText)
{
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->set_clipboard_text("abc");
    desktop->fail_key_posting("events may not be posted");
    auto pasted = paste_and_restore(*desktop, "hello");
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().to_string(), "Failed to simulate Cmd+V: events may not be posted");
    EXPECT_EQ(desktop->clipboard().text, "hello");
    EXPECT_EQ(desktop->clipboard_writes(), 1u);
}

TEST(Clipboard, AFailedSnapshotNeverStopsThePaste)
{
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->fail_clipboard_reads("owner timed out");
    EXPECT_TRUE(paste_and_restore(*desktop, "hello"));
    EXPECT_EQ(desktop->clipboard().text, "hello");
    EXPECT_EQ(desktop->posted_keys().size(), 2u);
}

TEST(Clipboard, ATerminalGetsShiftAndNoTrailingLineFeed)
{
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->set_frontmost("XTerm");
    ASSERT_TRUE(paste_text_smart(*desktop, "ls -la\n\r\n", false));
    EXPECT_EQ(desktop->clipboard().text, "ls -la");
    EXPECT_EQ(desktop->posted_keys(), (std::vector<PostedKey> { { key_code_v, true, true }, { key_code_v, false, true } }));
}

TEST(Clipboard, RestoreDelayFromTheEnvironment)
{
    struct Case {
        std::optional<std::string> value;
        std::chrono::milliseconds delay;
    };
    for (auto const& c : std::vector<Case> { { std::nullopt, 200ms }, { "x", 200ms }, { "0", 0ms }, { "350", 350ms }, { "-5", 200ms }, { "", 200ms }, { "12ms", 200ms } }) {
        palavo::testing::ScopedEnv env("RESTORE_CLIPBOARD_DELAY_MS", c.value);
        EXPECT_EQ(restore_clipboard_delay(), c.delay) << c.value.value_or("(unset)");
    }
}

TEST(Clipboard, CharactersAreCodePoints)
{
    EXPECT_EQ(char_count("h\xC3\xA9llo \xF0\x9F\x98\x80"), 7u);
    EXPECT_EQ(cut_to_chars("h\xC3\xA9llo", 2), "h\xC3\xA9\xE2\x80\xA6");
    EXPECT_EQ(cut_to_chars("abc", 3), "abc");
    EXPECT_EQ(cut_to_chars("abc", 0), "abc");
}

TEST(ClipboardPng, RoundTripsPixelForPixel)
{
    auto image = checker(37, 11);
    auto png = encode_png(image);
    ASSERT_TRUE(png);
    auto back = decode_png(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, image);

    auto desktop = std::make_shared<FakeDesktop>();
    EXPECT_FALSE(get_image_png_best_effort(*desktop));
    desktop->set_clipboard(ClipboardContent { std::nullopt, image });
    auto best = get_image_png_best_effort(*desktop);
    ASSERT_TRUE(best);
    EXPECT_EQ(*decode_png(*best), image);
}

TEST(ClipboardPng, RefusesHugeOrBrokenImagesBeforeDecoding)
{
    // A valid PNG header that claims 100000 x 100000 pixels.
    auto png = encode_png(checker(1, 1));
    ASSERT_TRUE(png);
    auto big = *png;
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        big[at] = std::uint8_t(v >> 24);
        big[at + 1] = std::uint8_t(v >> 16);
        big[at + 2] = std::uint8_t(v >> 8);
        big[at + 3] = std::uint8_t(v);
    };
    put32(16, 100000);
    put32(20, 100000);
    auto refused = decode_png(big);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorKind::too_large)) << refused.error().to_string();
    std::vector<std::uint8_t> junk(100, 0x42);
    EXPECT_FALSE(decode_png(junk));
    auto truncated = std::vector<std::uint8_t>(png->begin(), png->begin() + 30);
    EXPECT_FALSE(decode_png(truncated));
    EXPECT_FALSE(encode_png(RgbaImage { 2, 2, std::vector<std::uint8_t>(3) }));
}

} // namespace
} // namespace palavo::os
