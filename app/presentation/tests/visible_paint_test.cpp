/*
 * Checks what is shown to the user and how it is compared and serialized. The reducer's
 * `read_paint` lays the committed document first and adds the Apple preview words the document
 * does not already cover, tagging each painted word with its source. A canvas snapshot freezes
 * such a paint, and a later snapshot must explain the words that vanished from it. The compact
 * projection tests stand apart from this: they fix its JSON form byte for byte, along with the
 * reader's refusals.
 */
#include <palavo/presentation/visible_paint.h>

#include "presentation_fixtures.h"

#include <palavo/testing/testing.h>

#include "refusal_table.h"

namespace palavo::presentation {
namespace {

using namespace testing;
using AppleSource = pipeline::UnadmittedAppleWordSource;

UnadmittedAppleWord apple(std::string text, AppleSource source, std::uint64_t start, std::uint64_t end)
{
    return { std::move(source), std::move(text), start, end };
}

} // namespace

// GoogleTest finds this printer by argument-dependent lookup, which searches the namespace of
// `MissingVisibleWord` but not an unnamed namespace inside it. That is why the unnamed namespace
// is closed before this line and reopened after it.
void PrintTo(MissingVisibleWord const& missing, std::ostream* out) { *out << missing.word << ": " << missing.reason; }

namespace {

std::vector<std::string> word_texts(VisiblePaint const& paint)
{
    std::vector<std::string> words;
    for (auto const& word : paint.words)
        words.push_back(word.text);
    return words;
}

// A document of two committed words, "hello" over [0, 16000) and "world" over [16000, 32000).
struct HelloWorld : Capture {
    // The base is built first, so its ledger and reducer are ready for these calls. The committed
    // end becomes 32000, the limit that preview words are measured against below.
    HelloWorld()
    {
        add(occ(0, 16000), "hello");
        add(occ(16000, 32000), "world");
    }
};

TEST(VisiblePaint, AppleWordsBesideTheCommittedDocument)
{
    HelloWorld capture;

    ApplePreviewState preview;
    preview.words = {
        // The live partial comes first in the list but is painted last.
        apple("open", AppleSource { AppleSource::OpenPartial { 4, 9 } }, 40000, 41000),
        // Its midpoint (31000) lies before the committed end: the document restates it.
        apple("world", AppleSource { AppleSource::Pending { 1 } }, 30000, 32000),
        // Midpoint 32000 is not before the end: painted.
        apple("again", AppleSource { AppleSource::Pending { 1 } }, 32000, 32000),
        // The same key with a non-empty range is painted once.
        apple("there,", AppleSource { AppleSource::Unmatched {} }, 33000, 34000),
        apple("There", AppleSource { AppleSource::Unmatched {} }, 33000, 34000),
        // Refused untimed words are always painted, before the open partial.
        apple("late", AppleSource { AppleSource::RefusedUntimed { 3 } }, 0, 0),
    };
    auto paint = capture.reducer.read_paint(preview);
    // Two committed words are followed by four preview words. The pending "world" is dropped
    // because its midpoint, (30000 + 32000) / 2 = 31000, is below 32000. "There" is dropped as a
    // repeat of "there,", so case and punctuation do not count in the key, and the first spelling
    // is the one painted.
    EXPECT_EQ(paint.canvas_text, "hello world again there, late open");
    EXPECT_EQ(word_texts(paint), (std::vector<std::string> { "hello", "world", "again", "there,", "late", "open" }));
    EXPECT_EQ(paint.preview_words, 4u);
    EXPECT_EQ(paint.refused_untimed_words, 1u);
    ASSERT_EQ(paint.committed_sources.size(), 2u);
    EXPECT_EQ(paint.committed_sources.at(occ(16000, 32000)).label, "world");
    // Indexes run on without a gap from the committed words into the preview words.
    for (std::size_t i = 0; i < paint.words.size(); ++i)
        EXPECT_EQ(paint.words[i].index, i);
    EXPECT_TRUE(std::holds_alternative<VisibleWordSource::Committed>(paint.words[0].source.value));
    EXPECT_TRUE(std::holds_alternative<VisibleWordSource::Apple>(paint.words.back().source.value));
}

TEST(VisiblePaint, EmptyRangeDuplicatesKeepOnlyTheSameSource)
{
    // The document has to be empty here: with a committed end of 32000, a midpoint of 500 would
    // count as restated and all three words would vanish.
    Capture capture;
    ApplePreviewState preview;
    // The words share their text and the empty range at 500. The first two also share the source
    // Pending 1 and collapse into one, while Pending 2 keeps its own word.
    preview.words = {
        apple("so", AppleSource { AppleSource::Pending { 1 } }, 500, 500),
        apple("so", AppleSource { AppleSource::Pending { 1 } }, 500, 500),
        apple("so", AppleSource { AppleSource::Pending { 2 } }, 500, 500),
    };
    // Without committed entries nothing is restated.
    EXPECT_EQ(capture.reducer.read_paint(preview).canvas_text, "so so");
}

TEST(VisiblePaint, ContextMarkersPaintTheDocumentAsOneGroup)
{
    HelloWorld capture;
    // Without a marker, each committed entry is a fragment of its own.
    EXPECT_EQ(capture.reducer.visible_paint_fragments().size(), 2u);
    ASSERT_TRUE(capture.reducer.record_context_marker(0, "[Mail]"));

    auto fragments = capture.reducer.visible_paint_fragments();
    ASSERT_EQ(fragments.size(), 1u);
    EXPECT_EQ(fragments[0].position, 0u);
    EXPECT_EQ(fragments[0].text, capture.reducer.committed_rendered_text());
    // `get_if` gives null when the source is another alternative, so the pointer is asserted
    // before it is read.
    auto const* group = std::get_if<VisibleWordSource::Group>(&fragments[0].source.value);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->marker_count, 1u);
    // Grouping keeps the link to both entries, although they are now painted as a single fragment.
    EXPECT_EQ(fragments[0].source.committed_members().size(), 2u);

    auto paint = capture.reducer.read_paint({});
    // A loop over no words would pass without checking anything.
    ASSERT_FALSE(paint.words.empty());
    for (auto const& word : paint.words)
        EXPECT_EQ(word.source, fragments[0].source) << word.text;
    EXPECT_EQ(capture.reducer.visible_projection(), fragments[0].text);
}

// Builds the debug form of an occurrence as it appears inside the reasons for missing words.
// Doubled braces are how fmt writes literal ones. The session and epoch are fixed to those that
// `occ` gives its occurrences.
std::string occurrence_text(std::uint64_t start, std::uint64_t end)
{
    return fmt::format(R"(OccurrenceIdentity {{ session_id: "take-1", capture_epoch: 1, sample_start: {}, sample_end: {} }})", start, end);
}

// Unanchored text the committed document already covers is not painted again:
// its words follow the canvas's words, tagged with the occurrence covering
// them, and the canvas text is the document's alone.
TEST(VisiblePaint, CoveredUnanchoredTextIsAWordOffTheCanvas)
{
    Capture capture;
    capture.add(occ(0, 16000), "ala ma kota");
    // Puts unanchored text before the reducer without committing it, and returns the observation
    // so that a test can recognise the word's source later.
    auto keep = [&](OccurrenceIdentity const& occurrence, std::string text, ledger::NoAuthorityReason reason, std::uint64_t request) {
        auto const observation = observed(occurrence, ObservationProducer::Apple, request);
        ledger::MutationReceipt const kept { ledger::MutationReceipt::KeepVisibleUnanchored { occurrence, std::move(text), reason } };
        ledger::LayerDecisionReceipt decision;
        decision.receipt_id = fmt::format("apple-{}-0-9", request);
        decision.observation = observation;
        decision.verdict = kept;
        // The decision goes straight into the ledger's state before the reducer runs, so the
        // ledger passed to the reducer already holds a decision with the same observation and
        // verdict.
        ScriptedWordAdmission::mutable_state(capture.ledger).layer_decisions.push_back(decision);
        // No revision comes back, because keeping the text visible leaves the document unchanged.
        EXPECT_FALSE(capture.reducer.apply_ledger_mutation(capture.ledger, observation, kept));
        return observation;
    };
    // The range 100 to 200 lies inside the committed 0 to 16000. The text is split at its spaces,
    // so the outer ones leave no empty words behind.
    auto const covered = keep(occ(100, 200), " psa kot ", ledger::NoAuthorityReason::NoRange, 3);
    // Covered only through word pins, which a plain label has none of: left out.
    keep(occ(300, 400), "mysz", ledger::NoAuthorityReason::LateAppleWordNotCurrent, 4);

    auto paint = capture.reducer.read_paint({});
    EXPECT_EQ(paint.canvas_text.find("psa"), std::string::npos) << paint.canvas_text;
    EXPECT_EQ(paint.canvas_text.find("mysz"), std::string::npos) << paint.canvas_text;
    // Three document words plus the two covered ones. The check also guards the `end() - 2` below.
    ASSERT_GE(paint.words.size(), 5u);
    // Parentheses select the iterator-range constructor; with braces this would deduce a vector
    // holding the two iterators themselves.
    auto const tail = std::vector(paint.words.end() - 2, paint.words.end());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(tail[i].text, (std::array { "psa", "kot" })[i]);
        EXPECT_EQ(tail[i].index, paint.words.size() - 2 + i);
        auto const* source = std::get_if<VisibleWordSource::Unanchored>(&tail[i].source.value);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->observation, covered);
        // This names the committed occurrence that covers the text, not the narrower range the
        // text came with.
        EXPECT_EQ(source->covered_by, occ(0, 16000));
    }
    EXPECT_EQ(std::ranges::count_if(paint.words, [](auto const& w) { return w.text == "mysz"; }), 0);
}

TEST(VisibleCanvas, MissingWordsAgainstALaterCanvas)
{
    HelloWorld capture;
    ApplePreviewState preview;
    preview.words = {
        apple("there", AppleSource { AppleSource::Pending { 1 } }, 33000, 34000),
        apple("so", AppleSource { AppleSource::OpenPartial { 4, 9 } }, 40000, 41000),
        apple("late", AppleSource { AppleSource::RefusedUntimed { 3 } }, 0, 0),
    };
    // The frozen order is "hello", "world", "there", "late", "so": the untimed word comes before
    // the open partial, whatever their order in the preview. The reasons below follow this order.
    auto const frozen = VisibleCanvasSnapshot::of(take, 1, capture.reducer.read_paint(preview), {});
    ASSERT_EQ(frozen.words.size(), 5u);

    EXPECT_TRUE(frozen.missing_words_from(frozen).empty());
    auto other = frozen;
    // A different epoch rules out every explanation, so even words with the same text and
    // occurrence are reported missing.
    other.capture_epoch = 2;
    auto everything = frozen.missing_words_from(other);
    ASSERT_EQ(everything.size(), 5u);
    for (auto const& missing : everything)
        EXPECT_EQ(missing.reason, "unaccounted") << missing.word;

    // The second word is relabelled, the pending word admitted, the partial
    // revised and the refused phrase closed by its final.
    capture.add(occ(16000, 32000), "word", 1);
    // The frozen "there" spans 33000 to 34000, which falls inside this new occurrence. The
    // committed end moves to 35000, still short of the partial at 40000.
    capture.add(occ(32000, 35000), "there");
    ApplePreviewState now;
    now.words = { apple("sow", AppleSource { AppleSource::OpenPartial { 5, 9 } }, 40000, 41000) };
    // The key 3 matches the phrase number in the refused word's source, and that is how "late"
    // finds its closing phrase.
    std::map<std::uint64_t, ClosedApplePhrase> closed { { 3, { 3, { { pipeline::ApplePhraseOutcome::unmatched, 1 } }, true, false } } };
    auto const later = VisibleCanvasSnapshot::of(take, 1, capture.reducer.read_paint(now), closed);
    // Confirms that the second commit replaced the label; without that, the relabelling reason
    // below could not arise.
    ASSERT_EQ(later.committed_sources.at(occ(16000, 32000)).label, "word");
    // "hello" is absent because it is still painted unchanged. "so" is explained by the open
    // partial going from revision 4 to 5.
    std::vector<MissingVisibleWord> const expected {
        { "world", "relabeled_in_place occurrence=" + occurrence_text(16000, 32000) },
        { "there", "admitted_into occurrence=" + occurrence_text(32000, 35000) },
        { "late", fmt::format("closed_by_final phrase=3 outcomes={}", closed.at(3).describe_outcomes()) },
        { "so", "superseded_by_partial rev=5" },
    };
    EXPECT_EQ(frozen.missing_words_from(later), expected);

    // Without any later explanation an Apple word is unaccounted; an untimed closed phrase explains nothing.
    closed.at(3).outcomes[pipeline::ApplePhraseOutcome::untimed] = 1;
    // The preview is now empty, so no newer partial can supersede "so". The ledger still explains
    // "world" and "there", which keep the first two places in the list.
    auto const untimed = VisibleCanvasSnapshot::of(take, 1, capture.reducer.read_paint({}), closed);
    auto reasons = frozen.missing_words_from(untimed);
    ASSERT_EQ(reasons.size(), 4u);
    EXPECT_EQ(reasons[2], (MissingVisibleWord { "late", "unaccounted" }));
    // The partial lies past the committed end: nothing admitted it.
    EXPECT_EQ(reasons[3], (MissingVisibleWord { "so", "unaccounted" }));
}

TEST(CompactProjection, WritesSevenKeysAndReadsThemBack)
{
    CompactProjection projection { "s", 1, 2, "a b", false, CursorVoice::Quiet, {} };
    // The comparison is on raw text, so key order and the lack of spaces are part of the format.
    // An empty evidence list is written as `[]`, not left out.
    std::string const expected = R"({"session_id":"s","capture_epoch":1,"sequence":2,"text":"a b","degraded":false,"voice":"quiet","evidence":[]})";
    EXPECT_EQ(projection.to_json(), expected);

    projection.evidence = { { 10, 20, "uh \"so\"", "unanchored" } };
    projection.voice = CursorVoice::Lagging;
    auto back = CompactProjection::from_json(projection.to_json());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, projection);

    // `error` is a fragment that the message must contain; the complete messages are compared in
    // `RefusalTexts`. The accepted case shows that an unknown key is ignored, even with an object
    // as its value, whereas a repeated known key is refused.
    struct Case {
        std::string text;
        char const* error; // nullptr: accepted
    } const cases[] = {
        { R"({"session_id":"s","capture_epoch":1,"sequence":2,"text":"a b","degraded":false,"evidence":[]})", "missing field `voice`" },
        { R"({"session_id":"s","capture_epoch":1,"sequence":2,"text":"a b","degraded":false,"voice":"quiet","evidence":[],"extra":{"x":1}})", nullptr },
        { R"({"session_id":"s","capture_epoch":1,"sequence":2,"text":"a b","degraded":false,"voice":"loud","evidence":[]})", "unknown variant `loud`" },
        { R"({"session_id":"s","capture_epoch":-1,"sequence":2,"text":"a b","degraded":false,"voice":"quiet","evidence":[]})", "capture_epoch" },
        { R"({"session_id":"s","session_id":"t","capture_epoch":1,"sequence":2,"text":"","degraded":false,"voice":"quiet","evidence":[]})", "duplicate field `session_id`" },
        { R"({"session_id":"s","capture_epoch":1,"sequence":2,"text":"","degraded":false,"voice":"quiet","evidence":[{"sample_start":1,"text":"x","reason":"r"}]})", "missing field `sample_end`" },
    };
    for (auto const& c : cases) {
        auto read = CompactProjection::from_json(c.text);
        if (!c.error) {
            EXPECT_TRUE(read) << c.text;
            continue;
        }
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().message().find(c.error), std::string::npos) << read.error().message();
    }
}

// The written forms of a projection with evidence and of one evidence entry,
// byte for byte (an entry's ill-formed UTF-8 is written replaced).
TEST(CompactProjection, TheWrittenFormsAreFixed)
{
    // The sequence is the largest 64-bit unsigned value. Passing it through a double would round
    // it up to 18446744073709551616, so this catches a writer that loses integer precision.
    CompactProjection projection { "s\n1", 3, 18446744073709551615u, "a \"b\"", true, CursorVoice::Speaking,
        { { 10, 20, "uh \"so\"", "unanchored" }, { 30, 40, "", "late" } } };
    EXPECT_EQ(projection.to_json(),
        R"({"session_id":"s\n1","capture_epoch":3,"sequence":18446744073709551615,"text":"a \"b\"","degraded":true,)"
        R"("voice":"speaking","evidence":[{"sample_start":10,"sample_end":20,"text":"uh \"so\"","reason":"unanchored"},)"
        R"({"sample_start":30,"sample_end":40,"text":"","reason":"late"}]})");
    // `\xC3` opens a two-byte UTF-8 sequence that never finishes, and it is written as U+FFFD, the
    // bytes EF BF BD. The extra parentheses keep the macro from splitting its arguments at the
    // commas inside the braces.
    EXPECT_EQ((UnanchoredEvidence { 1, 2, "caf\xC3", "r\t" }.to_json()),
        "{\"sample_start\":1,\"sample_end\":2,\"text\":\"caf\xEF\xBF\xBD\",\"reason\":\"r\\t\"}");
}

// Every refusal of the reader, word for word (an evidence entry's too).
TEST(CompactProjection, RefusalTexts)
{
    std::string const good = R"({"session_id":"s","capture_epoch":1,"sequence":2,"text":"a b","degraded":false,"voice":"quiet",)"
                             R"("evidence":[{"sample_start":10,"sample_end":20,"text":"uh","reason":"unanchored"}]})";
    // Edits apply to the good text, so a case differs from valid input only by what it names. The
    // patterns include values where a key occurs twice: `"text":"uh"` reaches the evidence entry
    // and `"text":"a b"` the projection. A second edit goes through `replaced`, as in the last
    // case, where both `sequence` and `voice` are wrong and `sequence` is reported.
    auto const edited = testing::edits_of(good);
    testing::Refusal const cases[] = {
        { "[]", "invalid type: sequence, expected struct CompactProjection" },
        { "7", "invalid type: integer, expected struct CompactProjection" },
        { edited(R"("session_id":"s",)", ""), "missing field `session_id`" },
        { edited(R"("session_id":"s")", R"("session_id":1)"), "invalid type: integer, expected a string for `session_id`" },
        { edited(R"("capture_epoch":1)", R"("capture_epoch":"1")"), "invalid type: string, expected u64 for `capture_epoch`" },
        { edited(R"("capture_epoch":1)", R"("capture_epoch":-1)"), "invalid value: integer `-1` out of range for `capture_epoch`" },
        { edited(R"("sequence":2,)", ""), "missing field `sequence`" },
        { edited(R"("sequence":2)", R"("sequence":2.5)"), "invalid type: floating point, expected u64 for `sequence`" },
        { edited(R"("text":"a b")", R"("text":null)"), "invalid type: null, expected a string for `text`" },
        { edited(R"("degraded":false)", R"("degraded":"no")"), "invalid type: string, expected a boolean for `degraded`" },
        { edited(R"("degraded":false,)", ""), "missing field `degraded`" },
        { edited(R"("voice":"quiet",)", ""), "missing field `voice`" },
        { edited(R"("voice":"quiet")", R"("voice":3)"), "invalid type: integer, expected a string for `voice`" },
        { edited(R"("voice":"quiet")", R"("voice":"loud")"), "unknown variant `loud`, expected one of `unobserved`, `speaking`, `quiet`, `lagging`" },
        { edited(R"(,"evidence":[{"sample_start":10,"sample_end":20,"text":"uh","reason":"unanchored"}])", ""), "missing field `evidence`" },
        { edited(R"([{"sample_start":10,"sample_end":20,"text":"uh","reason":"unanchored"}])", R"({"a":1})"), "invalid type: map, expected a sequence for `evidence`" },
        { edited(R"("evidence":[)", R"("evidence":[1,)"), "invalid type: integer, expected struct UnanchoredEvidence" },
        { edited(R"("sample_start":10,)", ""), "missing field `sample_start`" },
        { edited(R"("sample_end":20)", R"("sample_end":"20")"), "invalid type: string, expected u64 for `sample_end`" },
        { edited(R"("text":"uh")", R"("text":2)"), "invalid type: integer, expected a string for `text`" },
        { edited(R"(,"reason":"unanchored")", ""), "missing field `reason`" },
        // The first field in the record's order that is wrong is the one named.
        { ::palavo::testing::replaced(edited(R"("voice":"quiet")", R"("voice":"loud")"), R"("sequence":2)", R"("sequence":"2")"),
            "invalid type: string, expected u64 for `sequence`" },
    };
    testing::expect_refusals(cases, &CompactProjection::from_json);
}

} // namespace
} // namespace palavo::presentation
