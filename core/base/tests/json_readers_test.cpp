// Every record reader on the strict JSON layer meets the same hostile inputs
// and must refuse each with the layer's own error: a reader that parsed by
// itself, or read a number past its type, would answer differently here.
#include <palavo/account_auth/account_tokens.h>
#include <palavo/acoustic_ledger/json.h>
#include <palavo/agent/permission_policy.h>
#include <palavo/calibration/calibration_file.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/quality/quality_record.h>
#include <palavo/state/audio_retention.h>
#include <palavo/stt_tail/contracts_json.h>
#include <palavo/take_truth/take_truth.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

using namespace palavo;

namespace {

// A number the sample documents hold once each, replaced by a hostile one.
constexpr std::string_view sample_f32 = "0.375";
constexpr std::string_view sample_u64 = "123456789";

struct Reader {
    char const* name;
    // The error text of a refused document, or none when it was read.
    std::function<std::optional<std::string>(std::string_view)> read;
    // A document the reader accepts; holds `sample_f32` and `sample_u64` where the record has such fields.
    std::string sample;
    // A repeated key deep down where this reader looks (the settings file refuses a repeat only in the fields it reads).
    std::string repeated { R"({"zz_unread":[{"b":{"c":{"d":1,"d":2}}}]})" };
};

template<typename T>
std::optional<std::string> refusal(Result<T> const& result)
{
    if (result)
        return std::nullopt;
    return result.error().to_string();
}

std::vector<Reader> readers()
{
    std::vector<Reader> out;

    take_truth::TakeTruth card;
    card.source = "live";
    card.vad_speech_pct = 0.375f;
    card.capture_epoch = 123456789;
    out.push_back({ "take truth card", [](std::string_view text) { return refusal(take_truth::parse_take_truth(text)); },
        take_truth::to_pretty_json(card).value() });

    ledger::OccurrenceIdentity occurrence("take-1", 2, 123456789, 123456799);
    out.push_back({ "ledger record", [](std::string_view text) { return refusal(ledger::from_json<ledger::OccurrenceIdentity>(text)); },
        ledger::to_json(occurrence) });

    stt::TailProviderPayload payload;
    payload.text = "hello";
    payload.avg_logprob = 0.375f;
    payload.elapsed_ms = 123456789;
    out.push_back({ "tail wire payload", [](std::string_view text) { return refusal(stt::tail_payload_from_json(text)); },
        stt::to_json(payload) });

    calibration::EnergyCalibrationArtifact artifact;
    calibration::EnergyCalibrationProfile profile;
    profile.version = "v1";
    profile.measured_at_unix_ms = 123456789;
    profile.measurement.peak_dbfs = 0.375f;
    artifact.profiles.push_back(profile);
    artifact.seal();
    out.push_back({ "calibration file",
        [](std::string_view text) -> std::optional<std::string> {
            // What the file says is checked after it is read; only a malformed file matters here.
            auto read = calibration::EnergyCalibrationArtifact::from_bytes(text, "calibration.json");
            auto const* malformed = read ? nullptr : read.error().get_if<calibration::refusals::Malformed>();
            if (!malformed)
                return std::nullopt;
            return malformed->reason;
        },
        artifact.indented_json() });

    out.push_back({ "agent permissions", [](std::string_view text) { return refusal(agent::AgentPermissions::from_json_text(text)); },
        R"({"default":"ask","tools":{"read":"allow"}})" });

    auto tokens = llm::account::AccountTokens::make(llm::ProviderKind::XaiResponses, 0, "at", std::nullopt, std::nullopt, "Bearer", 123456789);
    out.push_back({ "account tokens", [](std::string_view text) { return refusal(llm::account::account_tokens_from_json(text)); },
        llm::account::to_json_text(tokens) });

    config::UserSettings settings;
    settings.typing_cps = 0.375f;
    settings.hold_start_delay_ms = 123456789;
    out.push_back({ "settings", [](std::string_view text) { return refusal(config::UserSettings::from_flat_json_text(text)); },
        settings.to_flat_json_text(), R"({"mode_bindings":[{"mode":"dictation","binding":"disabled","mode":"dictation"}]})" });

    state::retention::Receipt receipt;
    receipt.session_id = "take-1";
    receipt.completed_at = 123456789;
    receipt.files.push_back({ .relative = "sessions/take-1.wav", .length = 4 });
    out.push_back({ "audio retention receipt", [](std::string_view text) { return refusal(state::retention::Receipt::parse(text)); },
        receipt.to_json() });

    quality::QualityRecord record;
    record.timestamp_ms = 123456789;
    record.mode = "dictation";
    record.delivered_text = "d";
    record.edited_text = "e";
    record.avg_logprob = 0.375f;
    out.push_back({ "quality record", [](std::string_view text) { return refusal(quality::parse_quality_record(text)); },
        quality::serialize_quality_record(record).value() });
    return out;
}

std::optional<std::string> replaced(std::string const& sample, std::string_view from, std::string_view to)
{
    auto at = sample.find(from);
    if (at == std::string::npos)
        return std::nullopt;
    EXPECT_EQ(sample.find(from, at + 1), std::string::npos) << "the sample holds " << from << " twice";
    return sample.substr(0, at) + std::string(to) + sample.substr(at + from.size());
}

TEST(StrictJsonReaders, EveryRecordReaderRefusesHostileInputWithTheSameError)
{
    std::string nested = R"({"deep":)" + std::string(200, '[') + std::string(200, ']') + "}";
    // Far past every reader's bound (the largest is 16 MiB).
    std::string huge(100u << 20, ' ');
    huge.front() = '{';
    huge.back() = '}';

    for (auto const& reader : readers()) {
        SCOPED_TRACE(reader.name);
        ASSERT_EQ(reader.read(reader.sample), std::nullopt) << reader.sample;

        struct Case {
            char const* form;
            std::optional<std::string_view> text;
            std::string error;
        };
        auto with_nul = reader.sample + std::string("\0{\"a\":1}", 8);
        auto past_f32 = replaced(reader.sample, sample_f32, "1e39");
        auto past_u64 = replaced(reader.sample, sample_u64, "18446744073709551616");
        Case const cases[] = {
            { "duplicate key deep down", reader.repeated, "duplicate field `" },
            { "text after NUL", with_nul, fmt::format("invalid JSON: NUL byte at offset {}", reader.sample.size()) },
            { "nesting past the bound", nested, "JSON nesting exceeds" },
            { "100 MB document", huge, "JSON text of 104857600 bytes exceeds the" },
            { "1e39 into f32", past_f32, "invalid value: floating point `1e+39` out of range for f32" },
            { "2^64 into u64", past_u64, "invalid type: floating point" },
        };
        for (auto const& c : cases) {
            if (!c.text)
                continue; // the record has no field of that type
            auto error = reader.read(*c.text);
            ASSERT_TRUE(error) << c.form;
            EXPECT_NE(error->find(c.error), std::string::npos) << c.form << ": " << *error;
        }
    }
}

} // namespace
