/*
 * Pins down the table of known environment variables: its order, its column values and the TOML
 * text made from it. env_registry gives the rows in a fixed order, find_env_var returns a pointer
 * to one row or null, and env_registry_toml renders the rows as text. Much of the checking is by
 * exact totals and complete sets, so adding, removing or reclassifying a variable means updating
 * several expectations here together.
 */
#include <palavo/config/environment/env_registry.h>
#include <palavo/testing/enum_names.h>

#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace palavo::config;

namespace {

// Counts rows by the text that the given function takes from each one. A value with no rows has no
// entry, so comparing the whole map also catches a misspelled or newly introduced value, which
// would appear as an extra key.
template<typename F>
std::map<std::string, int> tally(F column)
{
    std::map<std::string, int> counts;
    for (auto const& spec : env_registry())
        ++counts[std::string(column(spec))];
    return counts;
}

TEST(EnvRegistry, HoldsEveryVariableOnceInRegistryOrder)
{
    auto registry = env_registry();
    ASSERT_EQ(registry.size(), 248u);
    std::set<std::string_view> names;
    // Inserting a name that is already in the set returns false in second, which is how a
    // duplicate is noticed and reported by name.
    for (auto const& spec : registry)
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_EQ(registry.front().name, "PALAVO_BIN");
    EXPECT_EQ(registry[1].name, "COLUMNS");
    // The tensor backend's two tuning variables sit between these two.
    auto idle = find_env_var("PALAVO_WHISPER_IDLE_UNLOAD_SECS") - registry.data();
    // Subtracting the start of the table from the found pointer gives the row's index, which works
    // only because find_env_var points into the same contiguous table. With that row at index n,
    // the two tuning rows are n+1 and n+2, and this one is n+3.
    EXPECT_EQ(registry[idle + 3].name, "WHISPER_INITIAL_PROMPT");
    EXPECT_EQ(registry[idle + 1].default_value, "50");
    EXPECT_EQ(registry[idle + 2].default_value, "5");
    EXPECT_EQ(registry.back().name, "PALAVO_TEST_ISOLATED_GUI");
    // A description is required for each row; the other text columns, such as default, range and
    // replacement, may be empty.
    for (auto const& spec : registry)
        EXPECT_FALSE(spec.description.empty()) << spec.name;
}

TEST(EnvRegistry, ColumnCounts)
{
    // The counts in each of the three maps add up to the 248 rows, for example 145 + 94 + 9 for
    // reload. A new variable therefore raises one entry in each map, as well as the total that two
    // other tests expect.
    std::map<std::string, int> types { { "string", 110 }, { "bool", 60 }, { "u64", 28 }, { "f32", 23 }, { "secret", 11 },
        { "usize", 6 }, { "i64", 4 }, { "u32", 3 }, { "int", 2 }, { "path", 1 } };
    EXPECT_EQ(tally([](EnvVarSpec const& s) { return as_str(s.type); }), types);
    std::map<std::string, int> reloads { { "restart", 145 }, { "hot", 94 }, { "rebuild", 9 } };
    EXPECT_EQ(tally([](EnvVarSpec const& s) { return as_str(s.reload); }), reloads);
    std::map<std::string, int> categories { { "llm", 61 }, { "stt", 51 }, { "test", 19 }, { "ui", 15 }, { "storage", 13 },
        { "assistive", 13 }, { "streaming", 12 }, { "hotkeys", 10 }, { "audio", 7 }, { "debug", 7 }, { "build", 6 },
        { "models", 5 }, { "quality", 5 }, { "clipboard", 3 }, { "embedder", 3 }, { "system", 3 }, { "install", 3 },
        { "agent", 3 }, { "cli", 2 }, { "vad", 2 }, { "runtime", 1 }, { "internal", 1 }, { "tts", 1 }, { "onboarding", 1 },
        { "transcript", 1 } };
    EXPECT_EQ(tally([](EnvVarSpec const& s) { return s.category; }), categories);
}

// Collects the special rows in a single pass and compares them as complete sets, so a row that
// gains or loses one of these properties fails here even when the totals still agree.
TEST(EnvRegistry, DeprecatedRangesSecretsAndRebuildRows)
{
    std::map<std::string_view, std::string_view> deprecated;
    std::map<std::string_view, std::string> ranges;
    std::set<std::string_view> secrets, rebuild, marked_secret;
    for (auto const& spec : env_registry()) {
        if (!spec.deprecated.empty())
            deprecated[spec.name] = spec.deprecated;
        // Type, default and range are joined into one text, such as "u64 4 1-16", so that a change
        // to any of the three shows up in the same comparison.
        if (!spec.range.empty())
            ranges[spec.name] = fmt::format("{} {} {}", as_str(spec.type), spec.default_value, spec.range);
        if (spec.type == EnvVarType::Secret) {
            secrets.insert(spec.name);
            // Credential rows must not document a default value.
            EXPECT_TRUE(spec.default_value.empty()) << spec.name;
        }
        // The secret mark is a column of its own, separate from the Secret type. HF_TOKEN has the
        // mark without the type, LLM_OPENAI_API_KEY the type without the mark, and LLM_XAI_API_KEY
        // has both. Code that looks for credentials cannot take one column for the other.
        if (spec.secret)
            marked_secret.insert(spec.name);
        if (spec.reload == EnvReload::Rebuild)
            rebuild.insert(spec.name);
    }
    // Maps each retired name to its replacement. Several old names may share one successor, as
    // LLM_SERVER_URL, LLM_HOST and OLLAMA_HOST do with LLM_ENDPOINT.
    EXPECT_EQ(deprecated, (std::map<std::string_view, std::string_view> { { "WHISPER_SERVER_URL", "STT_FILE_ENDPOINT" },
                              { "LLM_SERVER_URL", "LLM_ENDPOINT" }, { "LLM_HOST", "LLM_ENDPOINT" }, { "OLLAMA_HOST", "LLM_ENDPOINT" },
                              { "OLLAMA_MODEL", "LLM_MODEL" }, { "WHISPER_INITIAL_PROMPT", "PALAVO_WHISPER_INITIAL_PROMPT" },
                              { "PALAVO_STT_ENGINE", "PALAVO_ASR_MODE" }, { "FINAL_PASS_MODE", "PALAVO_ASR_MODE" },
                              { "PALAVO_FINAL_PASS_MODE", "PALAVO_ASR_MODE" } }));
    EXPECT_EQ(ranges, (std::map<std::string_view, std::string> { { "PALAVO_APP_RUNTIME_WORKERS", "u64 4 1-16" },
                          { "SOUND_VOLUME", "f32 1.0 0.0-1.0" }, { "PALAVO_EMIT_WORDS_MAX", "u64 2 1-4" },
                          { "PALAVO_BUFFERED_INTERIM_SEC", "f32 1.2 1.0-30.0" }, { "PALAVO_BUFFERED_SILENCE_SEC", "f32 0.55 0.1-10.0" },
                          { "PALAVO_BUFFERED_MAX_UTTERANCE_SEC", "f32 12.0 3.0-120.0" }, { "BACKEND_MAX_UPLOAD_MB", "u64 20 1-200" } }));
    EXPECT_EQ(secrets, (std::set<std::string_view> { "LLM_CORVANE_API_KEY", "LLM_OPENAI_API_KEY", "LLM_XAI_API_KEY",
                           "LLM_ANTHROPIC_API_KEY", "LLM_API_KEY", "LLM_FORMATTING_API_KEY", "LLM_ASSISTIVE_API_KEY",
                           "PALAVO_STT_SIDECAR_TOKEN", "STT_FILE_API_KEY", "STT_LIVE_API_KEY", "STT_API_KEY" }));
    EXPECT_EQ(marked_secret, (std::set<std::string_view> { "LLM_XAI_API_KEY", "HF_TOKEN" }));
    EXPECT_EQ(rebuild, (std::set<std::string_view> { "PALAVO_EMBEDDER_REPO", "PALAVO_EMBED_MODEL", "PALAVO_NO_EMBED",
                           "PALAVO_EMBED_WHISPER", "PALAVO_EMBED_EMBEDDER", "PALAVO_EMBED_TTS", "TOVASCO_REPO_URL",
                           "PALAVO_TOVASCO_SRC", "TOVASCO_INSTALL_SETTINGS" }));
    // The result of the lookup is dereferenced directly, so each name listed here has to exist in
    // the registry.
    for (auto name : { "LLM_ENDPOINT", "LLM_ANTHROPIC_ENDPOINT", "LLM_XAI_ENDPOINT", "PALAVO_OPENAI_OAUTH_ISSUER",
             "PALAVO_ANTHROPIC_OAUTH_ISSUER", "PALAVO_XAI_OAUTH_ISSUER", "PALAVO_CODEX_BACKEND_ENDPOINT" })
        EXPECT_TRUE(find_env_var(name)->default_value.starts_with("https://")) << name;
}

// A documented default is the value the reading code applies when the variable
// is unset; the registry says the same, never an older guess.
TEST(EnvRegistry, DefaultsAreWhatTheReadersApply)
{
    // Defaults are compared as text, not as numbers, so "90.0" and "90" would count as different.
    // An empty string means that no default is documented. PALAVO_BUFFERED_SILENCE_SEC also
    // appears with its default in the ranges above, so both places change together.
    std::map<std::string_view, std::string_view> const applied {
        { "PALAVO_CHANNEL_AUTOSEAL_SECS", "5" }, { "ASSISTIVE_CONTEXT_MAX_CHARS", "20000" },
        { "RESTORE_CLIPBOARD_DELAY_MS", "200" }, { "PALAVO_TOGGLE_FINAL_PASS", "true" },
        { "PALAVO_AGENT_SEND_HOLD_SEC", "10" }, { "PALAVO_CAPTURE_LEVEL_LOW_DB", "-52" }, { "PALAVO_BUFFER_DELAY_MS", "280" },
        { "PALAVO_TYPING_CPS", "90.0" }, { "PALAVO_STREAM_SIMILARITY", "0.93" }, { "PALAVO_STREAM_NOVELTY", "0.12" },
        { "PALAVO_BUFFERED_SILENCE_SEC", "0.55" }, { "PALAVO_UTTERANCE_GAP_SEC", "0.5" }, { "PALAVO_TAIL_SILENCE_SEC", "2.0" },
        { "WHISPER_ADAPTIVE_BUFFER", "false" }, { "PALAVO_STT_INITIAL_PROMPT_ENABLED", "false" },
        { "PALAVO_SILERO_FUSION", "true" }, { "PALAVO_WHISPER_IDLE_UNLOAD_SECS", "1800" },
        { "PALAVO_APPLE_STT_ALLOW_DOWNLOAD", "true" }, { "AI_MAX_TOKENS", "0" }, { "AI_ASSISTIVE_MAX_TOKENS", "0" },
        { "PALAVO_AI_MAX_RETRIES", "3" }, { "PALAVO_AI_RETRY_DELAY_MS", "2000" }, { "PALAVO_AI_ATTEMPT_TIMEOUT_MS", "30000" },
        { "PALAVO_AI_INTER_CHUNK_TIMEOUT_MS", "30000" }, { "PALAVO_AGENT_MAX_TURN_ITERATIONS", "200" },
        { "PALAVO_AI_CLIENT_TIMEOUT_MS", "90000" }, { "PALAVO_AI_CONNECT_TIMEOUT_MS", "5000" },
        { "PALAVO_AI_POOL_IDLE_TIMEOUT_MS", "90000" }, { "HOLD_START_DELAY_MS", "800" }, { "DOUBLE_TAP_INTERVAL_MS", "200" },
        { "TOGGLE_SILENCE_SEC", "5.0" }, { "SHOW_DOCK_ICON", "true" }, { "HOLD_BADGE_SIZE", "12" },
        { "HOLD_BADGE_OFFSET_X", "10" }, { "HOLD_BADGE_OFFSET_Y", "-10" }, { "DUMP_AUDIO_LOGS", "true" },
        { "ASSISTIVE_CONTEXT_COPY_DELAY_MS", "150" }, { "BUS_EVIDENCE_RETENTION_DAYS", "0" },
        { "SPEECH_TTS_VOICE_OPENAI", "cedar" }, { "SPEECH_TTS_SPEED", "1.25" },
        { "SPEECH_TTS_MODEL_OPENAI", "gpt-4o-mini-tts-2025-12-15" }, { "PALAVO_WORD_CONFIDENCE_APPLE_CONFIDENCE", "" },
        { "PALAVO_WORD_CONFIDENCE_WHISPER_LOGPROB", "-1.0" }, { "LLM_TEMPERATURE", "" }, { "LLM_ASSISTIVE_TEMPERATURE", "" },
        { "LLM_FORMATTING_TEMPERATURE", "" }, { "PALAVO_CODEX_BACKEND_ENDPOINT", "https://chatgpt.com/backend-api/codex/responses" },
        { "PALAVO_LEXICON_MIN_CORRECTIONS", "3" }, { "PALAVO_TAIL_PATCH_MAX_CHANGE_RATIO", "0.5" },
    };
    for (auto const& [name, value] : applied) {
        auto const* spec = find_env_var(name);
        // Stops before the dereference below when a name is not registered.
        ASSERT_NE(spec, nullptr) << name;
        EXPECT_EQ(spec->default_value, value) << name;
    }
}

TEST(EnvRegistry, TomlTextHasOneTablePerVariable)
{
    auto toml = env_registry_toml();
    // Checks the start of the text, up to the version key, word for word. The type names listed in
    // this header are the ones as_str gives, so a new type has to be added to both.
    EXPECT_TRUE(toml.starts_with("# Environment variables known to Palavo.\n#\n# [vars.NAME]\n"
                                 "# default     = documented default (\"\" when none)\n"
                                 "# type        = string | bool | u64 | f32 | secret | usize | i64 | u32 | int | path\n"
                                 "# secret      = true when the value is a credential (optional)\n"
                                 "# reload      = hot (read at each use) | restart (read at start-up) | rebuild (fixed at build time)\n"
                                 "# category    = area of the system that reads it\n# description = what it controls\n"
                                 "# range       = \"low-high\" (optional)\n"
                                 "# deprecated  = name of the replacing variable (optional)\n\n[meta]\nversion = "))
        << toml.substr(0, 800);
    // Version and date are fixed texts; changing either in the registry needs the same change
    // here.
    EXPECT_NE(toml.find("[meta]\nversion = \"1.2.0\"\nupdated = \"2026-10-24\"\n"), std::string::npos);
    std::size_t tables = 0;
    // The pattern begins with a line break, so it counts table headings at the start of a line and
    // skips the "# [vars.NAME]" example in the header. Searching on from at + 1 moves past the
    // match just counted.
    for (std::size_t at = toml.find("\n[vars."); at != std::string::npos; at = toml.find("\n[vars.", at + 1))
        ++tables;
    EXPECT_EQ(tables, 248u);
    // Fixes the order of the lines within a table: default, type, the optional secret line, then
    // reload. This row shows the secret line because its mark is set, not because of its type.
    EXPECT_NE(toml.find("[vars.LLM_XAI_API_KEY]\ndefault = \"\"\ntype = \"secret\"\nsecret = true\nreload = \"restart\"\n"),
        std::string::npos);
    EXPECT_NE(toml.find("[vars.OLLAMA_HOST]"), std::string::npos);
    EXPECT_NE(toml.find("deprecated = \"LLM_ENDPOINT\"\n"), std::string::npos);
    // A name that is not in the table gives null, which callers must check for.
    EXPECT_EQ(find_env_var("paste_mode"), nullptr);
}

} // namespace

TEST(EnvRegistry, EveryTypeAndReloadHasItsName)
{
    using T = EnvVarType;
    // These names are what the tallies above use as keys, and the TOML text carries them too, so
    // renaming one changes the generated document as well as this table.
    palavo::testing::expect_names<T>({ { T::String, "string" }, { T::Bool, "bool" }, { T::U64, "u64" }, { T::F32, "f32" },
                                         { T::Secret, "secret" }, { T::Usize, "usize" }, { T::I64, "i64" }, { T::U32, "u32" },
                                         { T::Int, "int" }, { T::Path, "path" } },
        [](T type) { return as_str(type); });
    palavo::testing::expect_names<EnvReload>(
        { { EnvReload::Hot, "hot" }, { EnvReload::Restart, "restart" }, { EnvReload::Rebuild, "rebuild" } },
        [](EnvReload reload) { return as_str(reload); });
}
