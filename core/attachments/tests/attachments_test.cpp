/*
 * Checks filename sanitising, the extension lookup, the clipboard store and the vision image
 * loader against real files in temporary directories. Store tests rebuild the stored name by hand
 * ("clipboard_", the SHA-256 hex of the bytes, "_", the sanitised name), either to compare it with
 * the returned path or to plant something there before saving. A second save of the same bytes and
 * name therefore meets the first file, which the reuse and tampering tests depend on. The
 * skipped-image checks sit in a plain function so that they can run in a child process with their
 * own log capture.
 */
#include <palavo/attachments/attachments.h>

#include <palavo/base/crypto.h>
#include <palavo/base/log.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace palavo::attachments {
namespace {

using palavo::testing::TempDir;

// Counts pieces, not bytes: "ż" takes two bytes in UTF-8, so 150 of them make a string of 300
// bytes.
std::string repeat(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(SanitizeFilename, Cases)
{
    // In the first row the leading dots go, each slash becomes an underscore and the inner dots
    // stay. A name of dots alone leaves nothing, so it takes the fallback. The last two rows show
    // that the limit counts characters: 100 times "ż" is 200 bytes.
    std::pair<std::string, std::string> cases[] = {
        { "../../etc/passwd", "_.._etc_passwd" },
        { "...", "attachment" },
        { "", "attachment" },
        { "résumé final.png", "résumé_final.png" },
        { "zdjęcie-1_ok.JPG", "zdjęcie-1_ok.JPG" },
        { "a\xff" "b", "a_b" }, // an invalid byte is not a letter
        { "a\xf5\x80\x80" "b", "a___b" }, // no lead byte past 0xF4 starts a character
        { "日本語.txt", "日本語.txt" },
        { repeat("a", 150), repeat("a", 100) },
        { repeat("ż", 150), repeat("ż", 100) },
    };
    for (auto const& [name, expected] : cases)
        EXPECT_EQ(sanitize_filename(name), expected) << name;
}

TEST(ImageMediaType, ByExtension)
{
    struct Case {
        char const* path;
        std::optional<std::string_view> media_type;
    };
    // The whole extension has to match, in either case. "png" has no dot, and std::filesystem
    // treats ".png" as a stem without an extension, so neither has a type.
    Case const cases[] = {
        { "photo.JPG", "image/jpeg" }, { "a/b.jpeg", "image/jpeg" }, { "a.jpg", "image/jpeg" }, { "scan.TIF", "image/tiff" },
        { "a.tiff", "image/tiff" }, { "x.webp", "image/webp" }, { "a.png", "image/png" }, { "a.Gif", "image/gif" },
        { "a.BMP", "image/bmp" }, { "photo.heic", std::nullopt }, { "README", std::nullopt }, { ".png", std::nullopt },
        { "a.pngx", std::nullopt }, { "png", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(image_media_type(c.path), c.media_type) << c.path;
}

TEST(AttachmentStore, DefaultsToTheDataDirectory)
{
    EXPECT_EQ(AttachmentStore().store_dir().filename(), "attachments");
}

TEST(AttachmentStore, SavesUnderTheStoreWithASanitisedName)
{
    TempDir temp;
    // The test creates neither "data" nor "attachments", so a successful save also shows that
    // missing parent directories are made.
    AttachmentStore store(temp / "data" / "attachments");
    std::string bytes = "pasted bytes";
    auto path = store.save_clipboard(bytes, "../../etc/passwd");
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_EQ(path->parent_path(), store.store_dir());
    // Of the two underscores after the hash, one is the separator and the other is the first slash
    // of the given name.
    EXPECT_EQ(path->filename().string(), "clipboard_" + sha256_hex(bytes) + "__.._etc_passwd");
    EXPECT_EQ(palavo::testing::read_file(*path), bytes);
    // lstat describes the entry itself, so a symbolic link would not pass with its target's mode.
    struct stat st {};
    ASSERT_EQ(::lstat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same paste again: the same file, untouched.
    auto again = store.save_clipboard(bytes, "../../etc/passwd");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *path);
    struct stat st_again {};
    ASSERT_EQ(::lstat(again->c_str(), &st_again), 0);
    // An unchanged inode rules out a new file renamed over the old one; an unchanged modification
    // time rules out a rewrite in place.
    EXPECT_EQ(st_again.st_ino, st.st_ino);
    EXPECT_EQ(st_again.st_mtim.tv_nsec, st.st_mtim.tv_nsec);

    // Only the stored file is there: no temporary survives.
    EXPECT_EQ(palavo::testing::names_in(store.store_dir()).size(), 1u);
}

TEST(AttachmentStore, RefusesEmptyAndOversizedPastes)
{
    TempDir temp;
    AttachmentStore store(temp / "attachments");
    // The two sizes lie just outside either end of the accepted range.
    for (std::size_t size : { std::size_t(0), max_pasted_bytes + 1 }) {
        auto result = store.save_clipboard(std::string(size, 'x'), "a.bin");
        ASSERT_FALSE(result) << size;
        EXPECT_EQ(result.error().message(), "Pasted attachment must contain 1..=50 MiB of data");
    }
    EXPECT_FALSE(fs::exists(store.store_dir())); // refused before anything was created
}

TEST(AttachmentStore, DetectsATamperedFile)
{
    TempDir temp;
    AttachmentStore store(temp / "attachments");
    auto path = store.save_clipboard("original", "note.txt");
    ASSERT_TRUE(path);
    // "changed!" has the same eight bytes of length as "original", so comparing sizes would miss
    // it; the longer text starts with the original, so comparing only a prefix would miss that
    // one.
    for (std::string tampered : { "changed!", "original plus more" }) {
        palavo::testing::write_file(*path, tampered);
        auto result = store.save_clipboard("original", "note.txt");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Stored attachment changed");
    }
}

TEST(AttachmentStore, RefusesALinkPlantedUnderTheStoredName)
{
    TempDir temp;
    AttachmentStore store(temp / "attachments");
    // The directory is made up front because the link must be in place before the first save.
    ASSERT_TRUE(store.ensure_dir());
    // The link's target holds exactly the bytes being saved, so a content check that followed the
    // link would accept it.
    palavo::testing::write_file(temp / "secret", "same");
    auto target = store.store_dir() / ("clipboard_" + sha256_hex("same") + "_x.txt");
    fs::create_symlink(temp / "secret", target);
    EXPECT_FALSE(store.save_clipboard("same", "x.txt"));
}

TEST(AttachmentStore, KeepsStoredNamesWithin160Bytes)
{
    TempDir temp;
    AttachmentStore store(temp / "attachments");
    auto path = store.save_clipboard("x", repeat("ż", 100));
    ASSERT_TRUE(path) << path.error().to_string();
    auto name = path->filename().string();
    // The 160 bytes bound the sanitised part alone: 80 times the two-byte "ż". With the 10-byte
    // prefix, 64 hex digits and a separator, the whole name comes to 235 bytes.
    EXPECT_EQ(name, "clipboard_" + sha256_hex("x") + "_" + repeat("ż", 80));
}

TEST(LoadImageForVision, LoadsASmallImage)
{
    TempDir temp;
    palavo::testing::write_file(temp / "x.PNG", "\x89PNG...");
    auto image = load_image_for_vision(temp / "x.PNG", vision_image_limit);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->media_type, "image/png");
    EXPECT_EQ(image->bytes, "\x89PNG...");
    EXPECT_FALSE(load_image_for_vision(temp / "notes.txt", vision_image_limit)); // not an image: silent
}

void check_skipped_images()
{
    auto writer = palavo::testing::log_capture("warn");
    TempDir temp;
    palavo::testing::write_file(temp / "real.png", "png");
    fs::create_symlink(temp / "real.png", temp / "link.png");
    // The FIFO made next has no writer, so a blocking open for reading would hang the test instead
    // of failing it.
    fs::create_directory(temp / "dir.png");
    ::mkfifo((temp / "pipe.png").c_str(), 0600);
    palavo::testing::write_file(temp / "big.png", std::string(vision_image_limit + 1, 'x'));
    // Together with the file one byte larger, this pins the limit as inclusive.
    palavo::testing::write_file(temp / "limit.png", std::string(vision_image_limit, 'x'));
    palavo::testing::write_file(temp / "empty.png", "");

    // link.png leads to a readable regular file, so its refusal can only be about the link.
    std::pair<char const*, std::string> skipped[] = {
        { "link.png", "Failed to open image attachment " },
        { "dir.png", "Skipping image attachment (not a regular file): " },
        { "pipe.png", "Skipping image attachment (not a regular file): " },
        { "big.png", "Skipping image attachment (too large, 8388609 bytes > 8388608 max): " },
        { "empty.png", "Skipping image attachment (empty file): " },
    };
    for (auto const& [name, message] : skipped) {
        // Emptied for each path, so the single line expected below belongs to this one.
        writer->clear();
        EXPECT_FALSE(load_image_for_vision(temp / name, vision_image_limit)) << name;
        ASSERT_EQ(writer->lines().size(), 1u) << name;
        EXPECT_NE(writer->lines()[0].find(message), std::string::npos) << writer->lines()[0];
        EXPECT_NE(writer->lines()[0].find((temp / name).string()), std::string::npos) << writer->lines()[0];
    }
    auto at_limit = load_image_for_vision(temp / "limit.png", vision_image_limit);
    EXPECT_TRUE(at_limit && at_limit->bytes.size() == vision_image_limit);
}

TEST(LoadImageForVision, SkipsWhatIsNotASmallRegularImage)
{
    // Installing a log writer is process-wide: do it in a child.
    int status = palavo::testing::run_in_child([] {
        check_skipped_images();
        return 0;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
} // namespace palavo::attachments
