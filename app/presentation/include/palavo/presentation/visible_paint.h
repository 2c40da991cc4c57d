// The live canvas of the GUI overlay: the committed document, unanchored text
// kept visible without authority, and Apple preview words the ledger has not
// admitted, as ordered fragments and as visible words tagged with their
// source; and the capture-bound compact projection the GUI receives.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/pipeline_contracts/cursor_voice.h>
#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/presentation/transcript_types.h>

namespace palavo::presentation {

using pipeline::ClosedApplePhrase;
using pipeline::CursorVoice;
using pipeline::UnadmittedAppleWord;

// The committed entry behind painted words. `receipt`: the document revision
// receipt when one is held, else the occurrence's incremental shaping receipt.
struct CommittedPaintSource {
    OccurrenceIdentity occurrence;
    std::string label;
    std::optional<std::string> receipt;

    bool operator==(CommittedPaintSource const&) const = default;
};

namespace paint_source {

struct Committed {
    CommittedPaintSource source;
    bool operator==(Committed const&) const = default;
};
struct Unanchored {
    ObservationIdentity observation;
    // For the words of a covered projection: the committed occurrence covering it.
    std::optional<OccurrenceIdentity> covered_by;
    bool operator==(Unanchored const&) const = default;
};
// An Apple preview word; its sample range is (order_primary, order_secondary).
struct Apple {
    UnadmittedAppleWord word;
    bool operator==(Apple const&) const = default;
};
// The whole committed text painted as one fragment.
struct Group {
    std::vector<CommittedPaintSource> members;
    std::optional<std::string> receipt;
    std::uint64_t marker_count { 0 };
    bool operator==(Group const&) const = default;
};

} // namespace paint_source

struct VisibleWordSource {
    using Committed = paint_source::Committed;
    using Unanchored = paint_source::Unanchored;
    using Apple = paint_source::Apple;
    using Group = paint_source::Group;

    std::variant<Committed, Unanchored, Apple, Group> value;

    // The group's list, the single source of `Committed`, nothing otherwise.
    std::vector<CommittedPaintSource> committed_members() const;
    bool operator==(VisibleWordSource const&) const = default;
};

struct PaintFragment {
    std::uint64_t position { 0 }; // capture-clock sample; 0 for whole-document fragments
    std::string text;
    VisibleWordSource source;
    bool preview { false };

    bool operator==(PaintFragment const&) const = default;
};

struct VisibleWord {
    std::string text;
    std::uint64_t index { 0 }; // among all words of the paint
    VisibleWordSource source;
    std::optional<OccurrenceIdentity> covering_occurrence;

    bool operator==(VisibleWord const&) const = default;
};

struct VisiblePaint {
    std::string canvas_text;
    std::vector<VisibleWord> words;
    std::uint64_t preview_words { 0 };
    std::uint64_t refused_untimed_words { 0 };
    std::map<OccurrenceIdentity, CommittedPaintSource> committed_sources;
};

// The Apple preview state the paint draws beside the document.
struct ApplePreviewState {
    std::vector<UnadmittedAppleWord> words;
    std::map<std::uint64_t, ClosedApplePhrase> closed_phrases;
};

struct MissingVisibleWord {
    std::string word;
    std::string reason;

    bool operator==(MissingVisibleWord const&) const = default;
};

// One frozen canvas of one capture, as the emitter keeps it to explain later
// which words disappeared.
struct VisibleCanvasSnapshot {
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::string canvas_text;
    std::vector<VisibleWord> words;
    std::map<std::uint64_t, ClosedApplePhrase> closed_phrases;
    std::map<OccurrenceIdentity, CommittedPaintSource> committed_sources;

    static VisibleCanvasSnapshot of(std::string session_id, std::uint64_t capture_epoch, VisiblePaint paint,
        std::map<std::uint64_t, ClosedApplePhrase> closed_phrases);

    // Every word of this canvas, in canvas order, that `later` no longer
    // shows, each with the one reason that explains it ("unaccounted" when
    // none does).
    std::vector<MissingVisibleWord> missing_words_from(VisibleCanvasSnapshot const& later) const;
    // "admitted_into occurrence=…" when the range's midpoint lies inside the
    // committed extent of this canvas.
    std::optional<std::string> admitted_into_committed_extent(std::uint64_t sample_start, std::uint64_t sample_end) const;
};

std::string_view as_str(CursorVoice voice); // "unobserved", "speaking", "quiet", "lagging"

// The capture-bound live paint for the GUI (no document or delivery state).
struct CompactProjection {
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sequence { 0 };
    std::string text;
    bool degraded { false };
    CursorVoice voice { CursorVoice::Unobserved };
    std::vector<UnanchoredEvidence> evidence; // in sample order

    // The seven keys in their fixed order, compact.
    std::string to_json() const;
    // All seven keys required (a missing one is "missing field `{key}`"),
    // unknown keys ignored, a repeated key refused; bounded.
    static Result<CompactProjection> from_json(std::string_view text);

    bool operator==(CompactProjection const&) const = default;
};

} // namespace palavo::presentation
