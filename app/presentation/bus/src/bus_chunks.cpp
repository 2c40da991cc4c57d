/*
 * Turns bus rows into the lines written to the bus file, and the lines back into rows. A row below
 * the threshold becomes one line; a longer one is split into chunk rows that carry Base64 slices
 * of its text, the SHA-256 of the whole text as group id and a short summary of the row. The
 * `encode` overloads serialise their row and end in the same plain-or-chunked choice.
 * `BusDecoder::push` takes parsed lines in file order and keeps the open group between calls, so
 * chunk rows must arrive contiguous and ascending. Complete rows, plain or reassembled, leave
 * through `expand_shared_revision`.
 */
#include <palavo/presentation/bus_chunks_json.h>

#include <fmt/format.h>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/base/crypto.h>

namespace palavo::presentation {

namespace {

using row_json::Json;

// The decoder compares these keys with the reassembled row, so a summary must hold exactly what
// the row holds.
constexpr std::array<std::string_view, 5> event_keys { "emitted_at", "schema", "session_id", "source", "status" };

std::unexpected<Error> storage_error(std::string detail)
{
    return err(Error(std::move(detail), ErrorKind::corrupt).context(std::string(bus_storage_error)));
}

// Rounds up: with parts of 4 bytes, a length of 10 gives (10 + 3) / 4 = 3 parts. A length of 0
// gives 0 parts.
std::uint64_t parts_for(std::uint64_t length) { return (length + bus_chunk_part_bytes - 1) / bus_chunk_part_bytes; }

// The summary of a row that every chunk row repeats: five of its keys, null when missing.
Json event_of(Json const& row)
{
    Json event = Json::object();
    for (auto key : event_keys) {
        auto it = row.is_object() ? row.find(key) : row.end();
        event[std::string(key)] = row.is_object() && it != row.end() ? *it : Json(nullptr);
    }
    return event;
}

// A negative, fractional or textual number is refused along with a missing one, so the arithmetic
// in `push` works on unsigned values only.
Result<std::uint64_t> unsigned_field(Json const& row, std::string_view key)
{
    auto it = row.find(key);
    if (it == row.end() || !it->is_number_unsigned())
        return storage_error(fmt::format("chunk row without an unsigned `{}`", key));
    return it->get<std::uint64_t>();
}

} // namespace

namespace {

// The chunk rows of a row too long for one line, each followed by "\n".
std::string chunked(std::string_view serialised, Json const& event_value)
{
    // The hash covers the whole serialised text, not one part, so it can be checked only once the
    // last part has arrived.
    auto const id = sha256_hex(serialised);
    auto const event = ledger::json::dump(event_value, ledger::JsonStyle::compact);
    auto const parts = parts_for(serialised.size());
    std::string out;
    // An estimate for one allocation: Base64 turns 3 bytes into 4, and each part repeats the event
    // plus its fixed keys and numbers.
    out.reserve(serialised.size() / 3 * 4 + parts * (event.size() + 200));
    for (std::uint64_t part = 0; part < parts; ++part) {
        // `substr` cuts the last slice short by itself. A slice may split a UTF-8 character, which
        // Base64 hides from the JSON around it.
        auto const slice = serialised.substr(part * bus_chunk_part_bytes, bus_chunk_part_bytes);
        // Keys in sorted order; the Base64 and hex texts need no escaping.
        fmt::format_to(std::back_inserter(out), R"({{"event":{},"id":"{}","length":{},"part":{},"parts":{},"payload":")", event,
            id, serialised.size(), part, parts);
        out += base64_encode(slice);
        out += R"(","schema":")";
        out += bus_chunk_schema;
        out += "\"}\n";
    }
    return out;
}

std::string line_of(std::string_view serialised)
{
    std::string line;
    line.reserve(serialised.size() + 1);
    line.append(serialised);
    line += '\n';
    return line;
}

Json text_or_null(std::optional<std::string> const& text) { return text ? Json(*text) : Json(nullptr); }

// A typed row names its summary itself, so a long row is not parsed back.
Json summary(std::string const& emitted_at, std::string const& schema, std::string const& session_id,
    std::optional<std::string> const& source, std::optional<std::string> const& status)
{
    Json event = Json::object();
    event["emitted_at"] = emitted_at;
    event["schema"] = schema;
    event["session_id"] = session_id;
    event["source"] = text_or_null(source);
    event["status"] = text_or_null(status);
    return event;
}

// `event` is a callable so that the summary is built only for a row that is really chunked. A row
// of exactly the threshold size is chunked.
template<typename Summary>
std::string encode_typed(std::string const& serialised, Summary&& event)
{
    if (serialised.size() < bus_chunk_threshold)
        return line_of(serialised);
    return chunked(serialised, event());
}

} // namespace

std::string encode_row(std::string_view serialised)
{
    if (serialised.size() < bus_chunk_threshold)
        return line_of(serialised);
    // The summary comes from the row itself; a text that is not JSON has none.
    auto parsed = ::palavo::json::parse_strict(serialised, { .max_bytes = serialised.size(), .max_depth = 1024 });
    return chunked(serialised, event_of(parsed ? *parsed : Json(nullptr)));
}

std::string encode(CleanTranscriptEvent const& row)
{
    return encode_typed(row.to_json(), [&] { return summary(row.emitted_at, row.schema, row.session_id, row.source, row.status); });
}
// Null `source` and `status` agree with a row that lacks these keys, since the decoder reads a
// missing key as null.
std::string encode(TranscriptBusEvidenceEvent const& row)
{
    return encode_typed(row.to_json(), [&] { return summary(row.emitted_at, row.schema, row.session_id, std::nullopt, std::nullopt); });
}
std::string encode(DurableRevision const& revision)
{
    auto const& head = revision.head;
    return encode_typed(revision.to_json(),
        [&] { return summary(head.emitted_at, head.schema, head.session_id, std::nullopt, std::nullopt); });
}
std::string encode(DerivedTranscriptProjection const& projection)
{
    return encode_typed(projection.to_json(), [&] {
        return summary(projection.emitted_at, projection.schema, projection.session_id, std::nullopt, projection.status);
    });
}
std::string encode(row_json::Json const& row) { return encode_row(ledger::json::dump(row, ledger::JsonStyle::compact)); }
std::string encode(row_json::SortedJson const& row)
{
    // Invalid UTF-8 becomes the replacement character; the default handler would throw here. The
    // indent of -1 keeps the row on one line, as the bus needs.
    return encode_row(row.dump(-1, ' ', false, row_json::SortedJson::error_handler_t::replace));
}

// Zero parts is what marks that no group is open. The buffer's memory is given back too, as a long
// row may have grown it.
void BusDecoder::reset()
{
    m_id.clear();
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    m_event = nullptr;
    m_parts = 0;
    m_next_part = 0;
    m_length = 0;
    m_received = 0;
    m_headless = false;
    m_resuming = false;
}

// Returns no rows while a group is still incomplete, and possibly several for one line once a
// shared revision is expanded.
Result<std::vector<Json>> BusDecoder::push(Json line)
{
    auto schema = line.is_object() ? line.find("schema") : line.end();
    bool const chunk = line.is_object() && schema != line.end() && schema->is_string()
        && schema->get_ref<std::string const&>() == bus_chunk_schema;
    if (!chunk) {
        // Only a group met before any plain row can be one the pass started inside; after this, a
        // part without its start is an error.
        m_resuming = false;
        if (m_parts != 0) {
            // The open group and this plain row are both lost, but the next line starts from a
            // clean state.
            reset();
            return storage_error("a plain row inside a chunk group");
        }
        return row_json::expand_shared_revision(std::move(line));
    }

    auto id = line.find("id");
    if (id == line.end() || !id->is_string())
        return storage_error("chunk row without a string `id`");
    auto const part = TRY(unsigned_field(line, "part"));
    auto const parts = TRY(unsigned_field(line, "parts"));
    auto const length = TRY(unsigned_field(line, "length"));
    // The length bound is tested before `parts_for` runs, so its addition cannot overflow on a
    // hostile length.
    if (parts == 0 || length > bus_chunk_max_length || parts != parts_for(length))
        return storage_error(fmt::format("chunk row of {} parts for {} bytes", parts, length));
    auto event = line.find("event");
    if (event == line.end() || !event->is_object())
        return storage_error("chunk row without its `event`");

    if (m_parts == 0) {
        if (part == 0) {
            m_headless = false;
            m_resuming = false;
        } else if (m_resuming && part < parts) {
            // The pass started inside this group: it is counted, not kept.
            m_headless = true;
        } else {
            return storage_error(fmt::format("chunk part {} without its group", part));
        }
        m_id = id->get<std::string>();
        m_parts = parts;
        m_length = length;
        m_next_part = part;
        // Counts the parts skipped before the pass began, so the length check below holds for a
        // headless group too. It is 0 for a group read from its start.
        m_received = part * bus_chunk_part_bytes;
        m_event = *event;
        // The whole row's room at once (the length is bounded above): growing
        // by doubling would copy a long row several times.
        if (!m_headless)
            m_buffer.reserve(length);
    } else if (part == 0) {
        // The new group's first part is dropped as well, so its later parts are then reported as
        // having no group.
        reset();
        return storage_error("a new chunk group inside an open one");
    }

    auto payload = line.find("payload");
    // For the part that opened the group only the payload tests can fail, as the other fields were
    // just copied from it.
    if (id->get_ref<std::string const&>() != m_id || part != m_next_part || parts != m_parts || length != m_length
        || *event != m_event || payload == line.end() || !payload->is_string()
        || payload->get_ref<std::string const&>().size() % 4 != 0) {
        reset();
        return storage_error(fmt::format("chunk part {} does not continue its group", part));
    }
    auto bytes = base64_decode(payload->get_ref<std::string const&>());
    if (!bytes || bytes->size() > bus_chunk_part_bytes || m_received + bytes->size() > m_length) {
        reset();
        return storage_error(fmt::format("chunk part {} has an invalid payload", part));
    }
    bool const last = part + 1 == m_parts;
    // With parts of 4 bytes and a length of 10, parts 0 and 1 hold 4 bytes and part 2 holds 10 - 2
    // * 4 = 2.
    auto const expected = last ? m_length - part * bus_chunk_part_bytes : bus_chunk_part_bytes;
    if (m_headless) {
        // A headless group has no complete text to hash, so each part's size is checked here. In a
        // kept group a short part shows up in the final size and hash check.
        if (bytes->size() != expected) {
            reset();
            return storage_error(fmt::format("chunk part {} has {} bytes, not {}", part, bytes->size(), expected));
        }
        m_received += bytes->size();
        ++m_next_part;
        if (last)
            reset();
        return std::vector<Json> {};
    }
    m_buffer += *bytes;
    m_received += bytes->size();
    ++m_next_part;
    if (!last)
        return std::vector<Json> {};

    // Taken out before `reset`, which clears the members and leaves the decoder ready for the next
    // line whichever check below fails.
    auto const buffer = std::move(m_buffer);
    auto const group_id = m_id;
    auto const group_event = m_event;
    reset();
    if (buffer.size() != length || sha256_hex(buffer) != group_id)
        return storage_error("a chunk group whose bytes do not match its id");
    auto row = ::palavo::json::parse_strict(buffer, { .max_bytes = bus_chunk_max_length, .max_depth = 1024 });
    if (!row)
        return storage_error(fmt::format("a chunk group that is not a JSON row: {}", row.error().to_string()));
    // The hash does not cover the summary, so each of its keys is compared with the row itself.
    for (auto it = group_event.begin(); it != group_event.end(); ++it) {
        auto field = row->is_object() ? row->find(it.key()) : row->end();
        Json const actual = row->is_object() && field != row->end() ? *field : Json(nullptr);
        if (actual != it.value())
            return storage_error(fmt::format("a chunk group whose `{}` disagrees with its row", it.key()));
    }
    return row_json::expand_shared_revision(std::move(*row));
}

} // namespace palavo::presentation
