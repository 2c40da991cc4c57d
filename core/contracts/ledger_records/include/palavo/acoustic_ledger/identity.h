// Where a fact was heard and who heard it. Every fact of the acoustic ledger is
// keyed by an `OccurrenceIdentity` (one span of one capture on its sample clock)
// and an `ObservationIdentity` (one producer's answer for that span).
//
//   OccurrenceIdentity a { "take-1", 1, 100, 200 };
//   OccurrenceIdentity b { "take-1", 1, 150, 400 };
//   a.relate(b);  // OccurrenceRelation::overlap(50)
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace palavo::ledger {

// One audio span of a capture: [sample_start, sample_end) on the capture clock.
struct TailSampleRange {
    std::string session;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };

    bool operator==(TailSampleRange const&) const = default;
};

// Names one tail request: the caller's request number and the span it covers.
struct TailRequestIdentity {
    std::uint64_t request_id { 0 };
    TailSampleRange range;

    bool operator==(TailRequestIdentity const&) const = default;
};

struct OccurrenceRelation {
    enum class Kind : unsigned char { identical, overlap, disjoint, empty, other_capture };
    Kind kind { Kind::empty };
    std::uint64_t overlap_samples { 0 }; // only for overlap

    static OccurrenceRelation of(Kind kind, std::uint64_t overlap = 0) { return { kind, overlap }; }
    bool operator==(OccurrenceRelation const&) const = default;
};

// One spoken span of one capture. No invariant is enforced: inverted and empty
// spans can be built and count as empty.
struct OccurrenceIdentity {
    std::string session;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };

    OccurrenceIdentity() = default;
    OccurrenceIdentity(std::string session, std::uint64_t capture_epoch, std::uint64_t sample_start, std::uint64_t sample_end)
        : session(std::move(session))
        , capture_epoch(capture_epoch)
        , sample_start(sample_start)
        , sample_end(sample_end)
    {
    }
    // A tail request and the occurrence it patches compare equal.
    explicit OccurrenceIdentity(TailSampleRange const& range)
        : OccurrenceIdentity(range.session, range.capture_epoch, range.sample_start, range.sample_end)
    {
    }

    std::uint64_t sample_len() const { return sample_end > sample_start ? sample_end - sample_start : 0; }
    bool is_empty() const { return sample_end <= sample_start; }
    bool same_capture(OccurrenceIdentity const& other) const
    {
        return session == other.session && capture_epoch == other.capture_epoch;
    }
    OccurrenceRelation relate(OccurrenceIdentity const& other) const;

    // Lexicographic in declaration order; the session compares byte-wise.
    // Equality tests the numbers before the session: identities of one take share it.
    bool operator==(OccurrenceIdentity const& other) const
    {
        return sample_start == other.sample_start && sample_end == other.sample_end && capture_epoch == other.capture_epoch
            && session == other.session;
    }
    std::strong_ordering operator<=>(OccurrenceIdentity const&) const = default;
};

// Who produced a label, in the order used wherever producers are sorted.
enum class ObservationProducer : unsigned char {
    Apple,
    CloudLive,
    AppleDictation,
    Whisper,
    Lexicon,
    Formatter,
    ManualHuman,
};

inline constexpr ObservationProducer all_observation_producers[] = {
    ObservationProducer::Apple,
    ObservationProducer::CloudLive,
    ObservationProducer::AppleDictation,
    ObservationProducer::Whisper,
    ObservationProducer::Lexicon,
    ObservationProducer::Formatter,
    ObservationProducer::ManualHuman,
};

// The variant name ("CloudLive"): the JSON form.
std::string_view producer_name(ObservationProducer producer);
// The token of log events and receipts ("cloud_live").
std::string_view as_str(ObservationProducer producer);
// The layer recorded on layer decisions; lexicon and formatter are both "retained_text".
std::string_view layer_label(ObservationProducer producer);

// One producer's observation of one occurrence.
struct ObservationIdentity {
    ObservationProducer producer { ObservationProducer::Apple };
    std::uint64_t request { 0 };
    std::uint64_t generation { 0 };
    OccurrenceIdentity occurrence;

    bool operator==(ObservationIdentity const& other) const
    {
        return request == other.request && generation == other.generation && producer == other.producer
            && occurrence == other.occurrence;
    }
};

std::size_t hash_value(OccurrenceIdentity const& occurrence);
std::size_t hash_value(ObservationIdentity const& observation);

} // namespace palavo::ledger

template<>
struct std::hash<palavo::ledger::OccurrenceIdentity> {
    std::size_t operator()(palavo::ledger::OccurrenceIdentity const& value) const { return palavo::ledger::hash_value(value); }
};

template<>
struct std::hash<palavo::ledger::ObservationIdentity> {
    std::size_t operator()(palavo::ledger::ObservationIdentity const& value) const { return palavo::ledger::hash_value(value); }
};
