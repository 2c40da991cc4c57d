/*
 * Carries out the bus subcommands: status, compaction, migration preparation and event append,
 * each printing its result only after the work has succeeded. Compaction has two paths. A
 * generation-managed journal has its closed segments rewritten in place of a whole-file swap,
 * while a plain file is copied without the aged-out evidence and renamed over the original. The
 * second path depends on order: stamp the file, lock out the library, stage, take the writer mutex
 * and lease, compare the stamp again, then rename.
 */
#include <palavo/cli/bus.h>

#include <palavo/base/file_stamp.h>
#include <palavo/base/fs.h>
#include <palavo/cli/output.h>
#include <palavo/config/runtime/install_lease.h>
#include <palavo/presentation/agent_events.h>
#include <palavo/presentation/bus_compaction.h>
#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/bus_generations.h>
#include <palavo/presentation/bus_migration.h>
#include <palavo/presentation/bus_reader.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::cli {

namespace fs = std::filesystem;
namespace compaction = presentation::compaction;

namespace {

// The bus file's metadata, never through a link and never blocking on a FIFO.
Result<FileStamp> stat_bus(fs::path const& bus, std::string_view what)
{
    auto fd = TRY_CONTEXT(open_regular_file(bus, O_RDONLY), "{} {}", what, bus.string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return errno_error(fmt::format("{} {}", what, bus.string()), errno);
    // The stamp describes the file that was opened, so a path swapped in between cannot mix two
    // files' metadata.
    return file_stamp(st);
}

// The unlink result is ignored, so a caller that still needs errno must save it first.
void remove_staged(fs::path const& staged) { (void)::unlink(staged.c_str()); }

// An exclusive, non-blocking lock on the install interlock: it fails while a
// running library holds its shared lease there.
Result<UniqueFd> lock_out_running_library(fs::path const& lock_path)
{
    // The lock belongs to this open descriptor and ends when it closes, so the caller must keep
    // the returned value alive for as long as the exclusion matters.
    auto fd = TRY(config::open_shared_lease(lock_path, "install interlock"));
    int rc = 0;
    do
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // EWOULDBLOCK means another holder has the lock, which is reported as the refusal; other
        // failures keep their errno.
        if (errno == EWOULDBLOCK)
            return err(ErrorKind::unavailable, "{}", running_refusal);
        return errno_error(fmt::format("lock {}", lock_path.string()), errno);
    }
    return fd;
}

// Succeeds only when the journal is known to be unmanaged. Both a managed journal and a failed
// check delete the staged copy, if one was passed, before the error is returned, so callers can
// simply propagate it.
Result<void> refuse_when_managed(fs::path const& bus, fs::path const* staged)
{
    auto managed = compaction::journal_is_managed(bus);
    if (managed && !*managed)
        return {};
    if (staged)
        remove_staged(*staged);
    if (!managed)
        return std::unexpected(std::move(managed).error());
    return err(ErrorKind::unsupported, "{}", managed_refusal);
}

} // namespace

// Below 1024 the count is exact; above, it is divided by 1024 until it drops under 1024 or the
// units run out. For example, 1536 gives "1.5 KiB" and 3145728 gives "3.0 MiB"; anything beyond
// TiB stays in TiB.
std::string human_bytes(std::uint64_t bytes)
{
    if (bytes < 1024)
        return fmt::format("{} B", bytes);
    static constexpr std::array<std::string_view, 4> units { "KiB", "MiB", "GiB", "TiB" };
    double value = double(bytes);
    std::size_t unit = 0;
    value /= 1024.0;
    while (value >= 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, units[unit]);
}

namespace {

std::string compaction_summary(compaction::RetentionReport const& r, bool dry_run)
{
    // The sizes are unsigned, so a result larger than its source, say 100 to 120 bytes, reports 0
    // reclaimed instead of wrapping round.
    auto const reclaimed = r.bytes_before > r.bytes_after ? r.bytes_before - r.bytes_after : 0;
    return fmt::format("rows: {} read, {} kept, {} aged-out evidence dropped\nsize: {} -> {} ({} reclaimed){}\n", r.rows_read,
        r.rows_kept, r.evidence_dropped, human_bytes(r.bytes_before), human_bytes(r.bytes_after), human_bytes(reclaimed),
        dry_run ? " — dry run, bus untouched" : "");
}

} // namespace

Result<std::string> bus_status_report(fs::path const& bus, SystemTime now)
{
    std::uint64_t total = 0;
    auto reader = presentation::Reader::open(bus);
    if (reader) {
        total = reader->end();
    } else if (reader.error().is_not_found()) {
        // A bus that does not exist yet is an empty report, not an error.
        return fmt::format("bus: {}\nsize: {}\ndelivery rows: 0 ({})\nevidence rows: 0 ({})\n", bus.string(), human_bytes(0),
            human_bytes(0), human_bytes(0));
    }
    auto status = TRY(compaction::bus_status_with_retention_limit(bus, std::nullopt, total, now));
    std::string out = fmt::format("bus: {}\nsize: {}\n", bus.string(), human_bytes(total));
    out += fmt::format("delivery rows: {} ({})\n", status.transcript_rows, human_bytes(status.transcript_bytes));
    out += fmt::format("evidence rows: {} ({})\n", status.evidence_rows, human_bytes(status.evidence_bytes));
    if (status.other_rows > 0)
        out += fmt::format("other rows: {} (never compacted away)\n", status.other_rows);
    if (status.first_time && status.last_time)
        out += fmt::format("span: {} .. {}\n", *status.first_time, *status.last_time);
    if (!status.reclaimable.empty()) {
        out += "reclaimable by evidence retention window:\n";
        for (auto const& window : status.reclaimable)
            out += fmt::format("  {:>3}d  {}\n", window.days, human_bytes(window.bytes));
    }
    // A generation-managed journal is never compacted, so the hint would name
    // a command that refuses it.
    auto const managed = compaction::journal_is_managed(bus);
    // An error from the managed check only suppresses the hint; the report itself is still
    // returned.
    if (total >= compaction::compaction_floor && managed && !*managed)
        out += fmt::format("{}\n", compaction_hint);
    return out;
}

Result<std::string> bus_compact(fs::path const& bus, Compact const& args, CompactHooks const& hooks)
{
    auto fault = [&](std::string_view step) {
        if (hooks.fault)
            hooks.fault(step);
    };
    auto const now = hooks.clock ? hooks.clock() : std::chrono::system_clock::now();
    // Decided first, because the age check, interlock and rename below apply only to a bus that is
    // one plain file.
    if (TRY(compaction::journal_is_managed(bus))) {
        // Day segments are rewritten under the lease with every row's offset
        // kept and the active segment left alone, so a running library may
        // go on appending.
        auto report = TRY(compaction::retain_closed_segments(bus, args.evidence_older_than, now,
            { .dry_run = args.dry_run, .fault = hooks.fault }));
        // When no report comes back, the summary shows zeros throughout.
        return compaction_summary(report.value_or(compaction::RetentionReport {}), args.dry_run);
    }
    // This stamp is the reference for the later comparison, so it must be taken before staging
    // reads the file.
    auto const before = TRY(stat_bus(bus, "stat transcript bus"));

    if (!args.dry_run) {
        auto const modified = SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(before.mtime_ns)));
        // A modification time in the future counts as age zero, which refuses the run rather than
        // producing a negative age.
        auto const age = now > modified ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - modified)
                                        : std::chrono::nanoseconds(0);
        auto const whole = std::chrono::duration_cast<std::chrono::seconds>(age).count();
        // Whole seconds are compared: a bus written exactly 12 s ago is refused with a 48 s wait,
        // and one written 60 s ago passes.
        if (whole <= 59) {
            auto const wait = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::seconds(60) - age).count();
            return err(ErrorKind::unavailable,
                "transcript bus was written {}s ago; a session may be open. Stop Palavo (or wait {}s) before compacting, or "
                "the rewrite would discard rows appended meanwhile.",
                whole, wait);
        }
    }

    // Held through the swap: the running library must not start appending
    // to the file being replaced.
    UniqueFd interlock;
    if (!args.dry_run)
        interlock = TRY(lock_out_running_library(hooks.install_lock.empty() ? config::install_interlock_path() : hooks.install_lock));

    // A dry run stages a real copy too, which is where its row counts and resulting size come
    // from.
    auto staged = TRY(compaction::stage_bus(bus, args.evidence_older_than, before.size, false, now));
    auto const& staged_path = staged.staging_path;
    fault("staged");
    TRY(refuse_when_managed(bus, &staged_path));

    if (!args.dry_run) {
        auto shared = TRY(presentation::shared_bus_file(bus));
        // The mutex keeps out writers in this process that share the bus file object, and the
        // lease is taken under it. Both last to the end of this block, covering the comparison,
        // the rename and the descriptor change.
        std::scoped_lock writer(shared->mutex);
        auto lease = TRY(presentation::generation::Lease::acquire(bus));
        fault("leased");
        auto after = stat_bus(bus, "re-stat transcript bus");
        if (!after) {
            remove_staged(staged_path);
            return std::unexpected(std::move(after).error());
        }
        // Rows appended since the first stamp are missing from the staged copy, so any difference
        // in the stamp abandons the swap.
        if (*after != before) {
            remove_staged(staged_path);
            return err(ErrorKind::corrupt,
                "transcript bus changed during compaction ({} -> {} bytes); staged copy discarded and the original left "
                "untouched",
                before.size, after->size);
        }
        TRY(refuse_when_managed(bus, &staged_path));
        // Opened before the rename so that a failure here still leaves the original bus in place.
        // The descriptor follows the file through the rename and then refers to the new bus.
        auto replacement = presentation::open_bus_append_file(staged_path);
        if (!replacement) {
            remove_staged(staged_path);
            return std::unexpected(std::move(replacement).error());
        }
        // Asked once more right before the rename, since replacing a journal that has become
        // managed would bypass its segments.
        TRY(refuse_when_managed(bus, &staged_path));
        if (::rename(staged_path.c_str(), bus.c_str()) != 0) {
            int const error = errno;
            remove_staged(staged_path);
            return errno_error(fmt::format("replace transcript bus {}", bus.string()), error);
        }
        auto parent = bus.parent_path();
        // Syncing the directory makes the rename itself durable; a bare file name has an empty
        // parent, hence ".".
        TRY(fsync_directory(parent.empty() ? fs::path(".") : parent));
        // Without this, later appends through the shared object would go to the replaced file,
        // which no longer has the bus's name.
        shared->fd = std::move(*replacement);
        fault("renamed");
    } else {
        remove_staged(staged_path);
    }

    return compaction_summary({ staged.rows_read, staged.rows_kept, staged.evidence_dropped, 0, before.size, staged.bytes_after },
        args.dry_run);
}

Result<void> run_bus(Bus const& command, fs::path const& bus)
{
    if (std::holds_alternative<BusStatus>(command.command)) {
        auto report = TRY(bus_status_report(bus, std::chrono::system_clock::now()));
        return write_stdout(report);
    }
    if (auto const* compact = std::get_if<Compact>(&command.command)) {
        auto report = TRY(bus_compact(bus, *compact));
        return write_stdout(report);
    }
    if (auto const* prepare = std::get_if<PrepareMigration>(&command.command)) {
        auto prepared = TRY(presentation::migration::prepare(*prepare));
        return write_stdout(presentation::migration::to_json(prepared, true) + "\n");
    }
    if (auto const* append = std::get_if<AppendEvent>(&command.command)) {
        namespace agent = presentation::agent_events;
        // The event is read from standard input before the bus is touched, so a read error appends
        // nothing.
        auto row = TRY(agent::read_agent_event(STDIN_FILENO));
        auto receipt = TRY(agent::append_agent_event(append->bus, std::move(row), agent::AgentEventContext::current()));
        return write_stdout(receipt.dump() + "\n");
    }
    return err(ErrorKind::unsupported, "{} is not available in this build", command_words(Command(command)));
}

} // namespace palavo::cli
