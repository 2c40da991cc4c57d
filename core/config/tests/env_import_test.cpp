#include <palavo/config/environment/env_import.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/environment/repair_receipt.h>
#include <palavo/config/settings/settings_edits.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <palavo/testing/log_capture.h>

#include "config_test_names.h"

namespace {

constexpr char const* secret_a = "sk-import-alpha-48be";
constexpr char const* secret_b = "sk-import-bravo-c1f9";

using Imports = std::vector<PendingEnvKeyImport>;

// Runs the import with the .env path fixed to `env_file`.
UserSettings imported(EnvMap env, std::string const& env_file = "/data/.env")
{
    ScopedEnv path("PALAVO_ENV_PATH", env_file);
    auto settings = prepare_env_import(std::move(env));
    EXPECT_TRUE(settings.has_value());
    return settings.value_or(UserSettings {});
}

} // namespace

TEST(EnvImport, NothingToImportWithoutAnEnvFile)
{
    EXPECT_EQ(prepare_env_import(std::nullopt), std::nullopt);
    EXPECT_EQ(prepare_env_import(EnvMap {}), std::nullopt);
    EXPECT_EQ(migrated_value(EnvMap { { "A", "1" } }, "A"), std::optional<std::string>("1"));
    EXPECT_EQ(migrated_value(std::nullopt, "A"), std::nullopt);
}

TEST(EnvImport, BuiltInHostSetsBothLanesAndTheGeneralKeyFollowsIt)
{
    auto settings = imported({ { "LLM_ENDPOINT", "https://api.x.ai/v1/chat/completions" }, { "LLM_MODEL", " grok-3 " },
        { "LLM_API_KEY", secret_a } });
    EXPECT_EQ(settings.llm_formatting_provider, std::optional<std::string>("xai-responses"));
    EXPECT_EQ(settings.llm_assistive_provider, std::optional<std::string>("xai-responses"));
    EXPECT_EQ(settings.llm_formatting_model, std::optional<std::string>("grok-3"));
    EXPECT_EQ(settings.llm_assistive_model, std::optional<std::string>("grok-3"));
    EXPECT_TRUE(settings.llm_custom_providers.empty());
    EXPECT_EQ(settings.pending_env_key_imports, (Imports { { "/data/.env", "LLM_API_KEY", "LLM_XAI_API_KEY" } }));
    // The record never carries the secret itself.
    EXPECT_EQ(settings.to_flat_json_text().find(secret_a), std::string::npos);
}

TEST(EnvImport, UnknownHttpsHostBecomesOneCustomProviderReusedLater)
{
    auto settings = imported({ { "LLM_ENDPOINT", "https://llm.example.net/v1" }, { "LLM_API_KEY", secret_a } });
    ASSERT_EQ(settings.llm_custom_providers.size(), 1u);
    auto const& provider = settings.llm_custom_providers[0];
    EXPECT_EQ(provider.id, "llm-example-net");
    EXPECT_EQ(provider.name, "llm.example.net");
    EXPECT_EQ(settings.llm_formatting_provider, std::optional<std::string>("custom:llm-example-net"));
    EXPECT_EQ(settings.llm_assistive_provider, std::optional<std::string>("custom:llm-example-net"));
    EXPECT_EQ(settings.pending_env_key_imports,
        (Imports { { "/data/.env", "LLM_API_KEY", "LLM_CUSTOM_LLM_EXAMPLE_NET_API_KEY" } }));

    // A second run over the same settings reuses the provider.
    auto again = resolve_legacy_endpoint(palavo::llm::ProviderKind::OpenAiResponses, "https://llm.example.net/v1", settings);
    EXPECT_EQ(again.as_string(), "custom:llm-example-net");
    EXPECT_EQ(settings.llm_custom_providers.size(), 1u);
    // Another endpoint on the same host slug gets a numbered id.
    auto other = resolve_legacy_endpoint(palavo::llm::ProviderKind::OpenAiResponses, "https://llm.example.net/other/v1", settings);
    EXPECT_EQ(other.as_string(), "custom:llm-example-net-2");
    auto third = resolve_legacy_endpoint(palavo::llm::ProviderKind::OpenAiResponses, "https://llm.example.net/third/v1", settings);
    EXPECT_EQ(third.as_string(), "custom:llm-example-net-3");
    EXPECT_EQ(settings.llm_custom_providers.size(), 3u);
    EXPECT_EQ(key_account_for(other, settings), "LLM_CUSTOM_LLM_EXAMPLE_NET_2_API_KEY");
    EXPECT_EQ(key_account_for(palavo::llm::ProviderRef::custom("gone"), settings), "LLM_OPENAI_API_KEY");
}

TEST(EnvImport, UnusableEndpointKeepsTheDefaultProvider)
{
    UserSettings settings;
    auto plain = resolve_legacy_endpoint(palavo::llm::ProviderKind::AnthropicMessages, "http://llm.example.net/v1", settings);
    EXPECT_EQ(plain.as_string(), "anthropic-messages");
    auto blank = resolve_legacy_endpoint(palavo::llm::ProviderKind::XaiResponses, "  ", settings);
    EXPECT_EQ(blank.as_string(), "xai-responses");
    EXPECT_TRUE(settings.llm_custom_providers.empty());
}

TEST(EnvImport, RefusedEndpointIsLoggedWithoutItsUserInformation)
{
    auto log = palavo::testing::log_capture();
    UserSettings settings;
    auto ref = resolve_legacy_endpoint(palavo::llm::ProviderKind::OpenAiResponses, "http://admin:hunter2-7c1@llm.example.org/v1", settings);
    EXPECT_EQ(ref.as_string(), "openai-responses");
    EXPECT_TRUE(log->mentions("legacy endpoint \"http://llm.example.org/v1\""));
    EXPECT_FALSE(log->mentions("hunter2-7c1"));
    EXPECT_FALSE(log->mentions("admin:"));
}

TEST(EnvImport, LaneKeysAndOverrides)
{
    auto settings = imported({
        { "LLM_FORMATTING_ENDPOINT", "https://api.anthropic.com/v1/messages" },
        { "LLM_ASSISTIVE_PROVIDER", "xai" },
        { "LLM_FORMATTING_PROVIDER", "corvane-responses" },
        { "LLM_FORMATTING_API_KEY", secret_a },
        { "LLM_ASSISTIVE_API_KEY", secret_b },
    });
    // The explicit provider key wins over what the lane migration chose.
    EXPECT_EQ(settings.llm_formatting_provider, std::optional<std::string>("corvane-responses"));
    EXPECT_EQ(settings.llm_assistive_provider, std::optional<std::string>("xai-responses"));
    EXPECT_EQ(settings.pending_env_key_imports, (Imports {
                                                     { "/data/.env", "LLM_FORMATTING_API_KEY", "LLM_ANTHROPIC_API_KEY" },
                                                     { "/data/.env", "LLM_ASSISTIVE_API_KEY", "LLM_XAI_API_KEY" },
                                                 }));

    auto plain = imported({ { "LLM_ASSISTIVE_PROVIDER", "custom:p" }, { "LLM_FORMATTING_MODEL", " m " } });
    EXPECT_EQ(plain.llm_assistive_provider, std::optional<std::string>("custom:p"));
    EXPECT_EQ(plain.llm_formatting_model, std::optional<std::string>(" m "));
}

TEST(EnvImport, ValuesAreTakenOneByOne)
{
    struct Case {
        char const* name;
        EnvMap env;
        std::function<void(UserSettings const&)> check;
    };
    for (auto const& c : std::vector<Case> {
             { "switch off beats the level", { { "AI_FORMATTING_ENABLED", "0" }, { "FORMATTING_LEVEL", "smart" } },
                 [](auto const& s) { EXPECT_EQ(s.formatting_level, std::optional<std::string>("off")); } },
             { "switch TRUE keeps the level", { { "AI_FORMATTING_ENABLED", "TRUE" }, { "FORMATTING_LEVEL", "medium" } },
                 [](auto const& s) { EXPECT_EQ(s.formatting_level, std::optional<std::string>("correction")); } },
             { "bad level skipped", { { "FORMATTING_LEVEL", "loud" } }, [](auto const& s) { EXPECT_EQ(s.formatting_level, std::nullopt); } },
             { "yes is not true", { { "BEEP_ON_START", "yes" }, { "HOLD_EXCLUSIVE", "True" }, { "USE_LOCAL_STT", "1" } },
                 [](auto const& s) {
                     EXPECT_EQ(s.beep_on_start, std::optional<bool>(false));
                     EXPECT_EQ(s.hold_exclusive, std::optional<bool>(true));
                     EXPECT_EQ(s.use_local_stt, std::optional<bool>(true));
                 } },
             { "numbers as they stand", { { "HOLD_START_DELAY_MS", "-5" }, { "DOUBLE_TAP_INTERVAL_MS", " 300" }, { "PALAVO_EMIT_WORDS_MAX", "12" }, { "SOUND_VOLUME", "0.25" }, { "TOGGLE_SILENCE_SEC", "x" } },
                 [](auto const& s) {
                     EXPECT_EQ(s.hold_start_delay_ms, std::nullopt);
                     EXPECT_EQ(s.double_tap_interval_ms, std::nullopt);
                     EXPECT_EQ(s.emit_words_max, std::optional<std::uint64_t>(12));
                     EXPECT_EQ(s.sound_volume, std::optional<float>(0.25f));
                     EXPECT_EQ(s.toggle_silence_sec, std::nullopt);
                 } },
             { "paste mode parsed", { { "PASTE_MODE", " Comfort " }, { "WHISPER_LANGUAGE", "pl" }, { "LOCAL_MODEL", "small" } },
                 [](auto const& s) {
                     EXPECT_EQ(s.paste_mode, std::optional<PasteMode>(PasteMode::Comfort));
                     EXPECT_EQ(s.whisper_language, std::optional<std::string>("pl"));
                     EXPECT_EQ(s.local_model, std::optional<std::string>("small"));
                 } },
             { "bad paste mode skipped", { { "PASTE_MODE", "sometimes" } }, [](auto const& s) { EXPECT_EQ(s.paste_mode, std::nullopt); } },
             { "workspace roots", { { "AGENT_WORKSPACE_ROOTS", " /a : :/b" } },
                 [](auto const& s) { EXPECT_EQ(s.agent_workspace_roots, (std::optional<std::vector<std::string>>({ "/a", "/b" }))); } },
             { "empty workspace roots unset", { { "AGENT_WORKSPACE_ROOTS", " : " } },
                 [](auto const& s) { EXPECT_EQ(s.agent_workspace_roots, std::nullopt); } },
             { "invalid lane endpoint skipped", { { "STT_FILE_ENDPOINT", "http://speech.example.net/v1" }, { "STT_LIVE_ENDPOINT", " wss://speech.example.net/v1/live " } },
                 [](auto const& s) {
                     EXPECT_EQ(s.stt_file_endpoint, std::nullopt);
                     EXPECT_EQ(s.stt_live_endpoint, std::optional<std::string>("wss://speech.example.net/v1/live"));
                 } },
         }) {
        SCOPED_TRACE(c.name);
        c.check(imported(c.env));
    }
}

TEST(EnvImport, RetiredSpeechEndpointSplitsIntoLanes)
{
    auto settings = imported({ { "STT_ENDPOINT", "ws://localhost:8446/v1/transcribe?x=1" } });
    EXPECT_EQ(settings.stt_live_endpoint, std::optional<std::string>("ws://localhost:8446/v1/transcribe?x=1"));
    EXPECT_EQ(settings.stt_file_endpoint, std::optional<std::string>("http://localhost:8444/v1/transcriptions"));

    // A lane already set is never overwritten.
    auto kept = imported({ { "STT_ENDPOINT", "wss://speech.example.net/v1/transcribe" }, { "STT_FILE_ENDPOINT", "https://files.example.net/v1" } });
    EXPECT_EQ(kept.stt_file_endpoint, std::optional<std::string>("https://files.example.net/v1"));
    EXPECT_EQ(kept.stt_live_endpoint, std::optional<std::string>("wss://speech.example.net/v1/transcribe"));

    struct Case {
        std::string retired;
        std::optional<std::string> file;
        std::optional<std::string> live;
    };
    for (auto const& c : std::vector<Case> {
             { "wss://speech.example.net:8446/transcribe", "https://speech.example.net:8446/transcriptions", "wss://speech.example.net:8446/transcribe" },
             { "wss://speech.example.net/v1/stream", std::nullopt, "wss://speech.example.net/v1/stream" },
             { "https://speech.example.net/v1/audio", "https://speech.example.net/v1/audio", std::nullopt },
             { "ftp://speech.example.net/transcribe", std::nullopt, std::nullopt },
         }) {
        SCOPED_TRACE(c.retired);
        auto [file, live] = split_retired_stt_endpoint(c.retired);
        EXPECT_EQ(file, c.file);
        EXPECT_EQ(live, c.live);
    }

    UserSettings none;
    auto accounts = migrate_stt_lanes(SttImportFields {}, none).accounts;
    EXPECT_EQ(accounts, std::vector<std::string> { "STT_FILE_API_KEY" });
    auto both = migrate_stt_lanes(SttImportFields::from_endpoint("ws://127.0.0.1:8446/transcribe"), none);
    EXPECT_EQ(both.steps.size(), 2u);
    EXPECT_EQ(both.steps[0], (SttMigrationStep { "http://127.0.0.1:8444/transcriptions", "STT_ENDPOINT", "STT_FILE_ENDPOINT" }));
    EXPECT_EQ(both.accounts, (std::vector<std::string> { "STT_FILE_API_KEY", "STT_LIVE_API_KEY" }));
}

TEST(EnvImport, CredentialIntentsInOrder)
{
    TempDir temp;
    auto settings = imported(
        {
            { "GITHUB_TOKEN", secret_a },
            { "STT_API_KEY", secret_b },
            { "STT_FILE_API_KEY", secret_a },
            { "LLM_OPENAI_API_KEY", "   " },
            { "LLM_CORVANE_API_KEY", secret_b },
        },
        (temp / ".env").string());
    auto path = (temp / ".env").string();
    EXPECT_EQ(settings.pending_env_key_imports, (Imports {
                                                     { path, "LLM_CORVANE_API_KEY", "LLM_CORVANE_API_KEY" },
                                                     { path, "STT_FILE_API_KEY", "STT_FILE_API_KEY" },
                                                     { path, "GITHUB_TOKEN", "GITHUB_TOKEN" },
                                                     { path, "STT_API_KEY", "STT_LIVE_API_KEY" },
                                                 }));
    // A relative .env path is recorded as an absolute one.
    auto relative = imported({ { "GITHUB_TOKEN", secret_a } }, "rel/.env");
    ASSERT_EQ(relative.pending_env_key_imports.size(), 1u);
    EXPECT_EQ(relative.pending_env_key_imports[0].env_path, (std::filesystem::current_path() / "rel/.env").string());
}

TEST(EnvImport, LegacyLaneFieldsFromASettingsDocument)
{
    auto legacy = SpeechV2Legacy::from_json(R"({
        "speech": {"llm_endpoint": " https://api.openai.com/v1 ", "formatting": {"llm_model": 5}, "assistive": {"provider": ""}},
        "llm_endpoint": "ignored", "llm_formatting_model": "flat", "llm_assistive_model": "m2"})");
    EXPECT_EQ(legacy.llm_endpoint, std::optional<std::string>("https://api.openai.com/v1"));
    EXPECT_EQ(legacy.llm_formatting_model, std::nullopt); // the nested pointer exists but is not a string
    EXPECT_EQ(legacy.llm_assistive_model, std::optional<std::string>("m2"));
    EXPECT_EQ(legacy.llm_assistive_provider, std::nullopt);
    EXPECT_TRUE(legacy.needs_migration());
    EXPECT_FALSE(SpeechV2Legacy::from_json("not json").needs_migration());

    auto fields = SttImportFields::from_json(R"({"stt_endpoint": "wss://a.example/transcribe",
        "speech": {"engine": {"file_transcription_endpoint": " https://f.example/v1 "}}})");
    EXPECT_EQ(fields, (SttImportFields { "wss://a.example/transcribe", "https://f.example/v1", std::nullopt }));
}

// The first import and the credential moves, against real files.

namespace {

using Op = MemoryCredentialStore::Operation;
constexpr char const* secret_c = "sk-import-charlie-07d3";

struct Flow {
    TempDir temp;
    ScopedEnv data { "PALAVO_DATA_DIR", temp.path().string() };
    ScopedEnv env_file { "PALAVO_ENV_PATH", std::nullopt };
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    KeychainBundleService keychain { KeychainBundleService::Options {
        .store = store,
        .service = [] { return std::string("com.tamberlin.palavo"); },
        .disabled = [] { return false; },
    } };

    Flow() { palavo::testing::log_capture(); }
    ~Flow()
    {
        for (auto secret : { secret_a, secret_b, secret_c })
            EXPECT_FALSE(palavo::testing::log_capture()->mentions(secret)) << "a log line carries a secret";
    }
    std::filesystem::path env() const { return temp / ".env"; }
    std::filesystem::path settings_file() const { return temp / "settings.json"; }
    std::optional<EnvMap> env_map() const
    {
        auto map = parse_env_file(env());
        return map ? std::optional<EnvMap>(*map) : std::nullopt;
    }
    std::map<std::string, std::string> stored() const
    {
        auto value = store->value("com.tamberlin.palavo", keychain_bundle_account);
        return value ? decode_bundle_value(*value)->keys : std::map<std::string, std::string> {};
    }
};

} // namespace

TEST(EnvImportFlow, FirstLaunchImportsSettingsThenMovesTheSecretOutOfEnv)
{
    EXPECT_EQ(palavo::testing::run_in_child([] {
        Flow f;
        ScopedEnv openai("LLM_OPENAI_API_KEY", std::nullopt);
        palavo::testing::write_file(f.env(),
            fmt::format("# from an old install\nLLM_ENDPOINT=https://api.openai.com/v1\nLLM_API_KEY=\"{}\"\n"
                        "STT_LIVE_ENDPOINT=wss://speech.example.net/v1/live\nPASTE_MODE=comfort\nAI_MAX_TOKENS=2048\n",
                secret_a));

        // The settings part alone: lanes, modes and intents, never a secret.
        EXPECT_EQ(migrate_if_needed(f.env_map(), false, f.keychain), std::nullopt);
        auto text = palavo::testing::read_file(f.settings_file());
        EXPECT_EQ(text.find(secret_a), std::string::npos);
        auto settings = UserSettings::load_projection();
        EXPECT_EQ(settings.llm_formatting_provider, std::optional<std::string>("openai-responses"));
        EXPECT_EQ(settings.llm_assistive_provider, std::optional<std::string>("openai-responses"));
        EXPECT_EQ(settings.stt_live_endpoint, std::optional<std::string>("wss://speech.example.net/v1/live"));
        EXPECT_EQ(settings.paste_mode, std::optional<PasteMode>(PasteMode::Comfort));
        EXPECT_EQ(settings.pending_env_key_imports, (Imports { { f.env().string(), "LLM_API_KEY", "LLM_OPENAI_API_KEY" } }));
        EXPECT_TRUE(f.stored().empty());

        // Then the credentials: into the bundle, out of .env.
        EXPECT_EQ(migrate_if_needed(f.env_map(), true, f.keychain), std::nullopt);
        EXPECT_EQ(f.stored(), (std::map<std::string, std::string> { { "LLM_OPENAI_API_KEY", secret_a } }));
        EXPECT_TRUE(UserSettings::load_projection().pending_env_key_imports.empty());
        EXPECT_EQ(palavo::testing::read_file(f.env()),
            "# from an old install\nLLM_ENDPOINT=https://api.openai.com/v1\n"
            "STT_LIVE_ENDPOINT=wss://speech.example.net/v1/live\nPASTE_MODE=comfort\nAI_MAX_TOKENS=2048\n");
        EXPECT_EQ(f.keychain.runtime_key("LLM_OPENAI_API_KEY"), std::optional<std::string>(secret_a));

        // Later loads change nothing.
        auto before = palavo::testing::read_file(f.settings_file());
        EXPECT_EQ(migrate_if_needed(f.env_map(), true, f.keychain), std::nullopt);
        EXPECT_EQ(palavo::testing::read_file(f.settings_file()), before);
        EXPECT_EQ(f.store->calls(Op::AddOrReplace), 1u);
        return 0;
    }), 0);
}

TEST(EnvImportFlow, AnEnvFileOutsideTheDataDirectoryIsNeverRewritten)
{
    EXPECT_EQ(palavo::testing::run_in_child([] {
        Flow f;
        TempDir project;
        auto project_env = project.path() / ".env";
        auto text = fmt::format("LLM_OPENAI_API_KEY={}\nSOUND_NAME=Pop\n", secret_a);
        palavo::testing::write_file(project_env, text);
        std::filesystem::permissions(project_env, std::filesystem::perms(0644));
        {
            ScopedEnv path("PALAVO_ENV_PATH", project_env.string());
            auto map = parse_env_file(project_env);
            EXPECT_EQ(migrate_if_needed(std::optional<EnvMap>(*map), true, f.keychain), std::nullopt);
        }
        // The secret is in the store, and the project's file is as it was.
        EXPECT_EQ(f.stored(), (std::map<std::string, std::string> { { "LLM_OPENAI_API_KEY", secret_a } }));
        EXPECT_TRUE(UserSettings::load_projection().pending_env_key_imports.empty());
        EXPECT_EQ(palavo::testing::read_file(project_env), text);
        EXPECT_EQ(std::filesystem::status(project_env).permissions(), std::filesystem::perms(0644));
        auto receipt = launch_receipt();
        EXPECT_EQ(receipt.unrepairable.size(), 1u);
        if (receipt.unrepairable.size() != 1)
            return 1;
        EXPECT_EQ(receipt.unrepairable[0].path, project_env.string());
        EXPECT_NE(receipt.unrepairable[0].reason.find("LLM_OPENAI_API_KEY"), std::string::npos);
        EXPECT_EQ(receipt.to_json_text().find(secret_a), std::string::npos);
        return 0;
    }), 0);
}

TEST(EnvImportFlow, AStoreThatRefusesTheSecondImportResumesThereNextTime)
{
    EXPECT_EQ(palavo::testing::run_in_child([] {
        Flow f;
        palavo::testing::write_file(f.env(),
            fmt::format("LLM_OPENAI_API_KEY={}\nSTT_FILE_API_KEY={}\nGITHUB_TOKEN={}\nSOUND_NAME=Pop\n", secret_a, secret_b, secret_c));
        f.store->fail(Op::AddOrReplace, palavo::Error("store refused"), 1);

        EXPECT_EQ(migrate_if_needed(f.env_map(), true, f.keychain), std::nullopt);
        EXPECT_EQ(f.stored(), (std::map<std::string, std::string> { { "LLM_OPENAI_API_KEY", secret_a } }));
        auto pending = UserSettings::load_projection().pending_env_key_imports;
        EXPECT_EQ(pending, (Imports { { f.env().string(), "STT_FILE_API_KEY", "STT_FILE_API_KEY" },
                               { f.env().string(), "GITHUB_TOKEN", "GITHUB_TOKEN" } }));
        EXPECT_EQ(palavo::testing::read_file(f.env()), fmt::format("STT_FILE_API_KEY={}\nGITHUB_TOKEN={}\nSOUND_NAME=Pop\n", secret_b, secret_c));
        EXPECT_TRUE(palavo::testing::log_capture()->mentions("Credential import remains pending"));

        f.store->clear_failures();
        EXPECT_EQ(migrate_if_needed(f.env_map(), true, f.keychain), std::nullopt);
        EXPECT_EQ(f.stored(), (std::map<std::string, std::string> {
                                  { "GITHUB_TOKEN", secret_c }, { "LLM_OPENAI_API_KEY", secret_a }, { "STT_FILE_API_KEY", secret_b } }));
        EXPECT_TRUE(UserSettings::load_projection().pending_env_key_imports.empty());
        EXPECT_EQ(palavo::testing::read_file(f.env()), "SOUND_NAME=Pop\n");
        return 0;
    }), 0);
}

TEST(EnvImportFlow, ASharedSourceLineStaysUntilItsLastImport)
{
    EXPECT_EQ(palavo::testing::run_in_child([] {
        Flow f;
        palavo::testing::write_file(f.env(), fmt::format("STT_API_KEY={}\n", secret_a));
        f.store->fail(Op::AddOrReplace, palavo::Error("store refused"), 1);
        EXPECT_EQ(migrate_if_needed(f.env_map(), true, f.keychain), std::nullopt);
        // The file lane has its copy; the live lane still needs the line.
        EXPECT_EQ(f.stored(), (std::map<std::string, std::string> { { "STT_FILE_API_KEY", secret_a } }));
        EXPECT_EQ(palavo::testing::read_file(f.env()), fmt::format("STT_API_KEY={}\n", secret_a));
        f.store->clear_failures();
        EXPECT_EQ(migrate_if_needed(f.env_map(), true, f.keychain), std::nullopt);
        EXPECT_EQ(f.stored().size(), 2u);
        EXPECT_EQ(palavo::testing::read_file(f.env()), "");
        return 0;
    }), 0);
}

TEST(EnvImportFlow, AMissingSourceStaysPendingAndAnUnsavableImportServesThisLaunch)
{
    EXPECT_EQ(palavo::testing::run_in_child([] {
        Flow f;
        palavo::testing::write_file(f.env(), fmt::format("GITHUB_TOKEN={}\n", secret_a));
        EXPECT_EQ(migrate_if_needed(f.env_map(), false, f.keychain), std::nullopt);
        palavo::testing::write_file(f.env(), "GITHUB_TOKEN=  \n");
        EXPECT_EQ(migrate_if_needed(f.env_map(), true, f.keychain), std::nullopt);
        EXPECT_EQ(UserSettings::load_projection().pending_env_key_imports.size(), 1u);
        EXPECT_TRUE(palavo::testing::log_capture()->mentions("pending credential source is absent: GITHUB_TOKEN"));
        EXPECT_EQ(f.store->calls(Op::AddOrReplace), 0u);

        // settings.json cannot be created under a regular file.
        palavo::testing::write_file(f.temp / "blocker", "");
        ScopedEnv blocked("PALAVO_DATA_DIR", (f.temp / "blocker/data").string());
        ScopedEnv env_file("PALAVO_ENV_PATH", f.env().string());
        auto unsaved = migrate_if_needed(EnvMap { { "PASTE_MODE", "off" } }, true, f.keychain);
        EXPECT_TRUE(unsaved && unsaved->paste_mode == PasteMode::Off);
        EXPECT_TRUE(palavo::testing::log_capture()->mentions("Initial settings import remains uncommitted"));
        return 0;
    }), 0);
}

TEST(EnvImportFlow, WorkspaceRootsAndRetiredDocumentFields)
{
    EXPECT_EQ(palavo::testing::run_in_child([] {
        Flow f;
        migrate_agent_workspace_roots_if_needed(EnvMap { { "AGENT_WORKSPACE_ROOTS", "/a: /b" } });
        EXPECT_EQ(UserSettings::load_projection().agent_workspace_roots, (std::optional<std::vector<std::string>>({ "/a", "/b" })));
        migrate_agent_workspace_roots_if_needed(EnvMap { { "AGENT_WORKSPACE_ROOTS", "/c" } });
        EXPECT_EQ(UserSettings::load_projection().agent_workspace_roots, (std::optional<std::vector<std::string>>({ "/a", "/b" })));
        return 0;
    }), 0);
    EXPECT_EQ(palavo::testing::run_in_child([] {
        Flow f;
        // An old flat file with the single endpoint: the load folds it into the lanes.
        palavo::testing::write_file(f.settings_file(), R"({"llm_endpoint": "https://api.x.ai/v1", "llm_model": "grok-3"})");
        auto settings = UserSettings::load();
        EXPECT_EQ(settings.llm_formatting_provider, std::optional<std::string>("xai-responses"));
        EXPECT_EQ(settings.llm_assistive_model, std::optional<std::string>("grok-3"));
        EXPECT_EQ(settings.pending_key_moves, (std::vector<KeyMove> { { "LLM_FORMATTING_API_KEY", "LLM_XAI_API_KEY" },
                                                  { "LLM_ASSISTIVE_API_KEY", "LLM_XAI_API_KEY" }, { "LLM_API_KEY", "LLM_XAI_API_KEY" } }));
        return 0;
    }), 0);
}

TEST(EnvImportFlow, CredentialEditsReachTheProcessCredentialStore)
{
    EXPECT_EQ(palavo::testing::run_in_child([] {
        TempDir temp;
        ScopedEnv data("PALAVO_DATA_DIR", (temp / "data").string());
        ScopedEnv xdg("XDG_DATA_HOME", (temp / "xdg").string());
        ScopedEnv on("PALAVO_DISABLE_KEYCHAIN", std::nullopt);
        ScopedEnv github("GITHUB_TOKEN", std::nullopt);
        EXPECT_TRUE(save_credential("GITHUB_TOKEN", secret_a));
        EXPECT_TRUE(std::filesystem::exists(temp / "xdg/palavo-credentials/com.tamberlin.palavo@palavo_keychain_bundle_v1"));
        EXPECT_EQ(runtime_key("GITHUB_TOKEN"), std::optional<std::string>(secret_a));
        EXPECT_TRUE(clear_credential("GITHUB_TOKEN"));
        EXPECT_EQ(runtime_key("GITHUB_TOKEN"), std::nullopt);
        return 0;
    }), 0);
}
