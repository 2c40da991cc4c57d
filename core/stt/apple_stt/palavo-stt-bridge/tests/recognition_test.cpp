// Recognition paths driven by the scripted platform under shrunken timing.
#include <palavo/base/read_up_to.h>
#include <palavo/stt_bridge/analyzers.h>
#include <palavo/stt_bridge/buffer_windows.h>
#include <palavo/stt_bridge/engines.h>
#include <palavo/stt_bridge/file_recognition.h>
#include <palavo/stt_bridge/probe.h>
#include <palavo/stt_bridge/sample_queue.h>
#include <palavo/stt_bridge/stream.h>
#include <palavo/testing/enum_names.h>
#include <palavo/testing/testing.h>
#include <palavo/testing/wav_bytes.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_program.h"

namespace palavo::stt_bridge {
namespace {

using nlohmann::json;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;

// A 16-bit mono WAV of silence.
void write_wav(std::filesystem::path const& path, double seconds, int rate = 16000)
{
    // A fraction of a frame is cut off. Each frame is one 16-bit sample, so 1.0 s at 16000 gives
    // 16000 frames and 32000 bytes.
    auto frames = std::size_t(seconds * rate);
    palavo::testing::write_file(path, palavo::testing::wav_bytes(1, 16, std::uint32_t(rate), 1, std::string(frames * 2, '\0')));
}

// A scripted platform and the context that runs on it, with the temporary directory for the script
// and the call record. The context refers to the platform, so it is declared after it and
// destroyed before it; the directory comes first and goes last, when nothing writes into it any
// more.
struct Scripted {
    TempDir dir;
    std::unique_ptr<SpeechPlatform> platform;
    ScriptedPlatformOptions options;
    std::optional<BridgeContext> context;

    explicit Scripted(json script)
    {
        // Fast enough for a test, slow enough that a busy machine keeps the order of events.
        if (!script.contains("time_scale"))
            script["time_scale"] = 0.05;
        // The platform records its calls here, which lets a test check what the bridge asked for
        // and not only what it answered.
        script["record"] = (dir / "calls.jsonl").string();
        palavo::testing::write_file(dir / "script.json", script.dump());
        // The options are filled in by this call, so the time scale may be read only after it.
        platform = MUST(make_scripted_platform(dir / "script.json", options));
        context.emplace(BridgeContext { *platform, options.time_scale });
    }
    BridgeContext& ctx() { return *context; }
    // The recorded calls of one kind ("start" or "end_audio"), in order.
    std::vector<json> calls(std::string_view kind = "start")
    {
        // The record is read afresh on each call, so a test sees what has been written up to that
        // moment.
        std::vector<json> out;
        for (auto& line : tests::json_lines(palavo::testing::read_file(dir / "calls.jsonl")))
            if (line["call"] == kind)
                out.push_back(std::move(line));
        return out;
    }
};

// A script in which only the classic recogniser exists, and only for en-US. With no analyzer to
// prefer, the bridge has to take the classic path.
json classic_en(json events)
{
    return json { { "classic", { { "locales", { "en-US" } } } }, { "events", std::move(events) } };
}

// The third value is a duration and not an end: "plan" at 0.4 for 0.4 ends at 0.8. The bridge's
// own segments hold start and end.
json segment(std::string text, double at, double duration, double confidence = 0.5)
{
    return json::array({ text, at, duration, confidence });
}

TEST(Locales, MatchingByKeyThenLanguage)
{
    std::vector<std::string> pl_en { "pl-PL", "en-US" };
    // Case, the underscore and outer blanks do not count when names are compared.
    EXPECT_EQ(best_available_locale("pl_pl", pl_en), "pl-PL");
    // No region XX is listed, so the language alone decides. An exact match would have come first.
    EXPECT_EQ(best_available_locale(" pl-XX", pl_en), "pl-PL");
    EXPECT_EQ(best_available_locale("de-DE", pl_en), std::nullopt);
    EXPECT_EQ(best_available_locale("", pl_en), std::nullopt);
    std::vector<std::string> en { "en-GB", "en-US" };
    EXPECT_EQ(best_available_locale("en-US", en), "en-US");
    // With several regions of one language the first in the list wins, so the order of the list
    // matters: en-AU gets en-GB.
    EXPECT_EQ(best_available_locale("en-AU", en), "en-GB");
    EXPECT_TRUE(contains_locale(en, "en-NZ"));

    {
        // The block ends this setting before the next one starts, so the two values never overlap.
        // Blanks and case are ignored here.
        ScopedEnv on("PALAVO_APPLE_DICTATION_TRANSCRIBER", " On ");
        EXPECT_TRUE(dictation_transcriber_enabled());
    }
    // Being set is not enough to arm the lane; the value must be one of the accepted words.
    ScopedEnv two("PALAVO_APPLE_DICTATION_TRANSCRIBER", "2");
    EXPECT_FALSE(dictation_transcriber_enabled());
}

TEST(Probe, ChoosesTheRecogniserThatCanServe)
{
    // Removes the variable for this test, so the dictation lane stays out of the choice.
    ScopedEnv lane("PALAVO_APPLE_DICTATION_TRANSCRIBER", std::nullopt);
    {
        // The platform lists pl-PL and the request below says pl_PL; the answer shows that the
        // probe compares by key.
        Scripted s(json { { "speech_transcriber", { { "supported", { "pl-PL" } }, { "installed", { "pl-PL" } } } } });
        auto r = probe(s.ctx(), "pl_PL", false);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.backend, SttBackend::speech_transcriber);
        EXPECT_EQ(r.locale_installed, true);
    }
    {
        // Supported but not downloaded, downloads refused: the transcriber's answer.
        Scripted s(json { { "speech_transcriber", { { "supported", { "pl-PL" } } } } });
        auto r = probe(s.ctx(), "pl-PL", false);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.locale_installed, false);
        EXPECT_EQ(r.backend, SttBackend::speech_transcriber);
    }
    {
        // Downloads are allowed here, so the probe tries to install what is missing. The failure
        // then makes the probe fail, with the cause kept inside the text.
        Scripted s(json { { "speech_transcriber", { { "supported", { "pl-PL" } }, { "install", "unavailable" } } } });
        auto r = probe(s.ctx(), "pl-PL", true);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "asset_install_failed: runtime_error: asset installation request unavailable");
    }
    {
        // "installs" names what a download will add. The answer must show the state after the
        // installation, not the one from before.
        Scripted s(json { { "speech_transcriber", { { "supported", { "pl-PL" } }, { "installs", { "pl-PL" } } } } });
        auto r = probe(s.ctx(), "pl-PL", true);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.locale_installed, true);
    }
    {
        // Only the classic recogniser serves it and permission is denied.
        Scripted s(json { { "authorization", "denied" }, { "classic", { { "locales", { "en-US" } } } } });
        auto r = probe(s.ctx(), "en-US", false);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "speech_auth_denied");
        // The locale findings are kept although the probe fails, so the client can tell a missing
        // permission from a missing language. No backend is named, as none could run.
        EXPECT_EQ(r.locale_supported, true);
        EXPECT_EQ(r.locale_installed, true);
        EXPECT_FALSE(r.backend);
        EXPECT_EQ(r.speech_auth, "denied");
    }
    {
        // An empty script serves nothing. That is still a complete answer: not supported, with no
        // error and no backend.
        Scripted s(json::object());
        auto r = probe(s.ctx(), "pl-PL", false);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.locale_supported, false);
        EXPECT_FALSE(r.backend);
    }
}

TEST(Probe, ArmedDictationLaneReportsMissingAssets)
{
    ScopedEnv lane("PALAVO_APPLE_DICTATION_TRANSCRIBER", "yes");
    // The script's status word, and the asset status the probe names; a word it does not know is "unsupported".
    std::pair<char const*, char const*> const cases[] = { { "supported", "dictation_assets_supported" },
        { "downloading", "dictation_assets_downloading" }, { "unsupported", "dictation_assets_unsupported" },
        { "Installed", "dictation_assets_unsupported" }, { "", "dictation_assets_unsupported" } };
    for (auto const& [status, error] : cases) {
        // The locale is supported but never listed as installed, so the lane is not ready whatever
        // the status word says. The word only decides which error is given.
        Scripted s(json { { "dictation_transcriber", { { "supported", { "pl-PL" } }, { "status", status } } } });
        auto r = probe(s.ctx(), "pl-PL", false);
        EXPECT_FALSE(r.ok) << status;
        EXPECT_EQ(r.error, error) << status;
        // The lane is named even though it cannot serve yet, so the client knows whose assets are
        // missing.
        EXPECT_EQ(r.backend, SttBackend::dictation_transcriber) << status;
    }
    // Installed but not listed among the installed locales: still not ready, and named so.
    Scripted s(json { { "dictation_transcriber", { { "supported", { "pl-PL" } }, { "status", "installed" } } } });
    auto r = probe(s.ctx(), "pl-PL", false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "dictation_assets_installed");
}

TEST(Probe, AssetStatusNamesBothWays)
{
    palavo::testing::expect_names_both_ways<AssetStatus>({ { AssetStatus::unsupported, "unsupported" },
                                                             { AssetStatus::supported, "supported" },
                                                             { AssetStatus::downloading, "downloading" },
                                                             { AssetStatus::installed, "installed" } },
        asset_status_name, asset_status_named);
    // Names are matched exactly, capitals included, which is why the word "Installed" counts as
    // unknown in the probe test above.
    EXPECT_FALSE(asset_status_named("Installed"));
    // A number that is no enumerator falls back to the name of the weakest status instead of
    // failing.
    EXPECT_EQ(asset_status_name(static_cast<AssetStatus>(4)), "unsupported");
}

TEST(Permission, RequestAuthAndTheGate)
{
    {
        Scripted s(json { { "authorization", "denied" } });
        auto r = request_speech_authorization_response(s.ctx());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "speech_auth_denied (was denied)");
        // No locale was asked about, so the field stays unset rather than false.
        EXPECT_FALSE(r.locale_supported);
        // The gate turns the same state into advice for the user, while the response above only
        // names it.
        EXPECT_EQ(ensure_speech_authorized_for_sf_speech(s.ctx()).error().text(),
            "runtime_error: speech_auth_denied: enable Speech Recognition for this process in System Settings › Privacy & Security › "
            "Speech Recognition");
    }
    {
        // Asking changes the state from undecided to authorized. The answer has to carry the
        // second value, so the state is read again or taken from the request's outcome.
        Scripted s(json { { "authorization", "not_determined" }, { "authorization_after_request", "authorized" } });
        auto r = request_speech_authorization_response(s.ctx());
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.speech_auth, "authorized");
    }
    {
        Scripted s(json { { "authorization", "restricted" } });
        EXPECT_EQ(ensure_speech_authorized_for_sf_speech(s.ctx()).error().text(),
            "runtime_error: speech_auth_restricted: Speech Recognition restricted by policy");
    }
}

// The classic recogniser's refusals, word for word, as the whole-file and the
// windowed buffer path give them.
TEST(SfSpeechRefusals, FileAndBufferPathsRefuseAlike)
{
    struct Case {
        json script;
        std::string locale;
        std::string error;
    };
    // One obstacle per case: permission, then language, then availability, then on-device support.
    // In the first case the locale would be served, so only the permission can stop it.
    std::vector<Case> const cases {
        { json { { "authorization", "restricted" }, { "classic", { { "locales", { "en-US" } } } } }, "en-US",
            "runtime_error: speech_auth_restricted: Speech Recognition restricted by policy" },
        { classic_en(json::array()), "pl-PL", "runtime_error: neither SpeechTranscriber nor SFSpeechRecognizer supports locale pl-PL" },
        { json { { "classic", { { "locales", { "en-US" } }, { "available", false } } } }, "en-US",
            "runtime_error: SFSpeechRecognizer is not available for locale en-US" },
        { json { { "classic", { { "locales", { "en-US" } }, { "on_device", false } } } }, "en-US",
            "runtime_error: SFSpeechRecognizer on-device recognition not supported for locale en-US" },
    };
    for (auto const& c : cases) {
        Scripted s(c.script);
        // A readable file of one second, so that the refusal can come only from the recogniser and
        // not from opening the audio.
        write_wav(s.dir / "a.wav", 1.0);
        auto whole = transcribe_with_sf_speech(s.ctx(), *RequestAudio::at((s.dir / "a.wav").string()), c.locale, DeadlinePolicy::whole_file);
        ASSERT_FALSE(whole) << c.error;
        EXPECT_EQ(whole.error().text(), c.error);
        auto windowed = transcribe_with_sf_speech_audio_buffer(s.ctx(), *RequestAudio::at((s.dir / "a.wav").string()), c.locale, std::nullopt);
        ASSERT_FALSE(windowed) << c.error;
        EXPECT_EQ(windowed.error().text(), c.error);
    }
}

TEST(FileRecognition, DeadlineSettings)
{
    // The whole text must be one positive, finite number. Everything else gives the default of
    // 2.5: "30.5" and " 5" are refused although a lenient parser would take them, while "1e1" is
    // accepted as 10.
    EXPECT_EQ(parse_deadline_seconds("30"), 30);
    EXPECT_EQ(parse_deadline_seconds("30.5"), 2.5);
    EXPECT_EQ(parse_deadline_seconds(" 5"), 2.5);
    EXPECT_EQ(parse_deadline_seconds("0"), 2.5);
    EXPECT_EQ(parse_deadline_seconds("1e1"), 10);
    EXPECT_EQ(parse_deadline_seconds("nan"), 2.5);
    EXPECT_EQ(parse_deadline_seconds(nullptr), 2.5);
    // The whole-file deadline is the audio's length plus 25 s: 3 gives 28 and 0.5 gives 25.5.
    EXPECT_EQ(whole_file_deadline_seconds(3), 28);
    EXPECT_EQ(whole_file_deadline_seconds(0.5), 25.5);
    EXPECT_EQ(whole_file_deadline_seconds(60), 85);
}

TEST(FileRecognition, Validation)
{
    TranscriptionPayload payload;
    payload.segments = { { "Ten", 1.0, 2.0, std::nullopt } };
    // The recogniser may stop up to 0.05 s before the end: of 3.0 s, 2.95 is enough and 2.94 is
    // not. A missing figure, as further down, is not held against the result.
    EXPECT_TRUE(validate_file_result(payload, 3.0, 2.95, std::nullopt));
    auto short_processed = validate_file_result(payload, 3.0, 2.94, std::nullopt);
    ASSERT_FALSE(short_processed);
    EXPECT_EQ(short_processed.error().text(),
        "runtime_error: recognition_incomplete (audio_seconds=3.0, processed_audio_seconds=2.94, recognized_from_seconds=1.0, "
        "recognized_through_seconds=2.0, recognized_ranges_seconds=[1.0..2.0], final_segments=1) invalid_segments=false");
    // A segment may end up to 0.5 s after the audio: 3.5 passes for 3.0 s, and 3.51 does not.
    payload.segments[0].end_ts = 3.5;
    EXPECT_TRUE(validate_file_result(payload, 3.0, std::nullopt, std::nullopt));
    payload.segments[0].end_ts = 3.51;
    EXPECT_FALSE(validate_file_result(payload, 3.0, std::nullopt, std::nullopt));
    // A segment that ends where it starts is invalid. The flag at the end of the text tells this
    // apart from audio that was not fully processed.
    payload.segments[0] = { "Ten", 1.0, 1.0, std::nullopt };
    EXPECT_TRUE(validate_file_result(payload, 3.0, std::nullopt, std::nullopt).error().text().ends_with("invalid_segments=true"));
    // With neither audio nor text there is nothing that could prove the recognition complete, so
    // an empty result is refused.
    EXPECT_FALSE(validate_file_result(TranscriptionPayload {}, 0.0, std::nullopt, std::nullopt));
    EXPECT_EQ(run_file_result_self_test(), 0);
}

TEST(FileRecognition, WholeFileCollectsPhrasesAndValidates)
{
    // The second partial starts at 1.0, after the first phrase ended at 0.8, and does not contain
    // its words. It is therefore a new phrase, and the first must be kept although no final ever
    // came for it.
    Scripted s(classic_en({
        { { "at", 0.1 }, { "partial", "Ten plan" }, { "segments", { segment("Ten", 0.0, 0.4), segment("plan", 0.4, 0.4) } } },
        { { "at", 0.2 }, { "partial", "Gotowy" }, { "segments", { segment("Gotowy", 1.0, 0.5) } } },
        { { "at", 0.3 }, { "final", "Gotowy" }, { "segments", { segment("Gotowy", 1.0, 0.5) } } },
        { { "at", 0.4 }, { "processed", 2.0 }, { "finished", true } },
    }));
    write_wav(s.dir / "a.wav", 2.0);
    auto payload = transcribe_file(s.ctx(), *RequestAudio::at((s.dir / "a.wav").string()), "en-US", DeadlinePolicy::whole_file);
    ASSERT_TRUE(payload) << payload.error().text();
    // A text taken from the last final alone would be just "Gotowy".
    EXPECT_EQ(payload->text, "Ten plan Gotowy");
    EXPECT_EQ(payload->processed_audio_seconds, 2.0);
    EXPECT_FALSE(payload->file_error);
    EXPECT_EQ(payload->backend, SttBackend::sf_speech_recognizer);
    // Partial results must be requested, since the earlier phrase is known only from them.
    EXPECT_EQ(s.calls().at(0)["partial_results"], true);
}

TEST(FileRecognition, WholeFileFailuresKeepTheTextAndCarryTheError)
{
    struct Case {
        json events;
        std::string error_prefix;
        std::string text;
    };
    // With no events the run ends at the deadline of 2 + 25 = 27 s. An error after a partial keeps
    // the partial's text. A recogniser that finishes at 0.5 of 2.0 s fails validation, yet its
    // final text is kept too.
    Case const cases[] = {
        { json::array(), "sf_speech: recognition_timeout after 27.0s (audio_seconds=2.0, processed_audio_seconds=0.0", "" },
        { json::array({ { { "partial", "Ten" } }, { { "error", { { "domain", "x" }, { "code", 7 }, { "description", "boom" } } } } }),
            "sf_speech: boom (audio_seconds=2.0", "Ten" },
        { json::array({ { { "final", "Ten" } }, { { "processed", 0.5 }, { "finished", true } } }),
            "runtime_error: recognition_incomplete (audio_seconds=2.0, processed_audio_seconds=0.5", "Ten" },
    };
    for (auto const& c : cases) {
        Scripted s(classic_en(c.events));
        // At this scale the 27 s deadline passes in about 0.135 s. The message still gives the
        // unscaled figure.
        s.ctx().time_scale = 0.005;
        write_wav(s.dir / "a.wav", 2.0);
        auto payload = transcribe_file(s.ctx(), *RequestAudio::at((s.dir / "a.wav").string()), "en-US", DeadlinePolicy::whole_file);
        // The call itself succeeds. The failure travels beside the text in file_error, so words
        // already heard are not lost.
        ASSERT_TRUE(payload);
        ASSERT_TRUE(payload->file_error) << c.error_prefix;
        EXPECT_TRUE(payload->file_error->starts_with(c.error_prefix)) << *payload->file_error;
        EXPECT_EQ(payload->text, c.text);
    }
    Scripted none(classic_en(json::array()));
    none.ctx().time_scale = 0.005;
    write_wav(none.dir / "a.wav", 2.0);
    auto timed_out = transcribe_file(none.ctx(), *RequestAudio::at((none.dir / "a.wav").string()), "en-US", DeadlinePolicy::whole_file);
    // The end of the same timeout text, which the prefix above does not reach: no final had
    // arrived.
    EXPECT_NE(timed_out->file_error->find("final_segments=0"), std::string::npos);
}

TEST(FileRecognition, LiveFinalTakesOneFinalWithinItsDeadline)
{
    {
        Scripted s(classic_en({ { { "partial", "Te" } }, { { "final", "Ten" }, { "segments", { segment("Ten", 0.1, 0.3) } } } }));
        // Full-length time, so that a slow machine still delivers the final before the deadline.
        s.ctx().time_scale = 1;
        // No file stands at this path; the answer comes from the script's events alone.
        auto payload = transcribe_file(s.ctx(), *RequestAudio::at("/nowhere.wav"), "en-US", DeadlinePolicy::live_final);
        ASSERT_TRUE(payload);
        EXPECT_EQ(payload->text, "Ten");
        // This policy waits for one final and has no use for partials, so it does not ask for
        // them.
        EXPECT_EQ(s.calls().at(0)["partial_results"], false);
    }
    {
        Scripted s(classic_en({ { { "partial", "Te" } } }));
        auto payload = transcribe_file(s.ctx(), *RequestAudio::at("/nowhere.wav"), "en-US", DeadlinePolicy::live_final);
        // Here a timeout is an error and the partial "Te" is dropped, unlike the whole-file
        // policy, which keeps what it has.
        EXPECT_EQ(payload.error().text(), "runtime_error: sf_speech: recognition_timeout");
    }
    {
        Scripted s(classic_en({ { { "error", { { "domain", "d" }, { "code", 3 }, { "description", "bad audio" } } } } }));
        auto payload = transcribe_file(s.ctx(), *RequestAudio::at("/nowhere.wav"), "en-US", DeadlinePolicy::live_final);
        EXPECT_EQ(payload.error().text(), "runtime_error: sf_speech: bad audio");
    }
    {
        Scripted s(classic_en(json::array()));
        auto payload = transcribe_file(s.ctx(), *RequestAudio::at("/nowhere.wav"), "pl-PL", DeadlinePolicy::live_final);
        EXPECT_EQ(payload.error().text(), "runtime_error: neither SpeechTranscriber nor SFSpeechRecognizer supports locale pl-PL");
    }
}

TEST(FileRecognition, InstalledTranscriberAndArmedDictationLane)
{
    // The volatile guess is replaced by the final and must not be added to it. The middle run is a
    // blank without times: it belongs in the text but gives no segment, hence "Raz dwa" with two
    // segments.
    json analyzer = { { "analyzer_events",
        { { { "volatile", { { "Raz", 0.0, 0.4 } } } }, { { "final", { { "Raz", 0.0, 0.4 }, { " " }, { "dwa", 0.5, 0.9 } } } } } } };
    {
        // A copy, so the events can be reused below with another recogniser added.
        auto script = analyzer;
        script["speech_transcriber"] = { { "supported", { "pl-PL" } }, { "installed", { "pl-PL" } } };
        Scripted s(script);
        write_wav(s.dir / "a.wav", 1.0);
        auto payload = transcribe_file(s.ctx(), *RequestAudio::at((s.dir / "a.wav").string()), "pl-PL", DeadlinePolicy::whole_file);
        ASSERT_TRUE(payload) << payload.error().text();
        EXPECT_EQ(payload->text, "Raz dwa");
        EXPECT_EQ(payload->segments.size(), 2u);
        EXPECT_EQ(payload->backend, SttBackend::speech_transcriber);
    }
    {
        auto script = analyzer;
        script["dictation_transcriber"] = { { "supported", { "pl-PL" } }, { "installed", { "pl-PL" } } };
        Scripted s(script);
        write_wav(s.dir / "a.wav", 1.0);
        {
            ScopedEnv off("PALAVO_APPLE_DICTATION_TRANSCRIBER", std::nullopt);
            auto lane = transcribe_with_dictation_transcriber_if_armed(s.ctx(), *RequestAudio::at((s.dir / "a.wav").string()), "pl-PL", true);
            ASSERT_TRUE(lane);
            // Success with nothing inside means that the lane did not apply, so the caller goes on
            // to the next recogniser. An error would stop it.
            EXPECT_FALSE(*lane);
        }
        // Only the variable differs from the block above, so the switch alone makes
        // transcribe_file take the dictation lane.
        ScopedEnv on("PALAVO_APPLE_DICTATION_TRANSCRIBER", "1");
        auto payload = transcribe_file(s.ctx(), *RequestAudio::at((s.dir / "a.wav").string()), "pl-PL", DeadlinePolicy::whole_file);
        ASSERT_TRUE(payload) << payload.error().text();
        EXPECT_EQ(payload->backend, SttBackend::dictation_transcriber);
        EXPECT_EQ(payload->text, "Raz dwa");
    }
}

// More than any stream test's events come to.
constexpr std::size_t output_limit = 1 << 20;

// Runs the stream command in-process over pipes: `input` is the header line and PCM.
struct StreamRun {
    // What the command returns once the stream is over; the events below are what it wrote while
    // running.
    BridgeResult<TranscriptionPayload> payload;
    std::vector<json> events;
};

// Writes the whole input first, runs the stream to its end, then reads the events back. Input and
// output each have to fit into a pipe's buffer, because nothing drains either of them meanwhile;
// the largest input here is a little over 8192 bytes.
StreamRun run_stream(Scripted& s, std::string const& input)
{
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // The write end is closed right after this, so the stream finds the end of its input instead
    // of waiting for more.
    EXPECT_EQ(::write(in[1], input.data(), input.size()), ssize_t(input.size()));
    ::close(in[1]);
    s.ctx().input_fd = in[0];
    s.ctx().output_fd = out[1];
    // The two contextual strings differ only in blanks and case. One of them, trimmed, should
    // reach the recogniser.
    StreamRun run { transcribe_streaming(s.ctx(), "en-US", std::vector<std::string> { " Ten ", "ten" }), {} };
    ::close(out[1]);
    // The write end had to be closed first, or this read would wait for an end that never comes.
    auto text = MUST(read_up_to(out[0], output_limit, "stream output"));
    ::close(out[0]);
    // in[0] stays open: the stream's reader thread may still be finishing its last read.
    run.events = tests::json_lines(text);
    // The events were added after the payload, since they can be read only once the stream has
    // returned.
    return run;
}

std::string event_names(StreamRun const& run)
{
    // Each name is followed by a blank, the last one too, so the expected strings end in one.
    std::string names;
    for (auto const& e : run.events)
        names += e["event"].get<std::string>() + " ";
    return names;
}

std::string pcm_bytes(std::size_t frames, int channels = 1)
{
    // Samples are 32-bit floats with the channels interleaved: 1600 mono frames are 6400 bytes.
    return std::string(frames * std::size_t(channels) * 4, '\0');
}

TEST(Stream, EventsInOrderWithPendingPartialPromoted)
{
    // The first event waits until some audio has been heard, so "ready" and the first samples come
    // before it. The last partial never gets its final from the recogniser.
    Scripted s(classic_en({
        { { "after_audio", 0.001 }, { "partial", "Ten" }, { "segments", { segment("Ten", 0.0, 0.3, 0.7) } } },
        { { "final", "Ten plan" }, { "segments", { segment("Ten", 0.0, 0.3), segment("plan", 0.3, 0.3) } } },
        { { "partial", "Gotowy" }, { "segments", { segment("Gotowy", 1.0, 0.4) } } },
    }));
    auto run = run_stream(s, "{\"rate\":16000,\"channels\":1}\n" + pcm_bytes(1600));
    ASSERT_TRUE(run.payload) << run.payload.error().text();
    // The second "final" is the stream's own: at the end it promotes the partial still pending, so
    // a client that keeps only finals does not lose "Gotowy".
    EXPECT_EQ(event_names(run), "ready partial final partial final end ");
    EXPECT_EQ(run.events[1]["segments"][0]["confidence"], 0.7);
    EXPECT_EQ(run.events[4]["text"], "Gotowy");
    EXPECT_EQ(run.payload->text, "Ten plan Gotowy");
    // The samples are counted at the recogniser, which shows that none were lost between pipe and
    // task.
    EXPECT_EQ(s.calls("end_audio").at(0)["frames"], 1600);
    EXPECT_EQ(s.calls().at(0)["contextual_strings"], json::array({ "Ten" }));
    EXPECT_EQ(s.calls().at(0)["dictation_hint"], true);
}

TEST(Stream, HeaderRulesAndFrameAssembly)
{
    {
        Scripted s(classic_en(json::array()));
        // The rate is printed as a floating-point number and the channel count as an integer,
        // which explains "0.0" beside "1".
        EXPECT_EQ(run_stream(s, "{\"rate\":0,\"channels\":1}\n").payload.error().text(),
            "invalid_input: stream: unsupported format rate=0.0 channels=1");
    }
    {
        Scripted s(classic_en(json::array()));
        EXPECT_EQ(run_stream(s, "{\"rate\":16000,\"channels\":17}\n").payload.error().text(),
            "invalid_input: stream: unsupported format rate=16000.0 channels=17");
    }
    {
        // Rates that would round or wrap into something the resampler takes,
        // and channel counts past eight, get the same answer before any audio.
        struct Case {
            char const* header;
            char const* format;
        };
        // The rates lie just outside 1000 to 384000. 4294983296 is 2 to the power of 32 plus
        // 16000, so cut to 32 bits it would look like an ordinary 16000.
        Case const refused[] = {
            { R"({"rate":0.5,"channels":1})", "rate=0.5 channels=1" },
            { R"({"rate":999.9,"channels":1})", "rate=999.9 channels=1" },
            { R"({"rate":384000.5,"channels":1})", "rate=384000.5 channels=1" },
            { R"({"rate":4294983296,"channels":1})", "rate=4294983296.0 channels=1" },
            { R"({"rate":16000,"channels":9})", "rate=16000.0 channels=9" },
            { R"({"rate":16000,"channels":0})", "rate=16000.0 channels=0" },
        };
        for (auto const& c : refused) {
            Scripted s(classic_en(json::array()));
            auto run = run_stream(s, std::string(c.header) + "\n" + pcm_bytes(2048));
            ASSERT_FALSE(run.payload) << c.header;
            EXPECT_EQ(run.payload.error().text(), std::string("invalid_input: stream: unsupported format ") + c.format);
            // Not even "ready" may be written, since the client would take it as leave to go on
            // sending.
            EXPECT_TRUE(run.events.empty());
        }
        // Both ends of each range are still accepted: 1000 and 384000 for the rate, 8 and 1 for
        // the channels.
        for (auto const* accepted : { R"({"rate":1000,"channels":8})", R"({"rate":384000,"channels":1})" }) {
            Scripted s(classic_en(json::array()));
            // These 2048 bytes are 64 frames for eight channels and 512 for one, so they divide
            // evenly for both headers.
            auto run = run_stream(s, std::string(accepted) + "\n" + pcm_bytes(64, 8));
            EXPECT_TRUE(run.payload) << accepted;
        }
    }
    {
        Scripted s(classic_en(json::array()));
        auto run = run_stream(s, "");
        // An input that ends before any line is reported like an unreadable header.
        EXPECT_EQ(run.payload.error().text(), "invalid_input: stream: missing/invalid header line {rate, channels}");
        EXPECT_TRUE(run.events.empty());
    }
    {
        // Five bytes of mono audio: one frame, the fifth byte dropped.
        Scripted s(classic_en(json::array()));
        auto run = run_stream(s, "{\"rate\":16000,\"channels\":1}\n" + std::string(5, '\0'));
        ASSERT_TRUE(run.payload);
        EXPECT_EQ(event_names(run), "ready end ");
        EXPECT_EQ(run.payload->text, "");
        EXPECT_EQ(s.calls("end_audio").at(0)["frames"], 1);
    }
    {
        Scripted s(classic_en(json::array()));
        // Two channels of 4 bytes make one frame of 8 bytes. Counted as mono, it would come out as
        // two.
        auto run = run_stream(s, "{\"rate\":16000,\"channels\":2}\n" + std::string(8, '\0'));
        EXPECT_EQ(s.calls("end_audio").at(0)["frames"], 1);
        EXPECT_EQ(s.calls().at(0)["channels"], 2);
    }
}

TEST(Stream, RecogniserErrors)
{
    auto error = [](char const* domain, int code) {
        return json { { "error", { { "domain", domain }, { "code", code }, { "description", "went wrong" } } } };
    };
    // The settle step after the end of audio never comes: only the recogniser's
    // events decide, however slowly the machine runs them.
    auto never = [](double, std::function<void()>) { };
    {
        // Text has been heard, so the failure does not discard it: the client gets a normal "end"
        // and the reason goes into file_error.
        Scripted s(classic_en({ { { "partial", "Ten" } }, error("kLSRErrorDomain", 301) }));
        s.ctx().scheduler = never;
        auto run = run_stream(s, "{\"rate\":16000,\"channels\":1}\n");
        ASSERT_TRUE(run.payload);
        EXPECT_EQ(event_names(run), "ready partial end ");
        EXPECT_EQ(run.payload->text, "Ten");
        // The text stands, and the answer says it was cut short.
        EXPECT_EQ(run.payload->file_error, "runtime_error: stream: went wrong (domain=kLSRErrorDomain code=301)");
    }
    {
        // This pair of domain and code is taken as silence and not as a failure, so the stream
        // ends empty and without an error.
        Scripted s(classic_en({ error("kAFAssistantErrorDomain", 216) }));
        s.ctx().scheduler = never;
        auto run = run_stream(s, "{\"rate\":16000,\"channels\":1}\n");
        ASSERT_TRUE(run.payload);
        EXPECT_EQ(event_names(run), "ready end ");
        EXPECT_FALSE(run.payload->file_error);
    }
    {
        // The "no speech" code in a foreign domain is a real failure.
        Scripted s(classic_en({ error("NSOSStatusErrorDomain", 1) }));
        s.ctx().scheduler = never;
        auto run = run_stream(s, "{\"rate\":16000,\"channels\":1}\n");
        // With no text to keep, a real failure makes the whole call fail, and the client sees
        // "error" in place of "end".
        ASSERT_FALSE(run.payload);
        EXPECT_EQ(event_names(run), "ready error ");
        EXPECT_EQ(run.events[1]["message"], "runtime_error: stream: went wrong (domain=NSOSStatusErrorDomain code=1)");
    }
}

TEST(Stream, SettleDelay)
{
    // The delay is 1.5 s plus a twentieth of the audio's length: 160000 samples at 16000 are 10 s
    // and give 2.0, and 60 s give 4.5.
    EXPECT_DOUBLE_EQ(stream_settle_delay_seconds(0, 16000), 1.5);
    EXPECT_DOUBLE_EQ(stream_settle_delay_seconds(160000, 16000), 2.0);
    EXPECT_DOUBLE_EQ(stream_settle_delay_seconds(960000, 16000), 4.5);
    EXPECT_DOUBLE_EQ(stream_settle_delay_seconds(1440000, 16000), 6.0);
    // The limit starts at 20 s and grows with the audio: 10 s give 30. For 300 s the same sum
    // would be 320, but 230 is expected, so a long recording does not stretch it without bound.
    EXPECT_DOUBLE_EQ(stream_catch_up_limit_seconds(0, 16000), 20.0);
    EXPECT_DOUBLE_EQ(stream_catch_up_limit_seconds(160000, 16000), 30.0);
    EXPECT_DOUBLE_EQ(stream_catch_up_limit_seconds(4800000, 16000), 230.0);
}

TEST(Stream, SettlesOnceTheRecogniserHasCaughtUp)
{
    struct Case {
        char const* name;
        json events;
        // Whether the scheduler also runs the step that gives up waiting for the recogniser to
        // catch up.
        bool limit_passes;
        char const* names;
        char const* text;
    };
    Case const cases[] = {
        // Still decoding when the input ends: its late final is kept, however
        // short the settle delay.
        { "behind", { { { "after_end", true }, { "at", 4 }, { "final", "Ten plan" } }, { { "caught_up", true } } }, false,
            "ready final end ", "Ten plan" },
        // Never catching up: the limit settles the stream instead of leaving
        // it to the client's deadline.
        { "stuck", { { { "at", 100000 }, { "caught_up", true } } }, true, "ready end ", "" },
    };
    for (auto const& c : cases) {
        Scripted s(classic_en(c.events));
        // Every settle delay passes at once; the catch-up limit only where the case says.
        // The stream's threads may call this after the stream has answered, so it
        // holds copies, not references into this loop.
        double limit = s.ctx().seconds(stream_catch_up_limit_seconds(0, 16000));
        s.ctx().scheduler = [limit, limit_passes = c.limit_passes](double seconds, std::function<void()> step) {
            // A step that is held back is dropped, not delayed. In the "behind" case only the
            // recogniser's own events can therefore finish the stream.
            if (seconds < limit || limit_passes)
                step();
        };
        auto run = run_stream(s, "{\"rate\":16000,\"channels\":1}\n" + pcm_bytes(1600));
        ASSERT_TRUE(run.payload) << c.name;
        EXPECT_EQ(event_names(run), c.names) << c.name;
        EXPECT_EQ(run.payload->text, c.text) << c.name;
    }
}

// A recogniser that finishes after its last final is answered at once: no
// settle delay runs (this scheduler never runs one).
TEST(Stream, SettlesTheMomentTheRecogniserFinishes)
{
    // Both events wait for the end of the audio, so the final and the finish cannot arrive while
    // input is still being read.
    Scripted s(classic_en({ { { "after_end", true }, { "final", "Ten plan" } }, { { "after_end", true }, { "finished", true } } }));
    s.ctx().scheduler = [](double, std::function<void()>) { };
    auto run = run_stream(s, "{\"rate\":16000,\"channels\":1}\n" + pcm_bytes(1600));
    ASSERT_TRUE(run.payload) << run.payload.error().text();
    EXPECT_EQ(event_names(run), "ready final end ");
    EXPECT_EQ(run.payload->text, "Ten plan");
}

// A task that ends on its own while audio is still coming (the end of an
// utterance, not of the input) does not end the stream: the client's audio
// is all taken, and the answer comes after the input ends.
TEST(Stream, ARecogniserThatFinishesBeforeTheInputEndsIsAnsweredAfterIt)
{
    // 0.05 s is 800 frames, exactly the first half of the input. The partial and the finish
    // therefore both come before the second half is written.
    Scripted s(classic_en({ { { "after_audio", 0.05 }, { "partial", "Ten" } }, { { "finished", true } } }));
    // Delayed steps run at once, so nothing but the open input can hold back the answer.
    s.ctx().scheduler = [](double, std::function<void()> step) { step(); };
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    s.ctx().input_fd = in[0];
    s.ctx().output_fd = out[1];
    std::optional<BridgeResult<TranscriptionPayload>> payload;
    // The stream needs a thread of its own here, because the test has to react to its output
    // before giving it the rest of the input.
    std::thread stream([&] { payload.emplace(transcribe_streaming(s.ctx(), "en-US", std::nullopt)); });
    auto write_all = [](int fd, std::string const& bytes) { return ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()); };
    EXPECT_TRUE(write_all(in[1], "{\"rate\":16000,\"channels\":1}\n" + pcm_bytes(800)));
    // The second half goes in once the recogniser has heard the first.
    std::string text;
    // Reads byte by byte, so it never waits for more than the partial event. It also stops if the
    // output ends, and then the checks below fail instead of the test hanging.
    for (char c; text.find("\"partial\"") == std::string::npos && ::read(out[0], &c, 1) == 1;)
        text += c;
    EXPECT_TRUE(write_all(in[1], pcm_bytes(800)));
    ::close(in[1]);
    // The stream writes to the output until it returns, so the descriptor may be closed only after
    // the join.
    stream.join();
    ::close(out[1]);
    // Appended to what the loop has already taken, since a pipe hands out each byte once.
    text += MUST(read_up_to(out[0], output_limit, "stream output"));
    ::close(out[0]);
    // There may be no result at all or a result holding an error; both are ruled out before the
    // value is used.
    ASSERT_TRUE(payload && *payload) << (payload ? payload->error().text() : "no answer");
    StreamRun run;
    run.events = tests::json_lines(text);
    // The task finished with only a partial, which is promoted to a final. "end" comes once and
    // last.
    EXPECT_EQ(event_names(run), "ready partial final end ");
    // Both halves were handed on, although the task had finished after the first.
    EXPECT_EQ(s.calls("end_audio").at(0)["frames"], 1600);
}

TEST(BufferWindows, PlanAndTiming)
{
    auto starts = [](std::vector<WindowPlanEntry> const& plan) {
        std::vector<std::size_t> out;
        for (auto const& w : plan)
            out.push_back(w.start);
        return out;
    };
    // A window holds 12 s, so 192000 samples at 16000 still fit into one.
    EXPECT_EQ(plan_windows(192000, 16000).size(), 1u);
    auto two = plan_windows(192001, 16000);
    ASSERT_EQ(two.size(), 2u);
    // Windows start 11.6 s apart and so overlap by 0.4 s, or 6400 samples. One sample too many
    // gives a second window of 6400 + 1, which keeps a word at the seam whole in at least one of
    // them.
    EXPECT_EQ(two[1].start, 185600u);
    EXPECT_EQ(two[1].length, 6401u);
    auto thirty = plan_windows(480000, 16000);
    EXPECT_EQ(starts(thirty), (std::vector<std::size_t> { 0, 185600, 371200 }));
    // The last window takes what is left: 480000 - 371200 = 108800 samples, or 6.8 s.
    EXPECT_EQ(thirty[2].length, 108800u);
    EXPECT_DOUBLE_EQ(thirty[1].time_offset, 11.6);
    EXPECT_DOUBLE_EQ(thirty[2].time_offset, 23.2);
    // As for whole files, 25 s are added to the window's length.
    EXPECT_EQ(window_deadline_seconds(12), 37);
    EXPECT_EQ(window_deadline_seconds(2), 27);
    // 12 s times 0.15 give 1.8. For 2 s that would be only 0.3, and the delay stays at 1.5.
    EXPECT_DOUBLE_EQ(window_settle_delay_seconds(12), 1.8);
    EXPECT_DOUBLE_EQ(window_settle_delay_seconds(2), 1.5);
}

TEST(BufferWindows, WindowsAreJoinedWithShiftedSegments)
{
    // "tasks" has one list of events for each recognition task, in the order they are started, so
    // each window gets its own answer.
    Scripted s(json { { "classic", { { "locales", { "en-US" } } } },
        { "tasks",
            { { { { "partial", "Raz" } }, { { "final", "Raz" }, { "segments", { segment("Raz", 1.0, 0.5) } } } },
                { { { "final", "dwa" }, { "segments", { segment("dwa", 0.2, 0.5) } } } } } } });
    // 13 s are 208000 samples: one full window and a second that starts at 185600.
    write_wav(s.dir / "a.wav", 13.0);
    auto payload = transcribe_live_buffered(s.ctx(), *RequestAudio::at((s.dir / "a.wav").string()), "en-US", std::nullopt);
    ASSERT_TRUE(payload) << payload.error().text();
    EXPECT_EQ(payload->text, "Raz dwa");
    ASSERT_EQ(payload->segments.size(), 2u);
    // The recogniser gives times from the start of its window, so the window's offset of 11.6 s
    // must be added to 0.2.
    EXPECT_DOUBLE_EQ(payload->segments[1].start_ts, 11.6 + 0.2);
    EXPECT_EQ(payload->backend, SttBackend::sf_speech_recognizer);
    auto calls = s.calls("end_audio");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["frames"], 192000);
    // 22400 samples: the 6400 of the overlap are sent a second time, along with the 16000 beyond
    // the first window.
    EXPECT_EQ(calls[1]["frames"], 208000 - 185600);
}

TEST(BufferWindows, SettlesWithPartialTextOrFails)
{
    {
        // Only a partial before the audio ends: the completion step settles with it.
        Scripted s(classic_en({ { { "partial", "Ten" } } }));
        write_wav(s.dir / "a.wav", 1.0);
        auto payload = transcribe_with_sf_speech_audio_buffer(s.ctx(), *RequestAudio::at((s.dir / "a.wav").string()), "en-US", std::nullopt);
        ASSERT_TRUE(payload);
        EXPECT_EQ(payload->text, "Ten");
    }
    {
        // A final the recogniser delivers well after the audio ended (while it
        // catches up) is waited for; the window's deadline is far away.
        auto script = classic_en({ { { "after_end", true }, { "at", 5 }, { "final", "Ten plan" } }, { { "caught_up", true } } });
        // The final is due 5 units after the end, about 1 s. The settle delay of 1.5 shrinks to
        // 0.3 s and the deadline of 26 to 5.2 s, so the final comes after the one and well before
        // the other.
        script["time_scale"] = 0.2;
        Scripted s(script);
        write_wav(s.dir / "a.wav", 1.0);
        auto payload = transcribe_with_sf_speech_audio_buffer(s.ctx(), *RequestAudio::at((s.dir / "a.wav").string()), "en-US", std::nullopt);
        ASSERT_TRUE(payload) << payload.error().text();
        EXPECT_EQ(payload->text, "Ten plan");
    }
    {
        Scripted s(classic_en({ { { "error", { { "domain", "x" }, { "code", 5 }, { "description", "gone" } } } } }));
        write_wav(s.dir / "a.wav", 1.0);
        auto payload = transcribe_with_sf_speech_audio_buffer(s.ctx(), *RequestAudio::at((s.dir / "a.wav").string()), "en-US", std::nullopt);
        // No text had been heard, so the error fails the window. The domain and code are kept in
        // the text for the client.
        EXPECT_EQ(payload.error().text(), "runtime_error: sf_speech_buffer: gone (domain=x code=5)");
    }
    {
        Scripted s(classic_en(json::array()));
        // This path reads the samples itself, so a missing file fails while it is being opened and
        // the recogniser's events play no part.
        auto payload = transcribe_with_sf_speech_audio_buffer(s.ctx(), *RequestAudio::at((s.dir / "missing.wav").string()), "en-US", std::nullopt);
        EXPECT_TRUE(payload.error().text().starts_with("runtime_error: sf_speech_buffer: open audio failed: ")) << payload.error().text();
    }
}

TEST(BufferWindows, LiveUsesTheInstalledTranscriber)
{
    // The analyzer delivers only a volatile result and no final. Its text must still be returned
    // when the audio is over.
    Scripted s(json { { "speech_transcriber", { { "supported", { "en-US" } }, { "installed", { "en-US" } } } },
        { "analyzer_events", { { { "volatile", { { "Ten", 0.0, 0.4 } } } } } } });
    write_wav(s.dir / "a.wav", 1.0);
    // The locale is installed for the transcriber, so the live path uses it as a whole and does
    // not cut the audio into windows for the classic recogniser.
    auto payload = transcribe_live_buffered(s.ctx(), *RequestAudio::at((s.dir / "a.wav").string()), "en-US", std::nullopt);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->backend, SttBackend::speech_transcriber);
    EXPECT_EQ(payload->text, "Ten");
}

TEST(StreamResampler, MonoIsTheMeanOfTheChannels)
{
    struct Case {
        std::vector<float> frame;
        float mono;
    };
    // Full scale on both channels stays at full scale instead of clipping.
    Case const cases[] = { { { 1.0f, 1.0f }, 1.0f }, { { 1.0f, 0.0f }, 0.5f }, { { 0.9f, -0.3f, 0.6f }, 0.4f },
        { { -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f }, -1.0f } };
    for (auto const& c : cases) {
        int channels = int(c.frame.size());
        // Input and output rate are the same, so a difference can come only from mixing the
        // channels.
        auto resampler = MUST(StreamResampler::create(16000, channels, 16000));
        std::vector<float> interleaved;
        for (int i = 0; i < 1600; ++i)
            interleaved.insert(interleaved.end(), c.frame.begin(), c.frame.end());
        // The count is in frames, not samples: the buffer holds 1600 times the number of channels.
        auto mono = resampler->convert(interleaved.data(), 1600);
        // The resampler may hold samples back until it is flushed, so the length is right only for
        // both parts together.
        auto tail = resampler->flush();
        mono.insert(mono.end(), tail.begin(), tail.end());
        ASSERT_EQ(mono.size(), 1600u);
        // Taken from the middle, away from both ends, where a resampling filter has not yet
        // settled.
        EXPECT_NEAR(mono[800], c.mono, 1e-5) << channels;
    }
}

TEST(SampleQueue, ProducersWaitForRoomAndClosingReleasesThem)
{
    // The bound counts samples and not blocks: two blocks of 1000 fill it, and the third has to
    // wait.
    SampleQueue queue(2000);
    ASSERT_TRUE(queue.push(std::vector<float>(1000, 0.5f), false));
    ASSERT_TRUE(queue.push(std::vector<float>(1000, 0.5f), false));
    std::atomic<bool> pushed { false };
    std::thread producer([&] {
        // Returns true once there is room, even after a wait; false is kept for a closed queue.
        EXPECT_TRUE(queue.push(std::vector<float>(1000, 0.5f), false));
        pushed = true;
    });
    // Waits on the producer's state, not on time.
    while (!queue.producer_waiting())
        std::this_thread::yield();
    // The producer is waiting and nothing has been taken yet, so its push cannot have returned.
    EXPECT_FALSE(pushed);
    EXPECT_EQ(queue.queued_samples(), 2000u);
    auto taken = queue.take_all();
    // One take empties the queue, and only the two blocks that were in it. The waiting block
    // enters afterwards.
    EXPECT_EQ(taken.samples.size(), 2000u);
    producer.join();
    EXPECT_TRUE(pushed);
    // Read after the join, when the third block must be in the queue and nothing has taken it.
    EXPECT_EQ(queue.queued_samples(), 1000u);

    // A block larger than the bound still goes into an empty queue.
    queue.take_all();
    ASSERT_TRUE(queue.push(std::vector<float>(5000, 0.5f), false));
    // With 5000 samples queued even a block of 10 must wait. Only closing can release it, as
    // nobody takes anything, and its samples are refused.
    std::thread blocked([&] { EXPECT_FALSE(queue.push(std::vector<float>(10, 0.5f), true)); });
    while (!queue.producer_waiting())
        std::this_thread::yield();
    queue.close();
    blocked.join();
    // The closed mark comes with whatever is still queued, so a consumer can use the remainder and
    // then stop.
    EXPECT_TRUE(queue.take_all().closed);
    // A closed queue refuses at once instead of waiting, whatever room it has.
    EXPECT_FALSE(queue.push({ 1.0f }, false));
}

// A platform whose tasks keep their observer for as long as they live, so
// that any reference the bridge keeps to a finished task shows as a leak.
struct Retained {
    // Guards both pointers, since a task may be started on one thread while the test looks at them
    // from another.
    std::mutex lock;
    // Weak pointers, so that looking at the task and its observer does not keep them alive.
    std::weak_ptr<RecognitionTask> task;
    std::weak_ptr<RecognitionObserver> observer;

    bool released()
    {
        std::lock_guard guard(lock);
        // Both must be gone. An observer could outlive its task if a callback or a waiting step
        // still held it.
        return task.expired() && observer.expired();
    }
};

// The task owns its observer and never lets go of it. If the observer, or something it owns, also
// owned the task, the two would keep each other alive for good, and that is what the lifetime test
// looks for.
class ClingingTask final : public AudioBufferTask {
public:
    explicit ClingingTask(std::shared_ptr<RecognitionObserver> observer)
        : m_observer(std::move(observer))
    {
    }
    // Appending, ending and cancelling do nothing and report nothing, so a buffer task never
    // finishes by itself and the bridge has to settle on its own.
    void append(std::span<float const>) override { }
    void end_audio() override { }
    void cancel() override { }
    RecognitionObserver& observer() { return *m_observer; }

private:
    std::shared_ptr<RecognitionObserver> m_observer;
};

class ClingingRecognizer final : public ClassicRecognizer {
public:
    explicit ClingingRecognizer(Retained& retained)
        : m_retained(retained)
    {
    }
    bool is_available() override { return true; }
    bool supports_on_device() override { return true; }
    // All results are delivered before the task is returned. The bridge therefore has to cope with
    // a finish that arrives before it holds the task, and must not store the task afterwards and
    // forget it.
    std::shared_ptr<RecognitionTask> start_file_task(std::shared_ptr<RequestAudio>, RequestOptions const&,
        std::shared_ptr<RecognitionObserver> observer) override
    {
        auto task = remember(observer);
        Transcription ten { "Ten", { { "Ten", 0.1, 0.3, std::nullopt } } };
        task->observer().on_result(RecognitionResult { ten, true });
        // Equal to the length of the test's WAV file, so the whole-file check finds the audio
        // fully processed.
        task->observer().on_processed_audio(1.0);
        task->observer().on_finished();
        return task;
    }
    std::shared_ptr<AudioBufferTask> start_buffer_task(AudioFormat, RequestOptions const&,
        std::shared_ptr<RecognitionObserver> observer) override
    {
        // No result is ever reported, so the stream ends only through its delayed step.
        return remember(observer);
    }

private:
    // Notes the new task and its observer in the shared record and hands the only strong reference
    // to the caller. From then on the bridge alone decides how long both live.
    std::shared_ptr<ClingingTask> remember(std::shared_ptr<RecognitionObserver> const& observer)
    {
        auto task = std::make_shared<ClingingTask>(observer);
        std::lock_guard guard(m_retained.lock);
        m_retained.task = task;
        m_retained.observer = observer;
        return task;
    }
    Retained& m_retained;
};

// Offers the classic recogniser and nothing else: permission is given and no analyzer locale
// exists, so each request ends up with a clinging task.
class ClingingPlatform final : public SpeechPlatform {
public:
    explicit ClingingPlatform(Retained& retained)
        : m_retained(retained)
    {
    }
    int authorization_status() override { return auth::authorized; }
    int request_authorization() override { return auth::authorized; }
    std::unique_ptr<ClassicRecognizer> make_classic_recognizer(std::string const&) override
    {
        // Every recogniser writes into the same record, which must therefore outlive the platform.
        // The tests declare it first for that reason.
        return std::make_unique<ClingingRecognizer>(m_retained);
    }
    std::vector<std::string> supported_locales(AnalyzerKind) override { return {}; }
    std::vector<std::string> installed_locales(AnalyzerKind) override { return {}; }
    Result<bool> reserve_locale(std::string const&) override { return false; }
    AssetStatus asset_status(AnalyzerKind, std::string const&) override { return AssetStatus::unsupported; }
    std::optional<Result<void>> install_assets(AnalyzerKind, std::string const&) override { return std::nullopt; }
    std::optional<AudioFormat> analyzer_format(AnalyzerKind, std::string const&) override { return std::nullopt; }
    // Required by the interface. With no locale listed above there is nothing to choose an
    // analyzer for, and an attempt would fail with this text.
    Result<std::unique_ptr<AnalyzerSession>> start_analyzer(AnalyzerKind, std::string const&, AudioFormat, AnalyzerSink&) override
    {
        return err("no analyzer");
    }

private:
    Retained& m_retained;
};

// Waits (bounded) for the request's threads to drop what they hold.
bool eventually_released(Retained& retained)
{
    // Request threads may still be ending after the answer is given, so a reference left for a
    // moment is not a leak. After 20 s it counts as one.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!retained.released() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    // Asked once more, so a release just as the time runs out still counts.
    return retained.released();
}

TEST(RequestLifetime, FinishedRequestsLetTheirTaskAndObserverGo)
{
    ScopedEnv lane("PALAVO_APPLE_DICTATION_TRANSCRIBER", std::nullopt);
    TempDir dir;
    write_wav(dir / "a.wav", 1.0);
    // The two policies wait for their result in different ways, so each is checked with a platform
    // and a record of its own.
    for (auto policy : { DeadlinePolicy::whole_file, DeadlinePolicy::live_final }) {
        Retained retained;
        ClingingPlatform platform(retained);
        BridgeContext context { platform, 1.0 };
        auto payload = transcribe_file(context, *RequestAudio::at((dir / "a.wav").string()), "en-US", policy);
        ASSERT_TRUE(payload) << payload.error().text();
        EXPECT_EQ(payload->text, "Ten");
        EXPECT_TRUE(eventually_released(retained)) << int(policy);
    }
    {
        Retained retained;
        ClingingPlatform platform(retained);
        BridgeContext context { platform, 1.0 };
        std::mutex steps_lock;
        std::condition_variable step_ready;
        // The last delayed step handed over by the stream, passed from its thread to the one below
        // under the lock.
        std::function<void()> step;
        // Stores the step instead of running it or waiting, so the stream settles as soon as the
        // other thread takes it and no real delay is spent.
        context.scheduler = [&](double, std::function<void()> delayed) {
            std::lock_guard guard(steps_lock);
            step = std::move(delayed);
            step_ready.notify_all();
        };
        int in[2], out[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(out), 0);
        // 64 bytes are 16 mono frames; the content does not matter, since the task ignores its
        // audio.
        std::string input = "{\"rate\":16000,\"channels\":1}\n" + std::string(64, '\0');
        ASSERT_EQ(::write(in[1], input.data(), input.size()), ssize_t(input.size()));
        ::close(in[1]);
        context.input_fd = in[0];
        context.output_fd = out[1];
        // The stream settles once its reader has handed over the end of audio.
        std::thread settle([&] {
            std::function<void()> taken;
            {
                std::unique_lock guard(steps_lock);
                step_ready.wait(guard, [&] { return bool(step); });
                // The step is moved out and the shared variable cleared, because whatever the step
                // has captured lives as long as a copy of it does. Left there, it could keep the
                // task alive and look like a leak of the bridge.
                taken = std::move(step);
                step = nullptr;
            }
            // Run without the lock, so a step that schedules another one does not block on it.
            taken();
        });
        auto payload = transcribe_streaming(context, "en-US", std::nullopt);
        // The taken step is destroyed when this thread ends, so the join has to come before the
        // check for released objects.
        settle.join();
        ASSERT_TRUE(payload);
        ::close(out[1]);
        ::close(out[0]);
        ::close(in[0]);
        // The descriptors are closed by now and the answer is in hand, so only the bridge's own
        // threads could still hold the task or its observer.
        EXPECT_TRUE(eventually_released(retained));
    }
}

} // namespace
} // namespace palavo::stt_bridge
