/*
 * Follows a correction record from its creation through saving to reading and listing. The file
 * tests work in a fresh temporary folder, save through save_quality_record and then read the log
 * back or look at the files on disk. One test writes the log by hand to get lines that must be
 * skipped. The listing test builds up a single log step by step, so the order of its saves
 * matters.
 */
#include <palavo/quality/quality_record.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <palavo/testing/testing.h>

#include "file_mode.h"

namespace palavo::quality {
namespace {

using testing::read_file;
using testing::write_file;

// Time, mode and texts are fixed, so records differ only in what is passed. An `edited` of "kot"
// equals the delivered text and makes an unchanged take.
QualityRecord record(std::string id, std::uint64_t revision, std::string edited)
{
    QualityRecord r;
    r.correction_id = std::move(id);
    r.revision = revision;
    r.timestamp_ms = 1000;
    r.mode = "overlay";
    r.raw_text = "kot";
    r.delivered_text = "kot";
    r.edited_text = std::move(edited);
    return r;
}

TEST(QualityRecord, WritesKeysInOrderWithShortestFloats)
{
    OverlayCorrectionInput input;
    input.raw_text = "a";
    input.delivered_text = "b";
    input.edited_text = "c";
    input.mode = "overlay";
    input.model = "whisper";
    input.avg_logprob = -0.3f;
    input.speech_pct = 0.1f;
    input.confidence_flags = { "low" };
    input.action = "edit";
    auto made = QualityRecord::from_correction(input, "correction");
    EXPECT_EQ(made.revision, 1u);
    EXPECT_EQ(made.correction_id.size(), 36u);
    // The generated ID and time differ on each run, so both are replaced to allow a comparison of
    // the whole line.
    made.correction_id = "id-1";
    made.timestamp_ms = 42;
    // The floats must print as -0.3 and 0.1; widened to double first, they would show extra digits
    // such as 0.10000000149.
    EXPECT_EQ(*serialize_quality_record(made),
        R"({"correction_id":"id-1","revision":1,"timestamp_ms":42,"mode":"overlay","model":"whisper","formatting_level":"correction",)"
        R"("raw_text":"a","delivered_text":"b","edited_text":"c","avg_logprob":-0.3,"speech_pct":0.1,"confidence_flags":["low"],)"
        R"("meta":{"source":"overlay-final","action":"edit"}})");
    // A NaN cannot be written as JSON: it is left out.
    made.avg_logprob = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(serialize_quality_record(made)->find("avg_logprob"), std::string::npos);
}

TEST(QualityRecord, LegacyIdentityIsTheDigestOfSixFields)
{
    // A blank ID makes logical_id fall back to a digest. The edited text "pies" is not part of the
    // hashed bytes, so editing a legacy record again does not change its identity.
    QualityRecord r = record("  ", 0, "pies");
    r.session_id = "s1";
    using namespace std::string_literals;
    // The s suffix builds a std::string that keeps the NUL bytes; each of the six fields,
    // including the empty one, ends with one.
    auto expected = testing::run_process({ "sha256sum" }, "1000\0s1\0overlay\0\0kot\0kot\0"s);
    ASSERT_EQ(expected.status, 0);
    // The tool prints more after the digest, so only its 64 hex digits are taken.
    EXPECT_EQ(r.logical_id(), "legacy-" + expected.out.substr(0, 64));
    EXPECT_EQ(record(" abc ", 0, "x").logical_id(), "abc");
}

TEST(QualityRecord, SaveCreatesPrivateFilesAndKeepsTornLinesApart)
{
    testing::TempDir dir;
    // Does not exist yet: the save has to create the whole path.
    auto config = dir / "config";
    auto path = save_quality_record(config, record("one", 1, "pies"));
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, quality_log_path(config));
    EXPECT_EQ(mode_of(quality_dir(config)), 0700u);
    EXPECT_EQ(mode_of(*path), 0600u);

    // A writer died mid-line: the next record starts on a line of its own.
    write_file(*path, read_file(*path) + R"({"revision":2,"timestamp_ms":)");
    ASSERT_TRUE(save_quality_record(config, record("two", 1, "kotek")));
    auto all = all_quality_records(config);
    ASSERT_TRUE(all);
    // The torn piece is skipped as malformed. Had the new record been joined to it, both would be
    // lost and only one record would be read.
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(all->back().correction_id, "two");
}

TEST(QualityRecord, SaveRefusals)
{
    testing::TempDir dir;
    // An oversized record writes nothing at all.
    auto big = record("big", 1, std::string(quality_record_line_limit, 'a'));
    EXPECT_FALSE(save_quality_record(dir.path(), big));
    // The absent folder shows that the size is checked before anything is created. The text alone
    // fills the limit, so the keys around it push the line over.
    EXPECT_FALSE(fs::exists(quality_dir(dir.path())));
    // Text that is not UTF-8 cannot be written as JSON.
    EXPECT_FALSE(save_quality_record(dir.path(), record("bad", 1, "a\xc3")));
    // The byte 0xC3 opens a two-byte UTF-8 sequence that never ends, and this too is caught before
    // the folder is made.
    EXPECT_FALSE(fs::exists(quality_dir(dir.path())));
    // A file where the folder belongs, and a folder where the log belongs.
    write_file(quality_dir(dir.path()), "");
    auto refused = save_quality_record(dir.path(), record("a", 1, "b"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("create quality dir"));
    fs::remove(quality_dir(dir.path()));
    fs::create_directories(quality_log_path(dir.path()));
    EXPECT_FALSE(save_quality_record(dir.path(), record("a", 1, "b")));
    // A FIFO where the log belongs does not block either way.
    fs::remove(quality_log_path(dir.path()));
    // A plain open of a FIFO waits for the other end, so without protection this test would hang
    // instead of failing.
    ASSERT_EQ(::mkfifo(quality_log_path(dir.path()).c_str(), 0600), 0);
    EXPECT_FALSE(save_quality_record(dir.path(), record("a", 1, "b")));
    EXPECT_FALSE(all_quality_records(dir.path()));
}

TEST(QualityRecord, SaveNeverWritesThroughALink)
{
    testing::TempDir dir;
    auto outside = dir / "outside";
    fs::create_directories(outside);
    // Created empty beforehand, so that anything written through either link would show up in the
    // final check.
    write_file(outside / "corrections.jsonl", "");
    auto config = dir / "config";
    fs::create_directories(config);
    // The folder is a link, then the log is.
    fs::create_directory_symlink(outside, quality_dir(config));
    auto refused = save_quality_record(config, record("a", 1, "b"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("create quality dir")) << refused.error().to_string();
    // Removes the link itself, not the folder it points to, which makes room for a real folder
    // with a linked log.
    fs::remove(quality_dir(config));
    fs::create_directories(quality_dir(config));
    fs::create_symlink(outside / "corrections.jsonl", quality_log_path(config));
    EXPECT_FALSE(save_quality_record(config, record("a", 1, "b")));
    EXPECT_EQ(testing::read_file(outside / "corrections.jsonl"), "");
}

TEST(QualityRecord, ReadingSkipsMalformedLines)
{
    testing::TempDir dir;
    fs::create_directories(quality_dir(dir.path()));
    write_file(quality_log_path(dir.path()),
        R"({"timestamp_ms":1,"mode":"m","delivered_text":"d"})" "\n"                       // no edited_text
        R"({"timestamp_ms":2,"mode":"m","delivered_text":"d","edited_text":"e"})" "\n"     // no raw_text: empty
        "{broken\n\n"
        R"({"timestamp_ms":-3,"mode":"m","delivered_text":"d","edited_text":"e"})" "\n"
        R"({"timestamp_ms":6,"mode":"m","delivered_text":"d","edited_text":"e","avg_logprob":1e39})" "\n"
        R"({"timestamp_ms":4,"mode":"m","delivered_text":")" + std::string(quality_record_line_limit, 'x') + "\",\"edited_text\":\"e\"}\n"
        R"({"timestamp_ms":5,"mode":"m","delivered_text":"d","edited_text":"e","avg_logprob":null,"meta":{"k":1}})" "\n");
    auto all = all_quality_records(dir.path());
    ASSERT_TRUE(all);
    // Times 2 and 5 survive. -3 does not fit an unsigned time, 1e39 is beyond the float range, and
    // the line for time 4 is longer than the limit. A null avg_logprob is accepted as absent.
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].timestamp_ms, 2u);
    EXPECT_EQ((*all)[0].raw_text, "");
    EXPECT_EQ((*all)[1].meta, R"({"k":1})");
}

TEST(QualityRecord, ListingCollapsesRevisions)
{
    testing::TempDir dir;
    // A failed ASSERT_TRUE leaves only the lambda, so the test still goes on after it.
    auto save = [&](QualityRecord const& r) { ASSERT_TRUE(save_quality_record(dir.path(), r)); };
    save(record("a", 1, "pies"));
    save(record("a", 3, "pies trzy"));
    // Saved after revision 3 yet older: the highest revision wins, not the last line.
    save(record("a", 2, "pies dwa"));
    save(record("b", 1, "kot")); // unchanged take
    auto b_with_telemetry = record("c", 1, "kot");
    // A measured value is enough to list a take whose text is unchanged, unlike b, which is only
    // counted.
    b_with_telemetry.avg_logprob = -1.0f;
    save(b_with_telemetry);
    auto legacy = record("", 0, "lis");
    save(legacy);
    save(legacy); // same six fields: one legacy correction

    auto listing = recent_quality_listing(dir.path(), 10);
    ASSERT_TRUE(listing);
    std::vector<std::string> shown;
    for (auto const& r : listing->records)
        shown.push_back(r.edited_text);
    // Newest first: the legacy record, c and then a at its highest revision.
    EXPECT_EQ(shown, (std::vector<std::string> { "lis", "kot", "pies trzy" }));
    EXPECT_EQ(listing->total_corrections, 3u);
    EXPECT_EQ(listing->unchanged_takes, 1u);

    auto none = recent_quality_listing(dir.path(), 0);
    // A limit of 0 returns no records but still counts all corrections.
    EXPECT_TRUE(none->records.empty());
    EXPECT_EQ(none->total_corrections, 3u);

    // A re-saved unchanged correction keeps its place in the listing.
    save(record("a", 4, "pies trzy"));
    auto after = recent_quality_listing(dir.path(), 10);
    EXPECT_EQ(after->records.back().revision, 4u);

    testing::TempDir empty;
    auto nothing = recent_quality_listing(empty.path(), 5);
    // A folder with no log yet is a successful empty listing, not an error.
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->total_corrections + nothing->unchanged_takes, 0u);
}

} // namespace
} // namespace palavo::quality
