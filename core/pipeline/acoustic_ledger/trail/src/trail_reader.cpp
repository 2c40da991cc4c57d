/*
 * Reads one line of the trail back into a typed record, and picks out the records that carry
 * words. read_trail_line bounds and parses the text, then record_of reads the envelope, turns the
 * kind into an index of the event variant and calls the reader at that index. When a value fails,
 * its reader marks it in a thread-local pointer, and errors travel outwards, so the first mark is
 * the innermost. That pointer leads into the parsed document, so the position is worked out before
 * read_trail_line returns and the document goes.
 */
#include <palavo/decision_trail/trail_reader.h>

#include <algorithm>
#include <array>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/base/json_position.h>
#include <palavo/acoustic_ledger/recovery_diagnostics_json.h>

#include "trail_json.h"

namespace palavo::decision_trail {

namespace {

using ledger::json::Json;
using ledger::json::value_of;
using palavo::json::FieldReader;
namespace pj = palavo::json;

// Shared by the parser and the search for a failure's position, so that the search can reach as
// deep as any document the parser let through.
constexpr std::size_t trail_max_depth = 128;

// The innermost value whose reader failed, for the position of the message.
// Set once per failing line by the deepest reader that saw the failure.
thread_local Json const* t_failed = nullptr;

// Passes the result through unchanged and marks the node only on failure. Wrap the outcome of a
// whole reader in it, as an inner reader that failed earlier has already set its own mark and
// keeps it.
template<typename T>
Result<T> mark(Json const& node, Result<T> result)
{
    if (!result)
        mark_refused(node);
    return result;
}

// Each event's kind as its description names it, in the order of the events.
template<std::size_t... Kinds>
constexpr std::array<std::string_view, sizeof...(Kinds)> kinds_in_order(std::index_sequence<Kinds...>)
{
    return { pj::Described<std::variant_alternative_t<Kinds, ReadTrailEvent>>::kind... };
}
// A kind's place here is its index in ReadTrailEvent. A kind may also be read as an integer, so
// inserting an event in the middle of the variant changes what later integers select, while adding
// one at the end does not.
constexpr auto kind_names = kinds_in_order(std::make_index_sequence<std::variant_size_v<ReadTrailEvent>> {});

// The fields of one record (an object, or an array of its values in key
// order), read by type; integer errors name their field.
class Record {
public:
    // The index given to the getters below is a place in `keys`, so the order of that array and
    // the numbers at the call sites must change together.
    static Result<Record> of(Json const& value, std::string_view name, std::span<std::string_view const> keys, bool array_form = true)
    {
        return Record(TRY(FieldReader::of(value, name, keys, { .array_form = array_form, .index_once = true })));
    }

    Result<Json const*> required(std::size_t i) const { return m_reader.required(i); }

    Result<std::uint64_t> u64(std::size_t i) const { return number<std::uint64_t>(*TRY(required(i)), i); }
    Result<std::string> text(std::size_t i) const { return m_reader.get(i, pj::text_of); }
    Result<bool> optional_flag(std::size_t i) const
    {
        auto read = TRY(m_reader.optional(i, pj::bool_of));
        // A flag that was not supplied counts as false, while one of the wrong type has already
        // returned its error through TRY.
        return read.value_or(false);
    }

    template<typename Read>
    auto get(std::size_t i, Read&& read) const
    {
        return m_reader.get(i, std::forward<Read>(read));
    }
    template<typename Read>
    auto optional(std::size_t i, Read&& read) const
    {
        return m_reader.optional(i, std::forward<Read>(read));
    }
    template<typename T>
    Result<T> value(std::size_t i) const
    {
        return m_reader.get(i, value_of<T>);
    }
    // A list of ledger values.
    template<typename T>
    Result<std::vector<T>> values(std::size_t i) const
    {
        return m_reader.get(i, pj::list_of(value_of<T>));
    }

private:
    explicit Record(FieldReader reader)
        : m_reader(std::move(reader))
    {
    }
    template<typename T>
    Result<T> number(Json const& value, std::size_t i) const
    {
        // The width in the message follows the size of T: eight bytes say "u64", anything else
        // "u32". A further integer type would need a name of its own here.
        return pj::integer_of<T>(value, m_reader.name(i), sizeof(T) == 8 ? "u64" : "u32");
    }

    FieldReader m_reader;
};

// An internally tagged variant's position: its name, or its index as an
// unsigned integer.
Result<std::size_t> tag_index(Json const& tag, std::span<std::string_view const> names)
{
    // With four names, the integer 3 picks the last and 4 is refused with the allowed range. A
    // negative number is not unsigned, so it drops to the string check and is reported as a wrong
    // type.
    if (tag.is_number_unsigned()) {
        auto const index = tag.get<std::uint64_t>();
        if (index >= names.size())
            return err(ErrorKind::invalid_argument, "invalid value: integer `{}`, expected variant index 0 <= i < {}", index, names.size());
        return std::size_t(index);
    }
    if (!tag.is_string())
        return pj::invalid_type(tag, "variant identifier");
    auto const& name = tag.get_ref<std::string const&>();
    auto found = std::ranges::find(names, std::string_view(name));
    if (found == names.end())
        return err(ErrorKind::invalid_argument, "unknown variant `{}`, expected one of {}", name, pj::expected_list(names));
    return std::size_t(found - names.begin());
}

Result<std::size_t> read_tag(Json const& value, std::string_view tag_key, std::span<std::string_view const> names)
{
    if (!value.is_object())
        return pj::invalid_type(value, "internally tagged enum");
    auto const found = value.find(std::string(tag_key));
    // A missing tag has no value to point at, so nothing is marked here and the caller's mark
    // falls on the whole object. A tag that is present but wrong is marked itself, which puts the
    // position on the tag.
    if (found == value.end())
        return err(ErrorKind::invalid_argument, "missing field `{}`", tag_key);
    return mark(*found, tag_index(*found, names));
}

// A snake_case token of the ledger, matched against every value of E.
template<typename E, std::size_t N, typename Token>
Result<E> token_value(Json const& value, Token token)
{
    // Built on the first call and kept for each combination of enum, size and token function. It
    // holds views, so the token function must return text that lives as long as the program. The
    // cast from 0 to N - 1 also needs enumerators that are contiguous and start at zero.
    static auto const names = [&] {
        std::array<std::string_view, N> out {};
        for (std::size_t i = 0; i < N; ++i)
            out[i] = token(E(i));
        return out;
    }();
    return E(TRY(pj::variant_index(value, names)));
}

// ---- Ledger records, marked where they fail ----

// A word trial as `word_trial_opened` carries it: `fresh_decode` may be left out.
Result<WordTrial> word_trial_of(Json const& value)
{
    static constexpr std::array<std::string_view, 6> keys { "id", "owner", "targets", "source_ranges", "q", "fresh_decode" };
    // Marked apart from the fields below, because a failure here returns before the final mark is
    // reached.
    auto r = TRY(mark(value, Record::of(value, "WordTrial", keys)));
    // TRY returns from the nearest function, so the fields are read inside a lambda. Any early
    // return then lands in `read()`, and the mark below sees it. The other hand-written readers
    // here follow the same pattern.
    auto read = [&]() -> Result<WordTrial> {
        WordTrial out;
        out.id = TRY(r.u64(0));
        out.owner = TRY(r.value<OccurrenceIdentity>(1));
        out.targets = TRY(r.values<SlotTarget>(2));
        out.source_ranges = TRY(r.values<OccurrenceIdentity>(3));
        out.q = static_cast<std::uint32_t>(TRY(r.get(4, pj::integer<std::uint32_t>("q"))));
        out.fresh_decode = TRY(r.optional_flag(5));
        return out;
    };
    return mark(value, read());
}

// ---- Trail records ----

template<typename T, typename Read>
auto listed(Read read)
{
    // The reader is captured by value, so the returned function can outlive this call. The first
    // element that fails ends the list and no partial vector comes back. Only a value that is not
    // a list is marked here, which leaves an element's failure to the element's own reader.
    return [read](Json const& value) -> Result<std::vector<T>> {
        if (!value.is_array())
            return mark(value, Result<std::vector<T>>(pj::invalid_type(value, "a sequence")));
        std::vector<T> out;
        out.reserve(value.size());
        for (auto const& element : value)
            out.push_back(TRY(read(element)));
        return out;
    };
}

template<typename T>
Result<T> trail_record(Json const& value)
{
    return pj::read_record<T>(value);
}

// Read in the trail's shape first, so a failure is marked like that of any other trail record, and
// only then converted to the ledger's type.
Result<SlotTarget> ledger_target(Json const& value) { return TRY(trail_record<TrailSlotTarget>(value)).target(); }

Result<TrailSlotInput> slot_input_of(Json const& value)
{
    // The index found in this array is cast straight to TrailSlotInput::Operation, so the names
    // must stand in the order of the enumerators. The same words are written by slot_input_value.
    static constexpr std::array<std::string_view, 4> names { "words", "rewrite", "merge", "split" };
    auto const index = TRY(mark(value, read_tag(value, "operation", names)));
    auto read = [&]() -> Result<TrailSlotInput> {
        TrailSlotInput out;
        out.operation = TrailSlotInput::Operation(index);
        switch (out.operation) {
        case TrailSlotInput::Operation::Words: {
            static constexpr std::array<std::string_view, 1> keys { "words" };
            // The array form is turned off in every branch, since the fields share an object with
            // the "operation" tag.
            auto r = TRY(Record::of(value, "TrailSlotInput::Words", keys, false));
            out.words = TRY(r.get(0, listed<TrailWordPin>(trail_record<TrailWordPin>)));
            break;
        }
        case TrailSlotInput::Operation::Rewrite: {
            static constexpr std::array<std::string_view, 1> keys { "rewrites" };
            auto r = TRY(Record::of(value, "TrailSlotInput::Rewrite", keys, false));
            out.rewrites = TRY(r.get(0, listed<TrailDictionaryRewrite>(trail_record<TrailDictionaryRewrite>)));
            break;
        }
        case TrailSlotInput::Operation::Merge: {
            static constexpr std::array<std::string_view, 2> keys { "targets", "rule" };
            auto r = TRY(Record::of(value, "TrailSlotInput::Merge", keys, false));
            out.targets = TRY(r.get(0, listed<SlotTarget>(ledger_target)));
            out.rule = TRY(r.get(1, trail_record<TrailDictionaryRule>));
            break;
        }
        case TrailSlotInput::Operation::Split: {
            static constexpr std::array<std::string_view, 2> keys { "target", "children" };
            auto r = TRY(Record::of(value, "TrailSlotInput::Split", keys, false));
            out.target = TRY(r.get(0, trail_record<TrailSlotTarget>));
            // The children of a split go into the same `words` member that a plain words operation
            // fills, so code that uses `words` has to look at `operation` to know which it holds.
            // Members that belong to other operations keep their defaults.
            out.words = TRY(r.get(1, listed<TrailWordPin>(trail_record<TrailWordPin>)));
            break;
        }
        }
        return out;
    };
    return mark(value, read());
}

Result<TrailNonMutatingInput> non_mutating_of(Json const& value)
{
    // The branches below compare against places in this array: 0 is refuse, 1 is keep_visible, and
    // what remains can only be 2, because read_tag has refused everything else.
    static constexpr std::array<std::string_view, 3> names { "refuse", "keep_visible", "superseded_stub" };
    auto const index = TRY(mark(value, read_tag(value, "operation", names)));
    auto read = [&]() -> Result<TrailNonMutatingInput> {
        // The writer names the reasons by their ledger tokens ("empty_label").
        if (index == 0) {
            static constexpr std::array<std::string_view, 1> keys { "reason" };
            auto r = TRY(Record::of(value, "TrailNonMutatingInput::Refuse", keys, false));
            // The table's size comes from the last enumerator named here. If a reason is added
            // after it, this bound must move too, or the new token will be refused as unknown. The
            // same holds for the reasons of keep_visible.
            auto code = TRY(r.get(0, [](Json const& v) {
                return token_value<RefuseReasonCode, std::size_t(RefuseReasonCode::NoSpeechNearSpan) + 1>(v,
                    [](RefuseReasonCode c) { return ledger::as_str(RefuseReason(c)); });
            }));
            return TrailNonMutatingInput { TrailNonMutatingInput::Refuse { RefuseReason(code) } };
        }
        if (index == 1) {
            static constexpr std::array<std::string_view, 1> keys { "reason" };
            auto r = TRY(Record::of(value, "TrailNonMutatingInput::KeepVisible", keys, false));
            auto reason = TRY(r.get(0, [](Json const& v) {
                return token_value<NoAuthorityReason, std::size_t(NoAuthorityReason::NoMeasuredSpeech) + 1>(v,
                    [](NoAuthorityReason c) { return ledger::as_str(c); });
            }));
            return TrailNonMutatingInput { TrailNonMutatingInput::KeepVisible { reason } };
        }
        static constexpr std::array<std::string_view, 1> keys { "pin" };
        auto r = TRY(Record::of(value, "TrailNonMutatingInput::SupersededStub", keys, false));
        return TrailNonMutatingInput { TrailNonMutatingInput::SupersededStub { TRY(r.value<OccurrenceIdentity>(0)) } };
    };
    return mark(value, read());
}

// An event, its keys in the envelope's object.
template<typename Event>
Result<ReadTrailEvent> described_event(Json const& value)
{
    return ReadTrailEvent(TRY(pj::read_record<Event>(value)));
}

// The event of `kind`, an index of the variant (checked by the caller).
template<std::size_t... Kinds>
Result<ReadTrailEvent> event_of(Json const& value, std::size_t kind, std::index_sequence<Kinds...>)
{
    using Read = Result<ReadTrailEvent> (*)(Json const&);
    // Expanded from the same variant as kind_names, so a name's index and its reader's index agree
    // without a second list to maintain. The call itself checks no bounds and relies on read_tag
    // for that.
    static constexpr Read readers[] { described_event<std::variant_alternative_t<Kinds, ReadTrailEvent>>... };
    return readers[kind](value);
}

Result<ReadTrailRecord> record_of(Json const& value)
{
    static constexpr std::array<std::string_view, 5> keys { "schema", "session", "capture_epoch", "observed_ns", "kind" };
    // Failures in the envelope's own fields are not marked here, so read_trail_line places them at
    // the root of the line.
    auto r = TRY(Record::of(value, "TrailRecord", keys, false));
    auto schema = TRY(r.text(0));
    auto session = TRY(r.text(1));
    auto capture_epoch = TRY(r.u64(2));
    auto observed_ns = TRY(r.u64(3));
    // Start only fills the event's place until the kind is known; it is replaced below, or the
    // record is dropped with the error.
    ReadTrailRecord out { std::move(schema), std::move(session), capture_epoch, observed_ns, read_event::Start {} };
    auto const kind = TRY(mark(value, read_tag(value, "kind", kind_names)));
    out.event = TRY(event_of(value, kind, std::make_index_sequence<std::variant_size_v<ReadTrailEvent>> {}));
    return out;
}

Error positioned(Error const& error, std::string_view text, Json const* root, Json const* failed)
{
    // Both pointers are null when the text did not parse, as there is no document to search then.
    // Whatever its first kind, the error leaves here as corrupt.
    auto const at = pj::failure_position(text, root, failed, trail_max_depth);
    return Error(fmt::format("{} at line {} column {}", error.root_cause(), at.line, at.column), ErrorKind::corrupt);
}

} // namespace

void mark_refused(Json const& node)
{
    // The first mark on a line wins. A reader that tried a second form after a marked failure
    // would leave the first mark in place, and a later failure would then be reported at the wrong
    // value.
    if (!t_failed)
        t_failed = &node;
}

Result<WordTrial> word_trial_from(Json const& value) { return word_trial_of(value); }
Result<TrailSlotInput> slot_input_from(Json const& value) { return slot_input_of(value); }
Result<TrailNonMutatingInput> non_mutating_from(Json const& value) { return non_mutating_of(value); }

std::span<std::string_view const> trail_kind_names() { return kind_names; }

Result<ReadTrailRecord> read_trail_line(std::string_view line)
{
    // A line of exactly the limit is accepted. The check comes before parsing, so an oversized
    // line costs no more than a comparison.
    if (line.size() > trail_line_limit)
        return err(ErrorKind::too_large, "trail line of {} bytes exceeds the {}-byte bound", line.size(), trail_line_limit);
    auto parsed = ledger::json::parse_strict(line, { .max_bytes = trail_line_limit, .max_depth = trail_max_depth });
    if (!parsed)
        return std::unexpected(positioned(parsed.error(), line, nullptr, nullptr));
    // Cleared before reading so that an old mark cannot win over this line's, and again afterwards
    // because the document it leads into ends with this call.
    t_failed = nullptr;
    auto record = record_of(*parsed);
    auto const* failed = t_failed;
    t_failed = nullptr;
    // If no reader marked a value, the root stands in for it.
    if (!record)
        return std::unexpected(positioned(record.error(), line, &*parsed, failed ? failed : &*parsed));
    return record;
}

// The pointers lead into the caller's records and keep their order. They hold only while that
// storage is neither freed nor moved.
std::vector<ReadTrailRecord const*> word_evidence_coverage(std::span<ReadTrailRecord const> records)
{
    std::vector<ReadTrailRecord const*> out;
    for (auto const& record : records) {
        auto const* start = std::get_if<read_event::SlotStart>(&record.event);
        if (!start)
            continue;
        auto const operation = start->operation.input.operation;
        // These are the two operations whose input carries word pins, the second as the children
        // of a split.
        if (operation == TrailSlotInput::Operation::Words || operation == TrailSlotInput::Operation::Split)
            out.push_back(&record);
    }
    return out;
}

} // namespace palavo::decision_trail
