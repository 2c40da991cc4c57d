// The live archive mirror: after a take is archived, every accepted version
// of its live document (format, retranscribe, edit, undo in the overlay) is
// copied into the archived transcript's revision chain, and the archive's
// selected revision follows the overlay's selected version. The mirror never
// overwrites history it did not write: a chain changed outside the take, or
// one that already had a history, stops the mirroring for that take and the
// refusal is kept to be shown with the take's versions.
//
//   LiveArchiveSlot slot;
//   slot.install(LiveArchiveMirror(session, archived_txt, timeline.cursor));
//   co_await sync_live_archive(runtime, slot, session, [&] { return emitter->document_timeline(session).second; });
//
// The archive is written only through `admit_live_revision` and
// `navigate_archived_revision`, so the chain stays append-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <palavo/base/error.h>
#include <palavo/presentation/transcript_types.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/state/archived_document.h>

namespace palavo::controller {

namespace fs = std::filesystem;

enum class ArchiveRefusal : std::uint8_t {
    ArchiveUnreadable = 0,
    ArchiveChangedOutside = 1,
    ArchiveHasForeignHistory = 2,
    StepNotAdmitted = 3,
    VersionNotArchived = 4,
    VersionNotSelected = 5,
    MirrorFailed = 6,
};
// "archive_unreadable", "archive_changed_outside", …
std::string_view label(ArchiveRefusal refusal);

// The identity of a live version: two versions are the same step when their
// receipt, emission time and provenance label are equal.
struct StepKey {
    std::string receipt_id;
    std::string emitted_at;
    std::string provenance;

    static StepKey of(presentation::DocumentVersionStep const& version);
    bool operator==(StepKey const&) const = default;
};

struct ArchivedProvenance {
    state::ArchiveRevisionProvenance provenance { state::ArchiveRevisionProvenance::Transcript };
    std::optional<std::string> detail;
    bool operator==(ArchivedProvenance const&) const = default;
};
// "user-edit", "retranscribe" and "formatter" keep their kind (the last two
// with the version's detail); "raw" is a transcript; any other label is a
// transcript whose detail is the label.
ArchivedProvenance archive_provenance(presentation::DocumentVersionStep const& version);

class LiveArchiveMirror {
public:
    // `seed_index` is the live version current when the take was archived
    // (its text is the archived original). `archive_root` is the archive's
    // root, the data directory's "transcriptions" when empty.
    LiveArchiveMirror(std::string session_id, fs::path archive_path, std::size_t seed_index, fs::path archive_root = {});

    // Copies the versions not yet in the archive and selects `selected`.
    // REQUIRES: blocking context (reads and writes the chain).
    Result<void> sync(std::vector<presentation::DocumentVersionStep> const& versions, std::size_t selected);

    std::string const& session_id() const { return m_session_id; }
    fs::path const& archive_path() const { return m_archive_path; }
    std::optional<std::uint64_t> head() const { return m_head; }
    std::optional<ArchiveRefusal> refusal() const { return m_refusal; }
    std::vector<std::pair<StepKey, std::uint64_t>> const& mirrored() const { return m_mirrored; }

private:
    struct Refused {
        Error error;
        std::optional<ArchiveRefusal> refusal;
    };
    using Step = std::expected<void, Refused>;

    Step run(std::vector<presentation::DocumentVersionStep> const& versions, std::size_t selected);
    Step seed(state::ArchivedDocument const& document, std::vector<presentation::DocumentVersionStep> const& versions);
    Step admit(presentation::DocumentVersionStep const& version, bool precedes_original);
    Step select(std::uint64_t target);

    std::optional<std::uint64_t> m_head;
    std::string m_session_id;
    fs::path m_archive_path;
    fs::path m_archive_root;
    std::vector<std::pair<StepKey, std::uint64_t>> m_mirrored;
    std::size_t m_seed_index { 0 };
    std::optional<ArchiveRefusal> m_refusal;
    // The archived original is not a live version: nothing of this take is mirrored.
    bool m_dormant { false };
};

// The controller's one mirror at a time (the next take's replaces it), behind
// a lock held only while a synchronisation runs on the blocking pool.
class LiveArchiveSlot {
public:
    void install(LiveArchiveMirror mirror);
    // The mirror's refusal when the mirror belongs to `session_id`.
    std::optional<ArchiveRefusal> refusal(std::string_view session_id);
    // Runs `f` on the mirror of `session_id` under the lock; false without one.
    bool with_mirror(std::string_view session_id, std::function<void(LiveArchiveMirror&)> const& f);

private:
    std::mutex m_mutex;
    std::optional<LiveArchiveMirror> m_mirror;
};

using DocumentTimelineReader = std::function<presentation::DocumentTimeline()>;

// After each accepted document operation of a take: on the blocking pool,
// under the slot's lock, mirrors the timeline that `read_timeline` returns
// when the slot's mirror belongs to `session_id`. A failure is logged; the
// refusal stays in the mirror.
boost::asio::awaitable<void> sync_live_archive(runtime::RuntimeHandle runtime, LiveArchiveSlot& slot, std::string session_id,
    DocumentTimelineReader read_timeline);

} // namespace palavo::controller
