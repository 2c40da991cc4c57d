// The live lexicon: keys, the rule rewriter, custom rules, registered merges
// and the fuzzy matcher, over the built-in vocabularies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <palavo/streaming/live_lexicon.h>
#include <palavo/testing/testing.h>

namespace palavo::streaming::live_lexicon {
namespace {

// A private folder for one test. The rules file does not exist until write() is called, so a test
// that never writes runs on the built-in rules alone.
struct Dir {
    std::filesystem::path path;
    Dir()
    {
        // mkdtemp fills in the six X characters in place, so the pattern has to be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/palavo-lexicon-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~Dir() { std::filesystem::remove_all(path); }
    std::filesystem::path rules() const { return path / "lexicon.custom.jsonl"; }
    void write(std::string const& text) const
    {
        // Replaces the whole file. The temporary stream closes at the end of the statement, so the
        // text is written out before the next read.
        std::ofstream(rules(), std::ios::trunc) << text;
    }
};

// The rules the built-in vocabularies give, all of them: their number and the
// length of their listing (variant, canonical and flags a line).
TEST(LiveLexiconBuiltins, TheVocabulariesGiveTheSameRules)
{
    std::string listing;
    for (auto const& rule : builtin_rules())
        listing += rule.variant() + "\t" + rule.canonical() + "\t" + (rule.case_sensitive() ? "c" : "-") + (rule.protected_lexicon() ? "p" : "-")
            + "\n";
    EXPECT_EQ(builtin_rules().size(), 406u);
    // Bytes, not characters: a Polish letter such as "ł" counts as two in UTF-8. Each line adds
    // five bytes to its two names (two tabs, two flags, one newline), so 406 rules account for
    // 2030 of the 9136. Adding or dropping a rule means updating both numbers.
    EXPECT_EQ(listing.size(), 9136u);
}

TEST(LiveLexiconKeys, RetrievalAndPhoneticKeys)
{
    using Pair = std::pair<std::string_view, std::string_view>;
    // Case, punctuation and spaces go, while Polish letters stay: the key is not reduced to ASCII.
    for (auto const& [word, key] : { Pair { "Node.js", "nodejs" }, Pair { "Gruczoł Tarczowy!", "gruczołtarczowy" } })
        EXPECT_EQ(retrieval_key(word), key) << word;
    // Spellings that sound alike fall together: "rz" becomes "z", "x" becomes "ks", both "ph"
    // become "f", and "żółć" loses its marks with "ó" read as "u".
    for (auto const& [word, key] : { Pair { "rzeka", "zeka" }, Pair { "xml", "ksml" }, Pair { "phosphor", "fosfor" }, Pair { "żółć", "zulc" } })
        EXPECT_EQ(phonetic_key(word), key) << word;
}

TEST(LiveLexiconRewrite, BuiltInRulesApplyToWholeWordsAndSettle)
{
    Dir dir;
    struct Case {
        std::string in;
        std::string out;
    };
    // "postgress" inside "mypostgressdb" is not a whole word and stays, whereas parentheses bound
    // a word and are kept around the replacement. Unchanged texts are listed too, so that a rule
    // which grows too wide shows up.
    std::vector<Case> const cases {
        { "we use postgress here", "we use PostgreSQL here" },
        { "mypostgressdb stays", "mypostgressdb stays" },
        { "(postgress)", "(PostgreSQL)" },
        { "the post gres database", "the post gres database" }, // two words for one never apply here
        { "my api ki leaked", "my API key leaked" },
        { "podano accepromazyna", "podano Acepromazyna" },
        { "badanie gruczol tarczowy", "badanie gruczoł tarczowy" },
        { "nothing to change", "nothing to change" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        auto [text, custom] = rewrite(c.in, dir.rules());
        EXPECT_EQ(text, c.out);
        EXPECT_EQ(custom, 0u);
        // One more pass over the result, with no custom rules, must change nothing: "PostgreSQL"
        // may not itself match a rule.
        EXPECT_EQ(rewrite_once(text, {}), text) << "settles";
    }
}

TEST(LiveLexiconRewrite, ARewriteThatDoesNotSettleIsNotApplied)
{
    Dir dir;
    // The newline sits in an ordinary literal next to the raw one; inside the raw string it would
    // be a backslash and an n, and the lines would not be separated.
    dir.write(R"({"term": "Postgres", "mispronunciations": ["postgress"]})" "\n");
    // The custom rule wins the first pass; the built-in "postgres" rewrites
    // its result again, so nothing is applied.
    EXPECT_EQ(rewrite_once("use postgress", *custom_rules(dir.rules())), "use Postgres");
    auto [text, custom] = rewrite("use postgress", dir.rules());
    // The caller gets the input back, not the first pass's "Postgres". The custom count is still
    // 1, although no rewrite was applied.
    EXPECT_EQ(text, "use postgress");
    EXPECT_EQ(custom, 1u);
}

TEST(LiveLexiconRewrite, AtOneStartTheLongerWinsThenTheCustomRule)
{
    Dir dir;
    dir.write(R"({"term": "Kuberneet", "mispronunciations": ["kuber"]})" "\n"
              R"({"term": "Dokkerfile", "mispronunciations": ["dokker"]})" "\n"
              R"({"term": "Kuber Box", "mispronunciations": ["kuber netes"], "extras": {"mispronunciations": ["kubik"]}})" "\n");
    auto const rules = custom_rules(dir.rules());
    // Three lines give four rules: one each from the first two, and two from the third, whose
    // "extras" list adds "kubik" to "kuber netes".
    ASSERT_EQ(rules->size(), 4u);
    // "kuber netes": the two-word custom rule matches longer than "kuber" alone.
    EXPECT_EQ(rewrite_once("run kuber netes", *rules), "run Kuber Box");
    // "dokker": the custom rule and the built-in one cover the same span; the custom one wins.
    EXPECT_EQ(rewrite_once("a dokker image", *rules), "a Dokkerfile image");
    // The same text without custom rules shows that a built-in rule does match here, so the line
    // above really was a tie.
    EXPECT_EQ(rewrite_once("a dokker image", {}), "a Docker image");
}

TEST(LiveLexiconRules, ANewModificationTimeReReadsTheRules)
{
    Dir dir;
    dir.write(R"({"term": "Alpha", "mispronunciations": ["alfa"]})" "\n");
    EXPECT_EQ(custom_rules(dir.rules())->size(), 1u);
    // Two usable variants and a line that is not JSON: the bad line is passed over and the rest of
    // the file still counts, giving 2.
    dir.write(R"({"term": "Alpha", "mispronunciations": ["alfa", "alpah"]})" "\n" "not json\n");
    // Two writes in quick succession may get the same modification time, so it is set by hand; the
    // access time is just now. The chosen time lies before that of the first version, so the rules
    // must be read again on a different time, not only on a newer one.
    timespec times[2] = { { 0, UTIME_NOW }, { 1'000'000'000, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.rules().c_str(), times, 0), 0);
    EXPECT_EQ(custom_rules(dir.rules())->size(), 2u);
}

TEST(LiveLexiconRules, AFifoOrAnOversizedFileGivesNoRules)
{
    Dir dir;
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
    // of failing it.
    ASSERT_EQ(::mkfifo(dir.rules().c_str(), 0600), 0);
    EXPECT_TRUE(custom_rules(dir.rules())->empty());
    // The FIFO must go first: opening it for writing below would wait for a reader.
    std::filesystem::remove(dir.rules());
    {
        // Scoped in its own block so that the stream is flushed and closed before the rules are
        // read.
        std::ofstream big(dir.rules());
        std::string const line = R"({"term": "Alpha", "mispronunciations": ["alfa"]})" "\n";
        // 20u << 20 is 20,971,520 bytes, and the loop stops just past it. Each line is valid on
        // its own, so the size is what leaves the rules empty.
        for (std::size_t written = 0; written <= 20u << 20; written += line.size())
            big << line;
    }
    EXPECT_TRUE(custom_rules(dir.rules())->empty());
    // A symbolic link to a good file is not followed.
    Dir other;
    other.write(R"({"term": "Alpha", "mispronunciations": ["alfa"]})" "\n");
    // create_symlink fails if the name is taken, so the oversized file is removed first.
    std::filesystem::remove(dir.rules());
    std::filesystem::create_symlink(other.rules(), dir.rules());
    EXPECT_TRUE(custom_rules(dir.rules())->empty());
}

TEST(LiveLexiconMerges, RegisteredMergesJoinTokensOfOneTerm)
{
    Dir dir;
    struct Case {
        std::vector<std::string> tokens;
        std::vector<std::pair<std::size_t, std::string>> merges; // first token, replacement
    };
    // Outer punctuation survives a join: "(" from the first token and ")" from the last. Positions
    // refer to the tokens as passed in, so in "git hub and web socket" the second merge starts at
    // 3, not at 2 after the first join.
    std::vector<Case> const cases {
        { { "the", "web", "socket", "opens" }, { { 1, "WebSocket" } } },
        { { "(web", "socket)" }, { { 0, "(WebSocket)" } } },
        { { "xweb", "socket" }, {} },
        { { "open", "a", "pull", "request" }, {} },
        { { "git", "hub", "and", "web", "socket" }, { { 0, "GitHub" }, { 3, "WebSocket" } } },
        { { "web" }, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tokens.front());
        auto [merges, custom] = registered_merges(c.tokens, dir.rules());
        // Has to be fatal, since the loop below indexes the expected list by the number of merges
        // found.
        ASSERT_EQ(merges.size(), c.merges.size());
        for (std::size_t i = 0; i < merges.size(); ++i) {
            EXPECT_EQ(merges[i].first_token, c.merges[i].first);
            // end_token is one past the last token. Each merge in the table joins two tokens, so
            // "web socket" at 1 ends at 3.
            EXPECT_EQ(merges[i].end_token, c.merges[i].first + 2);
            EXPECT_EQ(merges[i].replacement, c.merges[i].second);
        }
    }
    auto [merges, custom] = registered_merges(std::vector<std::string> { "web", "socket" }, dir.rules());
    ASSERT_EQ(merges.size(), 1u);
    // The rule id spells out the variant and its canonical form, so a change to either, or to the
    // prefix, changes the id.
    EXPECT_EQ(merges[0].rule_id, "registered-lexicon/merge/v1/web socket=>WebSocket");
    EXPECT_EQ(merges[0].tokens, (std::vector<std::string> { "web", "socket" }));
}

TEST(LiveLexiconMerges, OfOverlappingCandidatesTheEarlierThenTheLongerWins)
{
    Dir dir;
    dir.write(R"({"term": "BetaGamma", "mispronunciations": ["beta gamma"]})" "\n"
              R"({"term": "AlphaBeta", "mispronunciations": ["alpha beta"]})" "\n"
              R"({"term": "AlphaBetaGamma", "mispronunciations": ["alpha beta gamma"]})" "\n");
    // Only "beta gamma" fits here, which shows that the rule works before it has to compete.
    auto [first, n1] = registered_merges(std::vector<std::string> { "x", "beta", "gamma", "delta" }, dir.rules());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].replacement, "BetaGamma");
    // Two candidates start at token 0, "alpha beta" and "alpha beta gamma". The longer wins
    // although its line comes last in the file, and "beta gamma" falls inside it.
    auto [longer, n2] = registered_merges(std::vector<std::string> { "alpha", "beta", "gamma" }, dir.rules());
    ASSERT_EQ(longer.size(), 1u);
    EXPECT_EQ(longer[0].replacement, "AlphaBetaGamma");
    EXPECT_EQ(longer[0].end_token, 3u);
    // Without the three-word rule, "alpha beta" covers tokens 0 and 1 and "beta gamma" covers 1
    // and 2. They share token 1, so only the one that starts first is kept.
    dir.write(R"({"term": "AlphaBeta", "mispronunciations": ["alpha beta"]})" "\n"
              R"({"term": "BetaGamma", "mispronunciations": ["beta gamma"]})" "\n");
    ::sync();
    // A modification time far from the current clock, so that the rewritten file is seen as
    // changed and the earlier three rules are not reused.
    timespec times[2] = { { 0, UTIME_NOW }, { 2'000'000'000, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.rules().c_str(), times, 0), 0);
    auto [earlier, n3] = registered_merges(std::vector<std::string> { "alpha", "beta", "gamma" }, dir.rules());
    ASSERT_EQ(earlier.size(), 1u);
    EXPECT_EQ(earlier[0].replacement, "AlphaBeta");
}

TEST(LiveLexiconFuzzy, ShortPhrasesFindOneTerm)
{
    Dir dir;
    // No rules file has been written, so the terms found below come from the built-in
    // vocabularies.
    auto const fuzzy = FuzzyLexicon::load(dir.rules());
    struct Case {
        std::string phrase;
        std::optional<std::string> term;
    };
    std::vector<Case> const cases {
        { "not ok", std::nullopt },
        { "kubernetes 2", std::nullopt },
        { "one two three four", std::nullopt },
        { "abc", std::nullopt },
        { "nodejs", "Node.js" },
        { "kubarnetes", "Kubernetes" },  // one edit from a known key
        { "kubernetees", std::nullopt }, // near, but the lexicon gate refuses it as an inflection
        { "kubrnetties", std::nullopt },  // three edits from every key
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.phrase);
        EXPECT_EQ(fuzzy.candidate(c.phrase), c.term);
    }
    // The spaced and capitalised spelling reaches the same term as "nodejs" in the table, here
    // through the registered lookup.
    EXPECT_EQ(fuzzy.registered_candidate("Node JS"), "Node.js");
}

} // namespace
} // namespace palavo::streaming::live_lexicon
