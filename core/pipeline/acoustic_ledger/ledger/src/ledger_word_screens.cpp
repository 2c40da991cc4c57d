/*
 * Finds words whose decode was cut by the edge of the speech measured around them.
 * live_edge_windows clips the speech anchors to one occurrence and joins near neighbours into
 * windows; live_edge_cuts then tests each pin with decode bounds against those windows and reports
 * at most one cut per pin. Both use the same tolerance, derived from the ledger's sample rate.
 * contradictory_decode_bounds is a separate check on a single pin. The ledger is read here and not
 * changed.
 */
#include <palavo/acoustic_ledger/word_screens.h>

#include <palavo/acoustic_ledger/acoustic_ledger.h>

#include "ordered_ranges.h"

#include <algorithm>
#include <optional>

namespace palavo::ledger {

namespace {

    // Stops at zero, because an unsigned difference below zero would wrap to a huge sample count.
    std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
    // Adds half the length to the start, so start + end cannot overflow. A reversed range gives
    // its start: 300 to 100 yields 300.
    std::uint64_t midpoint(std::uint64_t start, std::uint64_t end) { return start + sub(end, start) / 2; }

} // namespace

std::uint64_t edge_tolerance_samples(AcousticLedger const& ledger)
{
    auto const& rate = ledger.state().sample_rate;
    // Sixty milliseconds in samples: 48000 Hz gives 2880 and 16000 Hz gives 960, the value also
    // used when no rate is known. The rate is widened before multiplying so the product has room.
    return rate ? std::uint64_t(*rate) * 60 / 1000 : 960;
}

std::vector<LiveEdgeWindow> live_edge_windows(AcousticLedger const& ledger, OccurrenceIdentity const& occurrence,
    std::vector<energy::SpeechAnchor> const& anchors)
{
    auto const& evidence = ledger.state().anchor_evidence;
    auto const tolerance = edge_tolerance_samples(ledger);
    auto const& session = occurrence.session;
    auto const epoch = occurrence.capture_epoch;
    std::vector<LiveEdgeWindow> windows;
    // Evidence of another session or epoch counts samples on a different timeline, so it is left
    // out.
    bool const measured_here = evidence && evidence->identity.matches(session, epoch);
    std::optional<OrderedRanges> measured_ranges;
    if (measured_here) {
        measured_ranges.emplace(evidence->anchors, [](energy::SpeechAnchor const& a) { return a.sample_start; },
            [](energy::SpeechAnchor const& a) { return a.sample_end; });
    }
    for (auto const& anchor : anchors) {
        if (!anchor.identity.matches(session, epoch))
            continue;
        // The source's range alone: an identity (with its session) is built only for a new window.
        std::pair source(anchor.sample_start, anchor.sample_end);
        if (measured_here) {
            // The first measured anchor holding this one.
            auto const [from, to] = measured_ranges->run(anchor.sample_end, anchor.sample_start);
            for (auto k = from; k < to; ++k) {
                auto const& measured = evidence->anchors[k];
                // The run narrows the candidates; this test makes sure that the measured anchor
                // holds the whole anchor. If none does, the anchor's own range stays the source.
                if (measured.sample_start <= anchor.sample_start && anchor.sample_end <= measured.sample_end) {
                    source = { measured.sample_start, measured.sample_end };
                    break;
                }
            }
        }
        auto const start = std::max(anchor.sample_start, occurrence.sample_start);
        auto const end = std::min(anchor.sample_end, occurrence.sample_end);
        // An anchor outside the occurrence comes out of the clipping empty or reversed and gives
        // no window.
        if (start >= end)
            continue;
        // The gap is measured from the end of the last window, and an overlap counts as zero. With
        // a tolerance of 960 and a window ending at 16000, an anchor starting at 16900 joins it
        // and one starting at 17000 opens a new window.
        if (windows.empty() || sub(start, windows.back().range.sample_end) > tolerance) {
            windows.push_back({ OccurrenceIdentity(session, epoch, start, end), anchor.at_live_edge,
                OccurrenceIdentity(session, epoch, source.first, source.second) });
            continue;
        }
        auto& last = windows.back();
        last.range.sample_end = end;
        last.at_live_edge = anchor.at_live_edge;
        // The source is not clipped to the occurrence, so it can reach past the window's range on
        // both sides.
        last.source.sample_start = std::min(last.source.sample_start, source.first);
        last.source.sample_end = std::max(last.source.sample_end, source.second);
    }
    return windows;
}

// The windows are expected as live_edge_windows builds them. The index stored in a cut is the
// position in pins, so callers can map it back to the word.
std::vector<LiveEdgeCut> live_edge_cuts(AcousticLedger const& ledger, ObservationIdentity const& observation,
    std::vector<WordPin> const& pins, std::vector<LiveEdgeWindow> const& windows)
{
    auto const& state = ledger.state();
    auto const& occurrence = observation.occurrence;
    auto const tol = edge_tolerance_samples(ledger);
    // A window passes the midpoint test below only if it starts by the pin's end or midpoint and reaches
    // the pin's start (its own midpoint lies between its start and the greater of its ends).
    OrderedRanges const spans(windows, [](LiveEdgeWindow const& w) { return w.range.sample_start; },
        [](LiveEdgeWindow const& w) { return std::max(w.range.sample_start, w.range.sample_end); });
    std::vector<LiveEdgeCut> cuts;
    for (std::size_t k = 0; k < pins.size(); ++k) {
        auto const& pin = pins[k];
        if (!pin.decode_start || !pin.decode_end)
            continue;
        auto const ds = *pin.decode_start;
        auto const de = *pin.decode_end;
        auto const ps = pin.sample_start;
        auto const pe = pin.sample_end;
        bool const first = k == 0;
        bool const last = k + 1 == pins.size();
        bool const edge_bound = ledger.new_word_decode_fence_incomplete(occurrence, ps, pe, std::pair(ds, de));
        auto const wl = sub(de, ds);
        auto const pin_mid = midpoint(ps, pe);
        // The check for zero keeps pe - 1 from wrapping when the pin ends at sample 0.
        auto const [from, to] = spans.run(ps, pe > 0 ? std::max(pin_mid, pe - 1) : pin_mid);
        for (auto w = from; w < to; ++w) {
            auto const& window = windows[w];
            auto const as = window.range.sample_start;
            auto const ae = window.range.sample_end;
            auto const ss = window.source.sample_start;
            auto const se = window.source.sample_end;
            // True when the source misses the start or end of the decode by more than the
            // tolerance. With tol 960 and a decode 10000 to 20000, a source 10900 to 19100 still
            // covers it and a source 11000 to 20000 does not.
            bool const uncovered = ss > ds + tol || se < sub(de, tol);
            // The source is no longer than the decode itself, so the window is later kept whole as
            // the target instead of being trimmed around the pin.
            bool const whole_source = uncovered && sub(se, ss) <= wl;
            bool clean = false;
            if (!edge_bound) {
                // Without an incomplete fence, a window has to qualify in one of three ways: a
                // whole source lying at or after the decode start and reaching its end, a first
                // pin close to the decode start, or a last pin close to the decode end.
                clean = (whole_source && ae >= de && as >= ds) || (first && as <= ds && ps <= ds + tol)
                    || (last && ae >= de && pe + tol >= de);
                if (!clean)
                    continue;
            }
            if (!window.range.same_capture(occurrence))
                continue;
            auto const window_mid = midpoint(as, ae);
            // The window belongs to the pin when either midpoint falls inside the other range. A
            // pin 100 to 200 and a window 140 to 400 match, since 150 lies in the window although
            // 270 is outside the pin.
            if (!((ps <= window_mid && window_mid < pe) || (as <= pin_mid && pin_mid < ae)))
                continue;
            // A window edge strictly inside the decode cuts it. A window ending exactly at the
            // decode end counts just when it is at the live edge, where speech may still go on.
            bool const cut = edge_bound || (as < ds && ds < ae) || (as < de && de < ae) || (ae == de && window.at_live_edge);
            if (!cut)
                continue;

            OccurrenceIdentity target = window.range;
            if (!whole_source) {
                // The outer pins limit the target so it does not reach over neighbouring words.
                // For a single pin 2000 to 3000, decode 500 to 8000 and window 1000 to 9000, the
                // start is 2000 and the end 8000.
                target.sample_start = last ? std::max(as, ps) : std::max(as, std::min(ds, ps));
                target.sample_end = first && pins.size() > 1 ? std::min(ae, pe) : std::min(ae, std::max(std::min(ae, de), pe));
            }
            bool covered = false;
            if (auto committed = state.committed.find(occurrence); committed != state.committed.end()) {
                // A committed word covers the cut when its original range holds the pin and the
                // decode window of its source holds the whole target. The window is looked up by
                // the source's observation, which can differ from the slot's own.
                covered = std::any_of(committed->second.slots.begin(), committed->second.slots.end(), [&](WordSlot const& slot) {
                    auto const source = ledger.complete_word_source(slot);
                    auto const range = ledger.original_anchor_word_range(slot);
                    if (!source || !range || range->sample_start > ps || pe > range->sample_end)
                        return false;
                    auto decode = state.decode_windows.find(source->observation);
                    return decode != state.decode_windows.end() && decode->second.first <= target.sample_start
                        && target.sample_end <= decode->second.second;
                });
            }
            // Covered cuts are reported too, with the flag set, so the caller decides what to do
            // with them.
            cuts.push_back({ k, target, covered });
            break;
        }
    }
    return cuts;
}

// A pin with a missing decode bound has nothing to contradict and returns false. A decode 0 to 500
// with a pin 400 to 600 returns true, as does an empty pin or an empty decode.
bool contradictory_decode_bounds(WordPin const& pin)
{
    if (!pin.decode_start || !pin.decode_end)
        return false;
    auto const ds = *pin.decode_start;
    auto const de = *pin.decode_end;
    return !(ds < de && ds <= pin.sample_start && pin.sample_start < pin.sample_end && pin.sample_end <= de);
}

} // namespace palavo::ledger
