/*
 * Rebuilds the revision history of one session's document from the transcript bus. The stream is
 * read backwards in blocks until the session's "session_started" row, the start of the stream or
 * the scan budget is reached; the lines found are then put back in stream order and fed through
 * BusDecoder, which has to see chunk rows in that order. Each decoded row is tried as a compact
 * history row, a formatter result and an evidence event, and the first entry for a revision wins.
 * The result is ordered by time.
 */
#include <palavo/presentation/document_history.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/base/json.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/presentation/bus_chunks_json.h>
#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/bus_reader.h>
#include <palavo/presentation/object_fields.h>

namespace palavo::json {

using presentation::CompactHistoryRow;

// The receipt is the one optional field: when empty it is left out of the written record.
PALAVO_PRESENTATION_RECORD(CompactHistoryRow, schema, session_id, revision, rendered_text, provenance, emitted_at,
    (document_revision_receipt, ledger::json::RecordValue<ledger::ManualDocumentRevisionReceipt> {}, Presence::omit_empty))

} // namespace palavo::json

namespace palavo::presentation {

namespace {

constexpr std::string_view log_target = "palavo::transcript_bus";

using row_json::Json;

Result<CompactHistoryRow> compact_row_from(Json const& value)
{
    if (!value.is_object())
        return ::palavo::json::invalid_type(value, "a history row object");
    return ::palavo::json::read_record<CompactHistoryRow>(value);
}

// The pointer leads into the object and is valid only while the object is. Null stands for a
// missing key as well as for a value that is not a string.
std::string const* string_at(Json const& object, std::string_view key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<std::string const*>() : nullptr;
}

bool absent_or_null(Json const& object, std::string_view key)
{
    auto it = object.find(key);
    return it == object.end() || it->is_null();
}

// The session a line belongs to: its own, or the one in a chunk row's summary.
std::string const* session_of(Json const& line)
{
    if (!line.is_object())
        return nullptr;
    // A session id on the line itself wins; the nested event is looked at only when the line has
    // none.
    if (auto const* session = string_at(line, "session_id"))
        return session;
    auto event = line.find("event");
    return event != line.end() && event->is_object() ? string_at(*event, "session_id") : nullptr;
}

// A formatter result that applied to the whole document (not to one admitted
// occurrence or one observation).
std::optional<DocumentHistoryEntry> derived_entry(Json const& row, std::string_view session)
{
    // Each check drops the row without an error, because the same stream holds many other kinds of
    // row and a mismatch just means that this is not a formatter result.
    if (!row.is_object())
        return std::nullopt;
    auto const* schema = string_at(row, "schema");
    auto const* row_session = string_at(row, "session_id");
    auto const* state = string_at(row, "source_state");
    auto const* status = string_at(row, "status");
    if (!schema || *schema != derived_transcript_schema || !row_session || *row_session != session)
        return std::nullopt;
    if ((state && *state == "admitted_occurrence") || !status || *status != "applied")
        return std::nullopt;
    // The writer names the observation "source_observation_id".
    if (!absent_or_null(row, "source_observation") || !absent_or_null(row, "source_observation_id"))
        return std::nullopt;
    auto revision = row.find("revision");
    auto const* text = string_at(row, "rendered_text");
    auto const* mode = string_at(row, "requested_mode");
    auto const* emitted_at = string_at(row, "emitted_at");
    // The revision must be stored as an unsigned number, so a negative, fractional or quoted one
    // drops the row. For a row that passes, a requested mode of "x" gives the provenance
    // "formatter-x".
    if (revision == row.end() || !revision->is_number_unsigned() || !text || !mode || !emitted_at)
        return std::nullopt;
    return DocumentHistoryEntry { revision->get<std::uint64_t>(), *text, "formatter-" + *mode, *emitted_at };
}

// Tries the three row shapes in turn. A compact row with blank text is not accepted as such and
// falls through to the other two; a row that fits none gives nullopt and leaves no trace in the
// history.
std::optional<DocumentHistoryEntry> entry_of(Json const& row, std::string_view session)
{
    if (auto compact = compact_row_from(row); compact && compact->schema == transcript_history_schema
        && compact->session_id == session && !is_blank(compact->rendered_text))
        return std::move(*compact);
    if (auto derived = derived_entry(row, session))
        return derived;
    if (auto evidence = row_json::evidence_event_from(row); evidence && evidence->session_id == session)
        return history_entry_from_event(*evidence);
    return std::nullopt;
}

// A line that is not valid JSON, or is beyond the size or depth limit, gives nullopt, so one
// damaged line does not end the whole read.
std::optional<Json> parsed_line(std::string_view line)
{
    auto parsed = ::palavo::json::parse_strict(line, { .max_bytes = bus_read_line_limit, .max_depth = 1024 });
    return parsed ? std::optional<Json>(std::move(*parsed)) : std::nullopt;
}

// Reads exactly `bytes.size()` bytes of the stream at `offset`.
Result<void> read_at(Reader& reader, std::uint64_t offset, std::span<char> bytes)
{
    TRY(reader.seek(Reader::Whence::start, static_cast<std::int64_t>(offset)));
    std::size_t done = 0;
    // A read may return fewer bytes than asked for, hence the loop. Zero bytes before the span is
    // full means the stream is shorter than the length its caller took the offset from, which is
    // reported as corruption.
    while (done < bytes.size()) {
        auto n = TRY(reader.read(bytes.subspan(done)));
        if (n == 0)
            return err(Error("transcript bus ended before its recorded length", ErrorKind::corrupt).context(std::string(bus_storage_error)));
        done += n;
    }
    return {};
}

} // namespace

std::string CompactHistoryRow::to_json() const
{
    return ::palavo::json::write_record(*this).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<CompactHistoryRow> CompactHistoryRow::from_json(std::string_view text)
{
    return compact_row_from(TRY(::palavo::json::parse_strict(text, { .max_bytes = bus_read_line_limit, .max_depth = 1024 })));
}

// Turns an evidence event into a history entry and works out its provenance. A revision has one
// row per document entry, all with the same full text, so only the row with index 0 counts.
// Revision 0, "session_ended" rows and blank text give no entry.
std::optional<DocumentHistoryEntry> history_entry_from_event(TranscriptBusEvidenceEvent const& row)
{
    if (row.document_index != 0 || row.reducer_revision == 0 || row.reducer_action == "session_ended" || is_blank(row.rendered_text))
        return std::nullopt;
    std::optional<std::string_view> source;
    // The document revision receipt goes first. The manual edit receipt is a fallback, read from
    // the first acoustic receipt and only for the manual edit action.
    if (row.document_revision_receipt)
        source = row.document_revision_receipt->receipt_id;
    else if (row.reducer_action == "apply_manual_edit" && !row.acoustic_receipts.empty() && row.acoustic_receipts.front().manual_edit_receipt)
        source = *row.acoustic_receipts.front().manual_edit_receipt;

    std::string provenance;
    if (source) {
        using P = ledger::DocumentRevisionProvenance;
        for (auto const kind : { P::UserEdit, P::Retranscribe, P::Formatter, P::LightPlus, P::Navigation }) {
            auto const name = ledger::as_str(kind);
            // The kind must be followed by a hyphen: for a kind named "abc", the id "abc-7"
            // matches, while "abc" and "abcd-7" do not.
            if (source->size() > name.size() && source->starts_with(name) && (*source)[name.size()] == '-') {
                provenance = name;
                break;
            }
        }
    }
    // Reached without a source id or when its prefix is no known kind; the reducer action then
    // names the provenance, and an action not listed here is used as it stands.
    if (provenance.empty()) {
        if (row.reducer_action == "apply_ledger_decision")
            provenance = "acoustic-ledger";
        else if (row.reducer_action == "apply_incremental_shaping")
            provenance = "light-plus";
        else if (row.reducer_action == "apply_consultation_presentation")
            provenance = "consultation";
        else
            provenance = row.reducer_action;
    }
    return DocumentHistoryEntry { row.reducer_revision, row.rendered_text, std::move(provenance), row.emitted_at };
}

// Scans backwards, restores stream order, decodes and sorts. A bus that does not exist gives an
// empty history, while other open errors, failed reads and rows the decoder rejects fail the call.
Result<std::vector<DocumentHistoryEntry>> document_history_at(
    std::filesystem::path const& bus_path, std::string_view session, DocumentHistoryOptions options)
{
    auto opened = Reader::open(bus_path);
    if (!opened) {
        if (opened.error().kind() == ErrorKind::not_found)
            return std::vector<DocumentHistoryEntry> {};
        return err(std::move(opened.error()));
    }
    Reader reader = std::move(*opened);

    // Backward scan, newest line first. `held` is the start of a line whose
    // beginning lies in an earlier block; a line longer than any row can be
    // is damage and is dropped instead of held (it would only be copied
    // again with every block).
    std::vector<Json> collected; // newest first
    std::vector<std::string> loose; // lines kept unparsed: the stream's first line, or the line cut by the budget
    std::string held;
    bool dropping = false;
    bool found_start = false;
    bool exhausted = false;
    std::uint64_t position = reader.end();
    std::uint64_t scanned = 0;
    std::string block;

    auto take_line = [&](std::string_view line) {
        // A plain text search spares the parse for lines that do not contain the session id. A hit
        // proves nothing, since the id may stand in another field, so the parsed id is compared
        // below.
        if (!session.empty() && line.find(session) == std::string_view::npos)
            return;
        auto row = parsed_line(line);
        if (!row)
            return;
        auto const* row_session = session_of(*row);
        if (!row_session || *row_session != session)
            return;
        auto const* status = string_at(*row, "status");
        // The start row ends the scan and is not collected itself, as it carries no revision.
        if (status && *status == "session_started") {
            found_start = true;
            return;
        }
        collected.push_back(std::move(*row));
    };

    // Example with the stream "A\nBC\n" in blocks of 2 bytes: "C\n" gives an empty line and holds
    // "C"; "\nB" completes "BC" and hands it on; "A" has no line feed, is held, and is the loose
    // line after the loop.
    while (position > 0 && !found_start) {
        auto const size = static_cast<std::size_t>(std::min<std::uint64_t>(document_history_block_bytes, position));
        position -= size;
        block.resize(size);
        TRY(read_at(reader, position, block));
        scanned += size;

        // The block's last line ends where `held` begins.
        std::size_t end = size;
        bool first = true;
        while (!found_start) {
            auto const newline = std::string_view(block).substr(0, end).rfind('\n');
            if (newline == std::string_view::npos)
                break;
            // Only the last line feed in a block can complete the held line; lines further left
            // lie wholly inside the block.
            if (first) {
                first = false;
                if (dropping) {
                    dropping = false; // the over-long line ends here; drop it whole
                } else if (held.empty()) {
                    take_line(std::string_view(block).substr(newline + 1, end - newline - 1));
                } else {
                    std::string line = block.substr(newline + 1, end - newline - 1) + held;
                    take_line(line);
                }
                held.clear();
            } else {
                take_line(std::string_view(block).substr(newline + 1, end - newline - 1));
            }
            end = newline;
        }
        if (found_start)
            break;
        // Still set when the block had no line feed, so the block goes in front of what is already
        // held.
        if (first) {
            // No line feed in this block: all of it belongs to the held line.
            if (!dropping)
                held.insert(0, block);
        } else if (!dropping) {
            held.assign(block, 0, end);
        }
        // Once the held text is over the limit it is freed, and dropping stays on until a block
        // with a line feed shows where the damaged line begins.
        if (held.size() > bus_read_line_limit) {
            held.clear();
            dropping = true;
        }
        // Checked after a whole block, so at least one is read and the budget can be passed by
        // part of a block: blocks of 64 against a budget of 100 stop at 128. Reaching the start of
        // the stream does not count as exhausted.
        if (position > 0 && scanned >= options.scan_budget) {
            exhausted = true;
            log::warn(log_target,
                "document_history_at exhausted its scan budget before finding session_started; returning partial tail history "
                "(session {}, {} bytes scanned)",
                log::escaped(session), scanned);
            break;
        }
    }
    if (!found_start && !dropping && !held.empty())
        loose.push_back(std::move(held));

    // Stream order, oldest first; a loose line is the oldest of all.
    std::vector<Json> lines;
    lines.reserve(collected.size() + loose.size());
    for (auto const& line : loose) {
        // A line cut by the budget may be a fragment that does not parse, and is then skipped. It
        // is still tried, because the block may have begun exactly at a line start.
        if (auto row = parsed_line(line); row && session_of(*row) && *session_of(*row) == session)
            lines.push_back(std::move(*row));
    }
    for (auto it = collected.rbegin(); it != collected.rend(); ++it)
        lines.push_back(std::move(*it));

    // A scan cut off by the budget may begin inside a chunk group.
    BusDecoder decoder(exhausted);
    std::map<std::uint64_t, DocumentHistoryEntry> entries;
    for (auto& line : lines) {
        for (auto const& row : TRY(decoder.push(std::move(line)))) {
            // try_emplace keeps the entry already there, so when several rows give the same
            // revision the earliest in the stream stands.
            if (auto entry = entry_of(row, session))
                entries.try_emplace(entry->revision, std::move(*entry));
        }
    }
    // A chunk group still open after the last line means its remaining rows never came; the call
    // fails instead of returning a history with a gap.
    if (decoder.group_open())
        return err(ErrorKind::corrupt, "incomplete document storage");

    std::vector<DocumentHistoryEntry> history;
    history.reserve(entries.size());
    for (auto& [revision, entry] : entries)
        history.push_back(std::move(entry));
    // The map is in revision order, so a stable sort by time keeps equal times in revision order.
    std::stable_sort(history.begin(), history.end(),
        [](DocumentHistoryEntry const& a, DocumentHistoryEntry const& b) { return a.emitted_at < b.emitted_at; });
    return history;
}

Result<std::vector<DocumentHistoryEntry>> document_history(std::string_view session_id)
{
    return document_history_at(transcript_bus_path(), session_id);
}

} // namespace palavo::presentation
