// The corpus records, discovery and census, the worker's environment and
// checks, the run's verdict and fingerprints, and the comparison.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include <palavo/cli/corpus.h>
#include <palavo/testing/build_paths.h>
#include <palavo/testing/file_mode.h>
#include <palavo/testing/testing.h>

namespace {

namespace fs = std::filesystem;
using namespace palavo::cli;
using nlohmann::ordered_json;
using palavo::testing::file_mode;
using palavo::testing::read_file;
using palavo::testing::TempDir;
using palavo::testing::write_file;

std::string digest(char c) { return std::string(64, c); }

ExecutionRow ok_row(char audio, std::uint64_t run, double wer)
{
    ExecutionRow row;
    row.opaque_id = opaque_id(digest(audio));
    row.run = run;
    row.audio_sha256 = digest(audio);
    row.reference_sha256 = digest(char(audio + 1));
    row.duration_seconds = 2.5;
    row.sample_rate_hz = 16000;
    row.status = "ok";
    row.wall_seconds = 2.6;
    row.wer = wer;
    row.cer = wer / 2;
    row.character_parity = 1 - wer / 2;
    row.audio_hash_unchanged = true;
    row.reference_hash_unchanged = true;
    return row;
}

// A complete measurement of two recordings, one run each; rows out of digest order.
ProfileReport complete_report()
{
    ProfileReport r;
    r.generated_at = "2026-12-19T09:00:00.000000+00:00";
    r.commit = "abc1234";
    r.reference_policy = "human";
    r.corpus.generated_at = r.generated_at;
    r.corpus.reference_policy = "human";
    r.corpus.format_instances = { { "wav", 2 }, { "mp3", 1 }, { "m4a", 1 } };
    r.distinct_recordings = 2;
    r.requested_runs_per_recording = 1;
    r.requested_executions = 2;
    r.successful_executions = 2;
    r.profile_observation_matches = true;
    r.input_hashes_unchanged = true;
    r.mean_wer = 0.125;
    r.apple_stt_bridge = { "apple_stt_bridge", true, digest('f') };
    r.quality_html = "quality/orvik.apple-layer0.html";
    r.rows = { ok_row('c', 1, 0.25), ok_row('a', 1, 0.0) };
    return r;
}

TEST(CorpusRecords, WriteThenReadAndTheReadersRules)
{
    auto const report = complete_report();
    auto const text = write_profile_report(report);
    EXPECT_NE(text.back(), '\n');
    auto again = read_profile_report(text);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, report);
    auto const value = ordered_json::parse(text);
    EXPECT_EQ(value.size(), 27u);
    EXPECT_EQ(value["rows"][0].size(), 35u);
    EXPECT_EQ(value["corpus"].size(), 17u);
    EXPECT_EQ(value["profile"], "apple_layer0");
    EXPECT_EQ(value["corpus"]["format_instances"].dump(), R"({"m4a":1,"mp3":1,"wav":2})");
    EXPECT_TRUE(corpus_timestamp().ends_with("+00:00"));

    struct Case {
        char const* name;
        std::function<void(ordered_json&)> edit;
        bool reads;
    } const cases[] = {
        { "extra keys at every level", [](ordered_json& v) { v["x"] = 1; v["corpus"]["x"] = 1; v["corpus"]["privacy"]["x"] = 1; v["rows"][0]["x"] = 1; v["apple_stt_bridge"]["x"] = 1; }, true },
        { "mean_wer null", [](ordered_json& v) { v["mean_wer"] = nullptr; }, true },
        { "mean_wer missing", [](ordered_json& v) { v.erase("mean_wer"); }, true },
        { "error_class missing", [](ordered_json& v) { v["rows"][0].erase("error_class"); }, true },
        { "profile as token", [](ordered_json& v) { v["profile"] = "apple-layer0"; }, false },
        { "row without wer", [](ordered_json& v) { v["rows"][1].erase("wer"); }, false },
        { "required float null", [](ordered_json& v) { v["rows"][0]["cer"] = nullptr; }, false },
        { "unknown reference kind", [](ordered_json& v) { v["rows"][0]["reference_kind"] = "apple"; }, false },
        { "negative count", [](ordered_json& v) { v["distinct_recordings"] = -1; }, false },
    };
    for (auto const& c : cases) {
        auto edited = value;
        c.edit(edited);
        auto read = read_profile_report(edited.dump());
        EXPECT_EQ(read.has_value(), c.reads) << c.name << (read ? "" : ": " + read.error().to_string());
        if (c.reads && std::string_view(c.name) == "mean_wer missing") {
            EXPECT_FALSE(read->mean_wer);
        }
    }
    auto repeated = read_profile_report(R"({"schema":"a","schema":"b"})");
    ASSERT_FALSE(repeated);
    EXPECT_NE(repeated.error().to_string().find("duplicate field `schema`"), std::string::npos);
    auto no_wer = value;
    no_wer["rows"][1].erase("wer");
    EXPECT_NE(read_profile_report(no_wer.dump()).error().to_string().find("wer"), std::string::npos);
}

fs::path golden(char const* name) { return fs::path(PALAVO_TEST_SOURCE_DIR) / "tests" / "golden" / name; }

// Every kind of field at least once: a set and an unset optional, an error
// class, a map, both reference kinds, text that needs escaping.
ProfileReport golden_report()
{
    auto r = complete_report();
    r.mean_cer = 0.0625;
    r.rows[0].reference_kind = ReferenceKind::HistoricalSameStem;
    r.rows[1].status = "error";
    r.rows[1].error_class = "timeout \"quoted\"\n";
    r.rows[1].events = 7;
    r.rows[1].tail_patches = 3;
    r.corpus.privacy.opaque_ids_are_hash_prefixes = true;
    r.apple_stt_bridge = { "apple_stt_bridge", false, std::nullopt };
    return r;
}

TEST(CorpusRecords, TheWrittenFormIsTheGoldenFile)
{
    auto const expected = read_file(golden("profile_report.json"));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(write_profile_report(golden_report()), expected);
    auto read = read_profile_report(expected);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, golden_report());
    EXPECT_EQ(write_census(golden_report().corpus), read_file(golden("census.json")));
}

// The readers' refusals, word for word.
TEST(CorpusRecords, RefusalTexts)
{
    auto const text = write_profile_report(golden_report());
    // The first `from` of the written text replaced by `to` (the whole text when `from` is empty).
    struct Case {
        std::string_view from;
        std::string_view to;
        std::string_view error;
    } const cases[] = {
        { "", "[]", "invalid length 0, expected struct ProfileReport with 27 elements" },
        { "", "1", "invalid type: integer, expected struct ProfileReport" },
        { R"("commit": "abc1234",)", "", "missing field `commit`" },
        { R"("commit": "abc1234")", R"("commit": 1)", "commit: invalid type: integer, expected a string" },
        { R"("requested_layered": false)", R"("requested_layered": "yes")",
            "requested_layered: invalid type: string, expected a boolean" },
        { R"("distinct_recordings": 2)", R"("distinct_recordings": -1)",
            "distinct_recordings: invalid value: integer `-1` out of range for `distinct_recordings`" },
        { R"("mean_wer": 0.125)", R"("mean_wer": "x")", "mean_wer: invalid type: string, expected f64" },
        { R"("profile": "apple_layer0")", R"("profile": "apple-layer0")",
            "profile: unknown variant `apple-layer0`, expected one of `apple_layer0`, `apple_layer1_inprocess`, `apple_layer1_sidecar`, "
            "`apple_layer1_remote`, `apple_layer1_fusion_utterance`, `apple_layer1_fusion_left_pad`, `apple_layer1_fusion_stable_prompt`, "
            "`apple_layer1_fusion_idempotent`, `apple_layer1_local_final_pass`" },
        { R"("reference_policy": "human")", R"("reference_policy": 3)",
            "reference_policy: invalid type: integer, expected variant identifier" },
        { R"("format_instances": {)", R"("format_instances": [], "x": {)",
            "corpus: format_instances: invalid type: sequence, expected a map" },
        { R"("wav": 2)", R"("wav": "2")", "corpus: format_instances: wav: invalid type: string, expected integer for `wav`" },
        { R"("source_paths_emitted": false,)", "", "corpus: privacy: missing field `source_paths_emitted`" },
        { R"("sha256": null)", R"("sha256": false)", "apple_stt_bridge: sha256: invalid type: boolean, expected a string" },
        { R"("rows": [)", R"("rows": {}, "x": [)", "rows: invalid type: map, expected a sequence" },
        { R"("reference_kind": "human")", R"("reference_kind": "apple")",
            "rows: reference_kind: unknown variant `apple`, expected one of `human`, `historical_same_stem`" },
        { R"("sample_rate_hz": 16000)", R"("sample_rate_hz": 1099511627776)",
            "rows: sample_rate_hz: invalid value: integer `1099511627776` out of range for `sample_rate_hz`" },
        { R"("cer": 0.125)", R"("cer": null)", "rows: cer: invalid type: null, expected f64" },
    };
    for (auto const& c : cases) {
        auto edited = std::string(c.to);
        if (!c.from.empty()) {
            auto at = text.find(c.from);
            ASSERT_NE(at, std::string::npos) << c.from;
            edited = std::string(text).replace(at, c.from.size(), c.to);
        }
        auto read = read_profile_report(edited);
        ASSERT_FALSE(read) << c.error;
        EXPECT_EQ(read.error().to_string(), c.error);
    }
}

struct Tree {
    TempDir dir;
    fs::path root() const { return dir.path() / "corpus"; }
    void put(std::string const& relative, std::string const& bytes) const
    {
        fs::create_directories((root() / relative).parent_path());
        write_file(root() / relative, bytes);
    }
    palavo::Result<Discovery> discover(ReferencePolicy policy = ReferencePolicy::Human, std::optional<std::size_t> max = {}) const
    {
        return discover_corpus_with_read_root({ root() }, policy, max, dir.path() / "store");
    }
};

TEST(CorpusDiscovery, FindsAudioByExtensionAndMergesEqualContent)
{
    Tree t;
    t.put("A.WAV", "audio a");
    t.put("b.Mp3", "audio b");
    t.put("c.m4a", "audio c");
    t.put("d.flac", "audio d");
    t.put(".wav", "dot only");
    t.put("sub/.x.wav", "audio x");
    t.put("sub/copy-of-a.wav", "audio a");
    t.put("noext", "audio n");
    fs::create_symlink(t.root() / "A.WAV", t.root() / "link.wav");
    fs::create_directories(t.dir.path() / "elsewhere");
    fs::create_directory_symlink(t.dir.path() / "elsewhere", t.root() / "linked-dir");
    write_file(t.dir.path() / "elsewhere" / "hidden.wav", "audio h");
    t.put("A_human_transcription.txt", "hello there");
    t.put("sub/copy-of-a_apple_live_reference.txt", "apple");
    t.put("b.txt", "historical b");

    auto found = t.discover();
    ASSERT_TRUE(found) << found.error().to_string();
    auto const& c = found->census;
    EXPECT_EQ(c.discovered_audio_instances, 5u);
    EXPECT_EQ(c.distinct_audio, 4u);
    EXPECT_EQ(c.duplicate_instances, 1u);
    EXPECT_EQ(c.format_instances, (std::map<std::string, std::uint64_t> { { "m4a", 1 }, { "mp3", 1 }, { "wav", 3 } }));
    EXPECT_EQ(c.human_reference_instances, 1u);
    EXPECT_EQ(c.historical_reference_instances, 1u);
    EXPECT_EQ(c.apple_reference_instances, 1u);
    EXPECT_EQ(c.distinct_human_paired, 1u);
    EXPECT_EQ(c.distinct_apple_referenced, 1u);
    EXPECT_EQ(c.distinct_unpaired, 3u); // b's same-stem text does not count under `human`
    ASSERT_EQ(found->clips.size(), 1u);
    EXPECT_EQ(found->clips[0].path, fs::canonical(t.root()) / "A.WAV"); // the first instance keeps its path
    EXPECT_TRUE(found->clips[0].apple_referenced);

    auto historical = t.discover(ReferencePolicy::HumanAndHistorical);
    ASSERT_TRUE(historical);
    EXPECT_EQ(historical->census.distinct_historical_paired, 1u);
    EXPECT_EQ(historical->census.selected_distinct, 2u);
    EXPECT_EQ(historical->census.reference_policy, "human_and_historical");
}

TEST(CorpusDiscovery, ReferenceFailuresAndSelection)
{
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> files;
        ReferencePolicy policy;
        std::string error;
    } const cases[] = {
        { "two human candidates differ", { { "a.wav", "x" }, { "a_human_transcription.txt", "hi" }, { "a_palavo_raw_human_transcription_from_wav.txt", "hi " } },
            ReferencePolicy::Human, "conflicting adjacent human references" },
        { "blank human text", { { "a.wav", "x" }, { "a_human_transcription.txt", " \n\t" } }, ReferencePolicy::Human, "empty human reference" },
        { "duplicate audio, two human texts", { { "a.wav", "x" }, { "a_human_transcription.txt", "one" }, { "b.wav", "x" }, { "b_human_transcription.txt", "two" } },
            ReferencePolicy::Human, "duplicate audio hash has conflicting Human reference hashes" },
        { "invalid UTF-8", { { "a.wav", "x" }, { "a_human_transcription.txt", "\xff\xfe" } }, ReferencePolicy::Human, "cannot read human reference" },
        { "equal candidates", { { "a.wav", "x" }, { "a_human_transcription.txt", "hi" }, { "a_palavo_raw_human_transcription_from_wav.txt", "hi" } },
            ReferencePolicy::Human, "" },
        { "human wins over historical of the same audio", { { "a.wav", "x" }, { "a.txt", "old" }, { "b.wav", "x" }, { "b_human_transcription.txt", "new" } },
            ReferencePolicy::HumanAndHistorical, "" },
    };
    for (auto const& c : cases) {
        Tree t;
        for (auto const& [name, bytes] : c.files)
            t.put(name, bytes);
        auto found = t.discover(c.policy);
        if (c.error.empty()) {
            ASSERT_TRUE(found) << c.name << ": " << found.error().to_string();
            ASSERT_EQ(found->clips.size(), 1u) << c.name;
            EXPECT_EQ(found->clips[0].reference->kind, ReferenceKind::Human) << c.name;
        } else {
            ASSERT_FALSE(found) << c.name;
            EXPECT_NE(found.error().to_string().find(c.error), std::string::npos) << c.name << ": " << found.error().to_string();
        }
    }

    Tree file_root;
    file_root.put("a.wav", "x");
    auto not_dir = discover_corpus_with_read_root({ file_root.root() / "a.wav" }, ReferencePolicy::Human, {}, file_root.dir.path());
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().to_string(), "corpus root is not a directory: " + (fs::canonical(file_root.root()) / "a.wav").string());
    auto missing = discover_corpus_with_read_root({ file_root.root() / "nope" }, ReferencePolicy::Human, {}, file_root.dir.path());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().starts_with("resolve corpus root")) << missing.error().to_string();

    // The bound keeps the smallest digests, in digest order.
    Tree many;
    std::vector<std::string> digests;
    for (int i = 0; i < 4; ++i) {
        auto const name = "r" + std::to_string(i);
        many.put(name + ".wav", "audio " + name);
        many.put(name + "_human_transcription.txt", "text " + name);
        digests.push_back(*sha256_file(many.root() / (name + ".wav")));
    }
    std::ranges::sort(digests);
    auto two = many.discover(ReferencePolicy::Human, 2);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->clips.size(), 2u);
    EXPECT_EQ(two->clips[0].audio_sha256, digests[0]);
    EXPECT_EQ(two->clips[1].audio_sha256, digests[1]);
    EXPECT_EQ(two->census.selected_distinct, 2u);
    EXPECT_EQ(many.discover(ReferencePolicy::Human, 0)->clips.size(), 0u);
}

TEST(CorpusDiscovery, AFifoInPlaceOfAReferenceDoesNotBlockAndDeepTreesStop)
{
    Tree t;
    t.put("a.wav", "x");
    ASSERT_EQ(::mkfifo((t.root() / "a_human_transcription.txt").c_str(), 0600), 0);
    auto found = t.discover();
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().to_string().starts_with("cannot read human reference")) << found.error().to_string();

    Tree deep;
    std::string relative;
    for (std::size_t i = 0; i <= corpus_walk_depth_limit; ++i)
        relative += "d/";
    deep.put(relative + "a.wav", "x");
    auto too_deep = deep.discover();
    ASSERT_FALSE(too_deep);
    EXPECT_TRUE(too_deep.error().to_string().starts_with("corpus tree too deep: ")) << too_deep.error().to_string();
}

TEST(CorpusCensus, ThroughTheProgram)
{
    Tree t;
    t.put("Secret Name.wav", "audio s");
    t.put("Secret Name_human_transcription.txt", "confidential words");
    t.put("other.mp3", "audio o");
    auto const out = t.dir.path() / "reports" / "census";
    auto const program = (palavo::testing::binary_dir() / "bin" / "palavo").string();
    std::vector<std::string> const env { "HOME=" + t.dir.path().string(), "PALAVO_DATA_DIR=" + (t.dir.path() / "data").string() };
    auto done = palavo::testing::run_process({ program, "corpus", "census", "--root", t.root().string(), "--out", out.string() }, {}, env);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, "corpus census: instances=2 distinct=2 selected=1 report=" + out.string() + "\n");
    auto const json = read_file(out);
    auto const md = read_file(out.string() + ".md");
    EXPECT_TRUE(md.starts_with("# Palavo corpus census\n\n- Audio instances: 2\n")) << md;
    EXPECT_NE(md.find("- Formats: mp3=1, wav=1\n"), std::string::npos) << md;
    for (auto const& text : { json, md }) {
        EXPECT_EQ(text.find("Secret"), std::string::npos);
        EXPECT_EQ(text.find("confidential"), std::string::npos);
        EXPECT_EQ(text.find(t.root().string()), std::string::npos);
    }
    EXPECT_EQ(file_mode(out), 0600u);
    EXPECT_EQ(file_mode(out.string() + ".md"), 0600u);
    EXPECT_EQ(ordered_json::parse(json).size(), 17u);

    auto bad = palavo::testing::run_process({ program, "corpus", "census", "--root", (t.root() / "other.mp3").string(), "--out", out.string() }, {}, env);
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(bad.err.starts_with("palavo-corpus: corpus root is not a directory: ")) << bad.err;
}

TEST(CorpusWorker, EnvironmentOfEachProfile)
{
    std::vector<std::string> const parent { "HOME=/home/u", "STT_FILE_API_KEY=secret", "STT_LIVE_ENDPOINT=https://x", "PALAVO_ASR_MODE=cloud",
        "PALAVO_FINAL_PASS_MODE=x", "PALAVO_STT_ENGINE=whisper", "PALAVO_DATA_DIR=/operator", "KEEP=1" };
    auto const has = [](std::vector<std::string> const& env, std::string const& entry) { return std::ranges::find(env, entry) != env.end(); };
    auto const named = [](std::vector<std::string> const& env, std::string const& name) {
        return std::ranges::count_if(env, [&](std::string const& e) { return e.starts_with(name + "="); });
    };
    for (auto const& value : replay_profile_values()) {
        auto const profile = ReplayProfile(&value - replay_profile_values().data());
        auto const pins = profile_pins(profile);
        auto const env = worker_environment(parent, profile, "out/runtime/x", "/bridge");
        bool const remote = profile == ReplayProfile::AppleLayer1Remote;
        EXPECT_EQ(has(env, "STT_FILE_API_KEY=secret"), remote) << value.name;
        EXPECT_EQ(has(env, "STT_LIVE_ENDPOINT=https://x"), remote) << value.name;
        EXPECT_TRUE(has(env, "PALAVO_DATA_DIR=out/runtime/x")) << value.name;
        EXPECT_TRUE(has(env, "PALAVO_ENV_PATH=out/runtime/x/absent.env")) << value.name;
        EXPECT_TRUE(has(env, "PALAVO_ASR_MODE=" + std::string(pins.asr_mode))) << value.name;
        EXPECT_TRUE(has(env, "PALAVO_LOCAL_STT_FINAL_PASS=" + std::string(pins.local_final_pass))) << value.name;
        EXPECT_TRUE(has(env, "PALAVO_APPLE_STT_BRIDGE=/bridge") && has(env, "PALAVO_DISABLE_KEYCHAIN=1") && has(env, "KEEP=1")) << value.name;
        for (auto const* name : { "PALAVO_DATA_DIR", "PALAVO_ASR_MODE" })
            EXPECT_EQ(named(env, name), 1) << value.name << " " << name;
        EXPECT_EQ(named(env, "PALAVO_FINAL_PASS_MODE") + named(env, "PALAVO_STT_ENGINE"), 0) << value.name;
    }
    EXPECT_EQ(profile_pins(ReplayProfile::AppleLayer1LocalFinalPass).local_final_pass, "1");
    EXPECT_EQ(profile_pins(ReplayProfile::AppleLayer1FusionIdempotent).silero_fusion, "on");

    EXPECT_TRUE(check_layer1_decision(ReplayProfile::AppleLayer0, "apple_only", false, "apple_only"));
    EXPECT_TRUE(check_layer1_decision(ReplayProfile::AppleLayer1Inprocess, "local_power", true, "local_tail_patch_armed"));
    auto armed = check_layer1_decision(ReplayProfile::AppleLayer0, "apple_only", true, "local_tail_patch_armed");
    ASSERT_FALSE(armed);
    EXPECT_EQ(armed.error().to_string(), "worker ASR mode did not reach the runtime decision: local_tail_patch_armed");
    EXPECT_FALSE(check_layer1_decision(ReplayProfile::AppleLayer1Sidecar, "local_power", false, "layered_off"));
}

TEST(CorpusRun, VerdictOrderAndScores)
{
    struct Case {
        std::size_t missing;
        std::uint64_t successful, failed;
        bool unchanged;
        std::string error;
    } const cases[] = {
        { 1, 2, 2, false, "1 of 2 profile workers failed to publish a report" },
        { 0, 3, 1, false, "corpus replay incomplete: 3/4 successful, 1 failed; see retained report" },
        { 0, 4, 0, false, "corpus replay changed configuration; retained report is not an acceptance pass" },
        { 0, 4, 0, true, "" },
    };
    for (auto const& c : cases) {
        auto verdict = corpus_run_verdict(c.missing, 2, 4, c.successful, c.failed, c.unchanged);
        EXPECT_EQ(verdict ? std::string() : verdict.error().to_string(), c.error);
    }
    EXPECT_FALSE(validate_execution_counts(0, 0, 0));
    EXPECT_EQ(optional_score(0.125), "0.1250");
    EXPECT_EQ(optional_score(std::nullopt), "n/a");
}

std::string plist_bytes(bool binary)
{
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "asr_mode", plist_new_string("apple_only"));
    plist_dict_set_item(dict, "volume", plist_new_uint(7));
    char* data = nullptr;
    std::uint32_t length = 0;
    if (binary)
        plist_to_bin(dict, &data, &length);
    else
        plist_to_xml(dict, &data, &length);
    std::string out(data, length);
    std::free(data);
    plist_free(dict);
    return out;
}

TEST(CorpusRun, OperatorFingerprintsReadThePlistByItsContent)
{
    TempDir home;
    palavo::testing::ScopedEnv env("HOME", home.path().string());
    auto const first = operator_configuration_fingerprints();
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_EQ(first->size(), 3u);
    EXPECT_EQ((*first)[2], (FileFingerprint { "preferences_plist_semantic", false, std::nullopt }));

    auto const plist = home.path() / "Library/Preferences/com.tamberlin.palavo.plist";
    fs::create_directories(plist.parent_path());
    write_file(plist, plist_bytes(false));
    auto const xml = operator_configuration_fingerprints();
    write_file(plist, plist_bytes(true));
    auto const binary = operator_configuration_fingerprints();
    ASSERT_TRUE(xml && binary);
    EXPECT_TRUE((*xml)[2].exists);
    EXPECT_EQ(*xml, *binary);

    write_file(plist, "not a plist");
    auto bad = operator_configuration_fingerprints();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "plutil could not canonicalize preferences plist " + plist.string() + " (status=exit status: 1)");

    fs::remove(plist);
    auto const settings = home.path() / "Library/Application Support/Palavo/settings.json";
    fs::create_directories(settings.parent_path());
    write_file(settings, "{}");
    auto const a = operator_configuration_fingerprints();
    write_file(settings, "{ }");
    auto const b = operator_configuration_fingerprints();
    EXPECT_NE(*a, *b); // the same meaning in other bytes is a change
}

struct ComparePair {
    TempDir dir;
    fs::path baseline() const { return dir.path() / "baseline.json"; }
    fs::path candidate() const { return dir.path() / "candidate.json"; }
    palavo::Result<std::string> compare(ProfileReport const& base, ProfileReport const& cand) const
    {
        write_file(baseline(), write_profile_report(base));
        write_file(candidate(), write_profile_report(cand));
        return compare_profile_report_files(baseline(), candidate());
    }
};

TEST(CorpusCompare, LikeForLikeReportsGiveDeltasInKeyOrder)
{
    ComparePair pair;
    auto const base = complete_report();
    write_file(pair.baseline(), write_profile_report(base));
    fs::copy_file(pair.baseline(), pair.candidate());
    auto same = compare_profile_report_files(pair.baseline(), pair.candidate());
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().to_string(), "comparison refused: identical reports are not independent measurements");

    auto cand = base;
    cand.generated_at = "2026-12-19T10:00:00.000000+00:00";
    cand.commit = "def5678";
    cand.rows[0].wer = 0.2;
    auto out = pair.compare(base, cand);
    ASSERT_TRUE(out) << out.error().to_string();
    auto const value = ordered_json::parse(*out);
    std::vector<std::string> keys;
    for (auto const& [key, v] : value.items())
        keys.push_back(key);
    EXPECT_TRUE(std::ranges::is_sorted(keys));
    EXPECT_EQ(keys.size(), 9u);
    EXPECT_EQ(value["release_readiness"], "not_proven");
    EXPECT_EQ(value["schema"], "palavo-corpus-comparison/v1");
    EXPECT_EQ(value["baseline_commit"], "abc1234");
    ASSERT_EQ(value["rows"].size(), 2u);
    EXPECT_EQ(value["rows"][0]["audio_sha256"], digest('a'));
    EXPECT_EQ(value["rows"][1]["audio_sha256"], digest('c'));
    EXPECT_NEAR(value["rows"][1]["delta"]["wer"].get<double>(), -0.05, 1e-12);
    EXPECT_EQ(value["rows"][0]["delta"]["wer"].get<double>(), 0.0);
    EXPECT_EQ(value["baseline_report_sha256"].get<std::string>().size(), 64u);
}

TEST(CorpusCompare, RefusesWhatIsNotACompleteLikeForLikeMeasurement)
{
    struct Case {
        char const* name;
        std::function<void(ProfileReport&)> edit;
        std::string error;
    } const cases[] = {
        { "one failed execution", [](ProfileReport& r) { r.rows[0].status = "error"; r.successful_executions = 1; r.failed_executions = 1; },
            "corpus replay incomplete: 1/2 successful, 1 failed; see retained report" },
        { "historical policy", [](ProfileReport& r) { r.reference_policy = "human_and_historical"; }, "comparison refused: incomplete or unsupported profile evidence" },
        { "another profile", [](ProfileReport& r) { r.profile = ReplayProfile::AppleLayer1Inprocess; }, "comparison refused: profile or Apple bridge artifact changed" },
        { "another bridge", [](ProfileReport& r) { r.apple_stt_bridge.sha256 = digest('e'); }, "comparison refused: profile or Apple bridge artifact changed" },
        { "one more recording", [](ProfileReport& r) { r.rows.push_back(ok_row('e', 1, 0.1)); r.distinct_recordings = 3; r.requested_executions = 3; r.successful_executions = 3; },
            "comparison refused: audio, reference hashes or repeated-run set changed" },
        { "negative wall time", [](ProfileReport& r) { r.rows[1].wall_seconds = -1; }, "comparison refused: invalid measurement row" },
        { "duplicate identity", [](ProfileReport& r) { r.rows[1] = r.rows[0]; }, "comparison refused: duplicate input/run identity" },
        { "run out of range", [](ProfileReport& r) { r.rows[1].run = 2; }, "comparison refused: invalid measurement row" },
        { "conflicting references", [](ProfileReport& r) { r.rows = { ok_row('a', 1, 0), ok_row('a', 2, 0) }; r.rows[1].reference_sha256 = digest('z'); r.distinct_recordings = 1; r.requested_runs_per_recording = 2; },
            "comparison refused: one recording has conflicting references" },
        { "rows short of the request", [](ProfileReport& r) { r.rows.pop_back(); r.successful_executions = 1; r.requested_executions = 1; },
            "comparison refused: incomplete or unsupported profile evidence" },
    };
    ComparePair pair;
    for (auto const& c : cases) {
        auto base = complete_report();
        auto cand = base;
        cand.generated_at = "later";
        c.edit(cand);
        auto out = pair.compare(base, cand);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().to_string(), c.error) << c.name;
    }
    write_file(pair.baseline(), "{}");
    write_file(pair.candidate(), write_profile_report(complete_report()));
    auto unparsable = compare_profile_report_files(pair.baseline(), pair.candidate());
    ASSERT_FALSE(unparsable);
    EXPECT_TRUE(unparsable.error().to_string().starts_with("parse baseline profile report: missing field")) << unparsable.error().to_string();
}

// The files a user finds first in a run's folder are its summaries: the
// program names the per-profile reports to compare, here and in its help.
TEST(CorpusCompare, ARunsSummaryNamesTheProfileReportsBesideIt)
{
    TempDir dir;
    auto const program = (palavo::testing::binary_dir() / "bin" / "palavo").string();
    std::vector<std::string> const env { "HOME=" + dir.path().string(), "PALAVO_DATA_DIR=" + (dir.path() / "data").string() };
    auto base = complete_report();
    auto cand = base;
    cand.generated_at = "later";
    for (auto const& [run, report] : { std::pair { "run_a", base }, std::pair { "run_b", cand } }) {
        fs::create_directories(dir / run);
        write_file(dir / run / "report.json",
            fmt::format(R"({{"schema":"palavo-corpus-parity/v3","generated_at":"{}","profile_status":[{{"profile":"apple_layer0"}}]}})", report.generated_at));
        write_file(dir / run / "profile-apple-layer0.json", write_profile_report(report));
    }
    auto summary = palavo::testing::run_process(
        { program, "corpus", "compare", "--baseline", (dir / "run_a" / "report.json").string(), "--candidate", (dir / "run_b" / "report.json").string() },
        {}, env);
    EXPECT_EQ(summary.status, 2);
    EXPECT_TRUE(summary.out.empty());
    EXPECT_EQ(summary.err, "palavo-corpus: parse baseline profile report: " + (dir / "run_a" / "report.json").string()
            + " is a corpus run's summary, not a profile report; compare the profile-<token>.json files beside it: "
            + (dir / "run_a" / "profile-apple-layer0.json").string() + "\n");
    auto profiles = palavo::testing::run_process({ program, "corpus", "compare", "--baseline", (dir / "run_a" / "profile-apple-layer0.json").string(),
                                                     "--candidate", (dir / "run_b" / "profile-apple-layer0.json").string() },
        {}, env);
    EXPECT_EQ(profiles.status, 0) << profiles.err;
    EXPECT_EQ(ordered_json::parse(profiles.out)["schema"], "palavo-corpus-comparison/v1");
    auto help = palavo::testing::run_process({ program, "corpus", "compare", "--help" }, {}, env);
    EXPECT_NE(help.out.find("profile-<token>.json"), std::string::npos) << help.out;
}

} // namespace
