/*
 * Runs the app data reset, the agent reset, the MCP clear and their file helpers against a
 * throwaway home, then checks what reached the Trash, what stayed and what the audit log says. A
 * fixture points HOME at a temporary directory and installs a credential store in memory; the
 * tests write files, call a reset and read the results back from disk and from that store. The
 * folders to reset follow from the environment, so variables and files have to be in place before
 * the call. A destructive reset closes a gate for the whole process, which is why the fixture
 * skips a test that starts after one.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include <palavo/config/environment/env_overlay.h>
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config/settings/settings_edits.h>
#include <palavo/config/testing/memory_credential_editor.h>
#include <palavo/testing/testing.h>

#include "config/config_resets.h"

using namespace palavo;
using namespace palavo::bridge;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;
using palavo::testing::read_file;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders first, so a test can name a deep path such as
// transcriptions/2026-01-01/a.wav in one call.
void write_file(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    palavo::testing::write_file(path, bytes);
}

// With an error_code the iterator of a missing directory equals the end iterator instead of
// throwing, so a Trash that was not created yields an empty list. The order of the entries is
// unspecified.
std::vector<fs::path> children(fs::path const& directory)
{
    std::vector<fs::path> out;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(directory, error))
        out.push_back(entry.path());
    return out;
}

// A file that does not exist gives no lines. Each newline closes an entry, so "a\nb\n" gives two
// entries and no empty third one.
std::vector<std::string> lines(fs::path const& file)
{
    std::vector<std::string> out;
    std::string text = fs::exists(file) ? read_file(file) : "";
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A throwaway home with a credential store shared between the configuration and the test, so that
// a test can make a removal fail and read which names were deleted. data stays empty until
// use_data_dir, since some tests need the default folders.
struct ResetHome : ::testing::Test {
    TempDir home;
    ScopedEnv home_env { "HOME", home.path().string() };
    std::optional<ScopedEnv> data;
    ScopedEnv pack { "PALAVO_TOVASCO_SRC", std::nullopt };
    std::shared_ptr<config::test_support::MemoryCredentialEditor> store = std::make_shared<config::test_support::MemoryCredentialEditor>();

    // Installed before the test body runs, so keychain work reaches the memory store. The
    // destructor takes it out again before the members, and with them the environment and the
    // home, are destroyed.
    ResetHome() { config::install_credential_editor(store); }
    void SetUp() override
    {
        // A destructive reset closes the app-data gate until relaunch: every
        // test here needs a process of its own (as ctest runs them).
        if (config::app_data_phase() != config::ResetPhase::Open)
            GTEST_SKIP() << "an earlier reset in this process closed the app-data gate";
    }
    ~ResetHome() override { config::install_credential_editor(nullptr); }

    // Call it before the reset. A second call replaces the earlier override, and the folder exists
    // when the variable starts to name it.
    fs::path use_data_dir(fs::path const& dir)
    {
        fs::create_directories(dir);
        data.emplace("PALAVO_DATA_DIR", dir.string());
        return dir;
    }
    fs::path trash() const { return home.path() / ".Trash"; }
    // The log lies outside the data folder these tests use, so it can still be written and read
    // after that folder has moved.
    fs::path audit() const { return home.path() / "Library/Logs/Palavo/reset-audit.log"; }
    // The one reset folder in the Trash.
    fs::path reset_folder() const
    {
        auto all = children(trash());
        EXPECT_EQ(all.size(), 1u);
        // EXPECT_EQ records a failure but does not stop the function, so an empty Trash must not
        // reach front(), which is undefined on an empty vector.
        return all.empty() ? fs::path() : all.front();
    }
};

TEST_F(ResetHome, SharedDataAndSettingsFolderIsOneRootMovedToPalavoData)
{
    auto data_dir = use_data_dir(home.path() / "data");
    write_file(data_dir / "settings.json", "{}");
    write_file(data_dir / "transcriptions/2026-01-01/a.wav", "RIFF");
    // Settings and data share one folder here. Listed twice, it would be moved once and then be
    // missing for the second move.
    ASSERT_EQ(app_data_dirs().size(), 1u);

    // The first argument asks for the keychain keys to be removed, the second for the prompts to
    // go too. The keychain test below passes true for the first, and the kept prompt test passes
    // false for the second.
    ASSERT_TRUE(reset_app_data(false, true));
    EXPECT_FALSE(fs::exists(data_dir));
    auto folder = reset_folder();
    EXPECT_TRUE(folder.filename().string().starts_with("palavo-reset-"));
    EXPECT_TRUE(fs::exists(folder / "palavo-data/transcriptions/2026-01-01/a.wav"));

    auto records = lines(audit());
    // One record is written when the reset starts and one when it ends, so an interrupted reset
    // would still leave a trace.
    ASSERT_EQ(records.size(), 2u);
    // Comparing the beginning of the line also fixes the order of the keys. The one audio file is
    // a.wav.
    EXPECT_TRUE(records[0].starts_with(R"({"action":"reset_app_data","audio_files":1,"error":null,)")) << records[0];
    EXPECT_NE(records[0].find(R"("status":"started")"), std::string::npos);
    EXPECT_NE(records[1].find(R"("status":"completed")"), std::string::npos);
    EXPECT_NE(records[1].find(R"("moved_paths":[{"destination":)"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(audit().c_str(), &st), 0);
    // The log lists paths from the user's home, so the file is open to its owner alone, and so is
    // its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(audit().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ResetHome, DefaultFoldersAreTwoRootsNumberedAmongThoseThatExist)
{
    // Without the override, settings and data have separate default folders.
    ScopedEnv none { "PALAVO_DATA_DIR", std::nullopt };
    ASSERT_EQ(app_data_dirs().size(), 2u);
    auto settings_dir = config::settings_dir();
    write_file(settings_dir / "settings.json", "{}");
    ASSERT_TRUE(reset_app_data(false, true));
    // Of the two roots the settings folder alone was created. It therefore takes index 0 and the
    // name palavo-data; counting the absent root too could have given it a numbered name.
    EXPECT_TRUE(fs::exists(reset_folder() / "palavo-data/settings.json"));
    EXPECT_NE(lines(audit()).back().find(config::config_dir().string()), std::string::npos); // listed, not moved
}

TEST_F(ResetHome, HomeAsDataFolderIsRefusedAndNothingMoves)
{
    // Moving this root would take the whole home, with the Trash inside it, into the Trash.
    use_data_dir(home.path());
    write_file(home.path() / "keep.txt", "mine");
    auto reset = reset_app_data(false, true);
    ASSERT_FALSE(reset);
    auto text = reset.error().display();
    EXPECT_TRUE(text.starts_with("failed to move app data to Trash: ")) << text;
    // The count of completed moves tells a reader of the message whether anything changed on disk.
    // The path appears in its canonical form, hence the call to fs::canonical.
    EXPECT_NE(text.find("failed after 0 completed move(s): refusing unsafe reset source " + fs::canonical(home.path()).string()),
        std::string::npos)
        << text;
    // The relaunch marker belongs to failures after data has moved. Nothing moved here, so it must
    // be absent.
    EXPECT_EQ(text.find("PALAVO_RESET_RELAUNCH_REQUIRED"), std::string::npos);
    EXPECT_EQ(read_file(home.path() / "keep.txt"), "mine");
    EXPECT_NE(lines(audit()).back().find(R"("status":"move_failed")"), std::string::npos);
}

TEST_F(ResetHome, AuditFolderThatIsAFileStopsBeforeAnyMove)
{
    auto data_dir = use_data_dir(home.path() / "data");
    write_file(data_dir / "settings.json", "{}");
    // A plain file at the folder's name makes it impossible to create the log.
    write_file(home.path() / "Library/Logs/Palavo", "not a folder");
    auto reset = reset_app_data(false, true);
    ASSERT_FALSE(reset);
    EXPECT_TRUE(reset.error().display().starts_with("failed to append reset audit log: ")) << reset.error().display();
    // The log entry comes before the first move, so a reset that cannot be recorded leaves the
    // data where it was.
    EXPECT_TRUE(fs::exists(data_dir / "settings.json"));
}

TEST_F(ResetHome, KeptPromptIsRestoredAndCounted)
{
    auto data_dir = use_data_dir(home.path() / "data");
    write_file(data_dir / "prompts/assistive.txt", "My assistant.");
    ASSERT_TRUE(reset_app_data(false, false));
    // The data folder went to the Trash, so the prompt must have been put back at its old path
    // with its text unchanged.
    EXPECT_EQ(read_file(data_dir / "prompts/assistive.txt"), "My assistant.");
    // The user had no formatting prompt, and keeping prompts must not create one.
    EXPECT_FALSE(fs::exists(data_dir / "prompts/formatting.txt"));
    // The loop includes the record of the start, so the prompts are counted before the move.
    for (auto const& record : lines(audit()))
        EXPECT_NE(record.find(R"("preserved_prompt_files":1)"), std::string::npos) << record;
}

TEST_F(ResetHome, KeychainFailureAfterTheMoveCarriesTheRelaunchMarker)
{
    auto data_dir = use_data_dir(home.path() / "data");
    write_file(data_dir / "settings.json", "{}");
    // The third removal is refused. The first two names then stand in deleted, and the third
    // appears in the message.
    store->fail_at = 3;
    auto reset = reset_app_data(true, true);
    ASSERT_FALSE(reset);
    // The files have already moved when the keychain fails, so the error begins with the marker
    // that asks for a relaunch.
    EXPECT_EQ(reset.error().display(),
        "PALAVO_RESET_RELAUNCH_REQUIRED: failed to remove keychain key LLM_XAI_API_KEY: store refused");
    EXPECT_EQ(store->deleted, (std::vector<std::string> { "LLM_CORVANE_API_KEY", "LLM_OPENAI_API_KEY" }));
    auto last = lines(audit()).back();
    // A status of its own separates this half-finished state from move_failed, where the files are
    // the problem.
    EXPECT_NE(last.find(R"("status":"data_moved_keychain_failed")"), std::string::npos) << last;
    EXPECT_NE(last.find("failed to remove keychain key LLM_XAI_API_KEY"), std::string::npos);
}

TEST_F(ResetHome, PreviewCountsDaysAudioAndThreads)
{
    auto data_dir = use_data_dir(home.path() / "data");
    // The upper-case extension must still count as audio.
    write_file(data_dir / "transcriptions/2026-01-01/a.WAV", "1234");
    write_file(data_dir / "transcriptions/2026-01-01/a.json", "{}");
    write_file(data_dir / "transcriptions/2026-01-02/notes.txt", "x");
    write_file(data_dir / "transcriptions/loose.m4a", "12");
    write_file(data_dir / "threads/index.json", R"({"threads":[{},{},{}]})");
    fs::create_symlink("/etc/passwd", data_dir / "transcriptions/link.wav");
    auto preview = reset_preview();
    EXPECT_EQ(preview.audio_files, 3u); // a link named like audio counts by its name
    // Each dated folder is a day, also the one that holds nothing but notes.txt; loose files
    // beside the folders add none.
    EXPECT_EQ(preview.transcript_days, 2u);
    EXPECT_EQ(preview.threads, 3u);
    // Four bytes of a.WAV, two of a.json, one of notes.txt, two of loose.m4a and 22 of the thread
    // index make 31. The link adds nothing, so the size of its target is not counted.
    EXPECT_EQ(preview.total_bytes, 4u + 2u + 1u + 2u + 22u);
}

TEST_F(ResetHome, CopyKeepsLinksRecreatesFifosAndNeverReplaces)
{
    auto source = home.path() / "tree";
    write_file(source / "sub/file.txt", "content");
    // The target does not exist, so a copy that followed the link would fail. The link must arrive
    // with the same text.
    fs::create_symlink("../outside", source / "link");
    // Opening a FIFO for reading blocks until a writer appears, so the copy has to make a new one
    // instead of reading it.
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
    auto target = home.path() / "copy";
    ASSERT_TRUE(copy_path_without_following_symlinks(source, target));
    EXPECT_EQ(read_file(target / "sub/file.txt"), "content");
    EXPECT_EQ(fs::read_symlink(target / "link"), fs::path("../outside"));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(target / "pipe")));
    EXPECT_FALSE(copy_path_without_following_symlinks(source, target)); // the target exists

    write_file(home.path() / "taken", "keep");
    // The destination name is occupied, and a plain rename would silently replace that file.
    EXPECT_FALSE(move_path_recoverably(source / "sub/file.txt", home.path() / "taken", nullptr));
    EXPECT_EQ(read_file(home.path() / "taken"), "keep");
    ASSERT_TRUE(remove_path_without_following_symlinks(source));
    // symlink_status looks at the path itself, so even a dangling link left at this name would
    // count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
}

TEST_F(ResetHome, DataOnAnotherVolumeIsCopiedThenRemoved)
{
    struct statfs tmp {}, shm {};
    // Differing types prove two file systems, between which rename cannot work, so the reset has
    // to copy. With equal types the test cannot tell and skips.
    if (::statfs(home.path().c_str(), &tmp) != 0 || ::statfs("/dev/shm", &shm) != 0 || tmp.f_type == shm.f_type)
        GTEST_SKIP() << "/dev/shm is not another file system here";
    // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/dev/shm/palavo-reset-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    auto data_dir = use_data_dir(fs::path(pattern) / "data");
    write_file(data_dir / "settings.json", "{}");
    fs::create_symlink("settings.json", data_dir / "alias.json");
    ASSERT_EQ(::mkfifo((data_dir / "pipe").c_str(), 0600), 0);
    ASSERT_TRUE(reset_app_data(false, true));
    auto moved = reset_folder() / "palavo-data";
    // The link keeps its relative text and so points to the copied settings.json beside it.
    EXPECT_EQ(fs::read_symlink(moved / "alias.json"), fs::path("settings.json"));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(moved / "pipe")));
    EXPECT_FALSE(fs::exists(data_dir));
    // This folder lies outside the temporary home, so it has to be removed by hand.
    fs::remove_all(pattern);
}

TEST_F(ResetHome, CopyFailureOfTheSecondRootIsRecordedAfterTheFirstMove)
{
    struct statfs tmp {}, shm {};
    if (::statfs(home.path().c_str(), &tmp) != 0 || ::statfs("/dev/shm", &shm) != 0 || tmp.f_type == shm.f_type)
        GTEST_SKIP() << "/dev/shm is not another file system here";
    ScopedEnv none { "PALAVO_DATA_DIR", std::nullopt };
    char pattern[] = "/dev/shm/palavo-reset-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // The settings folder lives on the other volume: its move must copy.
    fs::create_directories(home.path() / "Library");
    // create_symlink does not make parent folders, so Library comes first. The link puts the
    // settings folder on the other volume, while the first root stays beside the Trash and can be
    // renamed.
    fs::create_symlink(pattern, home.path() / "Library/Application Support");
    write_file(config::config_dir() / "settings.json", "{}");
    write_file(config::settings_dir() / "big.bin", std::string(64 * 1024, 'x'));
    // The child process keeps the file size limit and the closed gate away from this one. Ignoring
    // SIGXFSZ turns a write past the limit into an error instead of a killed process. The codes 10
    // to 13 tell which check failed.
    auto status = palavo::testing::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit is 16 KiB and big.bin has 64 KiB, so its copy breaks off partway.
        rlimit limit { 16 * 1024, 16 * 1024 }; // audit lines fit, the big file does not
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto reset = reset_app_data(false, true);
        if (reset)
            return 10;
        auto text = reset.error().display();
        if (!text.starts_with("PALAVO_RESET_RELAUNCH_REQUIRED: failed to move app data to Trash: "))
            return 11;
        // One root has moved by then, which explains both the count of 1 and the relaunch marker.
        // The text about the failed rename shows that a rename is tried before the copy.
        if (text.find("failed after 1 completed move(s): rename failed (") == std::string::npos)
            return 12;
        auto last = lines(audit()).back();
        if (last.find(R"("status":"move_failed")") == std::string::npos)
            return 13;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::exists(config::settings_dir() / "big.bin")); // the source stays when its copy failed
    fs::remove_all(pattern);
}

TEST_F(ResetHome, AgentResetMovesAgentFilesAndClearsAgentSecrets)
{
    auto data_dir = use_data_dir(home.path() / "data");
    write_file(data_dir / "threads/index.json", R"({"threads":[{}]})");
    // auth_ref names the credential account that holds this connector's token.
    write_file(data_dir / "mcp.json",
        R"({"mcpServers": {"h": {"endpoint": "https://mcp.example.com/mcp", "auth_ref": "MCP_CONNECTOR_H_TOKEN", "transport": "streamable_http"}}})");
    write_file(data_dir / "tool_grants.json", "{}");
    // One agent setting and one general setting share the file, so it has to be edited rather than
    // moved.
    write_file(data_dir / ".env", "AGENT_AUTO_SEND=1\nAI_MAX_TOKENS=2048\n");
    auto preview = reset_agent_preview();
    EXPECT_EQ(preview.threads, 1u);
    // The three are the thread index, mcp.json and tool_grants.json, all found in the Trash below.
    EXPECT_EQ(preview.files, 3u);

    auto reset = reset_agent_data();
    ASSERT_TRUE(reset) << reset.error().display();
    auto folder = reset_folder();
    EXPECT_TRUE(fs::exists(folder / "threads/index.json"));
    EXPECT_TRUE(fs::exists(folder / "mcp.json"));
    EXPECT_TRUE(fs::exists(folder / "tool_grants.json"));
    auto env = read_file(data_dir / ".env");
    // The agent's line is gone while the general one keeps its value, in the same file at the same
    // place.
    EXPECT_EQ(env.find("AGENT_AUTO_SEND"), std::string::npos);
    EXPECT_NE(env.find("AI_MAX_TOKENS=2048"), std::string::npos);
    // Cleared through the settings edit: fixed accounts, then connectors.
    EXPECT_TRUE(std::ranges::find(store->deleted, "MCP_CONNECTOR_H_TOKEN") != store->deleted.end());
    EXPECT_TRUE(std::ranges::find(store->deleted, "LLM_XAI_ACCOUNT_TOKENS") != store->deleted.end());
}

TEST_F(ResetHome, UnparsableMcpFileCountsAsSecretsPresent)
{
    auto data_dir = use_data_dir(home.path() / "data");
    write_file(data_dir / "mcp.json", "{not json");
    // The file cannot tell which accounts it uses, so the preview reports secrets rather than
    // claim there are none.
    EXPECT_TRUE(reset_agent_preview().secrets_present);
    // Going on would lose the one place that names the connector accounts, so the reset fails and
    // the file stays.
    EXPECT_FALSE(reset_agent_data());
    EXPECT_TRUE(fs::exists(data_dir / "mcp.json"));
}

TEST_F(ResetHome, McpClearTakesTheNextFreeNameAndNeverReplaces)
{
    auto data_dir = use_data_dir(home.path() / "data");
    ASSERT_TRUE(clear_mcp_configuration()); // nothing to move
    // Clearing nothing succeeds and does not even create the Trash folder.
    EXPECT_FALSE(fs::exists(trash()));

    write_file(trash() / "palavo-mcp-x.json", "older");
    // The plain name is taken, so the first free number is appended before the extension.
    EXPECT_EQ(unique_destination(trash(), "palavo-mcp-x", "json"), trash() / "palavo-mcp-x-1.json");
    write_file(data_dir / "mcp.json", "{}");
    ASSERT_TRUE(clear_mcp_configuration());
    EXPECT_FALSE(fs::exists(data_dir / "mcp.json"));
    EXPECT_EQ(read_file(trash() / "palavo-mcp-x.json"), "older");
    // The older file and the newly moved one lie side by side under different names.
    EXPECT_EQ(children(trash()).size(), 2u);
}

TEST(ResetNames, SlugAndRootDestinations)
{
    // The value is in milliseconds since the epoch, and its last three digits become .042. The
    // time is UTC, and hyphens replace its colons so that the slug can serve in a file name.
    auto slug = timestamp_slug(std::chrono::system_clock::time_point(std::chrono::milliseconds(1772719629042)));
    EXPECT_EQ(slug, "2026-03-05T14-07-09.042Z");
    EXPECT_EQ(reset_root_destination("/t", 0), fs::path("/t/palavo-data"));
    // Index 0 has a fixed name; a later root carries its index, so several roots can share one
    // reset folder without a clash.
    EXPECT_EQ(reset_root_destination("/t", 2), fs::path("/t/application-support-2"));
}

} // namespace
