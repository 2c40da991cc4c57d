/*
 * Mirrors the versions of a live take into the revision chain of its archived transcript.
 * `sync_live_archive` moves the work to the blocking pool, where the slot lends its mirror under a
 * lock and `sync` receives the current timeline. The first run seeds the mapping from live
 * versions to archive revisions; each run then admits what is new and moves the archive's
 * selection. `m_head` is the chain head the mirror expects, and both kinds of write pass it along.
 * The first failure is stored and ends the mirroring for that take.
 */
#include <palavo/take_stop/live_archive_mirror.h>

#include <palavo/base/enum_names.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>

namespace palavo::controller {

namespace {

constexpr std::string_view log_target = "palavo::controller";

// In the order of the values.
constexpr std::string_view refusal_labels[] = { "archive_unreadable", "archive_changed_outside", "archive_has_foreign_history",
    "step_not_admitted", "version_not_archived", "version_not_selected", "mirror_failed" };
// Seven labels match MirrorFailed with value 6, which must stay the last value; the order of the
// labels is not checked.
static_assert(std::size(refusal_labels) == std::size_t(ArchiveRefusal::MirrorFailed) + 1);

} // namespace

std::string_view label(ArchiveRefusal refusal) { return enum_name(refusal_labels, refusal, "mirror_failed"); }

StepKey StepKey::of(presentation::DocumentVersionStep const& version)
{
    return { version.receipt_id, version.emitted_at, version.provenance };
}

ArchivedProvenance archive_provenance(presentation::DocumentVersionStep const& version)
{
    using P = state::ArchiveRevisionProvenance;
    // Only "retranscribe" and "formatter" versions hand on their detail; a detail on a "user-edit"
    // or "raw" version is dropped.
    if (version.provenance == "user-edit")
        return { P::UserEdit, std::nullopt };
    if (version.provenance == "retranscribe")
        return { P::Retranscribe, version.detail };
    if (version.provenance == "formatter")
        return { P::Formatter, version.detail };
    if (version.provenance == "raw")
        return { P::Transcript, std::nullopt };
    return { P::Transcript, version.provenance };
}

LiveArchiveMirror::LiveArchiveMirror(std::string session_id, fs::path archive_path, std::size_t seed_index, fs::path archive_root)
    : m_session_id(std::move(session_id))
    , m_archive_path(std::move(archive_path))
    , m_archive_root(std::move(archive_root))
    , m_seed_index(seed_index)
{
}

Result<void> LiveArchiveMirror::sync(std::vector<presentation::DocumentVersionStep> const& versions, std::size_t selected)
{
    // The refusal is tested first, so a refused mirror reports an error even for an empty
    // timeline, while a dormant one succeeds silently.
    if (m_refusal)
        return err("live history is no longer mirrored to the archive: {}", label(*m_refusal));
    if (versions.empty() || m_dormant)
        return {};
    auto ran = run(versions, selected);
    if (ran)
        return {};
    // Steps admitted before the failure stay in the archive; the stored refusal keeps later calls
    // from resuming on a half-updated mapping.
    m_refusal = ran.error().refusal.value_or(ArchiveRefusal::MirrorFailed);
    return err(std::move(ran.error().error));
}

LiveArchiveMirror::Step LiveArchiveMirror::run(std::vector<presentation::DocumentVersionStep> const& versions, std::size_t selected)
{
    auto document = state::read_archived_document(m_archive_path, m_archive_root);
    if (!document)
        return std::unexpected(Refused { std::move(document.error()), ArchiveRefusal::ArchiveUnreadable });
    if (m_head) {
        if (document->head_revision() != *m_head)
            return std::unexpected(Refused { Error(fmt::format("the archived history of this take changed outside the live take (head {} instead of {})",
                                                 document->head_revision(), *m_head)),
                ArchiveRefusal::ArchiveChangedOutside });
    } else {
        if (auto seeded = seed(*document, versions); !seeded)
            return seeded;
        // Must return before the comparison below: the mapping holds no seed entry here, so
        // versions would be admitted onto a text that is not theirs.
        if (m_dormant)
            return {};
    }

    // Finds the shared prefix. With A, B, C mirrored and versions A, B, D, `common` is 2: the
    // mapping is cut to A and B, B's revision is selected and D is admitted. C stays in the
    // archive and is only forgotten here.
    std::size_t common = 0;
    while (common < versions.size() && common < m_mirrored.size() && StepKey::of(versions[common]) == m_mirrored[common].first)
        ++common;
    if (common < versions.size()) {
        // Revision 0 is the archived original, the parent when no version is shared.
        std::uint64_t const parent = common == 0 ? 0 : m_mirrored[common - 1].second;
        m_mirrored.resize(common);
        // `admit` is given no parent, so the branch point is set by selecting it first.
        if (auto selected_parent = select(parent); !selected_parent)
            return selected_parent;
        for (std::size_t i = common; i < versions.size(); ++i)
            if (auto admitted = admit(versions[i], false); !admitted)
                return admitted;
    }
    // Index 3 with three mirrored steps is refused, not clamped. New versions have already been
    // written by then.
    if (selected >= m_mirrored.size())
        return std::unexpected(Refused { Error("the selected live version has no archived step"), ArchiveRefusal::VersionNotArchived });
    return select(m_mirrored[selected].second);
}

// Runs once, on a chain without rows. With seed index 2, versions 0 and 1 are admitted as
// preceding the original and version 2 is mapped to revision 0 without a write; `run` appends the
// rest. The mapping thus keeps the order of the live versions.
LiveArchiveMirror::Step LiveArchiveMirror::seed(state::ArchivedDocument const& document,
    std::vector<presentation::DocumentVersionStep> const& versions)
{
    if (!document.rows.empty())
        return std::unexpected(Refused { Error("the archived transcript already has a history the live take did not write"),
            ArchiveRefusal::ArchiveHasForeignHistory });
    // Must be set before the first `admit`, which dereferences the head.
    m_head = 0;
    if (m_seed_index >= versions.size()) {
        m_dormant = true;
        return {};
    }
    // White space at either end is ignored; any other difference leaves the mirror dormant, which
    // is not a refusal.
    if (trim(versions[m_seed_index].rendered_text) != trim(document.text)) {
        log::info(log_target, "archived transcript is not a live version of this take; it stays the first version path={}",
            m_archive_path.string());
        m_dormant = true;
        return {};
    }
    for (std::size_t i = 0; i < m_seed_index; ++i)
        if (auto admitted = admit(versions[i], true); !admitted)
            return admitted;
    m_mirrored.emplace_back(StepKey::of(versions[m_seed_index]), 0);
    return {};
}

LiveArchiveMirror::Step LiveArchiveMirror::admit(presentation::DocumentVersionStep const& version, bool precedes_original)
{
    auto const provenance = archive_provenance(version);
    auto admitted = state::admit_live_revision(m_archive_path, *m_head, version.rendered_text, provenance.provenance, provenance.detail,
        precedes_original, m_archive_root);
    if (!admitted) {
        auto context = precedes_original ? fmt::format("live {} step before the archived transcript was not admitted", version.provenance)
                                         : fmt::format("live {} step was not admitted to the archive", version.provenance);
        return std::unexpected(Refused { std::move(admitted.error()).context(std::move(context)), ArchiveRefusal::StepNotAdmitted });
    }
    // Mapping and head advance only after the archive accepted the step, so the next call passes
    // the new head.
    m_mirrored.emplace_back(StepKey::of(version), admitted->revision);
    m_head = admitted->revision;
    return {};
}

LiveArchiveMirror::Step LiveArchiveMirror::select(std::uint64_t target)
{
    auto document = state::read_archived_document(m_archive_path, m_archive_root);
    if (!document)
        return std::unexpected(Refused { std::move(document.error()), ArchiveRefusal::ArchiveUnreadable });
    // Without this test, a sync that changes nothing would still navigate. The document is read
    // again because admissions may have moved the selection.
    if (document->timeline().selected_revision() == target)
        return {};
    auto navigated = state::navigate_archived_revision(m_archive_path, *m_head, target, m_archive_root);
    if (!navigated)
        return std::unexpected(Refused { std::move(navigated.error()).context("the selected live version was not selected in the archive"),
            ArchiveRefusal::VersionNotSelected });
    // Navigation returns a revision of its own, which becomes the head while the target keeps its
    // number in the mapping. Keeping the old head would make the next run report an outside
    // change.
    m_head = navigated->revision;
    return {};
}

void LiveArchiveSlot::install(LiveArchiveMirror mirror)
{
    // Waits for a running synchronisation to end; the previous mirror's refusal goes away with it.
    std::lock_guard lock(m_mutex);
    m_mirror = std::move(mirror);
}

std::optional<ArchiveRefusal> LiveArchiveSlot::refusal(std::string_view session_id)
{
    std::lock_guard lock(m_mutex);
    if (!m_mirror || m_mirror->session_id() != session_id)
        return std::nullopt;
    return m_mirror->refusal();
}

bool LiveArchiveSlot::with_mirror(std::string_view session_id, std::function<void(LiveArchiveMirror&)> const& f)
{
    // The lock is held while `f` runs and the mutex is not recursive, so `f` must not call back
    // into the slot.
    std::lock_guard lock(m_mutex);
    if (!m_mirror || m_mirror->session_id() != session_id)
        return false;
    f(*m_mirror);
    return true;
}

boost::asio::awaitable<void> sync_live_archive(runtime::RuntimeHandle runtime, LiveArchiveSlot& slot, std::string session_id,
    DocumentTimelineReader read_timeline)
{
    // The slot is captured by reference and must outlive the job; the id and the reader are owned
    // by it.
    auto job = runtime.spawn_blocking([&slot, session_id, read_timeline = std::move(read_timeline)]() -> Result<void> {
        // Starts as success, so a session without a mirror ends quietly.
        Result<void> synced;
        slot.with_mirror(session_id, [&](LiveArchiveMirror& mirror) {
            // Read under the lock, not at the time of the call, so a job that waited mirrors the
            // timeline as it is when its turn comes.
            auto timeline = read_timeline();
            synced = mirror.sync(timeline.steps, timeline.cursor);
            if (!synced)
                synced.error().context(fmt::format("versions of this take are no longer saved to {}", mirror.archive_path().string()));
        });
        return synced;
    });
    if (!job) {
        log::warn(log_target, "live history archive worker failed: {}", job.error().message);
        co_return;
    }
    // Two layers can fail: the join itself, and the synchronisation result inside it.
    auto joined = co_await job->join();
    if (!joined)
        log::warn(log_target, "live history archive worker failed: {}", joined.error().text);
    else if (!*joined)
        log::warn(log_target, "{}", joined->error());
}

} // namespace palavo::controller
