/*
 * Drives ConsultationJournal, which keeps a consultation's queue of turns in a state file with an
 * append-only journal beside it, guarded by an owner lock. A turn is appended, begun, then
 * completed, or it is discarded or abandoned; a change normally adds one journal line, while
 * persist and abandon_unfinished write the state whole. Readers combine both files, so what is on
 * record is the state plus the journal lines that belong to it. Many tests run the journal in a
 * child process that hits a size limit or is killed, then reopen the files in the parent. The lock
 * is exclusive, so one journal has to be gone before the next is opened.
 */
#include <palavo/agent/consultation_journal.h>
#include <palavo/base/fs.h>
#include <palavo/testing/file_limit.h>
#include <palavo/testing/testing.h>

#include <csignal>
#include <regex>
#include <set>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "thread_test_support.h"

namespace palavo::agent {
namespace {

using ::testing::HasSubstr;

// A queued user turn with plain text. Options are given as JSON text and end up in the state file
// as an object, not as a quoted string.
QueuedInstruction typed(std::string id, std::string text)
{
    Message input { Role::User, { ContentBlock::text(std::move(text)) }, std::nullopt };
    return { std::move(id), std::move(input), "openai", R"({"model":"m"})", std::nullopt };
}

struct JournalFixture : ::testing::Test {
    TempDir dir;
    // Built from `dir`, so it must be declared after it.
    ThreadStore store = testing::store_in(dir.path());
    fs::path consultations;
    fs::path state_path;

    void SetUp() override
    {
        consultations = MUST(consultation_directory(store));
        state_path = consultations / "c_1.json";
    }

    // Takes the owner lock anew each time, so it fails while an earlier journal over the same
    // consultation is still alive. That is why tests put journals in inner scopes or replace them
    // first.
    ConsultationJournal open_journal()
    {
        return MUST(ConsultationJournal::open(state_path, MUST(exclusive_owner(consultations / "c_1.lock"))));
    }

    fs::path journal_path() const { return consultations / "c_1.journal"; }

    // The bytes of the state file and of its journal ("" for a missing one).
    std::string on_disk() const
    {
        // Joining both files lets a single comparison notice a change in either one.
        auto text = [](fs::path const& path) { return fs::exists(path) ? read_text(path) : std::string(); };
        return text(state_path) + "|" + text(journal_path());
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
    EXPECT_EQ(mode_of(journal_path()), 0600u);
    EXPECT_FALSE(fs::exists(state_path)) << "a change is a line of the journal";
    MUST(journal.persist());

    EXPECT_EQ(mode_of(state_path), 0600u);
    EXPECT_EQ(mode_of(journal_path()), 0600u);
    // 52 is the length of the expected prefix, so this fixes the order of the keys as well as
    // their values.
    EXPECT_EQ(read_text(state_path).substr(0, 52), R"({"completed":[],"pending":null,"queued":[{"turn_id":)");
    EXPECT_THAT(read_text(state_path), HasSubstr(R"("provider_name":"openai","options":{"model":"m"},"group":null})"));
    EXPECT_THAT(read_text(state_path), HasSubstr(R"("group":{"seq":2}}],"abandoned":[]})"));

    // Taken after the persist; a refused call must leave both files byte for byte like this.
    auto const queued_bytes = on_disk();
    struct Refusal {
        std::function<Result<void>()> call;
        std::string message;
    };
    // With t1 and t2 queued and nothing begun, t2 is not at the front, so it can be neither begun
    // nor discarded, and t1 cannot be completed before it has been begun.
    std::vector<Refusal> refusals {
        { [&] { return journal.begin("t2"); }, "consultation execution is not the admitted front" },
        { [&] { return journal.complete("t1"); }, "consultation completion identity mismatch" },
        { [&] { return journal.discard_unstarted("t2"); }, "consultation discard is out of order" },
    };
    for (auto const& refusal : refusals) {
        auto result = refusal.call();
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().to_string(), HasSubstr(refusal.message));
        EXPECT_EQ(on_disk(), queued_bytes);
    }

    MUST(journal.begin("t1"));
    auto const executing = on_disk();
    // The state file still says that nothing is pending; the answer comes from the journal line
    // that `begin` added.
    EXPECT_EQ(MUST(read_admission_state(state_path)).pending, "t1");
    // Once begun, a turn may already have had effects, so discarding it is refused even though it
    // is at the front.
    for (auto const& [call, message] : std::vector<Refusal> {
             { [&] { return journal.begin("t1"); }, "a consultation turn is already executing" },
             { [&] { return journal.complete("t2"); }, "consultation completion identity mismatch" },
             { [&] { return journal.discard_unstarted("t1"); }, "cannot discard a potentially executed turn" },
         }) {
        auto result = call();
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().to_string(), HasSubstr(message));
        EXPECT_EQ(on_disk(), executing);
    }
    MUST(journal.complete("t1"));
    EXPECT_EQ(journal.state().completed, std::vector<std::string> { "t1" });
    EXPECT_FALSE(journal.state().pending);

    // A restart reads back exactly what was written; a completed id is never begun again.
    auto state = journal.state();
    // Needed as a step of its own: `journal = open_journal()` would ask for the lock while the old
    // journal still held it.
    journal = ConsultationJournal(fs::path {}, {}, {}); // drops the owner lock
    auto reopened = open_journal();
    EXPECT_EQ(reopened.state(), state);
    // Appending a resolved id is accepted; `begin` is the point that refuses to run it again.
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
    // The image adds nothing to the reported text, and the two texts around it are joined by one
    // space.
    Message mixed { Role::User, { ContentBlock::text("zażółć"), ContentBlock::image({ 1, 2 }, "image/png"), ContentBlock::text("gęślą  ") }, std::nullopt };
    MUST(journal.append({ "t2", mixed, "openai", "{}", std::nullopt }));
    MUST(journal.begin("t1"));

    auto recovery = MUST(journal.abandon_unfinished("interrupted"));
    ASSERT_TRUE(recovery);
    ASSERT_EQ(recovery->dropped.size(), 2u);
    // Each run of whitespace becomes one space and the text is cut at 120 characters: " alpha
    // beta" is 11, which leaves 109 of the x's. The leading run keeps its one space, whereas the
    // trailing one in t2 is dropped.
    std::string expected_first = " alpha beta" + std::string(109, 'x');
    EXPECT_EQ(recovery->dropped[0], (DroppedInput { "t1", expected_first }));
    EXPECT_EQ(recovery->dropped[1], (DroppedInput { "t2", "zażółć gęślą" }));
    EXPECT_EQ(recovery->abandoned_pending, "t1");
    EXPECT_EQ(recovery->reason, "interrupted");
    // Only t1 is recorded as abandoned because only it had begun. The input of t2 is reported as
    // dropped, but its id is not marked as resolved.
    EXPECT_EQ(read_text(state_path), R"({"completed":[],"pending":null,"queued":[],"abandoned":["t1"]})");

    MUST(journal.append(typed("t1", "replayed")));
    // An abandoned id is refused at `begin` just as a completed one is.
    EXPECT_FALSE(journal.begin("t1"));
    // Only user input is reported; a message of another role gives an empty text.
    EXPECT_EQ(dropped_input_text({ Role::Assistant, { ContentBlock::text("hi") }, std::nullopt }), "");
}

TEST_F(JournalFixture, AFailedWriteRollsBackAndPutsTheJournalIntoRecovery)
{
    // The size limit holds for a whole process, so it is set in a child. Each check has its own
    // exit code, which the parent compares with 0.
    int status = palavo::testing::run_in_child([&] {
        auto journal = open_journal();
        MUST(journal.append(typed("t1", "small")));
        auto const before = on_disk();
        // Leaves a few dozen bytes of room after the existing journal, while the next line needs
        // over 4,096. The write therefore fails part of the way through, and the bytes already
        // written have to be taken back.
        if (!palavo::testing::limit_file_size(before.size() + 64))
            return 2;
        auto result = journal.append(typed("t2", std::string(4096, 'y')));
        if (result || result.error().to_string().find("consultation journal write uncertain") == std::string::npos)
            return 3;
        // The state in memory must not keep a turn that the disk does not hold, so t2 is gone from
        // the queue.
        if (journal.state().queued.size() != 1 || journal.recovery() != "consultation journal write uncertain")
            return 4;
        // After an uncertain write the journal refuses further changes, even one like this that
        // would have been valid.
        auto refused = journal.begin("t1");
        if (refused || refused.error().to_string() != "consultation requires recovery" || journal.state().pending)
            return 5;
        if (on_disk() != before || names_in(consultations) != std::set<std::string> { "c_1.journal", "c_1.lock" })
            return 6;
        // The first reason is kept; a later one does not replace it.
        journal.require_recovery("second reason");
        return journal.recovery() == "consultation journal write uncertain" ? 0 : 7;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(JournalFixture, AProcessKilledBeforeTheRenameLeavesTheOldStateAndAStrayTemporary)
{
    {
        // The inner scope releases the lock, so that the child can open the same consultation.
        auto journal = open_journal();
        MUST(journal.append(typed("t1", "kept")));
        MUST(journal.persist());
    }
    auto const before = on_disk();
    int status = palavo::testing::run_in_child([&] {
        auto journal = open_journal();
        MUST(journal.begin("t1"));
        // SIGKILL cannot be caught, so no destructor or cleanup runs. The new state has been
        // written to its temporary file but has not replaced the old one.
        journal.set_before_rename([] { ::raise(SIGKILL); });
        (void)journal.abandon_unfinished("restart");
        return 1;
    });
    EXPECT_EQ(status, 128 + SIGKILL);
    // The state file is still the persisted one, and the `begin` made before the kill survives as
    // a line of the journal.
    EXPECT_EQ(read_text(state_path), before.substr(0, before.find('|')));
    EXPECT_EQ(MUST(read_admission_state(state_path)).pending, "t1") << "the begun turn is still on record";
    // The temporary's name is the consultation id, a random version 4 UUID and `.tmp`. The id in
    // front is what lets an owner tell its own leftovers from those of others.
    std::regex temp(R"(c_1\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)");
    int strays = 0;
    for (auto const& name : names_in(consultations))
        strays += std::regex_match(name, temp);
    EXPECT_EQ(strays, 1);
    // Another consultation's temporary is its owner's to sweep.
    auto other = consultations / "c_2.0f8e3c2a-5b1d-4c7e-9a2b-3d4e5f607182.tmp";
    palavo::testing::write_file(other, "{}");
    EXPECT_EQ(open_journal().state().pending, "t1");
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
    // Asked by the same process, so the lock has to belong to the open file; a lock held per
    // process would be granted a second time.
    auto second = exclusive_owner(lock_path);
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error().to_string(), HasSubstr("consultation already owned or lock unavailable: "));
    // Held by another process as well.
    EXPECT_EQ(palavo::testing::run_in_child([&] { return exclusive_owner(lock_path) ? 1 : 0; }), 0);
    // Closing the descriptor releases the lock. The lock file itself stays and can be locked
    // again.
    first = UniqueFd {};
    EXPECT_TRUE(exclusive_owner(lock_path));

    auto outside = dir / "outside";
    MUST(write_new_file(outside, ""));
    // The target is an ordinary empty file that could be locked, so the refusal is due to the
    // link.
    fs::create_symlink(outside, consultations / "c_2.lock");
    auto linked = exclusive_owner(consultations / "c_2.lock");
    ASSERT_FALSE(linked);
    EXPECT_THAT(linked.error().to_string(), HasSubstr("consultation already owned or lock unavailable: "));
}

TEST_F(JournalFixture, AnUnreadableOrCorruptStateIsRefusedAndNeverOverwritten)
{
    auto outside = dir / "outside.json";
    // A valid state, so following the symlink would open without complaint and the case would not
    // be refused.
    MUST(write_new_file(outside, R"({"completed":[],"pending":null,"queued":[],"abandoned":[]})"));
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> plant;
        std::string message;
    };
    // A duplicate key counts as corrupt instead of letting one of the values win, and a missing
    // list is not taken as empty. The fifo has no writer, so a plain blocking open for reading
    // would hang there.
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
        // symlink_status looks at the link itself. Content is read back only for regular files,
        // since reading the fifo would block.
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

TEST_F(JournalFixture, ATurnAppendsALineAndLeavesTheStoredStateAsItIs)
{
    // A state file as earlier versions wrote it, with no journal beside it.
    AdmissionState old;
    old.completed = { "t0" };
    old.queued = { typed("t1", "first") };
    MUST(persist_json(state_path, admission_state_to_text(old)));
    auto journal = open_journal();
    EXPECT_EQ(journal.state(), old);

    // The first change writes the state whole once and starts the journal; later ones only append.
    MUST(journal.begin("t1"));
    // Read after the first change, so that the comparisons below start once the state has been
    // rewritten and its journal exists.
    auto const state_bytes = read_text(state_path);
    auto journal_bytes = read_text(journal_path());
    auto image = typed("t2", "look");
    image.input.content.push_back(ContentBlock::image({ 0, 7, 255 }, "image/png"));
    // Each entry is valid only after the ones before it: t2 cannot begin until t1 is completed.
    std::vector<std::function<Result<void>()>> const changes {
        [&] { return journal.complete("t1"); },
        [&] { return journal.append(image); },
        [&] { return journal.begin("t2"); },
        [&] { return journal.complete("t2"); },
        [&] { return journal.append(typed("t3", "third")); },
        [&] { return journal.discard_unstarted("t3"); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        MUST(changes[i]());
        EXPECT_EQ(read_text(state_path), state_bytes) << "change " << i;
        auto now = read_text(journal_path());
        // The earlier bytes must be an exact prefix of the new ones and exactly one newline may be
        // added, so a turn with image bytes is one line too.
        ASSERT_EQ(now.substr(0, journal_bytes.size()), journal_bytes) << "change " << i;
        EXPECT_EQ(std::count(now.begin() + std::ptrdiff_t(journal_bytes.size()), now.end(), '\n'), 1) << "change " << i;
        journal_bytes = now;
        // A reader without the lock sees the same state as the owner after each change, not only
        // after a whole write.
        EXPECT_EQ(MUST(read_admission_state(state_path)), journal.state()) << "change " << i;
    }
    EXPECT_EQ(journal.state().completed, (std::vector<std::string> { "t0", "t1", "t2" }));
    EXPECT_EQ(mode_of(journal_path()), 0600u);
    auto state = journal.state();
    journal = ConsultationJournal(fs::path {}, {}, {});
    EXPECT_EQ(open_journal().state(), state);
}

// A process killed after any acknowledged change, or inside the writing of
// the whole state (before either rename), leaves on disk what it last
// acknowledged, and the next owner carries on from there.
TEST_F(JournalFixture, AKillAtAnyStepLeavesWhatWasAcknowledged)
{
    auto image = typed("t2", "look");
    image.input.content.push_back(ContentBlock::image({ 1, 2, 3 }, "image/png"));
    // Each step takes the journal as an argument so that one list can run on the journal that is
    // never killed, on those in the children and on the reopened ones.
    std::vector<std::function<Result<void>(ConsultationJournal&)>> const steps {
        [](ConsultationJournal& j) { return j.append(typed("t1", "first")); },
        [&](ConsultationJournal& j) { return j.append(image); },
        [](ConsultationJournal& j) { return j.begin("t1"); },
        [](ConsultationJournal& j) { return j.complete("t1"); },
        [](ConsultationJournal& j) { return j.begin("t2"); },
        [](ConsultationJournal& j) { return j.persist(); },
        [](ConsultationJournal& j) { return j.complete("t2"); },
        [](ConsultationJournal& j) { return j.append(typed("t3", "third")); },
        [](ConsultationJournal& j) { return j.discard_unstarted("t3"); },
        [](ConsultationJournal& j) { return j.append(typed("t4", "fourth")); },
        [](ConsultationJournal& j) { return j.begin("t4"); },
        [](ConsultationJournal& j) -> Result<void> {
            TRY(j.abandon_unfinished("gone"));
            return {};
        },
        [](ConsultationJournal& j) { return j.append(typed("t5", "fifth")); },
    };
    // What each prefix of the steps leaves, from a journal that is never
    // killed, and which steps write the state whole (they rename).
    std::vector<AdmissionState> expected { AdmissionState {} };
    std::vector<bool> renames_in(steps.size(), false);
    {
        auto journal = open_journal();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // Set again for each step with `i` captured by value, so a rename is credited to the
            // step that caused it.
            journal.set_before_rename([&, i] { renames_in[i] = true; });
            MUST(steps[i](journal));
            expected.push_back(journal.state());
        }
    }
    EXPECT_EQ(std::count(renames_in.begin(), renames_in.end(), true), 2) << "the persist and the abandon";
    auto clear = [&] {
        // Removes the state, the journal, the lock and stray temporaries, so each combination
        // starts from nothing.
        for (auto const& name : names_in(consultations))
            if (name.starts_with("c_1."))
                fs::remove(consultations / name);
    };
    // Killed after k acknowledged steps (rename 0), or at the first or the
    // second rename of step k: before the state's, or between it and the journal's.
    for (std::size_t k = 0; k <= steps.size(); ++k) {
        for (int rename = 0; rename <= 2; ++rename) {
            // When k equals the number of steps there is no step k left to be interrupted.
            if (rename > 0 && k == steps.size())
                continue;
            SCOPED_TRACE(fmt::format("after {} steps, rename {}", k, rename));
            clear();
            int status = palavo::testing::run_in_child([&] {
                auto journal = open_journal();
                for (std::size_t i = 0; i < k; ++i)
                    MUST(steps[i](journal));
                if (rename == 0)
                    ::raise(SIGKILL);
                int seen = 0;
                // Counts the renames within step k alone, because it is set after the first k
                // steps have run. A step with fewer renames than asked for runs to its end and is
                // killed just after it.
                journal.set_before_rename([&] {
                    if (++seen == rename)
                        ::raise(SIGKILL);
                });
                (void)steps[k](journal);
                ::raise(SIGKILL);
                return 1;
            });
            ASSERT_EQ(status, 128 + SIGKILL);
            // Step k is on disk once acknowledged, or once its state's rename is done.
            auto held = rename == 0 || (renames_in[k] && rename == 1) ? k : k + 1;
            // Take the abandon, step 11 counted from zero. Killed before the first rename, the old
            // state stands and t4 is still pending, expected[11]. Killed before the second, the
            // new state is in place although its journal is not, and expected[12] is read. For a
            // step without a rename, both kills come after it was acknowledged.
            auto reopened = open_journal();
            EXPECT_EQ(reopened.state(), expected[held]);
            // Reading back is not enough: the next owner must also be able to make the next change
            // on what the kill left.
            if (held < steps.size()) {
                MUST(steps[held](reopened));
                EXPECT_EQ(reopened.state(), expected[held + 1]);
                EXPECT_EQ(MUST(read_admission_state(state_path)), expected[held + 1]);
            }
        }
    }
}

TEST_F(JournalFixture, ATornLastLineIsIgnoredAndCutOffByTheNextAppend)
{
    {
        auto journal = open_journal();
        MUST(journal.append(typed("t1", "first")));
        MUST(journal.begin("t1"));
    }
    auto const whole = read_text(journal_path());
    // Cut off inside the turn id and without a newline, as a crash in the middle of a write could
    // leave it. The missing newline is what marks the line as unfinished.
    std::string const torn = R"({"op":"complete","turn_id":"t)";
    {
        auto fd = MUST(open_regular_file(journal_path(), O_WRONLY | O_APPEND | O_CLOEXEC));
        MUST(write_all(fd.get(), torn));
    }
    // The reader skips the torn line, so t1 is still pending and still in the queue.
    auto read = MUST(read_admission_state(state_path));
    EXPECT_EQ(read.pending, "t1");
    EXPECT_EQ(read.queued.size(), 1u);
    {
        auto journal = open_journal();
        EXPECT_EQ(journal.state(), read);
        MUST(journal.complete("t1"));
    }
    auto const after = read_text(journal_path());
    // The fragment is cut off before the new line is written. Appending straight after it would
    // have merged the two into one unreadable line.
    EXPECT_EQ(after, whole + R"({"op":"complete","turn_id":"t1"})" + "\n");
    EXPECT_EQ(MUST(read_admission_state(state_path)).completed, std::vector<std::string> { "t1" });
}

TEST_F(JournalFixture, AJournalThatNamesAnotherStateIsNotApplied)
{
    {
        auto journal = open_journal();
        MUST(journal.append(typed("t1", "first")));
        MUST(journal.persist());
        // Leaves a journal line that only makes sense on top of the state persisted just before
        // it.
        MUST(journal.begin("t1"));
    }
    // Another state put in place (by hand, or the rename of a write whose new journal never came).
    AdmissionState other;
    other.completed = { "x" };
    MUST(persist_json(state_path, admission_state_to_text(other)));
    // The old journal says that t1 begins, but this state has no t1 queued. It is set aside
    // because it names a different state, which is not treated as corruption.
    EXPECT_EQ(MUST(read_admission_state(state_path)), other);
    auto journal = open_journal();
    EXPECT_EQ(journal.state(), other);
    MUST(journal.append(typed("t2", "second")));
    EXPECT_EQ(MUST(read_admission_state(state_path)).queued.size(), 1u) << "written whole: the old journal is gone";
    EXPECT_THAT(read_text(state_path), HasSubstr(R"("turn_id":"t2")"));
    auto const lines = read_text(journal_path());
    // The change itself went into the state file, so the new journal has only its opening line,
    // the one that ties it to that state.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
}

TEST_F(JournalFixture, AWholeJournalLineThatDoesNotApplyIsRefusedAndNothingIsOverwritten)
{
    {
        auto journal = open_journal();
        MUST(journal.append(typed("t1", "first")));
    }
    auto const base = read_text(journal_path());
    // These lines end in a newline, so they count as fully written. Skipping one as if it were
    // torn would silently lose an acknowledged change; opening is refused instead, even for the
    // unfinished JSON of the last case.
    struct Case {
        std::string line;
        std::string message;
    } const cases[] = {
        { "{\"op\":\"begin\",\"turn_id\":\"t9\"}", "journal line 3: consultation execution is not the admitted front" },
        { "{\"op\":\"complete\",\"turn_id\":\"t1\"}", "journal line 3: consultation completion identity mismatch" },
        { "{\"op\":\"rename\",\"turn_id\":\"t1\"}", "journal line 3: unknown change `rename`" },
        { "{\"op\":\"begin\"}", "journal line 3: missing field `turn_id`" },
        { "{\"op\":\"append\",\"item\":{}}", "journal line 3: missing field `turn_id`" },
        { "[1,2", "journal line 3: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        fs::remove(journal_path());
        MUST(write_new_file(journal_path(), base + c.line + "\n"));
        auto bytes = on_disk();
        auto opened = ConsultationJournal::open(state_path, MUST(exclusive_owner(consultations / "c_1.lock")));
        ASSERT_FALSE(opened);
        EXPECT_THAT(opened.error().to_string(), HasSubstr("corrupt consultation admission state"));
        EXPECT_THAT(opened.error().to_string(), HasSubstr(c.message));
        // Refusing must not repair or truncate anything, so the bytes stay available for
        // inspection.
        EXPECT_EQ(on_disk(), bytes);
    }
}

// Image bytes are spliced into the text; the file must read back the same
// state, whatever the texts around them hold.
TEST(ConsultationStateText, QueuedImagesReadBackUnchanged)
{
    AdmissionState state;
    state.completed = { "t0" };
    auto first = typed("t1", "look");
    first.input.content.push_back(ContentBlock::image({ 0, 7, 255 }, "image/png"));
    // An image without bytes has to come back as an empty image and be written as [], not be left
    // out.
    first.input.content.push_back(ContentBlock::image({}, "image/gif"));
    // These texts look like markers that splicing might search for, one of them with its quotes.
    // They have to come back as ordinary text and must not attract the bytes of an image.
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
    // MUST requires the call to succeed, so this is success with no value: nothing retained. The
    // id with a slash below is an error instead, since it could not be a plain file name.
    EXPECT_FALSE(MUST(inspect_retained_input(store, "c_1")));
    EXPECT_EQ(names_in(store.threads_dir()), before) << "a fresh root gets no consultations folder";
    EXPECT_FALSE(inspect_retained_input(store, "a/b"));

    auto consultations = MUST(consultation_directory(store));
    EXPECT_FALSE(MUST(inspect_retained_input(store, "c_1"))) << "no state file";
    {
        // Starts from an empty state without reading the disk. The scope ends the journal and its
        // lock before the queue is inspected.
        ConsultationJournal journal(consultations / "c_1.json", {}, MUST(exclusive_owner(consultations / "c_1.lock")));
        MUST(journal.append(typed("t1", "one")));
        MUST(journal.append(typed("t2", "two")));
        MUST(journal.begin("t1"));
    }
    auto snapshot = MUST(inspect_retained_input(store, "c_1"));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->consultation_id, "c_1");
    EXPECT_EQ(snapshot->pending, "t1");
    // A begun turn stays at the front of the queue until it is completed, so t1 is counted as an
    // input and is also named as pending.
    ASSERT_EQ(snapshot->inputs.size(), 2u);
    EXPECT_EQ(snapshot->inputs[1].turn_id, "t2");
    EXPECT_EQ(snapshot->inputs[1].provider_name, "openai");

    // Writes the state file directly because the journal's own checks would not let its queue get
    // into these conditions.
    auto plant = [&](AdmissionState const& state) {
        fs::remove(consultations / "c_2.json");
        MUST(write_new_file(consultations / "c_2.json", admission_state_to_text(state)));
    };
    // Each state is well-formed JSON but breaks one rule: an id queued twice, an id both completed
    // and queued, an assistant message, a tool call in a user message, a pending turn behind
    // another one, and a pending turn that is already completed and no longer queued.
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
