/*
 * Turns engine events into timestamped IPC events, publishes them on the broadcast channel and
 * renders them as JSON. An event enters through the sink, which converts it to its wire form,
 * drops it if it has none, stamps it and sends it. Rendering is a separate path that starts at
 * to_json and descends through the event kind and the engine event to small helpers, wrapping each
 * level in an object keyed by the variant's name. Those names come from two tables indexed by
 * variant position, so the tables and the variants must keep the same order.
 */
#include <palavo/ipc/ipc_event.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include <palavo/pipeline_contracts/reason_map.h>
#include <palavo/pipeline_contracts/transcript.h>
#include <palavo/pipeline_contracts/transcript_json.h>

namespace palavo::ipc {

using Json = nlohmann::ordered_json;

// Merges several lambdas into one visitor for std::visit. An alternative that no lambda accepts
// fails to compile, so extending a variant points to the visitors that need a new case.
template<class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// The branch is chosen at compile time from the payload's type. An engine event that the wire
// variant cannot be built from gives none without any compile error, so a new event stays inside
// the pipeline until its type is added to that variant.
std::optional<EngineEventWire> EngineEventWire::try_from(pipeline::EngineEvent const& event)
{
    return std::visit(
        [](auto const& payload) -> std::optional<EngineEventWire> {
            using P = std::decay_t<decltype(payload)>;
            // Dropped needs its own branch because the wire variant holds wire::Dropped, whose
            // kind is text, instead of the pipeline's type.
            if constexpr (std::is_same_v<P, events::Dropped>)
                return EngineEventWire { wire::Dropped { std::string(pipeline::as_str(payload.kind)), payload.text, payload.reason } };
            else if constexpr (std::is_constructible_v<EngineEventWireVariant, P const&>)
                return EngineEventWire { payload };
            else
                return std::nullopt;
        },
        event.value);
}

// The result refers to string literals, so it stays valid after the event is gone.
std::string_view EngineEventWire::kind_name() const
{
    static constexpr std::string_view names[] = {
        "SpeechStarted", "SpeechEnded", "Sideband", "NoSpeech", "Preview", "Correction", "UtteranceFinal",
        "ReplaceRange", "Annotation", "SessionFinalised", "Dropped", "SessionStats", "Warning",
    };
    // This compares the counts alone; the order has to be kept by hand. Dropped, for example, is
    // alternative 10 and must stay at names[10], since the name also becomes the JSON tag.
    static_assert(std::size(names) == std::variant_size_v<EngineEventWireVariant>);
    return names[value.index()];
}

std::optional<std::string> user_terminal_error(EngineEventWire const& event)
{
    auto const* warning = event.get_if<events::Warning>();
    // The null test has to come first: it keeps the code lookup from dereferencing a null pointer
    // for events of other kinds.
    if (!warning || !pipeline::warning_is_user_terminal(warning->code))
        return std::nullopt;
    return warning->code + ": " + warning->message;
}

std::string ipc_timestamp(SystemTime at) { return format_rfc3339_ms(at); }

// The time becomes text once, here, so all receivers of the event see the same stamp and rendering
// it later does not change it.
IpcEvent IpcEvent::stamped(IpcEventKind kind, SystemTime at) { return IpcEvent { std::move(kind), ipc_timestamp(at) }; }

// Reads the system clock directly, so a clock injected into a sink has no effect on events made
// this way.
IpcEvent IpcEvent::now(IpcEventKind kind) { return stamped(std::move(kind), std::chrono::system_clock::now()); }

// Builds the same nesting as a warning that came from the engine, so user_terminal_error and the
// JSON form treat both alike. The event is returned, not sent.
IpcEvent IpcEvent::warning(std::string code, std::string message, SystemTime at)
{
    return stamped(kinds::Engine { EngineEventWire { events::Warning { std::move(code), std::move(message) } } }, at);
}

std::string_view IpcEvent::kind_name() const
{
    static constexpr std::string_view names[] = {
        "Engine", "StateChanged", "LegacyContextMarker", "AudioLevel", "TranscriptProjectionJson",
        "PresentationStatusJson", "CompactProjectionJson",
    };
    static_assert(std::size(names) == std::variant_size_v<IpcEventKind>);
    return names[kind.index()];
}

// The static is built once even when several threads make the first call together. It counts as a
// sender itself, so receivers see no close while it exists, even after all other copies are gone.
IpcBroadcast& process_ipc_broadcast()
{
    static IpcBroadcast broadcast = make_ipc_broadcast();
    return broadcast;
}

// Broadcast declares a copy constructor and no move, so std::move copies here: the sender count
// rises for the member and falls again when the parameter is destroyed. The sink thus keeps the
// channel open for as long as it lives.
IpcBroadcastSink::IpcBroadcastSink(IpcBroadcast broadcast, Clock clock)
    : m_broadcast(std::move(broadcast))
    , m_clock(std::move(clock))
{
}

// Runs on the caller's thread, and so do the wake calls of waiting asynchronous receivers, which
// send makes after releasing the channel's lock. The clock is read just for events that have a
// wire form; it must hold a callable, as calling an empty std::function throws.
void IpcBroadcastSink::on_event(pipeline::EngineEvent const& event)
{
    auto wire = EngineEventWire::try_from(event);
    if (!wire)
        return;
    // Nobody acts on a send without receivers.
    m_broadcast.send(IpcEvent::stamped(kinds::Engine { std::move(*wire) }, m_clock()));
}

// JSON form ---------------------------------------------------------------

namespace {

// JSON has no NaN or infinity, so these become null. Widening to double keeps the float's exact
// value, which can show more digits: 0.1f is written as 0.10000000149011612, while 0.5f stays 0.5.
Json number(float value)
{
    if (!std::isfinite(value))
        return nullptr;
    return double(value);
}

// Makes the externally tagged form: tag "AudioLevel" with payload {"rms":0.5} gives
// {"AudioLevel":{"rms":0.5}}.
Json tagged(std::string_view tag, Json payload)
{
    Json object = Json::object();
    object[std::string(tag)] = std::move(payload);
    return object;
}

Json range_json(ledger::TailSampleRange const& range)
{
    // The library builds an object, not an array, when every element of the list is a pair that
    // starts with a string. The ordered JSON type keeps the members in the order written here.
    return Json { { "session", range.session }, { "capture_epoch", range.capture_epoch },
        { "sample_start", range.sample_start }, { "sample_end", range.sample_end } };
}

Json reason_map_json(pipeline::ReasonMap const& map)
{
    // Starting from an explicit object makes an empty map come out as {} and not as null.
    Json object = Json::object();
    for (auto const& [reason, count] : map)
        object[reason] = count;
    return object;
}

Json sideband_json(pipeline::SidebandEvidence const& evidence)
{
    // The inner variant is tagged in the same way as the outer ones. The texts for non_speech and
    // provenance are constants, not read from the evidence.
    Json kind = std::visit(Overloaded {
                               [](pipeline::SidebandEvidenceKind::SpeechStart const& k) {
                                   return tagged("SpeechStart", Json { { "speech_probability", number(k.speech_probability) } });
                               },
                               [](pipeline::SidebandEvidenceKind::SpeechEnd const& k) {
                                   return tagged("SpeechEnd", Json { { "speech_probability", number(k.speech_probability) } });
                               },
                               [](pipeline::SidebandEvidenceKind::Pause const& k) {
                                   return tagged("Pause", Json { { "duration_samples", k.duration_samples }, { "non_speech", "UnknownNonSpeech" } });
                               },
                           },
        evidence.kind.value);
    return Json { { "range", range_json(evidence.range) }, { "sequence", evidence.sequence }, { "provenance", "SileroVad" },
        { "kind", std::move(kind) } };
}

std::string_view grain_name(pipeline::AcousticSpanGrain grain)
{
    // Without a default case, compilers can warn when an enumerator is added but not named here.
    // The return after the switch serves values outside the enumerators.
    switch (grain) {
    case pipeline::AcousticSpanGrain::Word: return "Word";
    case pipeline::AcousticSpanGrain::Phrase: return "Phrase";
    case pipeline::AcousticSpanGrain::Utterance: return "Utterance";
    }
    return "Phrase";
}

std::string_view layer_source_name(pipeline::LayerSource source)
{
    switch (source) {
    case pipeline::LayerSource::TailPatch: return "TailPatch";
    case pipeline::LayerSource::Lexicon: return "Lexicon";
    case pipeline::LayerSource::InlineLlm: return "InlineLlm";
    case pipeline::LayerSource::FinalBam: return "FinalBam";
    }
    return "TailPatch";
}

// A number, or null when it was never measured.
Json optional_u64(std::optional<std::uint64_t> value)
{
    // The test asks whether a value is present, not whether it is non-zero, so a measured 0 is
    // written as 0.
    return value ? Json(*value) : Json(nullptr);
}

Json conservation_json(pipeline::SessionConservationReceipt const& r)
{
    // The four optional fields stay in the object as null when they are unset, so the set of keys
    // does not vary.
    return Json { { "session_id", r.session_id }, { "capture_epoch", r.capture_epoch }, { "session_counters", r.session_counters },
        { "revision", r.revision }, { "decisions_recorded", r.decisions_recorded },
        { "committed_occurrences", r.committed_occurrences }, { "mutating_decisions", r.mutating_decisions },
        { "kept_visible", r.kept_visible }, { "refusals", reason_map_json(r.refusals) },
        { "session_reasons", reason_map_json(r.session_reasons) },
        { "terminal_sealed_at_sample", r.terminal_sealed_at_sample }, { "complete", r.complete },
        { "first_covered_sample", optional_u64(r.first_covered_sample) }, { "last_covered_sample", optional_u64(r.last_covered_sample) },
        { "transcript_seal_timestamp_ms", optional_u64(r.transcript_seal_timestamp_ms) },
        { "delivery_timestamp_ms", optional_u64(r.delivery_timestamp_ms) },
        { "energy_lookups_without_voiced_hop", r.energy_lookups_without_voiced_hop } };
}

Json segments_json(std::vector<pipeline::TranscriptSegment> const& segments)
{
    // An explicit array makes an utterance without segments give [] and not null.
    Json array = Json::array();
    for (auto const& segment : segments)
        array.push_back(pipeline::to_value(segment));
    return array;
}

Json wire_json(EngineEventWire const& event)
{
    // Each lambda yields the bare payload; the tag is added once, after the visit. The keys are
    // literals here, so renaming a struct member leaves the JSON unchanged, while changing a
    // literal changes what readers receive.
    Json payload = std::visit(
        Overloaded {
            [](events::SpeechStarted const& e) { return Json { { "utterance", e.utterance }, { "sample", e.sample } }; },
            [](events::SpeechEnded const& e) { return Json { { "utterance", e.utterance }, { "sample", e.sample } }; },
            [](events::Sideband const& e) { return sideband_json(e.evidence); },
            [](events::NoSpeech const& e) { return Json { { "reason", e.reason } }; },
            [](events::Preview const& e) {
                return Json { { "rev", e.rev }, { "text", e.text },
                    { "pin", Json { { "range", range_json(e.pin.range) }, { "grain", grain_name(e.pin.grain) } } } };
            },
            [](events::Correction const& e) {
                return Json { { "rev", e.rev }, { "text", e.text }, { "previous_text", e.previous_text } };
            },
            [](events::UtteranceFinal const& e) {
                // Begins as an array for the same reason as the segments: no flags gives [].
                Json flags = Json::array();
                for (auto flag : e.confidence_flags)
                    flags.push_back(pipeline::as_str(flag));
                return Json { { "avg_logprob", number(e.avg_logprob) }, { "vad_speech_pct", number(e.vad_speech_pct) },
                    { "utterance_id", e.utterance_id }, { "timings_ms", e.timings_ms }, { "text", e.text },
                    { "raw_text", e.raw_text }, { "segments", segments_json(e.segments) }, { "confidence_flags", flags } };
            },
            [](events::ReplaceRange const& e) {
                return Json { { "source", layer_source_name(e.source) }, { "utterance_id", e.utterance_id },
                    { "start", e.start }, { "end", e.end }, { "text", e.text } };
            },
            [](events::Annotation const& e) {
                // A kind without data is a bare string, "HesitationPause", while one with data is
                // an object, {"Paralingual":{"label":"..."}}. Readers have to accept both shapes.
                Json kind = std::visit(Overloaded {
                                           [](pipeline::AnnotationKind::HesitationPause const&) { return Json("HesitationPause"); },
                                           [](pipeline::AnnotationKind::Paralingual const& p) {
                                               return tagged("Paralingual", Json { { "label", p.label } });
                                           },
                                       },
                    e.kind.value);
                return Json { { "utterance_id", e.utterance_id }, { "position", e.position }, { "kind", std::move(kind) },
                    { "text", e.text } };
            },
            [](events::SessionFinalised const& e) {
                auto const& s = e.summary;
                return Json { { "session_id", e.session_id },
                    { "summary",
                        Json { { "conservation", conservation_json(s.conservation) },
                            { "tail_patch_replacements", s.tail_patch_replacements },
                            { "lexicon_replacements", s.lexicon_replacements },
                            { "inline_llm_replacements", s.inline_llm_replacements },
                            { "final_bam_replacements", s.final_bam_replacements },
                            { "annotations_inserted", s.annotations_inserted } } } };
            },
            [](wire::Dropped const& e) { return Json { { "kind", e.kind }, { "text", e.text }, { "reason", e.reason } }; },
            [](events::SessionStats const& s) {
                return Json { { "utterances", s.utterances }, { "hallucinations", s.hallucinations },
                    { "filtered_empty", s.filtered_empty }, { "corrections", s.corrections },
                    { "dropped_chunks", s.dropped_chunks }, { "partial_runs", s.partial_runs }, { "utterance", s.utterance },
                    { "speech", s.speech }, { "watchdog", s.watchdog }, { "stale", s.stale }, { "coalesced", s.coalesced },
                    { "dropped", s.dropped } };
            },
            [](events::Warning const& e) { return Json { { "code", e.code }, { "message", e.message } }; },
        },
        event.value);
    return tagged(event.kind_name(), std::move(payload));
}

Json kind_json(IpcEvent const& event)
{
    // The three projections already hold JSON text and are embedded as strings without being
    // parsed: {"a":1} appears as "{\"a\":1}", and a reader has to parse it a second time.
    Json payload = std::visit(Overloaded {
                                  [](kinds::Engine const& k) { return wire_json(k.event); },
                                  [](kinds::StateChanged const& k) { return Json { { "previous", k.previous }, { "current", k.current } }; },
                                  [](kinds::LegacyContextMarker const& k) { return Json { { "marker", k.marker }, { "position", k.position } }; },
                                  [](kinds::AudioLevel const& k) { return Json { { "rms", number(k.rms) } }; },
                                  [](kinds::TranscriptProjectionJson const& k) { return Json(k.json); },
                                  [](kinds::PresentationStatusJson const& k) { return Json(k.json); },
                                  [](kinds::CompactProjectionJson const& k) { return Json(k.json); },
                              },
        event.kind);
    // Engine events end up with two tags, this one around the one from wire_json:
    // {"Engine":{"Warning":{"code":"...","message":"..."}}}.
    return tagged(event.kind_name(), std::move(payload));
}

} // namespace

std::string to_json(IpcEvent const& event)
{
    Json object = Json::object();
    // Insertion order is output order, so kind comes before timestamp. The dump is a single line,
    // with non-ASCII text left as UTF-8 and not escaped.
    object["kind"] = kind_json(event);
    object["timestamp"] = event.timestamp;
    // Texts come from recognisers and users; replace invalid UTF-8 instead of failing.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace palavo::ipc
