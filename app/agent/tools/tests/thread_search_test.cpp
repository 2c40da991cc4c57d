#include <palavo/agent/tools/thread_search.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/message_json.h>
#include <palavo/agent/thread.h>
#include <palavo/agent/thread_store.h>
#include <palavo/testing/testing.h>

namespace palavo::agent::tools {
namespace {

using nlohmann::json;

struct Threads {
    palavo::testing::TempDir dir;
    palavo::testing::ScopedEnv data { "PALAVO_DATA_DIR", dir.path().string() };
    ThreadStore store;

    Threads()
        : store(MUST(ThreadStore::create()))
    {
    }

    void add(std::string id, std::string title, std::string message, std::string_view updated = "2026-12-18T09:30:00Z",
        std::string tag = "travel")
    {
        Thread thread;
        thread.id = std::move(id);
        thread.created_at = MUST(parse_message_time("2026-12-18T09:00:00Z"));
        thread.updated_at = MUST(parse_message_time(updated));
        thread.title = std::move(title);
        thread.title_is_custom = true;
        thread.mode = "chat";
        thread.tags = { std::move(tag) };
        ThreadMessage m;
        m.role = "user";
        m.content.push_back(json { { "type", "text" }, { "text", std::move(message) } });
        m.timestamp = thread.updated_at;
        thread.messages.push_back(std::move(m));
        ASSERT_TRUE(store.save_thread(thread));
    }
};

json run(json input)
{
    auto out = search_threads_from_input(input);
    if (!out)
        return json { { "error", out.error().message() } };
    return json::parse(*out);
}

TEST(SearchThreads, LimitIsClampedAndFallsBackToFive)
{
    Threads t;
    for (int i = 0; i < 25; ++i)
        t.add(fmt::format("t_2026-12-18_a{:05}", i), fmt::format("Budget review {}", i), "numbers");
    struct Case {
        json limit;
        std::size_t count;
    };
    for (auto const& [limit, count] : std::vector<Case> { { 0, 1 }, { 3, 3 }, { 50, 20 }, { 20, 20 }, { 2.5, 5 }, { -3, 5 },
             { "x", 5 }, { nullptr, 5 } }) {
        json input { { "query", "budget" } };
        if (!limit.is_null())
            input["limit"] = limit;
        auto out = run(input);
        EXPECT_EQ(out["count"], count) << limit;
        EXPECT_EQ(out["matches"].size(), count) << limit;
    }
}

TEST(SearchThreads, ReportsMatchesInKeyOrderNewestFirst)
{
    Threads t;
    t.add("t_2026-12-18_older1", "Trip to Kraków", "book the   train\nfor friday", "2026-12-18T09:30:00Z");
    t.add("t_2026-12-18_newer1", "Trip planning", "hotel near the station", "2026-12-18T11:15:30.250Z");
    t.add("t_2026-12-18_other1", "Groceries", "milk and bread");

    auto text = MUST(search_threads_from_input(json { { "query", "  trip  " }, { "limit", 5 } }));
    EXPECT_TRUE(text.starts_with("{\n  \"query\": \"trip\",\n  \"count\": 2,\n  \"matches\": [\n    {\n      \"id\": "))
        << text;
    auto out = json::parse(text);
    ASSERT_EQ(out["matches"].size(), 2u);
    auto const& first = out["matches"][0];
    EXPECT_EQ(first["id"], "t_2026-12-18_newer1");
    EXPECT_EQ(first["updated_at"], "2026-12-18T11:15:30.250Z");
    EXPECT_EQ(first["mode"], "chat");
    EXPECT_EQ(first["tags"], json::array({ "travel" }));
    EXPECT_TRUE(first["summary"].is_null());
    EXPECT_EQ(first["latest_message"], "hotel near the station");
    EXPECT_TRUE(first["latest_note"].is_null());
    EXPECT_TRUE(first["snippet"].get<std::string>().starts_with("Trip planning hotel near the station")) << first["snippet"];
    auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto const& [key, value] : ordered["matches"][0].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "id", "title", "updated_at", "mode", "tags", "snippet", "summary",
                        "latest_message", "latest_note" }));
    EXPECT_TRUE(out["matches"][1]["snippet"].get<std::string>().starts_with("Trip to Kraków book the train for friday"));

    auto none = run(json { { "query", "zebra" } });
    EXPECT_EQ(none["count"], 0);
    EXPECT_EQ(none["matches"], json::array());
}

TEST(SearchThreads, BlankOrMissingQueryIsRefused)
{
    Threads t;
    for (auto const& input : { json { { "query", " \t\n" } }, json::object(), json { { "query", 5 } } })
        EXPECT_EQ(run(input)["error"], "Missing required non-empty string field 'query'") << input;
}

TEST(SearchThreads, AnIndexThatDoesNotParseIsReportedWithTheOuterMessage)
{
    Threads t;
    {
        std::ofstream out(t.store.threads_dir() / "index.json");
        out << "{ not json";
    }
    EXPECT_EQ(run(json { { "query", "x" } })["error"], "Failed to load thread index");
}

std::string repeat(std::string_view piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

ThreadSummary row(std::string title, std::string search_text = {})
{
    ThreadSummary r;
    r.title = std::move(title);
    r.search_text = std::move(search_text);
    return r;
}

TEST(ThreadSnippet, WindowStartsBeforeTheFirstWordsHit)
{
    std::string pad(99, 'x');
    struct Case {
        char const* name;
        ThreadSummary row;
        std::string query;
        std::string expected_start;
        std::size_t expected_chars;
    };
    std::vector<Case> cases {
        { "hit at 100 starts 24 before", row(pad + " needle and more"), "NEEDLE other", std::string(23, 'x') + " needle", 0 },
        { "title starts with the word", row("Needle at start", "needle"), "needle", "Needle at start", 0 },
        { "non-ASCII counted once", row(std::string(30, 'x') + "ąęłóśźżćń" + std::string(20, 'y') + " hit"), "HIT",
            "żćń" + std::string(20, 'y') + " hit", 0 },
        { "only a later word matches", row("alpha beta gamma"), "zzz beta", "alpha beta gamma", 0 },
        { "non-ASCII is not folded", row(std::string(40, 'x') + " Łódź"), "łódź", std::string(40, 'x') + " Łódź", 0 },
        { "ASCII is folded", row(std::string(40, 'x') + " Łódź HERE"), "here", std::string(18, 'x') + " Łódź HERE", 0 },
        { "320 characters at most", row(repeat("ż", 400)), "ż", std::string(), 320 },
    };
    for (auto const& c : cases) {
        auto snippet = thread_snippet(c.row, c.query);
        if (!c.expected_start.empty()) {
            EXPECT_TRUE(snippet.starts_with(c.expected_start)) << c.name << ": " << snippet;
        }
        if (c.expected_chars) {
            EXPECT_EQ(snippet, repeat("ż", c.expected_chars)) << c.name;
        }
    }
    ThreadSummary empty;
    EXPECT_EQ(thread_snippet(empty, "x"), "");
}

TEST(ThreadSnippet, CorpusJoinsTheRowsPartsAndCollapsesWhiteSpace)
{
    ThreadSummary r = row("  Title\u00a0one ", "search  text");
    r.summary = "the\tsummary";
    r.latest_note = "note\n\nhere";
    r.latest_message = "last message";
    EXPECT_EQ(thread_snippet(r, "nothing"), "Title one the summary note here last message search text");
}

} // namespace
} // namespace palavo::agent::tools
