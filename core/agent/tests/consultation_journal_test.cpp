#include <palavo/agent/consultation_journal.h>
#include <palavo/base/fs.h>
#include <palavo/testing/testing.h>

#include <csignal>
#include <regex>
#include <set>

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "thread_test_support.h"

namespace palavo::agent {
namespace {

namespace fs = std::filesystem;

using palavo::testing::TempDir;
using ::testing::HasSubstr;

std::string read_text(fs::path const& path) { return MUST(read_file_bounded(path, 1 << 26)); }

unsigned mode_of(fs::path const& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

std::set<std::string> names_in(fs::path const& dir)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

QueuedInstruction typed(std::string id, std::string text)
{
    Message input { Role::User, { ContentBlock::text(std::move(text)) }, std::nullopt };
    return { std::move(id), std::move(input), "openai", R"({"model":"m"})", std::nullopt };
}

struct JournalFixture : ::testing::Test {
    TempDir dir;
    ThreadStore store = testing::store_in(dir.path());
    fs::path consultations;
    fs::path state_path;

    void SetUp() override
    {
        consultations = MUST(consultation_directory(store));
        state_path = consultations / "c_1.json";
    }

    ConsultationJournal open_journal()
    {
        return MUST(ConsultationJournal::open(state_path, MUST(exclusive_owner(consultations / "c_1.lock"))));
    }
};

TEST_F(JournalFixture, TurnsMoveThroughTheStatesAndEveryRefusalLeavesTheFileAlone)
{
    auto journal = open_journal();
    EXPECT_FALSE(fs::exists(state_path)) << "opening writes nothing";
    MUST(journal.append(typed("t1", "first")));
    QueuedInstruction grouped = typed("t2", "second");
    grouped.group = R"({"seq":2})";
    MUST(journal.append(grouped));

    EXPECT_EQ(mode_of(state_path), 0600u);
    EXPECT_EQ(read_text(state_path).substr(0, 52), R"({"completed":[],"pending":null,"queued":[{"turn_id":)");
    EXPECT_THAT(read_text(state_path), HasSubstr(R"("provider_name":"openai","options":{"model":"m"},"group":null})"));
    EXPECT_THAT(read_text(state_path), HasSubstr(R"("group":{"seq":2}}],"abandoned":[]})"));

    auto const queued_bytes = read_text(state_path);
    struct Refusal {
        std::function<Result<void>()> call;
        std::string message;
    };
    std::vector<Refusal> refusals {
        { [&] { return journal.begin("t2"); }, "consultation execution is not the admitted front" },
        { [&] { return journal.complete("t1"); }, "consultation completion identity mismatch" },
        { [&] { return journal.discard_unstarted("t2"); }, "consultation discard is out of order" },
    };
    for (auto const& refusal : refusals) {
        auto result = refusal.call();
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().to_string(), HasSubstr(refusal.message));
        EXPECT_EQ(read_text(state_path), queued_bytes);
    }

    MUST(journal.begin("t1"));
    auto const executing = read_text(state_path);
    EXPECT_THAT(executing, HasSubstr(R"("pending":"t1")"));
    for (auto const& [call, message] : std::vector<Refusal> {
             { [&] { return journal.begin("t1"); }, "a consultation turn is already executing" },
             { [&] { return journal.complete("t2"); }, "consultation completion identity mismatch" },
             { [&] { return journal.discard_unstarted("t1"); }, "cannot discard a potentially executed turn" },
         }) {
        auto result = call();
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().to_string(), HasSubstr(message));
        EXPECT_EQ(read_text(state_path), executing);
    }
    MUST(journal.complete("t1"));
    EXPECT_EQ(journal.state().completed, std::vector<std::string> { "t1" });
    EXPECT_FALSE(journal.state().pending);

    // A restart reads back exactly what was written; a completed id is never begun again.
    auto state = journal.state();
    journal = ConsultationJournal(fs::path {}, {}, {}); // drops the owner lock
    auto reopened = open_journal();
    EXPECT_EQ(reopened.state(), state);
    MUST(reopened.append(typed("t1", "again")));
    auto replay = reopened.begin("t1");
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().to_string(), "turn t1 is already resolved; refusing replay");
}

TEST_F(JournalFixture, AbandonReportsEveryQueuedInputAndRecordsOnlyTheExecutingOne)
{
    auto journal = open_journal();
    EXPECT_FALSE(MUST(journal.abandon_unfinished("restart")));
    EXPECT_FALSE(fs::exists(state_path)) << "nothing to give up writes nothing";

    std::string long_text = "  alpha \n\t beta" + std::string(200, 'x');
    MUST(journal.append(typed("t1", long_text)));
    Message mixed { Role::User, { ContentBlock::text("zażółć"), ContentBlock::image({ 1, 2 }, "image/png"), ContentBlock::text("gęślą  ") }, std::nullopt };
    MUST(journal.append({ "t2", mixed, "openai", "{}", std::nullopt }));
    MUST(journal.begin("t1"));

    auto recovery = MUST(journal.abandon_unfinished("interrupted"));
    ASSERT_TRUE(recovery);
    ASSERT_EQ(recovery->dropped.size(), 2u);
    std::string expected_first = " alpha beta" + std::string(109, 'x');
    EXPECT_EQ(recovery->dropped[0], (DroppedInput { "t1", expected_first }));
    EXPECT_EQ(recovery->dropped[1], (DroppedInput { "t2", "zażółć gęślą" }));
    EXPECT_EQ(recovery->abandoned_pending, "t1");
    EXPECT_EQ(recovery->reason, "interrupted");
    EXPECT_EQ(read_text(state_path), R"({"completed":[],"pending":null,"queued":[],"abandoned":["t1"]})");

    MUST(journal.append(typed("t1", "replayed")));
    EXPECT_FALSE(journal.begin("t1"));
    EXPECT_EQ(dropped_input_text({ Role::Assistant, { ContentBlock::text("hi") }, std::nullopt }), "");
}

TEST_F(JournalFixture, AFailedWriteRollsBackAndPutsTheJournalIntoRecovery)
{
    int status = palavo::testing::run_in_child([&] {
        auto journal = open_journal();
        MUST(journal.append(typed("t1", "small")));
        auto const before = read_text(state_path);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit { before.size() + 64, before.size() + 64 };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        auto result = journal.append(typed("t2", std::string(4096, 'y')));
        if (result || result.error().to_string().find("consultation journal write uncertain") == std::string::npos)
            return 3;
        if (journal.state().queued.size() != 1 || journal.recovery() != "consultation journal write uncertain")
            return 4;
        auto refused = journal.begin("t1");
        if (refused || refused.error().to_string() != "consultation requires recovery" || journal.state().pending)
            return 5;
        if (read_text(state_path) != before || names_in(consultations) != std::set<std::string> { "c_1.json", "c_1.lock" })
            return 6;
        journal.require_recovery("second reason");
        return journal.recovery() == "consultation journal write uncertain" ? 0 : 7;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(JournalFixture, AProcessKilledBeforeTheRenameLeavesTheOldStateAndAStrayTemporary)
{
    {
        auto journal = open_journal();
        MUST(journal.append(typed("t1", "kept")));
    }
    auto const before = read_text(state_path);
    int status = palavo::testing::run_in_child([&] {
        auto journal = open_journal();
        journal.set_before_rename([] { ::raise(SIGKILL); });
        (void)journal.begin("t1");
        return 1;
    });
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_EQ(read_text(state_path), before);
    std::regex temp(R"(c_1\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)");
    int strays = 0;
    for (auto const& name : names_in(consultations))
        strays += std::regex_match(name, temp);
    EXPECT_EQ(strays, 1);
    // Another consultation's temporary is its owner's to sweep.
    auto other = consultations / "c_2.0f8e3c2a-5b1d-4c7e-9a2b-3d4e5f607182.tmp";
    palavo::testing::write_file(other, "{}");
    EXPECT_FALSE(open_journal().state().pending);
    strays = 0;
    for (auto const& name : names_in(consultations))
        strays += std::regex_match(name, temp);
    EXPECT_EQ(strays, 0) << "the owner's open sweeps the copy the crash left";
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(JournalFixture, OwnerLockIsExclusiveImmediateAndNeverFollowsALink)
{
    auto lock_path = consultations / "c_1.lock";
    auto first = MUST(exclusive_owner(lock_path));
    EXPECT_EQ(mode_of(lock_path), 0600u);
    auto second = exclusive_owner(lock_path);
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error().to_string(), HasSubstr("consultation already owned or lock unavailable: "));
    // Held by another process as well.
    EXPECT_EQ(palavo::testing::run_in_child([&] { return exclusive_owner(lock_path) ? 1 : 0; }), 0);
    first = UniqueFd {};
    EXPECT_TRUE(exclusive_owner(lock_path));

    auto outside = dir / "outside";
    MUST(write_new_file(outside, ""));
    fs::create_symlink(outside, consultations / "c_2.lock");
    auto linked = exclusive_owner(consultations / "c_2.lock");
    ASSERT_FALSE(linked);
    EXPECT_THAT(linked.error().to_string(), HasSubstr("consultation already owned or lock unavailable: "));
}

TEST_F(JournalFixture, AnUnreadableOrCorruptStateIsRefusedAndNeverOverwritten)
{
    auto outside = dir / "outside.json";
    MUST(write_new_file(outside, R"({"completed":[],"pending":null,"queued":[],"abandoned":[]})"));
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> plant;
        std::string message;
    };
    std::vector<Case> cases {
        { "truncated", [](fs::path const& p) { MUST(write_new_file(p, R"({"completed":[)")); }, "corrupt consultation admission state" },
        { "duplicate key", [](fs::path const& p) { MUST(write_new_file(p, R"({"completed":[],"completed":[],"pending":null,"queued":[],"abandoned":[]})")); }, "corrupt consultation admission state" },
        { "missing queue", [](fs::path const& p) { MUST(write_new_file(p, R"({"completed":[],"pending":null,"abandoned":[]})")); }, "corrupt consultation admission state" },
        { "symlink", [&](fs::path const& p) { fs::create_symlink(outside, p); }, "read consultation admission state" },
        { "fifo", [](fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "read consultation admission state" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(state_path);
        c.plant(state_path);
        auto const status = fs::symlink_status(state_path).type();
        std::string const bytes = status == fs::file_type::regular ? read_text(state_path) : "";
        auto journal = ConsultationJournal::open(state_path, MUST(exclusive_owner(consultations / "c_1.lock")));
        ASSERT_FALSE(journal);
        EXPECT_THAT(journal.error().to_string(), HasSubstr(c.message));
        EXPECT_EQ(fs::symlink_status(state_path).type(), status);
        if (status == fs::file_type::regular) {
            EXPECT_EQ(read_text(state_path), bytes);
        }
    }
    EXPECT_EQ(read_text(outside), R"({"completed":[],"pending":null,"queued":[],"abandoned":[]})");
}

// Image bytes are spliced into the text; the file must read back the same
// state, whatever the texts around them hold.
TEST(ConsultationStateText, QueuedImagesReadBackUnchanged)
{
    AdmissionState state;
    state.completed = { "t0" };
    auto first = typed("t1", "look");
    first.input.content.push_back(ContentBlock::image({ 0, 7, 255 }, "image/png"));
    first.input.content.push_back(ContentBlock::image({}, "image/gif"));
    auto second = typed("t2", "image-bytes-0");
    second.input.content.push_back(ContentBlock::text("\"image-bytes-1\""));
    second.input.content.push_back(ContentBlock::image({ 1 }, "image/jpeg"));
    state.queued = { first, second };

    auto const text = admission_state_to_text(state);
    EXPECT_THAT(text, HasSubstr(R"("payload":{"data":[0,7,255],"media_type":"image/png"})"));
    EXPECT_THAT(text, HasSubstr(R"("payload":{"data":[],"media_type":"image/gif"})"));
    EXPECT_THAT(text, HasSubstr(R"("payload":{"data":[1],"media_type":"image/jpeg"})"));
    auto read = admission_state_from_text(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, state);
}

TEST(ConsultationInspect, ReadsTheRetainedQueueWithoutCreatingAnything)
{
    TempDir dir;
    auto store = testing::store_in(dir.path());
    auto const before = names_in(store.threads_dir());
    EXPECT_FALSE(MUST(inspect_retained_input(store, "c_1")));
    EXPECT_EQ(names_in(store.threads_dir()), before) << "a fresh root gets no consultations folder";
    EXPECT_FALSE(inspect_retained_input(store, "a/b"));

    auto consultations = MUST(consultation_directory(store));
    EXPECT_FALSE(MUST(inspect_retained_input(store, "c_1"))) << "no state file";
    {
        ConsultationJournal journal(consultations / "c_1.json", {}, MUST(exclusive_owner(consultations / "c_1.lock")));
        MUST(journal.append(typed("t1", "one")));
        MUST(journal.append(typed("t2", "two")));
        MUST(journal.begin("t1"));
    }
    auto snapshot = MUST(inspect_retained_input(store, "c_1"));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->consultation_id, "c_1");
    EXPECT_EQ(snapshot->pending, "t1");
    ASSERT_EQ(snapshot->inputs.size(), 2u);
    EXPECT_EQ(snapshot->inputs[1].turn_id, "t2");
    EXPECT_EQ(snapshot->inputs[1].provider_name, "openai");

    auto plant = [&](AdmissionState const& state) {
        fs::remove(consultations / "c_2.json");
        MUST(write_new_file(consultations / "c_2.json", admission_state_to_text(state)));
    };
    AdmissionState repeated { {}, std::nullopt, { typed("t1", "a"), typed("t1", "b") }, {} };
    AdmissionState resolved { { "t1" }, std::nullopt, { typed("t1", "a") }, {} };
    AdmissionState assistant { {}, std::nullopt, { { "t1", { Role::Assistant, { ContentBlock::text("a") }, std::nullopt }, "p", "{}", std::nullopt } }, {} };
    AdmissionState tool { {}, std::nullopt, { { "t1", { Role::User, { ContentBlock::tool_use("x", "y", "{}") }, std::nullopt }, "p", "{}", std::nullopt } }, {} };
    AdmissionState behind { {}, "t2", { typed("t1", "a"), typed("t2", "b") }, {} };
    AdmissionState finished { { "t1" }, "t1", {}, {} };
    for (auto const& [state, message] : std::vector<std::pair<AdmissionState, std::string>> {
             { repeated, "invalid retained consultation identity" },
             { resolved, "invalid retained consultation identity" },
             { assistant, "retained consultation input is not source user content" },
             { tool, "retained consultation input is not source user content" },
             { behind, "pending consultation is not the retained front" },
             { finished, "invalid pending consultation identity" },
         }) {
        plant(state);
        auto result = inspect_retained_input(store, "c_2");
        ASSERT_FALSE(result) << message;
        EXPECT_EQ(result.error().to_string(), message);
    }
}

} // namespace
} // namespace palavo::agent
