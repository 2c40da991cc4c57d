/*
 * Writes the rows of one transcript session to one or more bus files and keeps the session's
 * latest state in memory. The publishing and recording methods take the mutex through lock() and
 * pass the locked BusState to the methods ending in _locked, which stamp a row, add the channel
 * envelope when a receipt is held, encode it and give the bytes to a BusWriter. A null writer
 * means persistence is off: appends report PersistenceDisabled and the session goes on in memory.
 * A failed write drops the writer for good. publish_started() has to run before
 * publish_ended_with_delivery_text(), which otherwise returns nothing.
 */
#include <palavo/presentation/transcript_bus.h>

#include <algorithm>
#include <chrono>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/presentation/bus_generations.h>
#include <palavo/presentation/bus_chunks_json.h>

namespace palavo::presentation {

namespace {

constexpr std::string_view log_target = "palavo::transcript_bus";

using row_json::SortedJson;

std::string bus_file_label(fs::path const& path)
{
    auto name = path.filename().string();
    return name.empty() ? std::string(bus_file_name) : name;
}

// Indent -1 keeps the value on one line, as a line-based bus needs. The replace handler turns
// invalid UTF-8 into U+FFFD, where the default handler would throw.
std::string dump_sorted(SortedJson const& value) { return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace); }

Result<std::unique_ptr<BusWriter>> open_writer(fs::path const& path, TranscriptBus::Clock const& clock)
{
    auto file = TRY(open_persistence_file(path));
    return std::unique_ptr<BusWriter>(std::make_unique<SharedBusWriter>(std::move(file), clock));
}

// Text decides between two phases for Completed and CoverageRefused: a completed session without
// text is NoSpeech, a refused one without text is Error. ChordPrefix is NoSpeech even when text
// exists, and a reason not listed ends as Error.
TranscriptProjectionPhase ended_phase(TranscriptSessionEndReason reason, bool has_text)
{
    using Reason = TranscriptSessionEndReason;
    using Phase = TranscriptProjectionPhase;
    switch (reason) {
    case Reason::Completed: return has_text ? Phase::Formatted : Phase::NoSpeech;
    case Reason::CoverageRefused: return has_text ? Phase::CoverageRefused : Phase::Error;
    case Reason::ChordPrefix: return Phase::NoSpeech;
    default: return Phase::Error;
    }
}

} // namespace

Result<void> SharedBusWriter::write_all(std::string_view bytes)
{
    return generation::append(*m_file, bytes, { .clock = m_clock });
}

// Succeeds when at least one destination took the row. Each one is flushed here, so that a failed
// flush can be blamed on its own destination: with three of them, one already null, one failing
// and one working, the result is success and only the failing one is dropped.
Result<void> BusFanout::write_all(std::string_view bytes)
{
    bool delivered = false;
    for (auto& destination : m_destinations) {
        if (!destination.writer)
            continue;
        auto written = destination.writer->write_all(bytes);
        if (written)
            written = destination.writer->flush();
        if (!written) {
            // The entry stays in the list with a null writer, so later rows skip it and the
            // warning is logged once per destination.
            destination.writer.reset();
            log::warn(log_target, "transcript bus destination disabled; other destinations continue: session {}, path {}: {}",
                log::escaped(m_session_id), log::escaped(destination.path.string()), log::escaped(written.error().to_string()));
            continue;
        }
        delivered = true;
    }
    if (!delivered)
        return err(ErrorKind::io, "no transcript bus destination took the row");
    return {};
}

// A null writer is accepted and means a bus without persistence. An empty clock is replaced by the
// system clock, so m_clock can be called without a check.
TranscriptBus::TranscriptBus(TranscriptSession session, fs::path path, Clock clock, std::unique_ptr<BusWriter> writer)
    : m_session(std::move(session))
    , m_path(std::move(path))
    , m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); }))
{
    m_state.writer = std::move(writer);
}

std::shared_ptr<TranscriptBus> TranscriptBus::open(TranscriptSession session, Clock clock)
{
    return open_with_path(std::move(session), transcript_bus_path(), std::move(clock));
}

std::shared_ptr<TranscriptBus> TranscriptBus::open_with_path(TranscriptSession session, fs::path path, Clock clock)
{
    // Has to come before the constructor call, which moves path and clock away. A failed open does
    // not fail the bus: the caller still gets one, with a null writer and a logged warning.
    auto writer = open_writer(path, clock);
    std::shared_ptr<TranscriptBus> bus(
        new TranscriptBus(std::move(session), std::move(path), std::move(clock), writer ? std::move(*writer) : nullptr));
    if (!writer)
        bus->log_write_error(writer.error());
    return bus;
}

std::shared_ptr<TranscriptBus> TranscriptBus::open_with_paths(TranscriptSession session, fs::path primary,
    std::vector<fs::path> const& extras, Clock clock)
{
    auto bus = open_with_path(std::move(session), std::move(primary), std::move(clock));
    if (extras.empty())
        return bus;
    auto locked = bus->lock();
    std::vector<BusDestination> destinations;
    // The primary goes in even when its writer is null. Its path then takes part in the duplicate
    // check below, so an extra naming the same path is not opened a second time.
    destinations.push_back({ bus->path(), std::move(locked.state.writer) });
    for (auto const& path : extras) {
        if (std::ranges::any_of(destinations, [&](auto const& d) { return d.path == path; }))
            continue;
        // Uses the bus's own clock, because the clock argument was moved into open_with_path()
        // above.
        auto writer = open_writer(path, bus->m_clock);
        if (!writer) {
            log::warn(log_target, "transcript bus destination could not open; other destinations continue: session {}, path {}: {}",
                log::escaped(bus->session().session_id), log::escaped(path.string()), log::escaped(writer.error().to_string()));
            destinations.push_back({ path, nullptr });
            continue;
        }
        destinations.push_back({ path, std::move(*writer) });
    }
    locked.state.writer = std::make_unique<BusFanout>(bus->session().session_id, std::move(destinations));
    return bus;
}

bool TranscriptBus::persistence_enabled() const
{
    std::scoped_lock lock(m_mutex);
    return m_state.writer != nullptr;
}

// The returned object carries both the lock and a reference to m_state, so the reference may be
// used only while that object lives. The _locked methods rely on their caller holding it.
TranscriptBus::Locked TranscriptBus::lock() { return { std::unique_lock(m_mutex), m_state }; }

std::string TranscriptBus::now() const { return format_rfc3339_us(m_clock()); }

void TranscriptBus::log_write_error(Error const& error) const
{
    log::warn(log_target,
        "clean transcript persistence unavailable; live projection continues without append proof: persistence_state "
        "disabled_for_session, session {}, bus_file {}: {}",
        log::escaped(m_session.session_id), log::escaped(bus_file_label(m_path)), log::escaped(error.to_string()));
}

// Without a channel receipt the compact text is encoded as it stands, unparsed. With one, the row
// is parsed, given the envelope fields and dumped again. A row that is not JSON is then refused
// before the writer is touched, so persistence stays on.
Result<AppendOutcome> TranscriptBus::append_locked(BusState& state, std::string const& compact)
{
    if (!state.writer)
        return AppendOutcome::PersistenceDisabled;
    std::string bytes;
    if (!state.channel_receipt) {
        bytes = encode_row(compact);
    } else {
        auto row = SortedJson::parse(compact, nullptr, false);
        if (row.is_discarded())
            return err(ErrorKind::invalid_argument, "a bus row that is not JSON");
        if (row.is_object()) {
            auto receipt = SortedJson::parse(*state.channel_receipt, nullptr, false);
            // Both keys are set on each enveloped row, replacing values the row already had. A
            // receipt holding only "channel" gives "recipients": null.
            for (auto key : { "recipients", "channel" }) {
                bool const held = receipt.is_object() && receipt.contains(key);
                row[key] = held ? receipt.at(key) : SortedJson(nullptr);
            }
            if (auto members = state.co_audience.members()) {
                auto listed = SortedJson::array();
                for (auto const& member : members->second)
                    listed.push_back(SortedJson::parse(member.to_json()));
                row["co_audience"] = std::move(listed);
                row["co_audience_basis"] = members->first;
            }
        }
        bytes = encode_row(dump_sorted(row));
    }
    return write_locked(state, bytes);
}

// The caller must have checked that the writer is not null. On failure the writer is dropped, so
// nothing is appended after a row that may be half written, and later rows return
// PersistenceDisabled instead of repeating the error.
Result<AppendOutcome> TranscriptBus::write_locked(BusState& state, std::string const& bytes)
{
    auto written = state.writer->write_all(bytes);
    if (written)
        written = state.writer->flush();
    if (!written) {
        state.writer.reset();
        return std::unexpected(std::move(written).error());
    }
    return AppendOutcome::Written;
}

// Written directly, a typed row is encoded from its own fields (a long row is
// not parsed back for its summary); the channel envelope needs its JSON.
template<typename Row>
Result<AppendOutcome> TranscriptBus::append_typed_locked(BusState& state, Row const& row)
{
    // Checked before the row is serialized, so a bus without persistence spends no work on
    // encoding.
    if (!state.writer)
        return AppendOutcome::PersistenceDisabled;
    if (!state.channel_receipt)
        return write_locked(state, encode(row));
    return append_locked(state, row.to_json());
}

Result<AppendOutcome> TranscriptBus::append_projection_locked(BusState& state, TranscriptBusEvidenceEvent const& row)
{
    return append_typed_locked(state, row);
}

Result<AppendOutcome> TranscriptBus::append_projection_locked(BusState& state, DurableRevision const& revision)
{
    return append_typed_locked(state, revision);
}

Result<AppendOutcome> TranscriptBus::append_projection_locked(BusState& state, DerivedTranscriptProjection const& projection)
{
    return append_typed_locked(state, projection);
}

Result<AppendOutcome> TranscriptBus::append_json_locked(BusState& state, std::string_view row)
{
    return append_locked(state, std::string(row));
}

// Overwrites the sequence, session, mode and time of the row, whatever the caller put there.
// state.sequence takes the new number before the append, so it moves on even when the row is not
// written.
Result<AppendOutcome> TranscriptBus::write_event_locked(BusState& state, CleanTranscriptEvent row)
{
    row.sequence = state.next_sequence();
    row.session_id = m_session.session_id;
    row.mode = m_session.mode;
    row.emitted_at = now();
    state.sequence = row.sequence;
    if (row.status != "session_ended")
        return append_typed_locked(state, row);
    // The end of a session also says where its document stood.
    auto value = row_json::to_sorted_value(row);
    value["reducer_revision"] = state.last_event ? state.last_event->reducer_revision : state.last_revision;
    value["capture_epoch"] = state.capture_epoch ? SortedJson(*state.capture_epoch) : SortedJson(nullptr);
    // With a last event these two fields are not added here; without one they come from the state,
    // as null when unset.
    if (!state.last_event) {
        value["seal_coverage"] = state.seal_coverage ? receipt_json::to_sorted_value(*state.seal_coverage) : SortedJson(nullptr);
        value["comparison"] = state.comparison ? receipt_json::to_sorted_value(*state.comparison) : SortedJson(nullptr);
    }
    return append_locked(state, dump_sorted(value));
}

void TranscriptBus::record_capture_epoch(std::uint64_t epoch)
{
    auto locked = lock();
    // The first epoch wins: recording 5 and then 7 keeps 5. After the end of the session the call
    // changes nothing.
    if (!locked.state.capture_epoch && !locked.state.ended)
        locked.state.capture_epoch = epoch;
}

void TranscriptBus::publish_started()
{
    auto locked = lock();
    if (locked.state.started)
        return;
    // Set before the write, so a failed start row is not tried again and a second call writes
    // nothing.
    locked.state.started = true;
    CleanTranscriptEvent row;
    row.status = "session_started";
    auto written = write_event_locked(locked.state, std::move(row));
    if (!written) {
        log_write_error(written.error());
        return;
    }
    if (*written == AppendOutcome::Written)
        log::info(log_target, "clean transcript bus session started: path {}, session {}, mode {}", log::escaped(m_path.string()),
            log::escaped(m_session.session_id), as_str(m_session.mode));
}

// Returns nothing when the session has not started, has already ended, or is an Agent session with
// an audience whose channel is not closed. Otherwise it appends a lifecycle row and returns an
// evidence event for the caller, which is not appended here.
std::optional<TranscriptBusEvidenceEvent> TranscriptBus::publish_ended_with_delivery_text(TranscriptSessionEndReason reason,
    bool retranscribable, TranscriptDelivery delivery, std::optional<std::string> delivery_text)
{
    auto locked = lock();
    auto& state = locked.state;
    bool const open_channel = m_session.mode == TranscriptMode::Agent && m_session.audience && !state.channel_closed;
    if (!state.started || state.ended || open_channel)
        return std::nullopt;
    bool const has_text = state.last_event && !trim(state.last_event->rendered_text).empty();
    auto const phase = ended_phase(reason, has_text);
    auto const flags = projection_availability(m_session, has_text, false, retranscribable);

    CleanTranscriptEvent row;
    row.status = "session_ended";
    row.phase = phase;
    row.flags = flags;
    row.terminal = true;
    row.end_reason = reason;
    // Must run before last_event is replaced below, because write_event_locked() reads it to pick
    // the reducer revision and to decide on the coverage fields. A failed write is logged and the
    // session still ends.
    if (auto written = write_event_locked(state, std::move(row)); !written)
        log_write_error(written.error());
    state.ended = true;
    state.end_reason = reason;
    log::info(log_target, "clean transcript bus session ended: path {}, session {}, terminal_sealed {}, end_reason {}",
        log::escaped(m_path.string()), log::escaped(m_session.session_id), state.terminal_sealed, as_str(reason));

    TranscriptBusEvidenceEvent terminal;
    if (state.last_event) {
        terminal = *state.last_event;
    } else {
        terminal.session_id = m_session.session_id;
        terminal.mode = m_session.mode;
        terminal.audience = m_session.audience;
        terminal.reducer_revision = state.last_revision;
        terminal.capture_epoch = state.capture_epoch.value_or(0);
        terminal.seal_coverage = state.seal_coverage;
        terminal.comparison = state.comparison;
    }
    // Shares its number with the session_ended row just built. The time is read from the clock
    // again, so it can be later than the row's.
    terminal.sequence = state.sequence;
    terminal.emitted_at = now();
    terminal.reducer_action = "session_ended";
    terminal.phase = phase;
    terminal.flags = flags;
    terminal.terminal = true;
    terminal.lifecycle_terminal = true;
    terminal.delivery = delivery;
    terminal.delivery_text = std::move(delivery_text);
    state.last_event = terminal;
    return terminal;
}

void TranscriptBus::record_derived_projection(DerivedTranscriptProjection const& projection)
{
    // Projections of another session, or ones that do not authenticate their publication, are
    // dropped silently. An accepted one is appended without changing the sequence or last_event.
    if (projection.session_id != m_session.session_id || !projection.authenticates_publication())
        return;
    auto locked = lock();
    if (auto written = append_projection_locked(locked.state, projection); !written)
        log_write_error(written.error());
}

} // namespace palavo::presentation
