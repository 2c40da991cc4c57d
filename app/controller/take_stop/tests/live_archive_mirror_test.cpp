/*
 * Replays live document histories into an archived transcript on disk and checks which rows the
 * mirror writes, and when it refuses. Each test creates an Archive with one original text, takes a
 * mirror from it and syncs a list of versions together with the index of the selected one; the
 * results are then read back from disk. The mirror remembers the archive revision of each version
 * and the head it last wrote, so repeated syncs must go through the same object. A head that moved
 * by other hands ends the mirroring, and the last test drives the same behaviour through the slot
 * that holds a mirror for one session.
 */
#include <palavo/take_stop/live_archive_mirror.h>

#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

using namespace palavo;
using namespace palavo::controller;
using palavo::testing::TempDir;
using P = state::ArchiveRevisionProvenance;
using Version = presentation::DocumentVersionStep;

namespace {

// The emission time is constant, so versions built here differ just by provenance, text, receipt
// and detail.
Version version(std::string provenance, std::string text, std::string receipt, std::optional<std::string> detail = std::nullopt)
{
    Version v;
    v.provenance = std::move(provenance);
    v.rendered_text = std::move(text);
    v.receipt_id = std::move(receipt);
    v.emitted_at = "2026-12-16T12:00:00Z";
    v.detail = std::move(detail);
    return v;
}

// The members build on each other in declaration order (dir, root, day, txt), so reordering them
// would use a path before it is initialised. Being first, dir is also destroyed last.
struct Archive {
    TempDir dir;
    fs::path root = dir / "transcriptions";
    fs::path day = root / "2026-12-16";
    fs::path txt = day / "120000_hello-world_raw.txt";

    explicit Archive(std::string const& original = "hello world")
    {
        fs::create_directories(day);
        palavo::testing::write_file(txt, original);
    }
    // The seed is the index of the live version that the archived original corresponds to: 0 for
    // raw, 1 when the file already holds the formatted text. Each call returns a new mirror that
    // knows nothing of an earlier one's work.
    LiveArchiveMirror mirror(std::size_t seed = 0) { return LiveArchiveMirror("take-0001-abcdef", txt, seed, root); }
    // Reads from disk, so the checks see what was really saved and not the mirror's own memory.
    // The error is evaluated only if the read failed, and an empty document is then returned.
    state::ArchivedDocument read()
    {
        auto doc = state::read_archived_document(txt, root);
        EXPECT_TRUE(doc) << doc.error().to_string();
        return doc ? *doc : state::ArchivedDocument {};
    }
};

Version const raw = version("raw", "hello world", "r-raw");
Version const formatted = version("formatter", "Hello, world.", "r-fmt", "smart");
Version const edited = version("user-edit", "Hello, world!", "r-edit");

} // namespace

TEST(LiveArchiveMirror, FirstSyncSeedsTheOriginalAndAdmitsTheFormatterVersion)
{
    Archive a;
    auto mirror = a.mirror(0);
    // The second argument is the index of the selected version, here formatted.
    ASSERT_TRUE(mirror.sync({ raw, formatted }, 1));
    auto doc = a.read();
    // The original has no row of its own. It is revision 0, and the first committed row is
    // revision 1.
    ASSERT_EQ(doc.rows.size(), 1u);
    EXPECT_EQ(doc.rows[0].revision, 1u);
    EXPECT_EQ(doc.rows[0].provenance, P::Formatter);
    EXPECT_EQ(doc.rows[0].detail, "smart");
    EXPECT_EQ(doc.rows[0].rendered_text, "Hello, world.");
    EXPECT_EQ(doc.timeline().selected_revision(), 1u);
    ASSERT_EQ(mirror.mirrored().size(), 2u);
    // Each entry pairs a live version with its archive revision: raw is the original, 0, and
    // formatted is row 1.
    EXPECT_EQ(mirror.mirrored()[0].second, 0u);
    EXPECT_EQ(mirror.mirrored()[1].second, 1u);

    // The same history again changes nothing.
    ASSERT_TRUE(mirror.sync({ raw, formatted }, 1));
    EXPECT_EQ(a.read().rows.size(), 1u);

    // An undo is one navigation row, and the head follows it.
    ASSERT_TRUE(mirror.sync({ raw, formatted }, 0));
    doc = a.read();
    ASSERT_EQ(doc.rows.size(), 2u);
    EXPECT_EQ(doc.rows[1].provenance, P::Navigate);
    EXPECT_EQ(doc.rows[1].restored_revision, 0u);
    EXPECT_EQ(doc.head_text(), "hello world");
    // The head counts rows, navigation included, so it advances to 2 even though the text shown is
    // that of revision 0.
    EXPECT_EQ(mirror.head(), 2u);
}

TEST(LiveArchiveMirror, VersionsBeforeTheSeedPrecedeTheOriginal)
{
    Archive a("Hello, world.");
    auto mirror = a.mirror(1);
    // With seed 1 the file's text stands for formatted. The earlier raw version is added as a row
    // flagged precedes_original, and edited follows as an ordinary row.
    ASSERT_TRUE(mirror.sync({ raw, formatted, edited }, 2));
    auto doc = a.read();
    ASSERT_EQ(doc.rows.size(), 2u);
    EXPECT_TRUE(doc.rows[0].precedes_original);
    EXPECT_EQ(doc.rows[0].provenance, P::Transcript);
    EXPECT_FALSE(doc.rows[1].precedes_original);
    EXPECT_EQ(doc.rows[1].provenance, P::UserEdit);
    auto timeline = doc.timeline();
    // The timeline puts the flagged row in front of the original: raw, original, edited. The row
    // order on disk alone would not show this.
    ASSERT_EQ(timeline.steps.size(), 3u);
    EXPECT_EQ(timeline.steps[1].provenance, "original");
    EXPECT_EQ(timeline.selected().rendered_text, "Hello, world!");
}

TEST(LiveArchiveMirror, DivergingVersionsNavigateBackAndAdmitTheRest)
{
    Archive a;
    auto mirror = a.mirror(0);
    ASSERT_TRUE(mirror.sync({ raw, formatted, edited }, 2));
    // The user went back to the formatter version and edited differently.
    auto other = version("user-edit", "Hello there, world.", "r-edit-2");
    ASSERT_TRUE(mirror.sync({ raw, formatted, other }, 2));
    auto doc = a.read();
    // Rows 1 and 2 come from the first sync (formatted, edited). The second adds a navigation back
    // to revision 1, the last version both histories share, and then the new edit as row 4.
    ASSERT_EQ(doc.rows.size(), 4u);
    EXPECT_EQ(doc.rows[2].provenance, P::Navigate);
    EXPECT_EQ(doc.rows[2].restored_revision, 1u);
    EXPECT_EQ(doc.rows[3].rendered_text, "Hello there, world.");
    auto timeline = doc.timeline();
    // Four different texts are archived, but the timeline has three steps: the edit that was left
    // behind is no longer on the selected line.
    ASSERT_EQ(timeline.steps.size(), 3u);
    EXPECT_EQ(timeline.selected().rendered_text, "Hello there, world.");
    EXPECT_EQ(mirror.mirrored().back().first, StepKey::of(other));
    EXPECT_EQ(mirror.head(), 4u);
}

TEST(LiveArchiveMirror, ARowFromOutsideStopsTheMirrorForGood)
{
    Archive a;
    auto mirror = a.mirror(0);
    ASSERT_TRUE(mirror.sync({ raw, formatted }, 1));
    // Commits past the mirror. The 1 matches the current head, so the archive accepts the row and
    // the head moves to 2 while the mirror still expects 1.
    ASSERT_TRUE(state::commit_archived_revision(a.txt, "someone else", 1, P::UserEdit, std::nullopt, a.root));

    auto first = mirror.sync({ raw, formatted, edited }, 2);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().to_string(), "the archived history of this take changed outside the live take (head 2 instead of 1)");
    EXPECT_EQ(mirror.refusal(), ArchiveRefusal::ArchiveChangedOutside);
    // The first refusal is kept: a later sync reports the stored reason instead of comparing heads
    // again, and writes nothing.
    auto again = mirror.sync({ raw, formatted, edited }, 2);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "live history is no longer mirrored to the archive: archive_changed_outside");
    EXPECT_EQ(a.read().rows.size(), 2u);
}

TEST(LiveArchiveMirror, ForeignHistoryOrTextIsNeverMirrored)
{
    {
        Archive a;
        ASSERT_TRUE(state::commit_archived_revision(a.txt, "earlier edit", 0, P::UserEdit, std::nullopt, a.root));
        // This mirror has written nothing yet, so the existing row cannot be its own and the first
        // sync is refused.
        auto mirror = a.mirror(0);
        auto synced = mirror.sync({ raw, formatted }, 1);
        ASSERT_FALSE(synced);
        EXPECT_EQ(synced.error().to_string(), "the archived transcript already has a history the live take did not write");
        EXPECT_EQ(mirror.refusal(), ArchiveRefusal::ArchiveHasForeignHistory);
        EXPECT_EQ(a.read().rows.size(), 1u);
    }
    {
        auto log = palavo::testing::log_capture("debug");
        Archive a("a transcript of another take");
        auto mirror = a.mirror(0);
        // The archived text matches none of the live versions. That is not a refusal: both syncs
        // succeed, no row is written, and the message appears once for the two calls.
        ASSERT_TRUE(mirror.sync({ raw, formatted }, 1));
        ASSERT_TRUE(mirror.sync({ raw, formatted, edited }, 2));
        EXPECT_TRUE(a.read().rows.empty());
        EXPECT_FALSE(mirror.refusal());
        EXPECT_EQ(log->count("archived transcript is not a live version of this take; it stays the first version"), 1u);
    }
    {
        // A missing transcript is unreadable, and that refusal stays.
        Archive a;
        fs::remove(a.txt);
        auto mirror = a.mirror(0);
        EXPECT_FALSE(mirror.sync({ raw }, 0));
        EXPECT_EQ(mirror.refusal(), ArchiveRefusal::ArchiveUnreadable);
    }
}

TEST(LiveArchiveMirror, ProvenanceOfLiveVersions)
{
    // Detail is kept for formatter and retranscribe but dropped for user-edit and raw. A
    // provenance without its own mapping, such as "light-plus", is archived as Transcript with its
    // name as the detail.
    struct Case {
        Version version;
        ArchivedProvenance expected;
    } const cases[] = {
        { version("user-edit", "x", "r", "ignored"), { P::UserEdit, std::nullopt } },
        { version("retranscribe", "x", "r", "whisper"), { P::Retranscribe, "whisper" } },
        { version("formatter", "x", "r", "max"), { P::Formatter, "max" } },
        { version("raw", "x", "r", "ignored"), { P::Transcript, std::nullopt } },
        { version("light-plus", "x", "r"), { P::Transcript, "light-plus" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(archive_provenance(c.version), c.expected) << c.version.provenance;
    using R = ArchiveRefusal;
    std::pair<R, std::string_view> const labels[] = { { R::ArchiveUnreadable, "archive_unreadable" },
        { R::ArchiveChangedOutside, "archive_changed_outside" }, { R::ArchiveHasForeignHistory, "archive_has_foreign_history" },
        { R::StepNotAdmitted, "step_not_admitted" }, { R::VersionNotArchived, "version_not_archived" },
        { R::VersionNotSelected, "version_not_selected" }, { R::MirrorFailed, "mirror_failed" } };
    for (auto const& [refusal, text] : labels)
        EXPECT_EQ(label(refusal), text);
}

TEST(LiveArchiveMirror, SlotSyncsOnlyItsOwnSessionOnTheBlockingPool)
{
    Archive a;
    auto runtime = runtime::Runtime::build({ .worker_threads = 1 });
    ASSERT_TRUE(runtime);
    auto handle = (*runtime)->handle();
    LiveArchiveSlot slot;
    slot.install(a.mirror(0));
    presentation::DocumentTimeline timeline { { raw, formatted }, 1 };
    // Captures the timeline by reference, so it must outlive the syncs; block_on waits for each
    // one to finish.
    auto reader = [&] { return timeline; };

    // A session that does not own the installed mirror gets success, and the archive stays
    // untouched.
    ASSERT_TRUE(handle.block_on(sync_live_archive(handle, slot, "take-0002-other", reader)));
    EXPECT_TRUE(a.read().rows.empty());
    ASSERT_TRUE(handle.block_on(sync_live_archive(handle, slot, "take-0001-abcdef", reader)));
    EXPECT_EQ(a.read().rows.size(), 1u);

    ASSERT_TRUE(state::commit_archived_revision(a.txt, "outside", 1, P::UserEdit, std::nullopt, a.root));
    auto log = palavo::testing::log_capture("debug");
    // A refusal inside the mirror does not fail this call. It shows up as one log line and as the
    // slot's stored refusal, which is reported for the owning session only.
    ASSERT_TRUE(handle.block_on(sync_live_archive(handle, slot, "take-0001-abcdef", reader)));
    EXPECT_EQ(log->count(fmt::format("versions of this take are no longer saved to {}", a.txt.string())), 1u);
    EXPECT_EQ(slot.refusal("take-0001-abcdef"), ArchiveRefusal::ArchiveChangedOutside);
    EXPECT_FALSE(slot.refusal("take-0002-other"));
}
