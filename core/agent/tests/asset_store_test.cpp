/*
 * Exercises two on-disk stores against temporary folders: AgentAssetStore for image bytes and
 * ToolOutputStore for tool text that is too long to keep inline. The image tests save bytes, then
 * compare the returned id, path, media type and file modes with what is on disk, and read back
 * through the same store. The spill tests hand over content blocks that the store rewrites in
 * place, so they check both the notice left in the blocks and the file behind it. A failed spill
 * also rewrites the blocks, and those tests look at the blocks as well as at the error.
 */
#include <palavo/agent/asset_store.h>
#include <palavo/base/crypto.h>
#include <palavo/testing/file_limit.h>
#include <palavo/testing/testing.h>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_test_names.h"

namespace palavo::agent {
namespace {

using palavo::testing::read_file;
using palavo::testing::write_file;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return { text.begin(), text.end() }; }

TEST(MediaTypes, ExtensionsAndNormalisation)
{
    struct Case {
        std::string_view media_type;
        std::string_view extension;
        std::string_view recorded;
    };
    // The extension is chosen ignoring case and outer spaces, while the recorded type loses only
    // the spaces: "IMAGE/JPEG " is stored as jpg but recorded as IMAGE/JPEG. An unlisted type such
    // as image/tiff gets the png extension and keeps its own name; only a blank type is recorded
    // as image/png.
    Case const cases[] = {
        { "IMAGE/JPEG ", "jpg", "IMAGE/JPEG" },
        { "image/jpg", "jpg", "image/jpg" },
        { " image/webp", "webp", "image/webp" },
        { "image/GIF", "gif", "image/GIF" },
        { "image/tiff", "png", "image/tiff" },
        { "", "png", "image/png" },
        { "  ", "png", "image/png" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(extension_for_media_type(c.media_type), c.extension) << c.media_type;
        EXPECT_EQ(normalize_media_type(c.media_type), c.recorded) << c.media_type;
    }
}

TEST(AssetStore, InlineImagesAreStoredOncePrivately)
{
    TempDir dir;
    AgentAssetStore store(dir / "config" / "assets");
    auto bytes = bytes_of("\x89PNG pixels");
    auto first = store.save_inline_image(bytes, "");
    ASSERT_TRUE(first) << first.error().to_string();
    // The id depends on the bytes alone, which is what lets a second save of the same image find
    // the first file.
    auto id = "inline_" + sha256_hex("\x89PNG pixels");
    EXPECT_EQ(*first, (ImageAsset { id, dir / "config" / "assets" / (id + ".png"), "image/png", bytes.size() }));
    EXPECT_EQ(mode_of(store.assets_dir()), 0700u);
    EXPECT_EQ(mode_of(first->path), 0600u);
    struct stat before {};
    ::stat(first->path.c_str(), &before);

    auto second = store.save_inline_image(bytes, "");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    struct stat after {};
    ::stat(first->path.c_str(), &after);
    // A replacement by rename would bring a new inode, so an equal number shows the first file is
    // still the one in place.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the second save wrote again";
    EXPECT_EQ(names_in(store.assets_dir()), std::set<std::string> { id + ".png" });

    // Unlike the inline save, this one does not derive its id from the bytes, so the same image
    // gets a second file and only the shape of the id can be checked.
    auto shot = store.save_image(bytes, "IMAGE/JPEG ");
    ASSERT_TRUE(shot) << shot.error().to_string();
    EXPECT_THAT(shot->asset_id, ::testing::MatchesRegex("screenshot_[0-9]{8}_[0-9]{6}_[0-9]{3}_[a-z0-9]{6}"));
    EXPECT_EQ(shot->path.extension(), ".jpg");
    EXPECT_EQ(shot->media_type, "IMAGE/JPEG");
    EXPECT_EQ(mode_of(shot->path), 0600u);
    EXPECT_EQ(read_file(shot->path), "\x89PNG pixels");

    // A folder some other process left open to others is narrowed again.
    ASSERT_EQ(::chmod(store.assets_dir().c_str(), 0755), 0);
    // The same store object lived through the chmod, so it is the save that repairs the mode, not
    // the constructor.
    ASSERT_TRUE(store.save_image(bytes, "image/png"));
    EXPECT_EQ(mode_of(store.assets_dir()), 0700u);
}

TEST(AssetStore, ReadsOnlyByFileNameInsideTheFolder)
{
    TempDir dir;
    AgentAssetStore store(dir / "assets");
    auto asset = MUST(store.save_inline_image(bytes_of("img"), "image/png"));
    auto name = asset.path.filename().string();

    EXPECT_EQ(store.read_image(asset.path), bytes_of("img"));
    // Only the last component of the path counts. The folder in front is dropped and the name is
    // looked up in the store's own folder, so a path under /etc or above the store reads the same
    // asset.
    EXPECT_EQ(store.read_image(fs::path("/etc") / name), bytes_of("img"));
    EXPECT_EQ(store.read_image(fs::path("../../") / name), bytes_of("img"));

    struct Case {
        fs::path path;
        std::string expected;
    };
    // `/` has an empty file name, but the file name of `/etc/..` is `..`, so a test for emptiness
    // alone would let it through. `/etc/passwd` does have a name, and the lookup fails because the
    // store's folder holds no `passwd`.
    Case const cases[] = {
        { "/", "Asset path has no file name: /" },
        { "/etc/..", "Asset path has no file name: /etc/.." },
        { "/etc/passwd", fmt::format("Unknown image asset: passwd (not present in {})", store.assets_dir().string()) },
    };
    for (auto const& c : cases) {
        auto read = store.read_image(c.path);
        EXPECT_EQ(read ? std::string("read") : read.error().message(), c.expected) << c.path;
    }
    // A link planted in the folder is never followed.
    fs::create_symlink("/etc/passwd", store.assets_dir() / "planted.png");
    EXPECT_FALSE(store.read_image("planted.png"));
    // A store over an absent folder can be constructed; the failure shows at the first read and
    // names the folder, not the file.
    AgentAssetStore missing(dir / "nothing");
    EXPECT_EQ(missing.read_image("x.png").error().message(),
        fmt::format("Failed to list agent assets dir {}", (dir / "nothing").string()));
}

class Spill : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after `dir` because its initialiser uses that path and members are initialised in
    // declaration order. The folder two levels down does not exist yet.
    ToolOutputStore store { dir / "context" / "tool_outputs", ToolOutputStore::default_threshold };
};

TEST_F(Spill, AtTheThresholdNothingChangesOneByteMoreIsStored)
{
    // 65,000 + 536 = 65,536 bytes, which stays inline. Joined with a newline the two would make
    // 65,537, a size that does spill as a single text below, so separators do not count toward the
    // threshold.
    std::vector<ContentBlock> exact { ContentBlock::text(std::string(65'000, 'a')), ContentBlock::text(std::string(536, 'b')) };
    auto untouched = exact;
    // The result has three outcomes: false when nothing was changed, true when the text was
    // stored, and an error when storing failed.
    EXPECT_EQ(store.spill_content(exact), false);
    EXPECT_EQ(exact, untouched);
    // The folder is created by the first spill, so short outputs leave no trace on disk.
    EXPECT_FALSE(fs::exists(store.directory()));

    std::string text(65'537, 'x');
    std::vector<ContentBlock> blocks { ContentBlock::text(text) };
    ASSERT_EQ(store.spill_content(blocks), true);
    auto path = store.directory() / ("tool-output-" + sha256_hex(text) + ".txt");
    // The notice holds the path and the byte count, and the path holds the hash of the text, so
    // equal texts give equal notices.
    EXPECT_EQ(blocks, std::vector<ContentBlock> { ContentBlock::text(fmt::format("[tool output stored: {} (65537 bytes)]", path.string())) });
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(store.directory()), 0700u);

    // The same text again: same name, nothing written.
    struct stat before {};
    ::stat(path.c_str(), &before);
    std::vector<ContentBlock> again { ContentBlock::text(text) };
    ASSERT_EQ(store.spill_content(again), true);
    EXPECT_EQ(again, blocks);
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(names_in(store.directory()).size(), 1u);
}

TEST_F(Spill, TextImageTextBecomesNoticeThenImage)
{
    auto image = ContentBlock::image_asset({ "a", "/p.png", "image/png", 1 });
    // Neither text passes the limit alone; their sum of 80,000 bytes does, so the limit covers the
    // texts of one content list together.
    std::vector<ContentBlock> blocks { ContentBlock::text(std::string(40'000, 'a')), image, ContentBlock::text(std::string(40'000, 'b')) };
    ASSERT_EQ(store.spill_content(blocks), true);
    ASSERT_EQ(blocks.size(), 2u);
    // The texts are joined with one newline: 40,000 + 1 + 40,000 = 80,001. One notice takes the
    // place of both, ahead of the image, which is kept.
    EXPECT_THAT(blocks[0].as<content_block::Text>()->text, ::testing::HasSubstr("(80001 bytes)]"));
    EXPECT_EQ(blocks[1], image);
    auto stored = names_in(store.directory());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(read_file(store.directory() / *stored.begin()), std::string(40'000, 'a') + "\n" + std::string(40'000, 'b'));
}

TEST_F(Spill, AFileWhereTheFolderBelongsOmitsTheText)
{
    // `context` becomes a regular file, so `context/tool_outputs` cannot be created under it.
    write_file(dir / "context", "not a folder");
    std::vector<ContentBlock> blocks { ContentBlock::text(std::string(70'000, 'z')), ContentBlock::text("tail") };
    auto spilled = store.spill_content(blocks);
    ASSERT_FALSE(spilled);
    EXPECT_THAT(spilled.error().message(), ::testing::StartsWith("Failed to create tool-output context dir"));
    // Even on failure the texts are removed, the short "tail" included, so the oversized output
    // does not stay in the blocks. The count is 70,000 + 1 + 4 = 70,005.
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_THAT(blocks[0].as<content_block::Text>()->text,
        ::testing::StartsWith("[tool output omitted: failed to store 70005 bytes: Failed to create tool-output context dir"));
}

TEST_F(Spill, FileSizeLimitLeavesNoPartialSpill)
{
    // Runs in a child so that the file size limit does not reach the other tests. The exit code
    // tells which check failed: 2 for the limit, 3 for a spill that succeeded, 4 for a wrong
    // notice.
    int status = palavo::testing::run_in_child([&] {
        if (!palavo::testing::limit_file_size(4096))
            return 2;
        std::vector<ContentBlock> blocks { ContentBlock::text(std::string(70'000, 'q')) };
        auto spilled = store.spill_content(blocks);
        if (spilled)
            return 3;
        auto const* notice = blocks.at(0).as<content_block::Text>();
        return notice && notice->text.starts_with("[tool output omitted: failed to store 70000 bytes: Failed to store tool output") ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(names_in(store.directory()).empty()) << "a partial spill or temporary was left";
}

TEST_F(Spill, MessagesSpillEveryToolResultAndReportTheFirstError)
{
    std::string big(70'000, 'm');
    // Results a and c pass the limit and b does not, hence the count of 2 below. The added "!"
    // gives c a text, and so a file name, of its own.
    std::vector<Message> messages {
        { Role::User, { ContentBlock::tool_result("a", { ContentBlock::text(big) }, false), ContentBlock::text(big) }, std::nullopt },
        { Role::User, { ContentBlock::tool_result("b", { ContentBlock::text("small") }, false) }, std::nullopt },
        { Role::User, { ContentBlock::tool_result("c", { ContentBlock::text(big + "!") }, true) }, std::nullopt },
    };
    EXPECT_EQ(store.spill_messages(messages), 2u);
    // Only results are spilled, not a text block beside them.
    EXPECT_EQ(messages[0].content[1], ContentBlock::text(big));
    EXPECT_EQ(messages[1].content[0].as<content_block::ToolResult>()->content[0], ContentBlock::text("small"));

    // With a threshold of 10, texts of 11 and 12 bytes both have to spill, and both fail because
    // `file` is not a folder.
    ToolOutputStore broken(dir / "file" / "x", 10);
    write_file(dir / "file", "");
    std::vector<Message> two { { Role::User, { ContentBlock::tool_result("a", { ContentBlock::text(std::string(11, 'a')) }, false) }, std::nullopt },
        { Role::User, { ContentBlock::tool_result("b", { ContentBlock::text(std::string(12, 'b')) }, false) }, std::nullopt } };
    EXPECT_FALSE(broken.spill_messages(two));
    // The failure in the first message does not end the pass: the second result is still replaced
    // by its notice.
    EXPECT_THAT(two[1].content[0].as<content_block::ToolResult>()->content[0].as<content_block::Text>()->text,
        ::testing::StartsWith("[tool output omitted: failed to store 12 bytes"));
}

} // namespace
} // namespace palavo::agent
