/*
 * Drives PalavoConfig, its process-wide runtime snapshot cache and its single pending sign-in slot
 * through the public calls, then checks settings.json, the in-memory credential store and the
 * refresh counter. The fixture builds a temporary home with its own environment and installs the
 * store, hooks and cache state that free functions hold outside the object, so its destructor has
 * to undo them for the next test. Refusal tests record the file text or a counter before the call
 * and compare afterwards, so a partial write shows up. Provider and device-code tests talk to a
 * loopback HTTP server with queued replies, and cache tests count how often the snapshot builder
 * runs.
 */
#include <atomic>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <palavo/account_auth/account_tokens.h>
#include <palavo/config/environment/env_overlay.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config/settings/settings_edits.h>
#include <palavo/config/testing/memory_credential_editor.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/testing.h>

#include <palavo/ai_formatting/thread_titles.h>

#include "config/palavo_config.h"
#include "../file_text.h"

using namespace palavo;
using namespace palavo::bridge;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;
using palavo::bridge::testing::text_or_missing;
namespace fs = std::filesystem;

namespace {


// Member order matters: `home` comes first because the environment members read its path while
// initialising, and reverse destruction restores the environment before the directory object goes.
struct ConfigHome : ::testing::Test {
    TempDir home;
    ScopedEnv home_env { "HOME", home.path().string() };
    ScopedEnv data { "PALAVO_DATA_DIR", (home.path() / "data").string() };
    ScopedEnv pack { "PALAVO_TOVASCO_SRC", std::nullopt };
    // Shared with the installed editor, so a test can inspect the keys and arm a failure while the
    // configuration code uses the same store.
    std::shared_ptr<config::test_support::MemoryCredentialEditor> store = std::make_shared<config::test_support::MemoryCredentialEditor>();
    std::atomic<int> refreshes { 0 };
    PalavoConfig object;

    ConfigHome()
    {
        fs::create_directories(home.path() / "data");
        config::install_credential_editor(store);
        // The hook captures `this` and lives outside the fixture. Tests compare the counter with a
        // value taken just before the call, because setup writes may refresh too.
        set_config_controller_hooks({ [this] { ++refreshes; }, {} });
        // The snapshot cache outlives a single test, so one built from another home must not
        // answer the first lane read here.
        invalidate_runtime_snapshot_cache();
    }
    ~ConfigHome() override
    {
        set_config_controller_hooks({});
        // Only the lane cache test installs a builder. It captures that test's locals by
        // reference, so it must be gone before another test reads a lane.
        set_lane_snapshot_builder({});
        config::install_credential_editor(nullptr);
        invalidate_runtime_snapshot_cache();
    }
    fs::path settings_json() const { return config::settings_path(); }
    // Uses EXPECT because an ASSERT returns void and cannot be used in a function with a result. A
    // failed load is reported, and the test carries on with a default record.
    PlSettings settings() const
    {
        auto loaded = object.load_settings();
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded.value_or(PlSettings {});
    }
    // Success becomes the text "<ok>", so comparing with an expected message also fails readably
    // when a call that should be refused goes through.
    std::string error_of(PlResult<void> const& result) const
    {
        if (result)
            return "<ok>";
        return result.error().display();
    }
};

TEST_F(ConfigHome, FreshHomeShowsResolvedLanesAndTheDefaultRoot)
{
    auto s = settings();
    // value_or("") makes a missing provider and an empty one fail alike: a fresh home must already
    // show a resolved lane.
    EXPECT_FALSE(s.llm_formatting_provider.value_or("").empty());
    EXPECT_FALSE(s.llm_formatting_model.value_or("").empty());
    EXPECT_EQ(s.agent_workspace_roots, std::vector<std::string> { "~/.palavo" });
    EXPECT_EQ(s.llm_assistive_reasoning, "default");
    EXPECT_EQ(s.llm_formatting_reasoning, "none");
    EXPECT_EQ(s.formatting_level, "correction");
    EXPECT_EQ(object.service_key_accounts(), std::vector<std::string> { "GITHUB_TOKEN" });
    auto lanes = object.stt_lanes();
    // ASSERT stops the test here, since the next lines index both lanes.
    ASSERT_EQ(lanes.size(), 2u);
    EXPECT_EQ(lanes[0].id, "file");
    EXPECT_EQ(lanes[1].endpoint_wire_key, "STT_LIVE_ENDPOINT");
}

TEST_F(ConfigHome, UnparsableReasoningAndBlankProviderReadAsDefaults)
{
    // Writes the file directly, because the values must be bad on disk: this covers the reading
    // side, not the checks made by update_config.
    palavo::testing::write_file(settings_json(),
        R"({"llm": {"formatting_reasoning": "bogus", "assistive_reasoning": "bogus", "formatting_provider": "   "}})");
    auto fresh = settings();
    EXPECT_EQ(fresh.llm_formatting_reasoning, "none");
    EXPECT_EQ(fresh.llm_assistive_reasoning, "default");
    EXPECT_FALSE(fresh.llm_formatting_provider.value_or("").empty());
}

TEST_F(ConfigHome, SecretNeverReachesTheRecord)
{
    ScopedEnv key { "STT_FILE_API_KEY", "sk-very-secret-value" };
    ASSERT_TRUE(object.update_config("STT_FILE_ENDPOINT", "https://stt.example/v1/audio/transcriptions"));
    // Serialises the whole record, so the key would be found in whichever field it leaked into.
    auto bytes = lower_bytes(settings());
    std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.find("sk-very-secret-value"), std::string::npos);
    // The counterpart to the check above: the endpoint is found in the same bytes, which proves
    // that plain text is searchable in this encoding.
    EXPECT_NE(text.find("stt.example"), std::string::npos);
}

TEST_F(ConfigHome, RefusedWritesLeaveSettingsUntouched)
{
    // One accepted write first, so that the file exists and `before` holds real content to compare
    // with.
    ASSERT_TRUE(object.update_config("PASTE_MODE", "comfort"));
    auto before = text_or_missing(settings_json());
    struct Case {
        char const* key;
        char const* value;
        char const* error;
    };
    for (auto c : { Case { "LLM_MODEL", "gpt", "removed: models live on lanes" },
             Case { "LLM_FORMATTING_ENDPOINT", "https://x.example", "removed: endpoints live on providers" },
             Case { "LLM_FORMATTING_PROVIDER", "x", "unknown provider: x" },
             Case { "LLM_ASSISTIVE_PROVIDER", "custom:nobody", "unknown provider: custom:nobody" } }) {
        EXPECT_EQ(error_of(object.update_config(c.key, c.value)), c.error) << c.key;
    }
    // An http URL with a public address is refused as well. Only the refusal is checked, not its
    // wording.
    auto remote = object.update_config("STT_FILE_ENDPOINT", "http://203.0.113.7/x");
    EXPECT_FALSE(remote);
    EXPECT_EQ(text_or_missing(settings_json()), before);
    // An empty value is accepted for the same key. It comes after the file comparison because an
    // accepted call may write.
    EXPECT_TRUE(object.update_config("STT_FILE_ENDPOINT", ""));
}

TEST_F(ConfigHome, BatchWithOneBadEntryWritesNothing)
{
    ASSERT_TRUE(object.update_config("PASTE_MODE", "safe"));
    auto before = text_or_missing(settings_json());
    int refreshed = refreshes;
    // The bad entry sits between two good ones. Writing entry by entry would already have turned
    // PASTE_MODE from safe to comfort before LLM_MODEL was refused, and the file comparison would
    // catch it.
    auto batch = object.update_config_many({ { "PASTE_MODE", "comfort" }, { "LLM_MODEL", "m" }, { "HISTORY_ENABLED", "0" } });
    EXPECT_EQ(error_of(batch), "removed: models live on lanes");
    EXPECT_EQ(text_or_missing(settings_json()), before);
    EXPECT_EQ(refreshes, refreshed); // no refresh after a refused write
}

TEST_F(ConfigHome, NotesModeWritesBothKeysAtOnce)
{
    // One switch stands for two stored settings, quick_notes_enabled and quick_notes_save_only.
    // The tray toggle and the settings record must agree on the result.
    ASSERT_TRUE(object.set_notes_mode(true));
    auto toggles = object.tray_toggles();
    ASSERT_TRUE(toggles);
    EXPECT_TRUE(toggles->notes_mode_enabled);
    auto s = settings();
    EXPECT_TRUE(s.quick_notes_enabled);
    EXPECT_TRUE(s.quick_notes_save_only);
    ASSERT_TRUE(object.set_notes_mode(false));
    EXPECT_FALSE(object.tray_toggles()->notes_mode_enabled);
}

TEST_F(ConfigHome, AutomaticPasteKeepsComfortAndArmsSafeFromOff)
{
    struct Case {
        PlPasteMode start;
        bool enabled;
        PlPasteMode expected;
    };
    // Enabling changes the mode only from Off, where it picks Safe; Comfort and Safe stay as they
    // are. Disabling Comfort gives Off, so the earlier choice is not kept in the mode.
    for (auto c : { Case { PlPasteMode::Comfort, true, PlPasteMode::Comfort }, Case { PlPasteMode::Off, true, PlPasteMode::Safe },
             Case { PlPasteMode::Comfort, false, PlPasteMode::Off }, Case { PlPasteMode::Safe, true, PlPasteMode::Safe } }) {
        // Each case sets its own start, so the result of the previous row does not matter.
        ASSERT_TRUE(object.set_paste_mode(c.start));
        auto toggles = object.set_auto_paste_enabled(c.enabled);
        ASSERT_TRUE(toggles);
        EXPECT_EQ(toggles->paste_mode, c.expected);
        // The flag follows from the mode: true for Safe and Comfort, false for Off.
        EXPECT_EQ(toggles->auto_paste_enabled, c.expected != PlPasteMode::Off);
    }
}

TEST_F(ConfigHome, UnknownFormatLevelFailsBeforeWriting)
{
    ASSERT_TRUE(object.set_auto_format_level("smart"));
    EXPECT_EQ(object.tray_toggles()->formatting_level, "smart");
    // Taken after "smart" was stored, so both a changed level and a rewritten file would show.
    auto before = text_or_missing(settings_json());
    EXPECT_FALSE(object.set_auto_format_level("ultra"));
    EXPECT_EQ(text_or_missing(settings_json()), before);
}

TEST_F(ConfigHome, ApiKeysAreCheckedTrimmedAndInvalidateTheCache)
{
    EXPECT_EQ(error_of(object.set_api_key("UNKNOWN", "sk")), "unknown keychain account: UNKNOWN");
    // The line break is inside the key, so trimming the ends cannot remove it. A trailing newline,
    // as in the accepted key further down, is simply trimmed.
    EXPECT_EQ(error_of(object.set_api_key("LLM_OPENAI_API_KEY", "sk-x\r\nX: 1")), "API key must not contain control characters");
    // The explicit length 4 keeps s, k, NUL and x. Without it the string would end at the NUL and
    // become the valid key "sk".
    EXPECT_EQ(error_of(object.set_api_key("LLM_OPENAI_API_KEY", std::string("sk\0x", 4))),
        "API key must not contain control characters");
    // All three refusals must happen before the store is touched.
    EXPECT_TRUE(store->keys.empty());

    ASSERT_TRUE(object.update_config("PASTE_MODE", "safe")); // settings.json exists: a stamp
    auto stamp = object.composer_model_cache_stamp();
    ASSERT_TRUE(stamp);
    int refreshed = refreshes;
    // The account follows the custom provider pattern and is accepted although this test has added
    // no such provider.
    ASSERT_TRUE(object.set_api_key("LLM_CUSTOM_MY_PROXY_API_KEY", "  sk-custom \n"));
    EXPECT_EQ(store->keys["LLM_CUSTOM_MY_PROXY_API_KEY"], "sk-custom");
    // The stamp must move on a key change too, or a model list fetched under the old key would
    // still look current.
    EXPECT_NE(object.composer_model_cache_stamp(), stamp);
    EXPECT_EQ(refreshes, refreshed + 1);

    // One past the calls counted so far, so the very next store call is refused. With 1 call made,
    // call 2 fails.
    store->fail_at = store->calls + 1;
    EXPECT_NE(error_of(object.clear_api_key("LLM_CUSTOM_MY_PROXY_API_KEY")).find("store refused"), std::string::npos);
}

TEST_F(ConfigHome, RecordedRefusalIsNeverAnApparentSuccess)
{
    // A damaged file has to surface as an error here, not as a record full of defaults.
    palavo::testing::write_file(settings_json(), "{not json");
    auto diagnostic = object.load_diagnostic_settings();
    ASSERT_FALSE(diagnostic);
    EXPECT_EQ(diagnostic.error().display(), "Configuration refusal recorded in this process");
}

TEST_F(ConfigHome, NoSettingsFileGivesNoStamp)
{
    // Guards the premise: the fixture creates the data directory but no settings file.
    ASSERT_FALSE(fs::exists(settings_json()));
    EXPECT_FALSE(object.composer_model_cache_stamp());
}

TEST_F(ConfigHome, LaneCacheBuildsOnceRebuildsOnTouchAndKeepsTheLastGood)
{
    // Creates settings.json, whose modification time is moved below to make the cache stale.
    ASSERT_TRUE(object.update_config("PASTE_MODE", "safe"));
    std::atomic<int> builds { 0 };
    std::atomic<bool> broken { false };
    std::function<void()> during_build;
    // Counts every build and can be told to fail or to run code halfway through. A null result
    // stands for a failed build.
    set_lane_snapshot_builder([&]() -> SnapshotPtr {
        ++builds;
        if (during_build)
            during_build();
        if (broken)
            return nullptr;
        return config::load_runtime_snapshot_without_keychain();
    });
    ASSERT_TRUE(runtime_llm_lane(PlLlmLane::Formatting));
    ASSERT_TRUE(runtime_llm_lane(PlLlmLane::Assistive));
    // Both lanes come from one snapshot, so the second read needs no build.
    EXPECT_EQ(builds, 1);

    // Sets the time 5 seconds ahead instead of rewriting the file, since two quick writes can
    // share a timestamp on a coarse file system.
    fs::last_write_time(settings_json(), fs::last_write_time(settings_json()) + std::chrono::seconds(5));
    auto good = runtime_llm_lane(PlLlmLane::Formatting);
    EXPECT_EQ(builds, 2);

    broken = true;
    // The file must look changed again. Otherwise the cached snapshot would be served and the
    // broken builder would never run.
    fs::last_write_time(settings_json(), fs::last_write_time(settings_json()) + std::chrono::seconds(5));
    auto last_good = runtime_llm_lane(PlLlmLane::Formatting);
    EXPECT_EQ(builds, 3);
    // Build 3 returned null, yet the caller gets the same lane as from build 2: a failed rebuild
    // does not replace the last good snapshot.
    EXPECT_EQ(last_good, good);

    // An invalidation racing the build wins: its result is not cached.
    broken = false;
    // Empties the cache so that the next read has to start build 4.
    invalidate_runtime_snapshot_cache();
    during_build = [] { invalidate_runtime_snapshot_cache(); };
    // The caller still gets a lane from build 4, although the invalidation during that build keeps
    // it out of the cache.
    ASSERT_TRUE(runtime_llm_lane(PlLlmLane::Formatting));
    during_build = nullptr;
    ASSERT_TRUE(runtime_llm_lane(PlLlmLane::Formatting));
    // Three earlier builds, then build 4, which was discarded, and build 5, which ran undisturbed.
    // The read after this one is served from build 5, so the count stays at 5.
    EXPECT_EQ(builds, 5);
    ASSERT_TRUE(runtime_llm_lane(PlLlmLane::Formatting));
    EXPECT_EQ(builds, 5);
}

TEST_F(ConfigHome, LaneProjectionCarriesNoSecret)
{
    auto lane = runtime_llm_lane(PlLlmLane::Formatting);
    ASSERT_TRUE(lane);
    EXPECT_EQ(lane->lane, PlLlmLane::Formatting);
    EXPECT_FALSE(lane->provider_id.empty());
    EXPECT_TRUE(lane->wire == "messages" || lane->wire == "responses");
    EXPECT_FALSE(lane->key_present);
}

TEST_F(ConfigHome, SettingsRecordRoundTripsThroughTheWire)
{
    auto s = settings();
    auto back = lift_bytes<PlSettings>(lower_bytes(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    // A paste mode travels as a 32-bit integer. 4 matches no mode, so lifting must fail instead of
    // producing an enum value that no switch expects.
    EXPECT_FALSE(lift_bytes<PlPasteMode>(lower_bytes(std::int32_t(4))));
}

// --- providers ---

TEST_F(ConfigHome, CustomProvidersAreValidatedBeforeAnythingIsStored)
{
    // The name determines everything else: "My Proxy" becomes the slug my-proxy, the id
    // custom:my-proxy and the account LLM_CUSTOM_MY_PROXY_API_KEY. The wire "anthropic-messages"
    // is reported back as "messages".
    auto added = object.add_custom_provider({ "My Proxy", "anthropic-messages", "https://proxy.example/v1/messages", "  sk-proxy\n" });
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_EQ(added->kind, "custom");
    EXPECT_EQ(added->wire, "messages");
    EXPECT_EQ(added->id, "custom:my-proxy");
    EXPECT_EQ(store->keys["LLM_CUSTOM_MY_PROXY_API_KEY"], "sk-proxy");

    // Duplicates are judged by the slug alone: a different wire and URL do not help. The message
    // shows the slug without the custom: prefix.
    auto twice = object.add_custom_provider({ "My Proxy", "responses", "https://other.example/v1", std::nullopt });
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().display(), "a custom provider with id 'my-proxy' already exists");
    auto wire = object.add_custom_provider({ "Other", "x", "https://other.example/v1", std::nullopt });
    ASSERT_FALSE(wire);
    EXPECT_EQ(wire.error().display(), "unknown provider wire");

    auto before = text_or_missing(settings_json());
    // Name, wire and URL are fine here and only the key is bad. It must be checked before the
    // settings are written, or a provider without its key would stay behind.
    auto header = object.add_custom_provider({ "Sneaky", "responses", "https://sneaky.example/v1", "sk-x\r\nX: 1" });
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().display(), "API key must not contain control characters");
    EXPECT_EQ(text_or_missing(settings_json()), before);

    auto providers = object.available_providers();
    // A lower bound leaves room for more built-in providers. The order is what counts: vendors
    // first, the custom one last.
    ASSERT_GE(providers.size(), 5u);
    EXPECT_EQ(providers.back().id, "custom:my-proxy");
    EXPECT_EQ(providers.front().kind, "vendor");
}

TEST_F(ConfigHome, RemovingAProviderResetsItsLanesAndDeletesItsKey)
{
    ASSERT_TRUE(object.add_custom_provider({ "Lab", "responses", "https://lab.example/v1/responses", "sk-lab" }));
    ASSERT_TRUE(object.set_lane_provider(PlLlmLane::Formatting, "custom:lab"));
    EXPECT_EQ(settings().llm_formatting_provider, "custom:lab");
    // Takes the bare slug, while lanes refer to the provider as custom:lab. The returned id is the
    // bare slug as well.
    auto removed = object.remove_custom_provider("lab");
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(removed->id, "lab");
    EXPECT_EQ(removed->lanes_reset, std::vector<PlLlmLane> { PlLlmLane::Formatting });
    EXPECT_FALSE(store->keys.contains("LLM_CUSTOM_LAB_API_KEY"));
    // Checks only that the lane has let go of the removed provider, not which one replaces it.
    EXPECT_NE(settings().llm_formatting_provider, "custom:lab");
}

TEST_F(ConfigHome, DiscoveryTurnsProblemsIntoStatuses)
{
    // Keeps the model cache inside the temporary home, so no earlier result can answer for the
    // server below.
    set_model_discovery_options([this] { return llm::DiscoveryOptions { home.path() / "models-cache.json", {} }; });
    auto unknown = object.discover_models("x");
    EXPECT_EQ(unknown.status, "error");
    EXPECT_EQ(unknown.message, "unknown provider: x");
    EXPECT_EQ(object.discover_models("openai-responses").status, "no_key");

    palavo::testing::LoopbackHttpServer server;
    // Added without a key: it comes from the environment variable on the next line, whose name is
    // built from the slug "loop".
    ASSERT_TRUE(object.add_custom_provider({ "Loop", "responses", server.url("/v1/responses"), std::nullopt }));
    ScopedEnv key { "LLM_CUSTOM_LOOP_API_KEY", "sk-loop" };
    // Each reply is queued before its call, because discover_models waits for the answer. 401 maps
    // to key_rejected, 500 to error and 200 to fresh.
    server.enqueue(palavo::testing::Reply::json(401, R"({"error":"bad key"})"));
    auto rejected = object.discover_models("custom:loop");
    EXPECT_EQ(rejected.status, "key_rejected") << rejected.message.value_or("");
    EXPECT_TRUE(rejected.models.empty());
    server.enqueue(palavo::testing::Reply::json(500, R"({"error":"down"})"));
    EXPECT_EQ(object.discover_models("custom:loop").status, "error");
    server.enqueue(palavo::testing::Reply::json(200, R"({"data":[{"id":"m-1"},{"id":"m-2"}]})"));
    auto fresh = object.discover_models("custom:loop");
    EXPECT_EQ(fresh.status, "fresh");
    ASSERT_EQ(fresh.models.size(), 2u);
    // The reply carries only ids, so the id serves as the display name.
    EXPECT_EQ(fresh.models[0].display_name, "m-1");
    // The callback captures this fixture and the destructor does not reset it, so it is cleared
    // here.
    set_model_discovery_options({});
}

TEST_F(ConfigHome, AccessSnapshotRefreshesEveryTimeButInvalidatesOnlyOnChange)
{
    // The first call may find changes and move the generation. Only the second, with nothing
    // altered in between, shows that an unchanged state leaves the cache alone.
    ASSERT_TRUE(object.provider_access_snapshot());
    auto generation = runtime_snapshot_generation();
    int refreshed = refreshes;
    auto second = object.provider_access_snapshot();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(runtime_snapshot_generation(), generation);
    EXPECT_EQ(refreshes, refreshed + 1);
    EXPECT_EQ(second->revision, object.provider_access_revision());
    EXPECT_EQ(second->stt_lanes.size(), 2u);
    EXPECT_FALSE(second->providers.empty());
    EXPECT_EQ(object.test_api_key("UNKNOWN").error().display(), "unknown keychain account: UNKNOWN");
}

TEST_F(ConfigHome, FormattingTestSkipsOffAndMaxWithoutARequest)
{
    for (auto level : { "off", "max" }) {
        ASSERT_TRUE(object.update_config("FORMATTING_LEVEL", level));
        invalidate_runtime_snapshot_cache();
        // A blank sample is replaced by the built-in one. Off and max then return that text
        // unchanged as output, with status skipped and no failure code.
        auto probe = object.test_formatting("   ");
        ASSERT_TRUE(probe) << probe.error().display();
        EXPECT_EQ(probe->status, "skipped") << level;
        EXPECT_EQ(probe->input, llm::builtin_probe_sample);
        EXPECT_EQ(probe->output, probe->input);
        EXPECT_FALSE(probe->failure_code);
    }
}

TEST_F(ConfigHome, FormattingTestOfAStalledProviderTimesOut)
{
    palavo::testing::LoopbackHttpServer server;
    // A line starting with a colon is a comment in an event stream. The client therefore receives
    // bytes but no event, and then the connection hangs until it is released.
    server.set_fallback(palavo::testing::Reply::sse({ ": thinking\n\n" }).stall_until_released());
    ASSERT_TRUE(object.add_custom_provider({ "Slow", "responses", server.url("/v1/responses"), std::nullopt }));
    ScopedEnv key { "LLM_CUSTOM_SLOW_API_KEY", "sk-slow" };
    // Keeps the wait short and reappears as deadline_ms in the result. With retries at 0 there is
    // a single attempt, so the test does not wait through several deadlines.
    ScopedEnv limit { "PALAVO_AI_ATTEMPT_TIMEOUT_MS", "200" };
    ScopedEnv retries { "PALAVO_AI_MAX_RETRIES", "0" };
    ASSERT_TRUE(object.update_config("LLM_FORMATTING_PROVIDER", "custom:slow"));
    ASSERT_TRUE(object.update_config("LLM_FORMATTING_MODEL", "m-1"));
    ASSERT_TRUE(object.update_config("FORMATTING_LEVEL", "correction"));
    invalidate_runtime_snapshot_cache();

    auto probe = object.test_formatting("a sample that is long enough to format");
    // Releases the stalled reply before the first ASSERT, so an early return does not leave the
    // server holding it.
    server.release();
    ASSERT_TRUE(probe) << probe.error().display();
    EXPECT_EQ(probe->status, "timed_out");
    EXPECT_EQ(probe->failure_code, "timeout");
    EXPECT_EQ(probe->deadline_ms, 200u);
    // Unlike a skipped probe, which echoes its input, a timed-out one returns no text.
    EXPECT_EQ(probe->output, "");
    EXPECT_EQ(probe->endpoint_host, "127.0.0.1");
    EXPECT_GE(server.request_count(), 1u);
}

// --- sign-in ---

bool port_accepts(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes a loopback connect as soon as a socket is listening, even before accept
    // is called. True therefore means that a listener exists, and a closed port is refused at
    // once.
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

TEST_F(ConfigHome, SignInRefusalsAndAnEmptySlot)
{
    // With a client id set, the refusal below can only be about the missing paste UI, not about
    // missing configuration.
    ScopedEnv client { "PALAVO_ANTHROPIC_OAUTH_CLIENT_ID", "client-for-test" };
    auto paste = object.start_account_login("anthropic-messages");
    ASSERT_FALSE(paste);
    EXPECT_EQ(paste.error().display(), "Anthropic signs in by pasting a code; that UI is not wired yet");
    EXPECT_FALSE(pending_login_port());
    EXPECT_FALSE(object.start_account_login("custom:mine"));

    // Cancelling with nothing pending is allowed and leaves the slot empty, so the await reports
    // idle as a normal result, not as an error.
    object.cancel_account_login();
    auto idle = object.await_account_login("openai-responses", 0);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->status, "idle");
    EXPECT_EQ(idle->message, "no sign-in in progress");
    EXPECT_EQ(idle->provider_id, "openai-responses");
}

TEST_F(ConfigHome, LoopbackSignInTimesOutClosesItsPortAndIsConsumed)
{
    auto first = object.start_account_login("openai-responses");
    // Another process may hold the sign-in port, which says nothing about this code. Only a bind
    // error skips; other errors fail at the ASSERT below.
    if (!first && first.error().display().find("bind") != std::string::npos)
        GTEST_SKIP() << "sign-in port busy: " << first.error().display();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->status, "started");
    EXPECT_EQ(first->message, "open the browser to finish sign-in");
    EXPECT_TRUE(first->auth_url.has_value());
    auto port = pending_login_port();
    ASSERT_TRUE(port);
    EXPECT_TRUE(port_accepts(*port));

    // A second start while the first is pending must succeed and take over the slot. The port is
    // read again because it need not be the same.
    auto second = object.start_account_login("openai-responses");
    ASSERT_TRUE(second) << second.error().display();
    auto second_port = pending_login_port();
    ASSERT_TRUE(second_port);

    auto waited = object.await_account_login("openai-responses", 1);
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->status, "timeout");
    EXPECT_EQ(waited->message, "sign-in was not completed within 1s; the local login server was shut down");
    EXPECT_FALSE(port_accepts(*second_port));
    // The timeout used up the pending sign-in, so a second await finds an empty slot and says
    // idle, not timeout again.
    EXPECT_EQ(object.await_account_login("openai-responses", 1)->status, "idle");
}

TEST_F(ConfigHome, DeviceCodeSignInShowsTheUserCodeAndOpensNoListener)
{
    palavo::testing::LoopbackHttpServer issuer;
    // The fallback answers whatever comes after the one queued reply. authorization_pending tells
    // a device-code client to keep polling, so the sign-in never completes.
    issuer.set_fallback(palavo::testing::Reply::json(400, R"({"error":"authorization_pending"})"));
    issuer.enqueue(palavo::testing::Reply::json(200,
        R"({"device_code":"dev-SECRET","user_code":"WXYZ-1234","verification_uri":"https://x.invalid/device","interval":5})"));
    ScopedEnv url { "PALAVO_XAI_OAUTH_ISSUER", issuer.url("") };
    ScopedEnv client { "PALAVO_XAI_OAUTH_CLIENT_ID", "client-for-test" };

    auto started = object.start_account_login("xai-responses");
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->status, "started");
    // The message shows the user code, which the person types in, and not the device code, which
    // stays with the client.
    EXPECT_EQ(started->message, "open the browser and approve access (code WXYZ-1234 if asked)");
    EXPECT_EQ(started->auth_url, "https://x.invalid/device");
    // Device sign-in polls the issuer, so there is no local port to wait on or close.
    EXPECT_FALSE(pending_login_port());
    ASSERT_GE(issuer.request_count(), 1u);
    EXPECT_TRUE(issuer.requests().at(0).target.ends_with("/oauth2/device/code")) << issuer.requests().at(0).target;

    auto waited = object.await_account_login("xai-responses", 1);
    ASSERT_TRUE(waited) << waited.error().display();
    EXPECT_EQ(waited->status, "timeout");
    EXPECT_EQ(waited->message, "sign-in was not completed within 1s; device authorization abandoned");
    EXPECT_EQ(object.await_account_login("xai-responses", 1)->status, "idle");
}

TEST_F(ConfigHome, ShutdownCancelsAPendingSignIn)
{
    auto started = object.start_account_login("openai-responses");
    // Any failure to start skips here, since starting is covered by the loopback test and this one
    // is about cancelling.
    if (!started)
        GTEST_SKIP() << started.error().display();
    auto port = pending_login_port();
    ASSERT_TRUE(port);
    cancel_pending_account_login(); // the runtime shutdown's first step
    EXPECT_FALSE(pending_login_port());
    // Checked right after the cancel: the listener must be closed by the time the call returns.
    EXPECT_FALSE(port_accepts(*port));
}

TEST_F(ConfigHome, SignOutOfABuiltInKeepsApiKeys)
{
    // The API key belongs to the same vendor as the account, so a sign-out that cleared too much
    // would remove it.
    ASSERT_TRUE(object.set_api_key("LLM_OPENAI_API_KEY", "sk-keep"));
    auto signed_out = object.sign_out_account("openai-responses");
    ASSERT_TRUE(signed_out) << signed_out.error().display();
    EXPECT_EQ(store->keys["LLM_OPENAI_API_KEY"], "sk-keep");
    EXPECT_FALSE(object.sign_out_account("nobody"));
}

// --- prompts, onboarding, overlay ---

TEST_F(ConfigHome, OffHasNoPromptAndCorrectionIsTheBaseFile)
{
    auto off = "Off has no formatting prompt; choose correction, smart, or max";
    // Off is refused for writing and reading alike, as it has no prompt file. An unknown level
    // such as "ultra" is refused too.
    EXPECT_EQ(error_of(object.set_formatting_prompt_for_level("off", "x")), off);
    EXPECT_FALSE(object.formatting_prompt_snapshot_for_level("off"));
    EXPECT_FALSE(object.formatting_prompt_snapshot_for_level("ultra"));

    int refreshed = refreshes;
    ASSERT_TRUE(object.set_formatting_prompt_for_level("correction", "Fix the text."));
    EXPECT_EQ(refreshes, refreshed + 1);
    auto prompts = fs::path(object.config_dir()) / "prompts";
    // Correction writes the base file formatting.txt, which get_formatting_prompt also reads. Max
    // has a file of its own, formatting-max.txt.
    EXPECT_EQ(text_or_missing(prompts / "formatting.txt"), "Fix the text.");
    EXPECT_EQ(object.get_formatting_prompt(), "Fix the text.");
    auto audit = text_or_missing(prompts / "prompt-audit.jsonl");
    EXPECT_NE(audit.find("completed"), std::string::npos);
    EXPECT_EQ(object.formatting_prompt_snapshot().source, "custom_file");

    ASSERT_TRUE(object.set_formatting_prompt_for_level("max", "Rewrite."));
    EXPECT_EQ(text_or_missing(prompts / "formatting-max.txt"), "Rewrite.");
}

TEST_F(ConfigHome, RestoringWithoutOverrideSucceedsAndRefreshes)
{
    int refreshed = refreshes;
    // There is no override to remove, but the call still succeeds and refreshes once.
    ASSERT_TRUE(object.restore_assistive_prompt_to_default());
    EXPECT_EQ(refreshes, refreshed + 1);
    EXPECT_EQ(object.get_assistive_prompt(), object.default_assistive_prompt());
    EXPECT_EQ(object.assistive_prompt_snapshot().source, "built_in_fallback");
}

TEST_F(ConfigHome, AutoFoldAcceptsOnlyTheAllowedIntervals)
{
    EXPECT_EQ(object.overlay_auto_fold_seconds(), 10u);
    // 15 is not an allowed interval. The refusal comes before any write, so not even the settings
    // file is created.
    EXPECT_FALSE(object.set_overlay_auto_fold_seconds(15));
    EXPECT_FALSE(fs::exists(settings_json()));
    // 0 is a valid choice and must read back as 0, not be taken for unset and turned into the
    // default 10.
    ASSERT_TRUE(object.set_overlay_auto_fold_seconds(0));
    EXPECT_EQ(object.overlay_auto_fold_seconds(), 0u);

    auto stamp = fs::last_write_time(settings_json());
    // Storing the same value succeeds without touching the file, so its modification time stays
    // the same.
    EXPECT_TRUE(object.set_overlay_auto_fold_seconds(0));
    EXPECT_EQ(fs::last_write_time(settings_json()), stamp);

    auto text = text_or_missing(settings_json());
    auto at = text.find("\"overlay_auto_fold_seconds\"");
    ASSERT_NE(at, std::string::npos) << text;
    // The quoted key is 27 characters long, 25 for the name and 2 quotes, so the search starts
    // just after it and finds the stored 0.
    auto digit = text.find('0', at + 27);
    text[digit] = '7';
    palavo::testing::write_file(settings_json(), text);
    // The 7 was put in past the setter's check. Reading applies the same list of intervals and
    // falls back to 10.
    EXPECT_EQ(object.overlay_auto_fold_seconds(), 10u);
}

TEST_F(ConfigHome, PinSkipsAnUnchangedWrite)
{
    ASSERT_TRUE(object.set_overlay_keep_visible_between_takes(true));
    EXPECT_EQ(object.overlay_keep_visible_between_takes(), true);
    auto stamp = fs::last_write_time(settings_json());
    // Returns success although nothing is written, so callers cannot tell a skipped write from a
    // real one by the result.
    EXPECT_TRUE(object.set_overlay_keep_visible_between_takes(true));
    EXPECT_EQ(fs::last_write_time(settings_json()), stamp);
    ASSERT_TRUE(object.set_overlay_expanded_by_default(false));
    EXPECT_FALSE(object.overlay_expanded_by_default());
}

TEST_F(ConfigHome, OnboardingMarkers)
{
    // With nothing saved yet, progress reads as step 0 and not as an error.
    EXPECT_EQ(object.onboarding_progress(), 0u);
    object.save_onboarding_progress(3);
    EXPECT_EQ(object.onboarding_progress(), 3u);
    object.mark_onboarding_done();
    // Completion is recorded as a file in the config directory, so its presence is what gets
    // checked.
    EXPECT_TRUE(fs::exists(fs::path(object.config_dir()) / "setup_done"));
    ASSERT_TRUE(object.set_onboarding_mode("agentic"));
    EXPECT_EQ(object.onboarding_mode(), "agentic");
}

} // namespace
