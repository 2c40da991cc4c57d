// The bus as a chain of files. The bus path always holds the active segment
// that receives appends; at the first append of a new local day the active
// file is hard-linked into "events/YYYY_MMDD/<id>.jsonl" beside the bus and
// replaced by a fresh empty file. A manifest ("<bus>.generations.json")
// records every segment with its byte range in the logical stream and the
// device and inode of the file holding it; readers refuse storage that does
// not match it ("unverified bus storage linkage"). Closed segments are then
// digested (or, where the platform can, replaced by a compressed copy) on a
// background thread.
//
// Every append of a process goes through `append`, under the shared handle's
// mutex and then the cross-process `Lease` on "<bus>.generation.lock".
//
//   TRY(generation::append(*shared_file, bytes, hooks));
//   auto manifest = TRY(generation::view(bus_path));   // none: a plain bus
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>
#include <palavo/base/time.h>
#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/bus_reader.h>

namespace palavo::presentation {
class BusDecoder;
}

namespace palavo::presentation::generation {

namespace fs = std::filesystem;

inline constexpr std::string_view manifest_schema = "palavo.bus-generations.v1";
// A manifest larger than this is refused unread.
inline constexpr std::uint64_t manifest_read_limit = 0x400000;

using Lease = GenerationLease;
using Reader = ::palavo::presentation::Reader;
using Decoder = ::palavo::presentation::BusDecoder;

struct RetiredCopy {
    fs::path path;
    std::uint64_t dev { 0 };
    std::uint64_t ino { 0 };
    std::uint64_t length { 0 };
    friend bool operator==(RetiredCopy const&, RetiredCopy const&) = default;
};

struct Segment {
    std::string id;
    fs::path path;
    std::uint64_t start { 0 };
    std::uint64_t length { 0 };
    std::uint64_t dev { 0 };
    std::uint64_t ino { 0 };
    std::optional<std::string> day; // "%Y_%m%d"; none: content adopted from before the manifest
    bool compressed { false };
    std::optional<std::string> sha256;
    std::optional<RetiredCopy> superseded;
    // Rows retention removed from a closed segment's file (bus_reader.h).
    std::vector<SegmentGap> gaps {};
    // The bytes the file holds.
    std::uint64_t stored() const { return stored_length(length, gaps); }
    friend bool operator==(Segment const&, Segment const&) = default;
};

struct Pending {
    Segment closed; // with its archive path
    Segment next;   // with its ".hot" path
    friend bool operator==(Pending const&, Pending const&) = default;
};

struct Manifest {
    fs::path root;
    std::string stream_id;
    std::uint64_t stream_inode { 0 };
    std::uint64_t stream_dev { 0 };
    std::optional<double> stream_birthtime;
    std::optional<std::string> volume_uuid;
    std::vector<Segment> segments; // closed, in stream order
    Segment active;
    std::optional<Pending> pending;
    friend bool operator==(Manifest const&, Manifest const&) = default;
};

// The manifest as its file holds it (compact JSON, keys in their fixed order),
// and read back; a text that is not a manifest is the storage error.
std::string to_json(Manifest const& manifest);
Result<Manifest> manifest_from_json(std::string_view text);

// Device, inode, size and both change times: equal only if all seven are,
// so a file changed while it was copied or digested is seen.
struct SourceIdentity {
    std::uint64_t dev { 0 };
    std::uint64_t ino { 0 };
    std::uint64_t size { 0 };
    std::int64_t mtime_sec { 0 };
    std::int64_t mtime_nsec { 0 };
    std::int64_t ctime_sec { 0 };
    std::int64_t ctime_nsec { 0 };
    friend bool operator==(SourceIdentity const&, SourceIdentity const&) = default;
};

// What the storage says about a file: its identity, its type and
// `birthtime`, none where the file system keeps no creation time.
struct FileMeta : SourceIdentity {
    bool regular { false };
    std::optional<double> birthtime;

    SourceIdentity const& identity() const { return *this; }
};

// The platform under the generations: file metadata, the volume a file lies
// on, the kernel's boot time and the transparent-compression command. Linux
// has no transparent compression, so its answer is "not possible" and closed
// segments are digested instead.
class StorageProbe {
public:
    virtual ~StorageProbe() = default;
    // Without following a final symbolic link.
    virtual Result<FileMeta> metadata(fs::path const& path) = 0;
    virtual Result<FileMeta> metadata(int fd) = 0;
    // The UUID of the volume holding the open file; none when unknown.
    virtual std::optional<std::string> volume_uuid(int fd) = 0;
    // Seconds since the Unix epoch at which the kernel booted; none when unknown.
    virtual std::optional<double> boot_time() = 0;
    // Writes a transparently compressed copy of `source` to the new file
    // `target`: false (and nothing written) when the platform cannot.
    virtual Result<bool> make_compressed_copy(fs::path const& source, fs::path const& target) = 0;
    // Whether the file's flags mark it transparently compressed.
    virtual bool compressed(fs::path const& path) = 0;
};

// The Linux probe: statx (creation time when the file system keeps one), the
// block device under /dev/disk/by-uuid whose number is the file's device,
// "btime" of /proc/stat.
std::shared_ptr<StorageProbe> linux_storage_probe();
// The probe every operation here uses (Linux unless replaced).
std::shared_ptr<StorageProbe> storage_probe();
// Replaces the process's probe; returns the previous one.
std::shared_ptr<StorageProbe> install_storage_probe(std::shared_ptr<StorageProbe> probe);

// What an append may be told besides its bytes: the clock whose local date
// is the day of a new segment (and that times archive retries), and fault
// points that stop the process at named steps of a rotation ("linked",
// "pending", "renamed") or of an archive ("digested"). Both none in production.
struct Hooks {
    std::function<SystemTime()> clock {};
    std::function<void(std::string_view step)> fault {};
};

// The local date of `time` formatted "%Y_%m%d".
std::string local_day(SystemTime time);

// The path made absolute and folded lexically ("." dropped, ".." removes the
// last component); symbolic links are not resolved.
fs::path absolute(fs::path const& path);
fs::path manifest_path(fs::path const& bus);
fs::path events_directory(fs::path const& bus);

// The storage error "unverified bus storage linkage", with its cause.
Error invalid(std::string cause);

// A fresh segment for the file at `path` (its device, inode and size).
Result<Segment> new_segment(fs::path const& path, std::uint64_t start, std::optional<std::string> day);
// (byte length, lower-case hex SHA-256) of a regular file, read in 64 KiB blocks.
Result<std::pair<std::uint64_t, std::string>> digest_file(fs::path const& path);
// The same of an open descriptor from its position, reading at most `limit`
// bytes; `name` is used in messages.
Result<std::pair<std::uint64_t, std::string>> digest_fd(int fd, fs::path const& name,
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// None when the bus has no manifest. A manifest over 4 MiB, one that does not
// parse, has another schema or names another bus is the storage error.
Result<std::optional<Manifest>> read_manifest(fs::path const& bus);
// The manifest checked against the files (every segment where and what it
// says, tiling the stream from 0, the bus the active file), a rotation that
// had finished folded in, the active length set to the bus's size.
Result<Manifest> resolved(fs::path const& bus, Manifest manifest);
// read_manifest and resolved.
Result<std::optional<Manifest>> view(fs::path const& bus);
// Written to a new temporary, flushed and renamed over the manifest.
Result<void> write_manifest(fs::path const& bus, Manifest const& manifest);

// Readies the bus for an append (the caller holds the file's mutex and the
// lease): creates the manifest on first use (from the file at the bus path),
// follows a rotation made by another process, finishes a rotation a crash
// interrupted before anything else, moves a torn last row aside, and rotates
// the active segment when the local date is later than its day (never to an
// earlier one). The first call of a process also removes what killed writers
// left (manifest temporaries, unrecorded ".hot" files). May replace `fd`.
// Returns the id of a closed segment to archive.
Result<std::optional<std::string>> prepare_append(fs::path const& bus, UniqueFd& fd, Hooks const& hooks = {});

// Whether an append waits for the bytes to reach the disk. Ordinary rows do
// not; a row that a saved cursor or a receipt elsewhere will vouch for does.
enum class Durability { Buffered, Synced };

// The one write path: the bytes land whole at the end of the active segment
// or not at all (a write cut short is cut back off the file before the error
// is returned). Synced, a failed flush is the error.
Result<void> append(SharedBusFile& file, std::string_view bytes, Hooks const& hooks = {}, Durability durability = Durability::Buffered);

// The name ending of a closed segment's file rewritten by evidence retention.
inline constexpr std::string_view retained_suffix = ".retained.jsonl";

// Removes what killed writers left (the caller holds the lease): manifest
// temporaries beside the bus and, in every day directory, the ".hot" and
// ".retained.jsonl" files the manifest does not name.
void remove_crash_litter(fs::path const& bus, Manifest const& manifest);

// Re-binds the segments to the volume's new device number after a remount
// when the evidence says they are the same files: true when rebound, false
// when there was nothing to do; a refusal is the storage error.
Result<bool> recover_device_number(fs::path const& bus);
Result<bool> recover_device_number_leased(fs::path const& bus);

// Queues a closed segment (and, once per bus and process, every closed
// segment the manifest shows unarchived) for the background archive thread.
// A failed batch is retried no sooner than 60 seconds later, at a later call.
// When the process exits, its archive threads stop after their current
// segment and are waited for; what is left is found by the next process.
void schedule_archives(fs::path const& bus, std::optional<std::string> id, Hooks const& hooks = {});
// Waits until no archive thread of the bus runs.
void wait_for_archives(fs::path const& bus);
// Archives one closed segment: its verified compressed copy, or its digest.
Result<void> compress_segment(fs::path const& bus, std::string const& id, Hooks const& hooks = {});
// A verified compressed copy of the segment file beside it; none when the
// platform cannot compress it.
Result<std::optional<fs::path>> compress_prepared(fs::path const& segment_path);
// Deletes the file a segment's copy replaced (the uncompressed source of a
// compressed segment, the file before retention rewrote it) and clears `superseded`.
Result<void> retire_copy(fs::path const& bus, std::string const& id);

} // namespace palavo::presentation::generation
