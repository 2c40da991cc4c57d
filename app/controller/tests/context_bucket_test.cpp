// The context bucket, the delivery tagger and the late-final receipt of the
// take's sink.
#include <palavo/controller/context_bucket.h>
#include <palavo/controller/delivery_tagger.h>
#include <palavo/controller/take_sink.h>

#include <palavo/base/fs.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace palavo::controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using palavo::testing::TempDir;

unsigned mode_of(fs::path const& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

SystemTime archive_time() { return from_unix_ms(1'735'787'045'678); } // 2025-01-02T03:04:05.678Z

TEST(ContextBucket, LabelsCountPerKindAndLongSelectionsSpillPrivately)
{
    TempDir dir;
    auto bucket = ContextBucket::for_palavo_data_dir(dir.path());
    EXPECT_EQ(*bucket.add_selection(0, "  first  "), std::optional<std::string>("selection_1"));
    EXPECT_EQ(*bucket.add_selection(0, " \n\t "), std::nullopt);
    std::vector<std::uint8_t> png { 0x89, 'P', 'N', 'G' };
    EXPECT_EQ(*bucket.add_image_png(png), std::optional<std::string>("image_1"));
    EXPECT_EQ(*bucket.add_image_png({}), std::nullopt);
    EXPECT_EQ(*bucket.add_selection(0, std::string(ContextBucket::inline_limit, 'a')), std::optional<std::string>("selection_2"));
    EXPECT_EQ(*bucket.add_selection(0, std::string(ContextBucket::inline_limit + 1, 'b')), std::optional<std::string>("selection_3"));

    auto const& selections = bucket.selections();
    ASSERT_EQ(selections.size(), 3u);
    EXPECT_EQ(std::get<std::string>(selections[0].content), "first");
    EXPECT_TRUE(std::holds_alternative<std::string>(selections[1].content));
    auto const spilled = std::get<fs::path>(selections[2].content);
    EXPECT_EQ(spilled.parent_path(), dir.path() / "context" / "selections");
    EXPECT_TRUE(spilled.filename().string().starts_with("selection_3-"));
    EXPECT_EQ(read_file_bounded(spilled, 1 << 20)->size(), ContextBucket::inline_limit + 1);
    EXPECT_EQ(mode_of(spilled), 0600u);
    EXPECT_EQ(mode_of(spilled.parent_path()), 0700u);
    EXPECT_EQ(mode_of(bucket.images()[0].path), 0600u);
    EXPECT_FALSE(bucket.images()[0].oversized);
}

TEST(ContextBucket, ArchiveWritesASortedManifestAndEmptiesTheBucket)
{
    TempDir dir;
    auto bucket = ContextBucket::for_palavo_data_dir(dir.path());
    EXPECT_EQ(*bucket.archive_and_reset("session-start-discard", archive_time()), std::nullopt);
    EXPECT_FALSE(fs::exists(dir.path() / "context"));

    ASSERT_TRUE(bucket.add_selection(0, "quoted text"));
    ASSERT_TRUE(bucket.add_selection(0, std::string(ContextBucket::inline_limit + 1, 'z')));
    ASSERT_TRUE(bucket.add_image_png(std::vector<std::uint8_t>(3, 7)));
    auto archived = bucket.archive_and_reset("session-start-discard", archive_time());
    ASSERT_TRUE(archived && *archived) << (archived ? "" : archived.error().to_string());
    EXPECT_TRUE(bucket.empty());
    auto const folder = **archived;
    EXPECT_EQ(folder.parent_path(), dir.path() / "context" / "archive");
    EXPECT_TRUE(folder.filename().string().starts_with("20250102T030405.678Z-"));
    EXPECT_EQ(folder.filename().string().size(), std::string("20250102T030405.678Z-").size() + 8);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(*read_file_bounded(folder / "selection_1.txt", 1 << 20), "quoted text");
    EXPECT_EQ(mode_of(folder / "manifest.json"), 0600u);

    auto text = *read_file_bounded(folder / "manifest.json", 1 << 20);
    auto manifest = nlohmann::json::parse(text);
    std::vector<std::string> keys;
    for (auto const& [key, value] : manifest.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "archived_at", "channel", "images", "schema_version", "selections" }));
    EXPECT_EQ(text.find("\"archived_at\""), text.find('"'));
    EXPECT_EQ(manifest["schema_version"], "context_archive.v1");
    EXPECT_EQ(manifest["channel"], "session-start-discard");
    EXPECT_TRUE(manifest["archived_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(manifest["selections"][0], (nlohmann::json { { "kind", "inline" }, { "label", "selection_1" }, { "file", "selection_1.txt" } }));
    EXPECT_EQ(manifest["selections"][1]["kind"], "spill");
    EXPECT_EQ(manifest["images"][0]["kind"], "image");
    EXPECT_EQ(manifest["images"][0]["oversized"], false);
}

TEST(ContextBucket, AFailedArchiveKeepsTheItems)
{
    TempDir dir;
    auto bucket = ContextBucket::for_palavo_data_dir(dir.path());
    fs::create_directories(dir.path() / "context");
    ASSERT_TRUE(write_new_file(dir.path() / "context" / "archive", "in the way"));
    ASSERT_TRUE(bucket.add_selection(0, "keep me"));
    auto archived = bucket.archive_and_reset("session-start-discard", archive_time());
    ASSERT_FALSE(archived);
    EXPECT_TRUE(archived.error().to_string().starts_with("failed to create context archive dir")) << archived.error().to_string();
    EXPECT_EQ(bucket.selections().size(), 1u);
}

TEST(ContextBucket, AFolderThatIsALinkIsNeverWrittenThrough)
{
    TempDir dir;
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directories(dir.path() / "context");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "context" / "images");
    auto bucket = ContextBucket::for_palavo_data_dir(dir.path());
    auto added = bucket.add_image_png(std::vector<std::uint8_t> { 1, 2 });
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().to_string().starts_with("failed to create context images directory")) << added.error().to_string();
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
    EXPECT_TRUE(bucket.images().empty());
}

TEST(ContextBucket, MarkersLeaveDeliveredTextWithOneSpaceAtMost)
{
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    for (auto const& c : std::vector<Case> {
             { "see {selection_1} here", "see here" },
             { "see{selection_1}here", "seehere" },
             { "{selection_1} hello", "hello" },
             { "hello {image_12}", "hello" },
             { "a {selection_1} {image_2} b", "a b" },
             { "{selection_0}", "{selection_0}" },
             { "{note_1}", "{note_1}" },
             { "{selection_}", "{selection_}" },
             { "{selection_1", "{selection_1" },
             { "{{selection_1}}", "{}" },
         })
        EXPECT_EQ(strip_markers_for_delivery(c.in), c.out) << c.in;
}

TEST(ContextBucket, RecordedContextMarksEachAddedItem)
{
    TempDir dir;
    auto bucket = ContextBucket::for_palavo_data_dir(dir.path());
    os::CapturedAssistiveContext captured { { "Editor", "selected words" }, std::nullopt };
    auto recorded = record_captured_context(bucket, 42, true, captured, std::vector<std::uint8_t> { 1, 2, 3 });
    ASSERT_TRUE(recorded);
    ASSERT_EQ(recorded->markers.size(), 2u);
    auto const* first = recorded->markers[0].get_if<pipeline::events::ContextMarker>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->marker, "{selection_1}");
    EXPECT_EQ(first->position, 42u);
    EXPECT_EQ(recorded->markers[1].get_if<pipeline::events::ContextMarker>()->marker, "{image_1}");

    // Without asking for an image the clipboard's is not taken; blank text adds nothing.
    auto plain = record_captured_context(bucket, 0, false, os::CapturedAssistiveContext { { "Editor", "  " }, std::nullopt },
        std::vector<std::uint8_t> { 1 });
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->markers.empty());
}

// ---- Tagger ----

pipeline::EngineEvent final_event(float logprob, std::vector<pipeline::TranscriptionConfidenceFlag> flags)
{
    pipeline::events::UtteranceFinal final;
    final.avg_logprob = logprob;
    final.vad_speech_pct = 40.0f;
    final.text = "words";
    final.confidence_flags = std::move(flags);
    return final;
}

TEST(DeliveryTagger, RendersMarkersQuotesAndTheQualityTag)
{
    config::Config config;
    config.transcript_tagging_enabled = true;
    config.transcript_tag_template = "[{mode} {lang} {conf} {flags}]";
    TranscriptDeliveryTagger tagger;
    tagger.begin("dictation", "en");
    tagger.on_event(final_event(-0.2f, { pipeline::TranscriptionConfidenceFlag::VeryLowSpeech }));
    EXPECT_EQ(tagger.render("say \"hi\" {selection_1} now", config, std::nullopt), "[dictation en high very_low_speech]\nsay “hi” now");

    // A second segment makes the confidence unknown; a repeated flag is named once.
    tagger.on_event(final_event(-0.2f, { pipeline::TranscriptionConfidenceFlag::VeryLowSpeech }));
    EXPECT_EQ(tagger.render("ok", config, "format"), "[format en unknown very_low_speech]\nok");
    EXPECT_EQ(tagger.facts().segments, 2u);

    // The agent gets the text as it was, trimmed.
    EXPECT_EQ(tagger.render("  say \"hi\" {selection_1} ", config, "agent"), "say \"hi\" {selection_1}");

    // Polish quotes for Polish; no wrapper with tagging off.
    config.transcript_tagging_enabled = false;
    config.whisper_language = config::Language::Polish;
    EXPECT_EQ(tagger.render("powiedz \"tak\"", config, std::nullopt), "powiedz „tak”");
    // Every other event is ignored.
    tagger.begin(std::nullopt, std::nullopt);
    tagger.on_event(pipeline::events::Warning { "x", "y" });
    EXPECT_EQ(tagger.facts().segments, 0u);
}

// ---- Late finals ----

TEST(LateFinal, TheSinkKeepsAFinalTwoSecondsOrMoreAfterTheStop)
{
    auto const stop = std::chrono::steady_clock::time_point {} + 100s;
    for (auto [after, kept] : std::vector<std::pair<std::chrono::milliseconds, bool>> { { 1900ms, false }, { 2000ms, true } }) {
        auto receipt = std::make_shared<SharedLateFinalReceipt>();
        receipt->receipt.begin("take-1", 1, stop);
        auto now = stop + after;
        TakeExternalEventSink sink(receipt, nullptr, nullptr, [&] { return now; });
        sink.on_event(final_event(-0.3f, {}));
        EXPECT_EQ(receipt->receipt.late_text().has_value(), kept) << after.count();
        if (kept) {
            EXPECT_EQ(receipt->receipt.late_after_ms(), std::optional<std::uint64_t>(2000));
        }
    }
}

TEST(LateFinal, TheReceiptCountsWordsBeyondTheDeliveredText)
{
    EXPECT_EQ(late_final_words_after_bound("a b c", "a b c"), 0u);
    EXPECT_EQ(late_final_words_after_bound("a b c", "a b c d"), 1u);
    EXPECT_EQ(late_final_words_after_bound("a {selection_1} b", "a b"), 0u);

    LateFinalReceipt receipt;
    receipt.begin("take-1", 1, std::chrono::steady_clock::time_point {});
    ASSERT_TRUE(receipt.note_final("one two three", std::chrono::steady_clock::time_point {} + 3s));
    receipt.settle("take-2", true, "one two");
    EXPECT_FALSE(receipt.done());
    receipt.settle("take-1", true, "one two");
    EXPECT_TRUE(receipt.done());

    LateFinalReceipt in_time;
    in_time.begin("take-1", 1, std::chrono::steady_clock::time_point {});
    in_time.settle("take-1", false, "one");
    EXPECT_TRUE(in_time.done());
    EXPECT_FALSE(in_time.note_final("late", std::chrono::steady_clock::time_point {} + 5s));
}

} // namespace
} // namespace palavo::controller
