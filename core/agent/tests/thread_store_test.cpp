/*
 * Exercises the store that keeps a thread in a JSON file of its own beside the index. Calls go in
 * through `ThreadStore`; their effect is then judged by the bytes and inodes on disk, by a fresh
 * load of the index, or by `load_thread_raw`, which shows a title as stored where `load_thread`
 * may repair it. Other tests stop or crowd a save: hooks on a copy of the store act at a chosen
 * step, forked children take a kill or a file size limit, and threads or processes write at once.
 */
#include <palavo/agent/thread_index.h>
#include <palavo/agent/thread_store.h>
#include <palavo/base/fs.h>
#include <palavo/testing/file_limit.h>
#include <palavo/testing/testing.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "thread_test_support.h"

namespace palavo::agent {
namespace {

struct Threads : ::testing::Test {
    TempDir root;
    // Spells the path out because `dir` is declared below and not yet set here: members are
    // initialised in order of declaration.
    ThreadStore store = testing::store_in(root / "threads");
    fs::path dir = root / "threads";
};

TEST_F(Threads, SaveWritesPrettyPrivateFileAndIndex)
{
    auto id = ThreadStore::generate_id();
    // Such as `t_2026-12-18_a1b2c3`: a date, then six lower-case letters or digits.
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(t_\d{4}-\d\d-\d\d_[a-z0-9]{6})"))) << id;
    // Nothing has been saved yet, so opening the store has made this directory.
    EXPECT_TRUE(fs::is_directory(dir / "blobs"));
    auto thread = make_thread(id, "Plan the trip", { text_message("user", "Book a train") });
    thread.tags = { "travel" };
    thread.add_note("Remember the passport", 0);
    thread.total_tokens = TokenUsage { 3, 4 };
    ASSERT_TRUE(store.save_thread(thread));

    auto path = dir / (id + ".json");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir / "index.json"), 0600u);
    auto text = read_text(path);
    std::vector<std::string> keys { "id", "created_at", "updated_at", "title", "title_is_custom", "title_is_generated", "mode", "tags",
        "notes", "messages", "summary", "total_tokens", "provider", "model" };
    std::size_t last = 0;
    for (auto const& key : keys) {
        // The newline and two spaces tie the search to the outer object, since keys inside notes
        // and messages are indented deeper. Without them a note's `id` could pass for the
        // thread's.
        auto at = text.find("\n  \"" + key + "\":");
        ASSERT_NE(at, std::string::npos) << key;
        // The offsets have to rise, which fixes the order of the keys. `last` can start at 0,
        // where the opening brace stands.
        EXPECT_GT(at, last) << key;
        last = at;
    }
    EXPECT_NE(text.find("\"summary\": null"), std::string::npos);
    // Message 0 is a real anchor and must not be taken for none.
    EXPECT_NE(text.find("\"anchored_to_message\": 0"), std::string::npos);

    auto back = store.load_thread(id);
    ASSERT_TRUE(back) << back.error().to_string();
    // Writing what was read gives the same bytes, so a load followed by a save loses and reorders
    // nothing.
    EXPECT_EQ(thread_to_json_text(*back), text);

    auto index = MUST(ThreadIndex::load_or_create(dir));
    EXPECT_EQ(index.data().version, 4u);
    ASSERT_EQ(index.data().threads.size(), 1u);
    auto const& row = index.data().threads[0];
    EXPECT_EQ(row.id, id);
    // The thread file keeps 3 input and 4 output tokens apart; the row holds their sum.
    EXPECT_EQ(row.total_tokens, 7u);
    EXPECT_EQ(row.latest_message, "book a train");
    EXPECT_EQ(row.latest_note, "remember the passport");
    EXPECT_TRUE(row.has_notes);
    // The thread was given no model, which its file writes as an empty string; the row turns that
    // into no value.
    EXPECT_EQ(row.model, std::nullopt);
    EXPECT_EQ(row.search_text, "plan the trip chat travel remember the passport book a train remember the passport book a train");
}

// Each case's thread file (`file_of`) read back: it reads, or its error
// starts with the case's.
template<typename FileOf>
void expect_thread_reads(std::vector<FieldCase> const& cases, FileOf const& file_of)
{
    // A failed ASSERT in this loop leaves the helper alone: the remaining cases are skipped, but
    // the calling test goes on with its next statement.
    for (auto const& c : cases) {
        auto read = thread_from_json_text(file_of(c).dump());
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.key << ": " << read.error().to_string();
            continue;
        }
        ASSERT_FALSE(read) << c.key;
        // The start is compared and not the whole, because the date-time errors go on with further
        // detail after the colon.
        EXPECT_THAT(read.error().to_string(), ::testing::StartsWith(c.error)) << c.key;
    }
}

// A note's written form, with and without its anchor, and every field's
// refusal word for word.
TEST(ThreadNotes, AreWrittenInTheirFixedFormAndRefusedByField)
{
    auto thread = make_thread("t_n");
    thread.add_note("first");
    thread.add_note("second", 2);
    // Fixed ids and times replace the ones `add_note` gave, so that the written text can be
    // compared.
    thread.notes[0].id = "n_1";
    thread.notes[1].id = "n_2";
    thread.notes[0].created_at = thread.notes[1].created_at = testing::at("2026-12-18T09:10:00Z");
    auto written = nlohmann::ordered_json::parse(thread_to_json_text(thread));
    // A note without an anchor leaves the key out, unlike a thread without a summary, which writes
    // null.
    EXPECT_EQ(written["notes"].dump(),
        R"([{"id":"n_1","created_at":"2026-12-18T09:10:00Z","text":"first"},)"
        R"({"id":"n_2","created_at":"2026-12-18T09:10:00Z","text":"second","anchored_to_message":2}])");
    auto back = thread_from_json_text(written.dump());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->notes[1].anchored_to_message, 2u);
    EXPECT_EQ(back->notes[0].anchored_to_message, std::nullopt);

    using J = nlohmann::ordered_json;
    // Null and a missing key both read as no anchor. A negative one is refused and must not wrap
    // round to a huge index.
    std::vector<FieldCase> const cases {
        { "id", std::nullopt, "missing field `id`" },
        { "id", J(1), "invalid type: integer, expected a string for `id`" },
        { "created_at", std::nullopt, "missing field `created_at`" },
        { "created_at", J(false), "invalid type: boolean, expected a string for `created_at`" },
        { "created_at", J("soon"), "invalid date-time for `created_at`: " },
        { "text", J::array(), "invalid type: sequence, expected a string for `text`" },
        { "anchored_to_message", J(-2), "invalid type: integer, expected u64 for `anchored_to_message`" },
        { "anchored_to_message", J("2"), "invalid type: string, expected u64 for `anchored_to_message`" },
        { "anchored_to_message", J(nullptr), "" },
        { "anchored_to_message", std::nullopt, "" },
    };
    expect_thread_reads(cases, [&](FieldCase const& c) {
        auto changed = written;
        // The second note is the one altered, since it has an anchor to change. `changed` is a
        // fresh copy, so the cases do not add up.
        changed["notes"][1] = changed_field(changed["notes"][1], c);
        return changed;
    });
    auto changed = written;
    changed["notes"][1] = "n";
    auto read = thread_from_json_text(changed.dump());
    ASSERT_FALSE(read);
    // An element that is no object is reported under the list's name, `notes`, for there is no
    // field of its own to name.
    EXPECT_EQ(read.error().to_string(), "invalid type: string, expected struct ThreadNote for `notes`");
}

// A thread file's written form and every field's refusal, word for word.
TEST(ThreadFiles, AreWrittenInTheirFixedFormAndRefusedByField)
{
    auto thread = make_thread("t_f", "Trip");
    thread.tags = { "travel", "rail" };
    thread.title_is_custom = true;
    thread.summary = "A trip";
    thread.total_tokens = TokenUsage { 3, 4 };
    thread.provider = "p";
    thread.model = "m";
    auto const written = nlohmann::ordered_json::parse(thread_to_json_text(thread));
    EXPECT_EQ(written.dump(),
        R"({"id":"t_f","created_at":"2026-12-18T09:00:00Z","updated_at":"2026-12-18T09:30:00Z","title":"Trip","title_is_custom":true,)"
        R"("title_is_generated":false,"mode":"chat","tags":["travel","rail"],"notes":[],"messages":[],"summary":"A trip",)"
        R"("total_tokens":{"input":3,"output":4},"provider":"p","model":"m"})");
    // With nothing set, the summary and the tokens are written as null, but the provider and the
    // model as empty strings.
    EXPECT_EQ(nlohmann::ordered_json::parse(thread_to_json_text(make_thread("t_b", "Bare"))).dump(),
        R"({"id":"t_b","created_at":"2026-12-18T09:00:00Z","updated_at":"2026-12-18T09:30:00Z","title":"Bare","title_is_custom":false,)"
        R"("title_is_generated":false,"mode":"chat","tags":[],"notes":[],"messages":[],"summary":null,"total_tokens":null,)"
        R"("provider":"","model":""})");

    using J = nlohmann::ordered_json;
    // Some fields must be there, such as `id` and `notes`; others may be absent, such as `summary`
    // and the two title marks. `total_tokens` takes the pair: a bare sum like the one in an index
    // row is refused, and so is a pair with one half missing.
    std::vector<FieldCase> const cases {
        { "id", std::nullopt, "missing field `id`" },
        { "id", J(1), "invalid type: integer, expected a string for `id`" },
        { "created_at", J("later"), "invalid date-time for `created_at`: " },
        { "updated_at", std::nullopt, "missing field `updated_at`" },
        { "title", J(nullptr), "invalid type: null, expected a string for `title`" },
        { "title_is_custom", J("yes"), "invalid type: string, expected a boolean for `title_is_custom`" },
        { "title_is_custom", std::nullopt, "" },
        { "title_is_custom", J(nullptr), "" },
        { "title_is_generated", J(1), "invalid type: integer, expected a boolean for `title_is_generated`" },
        { "title_is_generated", std::nullopt, "" },
        { "mode", std::nullopt, "missing field `mode`" },
        { "tags", J::object(), "invalid type: map, expected a sequence for `tags`" },
        { "notes", std::nullopt, "missing field `notes`" },
        { "notes", J("n"), "invalid type: string, expected a sequence for `notes`" },
        { "notes", J::array({ 1 }), "invalid type: integer, expected struct ThreadNote for `notes`" },
        { "messages", std::nullopt, "missing field `messages`" },
        { "messages", J(2), "invalid type: integer, expected a sequence for `messages`" },
        { "summary", J(2), "invalid type: integer, expected a string for `summary`" },
        { "summary", std::nullopt, "" },
        { "total_tokens", J(7), "invalid type: integer, expected struct TokenUsage for `total_tokens`" },
        { "total_tokens", J { { "input", 1 } }, "missing field `output`" },
        { "total_tokens", J { { "input", "1" }, { "output", 2 } }, "invalid type: string, expected u64 for `input`" },
        { "total_tokens", J(nullptr), "" },
        { "total_tokens", std::nullopt, "" },
        { "provider", std::nullopt, "missing field `provider`" },
        { "model", J(true), "invalid type: boolean, expected a string for `model`" },
    };
    expect_thread_reads(cases, [&](FieldCase const& c) { return changed_field(written, c); });
    // With no object at the top there is no field to name, so the message ends after the type.
    auto read = thread_from_json_text("[]");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), "invalid type: sequence, expected struct Thread");
}

TEST_F(Threads, IdsAreValidatedBeforeUse)
{
    struct Case {
        std::string id;
        std::string message;
    };
    // A slash, a backslash or two dots could lead a path out of the directory, so they are refused
    // anywhere in the id, `a..b` included. `index` would put a thread in the place of
    // `index.json`.
    for (auto const& c : std::vector<Case> {
             { "a/b", "Thread id contains invalid path characters: a/b" },
             { "a\\b", "Thread id contains invalid path characters: a\\b" },
             { "a..b", "Thread id contains invalid path characters: a..b" },
             { "   ", "Thread id cannot be empty" },
             { "", "Thread id cannot be empty" },
             { "index", "Thread id names a file of the thread store: index" },
         }) {
        // The id is tried through four calls, for a check missing from one of them would let it
        // reach the disk.
        auto saved = store.save_thread(make_thread(c.id));
        ASSERT_FALSE(saved) << c.id;
        EXPECT_EQ(saved.error().message(), c.message);
        EXPECT_FALSE(store.load_thread(c.id));
        EXPECT_FALSE(store.delete_thread(c.id));
        EXPECT_FALSE(store.set_thread_favorite(c.id, true));
    }
    // Blank ids are refused, but spaces around an id are not trimmed: they stay in the file's name
    // and in the id read back.
    ASSERT_TRUE(store.save_thread(make_thread(" a ")));
    EXPECT_TRUE(fs::exists(dir / " a .json"));
    EXPECT_EQ(MUST(store.load_thread(" a ")).id, " a ");
}

TEST_F(Threads, ThreadFileLinkedOutsideIsRefused)
{
    TempDir outside;
    auto foreign = make_thread("t_x");
    { std::ofstream(outside / "t_x.json") << thread_to_json_text(foreign); }
    // The linked file is a sound thread with the matching id, so it can be refused only for where
    // it lies.
    fs::create_symlink(outside / "t_x.json", dir / "t_x.json");
    auto loaded = store.load_thread("t_x");
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().message(), ::testing::StartsWith("Thread path escaped threads dir: "));
    EXPECT_THAT(loaded.error().message(), ::testing::HasSubstr(" outside "));

    // A FIFO where a thread belongs is refused without blocking.
    ASSERT_EQ(::mkfifo((dir / "t_fifo.json").c_str(), 0600), 0);
    // Opening a FIFO to read normally waits for a writer, and none comes here, so a plain open
    // would hang the test.
    EXPECT_FALSE(store.load_thread("t_fifo"));
}

TEST_F(Threads, TitleChanges)
{
    auto before = names_in(dir);
    // A missing thread is no error: the result holds `false`. A title without readable text,
    // further down, is an error.
    EXPECT_EQ(store.set_thread_title("t_missing", "New name"), false);
    EXPECT_EQ(store.set_generated_title("t_missing", "New name"), false);
    EXPECT_EQ(names_in(dir), before) << "renaming a missing thread created something";

    ASSERT_TRUE(store.save_thread(make_thread("t_a", "Old", { text_message("user", "hello") })));
    auto refused = store.set_thread_title("t_a", "!!!");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Thread title must contain readable text");
    EXPECT_EQ(store.set_generated_title("t_a", " ?? ").error().message(), "Generated thread title must contain readable text");

    EXPECT_EQ(store.set_generated_title("t_a", " Generated "), true);
    // Read raw, since `load_thread` could repair a title and so hide what the call had stored.
    auto generated = MUST(store.load_thread_raw("t_a"));
    EXPECT_EQ(generated.title, "Generated");
    EXPECT_TRUE(generated.title_is_generated);

    EXPECT_EQ(store.set_thread_title("t_a", "  Mine "), true);
    auto custom = MUST(store.load_thread_raw("t_a"));
    EXPECT_EQ(custom.title, "Mine");
    EXPECT_TRUE(custom.title_is_custom);
    // A title set by hand takes the generated mark away, so the two marks do not stand together.
    EXPECT_FALSE(custom.title_is_generated);

    auto bytes = read_text(dir / "t_a.json");
    struct stat st_before {};
    ::stat((dir / "t_a.json").c_str(), &st_before);
    // A title set by hand outranks a generated one: the call answers `false` and writes nothing.
    EXPECT_EQ(store.set_generated_title("t_a", "Other"), false);
    struct stat st_after {};
    ::stat((dir / "t_a.json").c_str(), &st_after);
    EXPECT_EQ(read_text(dir / "t_a.json"), bytes);
    // Equal bytes could also come of a rewrite; the same inode number shows that no new file was
    // renamed into place.
    EXPECT_EQ(st_before.st_ino, st_after.st_ino);
    EXPECT_EQ(MUST(ThreadIndex::load_or_create(dir)).data().threads.at(0).title, "Mine");
}

TEST_F(Threads, DegenerateTitlesAreRepairedOnSaveLoadAndHeal)
{
    // The first line, `aplikacja: Editor`, is passed over and the title is taken from the next.
    auto thread = make_thread("t_e", "", { text_message("user", "aplikacja: Editor\nWrite the report") });
    ASSERT_TRUE(store.save_thread(thread));
    EXPECT_EQ(thread.title, "") << "the caller's copy changed";
    EXPECT_EQ(MUST(store.load_thread_raw("t_e")).title, "Write the report");

    // Files written by older versions: load repairs and persists, heal counts.
    auto legacy = [&](std::string id) {
        // Writes the file and adds its row directly, for `save_thread` would repair the blank
        // title on the way.
        auto raw = make_thread(id, "  ", { text_message("user", "Legacy " + id) });
        std::ofstream(dir / (id + ".json")) << thread_to_json_text(raw);
        MUST(MUST(ThreadIndex::load_or_create(dir)).add(raw));
    };
    legacy("t_l1");
    EXPECT_EQ(MUST(store.load_thread("t_l1")).title, "Legacy t_l1");
    // The raw read shows that the repair was written to the file and not just returned.
    EXPECT_EQ(MUST(store.load_thread_raw("t_l1")).title, "Legacy t_l1");

    legacy("t_l2");
    legacy("t_l3");
    { std::ofstream(dir / "t_l3.json") << "{broken"; }
    // The one is `t_l2`: `t_l1` and `t_e` have their titles by now, and `t_l3` does not parse,
    // which must not stop the others from being healed.
    EXPECT_EQ(MUST(store.heal_degenerate_titles()), 1u);
    EXPECT_EQ(MUST(store.load_thread_raw("t_l2")).title, "Legacy t_l2");
    EXPECT_EQ(read_text(dir / "t_l3.json"), "{broken") << "an unparsable thread was rewritten";
}

TEST_F(Threads, DeleteDropsTheRowEvenWhenTheFileIsGone)
{
    ASSERT_TRUE(store.save_thread(make_thread("t_a")));
    ASSERT_TRUE(store.save_thread(make_thread("t_b")));
    // Removed without the store's knowledge, so the index has a row without a file. A delete that
    // gave up at the missing file would leave that row for good.
    fs::remove(dir / "t_a.json");
    ASSERT_TRUE(store.delete_thread("t_a"));
    ASSERT_TRUE(store.delete_thread("t_b"));
    EXPECT_FALSE(fs::exists(dir / "t_b.json"));
    EXPECT_TRUE(MUST(ThreadIndex::load_or_create(dir)).data().threads.empty());
}

TEST_F(Threads, CrashBeforeRenameLeavesTheOldFileAndATemporary)
{
    auto thread = make_thread("t_c", "Old", { text_message("user", "first") });
    ASSERT_TRUE(store.save_thread(thread));
    auto old_bytes = read_text(dir / "t_c.json");
    int status = palavo::testing::run_in_child([&] {
        auto crashing = store;
        // Runs when the temporary is written and not yet renamed. SIGKILL cannot be caught, so no
        // clean-up code gets to run, as in a real crash.
        crashing.set_hooks({ .before_rename = [] { ::raise(SIGKILL); } });
        auto changed = thread;
        changed.messages.push_back(text_message("assistant", std::string(100'000, 'x')));
        (void)crashing.save_thread(changed);
        // Reached if the hook did not kill the child; the check below would then see 3 instead of
        // 128 + 9 = 137.
        return 3;
    });
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_EQ(read_text(dir / "t_c.json"), old_bytes);
    std::vector<std::string> temporaries;
    // The name is the thread's id, a random UUID and `.tmp`; the fixed 4 and the digit from 8, 9,
    // a and b mark a version 4 UUID.
    for (auto const& name : names_in(dir))
        if (std::regex_match(name, std::regex(R"(t_c\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)")))
            temporaries.push_back(name);
    EXPECT_EQ(temporaries.size(), 1u);
    EXPECT_TRUE(MUST(store.load_thread("t_c")).messages.size() == 1);
    // The next open sweeps the copy the crash left.
    auto reopened = testing::store_in(dir);
    // The whole listing is compared, so a stray file of any other name would fail here as well.
    EXPECT_EQ(names_in(dir), (std::set<std::string> { ".lock", "blobs", "index.journal", "index.json", "t_c.json" }));
    EXPECT_EQ(MUST(reopened.load_thread("t_c")).messages.size(), 1u);
}

TEST_F(Threads, OpenSweepsOnlyCrashTemporaries)
{
    constexpr std::string_view uuid = "0f8e3c2a-5b1d-4c7e-9a2b-3d4e5f607182";
    auto outside = root / "outside.tmp";
    palavo::testing::write_file(outside, "keep");
    struct Case {
        std::string name;
        bool swept;
    };
    // The first two have the shapes a crash leaves. The others come close but miss: an ending
    // after `.tmp`, no UUID, a letter after it, or `42x` where a number belongs. They may be
    // someone's own files and have to stay.
    std::vector<Case> const cases {
        { fmt::format("t_a.{}.tmp", uuid), true },
        { fmt::format(".index.json.tmp.4242.{}", uuid), true },
        { fmt::format("t_a.{}.tmp.json", uuid), false },
        { "t_a.tmp", false },
        { "notes.tmp", false },
        { fmt::format("t_a.{}x.tmp", uuid), false },
        { fmt::format(".index.json.tmp.42x.{}", uuid), false },
    };
    for (auto const& c : cases)
        palavo::testing::write_file(dir / c.name, "{}");
    // The name has a swept shape, but it is a link: neither the link nor the file it points to may
    // be removed.
    auto link = fmt::format("t_l.{}.tmp", uuid);
    fs::create_symlink(outside, dir / link);
    (void)testing::store_in(dir);
    for (auto const& c : cases)
        EXPECT_EQ(fs::exists(dir / c.name), !c.swept) << c.name;
    EXPECT_TRUE(fs::is_symlink(dir / link));
    EXPECT_EQ(read_text(outside), "keep");
}

TEST_F(Threads, AThreadFileWithoutAnIndexRowIsListedAndFound)
{
    ASSERT_TRUE(store.save_thread(make_thread("t_a", "Alpha")));
    auto before = read_text(dir / "index.json");
    auto late = make_thread("t_b", "Budget review");
    late.updated_at = at("2026-12-18T11:00:00Z");
    ASSERT_TRUE(store.save_thread(late));
    // A crash between the thread file's write and the index's.
    palavo::testing::write_file(dir / "index.json", before);
    // The file put back names `t_a` alone, so the row of `t_b` has to come from elsewhere on this
    // load, without waiting for another save.
    auto index = MUST(ThreadIndex::load_or_create(dir));
    auto rows = index.list();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "t_b");
    EXPECT_EQ(rows[0].title, "Budget review");
    ASSERT_EQ(index.search("budget").size(), 1u);
    // The next save writes the reconciled rows.
    ASSERT_TRUE(store.save_thread(make_thread("t_c", "Gamma")));
    // With this file unreadable, the row of `t_b` cannot be made from it again; three rows
    // therefore show that it was kept.
    palavo::testing::write_file(dir / "t_b.json", "not json");
    EXPECT_EQ(MUST(ThreadIndex::load_or_create(dir)).list().size(), 3u);
}

TEST_F(Threads, FileSizeLimitFailsTheSaveAndKeepsTheOldFile)
{
    auto thread = make_thread("t_f", "Old", { text_message("user", "first") });
    ASSERT_TRUE(store.save_thread(thread));
    auto old_bytes = read_text(dir / "t_f.json");
    // The limit holds for a whole process, so it is set in a child, where it cannot reach the
    // other tests.
    int status = palavo::testing::run_in_child([&] {
        if (!palavo::testing::limit_file_size(8192))
            return 2;
        auto changed = thread;
        changed.messages.push_back(text_message("assistant", std::string(100'000, 'x')));
        // The exit codes tell the outcomes apart: 0 is a save that failed as it should, 2 a limit
        // that could not be set, 3 a save that went through. A 0 also says that the signal for an
        // oversized file did not end the child.
        return store.save_thread(changed) ? 3 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_text(dir / "t_f.json"), old_bytes);
}

TEST_F(Threads, AThreadFileOverTheLimitIsRefusedByItsSize)
{
    auto path = dir / "t_big.json";
    palavo::testing::write_file(path, "{}");
    // Sparse: the size is there, the bytes are not.
    fs::resize_file(path, std::uintmax_t { 300 } << 20);
    auto loaded = store.load_thread("t_big");
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is(ErrorKind::too_large));
    // 300 << 20 is 314,572,800, the size named in the message. It has to be judged before the
    // read, or the load would first pull all those bytes into memory.
    EXPECT_THAT(loaded.error().to_string(),
        ::testing::HasSubstr(fmt::format("t_big.json is 314572800 bytes, over the {}-byte read limit", thread_file_read_limit)));
}

TEST_F(Threads, RenameRacingADeliveryKeepsTheMessage)
{
    auto thread = make_thread("t_r", "Old", { text_message("user", "first") });
    ASSERT_TRUE(store.save_thread(thread));
    std::thread delivery;
    std::atomic<bool> started { false };
    // The copy carries the hook, so the delivery, which goes through `store`, does not run it.
    // Though separate objects, the two still have to shut each other out.
    auto renaming = store;
    renaming.set_hooks({ .after_title_load = [&] {
        // The rename has read the thread; a delivery saves one more message now.
        delivery = std::thread([&] {
            auto delivered = thread;
            delivered.messages.push_back(text_message("assistant", "second"));
            // Set before the save and not after it: the save may have to wait for the rename,
            // while the rename waits in the hook for this flag. The other order could leave both
            // waiting for ever.
            started = true;
            EXPECT_TRUE(store.save_thread(delivered));
        });
        while (!started)
            std::this_thread::yield();
        // Give an unserialised save every chance to land before the rename writes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } });
    EXPECT_EQ(renaming.set_thread_title("t_r", "Renamed"), true);
    delivery.join();
    auto final_thread = MUST(store.load_thread_raw("t_r"));
    // Without a common lock the delivery would land while the rename holds its copy with one
    // message, and the rename would then write that copy over the file with two.
    ASSERT_EQ(final_thread.messages.size(), 2u) << "the delivered message was lost";
}

TEST_F(Threads, ConcurrentFavouritesAllLand)
{
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(store.save_thread(make_thread(fmt::format("t_{:02}", i))));
    std::vector<std::thread> workers;
    // `i` is copied because it changes while the threads run; the rest can be captured by
    // reference, as the threads are joined below. They all change rows of one index, so a read and
    // a write that another thread can come between would lose flags.
    for (int i = 0; i < 50; ++i)
        workers.emplace_back([&, i] { EXPECT_EQ(store.set_thread_favorite(fmt::format("t_{:02}", i), true), true); });
    for (auto& worker : workers)
        worker.join();
    // Copied out of the temporary index, so the rows live on after this statement.
    auto rows = MUST(ThreadIndex::load_or_create(dir)).data().threads;
    ASSERT_EQ(rows.size(), 50u);
    for (auto const& row : rows)
        EXPECT_TRUE(row.is_favorite) << row.id;
    EXPECT_EQ(store.set_thread_favorite("t_none", true), false);
}

TEST_F(Threads, TwoProcessesSavingAtOnceLoseNoRow)
{
    // Both writers are forked from this one thread before it touches the
    // store. Forking from two threads at once could copy a lock the other
    // thread held (the allocator's, under the sanitizers) into a child that
    // would then wait on it for ever.
    auto writer = [&](std::string const& prefix) {
        for (int i = 0; i < 25; ++i) {
            auto id = fmt::format("t_{}{:02}", prefix, i);
            // `!= true` covers an error as well as a row that was not found.
            if (!store.save_thread(make_thread(id)) || store.set_thread_favorite(id, true) != true)
                return 1;
        }
        return 0;
    };
    // Output still in the buffer would be copied into the children and could be printed more than
    // once.
    std::fflush(nullptr);
    std::vector<pid_t> children;
    for (std::string prefix : { "a", "b" }) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // `_exit` ends the child on the spot, so it neither runs on into the parent's part of the
        // test nor tears down the fixture whose directory the others still use.
        if (pid == 0)
            ::_exit(writer(prefix));
        children.push_back(pid);
    }
    for (auto pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto rows = MUST(ThreadIndex::load_or_create(dir)).data().threads;
    // Two writers of 25 threads each, under the prefixes `a` and `b`, so the ids never clash and
    // 50 rows remain if none was lost.
    EXPECT_EQ(rows.size(), 50u);
    for (auto const& row : rows)
        EXPECT_TRUE(row.is_favorite) << row.id;
}

TEST(AppDataDir, FromTheEnvironment)
{
    {
        // No shell expands the `~` in a value set this way, so `app_data_dir` has to put HOME in
        // its place itself.
        palavo::testing::ScopedEnv data("PALAVO_DATA_DIR", "~/palavo-data");
        palavo::testing::ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(MUST(app_data_dir()), fs::path("/home/someone/palavo-data"));
    }
    {
        // `std::nullopt` takes the variable away, so the directory falls back to one under HOME.
        // The blocks keep the two settings apart.
        palavo::testing::ScopedEnv data("PALAVO_DATA_DIR", std::nullopt);
        palavo::testing::ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(MUST(app_data_dir()), fs::path("/home/someone/Library/Application Support/Palavo"));
    }
}

} // namespace
} // namespace palavo::agent
