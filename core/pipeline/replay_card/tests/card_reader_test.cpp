#include <palavo/replay_card/card_reader.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/testing/testing.h>

using namespace palavo;
using namespace palavo::replay_card;
using palavo::testing::TempDir;
using OrderedJson = nlohmann::ordered_json;

namespace {

struct SnapshotSettings final : streaming::TakeSettings {
    std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot;
    bool apple_live_enabled() const override { return true; }
    bool seal_ledger_enabled() const override { return true; }
    double light_plus_sentence_pause_sec() const override { return 0.7; }
    config::FormattingPolicy formatting_policy() const override { return config::FormattingPolicy::Correction; }
    streaming::Layer1Decision layer1_decision() const override { return streaming::Layer1Decision::disarmed("apple_only"); }
    std::shared_ptr<config::RuntimeSettingsSnapshot const> runtime_snapshot() const override { return snapshot; }
};

// A card as a session writes it: credentials present, a recorded override, a device and a language.
struct WrittenCard {
    TempDir dir;
    std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot;
    std::string text;

    WrittenCard()
    {
        auto inputs = std::make_shared<config::CapturedRuntimeInputs>(
            calibration::SealedEnergyCalibration::load(dir.path() / "energy-calibration.json"));
        inputs->settings_path = dir.path() / "settings.json";
        inputs->loaded_at_unix_ms = 1'700'000'000'000;
        inputs->config.stt_live_api_key = "live-SECRET";
        inputs->config.paste_mode = config::PasteMode::Comfort;
        inputs->settings.seal_ledger_enabled = true;
        inputs->lane_credentials["openai-responses"] = { std::string("sk-SECRET"), false };
        inputs->env["FORMATTING_LEVEL"] = config::CapturedEnvValue::set("smart");
        inputs->env["PALAVO_GONE"] = config::CapturedEnvValue::absent();
        // A custom smart prompt with tuning, and a launch that repaired the settings.
        inputs->prompts.smart = { "Tidy the dictation.", std::string("Keep it short."), config::PromptSource::CustomFile };
        inputs->prompts.max.source = config::PromptSource::ReadError;
        inputs->repair.actions = { config::RepairAction::field_reset("audio.paste_mode", R"("bogus")", R"("comfort")"),
            config::RepairAction::file_recreated("unreadable"), config::RepairAction::precedence_note("FORMATTING_LEVEL") };
        inputs->repair.backups = { "settings.json.bak-1" };
        inputs->repair.unrepairable = { { "/x/settings.json", "read-only" } };
        snapshot = std::make_shared<config::RuntimeSettingsSnapshot const>(config::runtime_snapshot_from_captured(std::move(inputs)));
        streaming::LiveSessionInputs session;
        session.session_id = "take-00000001";
        auto settings = std::make_shared<SnapshotSettings>();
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
    OrderedJson json() const { return OrderedJson::parse(text); }
};

} // namespace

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
    EXPECT_EQ(inputs->lane_credentials.at("openai-responses").api_key, std::optional<std::string>("<redacted:present>"));
    EXPECT_EQ(inputs->config.stt_live_api_key, std::optional<std::string>("<redacted:present>"));
    auto rebuilt = config::runtime_snapshot_from_captured(inputs);
    EXPECT_EQ(rebuilt.digest, card.settings_digest);
    EXPECT_EQ(rebuilt.digest, written.snapshot->digest);
}

TEST(CardReader, KeysVariantsAndRefusals)
{
    WrittenCard written;
    struct Case {
        std::string name;
        std::function<void(OrderedJson&)> edit;
        std::string error; // empty: reads
    };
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
        auto json = written.json();
        c.edit(json);
        auto read = read_card(json.dump());
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.name << ": " << read.error().to_string();
            continue;
        }
        ASSERT_FALSE(read) << c.name;
        EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << c.name << ": " << read.error().to_string();
    }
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
    auto const compact = no_formatter.dump();
    EXPECT_EQ(read_card(compact).error().to_string(), fmt::format("missing field `live_formatter` at line 1 column {}", compact.size()));

    std::string deep(10'000, '[');
    auto nested = read_card(deep);
    ASSERT_FALSE(nested);
    auto large = read_card(std::string(card_read_limit + 1, ' '));
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().kind(), ErrorKind::too_large);
}

TEST(ConfigReader, DefaultsLengthsAndTheWritersKeys)
{
    config::Config written;
    written.paste_mode = config::PasteMode::Off;
    written.light_plus_sentence_pause_sec = 1.5f;
    auto object = OrderedJson::parse(written.to_json_text(false));
    auto read = config::Config::from_json_text(object.dump());
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, written);

    object.erase("light_plus_sentence_pause_sec");
    EXPECT_EQ(config::Config::from_json_text(object.dump())->light_plus_sentence_pause_sec, 0.7f);

    // The array form: the writer's values in its key order.
    auto array = OrderedJson::array();
    auto const parsed = OrderedJson::parse(written.to_json_text(false));
    for (auto const& [key, value] : parsed.items())
        array.push_back(value);
    ASSERT_EQ(array.size(), 58u);
    auto from_array = config::Config::from_json_text(array.dump());
    ASSERT_TRUE(from_array) << from_array.error().to_string();
    EXPECT_EQ(*from_array, written);
    while (array.size() > 48)
        array.erase(array.size() - 1);
    auto short_array = config::Config::from_json_text(array.dump());
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().to_string().find("invalid length 48, expected struct Config with 58 elements"), std::string::npos)
        << short_array.error().to_string();
}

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
    EXPECT_EQ(streaming::as_str(Intent(3)), "agent_channel");
}
