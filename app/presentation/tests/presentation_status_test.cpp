/*
 * Pins down the JSON form of a presentation status and what its reader takes and refuses. Statuses
 * are built by the named constructors at one fixed instant, written out, compared as exact text
 * and read back to an equal value. The refusal tests start from one such valid document and change
 * a small piece of it, so each error can be traced to that edit. A separate table covers how
 * admission codes turn into the headline that the constructors put in the document.
 */
#include <palavo/presentation/presentation_status.h>

#include <gtest/gtest.h>

#include <palavo/testing/testing.h>

#include "refusal_table.h"

namespace palavo::presentation {
namespace {

// 2026-12-17T10:00:00.250Z
SystemTime const at = from_unix_ms(1797501600250);

// The comparison is on the whole string, so key order, spacing and explicit nulls all count: a
// missing session_id or calibration_version is written as null, not left out. The fixed instant
// ends in 250 milliseconds, which shows as .250Z.
TEST(PresentationStatus, ConstructorsWriteElevenKeysInOrderWithNulls)
{
    // The two admission rows differ in more than the session: a known code gets its own headline,
    // while admission_future_blocker falls back to "Recording could not start" and keeps its code
    // and message. Both carry the label "recording blocked". All four rows are terminal, and only
    // the success is not an error.
    struct Case {
        PresentationStatusProjection status;
        char const* json;
    } const cases[] = {
        { PresentationStatusProjection::admission_refused(std::string("s-1"), "admission_seal_vad_unavailable",
              "Speech detection did not load — Restart Palavo", at),
            R"({"schema":"palavo.presentation-status.v1","emitted_at":"2026-12-17T10:00:00.250Z","session_id":"s-1",)"
            R"("kind":"admission_refused","code":"admission_seal_vad_unavailable","status_label":"recording blocked",)"
            R"("headline":"Speech detection is unavailable","message":"Speech detection did not load — Restart Palavo",)"
            R"("is_error":true,"terminal":true,"calibration_version":null})" },
        { PresentationStatusProjection::admission_refused(std::nullopt, "admission_future_blocker", "m", at),
            R"({"schema":"palavo.presentation-status.v1","emitted_at":"2026-12-17T10:00:00.250Z","session_id":null,)"
            R"("kind":"admission_refused","code":"admission_future_blocker","status_label":"recording blocked",)"
            R"("headline":"Recording could not start","message":"m","is_error":true,"terminal":true,"calibration_version":null})" },
        { PresentationStatusProjection::calibration_failed("no input", at),
            R"({"schema":"palavo.presentation-status.v1","emitted_at":"2026-12-17T10:00:00.250Z","session_id":null,)"
            R"("kind":"calibration_failed","code":"calibration_failed","status_label":"calibration failed",)"
            R"("headline":"Microphone calibration failed","message":"no input","is_error":true,"terminal":true,"calibration_version":null})" },
        { PresentationStatusProjection::calibration_succeeded("v7", "Calibration saved.", at),
            R"({"schema":"palavo.presentation-status.v1","emitted_at":"2026-12-17T10:00:00.250Z","session_id":null,)"
            R"("kind":"calibration_succeeded","code":"calibration_succeeded","status_label":"calibrated",)"
            R"("headline":"Microphone calibration saved","message":"Calibration saved.","is_error":false,"terminal":true,"calibration_version":"v7"})" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.status.to_json(), c.json);
        // Reading the written text back shows that the reader loses nothing the equality looks at,
        // nulls included.
        auto back = PresentationStatusProjection::from_json(c.status.to_json());
        // Fatal, because the next check dereferences the result; the message tells why the reader
        // refused.
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, c.status);
    }
}

TEST(PresentationStatus, AdmissionHeadlines)
{
    // Codes are matched whole. The last row has a trailing space and gets the general headline, as
    // does the empty code, so nothing is trimmed or matched by prefix. Missing and no_profile
    // share one headline, and so do refused and unusable.
    std::pair<char const*, char const*> const cases[] = {
        { "admission_calibration_missing", "Microphone calibration required" },
        { "admission_calibration_no_profile", "Microphone calibration required" },
        { "admission_calibration_refused", "Stored microphone calibration cannot be used" },
        { "admission_calibration_unusable", "Stored microphone calibration cannot be used" },
        { "admission_microphone_permission_unavailable", "Microphone access is unavailable" },
        { "admission_speech_recognition_unavailable", "Speech Recognition is unavailable" },
        { "admission_capture_device_unavailable", "No microphone is available" },
        { "admission_seal_lane_disarmed", "Recording admission is disabled" },
        { "admission_seal_vad_unavailable", "Speech detection is unavailable" },
        { "", "Recording could not start" },
        { "admission_calibration_missing ", "Recording could not start" },
    };
    // The code is printed on failure because rows with a shared headline could not be told apart
    // otherwise.
    for (auto const& [code, headline] : cases)
        EXPECT_EQ(admission_headline(code), headline) << code;
}

TEST(PresentationStatus, ReaderAcceptsAbsentOptionalsAndUnknownKeys)
{
    // session_id and calibration_version are left out and read as empty, the same as null. The
    // unknown key is skipped together with its nested array and object. The values "t" and "c"
    // pass too: the reader neither parses emitted_at as a date nor ties the code to the kind.
    auto status = PresentationStatusProjection::from_json(
        R"({"schema":"palavo.presentation-status.v1","emitted_at":"t","kind":"calibration_failed","code":"c",)"
        R"("status_label":"l","headline":"h","message":"m","is_error":true,"terminal":true,"extra":[1,{"x":2}]})");
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->session_id, std::nullopt);
    EXPECT_EQ(status->calibration_version, std::nullopt);
    EXPECT_EQ(status->kind, PresentationStatusKind::calibration_failed);
}

// Looks for a telling fragment of each message; the full wording is held by RefusalTexts below.
TEST(PresentationStatus, ReaderRefusals)
{
    // Known to be readable from the round trip above, so a refusal comes from the edit and not
    // from the base text.
    std::string const good = PresentationStatusProjection::calibration_succeeded("v7", "ok", at).to_json();
    // Changes the first match only. The patterns include the key because the value
    // calibration_succeeded stands under both kind and code, and a bare value would always hit
    // kind.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        auto found = text.find(from);
        // Guards against a pattern that no longer occurs in the document. The replace below would
        // then throw std::out_of_range, so this line is what names the pattern.
        EXPECT_NE(found, std::string::npos) << from;
        // replace returns a reference to the local text, but the lambda's deduced return type is
        // std::string, so the caller gets a copy.
        return text.replace(found, from.size(), to);
    };
    // Some rows need a second look. A session_id of null followed by "s" is still a duplicate, so
    // a null counts as seen. The last row puts 70 * 1024 = 71680 spaces before a valid document;
    // JSON allows leading spaces, so it is the size that gets it refused. One stray character
    // after the closing brace is refused as well.
    struct Case {
        std::string text;
        char const* error;
    } const cases[] = {
        { replaced(R"("kind":"calibration_succeeded")", R"("kind":"speaking")"), "unknown variant `speaking`" },
        { replaced(R"("code":"calibration_succeeded",)", R"("code":"a","code":"b",)"), "duplicate field `code`" },
        { replaced(R"("session_id":null,)", R"("session_id":null,"session_id":"s",)"), "duplicate field `session_id`" },
        { replaced(R"("headline":"Microphone calibration saved",)", ""), "missing field `headline`" },
        { replaced(R"("terminal":true,)", ""), "missing field `terminal`" },
        { replaced(R"("is_error":false)", R"("is_error":"false")"), "is_error" },
        { replaced(R"("calibration_version":"v7")", R"("calibration_version":7)"), "calibration_version" },
        { "[]", "invalid type" },
        { good + "x", "invalid JSON" },
        { std::string(70 * 1024, ' ') + good, "bound" },
    };
    for (auto const& c : cases) {
        auto status = PresentationStatusProjection::from_json(c.text);
        // Fatal, since error() may be asked for only when there is no value; the text identifies
        // the row.
        ASSERT_FALSE(status) << c.text;
        EXPECT_NE(status.error().message().find(c.error), std::string::npos) << status.error().message();
    }
}

// Every refusal of the reader, word for word.
TEST(PresentationStatus, RefusalTexts)
{
    std::string const good = PresentationStatusProjection::calibration_succeeded("v7", "ok", at).to_json();
    auto const edited = testing::edits_of(good);
    // Whole messages, unlike the fragments above. A wrong type is reported as the type found, the
    // type expected and the field. Nothing is converted: 0 is not false and "false" is not a
    // boolean. Null passes for session_id and calibration_version but not for message, emitted_at
    // or terminal. An unknown kind lists the accepted ones, so adding a kind changes that row.
    testing::Refusal const cases[] = {
        { "[]", "invalid type: sequence, expected a presentation status object" },
        { "\"status\"", "invalid type: string, expected a presentation status object" },
        { edited(R"("schema":"palavo.presentation-status.v1",)", ""), "missing field `schema`" },
        { edited(R"("schema":"palavo.presentation-status.v1")", R"("schema":1)"), "invalid type: integer, expected a string for `schema`" },
        { edited(R"("emitted_at":"2026-12-17T10:00:00.250Z")", R"("emitted_at":null)"), "invalid type: null, expected a string for `emitted_at`" },
        { edited(R"("session_id":null)", R"("session_id":5)"), "invalid type: integer, expected a string or null for `session_id`" },
        { edited(R"("session_id":null)", R"("session_id":["s"])"), "invalid type: sequence, expected a string or null for `session_id`" },
        { edited(R"("kind":"calibration_succeeded",)", ""), "missing field `kind`" },
        { edited(R"("kind":"calibration_succeeded")", R"("kind":3)"), "invalid type: integer, expected a string for `kind`" },
        { edited(R"("kind":"calibration_succeeded")", R"("kind":"speaking")"), "unknown variant `speaking`, expected one of `admission_refused`, `calibration_succeeded`, `calibration_failed`" },
        { edited(R"("code":"calibration_succeeded",)", ""), "missing field `code`" },
        { edited(R"("status_label":"calibrated")", R"("status_label":true)"), "invalid type: boolean, expected a string for `status_label`" },
        { edited(R"("headline":"Microphone calibration saved",)", ""), "missing field `headline`" },
        { edited(R"("message":"ok")", R"("message":null)"), "invalid type: null, expected a string for `message`" },
        { edited(R"("is_error":false)", R"("is_error":"false")"), "invalid type: string, expected a boolean for `is_error`" },
        { edited(R"("is_error":false)", R"("is_error":0)"), "invalid type: integer, expected a boolean for `is_error`" },
        { edited(R"("terminal":true,)", ""), "missing field `terminal`" },
        { edited(R"("terminal":true)", R"("terminal":null)"), "invalid type: null, expected a boolean for `terminal`" },
        { edited(R"("calibration_version":"v7")", R"("calibration_version":7)"), "invalid type: integer, expected a string or null for `calibration_version`" },
        { edited(R"("calibration_version":"v7")", R"("calibration_version":{})"), "invalid type: map, expected a string or null for `calibration_version`" },
        // The first field in the record's order that is wrong is the one named.
        { ::palavo::testing::replaced(
              edited(R"("code":"calibration_succeeded")", R"("code":1)"), R"("is_error":false)", R"("is_error":1)"),
            "invalid type: integer, expected a string for `code`" },
    };
    testing::expect_refusals(cases, &PresentationStatusProjection::from_json);
}

} // namespace
} // namespace palavo::presentation
