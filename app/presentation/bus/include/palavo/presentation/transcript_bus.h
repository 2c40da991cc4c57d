// The transcript bus of one recording: the append-only journal on which the
// recording leaves its lifecycle and evidence rows. Every publish operation
// locks the bus state, stamps its rows (`sequence`, `emitted_at`), wraps them
// in the channel envelope when the session has a channel receipt, encodes
// them (chunking very long rows) and appends them to every destination.
//
// A write that fails switches persistence off for the rest of this bus, logged
// once; the live projection carries on without it, and a new recording opens
// a new bus that tries the file again.
//
//   auto bus = TranscriptBus::open(session);
//   bus->publish_started();
//   auto terminal = bus->publish_ended_with_delivery_text(reason, false, TranscriptDelivery::Unattempted, std::nullopt);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/time.h>
#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/bus_rows.h>
#include <palavo/presentation/channel_audience.h>

namespace palavo::presentation {

// A byte sink of the bus.
class BusWriter {
public:
    virtual ~BusWriter() = default;
    virtual Result<void> write_all(std::string_view bytes) = 0;
    virtual Result<void> flush() = 0;
};

// Appends to the process's shared handle of one bus file through the bus
// generations (under its mutex and the cross-process lease), so rows of every
// bus and process land as whole lines and the bus rotates on a new day of
// `clock`.
class SharedBusWriter final : public BusWriter {
public:
    explicit SharedBusWriter(std::shared_ptr<SharedBusFile> file, std::function<SystemTime()> clock = {})
        : m_file(std::move(file))
        , m_clock(std::move(clock))
    {
    }
    Result<void> write_all(std::string_view bytes) override;
    Result<void> flush() override { return {}; }
    fs::path const& path() const { return m_file->path; }

private:
    std::shared_ptr<SharedBusFile> m_file;
    std::function<SystemTime()> m_clock;
};

struct BusDestination {
    fs::path path;
    std::unique_ptr<BusWriter> writer; // none: could not open, or disabled after a failure
};

// The destinations of an agent channel's bus: a failing destination is
// dropped alone and the others go on. A write that reached no destination
// is a failure.
class BusFanout final : public BusWriter {
public:
    BusFanout(std::string session_id, std::vector<BusDestination> destinations)
        : m_session_id(std::move(session_id))
        , m_destinations(std::move(destinations))
    {
    }
    Result<void> write_all(std::string_view bytes) override;
    Result<void> flush() override { return {}; }
    std::vector<BusDestination> const& destinations() const { return m_destinations; }

private:
    std::string m_session_id;
    std::vector<BusDestination> m_destinations;
};

struct BusState {
    std::optional<std::uint64_t> capture_epoch;
    std::optional<ProjectedSealCoverageReceipt> seal_coverage;
    std::optional<ChannelPublicationEvidence> channel_evidence;
    std::optional<TranscriptBusEvidenceEvent> last_event;
    std::optional<ProjectedTranscriptComparisonReceipt> comparison;
    std::optional<DirectPublicationCapability> terminal_direct_capability;
    CoAudienceSource co_audience;
    std::optional<std::string> channel_receipt; // the first channel-recipients row, compact JSON
    std::set<std::uint64_t> published_indexes;
    std::unique_ptr<BusWriter> writer; // none: persistence is off for this bus
    std::uint64_t sequence { 0 };
    std::uint64_t last_revision { 0 };
    bool started { false };
    bool terminal_sealed { false };
    bool ended { false };
    bool channel_closed { false };
    std::optional<TranscriptSessionEndReason> end_reason;

    // The next row's number (the last one's plus one, saturating).
    std::uint64_t next_sequence() const { return sequence == UINT64_MAX ? sequence : sequence + 1; }
};

enum class AppendOutcome : unsigned char {
    Written,
    PersistenceDisabled, // nothing was written: the bus has no writer
};

class TranscriptBus {
public:
    using Clock = std::function<SystemTime()>;

    // Opening never fails: a bus whose file cannot be opened runs without persistence.
    static std::shared_ptr<TranscriptBus> open(TranscriptSession session, Clock clock = {});
    static std::shared_ptr<TranscriptBus> open_with_path(TranscriptSession session, fs::path path, Clock clock = {});
    // An agent channel's bus: the primary file and the extra destinations (a
    // repeated path is opened once).
    static std::shared_ptr<TranscriptBus> open_with_paths(TranscriptSession session, fs::path primary,
        std::vector<fs::path> const& extras, Clock clock = {});

    TranscriptSession const& session() const { return m_session; }
    fs::path const& path() const { return m_path; }
    bool persistence_enabled() const;

    // The state behind the bus's one lock.
    struct Locked {
        std::unique_lock<std::mutex> lock;
        BusState& state;
    };
    Locked lock();

    // The one write path of rows other than lifecycle rows.
    Result<AppendOutcome> append_projection_locked(BusState& state, TranscriptBusEvidenceEvent const& row);
    Result<AppendOutcome> append_projection_locked(BusState& state, DurableRevision const& revision);
    Result<AppendOutcome> append_projection_locked(BusState& state, DerivedTranscriptProjection const& projection);
    // A row handed in whole as compact JSON (a channel receipt, a delivery row).
    Result<AppendOutcome> append_json_locked(BusState& state, std::string_view row);
    // Stamps and writes one lifecycle row; the sequence is used up even when the write fails.
    Result<AppendOutcome> write_event_locked(BusState& state, CleanTranscriptEvent row);
    void log_write_error(Error const& error) const;

    // The first value only, and not after the session ended.
    void record_capture_epoch(std::uint64_t epoch);

    void publish_started();
    // Writes the "session_ended" row once (after a start) and returns the
    // terminal evidence row for the GUI, which is not written.
    std::optional<TranscriptBusEvidenceEvent> publish_ended_with_delivery_text(TranscriptSessionEndReason reason,
        bool retranscribable, TranscriptDelivery delivery, std::optional<std::string> delivery_text);
    // Writes the projection as its own row when it is this session's and authenticates.
    void record_derived_projection(DerivedTranscriptProjection const& projection);

    std::string now() const;
    Clock const& clock() const { return m_clock; }

private:
    TranscriptBus(TranscriptSession session, fs::path path, Clock clock, std::unique_ptr<BusWriter> writer);
    Result<AppendOutcome> append_locked(BusState& state, std::string const& compact);
    template<typename Row>
    Result<AppendOutcome> append_typed_locked(BusState& state, Row const& row);
    // Writes and flushes the bytes; a failure takes the writer away for good.
    Result<AppendOutcome> write_locked(BusState& state, std::string const& bytes);

    TranscriptSession m_session;
    fs::path m_path;
    Clock m_clock;
    mutable std::mutex m_mutex;
    BusState m_state;
};

} // namespace palavo::presentation
