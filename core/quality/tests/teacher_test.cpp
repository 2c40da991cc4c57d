// The teacher comparison: tokens, the alignment and its merge, the three
// passes, the thesis choice, hint folding and the three renderings.
#include <palavo/quality/teacher.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

namespace palavo::quality::teacher {
namespace {

using Kind = AlignOp::Kind;

// Builds tokens whose raw and normalized forms are equal, so the alignment cases depend on neither
// tokenize nor normalize_token.
std::vector<Token> tokens(std::initializer_list<std::string_view> norms)
{
    std::vector<Token> out;
    for (auto norm : norms)
        out.push_back({ std::string(norm), std::string(norm) });
    return out;
}

// Punctuation is trimmed at the edges only, so the apostrophe in "don't" stays. Guillemets are not
// in the trimmed set, while brackets, dots, dashes and straight quotes are. Lower-casing covers
// more than ASCII and looks at position: the last Σ of "ΟΔΟΣ" becomes the final form ς.
TEST(TeacherTokens, NormTrimsEdgePunctuationAndLowerCases)
{
    struct Case {
        std::string_view word;
        std::string_view norm;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "Kot,", "kot" },
             { "«śpi»", "«śpi»" },
             { "(Śpi...)", "śpi" },
             { "—", "" },
             { "…", "" },
             { "\"[ok]\"", "ok" },
             { "don't", "don't" },
             { "-ZAŻÓŁĆ-", "zażółć" },
             { "ΟΔΟΣ", "οδος" },
         })
        EXPECT_EQ(normalize_token(c.word), c.norm) << c.word;
    // The no-break space and the ideographic space separate words like a plain one. A lone dash
    // still counts as a token although its norm is empty, so token counts include it and its raw
    // text stays available for display.
    auto split = tokenize("  a\u00a0b\u3000 — \n");
    ASSERT_EQ(split.size(), 3u);
    EXPECT_EQ(split[2].raw, "—");
    EXPECT_EQ(split[2].norm, "");
}

// Each expected op holds a kind, a left index and a right index. A one-sided op leaves the index
// of the other side at 0, whatever the current position there, so that index must not be read for
// LeftOnly or RightOnly.
TEST(TeacherAlign, LcsWalkAndMerge)
{
    struct Case {
        std::vector<Token> left;
        std::vector<Token> right;
        std::vector<AlignOp> ops;
    };
    // In the case "x a" against "y z a", the walk yields LeftOnly x, RightOnly y, RightOnly z and
    // Equal a. The neighbours x and y merge into Substitute 0,0, and z stays RightOnly at index 1.
    // Two empty norms count as equal, and two empty sides give no ops.
    std::vector<Case> cases {
        // Two LeftOnly then two RightOnly: only the middle pair merges.
        { tokens({ "a", "b" }), tokens({ "x", "y" }),
            { { Kind::LeftOnly, 0, 0 }, { Kind::Substitute, 1, 0 }, { Kind::RightOnly, 0, 1 } } },
        { tokens({ "a", "b", "c" }), tokens({ "a", "c" }), { { Kind::Equal, 0, 0 }, { Kind::LeftOnly, 1, 0 }, { Kind::Equal, 2, 1 } } },
        { tokens({ "a", "c" }), tokens({ "a", "b", "c" }), { { Kind::Equal, 0, 0 }, { Kind::RightOnly, 0, 1 }, { Kind::Equal, 1, 2 } } },
        // A RightOnly followed by a LeftOnly merges too.
        { tokens({ "b", "a" }), tokens({ "a", "c" }),
            { { Kind::LeftOnly, 0, 0 }, { Kind::Equal, 1, 0 }, { Kind::RightOnly, 0, 1 } } },
        { tokens({ "x", "a" }), tokens({ "y", "z", "a" }),
            { { Kind::Substitute, 0, 0 }, { Kind::RightOnly, 0, 1 }, { Kind::Equal, 1, 2 } } },
        { tokens({ "" }), tokens({ "" }), { { Kind::Equal, 0, 0 } } },
        { {}, tokens({ "a" }), { { Kind::RightOnly, 0, 0 } } },
        { {}, {}, {} },
    };
    for (std::size_t k = 0; k < cases.size(); ++k)
        EXPECT_EQ(align_words(cases[k].left, cases[k].right), cases[k].ops) << "case " << k;
}

// Words are compared by norm and shown raw. "Kot," matches "kot" once its comma and capital are
// gone, but "śpi" and "spi" differ because diacritics are not folded. The note quotes "śpi." with
// its full stop.
TEST(Teacher, LivePunctuatedAgainstPlainWhisperIsOneDisagreement)
{
    auto report = teach({ .live = "Kot, śpi.", .whisper = "kot spi" });
    EXPECT_EQ(report.equal_ops, 1u);
    ASSERT_EQ(report.attention.size(), 1u);
    EXPECT_EQ(report.attention[0].kind, AttentionKind::Disagreement);
    EXPECT_EQ(report.attention[0].live_tokens, std::vector<std::string> { "śpi." });
    EXPECT_EQ(report.attention[0].whisper_tokens, std::vector<std::string> { "spi" });
    EXPECT_EQ(report.attention[0].note, "Disagreement live«śpi.» vs whisper«spi»");
}

// "a b" against "x y" shares no word, so the alignment is LeftOnly a, Substitute b with x,
// RightOnly y. Those three ops become the three attention spans in the same order.
TEST(Teacher, NoHumanGivesNullCountsAndTheSpanThesis)
{
    auto report = teach({ .live = "a b", .whisper = "x y" });
    ASSERT_EQ(report.attention.size(), 3u);
    EXPECT_EQ(report.attention[0].kind, AttentionKind::LiveOnly);
    EXPECT_EQ(report.attention[0].note,
        "Live kept «a» — Whisper has no counterpart (possible Apple-only residue or Whisper drop)");
    EXPECT_EQ(report.attention[1].kind, AttentionKind::Disagreement);
    EXPECT_EQ(report.attention[1].live_tokens, std::vector<std::string> { "b" });
    EXPECT_EQ(report.attention[1].whisper_tokens, std::vector<std::string> { "x" });
    EXPECT_EQ(report.attention[2].kind, AttentionKind::WhisperExcess);
    EXPECT_EQ(report.attention[2].note, "Whisper excess «y» — absent in live (gap-fill / hallucination candidate)");
    // Without a human text these two values are absent rather than zero, which keeps "not
    // measured" apart from "measured and found none". The two error counters below are plain
    // numbers and stay at 0.
    EXPECT_FALSE(report.human_token_count);
    EXPECT_FALSE(report.gap_hallucination_hit_rate);
    EXPECT_EQ(report.whisper_errors_vs_human, 0u);
    EXPECT_EQ(report.whisper_errors_at_live_weak, 0u);
    EXPECT_EQ(report.thesis_summary, "No human ref — emitted 3 live×whisper attention spans for Needs attention UI. "
                                     "Add --human to score co-location; Apple bet still needs Apple live.");
    auto json = nlohmann::json::parse(render_json(report));
    EXPECT_TRUE(json["human_token_count"].is_null());
    EXPECT_TRUE(json["gap_hallucination_hit_rate"].is_null());
    EXPECT_TRUE(json["label"].is_null());
}

// The hit rate is the share of Whisper errors that fall where live is weak too. In the second row
// Whisper wrote "psa" for "kota" while live had "kota", so the error counts but not as weak: 0/1,
// and the "only" wording is chosen. A rate of one half already gets the first wording.
TEST(Teacher, HumanPassesCountErrorsHintsAndThesis)
{
    struct Case {
        std::string live, whisper, human;
        std::size_t errors, weak;
        std::string_view thesis_start;
    };
    for (auto const& c : std::initializer_list<Case> {
             // One substitution where live had the human word, one excess word it lacked: 1/2 = 0.5 → first thesis.
             { "ala ma kota", "ala ma psa tam", "ala ma kota", 2, 1, "LIVE-WEAK × WHISPER-ERR co-locates 1/2 (50%). " },
             { "ala ma kota", "ala ma psa", "ala ma kota", 1, 0, "LIVE-WEAK × WHISPER-ERR co-locates only 0/1 (0%). " },
             { "ala ma", "ala ma kota", "ala ma kota", 0, 0, "No Whisper errors vs human — nothing to score." },
             // A human text with no words is present: every Whisper word is an error.
             { "x", "ala ma", "  ", 2, 2, "LIVE-WEAK × WHISPER-ERR co-locates 2/2 (100%). " },
         }) {
        auto report = teach({ .live = c.live, .whisper = c.whisper, .human = c.human });
        EXPECT_EQ(report.whisper_errors_vs_human, c.errors) << c.whisper;
        EXPECT_EQ(report.whisper_errors_at_live_weak, c.weak) << c.whisper;
        EXPECT_TRUE(report.thesis_summary.starts_with(c.thesis_start)) << report.thesis_summary;
        // Holds for the row with just spaces as well: a human text that was given but has no words
        // still yields a count, unlike one that was not given.
        EXPECT_TRUE(report.human_token_count);
    }
}

// Equal pairs fold into one hint, but each occurrence remains an error: "palawo" for "palavo"
// twice gives one hint and two errors.
TEST(Teacher, RepeatedSubstitutionGivesOneSortedHint)
{
    auto report = teach({ .live = "u w u w z", .whisper = "zeta palawo beta palawo", .human = "zeta palavo beta palavo" });
    ASSERT_EQ(report.lexicon_hints.size(), 1u);
    EXPECT_EQ(report.lexicon_hints[0].from_whisper, "palawo");
    EXPECT_EQ(report.lexicon_hints[0].to_human, "palavo");
    EXPECT_EQ(report.lexicon_hints[0].reason, "whisper_vs_human_substitute");
    EXPECT_EQ(report.whisper_errors_vs_human, 2u);

    // The errors occur in the order b2, a1, and the hints come out as a1, b2, sorted by the
    // Whisper word. The shared "k" before each pair keeps the substitutions apart; with the
    // differing words side by side, just the middle pair would merge and one hint would be lost.
    auto sorted = teach({ .live = "", .whisper = "k b2 k a1", .human = "k y k x" });
    ASSERT_EQ(sorted.lexicon_hints.size(), 2u);
    EXPECT_EQ(sorted.lexicon_hints[0].from_whisper, "a1");
    EXPECT_EQ(sorted.lexicon_hints[1].from_whisper, "b2");
}

TEST(Teacher, ProofFixtureHoldsEveryKind)
{
    auto inputs = proof_inputs();
    // The loop dereferences the human text, so the fixture has to carry one. The limits are in
    // bytes, and a Polish letter such as "ś" takes two in UTF-8.
    for (auto const* text : { &inputs.live, &inputs.whisper, &*inputs.human }) {
        EXPECT_GE(text->size(), 420u);
        EXPECT_LE(text->size(), 485u);
    }
    ASSERT_TRUE(inputs.label);
    EXPECT_NE(inputs.label->find("01_no-to-dobra"), std::string::npos);
    auto report = teach(inputs);
    // The set drops repeated kinds, so its size is the number of different kinds among the spans.
    // On failure the whole text report is printed to show which one is gone.
    std::set<AttentionKind> kinds;
    for (auto const& span : report.attention)
        kinds.insert(span.kind);
    EXPECT_EQ(kinds.size(), 5u) << render_text(report);
    EXPECT_FALSE(report.lexicon_hints.empty());
}

// The human word "c" in quotes has the norm c, so Whisper makes no error here. Live has <b> in
// that place, which gives two spans: one from live against Whisper, one from live against human.
// With zero errors there is nothing to divide by, so the rate is None.
TEST(TeacherOutput, TextJsonAndPage)
{
    auto report = teach({ .live = "a <b>", .whisper = "a c", .human = "a \"c\"", .label = "L & 'q'" });
    auto text = render_text(report);
    // The rule character takes several bytes in UTF-8, so the string is built by appending; the
    // count-and-char constructor repeats one byte only.
    std::string rule;
    for (int k = 0; k < 59; ++k)
        rule += "═";
    // The whole text is compared at once, blank lines included. Tokens in the lists are quoted and
    // escaped, while the note shows them as they are, so the same word appears as "\"c\"" in one
    // place and as "c" with plain quotes in the other.
    EXPECT_EQ(text,
        rule + "\n  Palavo Teacher\n  label: L & 'q'\n" + rule
            + "\n  tokens: live=2 whisper=2 human=Some(2)\n"
              "  equal_ops=1  whisper_errors=0  at_live_weak=0  hit_rate=None\n\n"
              "  THESIS: No Whisper errors vs human — nothing to score.\n\n"
              "  ── Needs attention (2) ──\n"
              "  [0] Disagreement\n      live=[\"<b>\"]\n      whisper=[\"c\"]\n      human=[]\n"
              "      Disagreement live«<b>» vs whisper«c»\n"
              "  [1] LiveMissWhisperOk\n      live=[\"<b>\"]\n      whisper=[]\n      human=[\"\\\"c\\\"\"]\n"
              "      Live«<b>» missed human«\"c\"» which Whisper carried — Apple/live gap\n\n"
              "  ── Lexicon hints (0) ──\n"
            + rule + "\n");

    // The ordered variant keeps keys as they stand in the text. The default json type sorts them
    // by name, which would hide a change in the written order.
    auto json = nlohmann::ordered_json::parse(render_json(report));
    std::vector<std::string> keys;
    for (auto const& item : json.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string> { "label", "live_token_count", "whisper_token_count", "human_token_count", "equal_ops",
                        "attention", "lexicon_hints", "gap_hallucination_hit_rate", "whisper_errors_vs_human",
                        "whisper_errors_at_live_weak", "thesis_summary" }));
    EXPECT_EQ(json["attention"][1]["kind"], "live_miss_whisper_ok");
    EXPECT_EQ(json["attention"][1]["human_tokens"][0], "\"c\"");

    auto page = render_html(report);
    EXPECT_NE(page.find("<title>Palavo Teacher — proof</title>"), std::string::npos);
    EXPECT_NE(page.find("label: L &amp; 'q' · live tokens: 2 · whisper tokens: 2 · equal ops: 1 · whisper errors: 0 · at live-weak: 0 · "
                        "hit-rate: n/a"),
        std::string::npos);
    // Rows are numbered from 1 here, while the text report starts at [0].
    EXPECT_NE(page.find("<tr><td>1</td><td><code>Disagreement</code></td><td>&lt;b&gt;</td><td>c</td><td></td>"
                        "<td>Disagreement live«&lt;b&gt;» vs whisper«c»</td></tr>"),
        std::string::npos);
    // Searches the entire page, so the markup around the values must not use a bare b tag either.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_NE(page.find("<li><em>none</em></li>"), std::string::npos);
    EXPECT_NE(page.find("data-contract=\"the-engine/v1\""), std::string::npos);

    // Whisper's "c" for "z" is the one error, and live lacks "z" as well, so the rate is 1/1:
    // "Some(1.0)" in the text and "100.0%" on the page.
    auto rated = teach({ .live = "x", .whisper = "a b c", .human = "a b z" });
    EXPECT_NE(render_text(rated).find("hit_rate=Some(1.0)"), std::string::npos);
    EXPECT_NE(render_html(rated).find("hit-rate: 100.0%"), std::string::npos);
}

} // namespace
} // namespace palavo::quality::teacher
