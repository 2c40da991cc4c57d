/*
 * Relates occurrence ranges, names producers and hashes identities. producer_name gives the form
 * the JSON writer uses, as_str the snake_case form, and layer_label builds on as_str but joins two
 * producers under one label. The hash of an observation starts from the hash of its occurrence and
 * mixes in its own fields.
 */
#include <palavo/acoustic_ledger/identity.h>

#include <algorithm>

namespace palavo::ledger {

OccurrenceRelation OccurrenceIdentity::relate(OccurrenceIdentity const& other) const
{
    using Kind = OccurrenceRelation::Kind;
    // The order of the tests matters. Sample positions are compared only within one capture, and
    // emptiness is tested before equality, so two equal empty ranges relate as empty, not
    // identical.
    if (!same_capture(other))
        return OccurrenceRelation::of(Kind::other_capture);
    if (is_empty() || other.is_empty())
        return OccurrenceRelation::of(Kind::empty);
    if (sample_start == other.sample_start && sample_end == other.sample_end)
        return OccurrenceRelation::of(Kind::identical);
    auto start = std::max(sample_start, other.sample_start);
    auto end = std::min(sample_end, other.sample_end);
    // [0, 100) and [60, 150) overlap by 40 samples; [0, 100) and [100, 150) only touch and are
    // disjoint.
    if (end > start)
        return OccurrenceRelation::of(Kind::overlap, end - start);
    return OccurrenceRelation::of(Kind::disjoint);
}

std::string_view producer_name(ObservationProducer producer)
{
    switch (producer) {
    case ObservationProducer::Apple: return "Apple";
    case ObservationProducer::CloudLive: return "CloudLive";
    case ObservationProducer::AppleDictation: return "AppleDictation";
    case ObservationProducer::Whisper: return "Whisper";
    case ObservationProducer::Lexicon: return "Lexicon";
    case ObservationProducer::Formatter: return "Formatter";
    case ObservationProducer::ManualHuman: return "ManualHuman";
    }
    // Reached only by a value outside the enumerators listed above.
    return "Apple";
}

std::string_view as_str(ObservationProducer producer)
{
    switch (producer) {
    case ObservationProducer::Apple: return "apple";
    case ObservationProducer::CloudLive: return "cloud_live";
    case ObservationProducer::AppleDictation: return "apple_dictation";
    case ObservationProducer::Whisper: return "whisper";
    case ObservationProducer::Lexicon: return "lexicon";
    case ObservationProducer::Formatter: return "formatter";
    case ObservationProducer::ManualHuman: return "manual_human";
    }
    return "apple";
}

std::string_view layer_label(ObservationProducer producer)
{
    // Both producers share one label here, so it cannot be turned back into a producer.
    switch (producer) {
    case ObservationProducer::Lexicon:
    case ObservationProducer::Formatter:
        return "retained_text";
    default:
        return as_str(producer);
    }
}

namespace {

// Depends on the order of calls, so a range start and end that swap values usually hash
// differently.
void mix(std::size_t& seed, std::size_t value)
{
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

} // namespace

std::size_t hash_value(OccurrenceIdentity const& occurrence)
{
    std::size_t seed = std::hash<std::string> {}(occurrence.session);
    mix(seed, std::hash<std::uint64_t> {}(occurrence.capture_epoch));
    mix(seed, std::hash<std::uint64_t> {}(occurrence.sample_start));
    mix(seed, std::hash<std::uint64_t> {}(occurrence.sample_end));
    return seed;
}

// A field mixed in here must also count in equality, or equal identities could hash apart and be
// missed in a hash table.
std::size_t hash_value(ObservationIdentity const& observation)
{
    std::size_t seed = hash_value(observation.occurrence);
    mix(seed, std::size_t(observation.producer));
    mix(seed, std::hash<std::uint64_t> {}(observation.request));
    mix(seed, std::hash<std::uint64_t> {}(observation.generation));
    return seed;
}

} // namespace palavo::ledger
