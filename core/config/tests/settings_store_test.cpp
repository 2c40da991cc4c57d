/*
 * Runs the settings store against a real data directory per test and checks both the returned
 * settings and the bytes left on disk. The tests contrast two ways of reading: load_projection
 * works out repaired or migrated settings without writing, while load does the same and saves the
 * outcome. Most repair and migration tests therefore seed a file, project it, check that nothing
 * moved, and only then call load, because load replaces the seeded content. Backups and the launch
 * receipt are checked against what load did. The last tests cover saving, locking between threads
 * and the import hook.
 */
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config/environment/repair_receipt.h>
#include <palavo/config/settings/settings_document.h>
#include <palavo/config/settings/settings_store.h>
#include <palavo/testing/testing.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "config_test_support.h"
#include "settings/settings_hooks.h"
#include "settings/settings_json.h"

#include "config_test_names.h"

namespace {

// A data directory of its own for each test, with its settings' backups.
struct DataDir : palavo::config::test_support::DataDir {
    // Directory iteration order is unspecified, so the tests assert a size of one before they use
    // the first entry. The fixed-name copy settings.v1.bak.json lacks this prefix and is not
    // listed.
    std::vector<fs::path> backups() const
    {
        std::vector<fs::path> out;
        for (auto const& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("settings.json.bak-"))
                out.push_back(entry.path());
        return out;
    }
};

TEST(SettingsStore, PromotedKeys)
{
    // The exact count makes this test fail whenever a key is promoted or retired. Lookup is
    // case-sensitive, so PASTE_MODE is found and paste_mode is not.
    EXPECT_EQ(promoted_keys().size(), 71u);
    EXPECT_TRUE(is_promoted_key("PASTE_MODE"));
    EXPECT_TRUE(is_promoted_key("PALAVO_ASR_GATEWAY_URL"));
    EXPECT_FALSE(is_promoted_key("paste_mode"));
    EXPECT_FALSE(is_promoted_key("STT_FILE_API_KEY"));
}

TEST(SettingsStore, NoFileLoadsDefaultsAndWritesNothing)
{
    DataDir data;
    EXPECT_EQ(UserSettings::load(), UserSettings {});
    EXPECT_EQ(UserSettings::load_projection(), UserSettings {});
    EXPECT_FALSE(fs::exists(data.settings()));
    auto persisted = UserSettings::read_persisted_settings();
    // A missing file is a success that holds no value: the first check tests the result, the
    // second the optional inside it. An unreadable document would fail the first check instead.
    ASSERT_TRUE(persisted);
    EXPECT_FALSE(*persisted);
}

TEST(SettingsStore, InvalidJsonIsBackedUpAndRecreatedByWritersOnly)
{
    DataDir data;
    write_file(data.settings(), "{");
    EXPECT_EQ(UserSettings::load_projection(), UserSettings {});
    EXPECT_EQ(read_file(data.settings()), "{");
    EXPECT_TRUE(data.backups().empty());
    // Even the read path records the problem in the launch receipt, although it leaves the broken
    // file alone.
    EXPECT_EQ(launch_receipt().unrepairable.size(), 1u);

    // The expected value goes through to_v2 and from_v2 because load returns what the recreated
    // file represents, which need not equal a plain default object field by field.
    EXPECT_EQ(UserSettings::load(), UserSettings::from_v2(UserSettings {}.to_v2()));
    auto backups = data.backups();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_file(backups[0]), "{");
    EXPECT_EQ(mode_of(backups[0]), 0600u);
    // "settings.json.bak-20260115T101530.123456789Z-<uuid>"
    auto name = backups[0].filename().string();
    // The timestamp takes 26 characters: 8 date digits, T, 6 time digits, a dot, 9 fraction digits
    // and Z. A dash and a 36-character uuid follow. The dot thus sits at offset 8 + 1 + 6 = 15
    // after the prefix.
    EXPECT_EQ(name.size(), std::string("settings.json.bak-").size() + 26 + 1 + 36);
    EXPECT_EQ(name[std::string("settings.json.bak-").size() + 15], '.');
    auto rewritten = read_file(data.settings());
    EXPECT_EQ(rewritten, dump_json(*parse_json(rewritten), JsonStyle::pretty)); // keys sorted
    EXPECT_EQ(*parse_json(rewritten), *parse_json(settings_v2_to_json_text(UserSettings {}.to_v2())));
    auto receipt = launch_receipt();
    EXPECT_EQ(receipt.actions, (std::vector { RepairAction::file_recreated("invalid JSON; original bytes preserved in backup") }));
    EXPECT_EQ(receipt.backups, (std::vector { backups[0].string() }));
}

TEST(SettingsStore, UnsupportedSchemaIsNeverTouched)
{
    DataDir data;
    // Version 7 is outside the accepted 2 and 3. The plain loaders answer with defaults, but save
    // and load_for_edit return errors, so defaults handed out for an unsupported file cannot end
    // up overwriting it.
    std::string original = R"({"schema_version": 7, "ui": {"show_dock_icon": true}})";
    write_file(data.settings(), original);
    EXPECT_EQ(UserSettings::load(), UserSettings {});
    EXPECT_EQ(UserSettings::load_projection(), UserSettings {});
    UserSettings edit;
    edit.hold_exclusive = true;
    auto saved = edit.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "settings schema_version must be 2 or 3");
    EXPECT_FALSE(UserSettings::load_for_edit());
    EXPECT_EQ(read_file(data.settings()), original);
    EXPECT_TRUE(data.backups().empty());
    EXPECT_EQ(launch_receipt().unrepairable.front().reason, settings_refusal_reason);
}

TEST(SettingsStore, FlatFileMigratesWithV1Backup)
{
    DataDir data;
    // The absence of schema_version marks the flat form. Both paste keys are present and disagree;
    // the explicit paste_mode wins, so the result is Comfort and not Off.
    std::string flat = R"({"paste_mode": "comfort", "hold_start_delay_ms": 250, "auto_paste_enabled": false})";
    write_file(data.settings(), flat);
    auto projected = UserSettings::load_projection();
    EXPECT_EQ(projected.paste_mode, PasteMode::Comfort);
    EXPECT_EQ(read_file(data.settings()), flat);

    auto loaded = UserSettings::load();
    EXPECT_EQ(loaded, projected);
    EXPECT_EQ(loaded.hold_start_delay_ms, 250u);
    // The backup must equal the flat text byte for byte, since the rewritten file nests the values
    // under sections such as interaction.
    EXPECT_EQ(read_file(data.dir / "settings.v1.bak.json"), flat);
    auto document = *parse_json(read_file(data.settings()));
    EXPECT_EQ(document["schema_version"], 3);
    EXPECT_EQ(document["interaction"]["paste_mode"], "comfort");
    EXPECT_EQ(mode_of(data.settings()), 0600u);
}

TEST(SettingsStore, OutOfRangeFieldIsResetWithBackupAndReceipt)
{
    DataDir data;
    std::string original = R"({"schema_version": 3, "ui": {"chat_zoom": 5}})";
    write_file(data.settings(), original);
    EXPECT_EQ(UserSettings::load_projection().chat_zoom, 1.0);
    EXPECT_EQ(read_file(data.settings()), original);

    EXPECT_EQ(UserSettings::load().chat_zoom, 1.0);
    auto backups = data.backups();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_file(backups[0]), original);
    EXPECT_EQ((*parse_json(read_file(data.settings())))["ui"]["chat_zoom"], 1.0);
    // The receipt holds the old value as the file spelled it, "5", and the replacement as "1.0".
    // Reading the receipt again for the summary does not use it up.
    EXPECT_EQ(launch_receipt().actions, (std::vector { RepairAction::field_reset("ui.chat_zoom", "5", "1.0") }));
    EXPECT_EQ(launch_receipt().summary(), fmt::format("Config repaired at launch: 1 changes (backup {})", backups[0].string()));
}

TEST(SettingsStore, RetiredAutoPasteMigratesOnWriterLoad)
{
    DataDir data;
    // A lone auto_paste_enabled of false becomes PasteMode::Off. The projection only translates it
    // in memory; load also removes the old key from the file and writes paste_mode in its place.
    write_file(data.settings(), R"({"schema_version": 3, "interaction": {"auto_paste_enabled": false}})");
    EXPECT_EQ(UserSettings::load_projection().paste_mode, PasteMode::Off);
    EXPECT_NE(read_file(data.settings()).find("auto_paste_enabled"), std::string::npos);
    EXPECT_EQ(UserSettings::load().paste_mode, PasteMode::Off);
    auto text = read_file(data.settings());
    EXPECT_EQ(text.find("auto_paste_enabled"), std::string::npos);
    EXPECT_NE(text.find(R"("paste_mode": "off")"), std::string::npos);
}

TEST(SettingsStore, UnchangedSaveKeepsInodeAndMtime)
{
    DataDir data;
    UserSettings first;
    first.sound_name = "Pop";
    ASSERT_TRUE(first.save());
    // Loading and saving once more settles the file before it is measured, so a later difference
    // can come only from the saves under test.
    auto settings = UserSettings::load();
    ASSERT_TRUE(settings.save());
    struct stat before {};
    ASSERT_EQ(::stat(data.settings().c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0600u);
    ASSERT_TRUE(UserSettings::load().save());
    ASSERT_TRUE(settings.save());
    struct stat after {};
    ASSERT_EQ(::stat(data.settings().c_str(), &after), 0);
    // An equal inode rules out replacement by a new file, and an equal mtime rules out rewriting
    // in place. Both are needed to show that the save wrote nothing.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST(SettingsStore, SaveRefusesAnInvalidFormattingLevel)
{
    DataDir data;
    UserSettings settings;
    // Validation has to come before any file is created, which is why the test ends by checking
    // that settings.json does not exist.
    settings.formatting_level = "fast";
    auto saved = settings.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), R"(unknown FORMATTING_LEVEL "fast"; expected off, correction, smart, or max)");
    EXPECT_FALSE(fs::exists(data.settings()));
}

TEST(SettingsStore, SaveKeepsTheFilesPendingListsForWantedAccounts)
{
    DataDir data;
    write_file(data.settings(), R"({"schema_version": 3, "providers": {
        "custom": [{"id": "proxy", "name": "Proxy", "wire": "responses", "endpoint": "https://proxy.example/v1/responses"}],
        "pending_env_key_imports": [
            {"env_path": "/e", "source": "LLM_API_KEY", "target": "LLM_CUSTOM_PROXY_API_KEY"},
            {"env_path": "/e", "source": "LLM_API_KEY", "target": "LLM_OPENAI_API_KEY"}],
        "pending_key_moves": [{"from": "A", "to": "LLM_CUSTOM_PROXY_API_KEY"}]}})");
    auto settings = UserSettings::load();
    ASSERT_EQ(settings.llm_custom_providers.size(), 1u);
    settings.pending_env_key_imports.clear(); // the caller's lists never win
    settings.llm_custom_providers.clear();
    ASSERT_TRUE(settings.save());
    auto saved = UserSettings::load_projection();
    // The save starts from the lists in the file, not the caller's cleared one, then drops entries
    // whose target account is gone. Removing the proxy provider discards one import and the only
    // key move; the import for LLM_OPENAI_API_KEY stays.
    ASSERT_EQ(saved.pending_env_key_imports.size(), 1u);
    EXPECT_EQ(saved.pending_env_key_imports[0].target, "LLM_OPENAI_API_KEY");
    EXPECT_TRUE(saved.pending_key_moves.empty());
}

TEST(SettingsStore, OversizedFileIsRefusedNotRead)
{
    DataDir data;
    // The padding alone is 1 << 20 = 1048576 bytes, so the whole text is slightly over 1 MiB. It
    // is well-formed and has an accepted schema version, which leaves size as the reason for
    // refusal.
    std::string big = R"({"schema_version": 3, "pad": ")" + std::string(1 << 20, 'x') + "\"}";
    write_file(data.settings(), big);
    EXPECT_EQ(UserSettings::load(), UserSettings {});
    EXPECT_FALSE(UserSettings::read_persisted_settings());
    EXPECT_EQ(read_file(data.settings()).size(), big.size());
    EXPECT_TRUE(data.backups().empty());
}

TEST(SettingsStore, ConcurrentReadModifyWriteLosesNoIncrement)
{
    // 1600 durable saves: on a memory file system when there is one, so the
    // test measures locking rather than the disk's flush latency.
    std::optional<ScopedEnv> tmp;
    // The variable has to be set before the data directory is created. Declaring tmp ahead of data
    // also makes it outlive the directory, as locals are destroyed in reverse order.
    if (fs::is_directory("/dev/shm"))
        tmp.emplace("TMPDIR", "/dev/shm");
    DataDir data;
    UserSettings start;
    start.hold_start_delay_ms = 0;
    ASSERT_TRUE(start.save());
    std::atomic<bool> done { false };
    std::atomic<int> projection_failures { 0 };
    std::thread reader([&] {
        while (!done) {
            // The file holds 0 from the start and the field is unset by default, so an empty value
            // here would mean that the reader met a missing or half-written file. The reader takes
            // no lock itself.
            if (!UserSettings::load_projection().hold_start_delay_ms)
                ++projection_failures;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                auto guard = enter_app_data_io();
                // The lock must cover load, increment and save together. If it were released in
                // between, two writers could both read 41 and both store 42. The _unlocked calls
                // are used because this thread already holds the lock.
                auto lock = settings_io_lock();
                auto settings = UserSettings::load_unlocked();
                settings.hold_start_delay_ms = settings.hold_start_delay_ms.value_or(0) + 1;
                EXPECT_TRUE(settings.save_unlocked());
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    // The flag is raised only after the writers are joined, so the reader overlaps all their
    // saves. It is joined before its failure count is read.
    done = true;
    reader.join();
    // 8 threads times 200 increments, starting from 0.
    EXPECT_EQ(UserSettings::load_projection().hold_start_delay_ms, 1600u);
    EXPECT_EQ(projection_failures, 0);
}

TEST(SettingsStore, FirstLoadSavesTheEnvImportCandidate)
{
    DataDir data;
    write_file(data.dir / ".env", "PASTE_MODE=comfort\nLLM_API_KEY=sk-secret\n");
    SettingsMigrationHooks hooks;
    hooks.prepare_env_import = [](std::map<std::string, std::string> const& env) -> palavo::Result<std::optional<UserSettings>> {
        UserSettings imported;
        if (auto it = env.find("PASTE_MODE"); it != env.end())
            imported.paste_mode = *parse_paste_mode(it->second);
        // The entry names where the key is and where it should go, but not its value. That is why
        // the saved text may contain LLM_OPENAI_API_KEY but never sk-secret.
        imported.pending_env_key_imports.push_back({ ".env", "LLM_API_KEY", "LLM_OPENAI_API_KEY" });
        return std::optional<UserSettings>(imported);
    };
    install_settings_migration_hooks(hooks);

    auto projected = UserSettings::load_projection();
    EXPECT_EQ(projected.paste_mode, PasteMode::Comfort);
    EXPECT_FALSE(fs::exists(data.settings()));

    auto loaded = UserSettings::load();
    EXPECT_EQ(loaded.paste_mode, PasteMode::Comfort);
    EXPECT_EQ(loaded.pending_env_key_imports.size(), 1u);
    auto text = read_file(data.settings());
    EXPECT_NE(text.find("LLM_OPENAI_API_KEY"), std::string::npos);
    EXPECT_EQ(text.find("sk-secret"), std::string::npos);
    // Installed hooks outlast the test body, so they are cleared to keep later tests in the same
    // process unaffected.
    install_settings_migration_hooks({});
}

} // namespace
