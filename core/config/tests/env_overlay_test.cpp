/*
 * Exercises how configuration entries are read from a .env file and where a saved key ends up.
 * Saving sorts keys between three destinations: the .env file, the settings document and the
 * credential store. The tests prepare a temporary directory, save through save_to_env or
 * save_to_env_many, then compare whole file contents, so a stray change to another line also
 * fails. Rejected input must leave the files as they were, while a failed disk write in one
 * destination does not hold back the others.
 */
#include <palavo/config/environment/env_overlay.h>
#include <palavo/config/settings/settings_edits.h>
#include <palavo/config/settings/settings_store.h>
#include <palavo/testing/testing.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>

#include <gtest/gtest.h>

#include "config_test_support.h"

#include "config_test_names.h"

namespace {

// With the .env file beside the settings.
using EnvDir = palavo::config::test_support::EditedDataDir;

TEST(EnvOverlay, ParsesEntriesQuotesAndComments)
{
    // Blanks around keys and values are trimmed, then one pair of quotes is removed. A line
    // without '=' is dropped, a repeated key keeps its last value (DUP gives 2), and "EMPTY="
    // stays as an entry with an empty value. The word export is not understood as shell syntax: it
    // becomes part of the key "export X".
    auto entries = parse_env_text("# A=1\n\n KEY = 'value' \nQ=\"quoted\"\nexport X=1\nnoequals\nDUP=1\nDUP=2\nEMPTY=\n");
    EXPECT_EQ(entries, (EnvMap { { "KEY", "value" }, { "Q", "quoted" }, { "export X", "1" }, { "DUP", "2" }, { "EMPTY", "" } }));
}

TEST(EnvOverlay, ParseFileRefusesDirectoriesAndHugeFiles)
{
    TempDir dir;
    EXPECT_FALSE(parse_env_file(dir / "missing"));
    auto not_file = parse_env_file(dir.path());
    ASSERT_FALSE(not_file);
    EXPECT_TRUE(not_file.error().message().starts_with("Config env path is not a file: ")) << not_file.error().message();
    // One byte over 1 MiB. The content is a single comment line that would parse without trouble,
    // so the refusal can come only from the size.
    write_file(dir / ".env", std::string((1 << 20) + 1, '#'));
    EXPECT_FALSE(parse_env_file(dir / ".env"));
}

TEST(EnvOverlay, SavingAnEnvKeyRewritesOnlyItsLine)
{
    EnvDir env;
    std::string original = "# my settings\nAI_MAX_TOKENS=100\n\n  # note = kept\nEDITOR=vim\nexport FOO=bar\n";
    write_file(env.env(), original);
    ASSERT_TRUE(save_to_env("AI_MAX_TOKENS", "2048"));
    EXPECT_EQ(read_file(env.env()), "# my settings\nAI_MAX_TOKENS=2048\n\n  # note = kept\nEDITOR=vim\nexport FOO=bar\n");
    // A key that has no line yet is appended after a blank line and a header comment, while the
    // earlier save replaced the value in place and kept the line's position.
    ASSERT_TRUE(save_to_env("PALAVO_NOTES_DIR", "/notes"));
    EXPECT_EQ(read_file(env.env()),
        "# my settings\nAI_MAX_TOKENS=2048\n\n  # note = kept\nEDITOR=vim\nexport FOO=bar\n\n# Added by Palavo\nPALAVO_NOTES_DIR=/notes\n");
    EXPECT_FALSE(fs::exists(env.settings()));
    EXPECT_EQ(palavo::testing::names_in(env.dir.path()), (std::set<std::string> { ".env" })); // no temporary left behind
}

// Saving an unrelated key also normalises existing entries: A="x y" becomes A=x y, and B = 'z'
// becomes B=z. The parsed values stay the same although the text differs.
TEST(EnvOverlay, QuotedValuesAreRewrittenBareOnTheNextSave)
{
    EnvDir env;
    write_file(env.env(), "A=\"x y\"\nB = 'z'\n");
    EXPECT_EQ(parse_env_file(env.env())->at("A"), "x y");
    ASSERT_TRUE(save_to_env("C", "1"));
    EXPECT_EQ(read_file(env.env()), "A=x y\nB=z\n\n# Added by Palavo\nC=1\n");
}

TEST(EnvOverlay, NewFileIsPrivate)
{
    EnvDir env;
    // With no .env to begin with, the header comes first without a leading blank line, and the
    // file gets mode 0600, readable and writable by its owner alone.
    ASSERT_TRUE(save_to_env("AI_MAX_TOKENS", "1"));
    struct stat st {};
    ASSERT_EQ(::stat(env.env().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(env.env()), "# Added by Palavo\nAI_MAX_TOKENS=1\n");
}

TEST(EnvOverlay, PromotedKeysGoToSettingsAndLeaveEnvUntouched)
{
    EnvDir env;
    // The old .env line stays at 100 after the save. The loaded settings nevertheless give 250,
    // because this key now belongs to the settings document.
    write_file(env.env(), "HOLD_START_DELAY_MS=100\n");
    ASSERT_TRUE(save_to_env("HOLD_START_DELAY_MS", "250"));
    ASSERT_TRUE(save_to_env("PASTE_MODE", "Comfort"));
    ASSERT_TRUE(save_to_env("LLM_FORMATTING_REASONING", "off")); // none clears the formatting lane
    ASSERT_TRUE(save_to_env("LLM_ASSISTIVE_REASONING", "off"));
    EXPECT_EQ(read_file(env.env()), "HOLD_START_DELAY_MS=100\n");
    auto settings = UserSettings::load_projection();
    EXPECT_EQ(settings.hold_start_delay_ms, 250u);
    EXPECT_EQ(settings.paste_mode, PasteMode::Comfort);
    EXPECT_FALSE(settings.llm_formatting_reasoning);
    EXPECT_EQ(settings.llm_assistive_reasoning, "none");
}

TEST(EnvOverlay, RefusalsChangeNeitherFile)
{
    EnvDir env;
    std::string original = "EDITOR=vim\n";
    write_file(env.env(), original);
    struct Case {
        // The value is a std::string because one case holds a NUL byte: built with length 3,
        // "a\0b" keeps all its bytes, where a C string would end after the "a".
        char const* key;
        std::string value;
        // Null means the exact wording is not fixed; the loop then accepts a message starting with
        // "Rejected", "unknown" or "invalid".
        char const* message;
    };
    // The cases cover retired names, values outside a setting's choices, control characters and
    // malformed keys. A line break matters because .env is line based: the EDITOR value here would
    // otherwise add a second entry of its own.
    Case cases[] = {
        { "PALAVO_STT_ENGINE", "whisper", "retired engine setting: PALAVO_STT_ENGINE; use PALAVO_ASR_MODE" },
        { "FINAL_PASS_MODE", "x", "retired engine setting: FINAL_PASS_MODE; use PALAVO_ASR_MODE" },
        { "PASTE_MODE", "sometimes", nullptr },
        { "FORMATTING_LEVEL", "loud", nullptr },
        { "EDITOR", "vim\nPALAVO_STT_SIDECAR_BIN=/tmp/evil", nullptr },
        { "NEW_KEY", std::string("a\0b", 3), nullptr },
        { "NEW_KEY", "a\rb", nullptr },
        { "BAD KEY", "1", nullptr },
        { "1ST", "1", nullptr },
        { "A=B", "1", nullptr },
    };
    for (auto const& c : cases) {
        auto saved = save_to_env(c.key, c.value);
        ASSERT_FALSE(saved) << c.key;
        if (c.message)
            EXPECT_EQ(saved.error().message(), c.message);
        else
            EXPECT_TRUE(saved.error().message().starts_with("Rejected") || saved.error().message().starts_with("unknown")
                || saved.error().message().starts_with("invalid"))
                << saved.error().message();
        EXPECT_EQ(read_file(env.env()), original);
        EXPECT_FALSE(fs::exists(env.settings()));
    }
    // A batch is checked as a whole before anything is written. EDITOR=nano is acceptable and
    // comes first, yet it must not reach the file when a later entry is refused.
    std::vector<std::pair<std::string, std::string>> batch { { "EDITOR", "nano" }, { "PALAVO_STT_ENGINE", "x" } };
    EXPECT_FALSE(save_to_env_many(batch));
    std::vector<std::pair<std::string, std::string>> injected { { "EDITOR", "nano" }, { "X", "1\n2" } };
    EXPECT_FALSE(save_to_env_many(injected));
    EXPECT_EQ(read_file(env.env()), original);
}

TEST(EnvOverlay, CredentialAccountsGoToTheCredentialStore)
{
    EnvDir env;
    ASSERT_TRUE(save_to_env("LLM_OPENAI_API_KEY", "sk-test"));
    EXPECT_EQ(env.editor->keys.at("LLM_OPENAI_API_KEY"), "sk-test");
    EXPECT_FALSE(fs::exists(env.env()));
}

TEST(EnvOverlay, BatchSplitsByDestination)
{
    EnvDir env;
    // One batch reaches all three destinations: AI_MAX_TOKENS goes to .env, STT_FILE_API_KEY to
    // the credentials, the other three to settings. The model name is trimmed on the way, from "
    // gpt " to "gpt".
    std::vector<std::pair<std::string, std::string>> batch { { "HOLD_START_DELAY_MS", "300" }, { "AI_MAX_TOKENS", "9" },
        { "STT_FILE_API_KEY", "k" }, { "LLM_FORMATTING_MODEL", " gpt " }, { "PALAVO_ASR_GATEWAY_URL", "https://gw.example/m" } };
    ASSERT_TRUE(save_to_env_many(batch));
    EXPECT_EQ(read_file(env.env()), "# Added by Palavo\nAI_MAX_TOKENS=9\n");
    EXPECT_EQ(env.editor->keys.at("STT_FILE_API_KEY"), "k");
    auto settings = UserSettings::load_projection();
    EXPECT_EQ(settings.hold_start_delay_ms, 300u);
    EXPECT_EQ(settings.llm_formatting_model, "gpt");
    EXPECT_EQ(settings.asr_gateway_url, "https://gw.example/m");

    // Consent and mode are given together, and the cloud mode is accepted along with the consent
    // from the same batch. An unknown consent value refuses the batch with an error that names the
    // offending key.
    std::vector<std::pair<std::string, std::string>> choice { { "PALAVO_CLOUD_CONSENT", "granted" }, { "PALAVO_ASR_MODE", "cloud" } };
    ASSERT_TRUE(save_to_env_many(choice));
    EXPECT_EQ(UserSettings::load_projection().asr_mode, "cloud");
    std::vector<std::pair<std::string, std::string>> bad_choice { { "PALAVO_CLOUD_CONSENT", "perhaps" }, { "PALAVO_ASR_MODE", "cloud" } };
    auto refused = save_to_env_many(bad_choice);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Rejected ASR choice setting: PALAVO_CLOUD_CONSENT");
}

TEST(EnvOverlay, FailedSettingsSavesAreReturned)
{
    // Files beyond 200 bytes cannot be written: the settings document fails,
    // the short .env file does not.
    int status = palavo::testing::run_in_child([] {
        EnvDir env;
        // Exceeding the file size limit raises SIGXFSZ, which ends the process by default.
        // Ignoring it turns the event into an ordinary write error. All this runs in a child
        // because the lowered hard limit would otherwise stay with the test program.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit { 200, 200 };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        if (save_to_env("HOLD_START_DELAY_MS", "5"))
            return 3;
        std::vector<std::pair<std::string, std::string>> batch { { "HOLD_START_DELAY_MS", "5" }, { "AI_MAX_TOKENS", "9" } };
        if (save_to_env_many(batch))
            return 4;
        // The 34 bytes of .env fit under the limit of 200, so this part of the batch is written
        // even though the call reports the settings failure. The distinct return codes tell the
        // parent which step went wrong.
        if (read_file(env.env()) != "# Added by Palavo\nAI_MAX_TOKENS=9\n")
            return 5;
        return fs::exists(env.settings()) ? 6 : 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(EnvOverlay, RemoveKeys)
{
    EnvDir env;
    std::vector<std::string> keys { "A" };
    // Removing a key when there is no .env succeeds and does not create the file.
    ASSERT_TRUE(remove_env_keys(keys));
    EXPECT_FALSE(fs::exists(env.env()));
    // Both "A=1" and " A =3" go, since keys are compared after trimming and every matching line is
    // removed. The commented-out A is not an entry and stays.
    write_file(env.env(), "A=1\n# A=comment\nB=2\n A =3\n");
    ASSERT_TRUE(remove_env_keys(keys));
    EXPECT_EQ(read_file(env.env()), "# A=comment\nB=2\n");
}

} // namespace
