// The durable admission record of Vez consultations, kept beside the thread
// files: per consultation the turns accepted and waiting, the one that may be
// executing, the completed and the abandoned ones, so that an accepted turn
// runs at most once even when the process dies at any point. Also the owner
// locks of a consultation and of the selection, and the selection file.
//
//   {threads}/consultations/<id>.json        admission state (0600)
//   {threads}/consultations/<id>.journal     changes since that state (0600)
//   {threads}/consultations/<id>.lock        owner lock (empty)
//
// A change (a turn appended, begun, completed or discarded) is one JSON line
// appended to the journal and flushed: {"op":"append","item":{…}},
// {"op":"begin"|"complete"|"discard","turn_id":…}. The journal's first line,
// {"op":"base","state":"<inode>:<size>:<mtime>"} ("none" without a state
// file), names the state file it continues; a reader applies its whole lines
// only to that state, and a last line without "\n" (an append cut short) is
// ignored and cut off by the next append. Abandoning, an explicit persist and
// a journal past max(consultation_journal_floor, the state's size) write the
// state whole and then a new journal naming it; a crash between the two
// leaves a journal naming the old state, which is not applied. A state file
// without a journal (as older versions wrote it) reads as before.
//   {threads}/consultations/selection/current.json, owner.lock
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/agent/message.h>
#include <palavo/agent/thread_store.h>
#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo::agent {

namespace detail {
struct JournalChange;
}

// One accepted turn. `options` and `group` are compact JSON text (an object;
// `group` absent for a typed turn) so that this header stays free of a JSON
// library.
struct QueuedInstruction {
    std::string turn_id;
    Message input;
    std::string provider_name;
    std::string options { "{}" };
    std::optional<std::string> group;

    bool operator==(QueuedInstruction const&) const = default;
};

struct AdmissionState {
    std::vector<std::string> completed;  // sorted, unique
    std::optional<std::string> pending;  // the executing front, if any
    std::vector<QueuedInstruction> queued;
    std::vector<std::string> abandoned;  // sorted, unique

    bool operator==(AdmissionState const&) const = default;
};

// The compact JSON of a state, keys "completed", "pending", "queued", "abandoned".
std::string admission_state_to_text(AdmissionState const& state);
// Errors: "corrupt consultation admission state" over the reader's cause.
Result<AdmissionState> admission_state_from_text(std::string_view text);

struct DroppedInput {
    std::string turn_id;
    // The user text: text blocks joined, white space collapsed, at most 120
    // characters, no trailing white space; empty for a non-user message.
    std::string text;
    bool operator==(DroppedInput const&) const = default;
};

struct ConsultationRecovery {
    std::vector<DroppedInput> dropped;
    std::string reason;
    std::optional<std::string> abandoned_pending;
};

struct ConsultationInputSnapshot {
    std::string turn_id;
    Message input;
    std::string provider_name;
};

struct ConsultationRecoverySnapshot {
    std::string consultation_id;
    std::optional<std::string> pending;
    std::vector<ConsultationInputSnapshot> inputs;
};

// A journal up to this size is never folded into the state file.
inline constexpr std::uint64_t consultation_journal_floor = std::uint64_t { 1 } << 20;
// The state file (and its journal) is read up to this size; a larger one is unreadable (and a
// start never overwrites it).
inline constexpr std::size_t consultation_state_read_limit = std::size_t { 256 } << 20;
// "current.json" is read up to this size.
inline constexpr std::size_t consultation_selection_read_limit = std::size_t { 64 } << 10;

std::string dropped_input_text(Message const& input);

// "consultations" under the store's folder (created 0700 with parents, the
// root flushed), canonical and confined to the store.
Result<std::filesystem::path> consultation_directory(ThreadStore const& store);
// The path of "current.json" in "consultations/selection" (both created).
Result<std::filesystem::path> selection_path(ThreadStore const& store);
// Read-only: nothing when the entry is missing; "inspect consultation
// directory" on another failure; "consultation directory is not a directory"
// for anything else in its place (a symlink is not followed).
Result<std::optional<std::filesystem::path>> existing_consultation_directory(std::filesystem::path const& directory,
    std::string_view child);

// Opens (creating 0600, O_NOFOLLOW, close-on-exec) and locks the file
// exclusively without waiting: "consultation already owned or lock
// unavailable: {errno text}". The descriptor holds the lock.
Result<UniqueFd> exclusive_owner(std::filesystem::path const& path);

// Writes compact JSON text durably: a temporary named after the target with
// its extension replaced by "<uuid v4>.tmp", created new 0600, fsync, rename,
// folder fsync.
Result<void> persist_json(std::filesystem::path const& path, std::string_view json_text);

// Reads "<id>.json" and its journal without following a link: missing → empty state;
// unreadable → "read consultation admission state"; unparsable →
// "corrupt consultation admission state".
Result<AdmissionState> read_admission_state(std::filesystem::path const& path);

class ConsultationJournal {
public:
    // The journal of the state file `path`, owned through `owner_lock`.
    static Result<ConsultationJournal> open(std::filesystem::path path, UniqueFd owner_lock);
    ConsultationJournal(std::filesystem::path path, AdmissionState state, UniqueFd owner_lock)
        : m_path(std::move(path))
        , m_state(std::move(state))
        , m_lock(std::move(owner_lock))
    {
    }

    AdmissionState const& state() const { return m_state; }
    std::optional<std::string> const& recovery() const { return m_recovery; }
    std::filesystem::path const& path() const { return m_path; }

    Result<void> begin(std::string_view turn_id);
    Result<void> complete(std::string_view turn_id);
    Result<void> discard_unstarted(std::string_view turn_id);
    Result<std::optional<ConsultationRecovery>> abandon_unfinished(std::string reason);
    void require_recovery(std::string reason);
    // Appends an instruction and persists; removed again when the write fails.
    Result<void> append(QueuedInstruction instruction);
    Result<void> persist();

    // Test seam: runs between a flushed temporary and its rename (the
    // state's, then the journal's, when the state is written whole).
    void set_before_rename(std::function<void()> hook) { m_before_rename = std::move(hook); }

private:
    Result<void> refuse_in_recovery() const;
    Result<void> record(std::string line, detail::JournalChange change);
    Result<void> write_state(AdmissionState const& next);
    Result<void> fold(AdmissionState const& next);

    std::filesystem::path m_path;
    AdmissionState m_state;
    std::optional<std::string> m_recovery;
    UniqueFd m_lock;
    std::function<void()> m_before_rename;
    bool m_continued = false; // the journal continues the state file
    bool m_fresh = false;     // neither file exists yet
    std::uint64_t m_state_size = 0;
};

// The GUI's read-only view of a consultation's journal: no lock, creates nothing.
Result<std::optional<ConsultationRecoverySnapshot>> inspect_retained_input(ThreadStore const& store,
    std::string_view consultation_id);

} // namespace palavo::agent
