/*
 * Handles the channel side of a transcript bus: who else hears the channel, whether its sound held
 * witnessed speech, and the rows that close it. observe_channel_publication_evidence leaves its
 * finding in the bus state and publish_channel_closed reads it there, so the observation has to
 * come before the close; with no finding stored, the close never refuses for missing speech. The
 * co-audience source is read from a live roster until it is frozen to a fixed list. Bus state is
 * read and changed under the bus lock, and the channel_closed flag keeps the closing rows from
 * being written twice.
 */
#include <palavo/presentation/channel_publication.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/base/json.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/presentation/bus_chunks_json.h>

namespace palavo::presentation {

namespace {

using row_json::SortedJson;

// With the replace handler, invalid UTF-8 in a value becomes the replacement character; the
// default handler would throw and the row would be lost.
std::string dump_sorted(SortedJson const& value) { return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace); }

// The view points into the object, so it is valid only while that object lives unchanged. A
// missing key and a value of another type both give nullopt, which equals no string, so callers
// can compare the result directly.
std::optional<std::string_view> text_field(SortedJson const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return std::string_view(it->get_ref<std::string const&>());
}

bool open_agent_channel(TranscriptSession const& session)
{
    return session.mode == TranscriptMode::Agent && session.audience.has_value();
}

// A closing row that reached no file is an error for the controller, which
// would otherwise take the channel for published.
Result<void> written(Result<AppendOutcome> outcome)
{
    if (!outcome)
        return std::unexpected(std::move(outcome).error());
    if (*outcome == AppendOutcome::PersistenceDisabled)
        return err(ErrorKind::io, "transcript bus persistence is off; the channel's closing row was not written");
    return {};
}

// Every condition must hold before the coverage may count as a speech measurement. A missing
// sample count or rate is read as 0 and disqualifies the receipt just as a real 0 does.
bool silero_observed(ledger::SealCoverageReceipt const& coverage)
{
    using Kind = ledger::SealCoverageStatus::Kind;
    return coverage.status.kind != Kind::Unavailable && coverage.availability == "observed"
        && coverage.speech_producer == "silero_boundaries" && coverage.observed_samples.value_or(0) != 0
        && coverage.sample_rate_hz.value_or(0) != 0;
}

// The test names the two alternatives that do not count, so an alternative added to SlotWitness
// later counts as a witness unless it is listed here.
bool witnessed(ledger::SlotWitness const& witness)
{
    return !std::holds_alternative<ledger::SlotWitness::Absent>(witness.value)
        && !std::holds_alternative<ledger::SlotWitness::Unwitnessed>(witness.value);
}

} // namespace

std::string ChannelCohortMember::to_json() const
{
    json::Json value = json::Json::object();
    value["channel"] = channel;
    value["audience"] = audience;
    value["session_id"] = session_id;
    // Unset provider fields leave their keys out; they are not written as null.
    if (provider)
        value["provider"] = *provider;
    if (provider_session_id)
        value["provider_session_id"] = *provider_session_id;
    return value.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

void ChannelRoster::replace(std::vector<ChannelCohortMember> members)
{
    // Sorting and allocation happen before the lock is taken, so readers wait only for the pointer
    // exchange. The published list is const: a reader that got the old one from current() keeps it
    // unchanged.
    std::ranges::stable_sort(members, {}, &ChannelCohortMember::digit);
    auto list = std::make_shared<std::vector<ChannelCohortMember> const>(std::move(members));
    std::unique_lock lock(m_mutex);
    m_members = std::move(list);
}

ChannelCohort ChannelRoster::current() const
{
    std::shared_lock lock(m_mutex);
    return m_members;
}

// Lists the other listeners together with the basis of the list. The result is nullopt when no
// source is set, when the live roster or its list is null, and when nobody but the own digit is
// listed, so a returned list is never empty.
std::optional<std::pair<std::string, std::vector<ChannelCohortMember>>> CoAudienceSource::members() const
{
    std::uint8_t own_digit = 0;
    std::string basis;
    ChannelCohort listed;
    std::vector<ChannelCohortMember> const* members = nullptr;
    if (auto const* live = std::get_if<Live>(&value)) {
        if (!live->roster)
            return std::nullopt;
        own_digit = live->own_digit;
        basis = "emission";
        // This shared pointer keeps the snapshot alive while the raw pointer below walks it; a
        // replace() on another thread may drop the roster's own reference meanwhile.
        listed = live->roster->current();
        members = listed.get();
    } else if (auto const* frozen = std::get_if<Frozen>(&value)) {
        own_digit = frozen->own_digit;
        basis = "capture_close";
        members = &frozen->members;
    }
    if (!members)
        return std::nullopt;
    std::vector<ChannelCohortMember> others;
    // The filter goes by digit alone: with digits 2, 3, 3 and own digit 3, only the member with 2
    // remains.
    for (auto const& member : *members)
        if (member.digit != own_digit)
            others.push_back(member);
    if (others.empty())
        return std::nullopt;
    return std::pair { std::move(basis), std::move(others) };
}

void record_channel_receipt(TranscriptBus& bus, std::string_view row)
{
    auto locked = bus.lock();
    // The first row that parses, carries the expected schema and this bus's session id and has a
    // recipients array becomes the receipt. Later rows never replace it.
    if (!locked.state.channel_receipt) {
        auto value = json::parse_strict_sorted(row);
        if (value && value->is_object() && text_field(*value, "schema") == channel_recipients_schema
            && text_field(*value, "session_id") == bus.session().session_id && value->contains("recipients")
            && value->at("recipients").is_array())
            locked.state.channel_receipt = dump_sorted(*value);
    }
    // The row is appended whether or not it was taken as the receipt. A failed write is only
    // logged and the receipt stays in the state, where it lets publish_channel_closed go on even
    // if the session never started.
    if (auto outcome = bus.append_json_locked(locked.state, row); !outcome)
        bus.log_write_error(outcome.error());
}

void follow_co_audience(TranscriptBus& bus, std::uint8_t own_digit, std::shared_ptr<ChannelRoster const> roster)
{
    // Digit 0 or a null roster leaves the present source as it is.
    if (own_digit == 0 || !roster)
        return;
    bus.lock().state.co_audience = CoAudienceSource::live(own_digit, std::move(roster));
}

// Replaces the source with a fixed list and carries the own digit over, so members() still leaves
// out the same listener. Without an earlier source there is no digit to keep and nothing changes.
// Null members freeze an empty list, for which members() gives nullopt.
void freeze_co_audience(TranscriptBus& bus, ChannelCohort const& members)
{
    auto locked = bus.lock();
    auto& source = locked.state.co_audience;
    std::uint8_t own_digit = 0;
    if (auto const* live = std::get_if<CoAudienceSource::Live>(&source.value))
        own_digit = live->own_digit;
    else if (auto const* frozen = std::get_if<CoAudienceSource::Frozen>(&source.value))
        own_digit = frozen->own_digit;
    else
        return;
    source = CoAudienceSource::frozen(own_digit, members ? *members : std::vector<ChannelCohortMember> {});
}

void observe_channel_publication_evidence(TranscriptBus& bus, ledger::AcousticLedger const& ledger)
{
    auto const& session = bus.session();
    if (!open_agent_channel(session))
        return;
    auto locked = bus.lock();
    auto& state = locked.state;
    if (state.channel_closed || state.ended)
        return;
    // Cleared before the checks below, so each early return leaves no evidence at all and a
    // finding from an earlier call cannot decide the close.
    state.channel_evidence.reset();

    auto const& coverage = ledger.latest_seal_coverage();
    if (!coverage || coverage->session_id != session.session_id || state.capture_epoch != coverage->capture_epoch
        || !silero_observed(*coverage))
        return;
    auto const epoch = coverage->capture_epoch;

    bool word = false;
    bool witnessed_word = false;
    // One occurrence from another session or epoch ends the whole walk without evidence; it is not
    // skipped, since the finding must cover everything committed.
    for (auto const& [occurrence, committed] : ledger.state().committed) {
        if (occurrence.session != session.session_id || occurrence.capture_epoch != epoch)
            return;
        if (committed.slots.empty()) {
            if (!is_blank(committed.label))
                return; // text the walk cannot account word by word
            continue;
        }
        for (auto const& slot : committed.slots) {
            if (is_blank(slot.text))
                continue;
            // A single witnessed word is enough: with one unwitnessed and one witnessed slot both
            // flags are true, and entirely_unwitnessed comes out false.
            word = true;
            witnessed_word = witnessed_word || witnessed(slot.witness);
        }
    }
    // Candidate text in the layer trail counts as words even if none was committed. Without
    // committed words or trail text entirely_unwitnessed is false, so plain silence is not
    // reported as sound without speech.
    bool const trail_text = std::ranges::any_of(ledger.layer_trail(), [&](ledger::LayerDecisionReceipt const& decision) {
        auto const& occurrence = decision.observation.occurrence;
        return occurrence.session == session.session_id && occurrence.capture_epoch == epoch && !is_blank(decision.candidate_label);
    });
    state.channel_evidence = ChannelPublicationEvidence {
        .seal_coverage = ProjectedSealCoverageReceipt::from(*coverage),
        .entirely_unwitnessed = (word || trail_text) && !witnessed_word,
    };
}

// Closes the channel in one of three ways: a refusal row plus a "session_ended" event, nothing
// written when there is no text, or a sealed row followed by its transcript copy. Other sessions
// and channels already closed return success without a row.
Result<void> publish_channel_closed(TranscriptBus& bus, std::uint32_t hold_seconds)
{
    auto const& session = bus.session();
    if (!open_agent_channel(session))
        return {};
    auto locked = bus.lock();
    auto& state = locked.state;
    if (!(state.started || state.channel_receipt) || state.channel_closed)
        return {};

    // Sound without speech: too little measured speech and no word any
    // witness stood behind.
    if (auto const& evidence = state.channel_evidence; evidence && evidence->entirely_unwitnessed) {
        auto const& coverage = evidence->seal_coverage;
        // Compares milliseconds without dividing: at 16000 Hz and a floor of F ms, fewer than 16 *
        // F speech samples refuse. The cast makes the right-hand product 64 bits wide, so a high
        // rate cannot wrap it.
        if (coverage.sample_rate_hz
            && coverage.speech_samples * 1000 < std::uint64_t(*coverage.sample_rate_hz) * channel_speech_floor_ms) {
            // The state is closed before the rows go out, so a repeated call returns early and
            // adds no second refusal.
            state.ended = true;
            state.channel_closed = true;
            state.end_reason = TranscriptSessionEndReason::Completed;
            state.sequence = state.next_sequence();
            SortedJson refusal = SortedJson::object();
            refusal["capture_epoch"] = state.capture_epoch ? SortedJson(*state.capture_epoch) : SortedJson(nullptr);
            refusal["emitted_at"] = bus.now();
            refusal["entirely_unwitnessed"] = true;
            refusal["reason"] = "sound_without_speech";
            refusal["schema"] = transcript_publication_schema;
            refusal["seal_coverage"] = receipt_json::to_sorted_value(coverage);
            refusal["sequence"] = state.sequence;
            refusal["session_id"] = session.session_id;
            refusal["speech_floor_ms"] = channel_speech_floor_ms;
            refusal["status"] = "channel_publication_refused";
            TRY(written(bus.append_json_locked(state, dump_sorted(refusal))));
            CleanTranscriptEvent ended;
            ended.status = "session_ended";
            ended.phase = TranscriptProjectionPhase::NoSpeech;
            ended.end_reason = TranscriptSessionEndReason::Completed;
            ended.terminal = true;
            ended.sample_rate_hz = coverage.sample_rate_hz;
            ended.capture_epoch = state.capture_epoch;
            return written(bus.write_event_locked(state, std::move(ended)));
        }
    }

    // Without text no row is written. The channel is closed only if a terminal direct transcript
    // was stored; otherwise it stays open and a later call can still publish text that arrives.
    if (!state.last_event || is_blank(state.last_event->rendered_text)) {
        if (state.terminal_direct_capability)
            state.channel_closed = true;
        return {};
    }
    // The last event must still be the revision the direct capability was stored for; otherwise a
    // document without a terminal seal is marked "refused".
    bool const direct = !state.terminal_sealed && state.terminal_direct_capability
        && state.terminal_direct_capability->revision == state.last_event->reducer_revision;

    auto const now = bus.clock()();
    TranscriptBusEvidenceEvent sealed = *state.last_event;
    sealed.sequence = state.next_sequence();
    sealed.emitted_at = format_rfc3339_us(now);
    sealed.terminal = true;
    auto sealed_value = row_json::to_sorted_value(sealed);
    sealed_value["status"] = "transcript_sealed";
    sealed_value["closing_decision"] = "publish";
    if (!state.terminal_sealed)
        sealed_value["coverage"] = direct ? "direct" : "refused";
    // Uses the same clock reading as emitted_at, so a hold of 30 ends exactly 30 seconds after the
    // row's time. A hold of 0 leaves the key out.
    if (hold_seconds > 0)
        sealed_value["hold_until"] = format_rfc3339_us(now + std::chrono::seconds(hold_seconds));
    auto copy = sealed_value;
    copy["schema"] = transcript_schema;
    // The copy takes the number after the sealed row, 42 after 41; at the maximum it repeats the
    // number instead of wrapping to 0.
    copy["sequence"] = sealed.sequence == UINT64_MAX ? sealed.sequence : sealed.sequence + 1;
    copy["text"] = sealed.rendered_text;

    state.channel_closed = true;
    state.sequence = sealed.sequence;
    // The move comes last because the JSON values and the sequence above are taken from sealed.
    state.last_event = std::move(sealed);
    TRY(written(bus.append_json_locked(state, dump_sorted(sealed_value))));
    state.sequence = state.next_sequence();
    return written(bus.append_json_locked(state, dump_sorted(copy)));
}

// Tells whether the refusal still describes the document on the bus: the last event must have the
// same epoch, text and seal coverage, in a session that has started and is neither ended nor
// sealed.
bool matches_refused_document(TranscriptBus& bus, ledger::TerminalFinalityRefusal const& refusal, std::string_view text)
{
    auto locked = bus.lock();
    auto const& state = locked.state;
    if (!state.started || state.ended || state.terminal_sealed || refusal.session_id != bus.session().session_id)
        return false;
    auto const& last = state.last_event;
    return last && last->capture_epoch == refusal.capture_epoch && last->rendered_text == text
        && ProjectedSealCoverageReceipt::from(refusal.coverage) == last->seal_coverage;
}

} // namespace palavo::presentation
