/*
 * Tests how an archived transcript and its chain of revision rows are read, extended and refused.
 * The original .txt counts as revision 0 and stays as it was; edits and navigations become
 * numbered rows in a file beside it, and a writer must name the head revision it saw. Table tests
 * build rows in memory and parse them with archived_document_from, while the others work on real
 * files in a temporary archive. The last tests fork processes that stop or kill themselves at
 * named steps of a commit, which shows the locking and the state left by a crash.
 */
#include <palavo/base/crypto.h>
#include <palavo/state/archived_document.h>
#include <palavo/state/daily_archive.h>
#include <palavo/testing/entries_starting_with.h>
#include <palavo/testing/enum_names.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace palavo;
using namespace palavo::state;
using palavo::testing::TempDir;
using P = ArchiveRevisionProvenance;

namespace {

// A fresh archive with one transcript and no chain yet. The members are initialized in declaration
// order and each path builds on an earlier one, so their order matters.
struct Archive {
    TempDir dir;
    fs::path root = dir / "transcriptions";
    fs::path day = root / "2026-12-16";
    fs::path txt = day / "120000_hello_raw.txt";
    // The chain's name is the transcript's full name, extension included, plus a suffix.
    fs::path chain = day / "120000_hello_raw.txt.revisions.jsonl";

    Archive()
    {
        fs::create_directories(day);
        palavo::testing::write_file(txt, "hello world");
    }
    // The head is the revision the caller believes to be current; a commit with an outdated one is
    // refused as stale.
    Result<ArchiveRevision> commit(std::string const& text, std::uint64_t head, P provenance = P::UserEdit)
    {
        return commit_archived_revision(txt, text, head, provenance, std::nullopt, root);
    }
    Result<ArchivedDocument> read() { return read_archived_document(txt, root); }
};

// Builds a row that follows directly on its predecessor: row 1 has source 0, the original. The
// default digest is that of "orig", so such rows only fit a document whose transcript is exactly
// that text.
ArchiveRevision row(std::uint64_t n, P provenance, std::string text, std::optional<std::uint64_t> restored = {},
    bool precedes = false, std::string digest = evidence_digest("orig"))
{
    ArchiveRevision r;
    r.revision = n;
    r.source_revision = n - 1;
    r.provenance = provenance;
    r.rendered_text = std::move(text);
    r.receipt_id = "archive-x";
    r.emitted_at = "2026-12-16T00:00:00+00:00";
    r.evidence_sha256 = std::move(digest);
    r.restored_revision = restored;
    r.precedes_original = precedes;
    return r;
}

// Every row gets its newline, since a last line without one counts as torn and is not read.
std::string chain_of(std::vector<ArchiveRevision> const& rows)
{
    std::string out;
    for (auto const& r : rows)
        out += r.to_json_line() + "\n";
    return out;
}

std::vector<std::uint64_t> revisions(ArchiveTimeline const& timeline)
{
    std::vector<std::uint64_t> out;
    for (auto const& step : timeline.steps)
        out.push_back(step.revision);
    return out;
}

} // namespace

TEST(ArchivedDocument, ProvenanceNamesReadBack)
{
    palavo::testing::expect_names_both_ways<P>({ { P::UserEdit, "user-edit" }, { P::Formatter, "formatter" },
                                                   { P::Retranscribe, "retranscribe" }, { P::Restore, "restore" },
                                                   { P::Navigate, "navigate" }, { P::Transcript, "transcript" } },
        [](P p) { return as_str(p); }, provenance_from_str);
    // The two directions treat bad input differently: writing falls back to "user-edit" for the
    // value 6, while reading gives nothing for a near miss in case, separator or spacing.
    EXPECT_EQ(as_str(P(6)), "user-edit");
    for (auto text : { "", "user_edit", "UserEdit", "User-Edit", "formatters", " restore" })
        EXPECT_EQ(provenance_from_str(text), std::nullopt) << text;
}

TEST(ArchivedDocument, RowFormatAndEvidenceDigest)
{
    Archive a;
    auto doc = a.read();
    ASSERT_TRUE(doc) << doc.error().to_string();
    EXPECT_EQ(doc->head_revision(), 0u);
    EXPECT_EQ(doc->head_text(), "hello world");

    auto written = commit_archived_revision(a.txt, "hello there", 0, P::Formatter, "gpt", a.root);
    ASSERT_TRUE(written) << written.error().to_string();
    auto line = palavo::testing::read_file(a.chain);
    // The digest is compared with the output of an outside tool, so the test does not rely on the
    // library's own hashing. The first 64 characters are the hex digest; the file name follows.
    auto sha = palavo::testing::run_process({ "sha256sum", a.txt.string() });
    EXPECT_EQ(written->evidence_sha256, sha.out.substr(0, 64));
    // The prefix also pins the order of the keys, with the schema first.
    EXPECT_TRUE(line.starts_with(R"({"schema":"palavo.archive-revision.v1","revision":1,"source_revision":0,"provenance":"formatter","rendered_text":"hello there","receipt_id":"archive-formatter-)"))
        << line;
    EXPECT_NE(line.find(R"(,"detail":"gpt"})"), std::string::npos);
    // A false flag is left out of the row, not written as false.
    EXPECT_EQ(line.find("precedes_original"), std::string::npos);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(written->emitted_at.substr(written->emitted_at.size() - 6), "+00:00");
    EXPECT_TRUE(written->receipt_id.size() == std::string("archive-formatter-").size() + 36);
}

// Steps are the versions a user can move through; navigation rows only move the selection and are
// no steps themselves. In the undo case rows 1 and 2 give steps 0, 1, 2, row 3 selects 1, and the
// edit in row 4 drops step 2 and adds itself, leaving 0, 1, 4. A navigation with no target or an
// unknown one leaves the selection alone. Rows marked as preceding the original are placed before
// step 0.
TEST(ArchivedDocument, TimelineTable)
{
    struct Case {
        char const* name;
        std::vector<ArchiveRevision> rows;
        std::vector<std::uint64_t> steps;
        std::uint64_t selected;
    } cases[] = {
        { "no rows", {}, { 0 }, 0 },
        { "undo then new edit discards the undone",
            { row(1, P::UserEdit, "a"), row(2, P::Formatter, "b"), row(3, P::Navigate, "a", 1), row(4, P::UserEdit, "c") },
            { 0, 1, 4 }, 4 },
        { "navigate to the original", { row(1, P::Navigate, "orig", 0) }, { 0 }, 0 },
        { "navigate without a target", { row(1, P::UserEdit, "a"), row(2, P::Navigate, "x") }, { 0, 1 }, 1 },
        { "navigate to a missing step", { row(1, P::UserEdit, "a"), row(2, P::Navigate, "x", 7) }, { 0, 1 }, 1 },
        { "versions before the original",
            { row(1, P::Transcript, "a", {}, true), row(2, P::Transcript, "b", {}, true), row(3, P::Transcript, "c") },
            { 1, 2, 0, 3 }, 3 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = archived_document_from("orig", chain_of(c.rows), "x.txt");
        ASSERT_TRUE(doc) << doc.error().to_string();
        auto timeline = doc->timeline();
        EXPECT_EQ(revisions(timeline), c.steps);
        EXPECT_EQ(timeline.selected_revision(), c.selected);
        // The text must come from the selected step: the ignored navigation rows carry "x", which
        // must not show up.
        EXPECT_EQ(timeline.selected().rendered_text, *doc->text_at(c.selected));
    }
}

TEST(ArchivedDocument, ReadRefusals)
{
    struct Case {
        char const* name;
        std::string text;
        std::string chain;
        // The number in a "corrupt revision" message counts rows from 0, so a bad second line is
        // reported as 1. The order error comes from a jump from row 1 to row 3, and the changed
        // transcript is noticed because the rows hold the digest of "orig" while the text is
        // "orig!".
        char const* error;
    } cases[] = {
        { "out of order", "orig", chain_of({ row(1, P::UserEdit, "a") }) + row(3, P::UserEdit, "b").to_json_line() + "\n",
            "revision chain out of order in x.txt" },
        { "corrupt row", "orig", chain_of({ row(1, P::UserEdit, "a") }) + "{\"schema\":1}\n", "corrupt revision 1 in x.txt" },
        { "not JSON", "orig", "nope\n", "corrupt revision 0 in x.txt" },
        { "text edited under the chain", "orig!", chain_of({ row(1, P::UserEdit, "a") }),
            "archived transcript changed under its revision chain: x.txt" },
        { "transcript not UTF-8", "\xff", "", "archived transcript is not UTF-8: x.txt" },
    };
    for (auto const& c : cases) {
        auto doc = archived_document_from(c.text, c.chain, "x.txt");
        ASSERT_FALSE(doc) << c.name;
        EXPECT_EQ(doc.error().to_string(), c.error) << c.name;
    }
    // A torn last row is not part of the chain.
    auto torn = archived_document_from("orig", chain_of({ row(1, P::UserEdit, "a") }) + "{\"sch", "x.txt");
    // The good first row survives; the unfinished line after it has no newline and is dropped
    // without an error.
    ASSERT_TRUE(torn);
    EXPECT_EQ(torn->rows.size(), 1u);
}

TEST(ArchivedDocument, ARowsWrittenFormAndWhichRowsRead)
{
    // Every optional field is set here, to pin its place in the line; the plain row below shows
    // that unset ones are left out. Non-ASCII text is written as UTF-8 and not as an escape.
    auto full = row(4, P::Restore, "b\u00e9", 2, true, "ab12");
    full.detail = "from the menu";
    EXPECT_EQ(full.to_json_line(),
        R"({"schema":"palavo.archive-revision.v1","revision":4,"source_revision":3,"provenance":"restore","rendered_text":"bé",)"
        R"("receipt_id":"archive-x","emitted_at":"2026-12-16T00:00:00+00:00","evidence_sha256":"ab12","restored_revision":2,)"
        R"("detail":"from the menu","precedes_original":true})");
    auto const plain = row(1, P::UserEdit, "a").to_json_line();
    EXPECT_EQ(plain,
        R"({"schema":"palavo.archive-revision.v1","revision":1,"source_revision":0,"provenance":"user-edit","rendered_text":"a",)"
        R"("receipt_id":"archive-x","emitted_at":"2026-12-16T00:00:00+00:00","evidence_sha256":")"
            + evidence_digest("orig") + R"("})");

    // Each edit of the plain row; an empty error: the chain reads.
    struct Case {
        std::string_view from;
        std::string_view to;
        std::string_view error;
    };
    // For the optional fields, null reads like a missing key while a wrong type is refused.
    // Unknown keys are ignored. A missing required key, a negative revision, an unknown provenance
    // name or another schema makes the row corrupt.
    Case const cases[] = {
        { R"("}$)", R"(","restored_revision":null})", "" },
        { R"("}$)", R"(","restored_revision":"1"})", "corrupt revision 0 in x.txt" },
        { R"("}$)", R"(","detail":null})", "" },
        { R"("}$)", R"(","detail":7})", "corrupt revision 0 in x.txt" },
        { R"("}$)", R"(","precedes_original":false})", "" },
        { R"("}$)", R"(","precedes_original":null})", "" },
        { R"("}$)", R"(","precedes_original":1})", "corrupt revision 0 in x.txt" },
        { R"("}$)", R"(","other":1})", "" },
        { R"("receipt_id":"archive-x",)", "", "corrupt revision 0 in x.txt" },
        { R"("revision":1,)", R"("revision":-1,)", "corrupt revision 0 in x.txt" },
        { R"("user-edit")", R"("user_edit")", "corrupt revision 0 in x.txt" },
        { R"(archive-revision.v1)", R"(archive-revision.v2)", "corrupt revision 0 in x.txt" },
        { R"("rendered_text":"a")", R"("rendered_text":["a"])", "corrupt revision 0 in x.txt" },
    };
    for (auto const& c : cases) {
        // The added "$" marks the end of the line, so a pattern ending in it matches only the
        // closing quote and brace and can add a field there. With "other", the end "} becomes
        // ","other":1}. Edits made elsewhere leave the marker in place, and it is removed before
        // parsing.
        auto line = plain + "$";
        line = palavo::testing::replaced(line, c.from, c.to);
        if (line.ends_with('$'))
            line.pop_back();
        auto doc = archived_document_from("orig", line + "\n", "x.txt");
        EXPECT_EQ(doc ? std::string() : doc.error().to_string(), c.error) << c.to;
    }
}

TEST(ArchivedDocument, WriteRules)
{
    Archive a;
    auto original = palavo::testing::read_file(a.txt);
    EXPECT_EQ(a.commit("  \n", 0).error().to_string(), "A transcript revision cannot be empty");
    EXPECT_EQ(a.commit("x", 0, P::Navigate).error().to_string(),
        "a navigation names the version it selects; a live document enters by admission");
    EXPECT_EQ(admit_live_revision(a.txt, 0, "x", P::Navigate, {}, false, a.root).error().to_string(),
        "a live navigation is admitted as a navigation");
    // None of the refused calls may leave an empty chain file behind.
    EXPECT_FALSE(fs::exists(a.chain));

    // A user edit must change the text, but a formatter run with the same text is recorded and
    // becomes revision 1. That makes the next commit against head 0 stale.
    EXPECT_EQ(a.commit("hello world", 0).error().to_string(), "the revision does not change the transcript");
    ASSERT_TRUE(a.commit("hello world", 0, P::Formatter));
    EXPECT_EQ(a.commit("second", 0).error().to_string(), "stale archived transcript revision: current 1, requested 0");
    ASSERT_TRUE(a.commit("second", 1));

    // The arguments are the expected head and then the target: version 2 is already selected, and
    // 3 does not exist yet.
    EXPECT_EQ(navigate_archived_revision(a.txt, 2, 2, a.root).error().to_string(), "the selected version is already shown");
    EXPECT_EQ(navigate_archived_revision(a.txt, 2, 3, a.root).error().to_string(),
        "selected version is not in this transcript's history");
    // Going back adds a row instead of removing any: it becomes revision 3, repeats the text of
    // the original and names 0 as the version restored.
    auto back = navigate_archived_revision(a.txt, 2, 0, a.root);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rendered_text, "hello world");
    EXPECT_EQ(back->restored_revision, 0u);
    // The call names the correct head, 3, so the refusal is due to the flag alone: the chain
    // already holds ordinary revisions.
    EXPECT_EQ(admit_live_revision(a.txt, 3, "early", P::Transcript, {}, true, a.root).error().to_string(),
        "a version before the original can only lead an unrevised chain");
    auto doc = a.read();
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->head_revision(), 3u);
    EXPECT_EQ(doc->head_text(), "hello world");
    EXPECT_EQ(palavo::testing::read_file(a.txt), original);
}

TEST(ArchivedDocument, ARevisionTheReaderWouldRefuseIsNotWritten)
{
    Archive a;
    // The text alone is as long as the read limit, so the row with its other fields must exceed
    // it. Writing it would leave a chain that can no longer be read.
    auto huge = a.commit(std::string(daily_archive::chain_read_limit, 'a'), 0);
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().is(ErrorKind::too_large)) << huge.error().to_string();
    EXPECT_TRUE(huge.error().to_string().starts_with("the revision would grow the revision chain to ")) << huge.error().to_string();
    EXPECT_FALSE(fs::exists(a.chain));
    // The document stays readable and writable.
    ASSERT_TRUE(a.read());
    // Head 0 is still accepted, so the refused commit did not use up a revision number.
    ASSERT_TRUE(a.commit("second", 0));
    EXPECT_EQ(a.read()->head_text(), "second");
}

// Reading only skips a torn tail. The next commit moves those bytes unchanged to a file of their
// own and puts its row after the last whole one.
TEST(ArchivedDocument, TornTailIsSetAsideByTheNextCommit)
{
    Archive a;
    ASSERT_TRUE(a.commit("one", 0));
    std::string tail = R"({"schema":"palavo.archive-revision.v1","revi)";
    {
        auto chain = palavo::testing::read_file(a.chain);
        palavo::testing::write_file(a.chain, chain + tail);
    }
    auto doc = a.read();
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->head_revision(), 1u);
    ASSERT_TRUE(a.commit("two", 1));
    auto torn = palavo::testing::entries_starting_with(a.day, "120000_hello_raw.txt.revisions.jsonl.torn-");
    ASSERT_EQ(torn.size(), 1u);
    EXPECT_EQ(palavo::testing::read_file(torn[0]), tail);
    auto after = a.read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->head_revision(), 2u);
    // The acknowledged part now covers the whole file, so no torn bytes are left in the chain.
    EXPECT_EQ(after->acknowledged_length, fs::file_size(a.chain));
}

TEST(ArchivedDocument, AdmissionRefusals)
{
    Archive a;
    palavo::testing::write_file(a.day / "notes.md", "x");
    palavo::testing::write_file(a.dir / "outside.txt", "x");
    palavo::testing::write_file(a.root / "top.txt", "x");
    fs::create_directory(a.dir / "real-day");
    palavo::testing::write_file(a.dir / "real-day" / "y.txt", "x");
    // The file behind this link is an ordinary one, so only the linked day folder can be the
    // reason for the refusal.
    fs::create_directory_symlink(a.dir / "real-day", a.root / "linked-day");
    struct Case {
        fs::path path;
        std::string error;
    } cases[] = {
        { a.day / "notes.md", "not an archived transcript: " + (a.day / "notes.md").string() },
        { a.dir / "outside.txt", "not an archived transcript: " + (a.dir / "outside.txt").string() },
        { a.day / "missing.txt", "archived transcript missing: " + (a.day / "missing.txt").string() },
        { a.root / "top.txt", "archive needs parent" },
        { a.root / "linked-day" / "y.txt", "not an archived transcript: " + (a.root / "linked-day" / "y.txt").string() },
    };
    for (auto const& c : cases) {
        auto pin = admit_archived_transcript(c.path, a.root);
        ASSERT_FALSE(pin) << c.path;
        EXPECT_EQ(pin.error().to_string(), c.error);
    }
    // The same content under a new inode is another file.
    auto pin = admit_archived_transcript(a.txt, a.root);
    ASSERT_TRUE(pin);
    // Renaming keeps the old file and its inode alive, so the new file cannot be given the same
    // inode number and the change is certain to be visible.
    fs::rename(a.txt, a.day / "old.txt");
    palavo::testing::write_file(a.txt, "hello world");
    EXPECT_EQ(pin->ensure_admitted().error().to_string(), "raw archive source changed after admission: " + a.txt.string());
}

namespace {
// Set only in forked children, so the parent's own commits are not interrupted.
std::string stop_at;
// The process freezes in the middle of the commit with its lock still held, and the parent can see
// this through waitpid.
void stop_at_step(std::string_view step)
{
    if (step == stop_at)
        ::raise(SIGSTOP);
}
// SIGKILL cannot be caught, so no destructor or cleanup runs, as in a real crash.
void kill_at_step(std::string_view step)
{
    if (step == stop_at)
        ::raise(SIGKILL);
}
} // namespace

TEST(ArchivedDocument, AWriterStoppedUnderTheLockBlocksOthersUntilKilled)
{
    Archive a;
    pid_t stopped = ::fork();
    ASSERT_GE(stopped, 0);
    if (stopped == 0) {
        stop_at = "chain flushed";
        daily_archive::set_fault_point(stop_at_step);
        (void)a.commit("first", 0);
        ::_exit(0);
    }
    int status = 0;
    // WUNTRACED makes waitpid return for a stopped child as well. Once it does, the child is known
    // to be at the step, and the other two processes can be started.
    ASSERT_EQ(::waitpid(stopped, &status, WUNTRACED), stopped);
    ASSERT_TRUE(WIFSTOPPED(status));

    pid_t writer = ::fork();
    if (writer == 0)
        ::_exit(a.commit("second", 0) ? 0 : 1);
    pid_t reader = ::fork();
    if (reader == 0)
        ::_exit(a.read() ? 0 : 1);
    // Gives both children time to reach the lock. With WNOHANG a result of 0 means the child is
    // still running, so each must be waiting and not finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "writer went past the lock";
    EXPECT_EQ(::waitpid(reader, &status, WNOHANG), 0) << "reader went past the lock";

    ::kill(stopped, SIGKILL);
    ASSERT_EQ(::waitpid(stopped, &status, 0), stopped);
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto doc = a.read();
    ASSERT_TRUE(doc);
    // The writer that was killed had passed "chain flushed", yet its row is not in the chain. The
    // waiting writer therefore still finds head 0 and its commit becomes the only row.
    ASSERT_EQ(doc->rows.size(), 1u);
    EXPECT_EQ(doc->rows[0].rendered_text, "second");
}

TEST(ArchivedDocument, CrashMidWriteLeavesTheOldChainOrOneWholeRowMore)
{
    // Each step is tried on a new archive whose chain has one whole row and a torn tail, so the
    // commit also has the tail to set aside.
    for (char const* step : { "torn tail published", "chain flushed" }) {
        SCOPED_TRACE(step);
        Archive a;
        ASSERT_TRUE(a.commit("one", 0));
        auto before = palavo::testing::read_file(a.chain) + "{\"torn";
        palavo::testing::write_file(a.chain, before);
        pid_t pid = ::fork();
        if (pid == 0) {
            stop_at = step;
            daily_archive::set_fault_point(kill_at_step);
            (void)a.commit("two", 1);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that never reached the step would exit normally and fail here, so a renamed step
        // cannot make the test pass by accident.
        ASSERT_TRUE(WIFSIGNALED(status));
        // At both steps the chain still has its old bytes, the torn tail included: neither the
        // move of the tail nor the new row is visible yet.
        EXPECT_EQ(palavo::testing::read_file(a.chain), before);
        auto doc = a.read();
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->head_revision(), 1u);
        // The same commit succeeds afterwards, so whatever the dead writer left behind does not
        // block the next one.
        ASSERT_TRUE(a.commit("two", 1));
    }
}

// Four writers race for the head while a fifth process reads. Each child reports through its exit
// code: 2 and 5 are failed reads, 3 is an unexpected commit error and 4 means the attempts ran
// out.
TEST(ArchivedDocument, ConcurrentWritersGetConsecutiveRowsAndReadersNeverFail)
{
    Archive a;
    std::vector<pid_t> children;
    for (int w = 0; w < 4; ++w) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int written = 0;
            // Losing the race is normal: the writer reads the new head and tries again with the
            // same text. The bound of 5000 attempts ends the loop if no progress is made.
            for (int attempt = 0; written < 50 && attempt < 5000; ++attempt) {
                auto doc = a.read();
                if (!doc)
                    ::_exit(2);
                auto r = a.commit(fmt::format("w{} n{}", w, written), doc->head_revision());
                if (r)
                    ++written;
                else if (!r.error().message().starts_with("stale archived transcript revision"))
                    ::_exit(3);
            }
            ::_exit(written == 50 ? 0 : 4);
        }
        children.push_back(pid);
    }
    pid_t reader = ::fork();
    if (reader == 0) {
        for (int i = 0; i < 200; ++i)
            if (!a.read())
                ::_exit(5);
        ::_exit(0);
    }
    children.push_back(reader);
    for (auto pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid << " status " << status;
    }
    auto doc = a.read();
    ASSERT_TRUE(doc);
    // Four writers with 50 rows each make 200, so no accepted commit was lost or overwritten. As
    // reading refuses a gap in the numbers, the rows are consecutive too.
    EXPECT_EQ(doc->rows.size(), 200u);
}
