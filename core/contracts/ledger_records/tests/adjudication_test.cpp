/*
 * Tests how WordAdjudication files hypotheses and how the adjudication records are written to and
 * read from JSON. The filing tests feed observations one at a time to a fresh component, so each
 * expectation depends on the calls before it. The JSON tests pin exact text, then check round
 * trips, then the rules for malformed input. hypothesis_of supplies most inputs, and each test
 * changes just the fields it cares about.
 */
#include <palavo/acoustic_ledger/adjudication.h>
#include <palavo/acoustic_ledger/json.h>

#include <gtest/gtest.h>

namespace palavo::ledger {
namespace {

// Shared by the hypotheses here; its samples and session reappear in occurrence_json, so the two
// must change together.
OccurrenceIdentity const owner { "take-1", 1, 16000, 32000 };

// The single pin carries the same text and decode window as the hypothesis itself. Without a
// window, a Whisper hypothesis is not filed.
WordHypothesis hypothesis_of(ObservationProducer producer, std::uint64_t generation, std::string text,
    std::optional<SampleWindow> decode = std::nullopt)
{
    WordHypothesis h;
    h.observation = { producer, 1, generation, owner };
    SourceWord word;
    word.sample_start = 16000;
    word.sample_end = 20000;
    word.surface = text;
    word.original_text = text;
    word.decode = decode;
    h.pins = { word };
    h.decode = decode;
    h.original_text = text;
    h.surface = std::move(text);
    return h;
}

// observe returns true when it files something new. By the end "dom" has made way for "dym" and
// "dam", and the last entry was filed second although its generation is the lowest.
TEST(WordAdjudication, LiveKeepsTheTwoNewestAppleObservations)
{
    WordAdjudication component;
    EXPECT_TRUE(component.observe(hypothesis_of(ObservationProducer::Apple, 2, "dom")));
    EXPECT_FALSE(component.observe(hypothesis_of(ObservationProducer::Apple, 1, "dym"))); // older generation
    EXPECT_FALSE(component.observe(hypothesis_of(ObservationProducer::Apple, 2, "dom"))); // same words again
    EXPECT_TRUE(component.observe(hypothesis_of(ObservationProducer::Apple, 2, "dym")));  // same generation, new words
    // Generation 0 is accepted after generation 2 because it comes from another producer; the
    // generations of the two are not ranked against each other.
    EXPECT_TRUE(component.observe(hypothesis_of(ObservationProducer::AppleDictation, 0, "dam")));
    ASSERT_EQ(component.live.size(), 2u);
    EXPECT_EQ(component.live[0].surface, "dym");
    EXPECT_EQ(component.live[1].surface, "dam");

    // Other producers are never filed.
    EXPECT_FALSE(component.observe(hypothesis_of(ObservationProducer::CloudLive, 9, "dom")));
    EXPECT_FALSE(component.observe(hypothesis_of(ObservationProducer::Whisper, 9, "dom"))); // no window
    EXPECT_FALSE(component.observe(hypothesis_of(ObservationProducer::Lexicon, 9, "dom")));
    EXPECT_TRUE(component.decodes.empty());
}

// The backend string outranks the producer field when the family is chosen. The hypothesis carries
// a decode window and would otherwise count as a Whisper decode, yet it must land in live.
TEST(WordAdjudication, AppleSpeechBackendIsAppleFamily)
{
    auto h = hypothesis_of(ObservationProducer::Whisper, 1, "dom", SampleWindow { 0, 48000 });
    EXPECT_EQ(h.family(), ObservationProducer::Whisper);
    h.backend = "apple_dictation:apple_speech";
    EXPECT_EQ(h.family(), ObservationProducer::Apple);
    WordAdjudication component;
    EXPECT_TRUE(component.observe(h));
    EXPECT_EQ(component.live.size(), 1u);
    EXPECT_TRUE(component.decodes.empty());
}

// Rank goes by where a window ends, not by arrival. The ends arrive as 40000, 36000, 48000 and
// 44000; dropping the smallest leaves 40000, 44000 and 48000, the order in which decodes holds
// them.
TEST(WordAdjudication, DecodesKeepTheThreeLatestWindows)
{
    WordAdjudication component;
    component.occurrence = owner;
    EXPECT_TRUE(component.observe(hypothesis_of(ObservationProducer::Whisper, 1, "a", SampleWindow { 0, 40000 })));
    EXPECT_TRUE(component.observe(hypothesis_of(ObservationProducer::Whisper, 1, "b", SampleWindow { 8000, 36000 })));
    EXPECT_TRUE(component.observe(hypothesis_of(ObservationProducer::Whisper, 1, "c", SampleWindow { 4000, 48000 })));
    EXPECT_TRUE(component.observe(hypothesis_of(ObservationProducer::Whisper, 1, "d", SampleWindow { 2000, 44000 })));
    ASSERT_EQ(component.decodes.size(), 3u);
    EXPECT_EQ(component.decodes[0].surface, "a"); // ends at 40000; "b" (36000) was evicted
    EXPECT_EQ(component.decodes[1].surface, "d");
    EXPECT_EQ(component.decodes[2].surface, "c");

    // The same window again: a higher generation replaces, either way nothing new.
    EXPECT_FALSE(component.observe(hypothesis_of(ObservationProducer::Whisper, 5, "e", SampleWindow { 2000, 44000 })));
    EXPECT_EQ(component.decodes[1].surface, "e");
    // Generation 4 is older than the stored 5, so the entry stays as it is.
    EXPECT_FALSE(component.observe(hypothesis_of(ObservationProducer::Whisper, 4, "f", SampleWindow { 2000, 44000 })));
    EXPECT_EQ(component.decodes[1].surface, "e");

    // The evicted window is still remembered as seen.
    EXPECT_TRUE(component.has_decode(owner, SampleWindow { 8000, 36000 }));
    // The match is exact: one sample's difference in the end makes another window.
    EXPECT_FALSE(component.has_decode(owner, SampleWindow { 8000, 36001 }));
    EXPECT_FALSE(component.has_decode(owner, std::nullopt));
    // The same samples in another session are a different occurrence, so the window does not count
    // as seen.
    EXPECT_FALSE(component.has_decode({ "take-2", 1, 16000, 32000 }, SampleWindow { 8000, 36000 }));
}

// support lists the live entry plus the component's own hypothesis, the latter when it is complete
// and not already there.
TEST(WordAdjudication, SupportListsACompleteOwnHypothesisOnce)
{
    WordAdjudication component;
    auto const apple = hypothesis_of(ObservationProducer::Apple, 1, "dom");
    component.observe(apple);
    component.hypothesis = apple;
    EXPECT_EQ(component.support().size(), 1u); // not complete: not listed
    component.hypothesis.complete = true;
    // The live copy gets the flag too, so that the two stay equal and the duplicate rule is what
    // gets tested.
    component.live[0].complete = true;
    EXPECT_EQ(component.support().size(), 1u); // equal to the live entry: listed once
    // A difference in letter case alone makes the hypotheses unequal, and the component's own one
    // comes last.
    component.hypothesis.surface = "Dom";
    EXPECT_EQ(component.support().size(), 2u);
    EXPECT_EQ(component.support().back(), component.hypothesis);
}

// The pin is converted twice, before and after it gains its second bound, so both outcomes come
// from the same data.
TEST(WordAdjudication, SourceWordFromPin)
{
    WordPin pin { 100, 200, "Łódź" };
    pin.decode_start = 0;
    auto word = SourceWord::from_pin(pin);
    EXPECT_EQ(word.decode, std::nullopt); // one bound is not a window
    EXPECT_EQ(word.original_text, "Łódź");
    pin.decode_end = 400;
    // Once the surface has been rewritten it no longer shows the original wording, so
    // original_text must come back empty.
    pin.surface_rewritten = true;
    word = SourceWord::from_pin(pin);
    EXPECT_EQ(word.decode, (SampleWindow { 0, 400 }));
    EXPECT_EQ(word.original_text, std::nullopt);
    EXPECT_TRUE(word.surface_rewritten);
    EXPECT_EQ(word.lexical_position, std::nullopt);
}

constexpr char occurrence_json[] = R"({"session":"take-1","capture_epoch":1,"sample_start":16000,"sample_end":32000})";

// Compares exact text, so key order, spacing and the treatment of empty fields are all part of the
// contract. trial_digest hashes JSON text of this kind, where even a harmless-looking change gives
// another digest.
TEST(WordAdjudicationJson, GoldenForms)
{
    SourceWord word;
    word.sample_start = 16000;
    word.sample_end = 20000;
    word.surface = "dom";
    // Absent optionals differ in form: lexical_position is left out entirely, while original_text,
    // confidence and decode are written as null.
    EXPECT_EQ(to_json(word),
        R"({"sample_start":16000,"sample_end":20000,"original_text":null,"surface":"dom","confidence":null,"surface_rewritten":false,"decode":null})");
    word.lexical_position = 1;
    word.decode = SampleWindow { 0, 48000 };
    // The confidence goes out as whole thousandths, so -0.734 is written as -734 and no float
    // formatting is involved.
    word.confidence = WordConfidence { WordConfidenceSource::WhisperTokenLogprob, -734, 2 };
    EXPECT_EQ(to_json(word),
        R"({"lexical_position":1,"sample_start":16000,"sample_end":20000,"original_text":null,"surface":"dom","confidence":{"source":"whisper_token_logprob","milli_value":-734,"token_count":2},"surface_rewritten":false,"decode":[0,48000]})");

    WordHypothesis h;
    h.observation = { ObservationProducer::Whisper, 4, 2, owner };
    h.surface = "dom";
    auto const observation_json = std::string(R"({"producer":"Whisper","request":4,"generation":2,"occurrence":)") + occurrence_json + "}";
    EXPECT_EQ(to_json(h),
        R"({"producer_request":null,"observation":)" + observation_json
            + R"(,"pins":[],"targets":[],"decode":null,"original_text":null,"surface":"dom","backend":null,"finality":"unknown","timing":"capture_word_pins","complete":false,"acoustic_boundaries_complete":false,"q":0})");

    WordChoiceReceipt receipt;
    receipt.observation = h.observation;
    receipt.candidate = h;
    receipt.selected_label = "dom";
    receipt.reason = "same_label_evidence";
    auto const receipt_json = to_json(receipt);
    // The test sets no policy, so this value comes from the receipt itself. Only the two ends of
    // the text are checked; the nested records in between have their own expectations above.
    EXPECT_TRUE(receipt_json.starts_with(R"({"policy":"word-adjudication/v35-window-position","observation":)")) << receipt_json;
    EXPECT_TRUE(receipt_json.ends_with(R"(,"support":[],"selected_label":"dom","reason":"same_label_evidence","accepted":false,"lexical_resolved":false})"))
        << receipt_json;

    WordFinality finality;
    finality.selected = h;
    EXPECT_TRUE(to_json(finality).ends_with(R"(,"unresolved":false,"trial":null})"));
}

// Optionals are filled and flags moved off their defaults, so a field lost while writing or
// reading shows up as an inequality.
TEST(WordAdjudicationJson, ReadsBackWhatItWrites)
{
    WordHypothesis h = hypothesis_of(ObservationProducer::Whisper, 3, "dom", SampleWindow { 0, 48000 });
    h.producer_request = TailRequestIdentity { 9, { "take-1", 1, 0, 48000 } };
    h.backend = "inprocess:whisper";
    h.pins[0].lexical_position = 0;
    h.targets = { { h.observation, 16000, 20000 } };
    h.complete = true;
    h.q = 999'999;
    // The pretty style also proves that the reader copes with the added whitespace.
    EXPECT_EQ(from_json<WordHypothesis>(to_json(h, JsonStyle::pretty)), h);

    // Nests targets, a hypothesis, and a trial inside its receipt, so one comparison covers
    // several levels.
    WordFinality finality { h.targets, h, true, WordTrialReceipt { WordTrial { 1, owner, h.targets, { owner }, 5, true }, "resolved" } };
    EXPECT_EQ(from_json<WordFinality>(to_json(finality)), finality);

    WordChoiceReceipt receipt;
    receipt.observation = h.observation;
    receipt.targets = h.targets;
    receipt.source_ranges = { owner };
    receipt.candidate = h;
    receipt.support = { h, h };
    receipt.accepted = true;
    EXPECT_EQ(from_json<WordChoiceReceipt>(to_json(receipt)), receipt);
}

// An object may list its keys in any order and carry extra ones, but a repeated key or a missing
// required one is an error.
TEST(WordAdjudicationJson, ReaderIsStrictAboutKeysAndLenientAboutOrder)
{
    // Any order, unknown keys skipped, absent optionals absent.
    auto word = from_json<SourceWord>(
        R"({"decode":[1,2],"extra":{"x":1},"surface_rewritten":true,"surface":"a","sample_end":5,"sample_start":4})");
    ASSERT_TRUE(word) << word.error().message();
    EXPECT_EQ(word->decode, (SampleWindow { 1, 2 }));
    EXPECT_EQ(word->original_text, std::nullopt);
    EXPECT_EQ(word->lexical_position, std::nullopt);

    // The array form, fields in declared order.
    auto array = from_json<SourceWord>(R"([3,4,5,"A","a",null,false,null])");
    ASSERT_TRUE(array) << array.error().message();
    EXPECT_EQ(array->lexical_position, 3u);
    EXPECT_EQ(array->original_text, "A");

    struct Case {
        char const* json;
        char const* message;
    };
    // The first two cases pin the wording of the message. The last two, a window with one bound
    // and a negative unsigned value, just require that the message names the field.
    Case const cases[] = {
        { R"({"sample_start":4,"surface":"a","surface_rewritten":true})", "missing field `sample_end`" },
        { R"({"sample_start":4,"sample_start":4,"sample_end":5,"surface":"a","surface_rewritten":true})", "duplicate field `sample_start`" },
        { R"({"sample_start":4,"sample_end":5,"surface":"a","surface_rewritten":true,"decode":[1]})", "decode" },
        { R"({"sample_start":-1,"sample_end":5,"surface":"a","surface_rewritten":true})", "sample_start" },
    };
    for (auto const& c : cases) {
        auto result = from_json<SourceWord>(c.json);
        // A successful result has no error to inspect, so the test stops here if the text was
        // accepted.
        ASSERT_FALSE(result) << c.json;
        EXPECT_NE(result.error().message().find(c.message), std::string::npos) << result.error().message();
    }
    // A nested record is as mandatory as a plain field; targets is present, so the complaint has
    // to be about selected.
    auto missing = from_json<WordFinality>(R"({"targets":[],"unresolved":false,"trial":null})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("missing field `selected`"), std::string::npos);
}

} // namespace
} // namespace palavo::ledger
