/*
 * Pins down four agent helpers: the attachment check that turns image paths into loaded images or
 * one error, the composer's turn ids, its send log line, and the registry that aborts running
 * turns by thread. The attachment tests write real files to a temporary directory and compare
 * whole error messages, so a change of wording fails here too. The registry test relies on nested
 * scopes, since a turn leaves the registry when its guard is destroyed.
 */
#include "agent/agent_turns.h"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include <palavo/testing/testing.h>

namespace palavo::bridge {
namespace {

std::string write(std::filesystem::path const& path, std::string_view bytes)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to the code that reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

TEST(ComposerAttachments, CountVisionAndEveryUnloadablePathAreChecked)
{
    palavo::testing::TempDir temp;
    // Eight signature bytes plus the seven of "-image-" make 15. No image data follows the
    // signature, so a file can be accepted without being a complete picture.
    std::string const png_bytes("\x89PNG\r\n\x1a\n-image-", 15);
    auto png = write(temp.path() / "c.png", png_bytes);

    auto none = validate_composer_attachments({}, false);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Seventeen is one past the limit. With vision false the count message still wins over the one
    // about the model.
    std::vector<std::string> seventeen(17, png);
    for (bool vision : { true, false }) {
        auto refused = validate_composer_attachments(seventeen, vision);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), PlError::agent("Too many images (17). Attach at most 16 per message."));
    }
    auto text_only = validate_composer_attachments({ png }, false);
    ASSERT_FALSE(text_only);
    EXPECT_EQ(text_only.error(),
        PlError::agent("The selected model can't read images. Switch to a vision-capable model in Settings, or remove the "
                       "attachment before sending."));

    auto text = write(temp.path() / "a.txt", "not an image");
    auto missing = (temp.path() / "b.heic").string();
    // One loadable path does not rescue the call: the result is an error naming just the two
    // failures, by file name and in input order.
    auto mixed = validate_composer_attachments({ text, png, missing }, true);
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error(),
        PlError::agent("Couldn't attach a.txt, b.heic: image must be PNG, JPEG, GIF, WebP, BMP, or TIFF and 8 MB or smaller."));

    // The same path given twice yields two entries; duplicates are not merged.
    auto loaded = validate_composer_attachments({ png, png }, true);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0].media_type, "image/png");
    EXPECT_EQ(std::string((*loaded)[1].data.begin(), (*loaded)[1].data.end()), png_bytes);
}

TEST(ComposerAttachments, AnImageOverEightMebibytesIsRefused)
{
    palavo::testing::TempDir temp;
    auto big = write(temp.path() / "big.png", std::string(composer_attachment_bytes + 1, 'x'));
    auto refused = validate_composer_attachments({ big }, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
        PlError::agent("Couldn't attach big.png: image must be PNG, JPEG, GIF, WebP, BMP, or TIFF and 8 MB or smaller."));
}

TEST(ComposerTurns, TurnIdsAreDistinctComposerIds)
{
    auto first = next_max_composer_turn_id();
    auto second = next_max_composer_turn_id();
    EXPECT_TRUE(std::regex_match(first, std::regex("composer:[0-9]+:[0-9]+"))) << first;
    EXPECT_NE(first, second);
}

TEST(ComposerTurns, SendLineNamesOnlyKnownOrigins)
{
    EXPECT_EQ(composer_send_line("enter", 12, "t-1", true), "agent_send origin=enter chars=12 thread=t-1 recording_active=true");
    EXPECT_EQ(composer_origin("button"), "button");
    EXPECT_EQ(composer_origin("programmatic"), "programmatic");
    // Origins match case-sensitively, so "Enter" is not "enter".
    EXPECT_EQ(composer_origin("Enter"), "unknown");
    EXPECT_EQ(composer_origin(""), "unknown");
}

TEST(TurnRegistryTest, AbortReachesEveryTurnOfTheThreadAndEachGuardRemovesItsOwn)
{
    auto registry = std::make_shared<TurnRegistry>();
    EXPECT_FALSE(registry->abort_thread("t"));
    int aborted_a = 0;
    int aborted_b = 0;
    {
        auto a = registry->register_turn("t", [&] { ++aborted_a; });
        {
            auto b = registry->register_turn("t", [&] { ++aborted_b; });
            EXPECT_NE(a.id(), b.id());
            EXPECT_TRUE(registry->abort_thread("t"));
            EXPECT_EQ(aborted_a, 1);
            EXPECT_EQ(aborted_b, 1);
            // Aborting runs both callbacks but removes neither turn, so the count stays 2 until a
            // guard goes.
            EXPECT_EQ(registry->turn_count("t"), 2u);
        }
        // b's guard aborted its (already aborted) task again and left.
        EXPECT_EQ(aborted_b, 2);
        EXPECT_EQ(registry->turn_count("t"), 1u);
    }
    EXPECT_EQ(registry->turn_count("t"), 0u);
    EXPECT_FALSE(registry->abort_thread("t"));
}

} // namespace
} // namespace palavo::bridge
