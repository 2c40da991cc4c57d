/*
 * Turns a take's truth card into JSON text and back. A record's fields are listed once in its
 * Described specialization, and that list serves both directions, so keys and their order are
 * changed in one place. The small codec types at the top handle values that need a check, a
 * special absent value or a converter from another module. Writing builds a JSON value from the
 * card and then prints it; reading parses the text under a size limit and then fills the card.
 * Failures in either direction come back as a Result.
 */
#include <palavo/take_truth/take_truth.h>
#include <palavo/take_truth/truth_files.h>

#include <array>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/acoustic_ledger/recovery_diagnostics_json.h>
#include <palavo/base/json_record.h>
#include <palavo/base/log.h>

namespace palavo::json {

using energy::IslandSilence;
using take_truth::LedgerCoverageFact;
using take_truth::LedgerDecisionFact;
using take_truth::LedgerIslandFact;
using take_truth::LedgerIslandsFact;
using take_truth::LedgerManualEditFact;
using take_truth::LedgerManualRevisionFact;
using take_truth::LedgerOccurrenceSpan;
using take_truth::LedgerSealFact;
using take_truth::LedgerSerialFact;
using take_truth::LedgerShapingFact;
using take_truth::LedgerSummary;
using take_truth::LedgerTerminalFact;
using take_truth::TakeTruth;
using take_truth::WordPin;

namespace {

constexpr std::string_view log_target = "palavo::take_truth";

// A text that must be one of `names`; a name not there is refused without the key before it.
struct Token {
    static constexpr bool names_field = true;
    std::span<std::string_view const> names;

    Result<std::string> read(Json const& value, std::string_view field) const
    {
        // The field name is put only before the error for a value that is not text. An unlisted
        // name, such as "partial" for a seal's scope, returns the error of name_index as it
        // stands.
        auto text = TRY(with_context(text_of(value), std::string(field)));
        TRY(name_index(text, names));
        return text;
    }
    void write(auto& out, std::string const& value) const { out.string(value); }
};

// Token keeps only a span, so the names it points to must outlive it, as this namespace-scope
// array does. The index found is discarded, so the order of the names does not matter here.
constexpr std::array<std::string_view, 2> seal_scopes { "terminal", "occurrence" };

// A decision is marked only when the clock lied; a card of version one has no version key.
struct OnlyTrue : Value<bool> {
    // A false value leaves the key out. Presence::defaulted on clock_lie is the other half: a
    // decision without the key reads back as false.
    bool omits(bool value) const { return !value; }
};
// The two methods must agree: version 1 is written without a key, and a missing key is read as 1.
// That differs from the member's own default of 2, which new cards start with and which is written
// out.
struct SchemaVersion : Value<std::uint8_t> {
    bool omits(std::uint8_t version) const { return version < 2; }
    std::uint8_t absent() const { return 1; }
};

struct Diagnostics {
    Result<ledger::CoverageDiagnostics> read(Json const& value, std::string_view) const
    {
        return ledger::json::coverage_diagnostics_from(value);
    }
    void write(auto& out, ledger::CoverageDiagnostics const& value) const { out.value(ledger::json::to_value(value)); }
};

struct Segment {
    Result<pipeline::TranscriptSegment> read(Json const& value, std::string_view) const
    {
        // The transcript parser takes text, not a parsed value, so the segment is printed in
        // compact form and parsed a second time.
        return pipeline::transcript_segment_from_json(ledger::json::dump(value, ledger::JsonStyle::compact));
    }
    void write(auto& out, pipeline::TranscriptSegment const& segment) const
    {
        // The keys are written by hand here while reading is left to the transcript parser, so a
        // renamed or added key has to be changed on both sides.
        out.begin_object();
        out.key("text");
        out.string(segment.text);
        out.key("start_ts");
        out.float32(segment.start_ts);
        out.key("end_ts");
        out.float32(segment.end_ts);
        out.key("confidence");
        out.value(ledger::json::to_value(segment.confidence));
        out.end_object();
    }
};

// Unknown flags are dropped; only a dropped string is worth a warning.
struct Flags {
    Result<std::vector<pipeline::TranscriptionConfidenceFlag>> read(Json const& value, std::string_view) const
    {
        // A value that is not an array fails the whole card, while a bad element inside the array
        // is merely skipped. Flags from a newer writer therefore do not make a card unreadable.
        if (!value.is_array())
            return invalid_type(value, "a sequence");
        std::vector<pipeline::TranscriptionConfidenceFlag> flags;
        // Local to one read, so a card with many unknown flags cannot use up the warnings of the
        // next. What the cap holds back is counted and reported in one line after the loop.
        log::RepeatCap warnings;
        for (auto const& element : value) {
            if (!element.is_string())
                continue;
            auto const& text = element.get_ref<std::string const&>();
            // Known flags keep their order and their repeats. admit() is reached only for unknown
            // text, so known flags do not count against the cap, and at most the first 200 bytes
            // of the text are logged.
            if (auto flag = pipeline::parse_confidence_flag(text))
                flags.push_back(*flag);
            else if (warnings.admit())
                log::warn(log_target, "Dropping unknown confidence flag while reading truth.json unknown_flag={}",
                    std::string_view(text).substr(0, 200));
        }
        if (warnings.suppressed() > 0)
            log::warn(log_target, "Dropped {} more unknown confidence flags while reading truth.json", warnings.suppressed());
        return flags;
    }
    void write(auto& out, std::vector<pipeline::TranscriptionConfidenceFlag> const& flags) const
    {
        out.begin_array();
        for (auto flag : flags) {
            out.element();
            // The text from as_str must be one that parse_confidence_flag accepts; otherwise the
            // flag would be dropped with a warning when the card is read back.
            out.string(pipeline::as_str(flag));
        }
        out.end_array();
    }
};

} // namespace

template<>
struct Described<LedgerOccurrenceSpan> {
    static constexpr std::string_view name = "LedgerOccurrenceSpan";
    // Kept as a function of its own so that PALAVO_TRUTH_FACT can call it with a fact's occurrence
    // and place these four keys directly in the fact's object. Renaming a key here renames it in
    // all those facts too.
    static constexpr auto fields = [](auto& field, auto& span) {
        field("session_id", span.session);
        field("capture_epoch", span.capture_epoch);
        field("sample_start", span.sample_start);
        field("sample_end", span.sample_end);
    };
};

// A fact about one occurrence: the fields `before`, the occurrence's own four
// keys in the fact's object, then the rest.
#define PALAVO_TRUTH_FACT(T, before, ...)                                                                                          \
    template<>                                                                                                                     \
    struct Described<T> {                                                                                                          \
        static constexpr std::string_view name = #T;                                                                               \
        static constexpr auto fields = [](auto& field, auto& record) {                                                             \
            PALAVO_JSON_MEMBERS before                                                                                             \
            Described<LedgerOccurrenceSpan>::fields(field, record.occurrence);                                                     \
            PALAVO_JSON_MEMBERS(__VA_ARGS__)                                                                                       \
        };                                                                                                                         \
    };

// A bare name uses the member's name as its key; parentheses add a codec, a Presence or both. Here
// the occurrence is optional and stays a nested object under its own key. PALAVO_TRUTH_FACT puts
// it inline instead, and its second argument is parenthesized so that its commas stay within one
// macro argument. A decision thus runs from ordinal to decision, then session_id to sample_end,
// then request and the rest.
PALAVO_JSON_RECORD(LedgerSerialFact, {}, version, digest, (occurrence, Presence::omit_empty))

PALAVO_TRUTH_FACT(LedgerDecisionFact, (ordinal, receipt_id, layer, producer, decision), (request, Presence::omit_empty),
    (generation, Presence::omit_empty), (serials, Presence::omit_empty), (refusal, Presence::omit_empty),
    (refusal_silence, Presence::omit_empty), (refusal_distance_ms, Presence::omit_empty),
    (predecessor_ordinal, Presence::omit_empty), (clock_lie, OnlyTrue {}, Presence::defaulted))

PALAVO_TRUTH_FACT(LedgerSealFact, ((scope, Token { seal_scopes }), receipt_id), (sealed_occurrences, Presence::omit_empty),
    (serials, Presence::omit_empty), vad_close_sample, (layer_trail_ordinals, Presence::omit_empty))

PALAVO_JSON_RECORD(LedgerCoverageFact, {}, (diagnostics, Diagnostics {}, Presence::omit_empty), session_id, capture_epoch,
    (sample_rate_hz, Presence::omit_empty), speech_samples, covered_samples, (observed_samples, Presence::omit_empty),
    (status, Token { ledger::seal_coverage_kind_names }), (unavailable_reason, Presence::omit_empty), speech_producer, availability,
    max_uncovered_samples, incomplete_threshold_samples, (uncovered_speech, Presence::omit_empty))

PALAVO_JSON_RECORD(IslandSilence, {}, samples, (silence, ledger::json::RecordValue<ledger::SilenceUnderSpan> {}))

// The island's keys with the word counts among them.
template<>
struct Described<LedgerIslandFact> {
    static constexpr std::string_view name = "LedgerIslandFact";
    // The nested island gets no key of its own: its members and the word counts share one object,
    // in the order listed. Taking it by reference lets a read fill the island inside the record.
    static constexpr auto fields = [](auto& field, auto& record) {
        auto& island = record.island;
        field("sample_start", island.sample_start);
        field("sample_end", island.sample_end);
        field("onsets", island.onsets);
        field("words", record.words);
        field("inner_pauses", island.inner_pauses);
        field("first_word_start", record.first_word_start, Presence::omit_empty);
        field("last_word_end", record.last_word_end, Presence::omit_empty);
        field("silence_before", island.silence_before, Presence::omit_empty);
        field("silence_after", island.silence_after, Presence::omit_empty);
    };
};

// Presence::omit_empty drops the key of an unset optional or an empty list. Presence::defaulted
// does not drop a value by itself, which is why clock_lie above also needs OnlyTrue. A manual
// revision below uses the plain record form, since it holds a list of occurrences and there is no
// single one to put inline. These specializations must stay above the functions at the end, whose
// templates use them.
PALAVO_JSON_RECORD(LedgerIslandsFact, {}, session_id, capture_epoch, sample_rate_hz, observed_samples, gap_ms,
    (onset_threshold_dbfs, Presence::omit_empty), (sound_floor_dbfs, Presence::omit_empty), words_outside,
    (islands, Presence::defaulted))

PALAVO_JSON_RECORD(LedgerTerminalFact, {}, status, (reason, Presence::omit_empty), (receipt_id, Presence::omit_empty),
    (scope, Presence::omit_empty))

PALAVO_TRUTH_FACT(LedgerShapingFact, (receipt_id, provenance), source_revision, revision,
    (source_seal_receipt, Presence::omit_empty), sentence_break_before, left_context_sha256)

PALAVO_JSON_RECORD(LedgerManualRevisionFact, {}, receipt_id, session_id, (capture_epoch, Presence::omit_empty), provenance,
    source_revision, revision, (source_seal_receipts, Presence::omit_empty), (source_occurrences, Presence::omit_empty),
    (capture_receipt_id, Presence::omit_empty))

PALAVO_TRUTH_FACT(LedgerManualEditFact, (receipt_id), supersedes_seal, producer)

PALAVO_JSON_RECORD(LedgerSummary, {}, occurrences, sealed, (refusals, Presence::defaulted), (decisions, Presence::omit_empty),
    (seals, Presence::omit_empty), (coverage, Presence::omit_empty), (islands, Presence::omit_empty),
    (terminal, Presence::omit_empty), (shapings, Presence::omit_empty), (manual_revisions, Presence::omit_empty),
    (manual_edits, Presence::omit_empty))

PALAVO_JSON_RECORD(WordPin, {}, word, sample_start, sample_end, pin)

PALAVO_JSON_RECORD(TakeTruth, {}, (schema_version, SchemaVersion {}), source, engine, mode, fallback_class, fallback_used,
    vad_speech_pct, no_speech_reason, avg_logprob, (confidence_flags, Flags {}, Presence::defaulted),
    (sparkline, Presence::defaulted), commit_trigger, display_status, (engine_mode, Presence::omit_empty),
    (fine_sparkline, Presence::omit_empty), (fine_hop_ms, Presence::omit_empty), (energy_sparkline, Presence::omit_empty),
    (energy_hop_ms, Presence::omit_empty), (segments, Each<Segment> {}, Presence::omit_empty), (words, Presence::omit_empty),
    (ledger, Presence::omit_empty), (generated_at, Presence::omit_empty), (session_id, Presence::omit_empty),
    (capture_epoch, Presence::omit_empty), (ledger_evidence, Presence::omit_empty))

} // namespace palavo::json

namespace palavo::take_truth {

// Does not check the card's size; the limit is applied when the card is published.
Result<std::string> to_pretty_json(TakeTruth const& card)
{
    try {
        // Building the value and printing it may both throw, so both stand inside the try. The
        // message goes through "{}" so that braces in it are not taken for format fields.
        return ledger::json::dump(palavo::json::write_record(card), ledger::JsonStyle::pretty);
    } catch (std::exception const& e) {
        return err(ErrorKind::invalid_argument, "{}", e.what());
    }
}

Result<TakeTruth> parse_take_truth(std::string_view text)
{
    // The limit is the one publication uses, 8 << 20 or 8,388,608 bytes, so a card that was
    // accepted for writing is not refused here for its size. A parse error returns at once, before
    // any field is looked at.
    auto value = TRY(ledger::json::parse_strict(text, { .max_bytes = truth_card_read_limit }));
    return palavo::json::read_record<TakeTruth>(value);
}

} // namespace palavo::take_truth
