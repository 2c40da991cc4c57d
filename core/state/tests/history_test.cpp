/*
 * Checks the reading side of the archive against small folder trees built by hand. One part covers
 * the recent list: its previews, its order by modification time, one entry per take and the limit.
 * The other covers finding the audio beside a transcript, which must stay inside the archive root
 * and not pass through links.
 */
#include <palavo/state/history.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

using namespace palavo;
using namespace palavo::state;
using palavo::testing::TempDir;

namespace {

// The time is set after writing, because the write itself would reset it to now. Small fixed times
// make the expected order independent of how fast the files are created.
void file_at(fs::path const& path, std::string const& text, std::time_t mtime)
{
    fs::create_directories(path.parent_path());
    palavo::testing::write_file(path, text);
    utimbuf times { mtime, mtime };
    ::utime(path.c_str(), &times);
}

std::vector<std::string> names(std::vector<HistoryEntry> const& entries)
{
    std::vector<std::string> out;
    for (auto const& e : entries)
        out.push_back(e.path.filename().string());
    return out;
}

} // namespace

TEST(History, PreviewTable)
{
    // A failed take shows a fixed text whatever the file holds; other kinds show their first
    // non-blank line. The cut at 60 counts characters, not bytes: 60 of "ż" are 120 bytes in
    // UTF-8, and a byte cut would keep only 30.
    struct Case {
        TranscriptKind kind;
        std::string text;
        std::string preview;
    } cases[] = {
        { TranscriptKind::Failed, "anything", "(no speech)" },
        { TranscriptKind::Raw, "\n  \nsecond line\nthird", "second line" },
        { TranscriptKind::Raw, "", "" },
        { TranscriptKind::Raw, std::string(70, 'x'), std::string(60, 'x') },
        { TranscriptKind::Formatted, [] { std::string s; for (int i = 0; i < 70; ++i) s += "ż"; return s; }(),
            [] { std::string s; for (int i = 0; i < 60; ++i) s += "ż"; return s; }() },
    };
    for (auto const& c : cases)
        EXPECT_EQ(history_preview(c.kind, c.text), c.preview) << c.text;
}

TEST(History, ListsNewestFirstWithDeduplicationAndLimit)
{
    TempDir dir;
    auto root = dir / "transcriptions";
    // A root that does not exist yet gives an empty list, not an error.
    EXPECT_TRUE(recent_entries_at(root, 10).empty());
    auto day1 = root / "2026-12-15";
    auto day2 = root / "2026-12-16";
    file_at(day1 / "100000_a_raw.txt", "first", 1000);
    file_at(day1 / "100000_a_raw.m4a", "", 1000);
    file_at(day2 / "110000_b_formatted.txt", "older formatted", 2000);
    file_at(day2 / "110000_b_formatted_2.txt", "newer formatted", 3000);
    file_at(day2 / "120000_no-speech_failed.txt", "", 4000);
    file_at(day2 / "120000_no-speech_failed.wav", "", 4000);
    file_at(root / "top.txt", "not in a day folder", 5000);
    file_at(day2 / "deeper" / "x.txt", "too deep", 5000);
    fs::create_symlink(day1 / "100000_a_raw.txt", day2 / "130000_link_raw.txt");
    // Written without file_at, so it keeps the current time and sorts first.
    palavo::testing::write_file(day2 / "140000_big_raw.txt", std::string(1 << 20, 'y'));

    auto entries = recent_entries_at(root, 10);
    // The two formatted files differ only by index, so just the newer is listed. The file in the
    // root, the one a level too deep and the link are left out.
    EXPECT_EQ(names(entries),
        (std::vector<std::string> { "140000_big_raw.txt", "120000_no-speech_failed.txt", "110000_b_formatted_2.txt",
            "100000_a_raw.txt" }));
    EXPECT_EQ(entries[0].preview, std::string(60, 'y'));
    EXPECT_EQ(entries[1].preview, "(no speech)");
    EXPECT_EQ(entries[1].kind, TranscriptKind::Failed);
    EXPECT_EQ(entries[2].kind, TranscriptKind::Formatted);
    EXPECT_EQ(entries[2].preview, "newer formatted");
    EXPECT_EQ(entries[3].modified_unix, 1000);
    EXPECT_EQ(names(recent_entries_at(root, 2)).size(), 2u);
    EXPECT_TRUE(recent_entries_at(root, 0).empty());
}

TEST(History, PairedAudio)
{
    TempDir dir;
    auto root = dir / "transcriptions";
    auto day = root / "2026-12-16";
    file_at(day / "a_raw.txt", "a", 1);
    file_at(day / "a_raw.wav", "", 1);
    file_at(day / "b_raw.txt", "b", 1);
    file_at(day / "b_raw.wav", "", 1);
    file_at(day / "b_raw.m4a", "", 1);
    file_at(dir / "outside" / "c_raw.txt", "c", 1);
    file_at(dir / "outside" / "c_raw.m4a", "", 1);
    // Makes the outside files reachable by a path that begins with the root, so comparing path
    // prefixes alone would accept them.
    fs::create_directory_symlink(dir / "outside", root / "linked");
    EXPECT_EQ(paired_audio_for_transcript_at(root, day / "a_raw.txt"), day / "a_raw.wav");
    // When both formats exist, .m4a wins over .wav.
    EXPECT_EQ(paired_audio_for_transcript_at(root, day / "b_raw.txt"), day / "b_raw.m4a");
    EXPECT_EQ(paired_audio_for_transcript_at(root, dir / "outside" / "c_raw.txt"), std::nullopt);
    EXPECT_EQ(paired_audio_for_transcript_at(root, root / "linked" / "c_raw.txt"), std::nullopt);
    // Only a transcript can be looked up: passing the audio file itself finds nothing, and neither
    // does a missing transcript.
    EXPECT_EQ(paired_audio_for_transcript_at(root, day / "a_raw.wav"), std::nullopt);
    EXPECT_EQ(paired_audio_for_transcript_at(root, day / "missing.txt"), std::nullopt);
    // Audio that is a link (here to audio outside the archive) or a FIFO is not paired.
    file_at(day / "d_raw.txt", "d", 1);
    fs::create_symlink(dir / "outside" / "c_raw.m4a", day / "d_raw.m4a");
    EXPECT_EQ(paired_audio_for_transcript_at(root, day / "d_raw.txt"), std::nullopt);
    file_at(day / "e_raw.txt", "e", 1);
    ASSERT_EQ(::mkfifo((day / "e_raw.wav").c_str(), 0600), 0);
    EXPECT_EQ(paired_audio_for_transcript_at(root, day / "e_raw.txt"), std::nullopt);
}
