/*
 * Checks that read_card takes back what ReplayCard writes and refuses altered text with a set
 * message and position. The tests share WrittenCard, which builds a settings snapshot, puts it
 * into a session and keeps the JSON of the resulting card as text. The refusal tests parse that
 * text, edit the tree, dump it and pass it to read_card; a repeated key, which a tree cannot hold,
 * is made in the text itself. One test takes config::Config through its own reader, and the last
 * compares a written file with a stored golden file and reads that back.
 */
#include <palavo/replay_card/card_reader.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/testing/testing.h>

#include "snapshot_settings.h"

using namespace palavo;
using namespace palavo::replay_card;
using palavo::testing::TempDir;
using OrderedJson = nlohmann::ordered_json;

namespace {

// A card as a session writes it: credentials present, a recorded override, a device and a language.
struct WrittenCard {
    TempDir dir;
    std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot;
    // The card's JSON over several lines, or empty when building or writing the card failed, in
    // which case json() throws a parse error.
    std::string text;

    // The order matters: the inputs are filled while they can still be changed,
    // runtime_snapshot_from_captured turns them into the snapshot with its digest, and the session
    // has to hold that snapshot before of_session makes the card. Changing a value that reaches
    // the card can move the columns expected in EachRefusalWordForWord.
    WrittenCard()
    {
        auto inputs = std::make_shared<config::CapturedRuntimeInputs>(
            calibration::SealedEnergyCalibration::load(dir.path() / "energy-calibration.json"));
        inputs->settings_path = dir.path() / "settings.json";
        inputs->loaded_at_unix_ms = 1'700'000'000'000;
        // This key and the one in lane_credentials share the mark SECRET, so one search of the
        // text shows whether either got into the card.
        inputs->config.stt_live_api_key = "live-SECRET";
        inputs->config.paste_mode = config::PasteMode::Comfort;
        inputs->settings.seal_ledger_enabled = true;
        inputs->lane_credentials["openai-responses"] = { std::string("sk-SECRET"), false };
        inputs->env["FORMATTING_LEVEL"] = config::CapturedEnvValue::set("smart");
        inputs->env["PALAVO_GONE"] = config::CapturedEnvValue::absent();
        // A custom smart prompt with tuning, and a launch that repaired the settings.
        inputs->prompts.smart = { "Tidy the dictation.", std::string("Keep it short."), config::PromptSource::CustomFile };
        inputs->prompts.max.source = config::PromptSource::ReadError;
        // The order is fixed because the refusal cases address the actions by index: 0 is the
        // field reset, 1 the recreated file and 2 the precedence note.
        inputs->repair.actions = { config::RepairAction::field_reset("audio.paste_mode", R"("bogus")", R"("comfort")"),
            config::RepairAction::file_recreated("unreadable"), config::RepairAction::precedence_note("FORMATTING_LEVEL") };
        inputs->repair.backups = { "settings.json.bak-1" };
        inputs->repair.unrepairable = { { "/x/settings.json", "read-only" } };
        snapshot = std::make_shared<config::RuntimeSettingsSnapshot const>(config::runtime_snapshot_from_captured(std::move(inputs)));
        streaming::LiveSessionInputs session;
        session.session_id = "take-00000001";
        auto settings = std::make_shared<test::SnapshotSettings>();
        settings->snapshot = snapshot;
        session.snapshot = settings;
        session.capture_epoch = 4;
        session.native_rate = 48000;
        session.device_name = "USB Mic";
        session.language = "pl";
        session.capture_turn = streaming::CaptureTurnIntent::SingleTurn;
        session.layer1 = streaming::Layer1Decision::disarmed("apple_only");
        auto card = ReplayCard::of_session(session);
        text = card ? card->to_json().value_or("") : "";
    }
    // Parses afresh at each call, so a test may edit the result and leave text as it was. The
    // ordered type keeps the writer's key order.
    OrderedJson json() const { return OrderedJson::parse(text); }
};

} // namespace

// Goes the whole way round: inputs to snapshot to card to text, then back to a card, to inputs and
// to a second snapshot. The field checks show what was read, and the digests at the end show that
// nothing they cover was lost.
TEST(CardReader, ACardReadsBackToTheSameSnapshot)
{
    WrittenCard written;
    EXPECT_EQ(written.text.find("SECRET"), std::string::npos);
    auto read = read_card(written.text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->schema, "palavo.replay-card.v1");
    auto const& card = read->card;
    EXPECT_EQ(card.session_id, "take-00000001");
    EXPECT_EQ(card.capture_epoch, 4u);
    EXPECT_EQ(card.sample_rate, 48000u);
    EXPECT_EQ(card.capture_device_name, std::optional<std::string>("USB Mic"));
    EXPECT_EQ(card.language, std::optional<std::string>("pl"));
    EXPECT_EQ(card.capture_turn, streaming::CaptureTurnIntent::SingleTurn);
    EXPECT_EQ(card.layer1, "disarmed");
    EXPECT_EQ(card.build.core_version, "0.18.0");
    EXPECT_EQ(card.settings.values.paste_mode, config::PasteMode::Comfort);
    EXPECT_EQ(card.settings.overrides.at("FORMATTING_LEVEL"), config::CapturedEnvValue::set("smart"));
    EXPECT_EQ(card.settings.overrides.at("PALAVO_GONE"), config::CapturedEnvValue::absent());
    EXPECT_TRUE(card.settings.credentials.at("openai-responses").api_key_present);
    EXPECT_EQ(card.settings.prompts, written.snapshot->captured->prompts);
    EXPECT_EQ(card.settings.repair_receipt, written.snapshot->captured->repair);

    // The rebuilt inputs resolve to the recorded snapshot: credentials are
    // present again (as placeholders) and every digested value came back.
    auto inputs = std::make_shared<config::CapturedRuntimeInputs const>(runtime_inputs_from_record(card.settings));
    // The card recorded only that a key was present, so the rebuilt inputs hold a fixed
    // placeholder, which counts as present but is not the key.
    EXPECT_EQ(inputs->lane_credentials.at("openai-responses").api_key, std::optional<std::string>("<redacted:present>"));
    EXPECT_EQ(inputs->config.stt_live_api_key, std::optional<std::string>("<redacted:present>"));
    auto rebuilt = config::runtime_snapshot_from_captured(inputs);
    // Both equalities hold although one snapshot was made with sk-SECRET and the other with the
    // placeholder, so the digest cannot depend on the text of that key. Taking key text into the
    // digest would make these checks fail.
    EXPECT_EQ(rebuilt.digest, card.settings_digest);
    EXPECT_EQ(rebuilt.digest, written.snapshot->digest);
}

// Covers which differences in form the reader accepts. A missing language or a null device is
// fine, a missing live_formatter is not, and an unknown key among the values is passed over. Two
// fields have a second form: build may be an array read by position, and capture_turn a map with
// one key and a null value.
TEST(CardReader, KeysVariantsAndRefusals)
{
    WrittenCard written;
    struct Case {
        std::string name;
        std::function<void(OrderedJson&)> edit;
        std::string error; // empty: reads
    };
    // The expected error is only a part of the message, so a changed position or path does not
    // touch this table. Variant names must match exactly: agent_channel is read, while
    // AgentChannel is refused.
    std::vector<Case> const cases {
        { "no language", [](OrderedJson& j) { j.erase("language"); }, "" },
        { "null device", [](OrderedJson& j) { j["capture_device_name"] = nullptr; }, "" },
        { "no live_formatter", [](OrderedJson& j) { j.erase("live_formatter"); }, "missing field `live_formatter`" },
        { "turn as a map", [](OrderedJson& j) { j["capture_turn"] = OrderedJson { { "agent_channel", nullptr } }; }, "" },
        { "turn by its diagnostic name", [](OrderedJson& j) { j["capture_turn"] = "AgentChannel"; }, "unknown variant `AgentChannel`" },
        { "build as an array", [](OrderedJson& j) { j["build"] = OrderedJson::array({ "0.18.0", nullptr }); }, "" },
        { "build without its version", [](OrderedJson& j) { j["build"] = OrderedJson::object(); }, "missing field `core_version`" },
        { "a newer key", [](OrderedJson& j) { j["settings"]["values"]["from_a_newer_build"] = 1; }, "" },
        { "bad override state", [](OrderedJson& j) { j["settings"]["overrides"]["X"] = OrderedJson { { "state", "gone" } }; },
            "unknown variant `gone`, expected one of `set`, `absent`, `not_unicode`" },
        { "set override without its value", [](OrderedJson& j) { j["settings"]["overrides"]["X"] = OrderedJson { { "state", "set" } }; },
            "missing field `value`" },
        { "bad enum in the configuration", [](OrderedJson& j) { j["settings"]["values"]["channel_modifier"] = "alt"; },
            "unknown variant `alt`, expected one of `ctrl`, `fn`, `off`" },
        { "a wrong type", [](OrderedJson& j) { j["sample_rate"] = "48000"; }, "invalid type" },
        { "a prompt missing", [](OrderedJson& j) { j["settings"]["prompts"].erase("assistive"); }, "missing field `assistive`" },
        { "a prompt source unknown", [](OrderedJson& j) { j["settings"]["prompts"]["smart"]["source"] = "Disk"; },
            "unknown variant `Disk`, expected one of `CustomFile`, `BuiltInFallback`, `ReadError`" },
        { "a repair action of two kinds", [](OrderedJson& j) { j["settings"]["repair_receipt"]["actions"][1]["UnknownEnvKey"] = { { "key", "K" } }; },
            "expected map with a single key" },
        { "an unknown repair action", [](OrderedJson& j) { j["settings"]["repair_receipt"]["actions"][0] = { { "Rewritten", nullptr } }; },
            "unknown variant `Rewritten`" },
    };
    for (auto const& c : cases) {
        // A new tree for each case, since an edit left over from an earlier case could cause the
        // error meant for this one.
        auto json = written.json();
        c.edit(json);
        auto read = read_card(json.dump());
        if (c.error.empty()) {
            // The streamed text is evaluated only when the check fails, so read.error() is not
            // called on a result that holds a card.
            EXPECT_TRUE(read) << c.name << ": " << read.error().to_string();
            continue;
        }
        ASSERT_FALSE(read) << c.name;
        EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << c.name << ": " << read.error().to_string();
    }
    // The table only asks whether a text is read. These checks ask what was taken from it: the map
    // form gives AgentChannel, and a missing language gives nullopt.
    auto turn = written.json();
    turn["capture_turn"] = OrderedJson { { "agent_channel", nullptr } };
    EXPECT_EQ(read_card(turn.dump())->card.capture_turn, streaming::CaptureTurnIntent::AgentChannel);
    auto no_language = written.json();
    no_language.erase("language");
    EXPECT_EQ(read_card(no_language.dump())->card.language, std::nullopt);
}

TEST(CardReader, RepeatsDepthAndSize)
{
    WrittenCard written;
    // Copies the paste_mode line so that the key stands twice in one object. If the newline before
    // the line is at 10 and its own at 40, substr(11, 30) takes characters 11 to 40, so the copy
    // brings its newline along. This needs text with one key to a line and a comma at the end of
    // the copied one. The opening quote in the search keeps it from matching audio.paste_mode in
    // the repair receipt.
    auto const twice = [&] {
        auto text = written.text;
        auto const at = text.find("\"paste_mode\"");
        auto const line_end = text.find('\n', at);
        return text.substr(0, line_end) + "\n" + text.substr(text.rfind('\n', at) + 1, line_end - text.rfind('\n', at)) + text.substr(line_end + 1);
    }();
    auto repeated = read_card(twice);
    ASSERT_FALSE(repeated);
    EXPECT_NE(repeated.error().to_string().find("duplicate field `paste_mode`"), std::string::npos) << repeated.error().to_string();
    // The position is the repeat's own line.
    auto const second = twice.find("\"paste_mode\"", twice.find("\"paste_mode\"") + 1);
    auto const line = std::count(twice.begin(), twice.begin() + static_cast<std::ptrdiff_t>(second), '\n') + 1;
    EXPECT_NE(repeated.error().to_string().find(fmt::format(" at line {} column ", line)), std::string::npos) << repeated.error().to_string();
    // A refusal of the reader names where the text ended.
    auto no_formatter = written.json();
    no_formatter.erase("live_formatter");
    // The dump is a single line, and a field can be called missing only once the object has
    // closed, so the expected column equals the length of the text.
    auto const compact = no_formatter.dump();
    EXPECT_EQ(read_card(compact).error().to_string(), fmt::format("missing field `live_formatter` at line 1 column {}", compact.size()));

    std::string deep(10'000, '[');
    auto nested = read_card(deep);
    ASSERT_FALSE(nested);
    // One byte over the limit. Blank text is no card either, so the kind is checked to show that
    // length was the reason for the refusal.
    auto large = read_card(std::string(card_read_limit + 1, ' '));
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().kind(), ErrorKind::too_large);
}

// Takes Config through both forms its reader accepts: an object, where a missing key can fall back
// to a default, and an array, where a value is known by its position alone.
TEST(ConfigReader, DefaultsLengthsAndTheWritersKeys)
{
    config::Config written;
    written.paste_mode = config::PasteMode::Off;
    // 1.5 is exact in binary and differs from the default 0.7, so the equality below shows that
    // the written value came back and not the default.
    written.light_plus_sentence_pause_sec = 1.5f;
    auto object = OrderedJson::parse(written.to_json_text(false));
    auto read = config::Config::from_json_text(object.dump());
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, written);

    object.erase("light_plus_sentence_pause_sec");
    EXPECT_EQ(config::Config::from_json_text(object.dump())->light_plus_sentence_pause_sec, 0.7f);

    // The array form: the writer's values in its key order.
    auto array = OrderedJson::array();
    // Written out again because object has lost a key by now. The tree is held in a named variable
    // since items() refers to the tree it is called on, which has to live as long as the loop.
    auto const parsed = OrderedJson::parse(written.to_json_text(false));
    for (auto const& [key, value] : parsed.items())
        array.push_back(value);
    // The array carries no names, so its length has to agree with the reader's count of fields.
    // Adding a field to Config changes this number and the one in the message below.
    ASSERT_EQ(array.size(), 58u);
    auto from_array = config::Config::from_json_text(array.dump());
    ASSERT_TRUE(from_array) << from_array.error().to_string();
    EXPECT_EQ(*from_array, written);
    // Drops ten values from the end, 58 down to 48. The shortened array is refused, whereas the
    // object above could do without a key.
    while (array.size() > 48)
        array.erase(array.size() - 1);
    auto short_array = config::Config::from_json_text(array.dump());
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().to_string().find("invalid length 48, expected struct Config with 58 elements"), std::string::npos)
        << short_array.error().to_string();
}

// Ties the three spellings used in cards to the enum in both directions: as_str gives the name and
// read_card turns it back. The names are spelled out here, so a rename that changed writer and
// reader together would still be caught; it would leave cards already written unreadable.
TEST(CardReader, EveryCaptureTurnIsWrittenAndReadByItsName)
{
    using Intent = streaming::CaptureTurnIntent;
    WrittenCard written;
    for (auto const& [intent, name] : std::vector<std::pair<Intent, std::string_view>> {
             { Intent::HandsFree, "hands_free" }, { Intent::SingleTurn, "single_turn" }, { Intent::AgentChannel, "agent_channel" } }) {
        EXPECT_EQ(streaming::as_str(intent), name);
        auto card = written.json();
        card["capture_turn"] = name;
        auto read = read_card(card.dump());
        ASSERT_TRUE(read) << name << ": " << read.error().to_string();
        EXPECT_EQ(read->card.capture_turn, intent) << name;
    }
    // For a raw value of 3 as_str must still return a name, and that name is agent_channel.
    EXPECT_EQ(streaming::as_str(Intent(3)), "agent_channel");
}

// Every refusal of the reader, word for word, with where it stopped.
TEST(CardReader, EachRefusalWordForWord)
{
    // The expected columns count characters in the compact dump of this card, so they hold only
    // while its values, the temporary folder's path among them, keep their lengths. Unedited, the
    // dump has 8493 characters; erasing session_id takes out 29 of them, hence column 8464 in that
    // case.
    WrittenCard written;
    struct Case {
        std::string name;
        std::function<void(OrderedJson&)> edit;
        // The whole message: the fields passed on the way down, outermost first, then the fault,
        // then line and column. An override's key is part of that path, as in overrides: X: state,
        // while a credential's lane and a repair action's index are left out.
        std::string error;
    };
    // The return type is spelled out because without it the lambda would return a copy, and the
    // edits would be lost with that copy.
    auto const settings = [](OrderedJson& j) -> OrderedJson& { return j["settings"]; };
    // Apart from the repeated key, a fault is reported at the end of the text, wherever the field
    // stands: the text "card" with its quotes gives column 6, and [1,2] gives column 5. A wrong
    // value wins over a missing field: with live_formatter erased and settings_path a number, the
    // message is about settings_path. An integer out of range, such as -1 for the epoch, is an
    // invalid value, whereas a fraction or a string in its place is an invalid type.
    std::vector<Case> const cases {
        { "not a card", [](OrderedJson& j) { j = "card"; }, R"(invalid type: string, expected struct ReplayCard at line 1 column 6)" },
        { "a short array", [](OrderedJson& j) { j = OrderedJson::array({ 1, 2 }); }, R"(invalid length 2, expected struct ReplayCard with 16 elements at line 1 column 5)" },
        { "schema a number", [](OrderedJson& j) { j["schema"] = 1; }, R"(schema: invalid type: integer, expected a string at line 1 column 8471)" },
        { "no session id", [](OrderedJson& j) { j.erase("session_id"); }, R"(missing field `session_id` at line 1 column 8464)" },
        { "session id a number", [](OrderedJson& j) { j["session_id"] = 7; }, R"(session_id: invalid type: integer, expected a string at line 1 column 8479)" },
        { "epoch negative", [](OrderedJson& j) { j["capture_epoch"] = -1; }, R"(capture_epoch: invalid value: integer `-1` out of range for `capture_epoch` at line 1 column 8494)" },
        { "epoch a text", [](OrderedJson& j) { j["capture_epoch"] = "4"; }, R"(capture_epoch: invalid type: string, expected integer for `capture_epoch` at line 1 column 8495)" },
        { "written at a fraction", [](OrderedJson& j) { j["written_at_unix_ms"] = 1.5; }, R"(written_at_unix_ms: invalid type: floating point, expected integer for `written_at_unix_ms` at line 1 column 8483)" },
        { "build a text", [](OrderedJson& j) { j["build"] = "0.18.0"; }, R"(build: invalid type: string, expected struct ReplayBuild at line 1 column 8458)" },
        { "build commit a number", [](OrderedJson& j) { j["build"]["app_commit"] = 5; }, R"(build: app_commit: invalid type: integer, expected a string at line 1 column 8490)" },
        { "build a long array", [](OrderedJson& j) { j["build"] = OrderedJson::array({ "0.18.0", nullptr, 1 }); }, R"(build: invalid length 3, expected struct ReplayBuild with 2 elements at line 1 column 8467)" },
        { "rate past u32", [](OrderedJson& j) { j["sample_rate"] = 8'589'934'592; }, R"(sample_rate: invalid value: integer `8589934592` out of range for `sample_rate` at line 1 column 8498)" },
        { "no rate", [](OrderedJson& j) { j.erase("sample_rate"); }, R"(missing field `sample_rate` at line 1 column 8473)" },
        { "device a number", [](OrderedJson& j) { j["capture_device_name"] = 3; }, R"(capture_device_name: invalid type: integer, expected a string at line 1 column 8485)" },
        { "language a boolean", [](OrderedJson& j) { j["language"] = true; }, R"(language: invalid type: boolean, expected a string at line 1 column 8493)" },
        { "silence a text", [](OrderedJson& j) { j["utterance_silence_sec"] = "0.8"; }, R"(utterance_silence_sec: invalid type: string, expected f32 at line 1 column 8494)" },
        { "silence past f32", [](OrderedJson& j) { j["utterance_silence_sec"] = 1e300; }, R"(utterance_silence_sec: invalid value: floating point `1e+300` out of range for f32 at line 1 column 8495)" },
        { "turn unknown", [](OrderedJson& j) { j["capture_turn"] = "push"; }, R"(capture_turn: unknown variant `push`, expected one of `hands_free`, `single_turn`, `agent_channel` at line 1 column 8486)" },
        { "turn a number", [](OrderedJson& j) { j["capture_turn"] = 1; }, R"(capture_turn: invalid type: integer, expected variant identifier at line 1 column 8481)" },
        { "turn a map of two", [](OrderedJson& j) { j["capture_turn"] = OrderedJson { { "hands_free", nullptr }, { "single_turn", nullptr } }; }, R"(capture_turn: invalid value: map, expected map with a single key at line 1 column 8518)" },
        { "turn a map with a value", [](OrderedJson& j) { j["capture_turn"] = OrderedJson { { "hands_free", 1 } }; }, R"(capture_turn: invalid type: integer, expected unit variant at line 1 column 8496)" },
        { "turn a map unknown", [](OrderedJson& j) { j["capture_turn"] = OrderedJson { { "push", nullptr } }; }, R"(capture_turn: unknown variant `push`, expected one of `hands_free`, `single_turn`, `agent_channel` at line 1 column 8493)" },
        { "layer1 null", [](OrderedJson& j) { j["layer1"] = nullptr; }, R"(layer1: invalid type: null, expected a string at line 1 column 8487)" },
        { "formatter a text", [](OrderedJson& j) { j["live_formatter"] = "yes"; }, R"(live_formatter: invalid type: string, expected a boolean at line 1 column 8493)" },
        { "no lifecycle", [](OrderedJson& j) { j.erase("lifecycle_events"); }, R"(missing field `lifecycle_events` at line 1 column 8468)" },
        { "archive a number", [](OrderedJson& j) { j["terminal_archive"] = 1; }, R"(terminal_archive: invalid type: integer, expected a boolean at line 1 column 8489)" },
        { "no digest", [](OrderedJson& j) { j.erase("settings_digest"); }, R"(missing field `settings_digest` at line 1 column 8408)" },
        { "no settings", [](OrderedJson& j) { j.erase("settings"); }, R"(missing field `settings` at line 1 column 472)" },
        { "settings a list", [](OrderedJson& j) { j["settings"] = OrderedJson::array(); }, R"(settings: invalid length 0, expected struct CapturedInputsRecord with 12 elements at line 1 column 486)" },
        { "settings before a later fault", [](OrderedJson& j) { j.erase("live_formatter"); j["settings"]["settings_path"] = 1; }, R"(settings: settings_path: invalid type: integer, expected a string at line 1 column 8432)" },
        { "no values", [&](OrderedJson& j) { settings(j).erase("values"); }, R"(settings: missing field `values` at line 1 column 6618)" },
        { "no calibration", [&](OrderedJson& j) { settings(j).erase("energy_calibration"); }, R"(settings: missing field `energy_calibration` at line 1 column 8374)" },
        { "calibration a text", [&](OrderedJson& j) { settings(j)["energy_calibration"] = "x"; }, R"(settings: energy_calibration: sealed calibration: `status` must be an object with one variant at line 1 column 8399)" },
        { "user settings a text", [&](OrderedJson& j) { settings(j)["user_settings"] = "x"; }, R"(settings: user_settings: <root>: invalid type: string "x", expected struct UserSettings at line 1 column 8384)" },
        { "path a number", [&](OrderedJson& j) { settings(j)["settings_path"] = 1; }, R"(settings: settings_path: invalid type: integer, expected a string at line 1 column 8455)" },
        { "settings text a number", [&](OrderedJson& j) { settings(j)["settings_text"] = 1; }, R"(settings: settings_text: invalid type: integer, expected a string at line 1 column 8490)" },
        { "overlay keys a text", [&](OrderedJson& j) { settings(j)["env_overlay_keys"] = "A"; }, R"(settings: env_overlay_keys: invalid type: string, expected a sequence at line 1 column 8494)" },
        { "overlay key a number", [&](OrderedJson& j) { settings(j)["env_overlay_keys"] = OrderedJson::array({ "A", 2 }); }, R"(settings: env_overlay_keys: invalid type: integer, expected a string at line 1 column 8498)" },
        { "loaded at negative", [&](OrderedJson& j) { settings(j)["loaded_at_unix_ms"] = -2; }, R"(settings: loaded_at_unix_ms: invalid value: integer `-2` out of range for `loaded_at_unix_ms` at line 1 column 8482)" },
        { "calibration path null", [&](OrderedJson& j) { settings(j)["energy_calibration_path"] = nullptr; }, R"(settings: energy_calibration_path: invalid type: null, expected a string at line 1 column 8495)" },
        { "overrides a list", [&](OrderedJson& j) { settings(j)["overrides"] = OrderedJson::array(); }, R"(settings: overrides: invalid type: sequence, expected a map at line 1 column 8410)" },
        { "override a text", [&](OrderedJson& j) { settings(j)["overrides"]["X"] = "set"; }, R"(settings: overrides: X: invalid type: string, expected struct RecordedOverride at line 1 column 8503)" },
        { "override state gone", [&](OrderedJson& j) { settings(j)["overrides"]["X"] = OrderedJson { { "state", "gone" } }; }, R"(settings: overrides: X: state: unknown variant `gone`, expected one of `set`, `absent`, `not_unicode` at line 1 column 8514)" },
        { "override without value", [&](OrderedJson& j) { settings(j)["overrides"]["X"] = OrderedJson { { "state", "set" } }; }, R"(settings: overrides: X: missing field `value` at line 1 column 8513)" },
        { "override value a number", [&](OrderedJson& j) { settings(j)["overrides"]["X"] = OrderedJson { { "state", "set" }, { "value", 1 } }; }, R"(settings: overrides: X: value: invalid type: integer, expected a string at line 1 column 8523)" },
        { "override as an array", [&](OrderedJson& j) { settings(j)["overrides"]["X"] = OrderedJson::array({ "absent", nullptr }); }, R"(settings: overrides: X: invalid type: sequence, expected struct RecordedOverride at line 1 column 8513)" },
        { "credentials a list", [&](OrderedJson& j) { settings(j)["credentials"] = OrderedJson::array(); }, R"(settings: credentials: invalid type: sequence, expected a map at line 1 column 8432)" },
        { "credential without sign-in", [&](OrderedJson& j) { settings(j)["credentials"]["openai-responses"].erase("signed_in"); }, R"(settings: credentials: missing field `signed_in` at line 1 column 8475)" },
        { "credential key a text", [&](OrderedJson& j) { settings(j)["credentials"]["openai-responses"]["api_key_present"] = "yes"; }, R"(settings: credentials: api_key_present: invalid type: string, expected a boolean at line 1 column 8494)" },
        { "prompts a text", [&](OrderedJson& j) { settings(j)["prompts"] = "p"; }, R"(settings: prompts: invalid type: string, expected struct CapturedRuntimePrompts at line 1 column 3253)" },
        { "a prompt missing", [&](OrderedJson& j) { settings(j)["prompts"].erase("correction"); }, R"(settings: prompts: missing field `correction` at line 1 column 7169)" },
        { "prompt content a number", [&](OrderedJson& j) { settings(j)["prompts"]["max"]["content"] = 1; }, R"(settings: prompts: max: content: invalid type: integer, expected a string at line 1 column 6882)" },
        { "prompt source unknown", [&](OrderedJson& j) { settings(j)["prompts"]["smart"]["source"] = "Disk"; }, R"(settings: prompts: smart: source: unknown variant `Disk`, expected one of `CustomFile`, `BuiltInFallback`, `ReadError` at line 1 column 8487)" },
        { "prompt tuning a number", [&](OrderedJson& j) { settings(j)["prompts"]["smart"]["tuning"] = 1; }, R"(settings: prompts: smart: tuning: invalid type: integer, expected a string at line 1 column 8478)" },
        { "no repair receipt", [&](OrderedJson& j) { settings(j).erase("repair_receipt"); }, R"(settings: missing field `repair_receipt` at line 1 column 8200)" },
        { "actions a map", [&](OrderedJson& j) { settings(j)["repair_receipt"]["actions"] = OrderedJson::object(); }, R"(settings: repair_receipt: actions: invalid type: map, expected a sequence at line 1 column 8332)" },
        { "action a text", [&](OrderedJson& j) { settings(j)["repair_receipt"]["actions"][0] = "FieldReset"; }, R"(settings: repair_receipt: actions: invalid type: string, expected string or map at line 1 column 8432)" },
        { "action of two kinds", [&](OrderedJson& j) { settings(j)["repair_receipt"]["actions"][1]["UnknownEnvKey"] = { { "key", "K" } }; }, R"(settings: repair_receipt: actions: invalid value: map, expected map with a single key at line 1 column 8521)" },
        { "action unknown", [&](OrderedJson& j) { settings(j)["repair_receipt"]["actions"][0] = { { "Rewritten", nullptr } }; }, R"(settings: repair_receipt: actions: unknown variant `Rewritten`, expected one of `FieldReset`, `RetiredEngineSettingRemoved`, `FileRecreated`, `SeededFromPack`, `UnknownEnvKey`, `PrecedenceNote` at line 1 column 8438)" },
        { "reset without to", [&](OrderedJson& j) { settings(j)["repair_receipt"]["actions"][0]["FieldReset"].erase("to"); }, R"(settings: repair_receipt: actions: missing field `to` at line 1 column 8478)" },
        { "reset field a number", [&](OrderedJson& j) { settings(j)["repair_receipt"]["actions"][0]["FieldReset"]["field"] = 1; }, R"(settings: repair_receipt: actions: field: invalid type: integer, expected a string at line 1 column 8476)" },
        { "recreated without reason", [&](OrderedJson& j) { settings(j)["repair_receipt"]["actions"][1]["FileRecreated"] = OrderedJson::object(); }, R"(settings: repair_receipt: actions: missing field `reason` at line 1 column 8472)" },
        { "recreated fields a list", [&](OrderedJson& j) { settings(j)["repair_receipt"]["actions"][1]["FileRecreated"] = OrderedJson::array({ "x" }); }, R"(settings: repair_receipt: actions: invalid type: sequence, expected struct FileRecreated at line 1 column 8475)" },
        { "note key a number", [&](OrderedJson& j) { settings(j)["repair_receipt"]["actions"][2]["PrecedenceNote"]["key"] = 1; }, R"(settings: repair_receipt: actions: key: invalid type: integer, expected a string at line 1 column 8476)" },
        { "backups a text", [&](OrderedJson& j) { settings(j)["repair_receipt"]["backups"] = "b"; }, R"(settings: repair_receipt: backups: invalid type: string, expected a sequence at line 1 column 8473)" },
        { "unrepairable without reason", [&](OrderedJson& j) { settings(j)["repair_receipt"]["unrepairable"][0].erase("reason"); }, R"(settings: repair_receipt: unrepairable: missing field `reason` at line 1 column 8472)" },
        { "unrepairable a text", [&](OrderedJson& j) { settings(j)["repair_receipt"]["unrepairable"][0] = "x"; }, R"(settings: repair_receipt: unrepairable: invalid type: string, expected struct ConfigUnrepairable at line 1 column 8448)" },
        { "a repeated top key", [](OrderedJson&) {}, R"(duplicate field `layer1` at line 1 column 322)" },
    };
    for (auto const& c : cases) {
        auto json = written.json();
        c.edit(json);
        auto text = json.dump();
        // The repeat is put in just after the opening brace, with its own comma so that the object
        // stays well formed. The key refused is the original one, now second: 294 characters
        // before it, 20 inserted and 8 for "layer1" with its quotes make column 322. The case is
        // found by its name, so the name must be the same here and in the table.
        if (c.name == "a repeated top key")
            text.insert(1, R"("layer1":"disarmed",)");
        auto read = read_card(text);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().to_string(), c.error) << c.name;
    }
}

// The card's written form, byte for byte, and the same bytes again from what the reader took.
TEST(CardReader, TheWrittenFormIsTheGolden)
{
    // Supplies only the captured inputs. The card is put together by hand, so that its time,
    // session id and digest are the same on each run.
    WrittenCard written;
    ReplayCard card(config::CapturedInputsRecord::redacted(*written.snapshot->captured));
    card.settings.settings_path = "/home/u/.config/palavo/settings.json";
    card.settings.energy_calibration_path = "/home/u/.config/palavo/energy-calibration.json";
    card.session_id = "take-00000009";
    card.capture_epoch = 7;
    card.written_at_unix_ms = 1'700'000'000'123;
    card.build = { "0.18.0", std::string("abc1234") };
    card.sample_rate = 44100;
    card.capture_device_name = "Desk \"Mic\"";
    card.utterance_silence_sec = 0.8f;
    card.capture_turn = streaming::CaptureTurnIntent::AgentChannel;
    card.layer1 = "local_tail_patch:armed_default";
    card.lifecycle_events = true;
    // A fixed text, not computed from the settings. The reader accepts the golden with it, so
    // comparing digest and settings is left to the caller of read_card.
    card.settings_digest = "0123abcd";
    // Nothing has made the config folder before this call; write_card creates the folders it
    // needs.
    auto const path = write_card(card, written.dir.path() / "config");
    ASSERT_TRUE(path) << path.error().to_string();
    // The calibration names the file it was loaded from, in this test's folder.
    auto text = palavo::testing::read_file(*path);
    // The search starts over after each replacement and stops when the path is gone, which works
    // because the replacement does not contain the temporary path.
    for (auto at = text.find(written.dir.path().string()); at != std::string::npos; at = text.find(written.dir.path().string()))
        text.replace(at, written.dir.path().string().size(), "/home/u/.config/palavo");
    auto const golden = palavo::testing::read_file(std::filesystem::path(PALAVO_TEST_SOURCE_DIR) / "tests" / "golden" / "replay_card.json");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(text, golden);

    auto read = read_card(golden);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->schema, "palavo.replay-card.v1");
    auto again = read->card.to_json();
    ASSERT_TRUE(again) << again.error().to_string();
    // to_json ends at the closing brace and the file has a line feed after it, so one is added
    // before comparing.
    EXPECT_EQ(*again + "\n", golden);
}
