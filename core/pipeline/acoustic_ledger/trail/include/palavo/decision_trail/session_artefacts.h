// The session artefacts of one live capture: its slot receipts file and its
// decision trail, opened together when the live session starts and closed
// together when it ends. Failures are logged, never returned: the take goes
// on without the artefact.
//
//   auto artefacts = SlotReceiptSink::open(config_dir, "take-0001", 1, 16000);
//   ... every seal of the capture queues one slot receipt line ...
//   artefacts.reset(); // drains the slot receipts, then closes the trail
//
// Seals never write to disk themselves: `seal` builds the receipt under the
// ledger lock and queues it to the capture's "palavo-slots-io" writer (64
// receipts), which serialises and writes it; a full queue drops the receipt
// and counts it, and the close reports the count ("slot receipt sidecar
// incomplete"). Lines keep seal order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <palavo/base/error.h>
#include <palavo/decision_trail/trail_sink.h>
#include <palavo/decision_trail/writer_thread.h>

namespace palavo::ledger {
class AcousticLedger;
struct LedgerSealReceipt;
}

namespace palavo::decision_trail {

namespace fs = std::filesystem;

inline constexpr std::size_t slot_receipt_queue_capacity = 64;

// "{base}/sessions/{name}.slots.jsonl", with the trail's name rule.
Result<fs::path> slot_receipts_path(fs::path const& base, std::string_view name);

struct SessionArtefactOptions {
    // Test hook: holds the slot receipt writer before each batch.
    std::shared_ptr<WriterStall> slot_stall;
    TrailSinkOptions trail;
};

namespace detail {
struct Sidecar;
}

class SlotReceiptSink {
public:
    // Opens the slot receipts file (new, 0600) and then the decision trail.
    // Null, with the warning "slot receipt sidecar unavailable", when the rate
    // is zero, the name is refused, the capture already has one, or the file
    // cannot be created; then no trail is opened either. A trail that cannot
    // open gives the warning "decision trail unavailable" and the slot
    // receipts go on without it.
    static std::unique_ptr<SlotReceiptSink> open(fs::path const& base, std::string_view session_id, std::uint64_t capture_epoch,
        std::uint32_t sample_rate, SessionArtefactOptions options = {});
    // Unregisters, drains the queued lines, then closes the trail.
    ~SlotReceiptSink();
    SlotReceiptSink(SlotReceiptSink const&) = delete;
    SlotReceiptSink& operator=(SlotReceiptSink const&) = delete;

    fs::path const& path() const { return m_path; }
    bool has_trail() const { return m_trail != nullptr; }

private:
    SlotReceiptSink() = default;

    std::pair<std::string, std::uint64_t> m_key;
    fs::path m_path;
    std::shared_ptr<detail::Sidecar> m_sidecar;
    WriterThread m_writer;
    std::unique_ptr<TrailSink> m_trail;
};

// Called by `seal` after the seal receipt is stored: queues the occurrence's
// slot receipt when its capture has an open slot receipts file that is
// not disabled and the occurrence has committed text. Never blocks.
void append_slot_receipt(ledger::AcousticLedger const& ledger, ledger::LedgerSealReceipt const& seal);

} // namespace palavo::decision_trail
