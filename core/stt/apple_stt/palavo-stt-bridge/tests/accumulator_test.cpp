/*
 * Pins down how partial transcripts are kept or replaced, and how segments, hint strings and
 * collected results are cleaned. The accumulator and collector tests feed one object step by step,
 * so their later expectations depend on the earlier calls. The others check single calls against
 * literal values, many of them placed on either side of a rule's boundary.
 */
#include <palavo/stt_bridge/accumulator.h>
#include <palavo/stt_bridge/analyzers.h>
#include <palavo/stt_bridge/segments.h>

#include <cmath>

#include <gtest/gtest.h>

namespace palavo::stt_bridge {
namespace {

// Without the last argument the segment has no confidence, which is how most cases here use it.
BridgeSegment seg(std::string text, double start, double end, std::optional<double> confidence = std::nullopt)
{
    return BridgeSegment { std::move(text), start, end, confidence };
}

std::string chars(std::size_t n)
{
    return std::string(n, 'a');
}

// Here n counts pieces, not bytes or code points, which matters for the multi-byte cases.
std::string repeat(std::string const& piece, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

// Each pair goes from the old text to the new one; no reason means the old text need not be
// retained. The leading b makes the texts differ from the first character, so the new one is
// neither an extension nor a prefix, and chars(47) against "b" + chars(11) is 47 characters
// against 12. Dropping from 30 to 10 is a restart, while 24 to 10 is only a revision.
TEST(PhraseRetention, ReasonsFollowTheLengthRules)
{
    struct Case {
        std::string previous, next;
        std::optional<std::string> reason;
    };
    Case const cases[] = {
        { "Ten plan", "Ten plan jest gotowy", std::nullopt },
        { "", "cokolwiek", std::nullopt },
        { chars(47), "b" + chars(11), "restart_retained" },
        { chars(95), "b" + chars(78), "revision_retained" },
        { chars(40), "b" + chars(19), "revision_retained" },
        { chars(30), "b" + chars(9), "restart_retained" },
        { chars(24), "b" + chars(9), "revision_retained" },
        { "ten", "Ten", "revision_retained" },
        { "Ten", "  ", "empty_collapse_retained" },
        // Characters, not bytes: 10 two-byte letters against 3 count as 10.
        { "żżżżżżżżżż", "abcd", "revision_retained" },
        // User-perceived characters: a flag is one, not two; a Hangul syllable
        // written as two conjoining jamo is one.
        { repeat("\xF0\x9F\x87\xB5\xF0\x9F\x87\xB1", 20), "b" + repeat("\xF0\x9F\x87\xB5\xF0\x9F\x87\xB1", 6), "revision_retained" },
        { repeat("\xE1\x84\x92\xE1\x85\xA1", 20), "abcdefg", "revision_retained" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(phrase_retention_reason(c.previous, c.next), c.reason) << c.previous << " -> " << c.next;
}

// Segments that merely touch at 1.0 are disjoint and share no onset. An empty list gives no timing
// evidence, so both tests answer false for it.
TEST(PhraseRetention, OnsetAndDisjointTests)
{
    EXPECT_TRUE(partials_share_onset({ seg("a", 0.0, 1.0) }, { seg("b", 0.5, 2.0) }));
    EXPECT_FALSE(partials_share_onset({ seg("a", 0.0, 1.0) }, { seg("b", 1.0, 2.0) }));
    EXPECT_TRUE(partials_are_disjoint({ seg("a", 0.0, 1.0) }, { seg("b", 1.0, 2.0) }));
    EXPECT_FALSE(partials_are_disjoint({}, { seg("b", 1.0, 2.0) }));
    EXPECT_FALSE(partials_share_onset({}, { seg("b", 1.0, 2.0) }));
}

TEST(PhraseAccumulator, FreezesNewPhrasesAndReplacesRevisions)
{
    PhraseAccumulator accumulator;
    EXPECT_EQ(accumulator.snapshot_payload().text, "");
    EXPECT_FALSE(accumulator.store_partial("Ten plan", { seg("Ten", 0.0, 0.4), seg("plan", 0.4, 0.8) }));
    // Extension: nothing frozen.
    EXPECT_FALSE(accumulator.store_partial("Ten plan jest", { seg("Ten", 0.0, 0.4), seg("plan", 0.4, 0.8), seg("jest", 0.8, 1.0) }));
    // A new phrase starting after the old one ended: frozen as disjoint.
    auto frozen = accumulator.store_partial("Gotowy", { seg("Gotowy", 1.0, 1.5) });
    // Stops the test here if nothing was frozen, since the next line dereferences the result.
    ASSERT_TRUE(frozen);
    EXPECT_EQ(frozen->text, "Ten plan jest");
    auto snapshot = accumulator.snapshot_payload();
    EXPECT_EQ(snapshot.text, "Ten plan jest Gotowy");
    // Three segments come from the frozen phrase and one from the partial still pending.
    EXPECT_EQ(snapshot.segments.size(), 4u);
    EXPECT_EQ(snapshot.backend, SttBackend::sf_speech_recognizer);

    // A partial without segments after one with segments: the texts decide.
    EXPECT_FALSE(accumulator.store_partial("Gotowy do", {}));
    // A blank final discards the pending "Gotowy do" and leaves the frozen phrase alone.
    accumulator.commit_final("  ", {});
    EXPECT_EQ(accumulator.snapshot_payload().text, "Ten plan jest");
}

// The second partial starts at 2.0, after the first ended at 1.0, and is far shorter, yet it
// simply replaces the first. Streaming sends its finals out as they come, so a phrase is fixed
// only by a final or by promotion.
TEST(PhraseAccumulator, StreamingPartialsNeverFreeze)
{
    PhraseAccumulator accumulator;
    accumulator.store_streaming_partial(chars(47), { seg("a", 0.0, 1.0) });
    accumulator.store_streaming_partial("xyz", { seg("x", 2.0, 3.0) });
    EXPECT_EQ(accumulator.snapshot_payload().text, "xyz");
    auto promoted = accumulator.promote_pending_partial();
    ASSERT_TRUE(promoted);
    EXPECT_EQ(promoted->text, "xyz");
    // Promotion uses up the pending partial, so a second call finds nothing, while the promoted
    // text stays in the snapshot.
    EXPECT_FALSE(accumulator.promote_pending_partial());
    EXPECT_EQ(accumulator.snapshot_payload().text, "xyz");
}

TEST(PhraseAccumulator, SelfTestPasses)
{
    EXPECT_EQ(run_partial_revision_self_test(), 0);
}

// A vector is one line of name, expected answer, old text and new text, split by tabs. The result
// is 0 when all agree, 1 when an answer differs from the expected one, and 2 when the fixture
// itself is unusable.
TEST(PhraseRestartVectors, ReportsPassFailAndFixtureProblems)
{
    // These five vectors together make a complete fixture, so each line appended below is the sole
    // cause of a changed result.
    std::string required = "measured_restart_47_to_12\ttrue\t" + chars(47) + "\tb" + chars(11) + "\n"
        + "measured_revision_95_to_79\ttrue\t" + chars(95) + "\tb" + chars(78) + "\n"
        + "missed_collapse_40_to_20\ttrue\t" + chars(40) + "\tb" + chars(19) + "\n"
        + "shared_opener_sentence_restart\ttrue\tTen plan jest gotowy do wdrozenia\tTen plan\n"
        + "shared_opener_spoken_variant\tfalse\tTen plan\tTen plan jest\n";
    // Comment lines and blank lines are skipped.
    EXPECT_EQ(run_phrase_restart_vectors("# comment\n\n" + required), 0);
    EXPECT_EQ(run_phrase_restart_vectors(required + "extra\tfalse\tabc\tabd\n"), 1);
    // Two fields instead of four, and then an answer that is neither true nor false, both count as
    // fixture problems.
    EXPECT_EQ(run_phrase_restart_vectors(required + "three\tfields\n"), 2);
    EXPECT_EQ(run_phrase_restart_vectors(required + "bad\tmaybe\ta\tb\n"), 2);
    // A known name on its own, with texts unlike those above, is a fixture problem and not a
    // failed expectation.
    EXPECT_EQ(run_phrase_restart_vectors("missed_collapse_40_to_20\ttrue\tshort\tx\n"), 2);
    EXPECT_EQ(run_phrase_restart_vectors("shared_opener_spoken_variant\tfalse\tTen\tTen plan\n"), 2);
}

TEST(Segments, NormalizeSortsCutsAndDropsConfidence)
{
    // Keeps three characters of each time, so 1.000000 prints as 1.0. That is enough only for
    // times below ten with one decimal.
    auto texts = [](std::vector<BridgeSegment> const& list) {
        std::string out;
        for (auto const& s : list)
            out += s.text + "@" + std::to_string(s.start_ts).substr(0, 3) + "-" + std::to_string(s.end_ts).substr(0, 3) + " ";
        return out;
    };
    // B overlaps A by half a second, so its start moves from 1.5 to 2.0. In the next case B lies
    // inside A and vanishes.
    EXPECT_EQ(texts(normalize_segments({ seg("A", 1.0, 2.0), seg("B", 1.5, 3.0) })), "A@1.0-2.0 B@2.0-3.0 ");
    EXPECT_EQ(texts(normalize_segments({ seg("A", 0.0, 5.0), seg("B", 1.0, 2.0) })), "A@0.0-5.0 ");
    EXPECT_EQ(texts(normalize_segments({ seg("B", 3.0, 4.0), seg("A", 1.0, 2.0) })), "A@1.0-2.0 B@3.0-4.0 ");
    EXPECT_EQ(texts(normalize_segments({ seg(" ", 0.0, 1.0), seg("N", NAN, 1.0), seg("R", 2.0, 1.0) })), "");
    // Z starts exactly where A ends, so it counts as not covered and survives with zero length.
    EXPECT_EQ(texts(normalize_segments({ seg("A", 1.0, 2.0), seg("Z", 2.0, 2.0) })), "A@1.0-2.0 Z@2.0-2.0 ");
    // With equal times the stable sort keeps input order, so X wins and Y is covered.
    EXPECT_EQ(texts(normalize_segments({ seg("X", 1.0, 2.0), seg("Y", 1.0, 2.0) })), "X@1.0-2.0 ");
    auto dropped = normalize_segments({ seg("A", 0.0, 1.0, 0.9) });
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_FALSE(dropped[0].confidence);
}

TEST(Segments, ContextualStringsAreTrimmedDeduplicatedAndCapped)
{
    // The duplicate differs only in case, and the survivor is the first entry with its spaces
    // removed.
    auto cleaned = sanitized_contextual_strings(std::vector<std::string> { " Łódź ", "łódź", "", "Kraków" });
    EXPECT_EQ(cleaned, (std::vector<std::string> { "Łódź", "Kraków" }));
    // Full case folding in every script, over the composed form.
    auto folded = sanitized_contextual_strings(std::vector<std::string> {
        "ПРИВЕТ", "привет", "ΣΊΣΥΦΟΣ", "σίσυφος", "Straße", "STRASSE", "e\xCC\x81", "\xC3\xA9", "Ǆ", "ǆ", "Kraków" });
    // Eleven entries shrink to six. Final and medial sigma fold together, as do ß and ss. The
    // accented e keeps its two-part spelling because composition touches only the lookup key.
    EXPECT_EQ(folded, (std::vector<std::string> { "ПРИВЕТ", "ΣΊΣΥΦΟΣ", "Straße", "e\xCC\x81", "Ǆ", "Kraków" }));
    std::vector<std::string> many;
    for (int i = 0; i < 150; ++i)
        many.push_back("w" + std::to_string(i));
    auto capped = sanitized_contextual_strings(many);
    ASSERT_EQ(capped.size(), 100u);
    // The first hundred entries win, w0 to w99, in input order.
    EXPECT_EQ(capped.back(), "w99");
    EXPECT_TRUE(sanitized_contextual_strings(std::nullopt).empty());
}

TEST(Segments, AttributedRunsAndConverterCapacity)
{
    // Only the first run passes. The others fail in turn for lacking times, lacking times despite
    // having text, being blank despite having times, and ending before they start.
    auto segments = segments_from_attributed_text({ { "Ten", 0.5, 1.0 }, { " ", std::nullopt, std::nullopt }, { "bez", std::nullopt, std::nullopt },
        { "  ", 1.0, 1.2 }, { "plan", 1.2, 1.1 } });
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].text, "Ten");
    // Tripling the rate gives 13312, which is 4096 times 3 plus 1024. The ratio 2.75625 gives
    // 12314 by the same sum, rounded up. Lowering the rate does not shrink the result below 4096
    // plus 1024.
    EXPECT_EQ(converter_output_capacity(44100, 16000).value(), 5120u);
    EXPECT_EQ(converter_output_capacity(16000, 44100).value(), 12314u);
    EXPECT_EQ(converter_output_capacity(16000, 48000).value(), 13312u);
    EXPECT_FALSE(converter_output_capacity(0, 16000));
}

// Passing true to outcome accepts finals only and reports a failure; passing false lets volatile
// text fill in and keeps what was collected before a failure.
TEST(ResultCollector, FinalsWinAndVolatileFillsInWhenAllowed)
{
    ResultCollector volatile_only;
    volatile_only.on_result({ { { "Ten", 0.0, 0.5 } }, false });
    volatile_only.on_result({ { { "Ten plan", 0.0, 0.9 } }, false });
    // The later volatile result replaces the earlier one instead of being joined to it.
    EXPECT_EQ(volatile_only.outcome(false)->text, "Ten plan");
    EXPECT_EQ(volatile_only.outcome(true)->text, "");
    EXPECT_TRUE(volatile_only.outcome(true)->segments.empty());

    ResultCollector finals;
    finals.on_result({ { { "Raz", 0.0, 0.5 } }, false });
    finals.on_result({ { { "Raz", 0.0, 0.5 } }, true });
    finals.on_result({ { { "dwa", 1.0, 1.5 } }, true });
    // The final "Raz" takes the place of its volatile version, so the word appears once.
    EXPECT_EQ(finals.outcome(false)->text, "Raz dwa");
    EXPECT_EQ(finals.outcome(false)->segments.size(), 2u);

    finals.on_results_failed("broken");
    EXPECT_FALSE(finals.outcome(true));
    EXPECT_EQ(finals.outcome(false)->text, "Raz dwa");
}

} // namespace
} // namespace palavo::stt_bridge
