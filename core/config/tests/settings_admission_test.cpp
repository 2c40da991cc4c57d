/*
 * Feeds raw settings text, sometimes with the path of a seed file, to analyze_settings and checks
 * which of two results comes back: a document with the list of repairs made to it, or a refusal
 * with a message. Absent or unparsable input yields the default document, while parsable JSON of
 * the wrong shape or version is refused. The later tests pin the exact repair records, including
 * their order, and the rules for filling blank engine values from the seed.
 */
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include "settings/settings_admission.h"

using namespace palavo::config;
using palavo::testing::TempDir;

namespace {

// A refusal marks the test as failed but still returns an empty AdmittedSettings, so the caller's
// later checks run instead of dereferencing an error. The message is streamed only when the
// expectation fails, so error() is not reached on success.
AdmittedSettings admit(std::string_view bytes, std::optional<std::filesystem::path> seed = std::nullopt)
{
    auto admitted = analyze_settings(bytes, seed);
    EXPECT_TRUE(admitted) << admitted.error().message();
    return admitted ? *admitted : AdmittedSettings {};
}

// Turns both outcomes into text, which lets accepted and refused inputs share one table below.
std::string refusal(std::string_view bytes)
{
    auto admitted = analyze_settings(bytes, std::nullopt);
    return admitted ? std::string("admitted") : admitted.error().message();
}

TEST(SettingsAdmission, MissingFileAndInvalidJsonGiveTheDefaultDocument)
{
    auto none = analyze_settings(std::nullopt, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->document, default_settings_document());
    EXPECT_TRUE(none->actions.empty());
    EXPECT_EQ(none->document["schema_version"], 3);

    auto broken = admit("{");
    EXPECT_EQ(broken.document, default_settings_document());
    // Broken JSON counts as a repair, not a refusal; the size is asserted because the next line
    // indexes the list.
    ASSERT_EQ(broken.actions.size(), 1u);
    EXPECT_EQ(broken.actions[0], RepairAction::file_recreated("invalid JSON; original bytes preserved in backup"));
    EXPECT_TRUE(broken.file_recreated());
}

TEST(SettingsAdmission, Refusals)
{
    struct Case {
        char const* bytes;
        char const* message;
    };
    // A version of "3" or null is unsupported rather than treated as absent, while a document with
    // no version can be admitted. The same kind of mistake, a number where text belongs, gives the
    // field type message under version 3 and the schema message when the version is absent.
    Case cases[] = {
        { R"({"schema_version": 7})", "unsupported settings schema; source left untouched" },
        { R"({"schema_version": "3"})", "unsupported settings schema; source left untouched" },
        { R"({"schema_version": null})", "unsupported settings schema; source left untouched" },
        { R"({"schema_version": 3, "ui": {"show_dock_icon": "yes"}})", "invalid settings field type; source left untouched" },
        { R"({"schema_version": 3, "speech": {"engine": {"asr_mode": 5}}})", "invalid settings field type; source left untouched" },
        { R"({"paste_mode": 5})", "invalid settings schema; source left untouched" },
        { R"("just a string")", "invalid settings schema; source left untouched" },
        { "42", "invalid settings schema; source left untouched" },
        { R"({"schema_version": 2})", "admitted" },
        { R"({"paste_mode": "comfort"})", "admitted" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal(c.bytes), c.message) << c.bytes;
}

TEST(SettingsAdmission, RepairsZoomLevelAndRetiredEngineKeys)
{
    auto zoom = admit(R"({"schema_version": 3, "ui": {"chat_zoom": "big"}})");
    EXPECT_EQ(zoom.document["ui"]["chat_zoom"], 1.0);
    ASSERT_EQ(zoom.actions.size(), 1u);
    // The old value is recorded as JSON text, so the string big keeps its quotes.
    EXPECT_EQ(zoom.actions[0], RepairAction::field_reset("ui.chat_zoom", R"("big")", "1.0"));

    // Null and the lower bound 0.75 need no repair, but 2.5 lies above the range and produces one
    // action.
    EXPECT_TRUE(admit(R"({"schema_version": 3, "ui": {"chat_zoom": null}})").actions.empty());
    EXPECT_TRUE(admit(R"({"schema_version": 3, "ui": {"chat_zoom": 0.75}})").actions.empty());
    EXPECT_EQ(admit(R"({"schema_version": 3, "ui": {"chat_zoom": 2.5}})").actions.size(), 1u);

    // The old name medium survives admission unchanged; it becomes correction later, when
    // UserSettings::from_v2 reads it.
    auto medium = admit(R"({"schema_version": 3, "speech": {"formatting": {"level": "medium"}}})");
    EXPECT_TRUE(medium.actions.empty());
    EXPECT_EQ(medium.document["speech"]["formatting"]["level"], "medium");
    auto fast = admit(R"({"schema_version": 3, "speech": {"formatting": {"level": "fast"}}})");
    EXPECT_EQ(fast.document["speech"]["formatting"]["level"], "off");
    EXPECT_EQ(fast.actions, (std::vector { RepairAction::field_reset("speech.formatting.level", R"("fast")", R"("off")") }));

    auto engine = admit(R"({"schema_version": 3, "extra": 1, "speech": {"engine": {"layered_transcription": true, "stt_engine": "x"}}})");
    // Comparing vectors also fixes the order: stt_engine is reported first although it comes
    // second in the input.
    EXPECT_EQ(engine.actions, (std::vector { RepairAction::retired_engine_setting_removed("speech.engine.stt_engine"),
                                  RepairAction::retired_engine_setting_removed("speech.engine.layered_transcription") }));
    // The engine object stays in place, empty, after its last key is removed.
    EXPECT_EQ(engine.document["speech"]["engine"], Json::object());
    EXPECT_EQ(engine.document["extra"], 1); // unknown keys stay
}

TEST(SettingsAdmission, SeedsBlankEngineValuesFromThePack)
{
    TempDir dir;
    auto seed = dir / "settings.json";
    palavo::testing::write_file(seed,
        R"({"speech": {"engine": {"asr_mode": " cloud", "cloud_transcription_endpoint": "https://pack.example/v1"}}})");

    auto fresh = analyze_settings(std::nullopt, seed);
    ASSERT_TRUE(fresh);
    // The seed value is copied as it stands, leading space included.
    EXPECT_EQ(fresh->document["speech"]["engine"]["asr_mode"], " cloud");
    EXPECT_EQ(fresh->actions, (std::vector { RepairAction::seeded_from_pack("speech.engine.cloud_transcription_endpoint"),
                                 RepairAction::seeded_from_pack("speech.engine.asr_mode") }));

    // Two spaces count as blank, so asr_mode is seeded. The live endpoint is already set, and the
    // pack's cloud endpoint is then not added beside it.
    auto live = admit(R"({"schema_version": 3, "speech": {"engine": {"live_transcription_endpoint": "wss://x", "asr_mode": "  "}}})", seed);
    EXPECT_EQ(live.actions, (std::vector { RepairAction::seeded_from_pack("speech.engine.asr_mode") }));
    EXPECT_FALSE(live.document["speech"]["engine"].contains("cloud_transcription_endpoint"));

    // A number is kept and the typed reading then refuses it.
    EXPECT_FALSE(analyze_settings(R"({"schema_version": 3, "speech": {"engine": {"asr_mode": 5}}})", seed));
    auto bad_speech = analyze_settings(R"({"schema_version": 3, "speech": []})", seed);
    ASSERT_FALSE(bad_speech);
    EXPECT_EQ(bad_speech.error().message(), "speech must be an object");

    // An unreadable seed makes the analysis fail even though the user's own document is fine,
    // unlike broken user bytes, which are replaced by defaults.
    palavo::testing::write_file(seed, "not json");
    EXPECT_FALSE(analyze_settings(R"({"schema_version": 3})", seed));
}

} // namespace
