/*
 * Runs the prompt store against real files in temporary folders and checks both what it returns
 * and what it leaves on disk. Reads go from a prompt file to a snapshot that names its source,
 * then through capture with the tuning files to a sealed text with digests. Writes and restores
 * leave traces that the tests compare with each other: the prompt file itself, a copy under
 * backups and rows in prompt-audit.jsonl. The log and the app-data reset gate are state of the
 * whole process, so the tests that need a fresh one run their body in a child.
 */
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/config/prompts/prompts.h>

#include <palavo/base/crypto.h>
#include <palavo/base/log.h>
#include <palavo/testing/enum_names.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "config_test_names.h"

using palavo::sha256_hex;

namespace {

// Reads the audit log as one JSON object per newline-terminated line, oldest first. The ordered
// JSON type keeps the keys as they stand in the file, which lets a test check their order too.
std::vector<nlohmann::ordered_json> audit_rows(fs::path const& directory)
{
    std::vector<nlohmann::ordered_json> rows;
    auto text = read_file(directory / "prompt-audit.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        rows.push_back(nlohmann::ordered_json::parse(text.substr(start, end - start)));
        start = end + 1;
    }
    return rows;
}

// Gives an empty list when the backups folder does not exist, since a store that has replaced
// nothing need not have one. Directory iteration has no fixed order, so the paths are sorted.
std::vector<fs::path> backups(fs::path const& directory)
{
    std::vector<fs::path> out;
    if (fs::exists(directory / "backups"))
        for (auto const& entry : fs::directory_iterator(directory / "backups"))
            out.push_back(entry.path());
    std::ranges::sort(out);
    return out;
}

} // namespace

TEST(PromptSnapshot, FilesAndFallbacks)
{
    TempDir temp;
    PromptStore store(temp.path());

    // With no file the snapshot still carries the path where an override would go, and read_error
    // stays empty because a missing file is a normal state.
    auto missing = store.snapshot(PromptKind::Smart);
    EXPECT_EQ(missing.source, PromptSource::BuiltInFallback);
    EXPECT_EQ(missing.content, prompt_kind::default_content(PromptKind::Smart));
    EXPECT_EQ(missing.path, temp / "formatting-smart.txt");
    EXPECT_FALSE(missing.read_error);

    // A custom prompt is handed over byte for byte: the outer spaces and the newline stay, unlike
    // in the tuning files below.
    write_file(temp / "formatting.txt", "  a  \n");
    auto custom = store.snapshot(PromptKind::Correction);
    EXPECT_EQ(custom.source, PromptSource::CustomFile);
    EXPECT_EQ(custom.content, "  a  \n");

    // The bytes FF and FE cannot occur in UTF-8. The snapshot reports the error but still carries
    // the built-in text, so a caller has a prompt to use either way.
    write_file(temp / "formatting-max.txt", "bad \xff\xfe bytes");
    auto unreadable = store.snapshot(PromptKind::Max);
    EXPECT_EQ(unreadable.source, PromptSource::ReadError);
    EXPECT_EQ(unreadable.content, prompt_kind::default_content(PromptKind::Max));
    ASSERT_TRUE(unreadable.read_error);
    EXPECT_THAT(*unreadable.read_error, testing::HasSubstr("not valid UTF-8"));

    // A directory under the prompt's name exists but cannot be read as a file, so it counts as a
    // read error and not as a missing override.
    fs::create_directory(temp / "assistive.txt");
    EXPECT_EQ(store.snapshot(PromptKind::Assistive).source, PromptSource::ReadError);

    // Tuning files are trimmed; blank or unreadable ones are absent.
    write_file(temp / "formatting_tuning.txt", "  a  \n");
    EXPECT_EQ(store.load_optional("formatting_tuning.txt"), "a");
    write_file(temp / "assistive_tuning.txt", " \n\t ");
    EXPECT_EQ(store.load_optional("assistive_tuning.txt"), std::nullopt);
    EXPECT_EQ(store.load_optional("nothing.txt"), std::nullopt);
}

TEST(PromptSnapshot, BlankFileLogsAndMissingFileDoesNot)
{
    // The log is installed once per process: an earlier test of this program
    // must not have installed it already.
    if (auto status = palavo::testing::rerun_in_fresh_process()) {
        // A status here means the whole test has already run in the fresh process, so this process
        // only checks its exit code and skips the body.
        EXPECT_EQ(*status, 0);
        return;
    }
    // Expectations that fail in a child do not mark the parent's test as failed. The body
    // therefore turns them into exit code 1, which the comparison with 0 picks up.
    EXPECT_EQ(run_in_child([] {
        auto writer = palavo::testing::log_capture("warn");
        TempDir temp;
        PromptStore store(temp.path());
        EXPECT_EQ(store.snapshot(PromptKind::Correction).source, PromptSource::BuiltInFallback);
        EXPECT_TRUE(writer->lines().empty());

        // A file of spaces and newlines counts as empty. The source is the same as for a missing
        // file, so the log line is what tells the two apart.
        write_file(temp / "formatting.txt", "   \n\n  ");
        auto blank = store.snapshot(PromptKind::Correction);
        EXPECT_EQ(blank.source, PromptSource::BuiltInFallback);
        EXPECT_EQ(blank.content, prompt_kind::default_content(PromptKind::Correction));
        EXPECT_EQ(writer->lines().size(), 1u);
        // EXPECT does not stop the test, so the guard keeps index 0 from being read when no line
        // was logged.
        if (!writer->lines().empty()) {
            EXPECT_THAT(writer->lines()[0], testing::HasSubstr("Prompt file " + (temp / "formatting.txt").string() + " is empty, using default"));
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
    }), 0);
}

TEST(CapturedPrompt, Seal)
{
    // The tuning is trimmed before it is joined and hashed: "  B\n" becomes "B", and a blank line
    // between base and tuning gives "A\n\nB". The tuning digest is therefore that of "B", not of
    // the raw text.
    CapturedPrompt with_tuning { "A", std::string("  B\n"), PromptSource::CustomFile };
    auto sealed = with_tuning.seal();
    EXPECT_EQ(sealed.composed_content, "A\n\nB");
    EXPECT_EQ(sealed.base_sha256, sha256_hex("A"));
    EXPECT_EQ(sealed.composed_sha256, sha256_hex("A\n\nB"));
    EXPECT_EQ(sealed.tuning_sha256, sha256_hex("B"));
    // The digest material has a fixed field order and spells the source by its sealed name, so a
    // change to either changes what is digested.
    EXPECT_EQ(sealed.digest_material(), "source=custom_file|composed_sha256=" + sha256_hex("A\n\nB") + "|base_sha256="
            + sha256_hex("A") + "|tuning_sha256=" + sha256_hex("B"));

    // Absent tuning and tuning that is blank after trimming must seal alike: nothing is appended,
    // the composed digest equals the base digest, and the material ends in the word none instead
    // of a hash.
    for (std::optional<std::string> tuning : { std::optional<std::string>(), std::optional<std::string>(" \n ") }) {
        auto plain = CapturedPrompt { "A", tuning, PromptSource::BuiltInFallback }.seal();
        EXPECT_EQ(plain.composed_content, "A");
        EXPECT_EQ(plain.composed_sha256, plain.base_sha256);
        EXPECT_EQ(plain.tuning_sha256, std::nullopt);
        EXPECT_THAT(plain.digest_material(), testing::EndsWith("|tuning_sha256=none"));
    }
}

TEST(CapturedRuntimePrompts, CaptureAndJson)
{
    TempDir temp;
    write_file(temp / "formatting-smart.txt", "my smart prompt");
    // One formatting tuning file serves the correction, smart and max prompts, while the assistive
    // prompt has its own. Both are trimmed on capture.
    write_file(temp / "formatting_tuning.txt", " prefer short sentences \n");
    write_file(temp / "assistive_tuning.txt", "be terse");
    auto prompts = CapturedRuntimePrompts::capture_from(temp.path());
    EXPECT_EQ(prompts.smart.content, "my smart prompt");
    EXPECT_EQ(prompts.smart.source, PromptSource::CustomFile);
    EXPECT_EQ(prompts.correction.source, PromptSource::BuiltInFallback);
    for (auto kind : { PromptKind::Correction, PromptKind::Smart, PromptKind::Max })
        EXPECT_EQ(prompts.get(kind).tuning, "prefer short sentences");
    EXPECT_EQ(prompts.assistive.tuning, "be terse");

    // Parsing into the ordered type keeps the order of the text. The plain JSON type would sort
    // the keys and hide a change in the order that to_json_text writes.
    auto json = nlohmann::ordered_json::parse(prompts.to_json_text());
    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_THAT(keys, testing::ElementsAre("correction", "smart", "max", "assistive"));
    EXPECT_EQ(json["smart"].dump(), R"({"content":"my smart prompt","source":"CustomFile","tuning":"prefer short sentences"})");
    // A default-constructed set stands for the built-in prompts without tuning, and its tuning
    // reads back as null.
    EXPECT_EQ(CapturedRuntimePrompts().assistive.source, PromptSource::BuiltInFallback);
    EXPECT_EQ(nlohmann::json::parse(CapturedRuntimePrompts().to_json_text())["max"]["tuning"], nullptr);
}

TEST(PromptWrite, NewFileThenTwoRewritesLeaveBackupsAndAuditRows)
{
    TempDir temp;
    // This folder does not exist yet, so the first write has to create it.
    auto directory = temp / "prompts";
    PromptStore store(directory);

    ASSERT_TRUE(store.write_bytes(PromptKind::Assistive, "first", PromptWriteReason::SettingsSave));
    EXPECT_EQ(read_file(directory / "assistive.txt"), "first");
    // Nothing was replaced, so there is nothing to back up, and both the old hash and the backup
    // path are null.
    EXPECT_TRUE(backups(directory).empty());
    auto rows = audit_rows(directory);
    // One write leaves two rows: started, then completed.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["old_sha256"], nullptr);
    EXPECT_EQ(rows[0]["backup_path"], nullptr);
    EXPECT_EQ(rows[1]["status"], "completed");

    // Dropping the log makes the later row numbers start at 0 again. The prompt file stays, so the
    // next write finds "first" as the old content.
    fs::remove(directory / "prompt-audit.jsonl");
    ASSERT_TRUE(store.write_bytes(PromptKind::Assistive, "same", PromptWriteReason::SettingsSave));
    // Writing the text that is already there is not skipped: it takes its own backup and its own
    // pair of rows. The two writes together give 2 backups and 4 rows.
    ASSERT_TRUE(store.write_bytes(PromptKind::Assistive, "same", PromptWriteReason::SettingsSave));
    EXPECT_EQ(read_file(directory / "assistive.txt"), "same");

    auto taken = backups(directory);
    ASSERT_EQ(taken.size(), 2u);
    // A backup is named after the prompt file, a UTC time and a version 4 UUID, where the fixed 4
    // is the version digit and 8, 9, a or b marks the variant. The time uses dashes where the
    // audit timestamp has colons.
    std::regex backup_name(R"(assistive\.txt\.\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}Z\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.bak)");
    std::vector<std::string> contents;
    for (auto const& backup : taken) {
        EXPECT_TRUE(std::regex_match(backup.filename().string(), backup_name)) << backup;
        contents.push_back(read_file(backup));
    }
    // Two writes can fall in the same millisecond, and then the random UUID decides the order of
    // the names. Sorting the contents keeps the check independent of that.
    std::ranges::sort(contents);
    EXPECT_THAT(contents, testing::ElementsAre("first", "same"));

    rows = audit_rows(directory);
    ASSERT_EQ(rows.size(), 4u);
    std::vector<std::string> statuses;
    for (auto const& row : rows) {
        std::vector<std::string> keys;
        for (auto const& [key, value] : row.items())
            keys.push_back(key);
        // The keys are expected in alphabetical order, and every row has all ten, with null where
        // a value does not apply.
        EXPECT_THAT(keys, testing::ElementsAre("action", "backup_path", "error", "new_sha256", "old_sha256", "path", "prompt",
                              "reason", "status", "timestamp"));
        EXPECT_EQ(row["action"], "write_base_prompt");
        EXPECT_EQ(row["prompt"], "assistive.txt");
        EXPECT_EQ(row["reason"], "settings_save");
        EXPECT_EQ(row["path"], (directory / "assistive.txt").string());
        EXPECT_EQ(row["new_sha256"], sha256_hex("same"));
        EXPECT_EQ(row["error"], nullptr);
        EXPECT_TRUE(std::regex_match(row["timestamp"].get<std::string>(),
            std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")));
        statuses.push_back(row["status"]);
    }
    EXPECT_THAT(statuses, testing::ElementsAre("started", "completed", "started", "completed"));
    // Rows 0 and 1 belong to the first write and share its timestamp and backup path. Rows 2 and 3
    // belong to the second, whose old content is already "same" and whose backup is a different
    // file.
    EXPECT_EQ(rows[0]["old_sha256"], sha256_hex("first"));
    EXPECT_EQ(rows[0]["timestamp"], rows[1]["timestamp"]);
    EXPECT_EQ(rows[0]["backup_path"], rows[1]["backup_path"]);
    EXPECT_EQ(rows[2]["old_sha256"], sha256_hex("same"));
    EXPECT_NE(rows[0]["backup_path"], rows[2]["backup_path"]);

    // No temporary file is left behind.
    for (auto const& entry : fs::directory_iterator(directory))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST(PromptWrite, DirectoryFlushFailureAfterRenameIsRecordedAsCompleted)
{
    auto log = palavo::testing::log_capture("warn");
    // The log is shared within the process, so lines from earlier tests are dropped before the
    // warnings are counted.
    log->clear();
    TempDir temp;
    // The second argument takes the place of the directory flush and fails each time. Its message
    // uses a fixed word instead of the folder's path, so the expected texts below can be written
    // out in full.
    PromptStore store(temp.path(), [](fs::path const&) -> palavo::Result<void> {
        return palavo::err(palavo::ErrorKind::io, "fsync {}: Input/output error", "prompts");
    });
    write_file(temp / "formatting.txt", "old");
    auto written = store.write_bytes(PromptKind::Correction, "new", PromptWriteReason::SettingsSave);
    // By the time the directory is flushed the new text is already in place. The write therefore
    // reports success, and the flush error goes into the completed row and a warning.
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(read_file(temp / "formatting.txt"), "new");
    auto rows = audit_rows(temp.path());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["status"], "completed");
    EXPECT_EQ(rows[1]["error"], "fsync prompts: Input/output error");

    auto restored = store.restore_to_default(PromptKind::Correction);
    ASSERT_TRUE(restored);
    EXPECT_FALSE(fs::exists(temp / "formatting.txt"));
    rows = audit_rows(temp.path());
    // The restore adds its own pair to the two rows of the write, so its completed row is number
    // 3. It follows the same rule: the file is gone, so a failed flush does not turn it into an
    // error.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3]["status"], "completed");
    EXPECT_EQ(rows[3]["error"], "fsync prompts: Input/output error");

    auto lines = log->lines_containing("could not be flushed");
    // One warning comes from the write and one from the restore, each with its own wording. Only
    // the ends are compared, because the log may put other text in front.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(
        "Prompt written but its directory could not be flushed file=formatting.txt error=fsync prompts: Input/output error"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(
        "Prompt override removed but its directory could not be flushed file=formatting.txt error=fsync prompts: Input/output error"))
        << lines[1];
}

TEST(PromptRestore, RemovesTheOverrideWithABackup)
{
    TempDir temp;
    PromptStore store(temp.path());

    // Restoring without an override succeeds and is still audited, but with a single completed row
    // and no started row, as there is no file to remove.
    ASSERT_TRUE(store.restore_to_default(PromptKind::Max));
    auto rows = audit_rows(temp.path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["action"], "remove_base_prompt");
    EXPECT_EQ(rows[0]["reason"], "restore_default");
    EXPECT_EQ(rows[0]["status"], "completed");
    for (auto const* key : { "old_sha256", "new_sha256", "backup_path", "error" })
        EXPECT_EQ(rows[0][key], nullptr) << key;

    write_file(temp / "formatting-max.txt", "override");
    ASSERT_TRUE(store.restore_to_default(PromptKind::Max));
    EXPECT_FALSE(fs::exists(temp / "formatting-max.txt"));
    EXPECT_EQ(store.snapshot(PromptKind::Max).source, PromptSource::BuiltInFallback);
    auto taken = backups(temp.path());
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(read_file(taken[0]), "override");
    rows = audit_rows(temp.path());
    // The first restore left 1 row and this one adds 2. Its new hash is null because no file takes
    // the place of the removed one.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1]["status"], "started");
    EXPECT_EQ(rows[2]["status"], "completed");
    EXPECT_EQ(rows[2]["old_sha256"], sha256_hex("override"));
    EXPECT_EQ(rows[2]["new_sha256"], nullptr);
    EXPECT_EQ(rows[2]["backup_path"], taken[0].string());
}

// A prompts folder that cannot be made refuses the write and the restore with
// the same text, and nothing is written.
TEST(PromptWrite, AFolderThatCannotBeMadeIsRefused)
{
    TempDir temp;
    // A regular file stands where a parent folder is needed, so the folder cannot be created below
    // it, whatever rights the test runs with.
    write_file(temp / "blocked", "a file where the folder would be");
    auto const directory = temp / "blocked" / "prompts";
    PromptStore store(directory);
    auto const expected = "create prompts directory " + directory.string() + ": Not a directory";
    auto written = store.write_bytes(PromptKind::Max, "x", PromptWriteReason::SettingsSave);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), expected);
    // The restore reports the same error, although there is no override to remove: it does not
    // treat the unusable folder as an empty one.
    auto restored = store.restore_to_default(PromptKind::Max);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().to_string(), expected);
    EXPECT_EQ(read_file(temp / "blocked"), "a file where the folder would be");
}

TEST(PromptReset, WritesAllFourAndLeavesTuningAlone)
{
    TempDir temp;
    PromptStore store(temp.path());
    write_file(temp / "formatting_tuning.txt", "tuning");
    write_file(temp / "assistive_tuning.txt", "more tuning");
    write_file(temp / "formatting.txt", "mine");
    // Unlike restore_to_default, the reset writes the built-in texts out as files. The snapshots
    // below thus report CustomFile although their content equals the default.
    ASSERT_TRUE(store.reset_to_defaults());
    for (auto kind : all_prompt_kinds) {
        auto snapshot = store.snapshot(kind);
        EXPECT_EQ(snapshot.source, PromptSource::CustomFile);
        EXPECT_EQ(snapshot.content, prompt_kind::default_content(kind));
    }
    EXPECT_EQ(read_file(temp / "formatting_tuning.txt"), "tuning");
    EXPECT_EQ(read_file(temp / "assistive_tuning.txt"), "more tuning");
    auto rows = audit_rows(temp.path());
    // Four prompts with two rows each make 8. Just one of them, formatting.txt, existed before, so
    // there is a single backup.
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0]["reason"], "legacy_two_prompt_reset");
    EXPECT_EQ(backups(temp.path()).size(), 1u);
}

TEST(PromptWrite, AppDataResetGate)
{
    // Once latched, the gate refuses prompt writes until the process ends. Doing this in a child
    // keeps the tests that follow in this process able to write.
    EXPECT_EQ(run_in_child([] {
        TempDir temp;
        PromptStore store(temp.path());
        auto reset = begin_app_data_reset();
        EXPECT_TRUE(reset.has_value());
        if (!reset)
            return 1;

        // The write meant for use during a reset needs more than the reset object: it is refused
        // until destructive work has been marked as started.
        auto early = store.write_bytes_during_reset(*reset, PromptKind::Smart, "kept", PromptWriteReason::AppResetPreservation);
        EXPECT_FALSE(early);
        if (!early) {
            EXPECT_EQ(early.error().message(), "preserved prompt restore requires a destructively latched reset");
        }

        reset->mark_destructive_started();
        // Both calls run while the list is built, before the first pass of the loop. Each must be
        // turned down by the gate with the same message and kind.
        for (auto result : { store.write_bytes(PromptKind::Smart, "x", PromptWriteReason::SettingsSave),
                 store.restore_to_default(PromptKind::Smart) }) {
            EXPECT_FALSE(result);
            if (!result) {
                EXPECT_EQ(result.error().message(), "app-data reset completed; process relaunch required");
                EXPECT_EQ(result.error().kind(), palavo::ErrorKind::other);
            }
        }
        // None of the three refused calls reached the audit log, not even with a started row.
        EXPECT_FALSE(fs::exists(temp / "prompt-audit.jsonl"));

        // The call that failed before the latch now goes through, while ordinary writes stay
        // blocked.
        auto preserved = store.write_bytes_during_reset(*reset, PromptKind::Smart, "kept", PromptWriteReason::AppResetPreservation);
        EXPECT_TRUE(preserved);
        EXPECT_EQ(read_file(temp / "formatting-smart.txt"), "kept");
        EXPECT_EQ(audit_rows(temp.path()).back()["reason"], "app_reset_preservation");
        return ::testing::Test::HasFailure() ? 1 : 0;
    }), 0);
}

TEST(BuiltInPrompts, HoldTheirFixedParts)
{
    EXPECT_THAT(std::string(prompt_kind::default_content(PromptKind::Max)), testing::HasSubstr("Palavo"));
    auto assistive = std::string(prompt_kind::default_content(PromptKind::Assistive));
    EXPECT_THAT(assistive, testing::HasSubstr("a text assistant running inside Palavo"));
    // The placeholders are checked together with the marks around them, so an edit of the built-in
    // text that drops or renames one is noticed.
    EXPECT_THAT(assistive, testing::HasSubstr("<<<\n{user_instruction}\n>>>"));
    EXPECT_THAT(assistive, testing::HasSubstr("<<<\n{selected_text}\n>>>"));
    for (auto kind : all_prompt_kinds)
        EXPECT_FALSE(prompt_kind::default_content(kind).empty());
}

// Each source has two spellings: the first appears in the captured JSON, the second in the digest
// material. They are separate on purpose of use and must not be swapped.
TEST(PromptSource, EverySourceHasItsJsonAndSealedNames)
{
    using palavo::testing::expect_names;
    expect_names<PromptSource>({ { PromptSource::CustomFile, "CustomFile" }, { PromptSource::BuiltInFallback, "BuiltInFallback" },
                                   { PromptSource::ReadError, "ReadError" } },
        [](PromptSource source) { return json_name(source); });
    expect_names<PromptSource>({ { PromptSource::CustomFile, "custom_file" }, { PromptSource::BuiltInFallback, "built_in_fallback" },
                                   { PromptSource::ReadError, "read_error" } },
        [](PromptSource source) { return sealed_name(source); });
}

// Overrides are found by these file names, so renaming one would leave an existing override
// unread. The reason names are what the audit rows hold.
TEST(PromptKind, EveryKindHasItsFileAndEveryWriteReasonItsName)
{
    using palavo::testing::expect_names;
    expect_names<PromptKind>({ { PromptKind::Correction, "formatting.txt" }, { PromptKind::Smart, "formatting-smart.txt" },
                                 { PromptKind::Max, "formatting-max.txt" }, { PromptKind::Assistive, "assistive.txt" } },
        [](PromptKind kind) { return prompt_kind::filename(kind); });
    using R = PromptWriteReason;
    expect_names<R>({ { R::SettingsSave, "settings_save" }, { R::RestoreDefault, "restore_default" },
                        { R::AppResetPreservation, "app_reset_preservation" }, { R::LegacyTwoPromptReset, "legacy_two_prompt_reset" } },
        [](R reason) { return as_str(reason); });
}
