/*
 * Writes a capture's slot receipts to "sessions/{name}.slots.jsonl" and opens the decision trail
 * beside it. SlotReceiptSink::open creates the file, starts its writer thread and registers a
 * Sidecar under session and epoch. append_slot_receipt finds that Sidecar, builds the receipt on
 * the caller's thread and queues it without waiting; write_slot_lines serialises and writes it.
 * Destroying the sink unregisters the key first, then drains the writer, then closes the trail.
 * Failures are logged and cost receipts, not the capture.
 */
#include <palavo/decision_trail/session_artefacts.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/decision_trail/slot_receipts.h>

namespace palavo::decision_trail {

namespace {

constexpr std::string_view log_target = "palavo::decision_trail";

using Key = std::pair<std::string, std::uint64_t>;

} // namespace

namespace detail {

struct Sidecar {
    std::uint32_t sample_rate { 0 };
    // Receipts are built under the ledger lock and serialised by the writer.
    std::shared_ptr<WriterChannel<OccurrenceSlotReceipt>> channel;
    // Set by the writer after a failed write: no further lines for the capture.
    std::atomic<bool> disabled { false };
};

} // namespace detail

namespace {

// Maps each open capture to its sidecar. The mutex guards the map only; a sidecar is shared, so
// one already looked up stays alive after its entry is erased.
struct Registry {
    std::mutex mutex;
    std::map<Key, std::shared_ptr<detail::Sidecar>, std::less<>> sidecars;
};

// Made on first use and kept for the whole process.
std::atomic<Registry*> registry_instance { nullptr };

Registry& registry()
{
    // The static initialiser runs once even when threads race here. The registry is never deleted,
    // so a late append still finds a valid object. The release store pairs with the acquire load
    // in append_slot_receipt, which can thus skip captures without creating a registry.
    static auto* instance = [] {
        auto* made = new Registry;
        registry_instance.store(made, std::memory_order_release);
        return made;
    }();
    return *instance;
}

// The writer: one write per line, in queue order. The first failed write
// disables the file for the rest of the capture, and the part of the line
// that did reach the file is cut off again, so the file holds whole lines.
Result<void> write_slot_lines(UniqueFd file, detail::Sidecar& sidecar)
{
    std::vector<OccurrenceSlotReceipt> batch;
    // Bytes of fully written lines; the file is new, so counting starts at 0. If lines of 100 and
    // 120 bytes succeed and a third stops after 30, the file is cut back to 220.
    off_t whole_lines = 0;
    while (sidecar.channel->receive(batch)) {
        for (auto const& receipt : batch) {
            auto line = to_json_line(receipt);
            line += '\n';
            if (auto written = write_all(file.get(), line); written) {
                whole_lines += off_t(line.size());
            } else {
                // Set before the cleanup, so producers stop building receipts as early as
                // possible.
                sidecar.disabled.store(true, std::memory_order_release);
                (void)::ftruncate(file.get(), whole_lines);
                file.reset();
                log::warn(log_target, "slot receipt sidecar disabled after write failure kind={} error=\"{}\"",
                    error_kind_token(written.error()), written.error().to_string());
                // The failure is already logged, so the body ends without an error. Receipts left
                // in this batch are not written.
                return {};
            }
        }
    }
    // Closed by hand, with the descriptor released first, so that a close error can be logged and
    // the descriptor is not closed twice.
    if (::close(file.release()) != 0) {
        auto error = Error::from_errno("close slot receipts", errno);
        log::warn(log_target, "slot receipt sidecar disabled after write failure kind={} error=\"{}\"", error_kind_token(error),
            error.to_string());
    }
    return {};
}

} // namespace

Result<fs::path> slot_receipts_path(fs::path const& base, std::string_view name)
{
    TRY(check_session_file_name(name));
    return base / "sessions" / (std::string(name) + ".slots.jsonl");
}

std::unique_ptr<SlotReceiptSink> SlotReceiptSink::open(fs::path const& base, std::string_view session_id, std::uint64_t capture_epoch,
    std::uint32_t sample_rate, SessionArtefactOptions options)
{
    auto unavailable = [](Error const& error) {
        log::warn(log_target, "slot receipt sidecar unavailable kind={} error=\"{}\"", error_kind_token(error), error.to_string());
        return nullptr;
    };
    // The rate later divides sample differences to give milliseconds, so zero is refused before
    // anything is created.
    if (sample_rate == 0)
        return unavailable(Error("slot receipts need a capture sample rate", ErrorKind::invalid_argument));
    auto path = slot_receipts_path(base, session_id);
    if (!path)
        return unavailable(path.error());

    // Held while both files open, so this registry's lock always comes before the trail's.
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    Key key { std::string(session_id), capture_epoch };
    // A second open for the same key gives null and leaves the first sink running. The path holds
    // no epoch, so another epoch of the same session passes this check but is stopped by the
    // existing file.
    if (reg.sidecars.contains(key))
        return unavailable(Error(fmt::format("slot receipts already open for {} epoch {}", session_id, capture_epoch), ErrorKind::already_exists));
    auto file = create_session_file(*path);
    if (!file)
        return unavailable(file.error());

    auto sidecar = std::make_shared<detail::Sidecar>();
    sidecar->sample_rate = sample_rate;
    sidecar->channel = std::make_shared<WriterChannel<OccurrenceSlotReceipt>>(slot_receipt_queue_capacity, std::move(options.slot_stall));
    // std::function needs a copyable callable, so the move-only descriptor sits behind a shared
    // pointer. This also lets the failure path below close it.
    auto shared_file = std::make_shared<UniqueFd>(std::move(*file));
    auto writer = WriterThread::start("palavo-slots-io", sidecar->channel,
        [shared_file, sidecar]() { return write_slot_lines(std::move(*shared_file), *sidecar); });
    if (!writer) {
        // The empty file is removed, since it would otherwise make a later open of this session
        // fail.
        shared_file->reset();
        ::unlink(path->c_str());
        return unavailable(writer.error());
    }
    // Registered only once the writer runs, so a sidecar found in the map has a thread to drain
    // it.
    reg.sidecars.emplace(key, sidecar);

    std::unique_ptr<SlotReceiptSink> sink(new SlotReceiptSink);
    sink->m_key = std::move(key);
    sink->m_path = std::move(*path);
    sink->m_sidecar = std::move(sidecar);
    sink->m_writer = std::move(*writer);
    // The trail is optional: when it cannot open, the sink is still returned and slot receipts are
    // still written.
    if (auto trail = TrailSink::open_in(base, session_id, capture_epoch, std::move(options.trail)); trail)
        sink->m_trail = std::move(*trail);
    else
        log::warn(log_target, "decision trail unavailable kind={} error=\"{}\"", error_kind_token(trail.error()), trail.error().to_string());
    return sink;
}

// Unregistering comes first so that no new append finds the sidecar. One that already holds it may
// still send: the receipt is written if it arrives before join closes the queue, else dropped. The
// registry lock is released before join, so a slow disk does not block other captures.
SlotReceiptSink::~SlotReceiptSink()
{
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        reg.sidecars.erase(m_key);
    }
    auto const outcome = m_writer.join();
    if (outcome.panicked)
        log::warn(log_target, "slot receipt sidecar incomplete: IO worker panicked");
    // Read after join, when the writer has ended, so losses during the drain are included.
    if (auto const dropped = m_sidecar->channel->dropped(); dropped > 0)
        log::warn(log_target, "slot receipt sidecar incomplete dropped_receipts={}", dropped);
    m_trail.reset();
}

void append_slot_receipt(ledger::AcousticLedger const& ledger, ledger::LedgerSealReceipt const& seal)
{
    auto* reg = registry_instance.load(std::memory_order_acquire);
    if (!reg)
        return;
    auto const& occurrence = seal.occurrence;
    std::shared_ptr<detail::Sidecar> sidecar;
    {
        // Held for the lookup only; the copied pointer keeps the sidecar usable if the sink is
        // destroyed meanwhile.
        std::lock_guard lock(reg->mutex);
        auto it = reg->sidecars.find(Key { occurrence.session, occurrence.capture_epoch });
        if (it == reg->sidecars.end())
            return;
        sidecar = it->second;
    }
    // Only occurrences in the ledger's committed state get a receipt, and nothing is built for a
    // file whose writes have failed.
    if (!ledger.state().committed.contains(occurrence) || sidecar->disabled.load(std::memory_order_acquire))
        return;
    // The result of send is ignored: a full queue drops the receipt, and the channel counts it for
    // the warning at close.
    sidecar->channel->send(build_receipt(occurrence, ledger.slots_of(occurrence), seal.word_finality, sidecar->sample_rate));
}

} // namespace palavo::decision_trail
