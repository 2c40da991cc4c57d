/*
 * Turns bus lines into the projections a follower shows. A line is parsed strictly and handed to a
 * decoder that may hold it back as part of a chunked row; a completed row then goes down the
 * lifecycle or the evidence path, chosen by its schema. Both paths share the per-session state,
 * one selected session and a bounded history of ended ones. A row has to pass the session check
 * and then the sequence gate before it can change the rest of that state, so lines must be pushed
 * in bus order. Field tables drive both the reading of rows and the writing of projections.
 */
#include <palavo/presentation/transcript_projection.h>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/base/json.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/presentation/bus_chunks_json.h>
#include <palavo/presentation/action_flag_fields.h>
#include <palavo/presentation/bus_rows.h>

#include <array>
#include <limits>

namespace palavo::presentation {

namespace {

using Json = ::palavo::json::Json;

// An evidence row with this action and no occurrence session must carry a receipt that matches it;
// see push_line_all.
constexpr std::string_view manual_edit = "apply_manual_edit";

// Lines are bounded by the follower; the nesting bound keeps a hostile row
// from costing stack.
constexpr ::palavo::json::ReadBounds line_bounds { .max_bytes = std::size_t { 64 } << 20, .max_depth = 128 };

// The kind tells a caller whether the row itself could not be read or the chunk group around it
// was broken. message() picks its prefix by it.
ProjectionReadError json_error(Error const& error) { return { ProjectionReadError::Kind::Json, error.to_string() }; }
ProjectionReadError storage_error(Error const& error) { return { ProjectionReadError::Kind::Storage, error.to_string() }; }

// The optionals keep an absent value apart from zero or empty text: a session_ended row replaces
// the epoch, revision or text of the last projection just where it brings its own.
struct LifecycleRow {
    std::uint64_t sequence { 0 };
    std::string session_id;
    std::string status;
    std::optional<std::uint64_t> reducer_revision;
    std::optional<std::uint64_t> capture_epoch;
    std::optional<std::string> source;
    std::string text;
    std::optional<std::string> rendered_text;
    std::optional<TranscriptProjectionPhase> phase;
    ActionFlags flags;
    bool terminal { false };
};

// An evidence row is read straight into the projection it becomes.
struct EvidenceRow {
    // The wrapper gives the row a field table of its own, because the table of
    // TranscriptProjection describes the written form.
    TranscriptProjection projection;
};

// The match is exact. A receipt with another provenance, such as `formatter`, gets its edit
// dropped.
bool is_provenance_of_manual_edit(std::string_view provenance)
{
    return provenance == "user-edit" || provenance == "retranscribe" || provenance == "navigation";
}

} // namespace

} // namespace palavo::presentation

namespace palavo::json {

using presentation::EvidenceRow;
using presentation::LifecycleRow;
using presentation::TranscriptProjection;
using presentation::TranscriptProjectionPhase;

namespace {

// A row is read the way its schema's table says: a missing required key or a
// wrong type is an error naming the key; a key it does not name is skipped.
// The schema was matched before a row is read.
constexpr FieldPolicy row_fields { .array_form = false, .errors = FieldPolicy::Errors::integers_in_text };

// A phase by its exact name.
struct PhaseName {
    // TRY returns early when the value is not a string, so the name lookup sees text. An unknown
    // name such as `loud` is refused by the lookup.
    Result<TranscriptProjectionPhase> read(Json const& value, std::string_view) const
    {
        return presentation::projection_phase_from(TRY(text_of(value)));
    }
    void write(auto& out, TranscriptProjectionPhase phase) const { out.string(presentation::as_str(phase)); }
};

// An evidence row without a phase is listening.
struct PhaseOrListening : PhaseName {
    // Null is caught before the base reader, which wants a string. Other values, such as 2 or `x`,
    // still get the base reader's error.
    Result<TranscriptProjectionPhase> read(Json const& value, std::string_view key) const
    {
        return value.is_null() ? TranscriptProjectionPhase::Listening : PhaseName::read(value, key);
    }
};

// A null text is empty.
struct TextOrEmpty {
    // This text is used when a command-line seal has no rendered_text, so a null there seals as
    // empty text instead of failing the row.
    Result<std::string> read(Json const& value, std::string_view) const
    {
        return value.is_null() ? std::string() : text_of(value);
    }
};

// Shared by the three tables, so the flags have the same keys and the same place, after the phase,
// in what is read and what is written. A missing `terminal` is accepted, a null one is refused as
// not a boolean.
void row_flags(auto& field, auto& flags, auto& terminal)
{
    presentation::action_flag_fields(field, flags);
    field("terminal", terminal, Presence::defaulted);
}

} // namespace

template<>
struct Described<LifecycleRow> {
    static constexpr std::string_view name = "LifecycleRow";
    static constexpr FieldPolicy policy = row_fields;
    static constexpr auto fields = [](auto& field, auto& record) {
        // Keys are checked in this order and the first failure is returned: with both `status` and
        // `sequence` of a wrong type, the error names `sequence`. Moving a member changes which
        // error is reported.
        PALAVO_JSON_MEMBERS(sequence, session_id, status, reducer_revision, capture_epoch, source,
            (text, TextOrEmpty {}, Presence::defaulted), rendered_text, (phase, PhaseName {}))
        row_flags(field, record.flags, record.terminal);
    };
};

// What a follower prints: `source` and the receipt only when there are.
template<>
struct Described<TranscriptProjection> {
    static constexpr std::string_view name = "TranscriptProjection";
    static constexpr auto fields = [](auto& field, auto& record) {
        // This order is the key order of the written line, so moving a member changes the output.
        PALAVO_JSON_MEMBERS(schema, (source, Presence::omit_empty), kind, session_id, sequence, reducer_revision, reducer_action,
            occurrence_session_id, capture_epoch, sample_start, sample_end, document_index, rendered_text,
            (document_revision_receipt, ledger::json::RecordValue<ledger::ManualDocumentRevisionReceipt> {}, Presence::omit_empty),
            (phase, PhaseName {}))
        row_flags(field, record.flags, record.terminal);
    };
};

// `schema`, `source` and `kind` are not read from the row: evidence_row sets the kind, and the
// schema stays the projection's own, not the one of the bus row.
template<>
struct Described<EvidenceRow> {
    static constexpr std::string_view name = "EvidenceRow";
    static constexpr FieldPolicy policy = row_fields;
    static constexpr auto fields = [](auto& field, auto& row) {
        // The alias lets the table and row_flags reach the wrapped projection under the name the
        // other tables use.
        auto& record = row.projection;
        PALAVO_JSON_MEMBERS(sequence, session_id, reducer_revision, reducer_action, occurrence_session_id, capture_epoch,
            sample_start, sample_end, document_index, rendered_text,
            (document_revision_receipt, ledger::json::RecordValue<ledger::ManualDocumentRevisionReceipt> {}),
            (phase, PhaseOrListening {}, Presence::defaulted))
        row_flags(field, record.flags, record.terminal);
    };
};

} // namespace palavo::json

namespace palavo::presentation {

namespace {

Result<LifecycleRow> lifecycle_row(Json const& value) { return json::read_record<LifecycleRow>(value); }

Result<TranscriptProjection> evidence_row(Json const& value)
{
    auto row = TRY(json::read_record<EvidenceRow>(value));
    // A terminal manual edit is a live revision too; `terminal_seal` is set for session_ended
    // rows.
    row.projection.kind = "live_revision";
    // A member of a local is not moved implicitly on return, so without std::move the strings
    // would be copied.
    return std::move(row.projection);
}

} // namespace

std::string projection_json(TranscriptProjection const& p)
{
    // An indent of -1 keeps the record on one line. The replace handler writes U+FFFD for invalid
    // UTF-8, where the default handler would throw, and other non-ASCII text is written unescaped.
    return json::write_record(p).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ProjectionReadError::message() const
{
    switch (kind) {
    case Kind::Utf8:
        return "Bus row is not UTF-8: " + cause;
    case Kind::Json:
        return "Bus row is not valid JSON: " + cause;
    case Kind::Storage:
        return "Bus storage is not verified: " + cause;
    }
    // Reached just for a value outside the three kinds, since each case returns.
    return cause;
}

TranscriptProjectionReader::TranscriptProjectionReader()
    : m_decoder(std::make_unique<BusDecoder>())
{
}
// Destroying the decoder needs the complete BusDecoder type, which is available here.
TranscriptProjectionReader::~TranscriptProjectionReader() = default;
// Moving a std::list keeps iterators to its elements valid, so the ones stored in m_index still
// point at the right entries afterwards.
TranscriptProjectionReader::TranscriptProjectionReader(TranscriptProjectionReader&&) noexcept = default;
TranscriptProjectionReader& TranscriptProjectionReader::operator=(TranscriptProjectionReader&&) noexcept = default;

// A plain lookup that leaves the order of use alone. Null means the session was not seen or has
// been forgotten; the pointer is good until its entry is dropped.
SessionProjectionState const* TranscriptProjectionReader::session(std::string const& id) const
{
    auto it = m_index.find(id);
    return it == m_index.end() ? nullptr : &it->second->state;
}

SessionProjectionState* TranscriptProjectionReader::find_state(std::string const& session)
{
    auto it = m_index.find(session);
    if (it == m_index.end())
        return nullptr;
    // A lookup counts as use and moves the entry to the front. Splicing relinks the node without
    // copying it, so the iterator in m_index stays valid.
    m_sessions.splice(m_sessions.begin(), m_sessions, it->second);
    return &it->second->state;
}

// Creates the state on first use, which may push out the session used longest ago. Use find_state
// where a lookup must not add an entry.
SessionProjectionState& TranscriptProjectionReader::state_of(std::string const& session)
{
    if (auto* state = find_state(session))
        return *state;
    m_sessions.push_front(Entry { session, {} });
    m_index.emplace(session, m_sessions.begin());
    forget_oldest();
    return m_sessions.front().state;
}

void TranscriptProjectionReader::forget_oldest()
{
    // An insertion leaves the list one over the limit, so normally one entry goes. A pass that
    // just moves the followed session leaves the size as it was, and the loop looks at the new
    // last entry.
    while (m_sessions.size() > projection_session_limit) {
        auto victim = std::prev(m_sessions.end());
        // The followed session is never forgotten: move it up and drop the next oldest.
        if (m_selected && victim->id == *m_selected) {
            m_sessions.splice(m_sessions.begin(), m_sessions, victim);
            continue;
        }
        // The index is cleared first because its key is read from the entry that the next line
        // destroys.
        m_index.erase(victim->id);
        m_sessions.erase(victim);
    }
}

// The set answers lookups and the queue remembers the order; both hold the same ids. Ending a
// session twice adds nothing and does not renew its age. An id pushed out by the limit no longer
// counts as ended.
void TranscriptProjectionReader::end_session(std::string const& session)
{
    if (m_ended.insert(session).second) {
        m_ended_order.push_back(session);
        while (m_ended_order.size() > projection_session_limit) {
            m_ended.erase(m_ended_order.front());
            m_ended_order.pop_front();
        }
    }
}

// Returns whether rows of this session may be followed. Choosing a new session ends the current
// one without a seal: after s1 and then s2, a later row of s1 gets false.
bool TranscriptProjectionReader::select_session(std::string const& session)
{
    if (m_selected == session)
        return true;
    if (m_ended.contains(session))
        return false;
    if (m_selected)
        end_session(*m_selected);
    m_selected = session;
    return true;
}

// Sequences must rise strictly within a session, but gaps are fine and the first one may have any
// value. The number is used up even if the caller then drops the row, so the same sequence cannot
// be sent again with better content.
bool TranscriptProjectionReader::accept_sequence(std::string const& session, std::uint64_t sequence)
{
    auto& state = state_of(session);
    if (state.last_sequence && sequence <= *state.last_sequence)
        return false;
    state.last_sequence = sequence;
    return true;
}

// An empty vector is a normal answer: the line was part of an unfinished group, had a schema not
// handled here, or its row was dropped by a check. Errors are for lines that cannot be read or
// that break a group.
ProjectionResult<std::vector<TranscriptProjection>> TranscriptProjectionReader::push_line_all(std::string_view line)
{
    auto parsed = ::palavo::json::parse_strict(line, line_bounds);
    if (!parsed)
        return std::unexpected(json_error(parsed.error()));
    auto complete = m_decoder->push(std::move(*parsed));
    if (!complete) {
        // A damaged group is over; the next line starts afresh.
        m_decoder = std::make_unique<BusDecoder>();
        return std::unexpected(storage_error(complete.error()));
    }

    std::vector<TranscriptProjection> out;
    for (auto& row : *complete) {
        // A row whose schema is missing or not a string is skipped like one with a foreign schema.
        auto const schema_it = row.find("schema");
        std::string_view const schema
            = schema_it != row.end() && schema_it->is_string() ? schema_it->get_ref<std::string const&>() : std::string_view {};

        if (schema == transcript_schema) {
            auto parsed_row = lifecycle_row(row);
            if (!parsed_row)
                return std::unexpected(json_error(parsed_row.error()));
            auto& r = *parsed_row;
            if (r.status == "session_started") {
                // On the lifecycle path a start is the one status that can change the followed
                // session.
                if (!select_session(r.session_id))
                    continue;
                // A new start closes the last finished take to manual edits.
                m_last_ended.reset();
            } else if (m_selected != r.session_id) {
                // Dropped ahead of the sequence gate, so a row of another session creates no state
                // and uses up no sequence.
                continue;
            }
            if (!accept_sequence(r.session_id, r.sequence))
                continue;
            auto& state = state_of(r.session_id);

            // Command-line verdicts bring their text in lifecycle rows, so live revisions are
            // built from these two statuses here.
            if (r.source == cli_lane_source && (r.status == "utterance_draft" || r.status == "transcript_sealed")) {
                std::optional<std::string> text = r.rendered_text;
                // A seal may fall back to its plain text: `Hello.` in `text` alone is enough. A
                // draft with just `text` yields nothing.
                if (!text && r.status == "transcript_sealed")
                    text = r.text;
                if (!text)
                    continue;
                TranscriptProjection p;
                p.source = r.source;
                p.kind = "live_revision";
                p.session_id = r.session_id;
                p.sequence = r.sequence;
                p.reducer_action = r.status;
                p.rendered_text = std::move(*text);
                p.phase = r.phase.value_or(TranscriptProjectionPhase::Listening);
                p.flags = r.flags;
                p.terminal = r.terminal;
                // Kept so that an end without text can seal this one: after a seal with `Hello.`
                // at sequence 4, a bare end at 5 carries `Hello.` again.
                state.last_projection = p;
                out.push_back(std::move(p));
                continue;
            }

            if (r.status == "session_ended" && !state.ended) {
                state.ended = true;
                // Together these steps mark a finished take: nothing is followed, the session is
                // in the ended set, and it is named as the last one ended. The evidence path tests
                // all three before it accepts a manual edit of it.
                m_selected.reset();
                end_session(r.session_id);
                m_last_ended = r.session_id;

                TranscriptProjection p;
                // Starting from the last projection keeps its sample range, document index and
                // receipt; the fields set below replace the rest where needed.
                if (state.last_projection) {
                    p = *state.last_projection;
                } else {
                    p.session_id = r.session_id;
                    p.source = r.source;
                    p.reducer_revision = r.reducer_revision.value_or(0);
                }
                std::optional<std::string> decision = r.rendered_text;
                if (!decision && state.last_projection)
                    decision = state.last_projection->rendered_text;
                // Text of nothing but whitespace counts as no speech.
                bool const has_text = decision && !trim(*decision).empty();
                p.kind = "terminal_seal";
                if (r.capture_epoch)
                    p.capture_epoch = *r.capture_epoch;
                if (r.reducer_revision) {
                    p.reducer_revision = *r.reducer_revision;
                    // Taken as it stands, without a comparison, so a later manual edit has to name
                    // exactly this revision as its source.
                    state.max_reducer_revision = *r.reducer_revision;
                }
                if (r.rendered_text)
                    p.rendered_text = *r.rendered_text;
                p.sequence = r.sequence;
                p.reducer_action = "session_ended";
                // The row's own phase wins. Otherwise `Hello.` gives formatted and empty text
                // gives no_speech.
                p.phase = r.phase.value_or(has_text ? TranscriptProjectionPhase::Formatted : TranscriptProjectionPhase::NoSpeech);
                // Without a phase of its own, an end lets its text be copied and formatted.
                p.flags = r.flags;
                if (!r.phase) {
                    p.flags.can_copy = has_text;
                    p.flags.can_format = has_text;
                }
                p.terminal = true;
                state.last_projection = p;
                out.push_back(std::move(p));
            }
            // Other statuses end here without a projection. For session_started, the selection and
            // the sequence above were the whole effect.
            continue;
        }

        if (schema == transcript_evidence_schema) {
            auto parsed_row = evidence_row(row);
            if (!parsed_row)
                return std::unexpected(json_error(parsed_row.error()));
            auto& r = *parsed_row;
            bool const manual = r.reducer_action == manual_edit;

            if (manual && r.occurrence_session_id.empty()) {
                // A lookup that does not create state, since the edit may still be refused.
                auto const* state = find_state(r.session_id);
                auto const& receipt = r.document_revision_receipt;
                // The receipt must describe this very row: same session, revision, text and
                // capture epoch, with a source revision exactly one below, as in 1 and 2. The test
                // for the largest value comes before the addition, which would wrap to 0.
                // `receipt` stands first because the later terms dereference it.
                bool ok = receipt && r.terminal && receipt->session_id == r.session_id
                    && receipt->revision == r.reducer_revision && receipt->source_revision != std::numeric_limits<std::uint64_t>::max()
                    && receipt->source_revision + 1 == r.reducer_revision && receipt->rendered_text == r.rendered_text
                    && receipt->capture_epoch && r.capture_epoch != 0 && *receipt->capture_epoch == r.capture_epoch
                    && receipt->capture_receipt_id && !receipt->capture_receipt_id->empty()
                    && receipt->source_occurrences.empty() && receipt->source_seal_receipts.empty()
                    && is_provenance_of_manual_edit(receipt->provenance) && r.sample_start == 0 && r.sample_end == 0;
                // The edit must build on the revision the take reached: at revision 1, a source of
                // 1 passes and a source of 4 is refused.
                if (ok && state && state->max_reducer_revision)
                    ok = *state->max_reducer_revision == receipt->source_revision;
                if (ok && state && state->last_projection) {
                    auto const& last = *state->last_projection;
                    // An epoch of 0 in the last projection is not compared.
                    if (last.capture_epoch != 0 && last.capture_epoch != r.capture_epoch)
                        ok = false;
                    // A further edit must name the same capture receipt as the edit before it.
                    if (last.document_revision_receipt
                        && last.document_revision_receipt->capture_receipt_id != receipt->capture_receipt_id)
                        ok = false;
                }
                // A mismatch drops the row without an error and before the sequence gate, so a
                // correct edit can still use that sequence.
                if (!ok)
                    continue;
            }

            if (manual && r.terminal) {
                // A terminal manual edit does not change the selection. It applies to the followed
                // session or, while nothing is followed, to the take that ended last.
                bool const selected = m_selected == r.session_id;
                bool const finished_take
                    = !m_selected && m_last_ended == r.session_id && m_ended.contains(r.session_id);
                if (!selected && !finished_take)
                    continue;
            } else if (!select_session(r.session_id)) {
                continue;
            }
            if (!accept_sequence(r.session_id, r.sequence))
                continue;
            auto& state = state_of(r.session_id);
            // An equal revision passes and a lower one is dropped: of revisions 2, 1, 2 the first
            // and third are shown.
            if (state.max_reducer_revision && *state.max_reducer_revision > r.reducer_revision)
                continue;
            state.max_reducer_revision = std::max(state.max_reducer_revision.value_or(0), r.reducer_revision);

            // The copy has to come before the move below, which takes the strings out of r.
            state.last_projection = r;
            out.push_back(std::move(r));
        }
    }
    return out;
}

std::string printable_text(std::string_view text)
{
    // Repairing the text first means that every lead byte below starts a whole sequence, so the
    // computed length stays inside the string.
    std::string const valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    std::size_t i = 0;
    while (i < valid.size()) {
        auto const byte = static_cast<unsigned char>(valid[i]);
        if (byte < 0x80) {
            // Carriage return and DEL go as well. Of an escape sequence just the ESC byte is
            // removed, so `ESC[31m` leaves `[31m`.
            if ((byte >= 0x20 && byte != 0x7F) || byte == '\t' || byte == '\n')
                out.push_back(char(byte));
            ++i;
            continue;
        }
        std::size_t const length = utf8_sequence_length(byte);
        // C1 controls are U+0080..U+009F: C2 80..C2 9F.
        bool const c1 = byte == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0;
        if (!c1)
            out.append(valid, i, length);
        // Advances past a dropped character too; otherwise its second byte would be taken for a
        // lead byte.
        i += length;
    }
    return out;
}

} // namespace palavo::presentation
