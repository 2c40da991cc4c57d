/*
 * Keeps a capture's energy as a growing list of hops and answers questions about it, by sample
 * range or for the whole session. record_hop is the writer; the queries read the same Clock under
 * its mutex, once the caller's capture id and epoch have matched the bound identity. Ranged
 * questions go through parts_at_or_above, which refuses a range that the hops do not cover in
 * full. Session questions walk the whole list, and those that need an unbroken timeline test
 * contiguous() first. An empty optional means that no answer can be given, which callers must keep
 * apart from an answer of silence.
 */
#include <palavo/energy/capture_energy.h>

#include <palavo/base/saturating.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace palavo::energy {

struct CaptureEnergyOwner::Clock {
    std::mutex mutex;
    std::vector<EnergyHop> hops;
    // Largest sample_end ever passed to record_hop, counting hops that were then refused. It can
    // therefore lie beyond the last stored hop, and contiguous() uses that difference to notice a
    // missing tail.
    std::uint64_t measured_through { 0 };
    // Earliest start of a hop that held non-finite samples. Once set it is not cleared, and it
    // blocks ranged questions about the entire capture, not only about the affected part.
    std::optional<std::uint64_t> first_non_finite_at;
    // Every stored hop starts at or after the end of the one before it; lets
    // ranged questions find their first hop by binary search.
    bool ordered { true };
    // The first hop starts at 0 and every hop starts where the one before ended.
    bool chained { true };

    // The empty test must come first because back() needs an element. Comparing with
    // measured_through catches a refused last hop, which leaves no trace in `chained`.
    bool contiguous() const { return !hops.empty() && chained && hops.back().sample_end == measured_through; }
};

namespace {

using Clock = CaptureEnergyOwner::Clock;

// x samples * 1000 < rate * ms, where an overflowing product counts as not less.
bool shorter_than_ms(std::uint64_t samples, std::uint32_t rate, std::uint64_t ms)
{
    if (samples > std::numeric_limits<std::uint64_t>::max() / 1000)
        return false;
    // At 16000 Hz and 60 ms the right side is 960000, so 959 samples are shorter and 960 are not.
    // Multiplying both sides avoids the rounding a division would bring.
    return samples * 1000 < std::uint64_t(rate) * ms;
}

// Index of the first hop that may overlap [start, ...).
std::size_t first_hop_index(Clock const& clock, std::uint64_t start)
{
    // The binary search below needs ascending hop ends. Without that order the walk has to start
    // at the first hop.
    if (!clock.ordered)
        return 0;
    auto it = std::partition_point(clock.hops.begin(), clock.hops.end(),
        [start](EnergyHop const& hop) { return hop.sample_end <= start; });
    return std::size_t(it - clock.hops.begin());
}

// The ranged walk; the caller holds the clock mutex. False when the range is not
// fully measured (absent answer).
bool parts_at_or_above(Clock const& clock, std::uint64_t start, std::uint64_t end, float floor, std::vector<SampleSpan>* out)
{
    // measured_through is only a quick test for the end of the range; holes before it are found by
    // the cursor in the loop. An empty or reversed range also gets no answer.
    if (start >= end || clock.hops.empty() || clock.measured_through < end || clock.first_non_finite_at)
        return false;
    // Everything in [start, cursor) is known to be covered by hops. A hop that starts beyond the
    // cursor reveals a hole, and the whole question is then refused.
    std::uint64_t cursor = start;
    for (std::size_t i = first_hop_index(clock, start); i < clock.hops.size(); ++i) {
        EnergyHop const& hop = clock.hops[i];
        if (hop.sample_end <= start)
            continue;
        if (hop.sample_start >= end)
            break;
        std::uint64_t s = std::max(start, hop.sample_start);
        if (s > cursor)
            return false;
        // Parts are cut to the asked range. With hops of 320 samples from 0 and the range 100 to
        // 900, the parts are 100-320, 320-640 and 640-900 if all three are loud enough, and the
        // cursor ends at 900. Neighbouring parts are not merged. `out` may already hold parts when
        // a later hole returns false, so callers drop it in that case.
        std::uint64_t e = std::min(hop.sample_end, end);
        if (hop.rms >= floor && s < e && out)
            out->push_back({ s, e });
        cursor = std::max(cursor, e);
    }
    return cursor >= end;
}

// The flag belongs to a whole hop, so a hop that only touches the range counts even if its zero
// run lies outside. The caller holds the clock mutex and has already checked coverage.
bool flagged_overlap(Clock const& clock, std::uint64_t start, std::uint64_t end)
{
    for (std::size_t i = first_hop_index(clock, start); i < clock.hops.size(); ++i) {
        EnergyHop const& hop = clock.hops[i];
        if (clock.ordered && hop.sample_start >= end)
            break;
        if (hop.digital_zero_run && hop.sample_start < end && hop.sample_end > start)
            return true;
    }
    return false;
}

// Condition for reading the session as one unbroken timeline from sample 0 to measured_through.
// The caller holds the clock mutex.
bool session_readable(Clock const& clock) { return !clock.hops.empty() && !clock.first_non_finite_at && clock.contiguous(); }

// Why the clock has nothing to answer from: no hop yet, or a value that was
// not finite.
std::optional<AcousticAvailability> unmeasured(Clock const& clock)
{
    if (clock.hops.empty())
        return AcousticAvailability::not_observed();
    if (clock.first_non_finite_at)
        return AcousticAvailability::invalid_measurement(*clock.first_non_finite_at);
    return std::nullopt;
}

// Marks the evidence with why the clock has nothing to answer from; true
// when it has. The caller holds the clock's mutex.
template<typename Evidence>
bool refused_unmeasured(Evidence& evidence, Clock const& clock)
{
    // Works for any evidence type with an `availability` member. When it returns false,
    // availability is left untouched and the caller must set it on its own way out.
    auto gap = unmeasured(clock);
    if (gap)
        evidence.availability = *gap;
    return gap.has_value();
}

} // namespace

std::string_view AcousticAvailability::as_str() const
{
    switch (m_kind) {
    case Kind::Observed: return "observed";
    case Kind::NotObserved: return "not_observed";
    case Kind::IdentityMismatch: return "identity_mismatch";
    case Kind::InvalidMeasurement: return "invalid_measurement";
    case Kind::Discontinuous: return "discontinuous";
    }
    return "invalid_measurement";
}

// The new owner starts with an empty clock, so questions about measured audio stay unanswered
// until record_hop has stored something. Identity and clock are both held through shared pointers.
CaptureEnergyOwner CaptureEnergyOwner::bind(std::string capture_id, std::uint64_t capture_epoch)
{
    auto identity = std::make_shared<CaptureEvidenceIdentity const>(CaptureEvidenceIdentity { std::move(capture_id), capture_epoch });
    return CaptureEnergyOwner(std::move(identity), std::make_shared<Clock>());
}

// Stores one hop, or widens the last one when the same start comes again with an end that is not
// smaller. It can be const because it changes the clock that m_clock points to, not the owner.
void CaptureEnergyOwner::record_hop(std::uint64_t sample_start, std::uint64_t sample_end, std::uint64_t non_finite_samples,
    bool digital_zero_run, float rms) const
{
    std::lock_guard lock(m_clock->mutex);
    Clock& clock = *m_clock;
    // This and the non-finite mark come before the validity test below, so a refused hop still
    // leaves evidence: the timeline shows a missing piece instead of looking shorter.
    clock.measured_through = std::max(clock.measured_through, sample_end);
    if (non_finite_samples > 0)
        clock.first_non_finite_at = std::min(clock.first_non_finite_at.value_or(sample_start), sample_start);
    // Stored hops are never empty and their rms is finite and not negative. The readers depend on
    // this when they compare and select values.
    if (!(sample_start < sample_end) || !std::isfinite(rms) || rms < 0.0f)
        return;
    if (!clock.hops.empty()) {
        EnergyHop& last = clock.hops.back();
        // A filling hop arrives several times, for example as 0-160 and then 0-320, and the later
        // call replaces the earlier values. `ordered` and `chained` stay as they are, since the
        // hop's start does not move.
        if (last.sample_start == sample_start && last.sample_end <= sample_end) {
            last.sample_end = sample_end;
            last.rms = rms;
            last.digital_zero_run = digital_zero_run;
            return;
        }
        clock.ordered = clock.ordered && sample_start >= last.sample_end;
        clock.chained = clock.chained && sample_start == last.sample_end;
    } else {
        // A capture whose first hop starts later than sample 0 can never become contiguous,
        // because later hops only keep or clear the flag.
        clock.chained = sample_start == 0;
    }
    clock.hops.push_back({ sample_start, sample_end, rms, digital_zero_run });
}

// Returns the loud parts of a fully measured range. An empty vector means that the range was
// measured and nothing reached the floor; nullopt means a wrong identity or a range that cannot be
// answered.
std::optional<std::vector<SampleSpan>> CaptureEnergyOwner::hops_at_or_above(std::string_view capture_id, std::uint64_t epoch,
    std::uint64_t start, std::uint64_t end, float floor) const
{
    if (!m_identity->matches(capture_id, epoch))
        return std::nullopt;
    std::lock_guard lock(m_clock->mutex);
    std::vector<SampleSpan> parts;
    if (!parts_at_or_above(*m_clock, start, end, floor, &parts))
        return std::nullopt;
    return parts;
}

std::optional<std::vector<SampleSpan>> CaptureEnergyOwner::voiced_hops_in(std::string_view capture_id, std::uint64_t epoch,
    std::uint64_t start, std::uint64_t end) const
{
    return hops_at_or_above(capture_id, epoch, start, end, voiced_floor_rms);
}

std::optional<bool> CaptureEnergyOwner::digital_zero_in(std::string_view capture_id, std::uint64_t epoch,
    std::uint64_t start, std::uint64_t end) const
{
    if (!m_identity->matches(capture_id, epoch))
        return std::nullopt;
    std::lock_guard lock(m_clock->mutex);
    // Stored rms values are not negative, so the floor of 0 is irrelevant here. With no output
    // vector, the call serves only as the coverage check.
    if (!parts_at_or_above(*m_clock, start, end, 0.0f, nullptr))
        return std::nullopt;
    return flagged_overlap(*m_clock, start, end);
}

// Has three outcomes: false when some hop is voiced, true when the range is measured and quiet,
// and nullopt when it cannot be told.
std::optional<bool> CaptureEnergyOwner::measured_quiet_in(std::string_view capture_id, std::uint64_t epoch,
    std::uint64_t start, std::uint64_t end) const
{
    if (!m_identity->matches(capture_id, epoch))
        return std::nullopt;
    std::lock_guard lock(m_clock->mutex);
    std::vector<SampleSpan> voiced;
    if (!parts_at_or_above(*m_clock, start, end, voiced_floor_rms, &voiced))
        return std::nullopt;
    if (!voiced.empty())
        return false;
    // A run of digital zeros may be lost audio rather than a quiet room, so a range that touches
    // one is not reported as quiet. The voiced test comes first, so a voiced range is still false
    // even with such a run in it.
    if (flagged_overlap(*m_clock, start, end))
        return std::nullopt;
    return true;
}

std::optional<std::vector<EnergyHopLevel>> CaptureEnergyOwner::session_hop_levels(std::string_view capture_id,
    std::uint64_t epoch) const
{
    if (!m_identity->matches(capture_id, epoch))
        return std::nullopt;
    std::lock_guard lock(m_clock->mutex);
    if (!session_readable(*m_clock))
        return std::nullopt;
    std::vector<EnergyHopLevel> levels;
    levels.reserve(m_clock->hops.size());
    for (EnergyHop const& hop : m_clock->hops)
        levels.push_back({ hop.sample_start, hop.sample_end, hop.rms });
    return levels;
}

// Takes the 10th percentile of the hop levels as the floor. The values are copied under the lock
// and the selection runs after it is released, so record_hop does not wait for it.
std::optional<float> CaptureEnergyOwner::session_noise_floor_rms(std::string_view capture_id, std::uint64_t epoch) const
{
    if (!m_identity->matches(capture_id, epoch))
        return std::nullopt;
    std::vector<float> values;
    {
        std::lock_guard lock(m_clock->mutex);
        if (!session_readable(*m_clock))
            return std::nullopt;
        values.reserve(m_clock->hops.size());
        for (EnergyHop const& hop : m_clock->hops)
            values.push_back(hop.rms);
    }
    if (std::ranges::any_of(values, [](float v) { return !std::isfinite(v); }))
        return std::nullopt;
    // Stored RMS values are finite, so a selection gives the same element as a total-order sort.
    auto nth = values.begin() + std::ptrdiff_t(values.size() / 10);
    std::nth_element(values.begin(), nth, values.end());
    return *nth;
}

// Finds stretches at or above `floor`, joining gaps shorter than 60 ms and dropping results
// shorter than 60 ms. The checks run from the request to the data: identity, then arguments, then
// the clock. On refusal `availability` holds the reason and `anchors` stays empty.
SpeechAnchorEvidence CaptureEnergyOwner::session_speech_anchors(std::string_view capture_id, std::uint64_t epoch,
    std::uint32_t sample_rate, float floor) const
{
    SpeechAnchorEvidence evidence;
    evidence.identity = *m_identity;
    if (!m_identity->matches(capture_id, epoch)) {
        evidence.availability = AcousticAvailability::identity_mismatch();
        return evidence;
    }
    if (!std::isfinite(floor) || floor <= 0.0f || floor > 1.0f || sample_rate == 0) {
        evidence.availability = AcousticAvailability::invalid_measurement(0);
        return evidence;
    }
    std::lock_guard lock(m_clock->mutex);
    Clock const& clock = *m_clock;
    if (refused_unmeasured(evidence, clock))
        return evidence;
    if (!clock.contiguous()) {
        evidence.availability = AcousticAvailability::discontinuous(clock.measured_through);
        return evidence;
    }

    auto keep = [&](SampleSpan const& range) {
        if (shorter_than_ms(range.end - range.start, sample_rate, 60))
            return;
        std::uint64_t to_edge = clock.measured_through > range.end ? clock.measured_through - range.end : 0;
        // The last value is true when less than 60 ms of measured audio follows the range, which
        // means that the sound may still be going on at the edge.
        evidence.anchors.push_back({ *m_identity, range.start, range.end, shorter_than_ms(to_edge, sample_rate, 60) });
    };
    std::optional<SampleSpan> current;
    for (EnergyHop const& hop : clock.hops) {
        if (!(hop.rms >= floor))
            continue;
        if (current) {
            // Overlapping or touching hops give a gap of 0 instead of wrapping below zero. At
            // 16000 Hz a gap of 959 samples joins and one of 960 starts a new range.
            std::uint64_t gap = hop.sample_start > current->end ? hop.sample_start - current->end : 0;
            if (shorter_than_ms(gap, sample_rate, 60)) {
                current->end = std::max(current->end, hop.sample_end);
                continue;
            }
            keep(*current);
        }
        current = SampleSpan { hop.sample_start, hop.sample_end };
    }
    // The loop hands over a range only when a later one begins, so the last range has to be closed
    // here.
    if (current)
        keep(*current);
    evidence.availability = AcousticAvailability::observed(clock.measured_through);
    return evidence;
}

// Joins voiced hops into ranges across pauses of up to 200 ms. Unlike the anchors it does not
// demand a contiguous clock and has no minimum length, so a single voiced hop gives a range.
AcousticSpeechEvidence CaptureEnergyOwner::session_active_speech_ranges(std::string_view capture_id, std::uint64_t epoch,
    std::uint32_t sample_rate) const
{
    AcousticSpeechEvidence evidence;
    evidence.identity = *m_identity;
    if (!m_identity->matches(capture_id, epoch)) {
        evidence.availability = AcousticAvailability::identity_mismatch();
        return evidence;
    }
    std::lock_guard lock(m_clock->mutex);
    Clock const& clock = *m_clock;
    if (refused_unmeasured(evidence, clock))
        return evidence;
    // 3200 samples at 16000 Hz. The comparison below includes the limit, so a pause of exactly
    // 3200 samples still joins. A rate of 0 gives 0, and then only touching or overlapping hops
    // join.
    std::uint64_t const max_gap = sample_rate / 5;
    std::optional<SampleSpan> current;
    // Dereferences `current`, so both callers test it first.
    auto flush = [&] {
        evidence.ranges.push_back({ m_identity->capture_id, m_identity->capture_epoch, current->start, current->end });
    };
    for (EnergyHop const& hop : clock.hops) {
        if (!(hop.rms >= voiced_floor_rms))
            continue;
        if (current && hop.sample_start <= saturating_add(current->end, max_gap)) {
            current->end = std::max(current->end, hop.sample_end);
            continue;
        }
        if (current)
            flush();
        current = SampleSpan { hop.sample_start, hop.sample_end };
    }
    if (current)
        flush();
    evidence.availability = AcousticAvailability::observed(clock.measured_through);
    return evidence;
}

} // namespace palavo::energy
