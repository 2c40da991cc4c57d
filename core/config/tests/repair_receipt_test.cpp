/*
 * Checks how findings about the configuration are gathered into a receipt, merged and worded for
 * the user. Inspecting an env text or resetting a JSON field produces actions; record merges a
 * receipt into the one that launch_receipt returns, and summary turns a receipt into one line. A
 * last test covers the search for an example settings file.
 */
#include <palavo/config/environment/repair_receipt.h>
#include <palavo/testing/testing.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "environment/repair_json.h"

#include "config_test_names.h"

namespace {

TEST(RepairReceipt, InspectEnvFlagsUnknownAndDeprecatedKeysInLineOrder)
{
    // Of the seven lines only two are reported. The comment, the key with a space, the line
    // without an equals sign and the empty key are passed over, PASTE_MODE is a known key, and the
    // export prefix is not part of the name.
    auto receipt = inspect_env_text("# LLM_HOST=comment with equals\n"
                                    "export OLLAMA_HOST=http://localhost:11434\n"
                                    "BAD KEY=1\n"
                                    "PASTE_MODE=safe\n"
                                    "MY_PRIVATE_SWITCH=1\n"
                                    "no equals here\n"
                                    "=empty\n");
    ASSERT_EQ(receipt.actions.size(), 2u);
    EXPECT_EQ(receipt.actions[0], RepairAction::precedence_note("OLLAMA_HOST"));
    EXPECT_EQ(receipt.actions[1], RepairAction::unknown_env_key("MY_PRIVATE_SWITCH"));
}

TEST(RepairReceipt, InspectEnvFileMissingUnreadableAndTooLarge)
{
    TempDir dir;
    EXPECT_EQ(inspect_env_file(dir / ".env"), RepairReceipt {});
    // The size is 1048577 bytes, one more than 1 MiB. A missing file gives an empty receipt, but
    // one that is present and too large is listed as unrepairable.
    palavo::testing::write_file(dir / ".env", std::string((1 << 20) + 1, '#'));
    auto receipt = inspect_env_file(dir / ".env");
    ASSERT_EQ(receipt.unrepairable.size(), 1u);
    EXPECT_EQ(receipt.unrepairable[0].reason, "cannot read optional env file");
}

TEST(RepairReceipt, RecordDeduplicatesActionsButNotBackups)
{
    TempDir dir;
    ScopedEnv data("PALAVO_DATA_DIR", dir.path().string());
    // This must run before the first record call, while the launch receipt is still empty.
    EXPECT_EQ(launch_receipt().to_json_text(), R"({"actions":[],"backups":[],"unrepairable":[]})");
    RepairReceipt receipt;
    receipt.actions.push_back(RepairAction::field_reset("ui.chat_zoom", R"("big")", "1.0"));
    receipt.backups.push_back("/b1");
    receipt.unrepairable.push_back({ "/p", "why" });
    record(receipt);
    // The same JSON value written differently still counts as the same action.
    receipt.actions[0] = RepairAction::field_reset("ui.chat_zoom", R"( "big" )", "1.0");
    record(receipt);
    auto merged = launch_receipt();
    EXPECT_EQ(merged.actions.size(), 1u);
    EXPECT_EQ(merged.unrepairable.size(), 1u);
    // The path was recorded twice and is kept twice, while the equal action and the equal
    // unrepairable entry were merged.
    EXPECT_EQ(merged.backups, (std::vector<std::string> { "/b1", "/b1" }));
    EXPECT_EQ(merged.to_json_text(),
        R"({"actions":[{"FieldReset":{"field":"ui.chat_zoom","from":"big","to":1.0}}],"backups":["/b1","/b1"],"unrepairable":[{"path":"/p","reason":"why"}]})");
}

TEST(RepairReceipt, SummaryForms)
{
    struct Case {
        RepairReceipt receipt;
        std::optional<std::string> expected;
    };
    auto reset = RepairAction::field_reset("ui.chat_zoom", "5", "1.0");
    // Env key findings are named but not counted as repairs, so one reset plus one unknown key
    // gives 1. An unrepairable entry decides the wording even when a reset is present.
    std::vector<Case> cases {
        { {}, std::nullopt },
        { { { reset, RepairAction::unknown_env_key("FOO") }, {}, {} }, "Config: 1 repairs at launch; env key(s) need review: FOO" },
        { { { RepairAction::unknown_env_key("A"), RepairAction::precedence_note("LLM_HOST") }, {}, {} },
            "Config: 0 repairs at launch; env key(s) need review: A, LLM_HOST" },
        { { { reset, RepairAction::file_recreated("x") }, { "/a", "/b" }, {} }, "Config repaired at launch: 2 changes (backup /a, /b)" },
        { { { reset }, {}, { { "/s.json", "bad" } } }, "Config needs attention: bad (/s.json)" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.receipt.summary(), c.expected);
}

TEST(RepairReceipt, ResetRecordsDottedFieldOnlyWhenPresent)
{
    auto document = Json::parse(R"({"speech": {"formatting": {"level": "fast"}}})");
    std::vector<RepairAction> actions;
    // The slash path is recorded with dots. Paths that do not lead to an existing value add no
    // action.
    reset(document, "/speech/formatting/level", Json("off"), actions);
    reset(document, "/speech/formatting/missing", Json("off"), actions);
    reset(document, "/nothing/here", Json(1), actions);
    ASSERT_EQ(actions.size(), 1u);
    // The old and new values are held as JSON text, so a string keeps its quotes.
    EXPECT_EQ(actions[0], RepairAction::field_reset("speech.formatting.level", R"("fast")", R"("off")"));
    EXPECT_EQ(document["speech"]["formatting"]["level"], "off");
}

TEST(RepairReceipt, OperatorPackFromExampleDirectory)
{
    TempDir dir;
    ScopedEnv source("PALAVO_TOVASCO_SRC", dir.path().string());
    EXPECT_EQ(operator_pack(), std::nullopt);
    std::filesystem::create_directories(dir / "examples/b/keys");
    palavo::testing::write_file(dir / "examples/b/settings.json", "{}");
    std::filesystem::create_directories(dir / "examples/a"); // no keys directory
    palavo::testing::write_file(dir / "examples/a/settings.json", "{}");
    // Example a comes first by name but has no keys directory, so b is chosen.
    EXPECT_EQ(operator_pack(), dir / "examples/b/settings.json");
}

} // namespace
