/*
 * Checks how settings that are no longer in use are read, folded into current ones and removed
 * from the settings file. The first tests work on JSON values in memory. The others write a
 * settings file, call remove_agent_owned_state in a child process and compare the file's bytes
 * afterwards, which works because parent and child share the folder on disk.
 */
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config/settings/retired_settings.h>
#include <palavo/testing/testing.h>

#include "settings/retired_settings_json.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config_test_names.h"

namespace {

Json parse(char const* text) { return Json::parse(text); }

// Paths decide the process-wide host identity, so every file test runs in a
// child whose data directory is a fresh temp folder.
struct DataDir {
    // The folder has to be declared first, because members are initialised in order and the next
    // one uses its path. Destruction runs in reverse, so the folder goes last.
    TempDir dir;
    ScopedEnv data { "PALAVO_DATA_DIR", dir.path().string() };
    ScopedEnv env { "PALAVO_ENV_PATH", std::nullopt };
    fs::path settings() const { return dir.path() / "settings.json"; }
};

} // namespace

TEST(RetiredSettings, AutoPasteSwitch)
{
    struct Case {
        char const* json;
        std::optional<PasteMode> mode;
    };
    // The nested switch wins over the flat one. A nested value of the wrong type, such as "yes",
    // yields nothing and does not fall back, but an interaction that is not an object leaves the
    // flat key in charge.
    Case const cases[] = {
        { R"({"interaction": {"auto_paste_enabled": false}})", PasteMode::Off },
        { R"({"interaction": {"auto_paste_enabled": "yes"}, "auto_paste_enabled": true})", std::nullopt },
        { R"({"auto_paste_enabled": true})", PasteMode::Safe },
        { R"({"interaction": {"auto_paste_enabled": true}, "auto_paste_enabled": false})", PasteMode::Safe },
        { R"({"interaction": [], "auto_paste_enabled": false})", PasteMode::Off },
        { R"({})", std::nullopt },
        { R"([1, 2])", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(retired_auto_paste(parse(c.json)), c.mode) << c.json;
}

TEST(RetiredSettings, FormattingSwitch)
{
    EXPECT_EQ(retired_formatting_switch(parse(R"({"speech": {"formatting": {"enabled": false}}, "ai_formatting_enabled": true})")), false);
    // Here a nested value of the wrong type does fall back to the flat key, unlike the auto-paste
    // switch. The number 0 is not taken as false.
    EXPECT_EQ(retired_formatting_switch(parse(R"({"speech": {"formatting": {"enabled": "no"}}, "ai_formatting_enabled": true})")), true);
    EXPECT_EQ(retired_formatting_switch(parse(R"({"ai_formatting_enabled": 0})")), std::nullopt);

    UserSettings settings;
    settings.formatting_level = "smart";
    // Only false has an effect, and it sets the level to off. True or an absent switch keeps the
    // level the user chose.
    fold_retired_formatting_switch(settings, true);
    fold_retired_formatting_switch(settings, std::nullopt);
    EXPECT_EQ(settings.formatting_level, "smart");
    fold_retired_formatting_switch(settings, false);
    EXPECT_EQ(settings.formatting_level, "off");
}

TEST(RetiredSettings, RemoveJsonKeysAt)
{
    auto document = parse(R"({"a": {"b": {"x": 1, "y": 2, "z": 3}, "s": "text"}})");
    std::string_view const keys[] = { "x", "z", "missing" };
    std::string_view const missing_path[] = { "nope", "b" };
    // A path that leads nowhere is no error: the answer is false, meaning nothing was removed.
    EXPECT_EQ(remove_json_keys_at(document, missing_path, keys), false);
    std::string_view const good_path[] = { "a", "b" };
    // True means at least one key went, even though "missing" was not there. The same call again
    // finds nothing and returns false.
    EXPECT_EQ(remove_json_keys_at(document, good_path, keys), true);
    EXPECT_EQ(document["a"]["b"], parse(R"({"y": 2})"));
    EXPECT_EQ(remove_json_keys_at(document, good_path, keys), false);
    std::string_view const string_path[] = { "a", "s" };
    // A value on the path that is not an object is an error that names the path with dots. An
    // empty path means the document itself, shown as <root>.
    EXPECT_EQ(remove_json_keys_at(document, string_path, keys).error().message(), "settings path a.s must be an object");
    auto scalar = parse("5");
    EXPECT_EQ(remove_json_keys_at(scalar, {}, keys).error().message(), "settings path <root> must be an object");
}

TEST(RemoveAgentOwnedState, MissingFileIsSuccessAndCreatesNothing)
{
    DataDir data;
    EXPECT_EQ(run_in_child([&] {
        EXPECT_TRUE(remove_agent_owned_state());
        EXPECT_FALSE(fs::exists(data.settings()));
        return 0;
    }),
        0);
}

TEST(RemoveAgentOwnedState, NestedDocumentLosesOnlyAgentKeys)
{
    DataDir data;
    write_file(data.settings(), R"({"schema_version": 3, "zeta_unknown": {"b": 1, "a": 2},
        "interaction": {"agent_auto_send": true, "paste_mode": "off"},
        "speech": {"assistive": {"provider": "openai", "llm_model": "m"}, "formatting": {"level": "smart"}},
        "system": {"agent_workspace_roots": ["~"], "start_at_login": true, "xai_oauth_client_id": "x"},
        "agent": {"permissions": {"default": "ask"}}})");
    EXPECT_EQ(run_in_child([&] {
        auto result = remove_agent_owned_state();
        EXPECT_TRUE(result) << result.error().message();
        return 0;
    }),
        0);
    // The file is written back with sorted keys and two-space indents. Unknown keys such as
    // zeta_unknown survive, and objects that lost all their keys stay as {}.
    EXPECT_EQ(read_file(data.settings()), R"({
  "agent": {},
  "interaction": {
    "paste_mode": "off"
  },
  "schema_version": 3,
  "speech": {
    "assistive": {},
    "formatting": {
      "level": "smart"
    }
  },
  "system": {
    "start_at_login": true
  },
  "zeta_unknown": {
    "a": 2,
    "b": 1
  }
})");
    struct stat info {};
    ASSERT_EQ(::stat(data.settings().c_str(), &info), 0);
    // The mask keeps the permission bits: read and write for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(RemoveAgentOwnedState, FlatDocumentAndUntouchedCases)
{
    DataDir data;
    // A flat document has its keys at the top level and no schema_version, and the agent keys are
    // removed there as well.
    write_file(data.settings(), R"({"paste_mode": "safe", "agent_enter_sends": false, "llm_assistive_endpoint": "https://x"})");
    EXPECT_EQ(run_in_child([&] {
        EXPECT_TRUE(remove_agent_owned_state());
        return 0;
    }),
        0);
    EXPECT_EQ(read_file(data.settings()), "{\n  \"paste_mode\": \"safe\"\n}");

    // Nothing to remove, unreadable or invalid documents: the file keeps its bytes.
    char const* untouched[] = {
        R"({"schema_version": 3,   "ui": {}})",
        R"({"schema_version": 3, "system": "text", "agent": {"permissions": {}}})",
        R"({"schema_version": 4, "agent": {"permissions": {}}})",
        R"({"schema_version": 3, "ui": {"chat_zoom": 9}, "agent": {"permissions": {}}})",
        R"({"agent_auto_send": "yes"})",
        R"({"agent_auto_send": true,)",
    };
    // The wide gap in the first text would vanish if the file were parsed and written again. In
    // the second, the permissions could be removed but system is not an object, so no partial
    // change may reach the file.
    for (auto text : untouched) {
        write_file(data.settings(), text);
        int status = run_in_child([] {
            (void)remove_agent_owned_state();
            return 0;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(read_file(data.settings()), text);
    }
    // A system value that is text is reported as a failure, and the child passes that on in its
    // exit code.
    write_file(data.settings(), R"({"schema_version": 3, "system": "text"})");
    EXPECT_EQ(run_in_child([] {
        auto result = remove_agent_owned_state();
        EXPECT_FALSE(result);
        return result ? 1 : 0;
    }),
        0);
}

TEST(RemoveAgentOwnedState, RefusedWhileResetOwnsTheData)
{
    DataDir data;
    write_file(data.settings(), R"({"agent_auto_send": true})");
    EXPECT_EQ(run_in_child([&] {
        auto reset = begin_app_data_reset();
        EXPECT_TRUE(reset);
        // With the reset latched, the removal must be refused, so the file keeps a key that would
        // otherwise go.
        reset->mark_destructive_started();
        auto result = remove_agent_owned_state();
        EXPECT_FALSE(result);
        return 0;
    }),
        0);
    EXPECT_EQ(read_file(data.settings()), R"({"agent_auto_send": true})");
}
