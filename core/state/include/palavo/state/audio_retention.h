// Audio retention: captured audio is never deleted while it is written, read
// or kept for a retry, and expires under the user's retention setting only
// through a receipt that names it exactly.
//
// Readers and open captures hold a shared lock on the storage root (the
// `AudioReadLease` of the audio area). A capture lease collects the files a
// capture owns; when its last holder lets go it writes the receipt
// "sessions/<id>.audio-retention.json" ("palavo.audio-retention.v1") and runs
// one maintenance pass. A pass takes the root's lock exclusively without
// waiting (and defers when it cannot), then expires receipts whose audio is
// still exactly what was recorded; every doubt keeps the audio.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/config/settings/settings_types.h>

namespace palavo::state::retention {

namespace fs = std::filesystem;

inline constexpr char receipt_schema[] = "palavo.audio-retention.v1";

// 8 to 80 ASCII letters, digits, "-" or "_".
bool valid_id(std::string_view id);
// Whether a root-relative path ("/" separators) is audio a capture with this id may own.
bool admitted(std::string_view relative, std::string_view id);

struct OwnedFile {
    std::string relative;
    std::uint64_t device { 0 };
    std::uint64_t inode { 0 };
    std::uint64_t length { 0 };
    std::int64_t modified { 0 };
    std::int64_t modified_ns { 0 };
    std::uint64_t parent_device { 0 };
    std::uint64_t parent_inode { 0 };
    bool operator==(OwnedFile const&) const = default;
};

struct Receipt {
    std::string session_id;
    std::uint64_t completed_at { 0 };
    config::AudioRetention capture_policy { config::AudioRetention::Forever };
    std::uint64_t root_device { 0 };
    std::uint64_t root_inode { 0 };
    std::vector<OwnedFile> files;
    bool retry_protected { false };

    // Compact JSON, keys in the written order, no trailing newline.
    std::string to_json() const;
    static Result<Receipt> parse(std::string_view text);
};

class CaptureLease;

Result<void> begin_capture(fs::path const& root, std::string const& id, config::AudioRetention policy);
std::shared_ptr<CaptureLease> capture(fs::path const& root, std::string const& id);
void finish_capture(fs::path const& root, std::string const& id);

class CaptureLease {
public:
    ~CaptureLease();
    CaptureLease(CaptureLease const&) = delete;
    CaptureLease& operator=(CaptureLease const&) = delete;

    // Records the owned files (absolute paths below the root); the first
    // recording of a path wins; the first error ends the call.
    Result<void> record(std::vector<fs::path> const& paths, bool protect_retry);
    void protect_retry();
    // Notes the take WAV (in the root's "takes") the capture writes, so that
    // the first start after a crash knows whose take it was; the note goes
    // with the receipt.
    Result<void> note_take(fs::path const& take);

    struct State;

private:
    friend Result<void> begin_capture(fs::path const&, std::string const&, config::AudioRetention);
    explicit CaptureLease(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

struct MaintenanceReport {
    std::vector<std::string> failures;
    std::uint64_t examined { 0 };
    std::uint64_t expired { 0 };
    std::uint64_t deferred { 0 };
};

// One bounded pass (at most 128 entries of "sessions", continuing where the
// previous pass stopped) with the current setting and the time in Unix seconds.
Result<MaintenanceReport> maintain(fs::path const& root, config::AudioRetention policy, std::int64_t now);
// The text a session left where the caller keeps it (none: nothing known).
using SessionText = std::function<std::optional<std::string>(std::string const& session_id)>;
// What a process stopped mid-take left, mended now unless another process
// holds the root or this one already did (false then): the day folders'
// interrupted saves, stop temporaries, and every take WAV no receipt names,
// put under `policy` and, when its capture noted it and `text_of` knows its
// session's text, first archived with that text.
Result<bool> recover_interrupted_stops(fs::path const& root, config::AudioRetention policy, SessionText const& text_of);
// A pass with the setting of a fresh runtime settings snapshot, after the
// recovery of interrupted takes when the caller knows sessions' texts; logs its outcome.
void run_maintenance(fs::path const& root, SessionText const& text_of);
// Starts the process's background pass (now, then once a minute) on the current runtime, once.
void start_maintenance(SessionText text_of);

// Test seam: where `run_maintenance` takes the retention setting from
// (none: the runtime settings snapshot). An error ends the pass.
using RetentionSource = Result<config::AudioRetention> (*)();
void set_retention_source(RetentionSource source);

} // namespace palavo::state::retention
