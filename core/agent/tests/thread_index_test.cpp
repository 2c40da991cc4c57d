/*
 * Exercises the thread index as it lies on disk: `index.json` with the stored rows, and
 * `index.journal`, to which later changes are appended a line at a time. Tests change it through
 * `ThreadStore` or by writing the files by hand, then load it afresh with
 * `ThreadIndex::load_or_create`, which applies the journal over the stored rows. Damage is staged
 * by hand-written text or by killing a forked writer. What must hold is that saved rows survive
 * and that a failed read leaves the files as they were.
 */
#include <palavo/agent/thread_index.h>
#include <palavo/agent/thread_store.h>
#include <palavo/base/fs.h>
#include <palavo/testing/testing.h>

#include <csignal>
#include <fstream>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "thread_test_support.h"

namespace palavo::agent {
namespace {

// Replaces the whole file. The stream is a temporary, closed at the end of the statement, so the
// bytes are there for the next read; binary mode writes them unchanged.
void write_text(fs::path const& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> ids_of(std::vector<ThreadSummary> const& rows)
{
    std::vector<std::string> ids;
    for (auto const& row : rows)
        ids.push_back(row.id);
    return ids;
}

// The members build on one another in this order: `dir` needs `root`, and `store` needs `dir`.
// Moving one up would use a member before it is set.
struct Index : ::testing::Test {
    TempDir root;
    fs::path dir = root / "threads";
    ThreadStore store = testing::store_in(dir);
};

TEST_F(Index, MissingIndexIsCreatedEmptyWithoutScanning)
{
    // A valid thread file lies beside the missing index, yet no row comes of it: a missing index
    // starts empty, while an old version, in the next test, is rebuilt from the files.
    write_text(dir / "t_a.json", thread_to_json_text(make_thread("t_a")));
    auto index = MUST(ThreadIndex::load_or_create(dir));
    EXPECT_EQ(index.data().version, 4u);
    EXPECT_TRUE(index.data().threads.empty());
    // Compared byte for byte: two-space indent and no newline at the end.
    EXPECT_EQ(read_text(dir / "index.json"), "{\n  \"version\": 4,\n  \"threads\": []\n}");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "index.json").c_str(), &st), 0);
    // The mask leaves the permission bits; 0600 is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Index, OldVersionIsRebuiltFromThreadFilesKeepingFavourites)
{
    auto a = make_thread("t_a", "Alpha");
    auto b = make_thread("t_b", "Beta");
    // Later than the 09:30 that `make_thread` gives, so `t_b` comes first in the rebuilt rows.
    b.updated_at = at("2026-12-18T11:00:00Z");
    write_text(dir / "t_a.json", thread_to_json_text(a));
    write_text(dir / "t_b.json", thread_to_json_text(b));
    // Neither this file nor the next may give a row: `x.json` does not start with `t_`, and the
    // other is cut short. One bad file must not fail the rebuild.
    write_text(dir / "x.json", thread_to_json_text(make_thread("x")));
    write_text(dir / "t_broken.json", "{\"id\": ");
    write_text(dir / "index.json", R"({"version": 3, "threads": [{"id": "t_a", "title": "Alpha", "created_at": "2026-12-18T09:00:00Z",
        "updated_at": "2026-12-18T09:30:00Z", "message_count": 0, "mode": "chat", "tags": [], "has_notes": false,
        "is_favorite": true, "extra": 1}]})");
    auto index = MUST(ThreadIndex::load_or_create(dir));
    EXPECT_EQ(index.data().version, 4u);
    EXPECT_EQ(ids_of(index.data().threads), (std::vector<std::string> { "t_b", "t_a" }));
    // The flag lives in the index and not in the thread file, so a rebuild from the files alone
    // would lose it; it has to be carried over from the version 3 rows.
    EXPECT_TRUE(index.data().threads[1].is_favorite);
    EXPECT_FALSE(index.data().threads[0].is_favorite);
    auto text = read_text(dir / "index.json");
    EXPECT_NE(text.find("\"version\": 4"), std::string::npos);
    // The rows are written anew, so a field the row type does not know is dropped.
    EXPECT_EQ(text.find("extra"), std::string::npos);
}

TEST_F(Index, UnparsableIndexFailsEveryOperationAndStaysAsItIs)
{
    // The thread exists, so the delete and the favourite below fail because of the index and not
    // for want of a thread.
    ASSERT_TRUE(store.save_thread(make_thread("t_a")));
    // In turn: cut short, without `threads`, not an object, and with `version` given twice. A
    // lenient parser would take the last one and keep one of the two values.
    for (std::string_view broken : { "{\"version\": 4, \"threads\": [", "{\"version\": 4}", "[]", "{\"version\": 4, \"threads\": [], \"version\": 4}" }) {
        write_text(dir / "index.json", broken);
        auto loaded = ThreadIndex::load_or_create(dir);
        ASSERT_FALSE(loaded) << broken;
        EXPECT_THAT(loaded.error().message(), ::testing::StartsWith("Failed to parse thread index: "));
        EXPECT_FALSE(store.save_thread(make_thread("t_b")));
        EXPECT_FALSE(store.delete_thread("t_a"));
        EXPECT_FALSE(store.set_thread_favorite("t_a", true));
        EXPECT_FALSE(store.heal_degenerate_titles());
        // A fresh index put in place of the broken one would destroy what might still be recovered
        // from it.
        EXPECT_EQ(read_text(dir / "index.json"), broken);
    }
}

TEST_F(Index, SearchTextIsBoundedOnGraphemeBoundaries)
{
    // Family emoji joined with U+200D, and letters with two combining marks.
    std::string note;
    // One turn adds 32 bytes: 25 for the family, 5 for the letter with its marks and 2 spaces. So
    // 625 turns make exactly 20,000 bytes, nearly all of them inside clusters that a cut by byte
    // count would split.
    while (note.size() < 20'000)
        note += "👩‍👩‍👧‍👦 e\u0301\u0323 ";
    auto thread = make_thread("t_n", "Notes", { text_message("user", "earliest-marker message"), text_message("assistant", "last") });
    for (int i = 0; i < 4; ++i)
        thread.notes.push_back(ThreadNote { "n", at("2026-12-18T09:00:00Z"), note, std::nullopt });
    auto row = ThreadSummary::from_thread(thread, false);
    EXPECT_LE(row.search_text.size(), search_text_limit);
    // Stepping back to a cluster boundary can cost nearly 25 bytes, the length of the longest
    // cluster here. A gap of 40 or more would mean that room was given away.
    EXPECT_GT(row.search_text.size(), search_text_limit - 40);
    // When the space runs out, the older message is the one that goes missing.
    EXPECT_EQ(row.search_text.find("earliest-marker"), std::string::npos);
    // The latest note is cut first, then the latest message still fits; the
    // cut ends where a grapheme cluster ends: no joiner, no lone mark.
    std::string_view text = row.search_text;
    ASSERT_TRUE(text.ends_with(" last")) << text.substr(text.size() - 40);
    // Drops " last" with its space; the ASSERT above makes sure that it is there. What follows the
    // last remaining space is then the final cluster, which has to be whole.
    text.remove_suffix(5);
    auto tail = text.substr(text.rfind(' ') + 1);
    EXPECT_TRUE(tail == "👩‍👩‍👧‍👦" || tail == "e\u0301\u0323") << tail;
}

TEST_F(Index, ListSearchAndFilters)
{
    auto a = make_thread("t_a", "Deploy staging");
    a.tags = { "Ops" };
    a.updated_at = at("2026-12-18T09:00:00Z");
    auto b = make_thread("t_b", "Deploy production");
    b.mode = "Voice";
    b.updated_at = at("2026-12-18T12:00:00Z");
    b.add_note("needs review");
    // Set again after `add_note`, so that the order below rests on this time whatever the call
    // does to it.
    b.updated_at = at("2026-12-18T12:00:00Z");
    auto c = make_thread("t_c", "Lunch");
    c.updated_at = at("2026-12-18T09:00:00Z");
    for (auto const& t : { a, b, c })
        ASSERT_TRUE(store.save_thread(t));
    // The result holds a bool, so comparing with `true` asks for two things: no error, and a row
    // found to change.
    ASSERT_EQ(store.set_thread_favorite("t_c", true), true);
    auto index = MUST(ThreadIndex::load_or_create(dir));

    // `t_c` is a favourite and still comes last: the flag does not move a row.
    EXPECT_EQ(ids_of(index.list()), (std::vector<std::string> { "t_b", "t_a", "t_c" })) << "equal times keep their order";
    EXPECT_EQ(ids_of(index.search("   ")), ids_of(index.list()));
    EXPECT_EQ(ids_of(index.search("DEPLOY")), (std::vector<std::string> { "t_b", "t_a" }));
    // Every word has to be found, in any case, and part of a word will do: `STAG` finds staging.
    // No row holds both words of the next query, so that one finds nothing.
    EXPECT_EQ(ids_of(index.search("deploy  STAG")), (std::vector<std::string> { "t_a" }));
    EXPECT_EQ(ids_of(index.search("deploy lunch")), (std::vector<std::string> {}));
    // The word stands in the note alone, so notes are searched too.
    EXPECT_EQ(ids_of(index.search("review")), (std::vector<std::string> { "t_b" }));

    // The tag was saved as `Ops` and the mode below as `Voice`: both filters ignore case.
    EXPECT_EQ(ids_of(index.list(ThreadFilter { .tag = "ops" })), (std::vector<std::string> { "t_a" }));
    EXPECT_EQ(ids_of(index.list(ThreadFilter { .mode = "voice" })), (std::vector<std::string> { "t_b" }));
    EXPECT_EQ(ids_of(index.list(ThreadFilter { .favorites_only = true })), (std::vector<std::string> { "t_c" }));
    EXPECT_EQ(ids_of(index.list(ThreadFilter { .has_notes = true })), (std::vector<std::string> { "t_b" }));
    EXPECT_EQ(ids_of(index.list(ThreadFilter { .tag = "x" })), (std::vector<std::string> {}));

    // A row written before search texts existed is searched by its title, mode, tags and summary.
    MUST(index.save());
    // `save()` has folded the journal by now. With changes still in it, loading would lay the
    // journalled row over the edited one and bring its search text back.
    auto legacy = read_text(dir / "index.json");
    auto at_text = legacy.find("\"search_text\": \"lunch chat\"");
    ASSERT_NE(at_text, std::string::npos);
    // With the stored text emptied, `lunch` can match by the title and `chat` by the mode. The
    // query needs both words, so the fallback has to look at the fields together.
    legacy.replace(at_text, std::string_view("\"search_text\": \"lunch chat\"").size(), "\"search_text\": \"\"");
    write_text(dir / "index.json", legacy);
    EXPECT_EQ(ids_of(MUST(ThreadIndex::load_or_create(dir)).search("LUNCH Chat")), (std::vector<std::string> { "t_c" }));
}

TEST_F(Index, SettingAFavouriteToItsValueDoesNotRewrite)
{
    ASSERT_TRUE(store.save_thread(make_thread("t_a")));
    ASSERT_EQ(store.set_thread_favorite("t_a", true), true);
    struct stat before {};
    ::stat((dir / "index.json").c_str(), &before);
    ASSERT_EQ(store.set_thread_favorite("t_a", true), true);
    struct stat after {};
    ::stat((dir / "index.json").c_str(), &after);
    // A rewritten index is renamed into place as a new file with its own inode number; the same
    // number means that the old file is still there.
    EXPECT_EQ(before.st_ino, after.st_ino);
    // A save keeps the flag the thread file does not hold.
    ASSERT_TRUE(store.save_thread(make_thread("t_a", "Renamed")));
    EXPECT_TRUE(MUST(ThreadIndex::load_or_create(dir)).data().threads.at(0).is_favorite);
}

// An index as earlier versions wrote it: pretty-printed, every change a rewrite.
constexpr std::string_view stored_index = R"({
  "version": 4,
  "threads": [
    {
      "id": "t_old",
      "title": "Old trip",
      "created_at": "2026-12-17T09:00:00Z",
      "updated_at": "2026-12-17T09:30:00Z",
      "message_count": 1,
      "mode": "chat",
      "tags": [],
      "summary": null,
      "has_notes": false,
      "latest_message": "book a ferry",
      "latest_note": null,
      "search_text": "old trip chat book a ferry",
      "is_favorite": true,
      "model": null,
      "total_tokens": null
    }
  ]
})";

// Loads from disk on each call, so the result is what a new process would see: stored rows with
// the journal applied. Id and title are joined to keep the expected lists short.
std::vector<std::pair<std::string, bool>> rows_of(fs::path const& dir)
{
    std::vector<std::pair<std::string, bool>> rows;
    auto index = MUST(ThreadIndex::load_or_create(dir));
    for (auto const& row : index.data().threads)
        rows.emplace_back(row.id + " " + row.title, row.is_favorite);
    return rows;
}

TEST_F(Index, ASaveAppendsItsRowAndLeavesTheStoredIndexAsItIs)
{
    write_text(dir / "index.json", stored_index);
    write_text(dir / "t_old.json", thread_to_json_text(make_thread("t_old", "Old trip")));
    auto renamed = make_thread("t_old", "Old trip renamed");
    // Before the 09:30 of `t_new`, so that row sorts above this one further down.
    renamed.updated_at = at("2026-12-18T08:00:00Z");
    // The first change reads the stored index and writes it with the change.
    ASSERT_TRUE(store.save_thread(renamed));
    using Rows = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(rows_of(dir), (Rows { { "t_old Old trip renamed", true } }));
    // From here the index file is held against this copy: the next save and delete may touch the
    // journal but not the index.
    auto written = read_text(dir / "index.json");
    EXPECT_NE(written.find("\"title\": \"Old trip renamed\""), std::string::npos);
    ASSERT_TRUE(store.save_thread(make_thread("t_new", "New trip")));
    // Deleting an unknown id succeeds, and the rows below show that it changes none of them.
    ASSERT_TRUE(store.delete_thread("t_gone"));

    EXPECT_EQ(read_text(dir / "index.json"), written) << "a save read and rewrote the whole index";
    EXPECT_EQ(rows_of(dir), (Rows { { "t_new New trip", false }, { "t_old Old trip renamed", true } }));
    EXPECT_EQ(ids_of(MUST(ThreadIndex::load_or_create(dir)).search("renamed")), (std::vector<std::string> { "t_old" }));
    ASSERT_TRUE(store.delete_thread("t_new"));
    ASSERT_EQ(store.set_thread_favorite("t_old", false), true);
    EXPECT_EQ(rows_of(dir), (Rows { { "t_old Old trip renamed", false } }));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "index.journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Index, TheJournalIsFoldedInOnceItOutgrowsTheIndex)
{
    // Each save of this thread appends a row with a full search text.
    auto thread = make_thread("t_big", "Big", { text_message("user", std::string(20'000, 'w')) });
    // Keeps `t_big` above `t_small`, which has 09:30, so `rows[0]` and `rows[1]` below are known.
    thread.updated_at = at("2026-12-18T11:00:00Z");
    ASSERT_TRUE(store.save_thread(make_thread("t_small", "Small")));
    ASSERT_EQ(store.set_thread_favorite("t_small", true), true);
    std::uint64_t largest = 0;
    std::uint64_t previous = 0;
    bool folded = false;
    // If the journal never folds, the loop ends after 200 saves and the test fails below, rather
    // than running without end.
    for (int i = 0; i < 200 && !folded; ++i) {
        thread.title = fmt::format("Big {}", i);
        ASSERT_TRUE(store.save_thread(thread));
        auto size = fs::file_size(dir / "index.journal");
        // Appending cannot make a file smaller, so a drop in size is a fold. In the first round
        // `previous` is 0 and no size counts as smaller.
        folded = size < previous;
        largest = std::max(largest, size);
        previous = size;
    }
    ASSERT_TRUE(folded) << "the journal never shrank";
    // The two bounds pin the moment of the fold: the journal has to fill more than half the floor
    // first, and may not pass it.
    EXPECT_GT(largest, thread_index_journal_floor / 2);
    EXPECT_LE(largest, thread_index_journal_floor);
    EXPECT_EQ(std::ranges::count(read_text(dir / "index.journal"), '\n'), 1) << "the fold left changes in the journal";
    auto rows = rows_of(dir);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], (std::pair<std::string, bool> { "t_small Small", true }));
    EXPECT_TRUE(rows[0].first.starts_with("t_big Big "));
    // `substr(6)` cuts the six bytes of "t_big " and leaves the title, such as "Big 12". The loop
    // stopped at the fold, so this is the title of the save that set it off, and that save must be
    // in the index too.
    EXPECT_NE(read_text(dir / "index.json").find(rows[0].first.substr(6)), std::string::npos) << "the fold did not write the rows";
}

TEST_F(Index, ACrashInAnAppendOrAFoldLosesNothing)
{
    ASSERT_TRUE(store.save_thread(make_thread("t_a", "Alpha")));
    ASSERT_TRUE(store.save_thread(make_thread("t_b", "Beta")));
    ASSERT_EQ(store.set_thread_favorite("t_a", true), true);
    ASSERT_TRUE(store.delete_thread("t_b"));
    ASSERT_TRUE(store.save_thread(make_thread("t_b", "Beta again")));
    using Rows = std::vector<std::pair<std::string, bool>>;
    // What the five changes come to: `t_b` was deleted and saved again, so it has its new title,
    // while `t_a` keeps its flag.
    Rows const expected { { "t_a Alpha", true }, { "t_b Beta again", false } };
    ASSERT_EQ(rows_of(dir), expected);
    auto journal = read_text(dir / "index.journal");

    // A crash during an append leaves part of a line: it is not a change.
    write_text(dir / "index.journal", journal + R"({"op":"remove","id":"t_a)");
    // Were the torn line taken for a change, `t_a` would be gone. It has no newline at its end,
    // unlike the bad lines of the next test, which are errors.
    EXPECT_EQ(rows_of(dir), expected);
    // The next append cuts it off and writes a whole line.
    ASSERT_TRUE(store.save_thread(make_thread("t_c", "Gamma")));
    auto appended = read_text(dir / "index.journal");
    // The new change begins right where the whole lines ended: nothing of the torn text stays
    // between them.
    EXPECT_TRUE(appended.starts_with(journal + R"({"op":"upsert","row":{"id":"t_c",)")) << appended;
    EXPECT_TRUE(appended.ends_with("}\n"));
    Rows const with_c { { "t_a Alpha", true }, { "t_b Beta again", false }, { "t_c Gamma", false } };
    EXPECT_EQ(rows_of(dir), with_c);

    // A crash after a fold's rename and before the journal's removal: the
    // journal applies again over an index that holds it.
    MUST(MUST(ThreadIndex::load_or_create(dir)).save());
    EXPECT_EQ(std::ranges::count(read_text(dir / "index.journal"), '\n'), 1);
    EXPECT_EQ(rows_of(dir), with_c);
    // Replaying gives the same rows because a change states a result and not a step: `upsert`
    // carries a whole row, `favorite` a value, `remove` an id. A change such as "toggle" would
    // break this.
    write_text(dir / "index.journal", appended);
    EXPECT_EQ(rows_of(dir), with_c);
}

TEST_F(Index, AJournalLineThatDoesNotParseFailsTheReadAndStaysAsItIs)
{
    ASSERT_TRUE(store.save_thread(make_thread("t_a", "Alpha")));
    auto journal = read_text(dir / "index.journal");
    struct Case {
        std::string line;
        std::string error;
    };
    // In turn: broken JSON, a change that is no object, an unknown `op`, a favourite without its
    // value and a row without its title.
    std::vector<Case> const cases {
        { "{\"op\":\"upsert\"", "line 2: " },
        { "[1]", "line 2: invalid type: sequence, expected a change" },
        { "{\"op\":\"rename\",\"id\":\"t_a\"}", "line 2: unknown change `rename`" },
        { "{\"op\":\"favorite\",\"id\":\"t_a\"}", "line 2: missing field `is_favorite`" },
        { "{\"op\":\"upsert\",\"row\":{\"id\":\"t_x\"}}", "line 2: missing field `title`" },
    };
    for (auto const& c : cases) {
        // The newline marks the line as whole. It cannot be the rest of an interrupted append, so
        // it is reported and not cut off.
        auto broken = journal + c.line + "\n";
        write_text(dir / "index.journal", broken);
        auto loaded = ThreadIndex::load_or_create(dir);
        ASSERT_FALSE(loaded) << c.line;
        EXPECT_THAT(loaded.error().to_string(), ::testing::HasSubstr("Failed to read thread index journal: "));
        EXPECT_THAT(loaded.error().to_string(), ::testing::HasSubstr(c.error)) << c.line;
        EXPECT_EQ(read_text(dir / "index.journal"), broken);
    }
}

// A row's written form, every field set and every optional one absent.
TEST_F(Index, RowsAreWrittenInTheirFixedForm)
{
    auto full = make_thread("t_full", "Full", { text_message("user", "book a train") });
    full.tags = { "travel" };
    full.summary = "A trip";
    full.add_note("remember the passport");
    full.notes.back().created_at = testing::at("2026-12-18T09:10:00Z");
    full.updated_at = testing::at("2026-12-18T09:30:00Z");
    full.total_tokens = TokenUsage { 3, 4 };
    full.model = "m1";
    ASSERT_TRUE(store.save_thread(full));
    // A store of its own keeps each index at one row, which `row_in` relies on.
    auto bare_store = testing::store_in(dir / "bare");
    ASSERT_TRUE(bare_store.save_thread(make_thread("t_bare", "Bare")));
    // Gives the single row as compact text, or the whole index if there is not exactly one, so
    // that a failure shows what was written. `ordered_json` keeps the keys in file order; plain
    // `json` would sort them and hide a wrong order.
    auto row_in = [](fs::path const& folder) {
        auto const written = nlohmann::ordered_json::parse(read_text(folder / "index.json"));
        return written["threads"].size() == 1 ? written["threads"][0].dump() : written.dump();
    };
    // The tokens are the sum 3 + 4. The search text is in lower case, and with one note and one
    // message both phrases stand in it twice.
    EXPECT_EQ(row_in(dir),
        R"({"id":"t_full","title":"Full","created_at":"2026-12-18T09:00:00Z","updated_at":"2026-12-18T09:30:00Z","message_count":1,)"
        R"("mode":"chat","tags":["travel"],"summary":"A trip","has_notes":true,"latest_message":"book a train",)"
        R"("latest_note":"remember the passport","search_text":"full chat travel a trip remember the passport book a train )"
        R"(remember the passport book a train","is_favorite":false,"model":"m1","total_tokens":7})");
    // Absent values are written as null and not left out, so this row has the same keys as the
    // full one.
    EXPECT_EQ(row_in(dir / "bare"),
        R"({"id":"t_bare","title":"Bare","created_at":"2026-12-18T09:00:00Z","updated_at":"2026-12-18T09:30:00Z","message_count":0,)"
        R"("mode":"chat","tags":[],"summary":null,"has_notes":false,"latest_message":null,"latest_note":null,"search_text":"bare chat",)"
        R"("is_favorite":false,"model":null,"total_tokens":null})");
}

// Every field of a journalled row is refused by name, word for word; an
// optional one reads as none when absent or null.
TEST_F(Index, ARowsFieldsAreRefusedByName)
{
    ASSERT_TRUE(store.save_thread(make_thread("t_a", "Alpha")));
    auto journal = read_text(dir / "index.journal");
    // The saved row, as the index holds it, journalled again.
    auto const index = nlohmann::ordered_json::parse(read_text(dir / "index.json"));
    ASSERT_EQ(index["threads"].size(), 1u);
    // A change built from the stored row as it stands, so that a case can fail for its one altered
    // field alone.
    nlohmann::ordered_json const first { { "op", "upsert" }, { "row", index["threads"][0] } };
    using J = nlohmann::ordered_json;
    // A case names a field, its new value or none to take the field out, and the expected error.
    // An empty error means that the line still has to load.
    std::vector<FieldCase> const cases {
        { "id", std::nullopt, "missing field `id`" },
        { "id", J(1), "invalid type: integer, expected a string for `id`" },
        { "title", J(true), "invalid type: boolean, expected a string for `title`" },
        { "created_at", std::nullopt, "missing field `created_at`" },
        { "created_at", J(1), "invalid type: integer, expected a string for `created_at`" },
        { "created_at", J("yesterday"), "invalid date-time for `created_at`: " },
        { "updated_at", J::array(), "invalid type: sequence, expected a string for `updated_at`" },
        { "message_count", std::nullopt, "missing field `message_count`" },
        { "message_count", J(-1), "invalid type: integer, expected u64 for `message_count`" },
        { "message_count", J("2"), "invalid type: string, expected u64 for `message_count`" },
        { "mode", J(nullptr), "invalid type: null, expected a string for `mode`" },
        { "tags", std::nullopt, "missing field `tags`" },
        { "tags", J("a"), "invalid type: string, expected a sequence for `tags`" },
        { "tags", J::array({ 1 }), "invalid type: integer, expected a string for `tags`" },
        { "summary", J(1.5), "invalid type: floating point, expected a string for `summary`" },
        { "summary", std::nullopt, "" },
        { "summary", J(nullptr), "" },
        { "has_notes", std::nullopt, "missing field `has_notes`" },
        { "has_notes", J("no"), "invalid type: string, expected a boolean for `has_notes`" },
        { "latest_message", J::object(), "invalid type: map, expected a string for `latest_message`" },
        { "latest_note", J(2), "invalid type: integer, expected a string for `latest_note`" },
        { "search_text", J(3), "invalid type: integer, expected a string for `search_text`" },
        { "search_text", std::nullopt, "" },
        { "search_text", J(nullptr), "" },
        { "is_favorite", std::nullopt, "missing field `is_favorite`" },
        { "is_favorite", J(0), "invalid type: integer, expected a boolean for `is_favorite`" },
        { "model", J(false), "invalid type: boolean, expected a string for `model`" },
        { "total_tokens", J("7"), "invalid type: string, expected u64 for `total_tokens`" },
        { "total_tokens", J(nullptr), "" },
        { "total_tokens", std::nullopt, "" },
    };
    for (auto const& c : cases) {
        auto line = first;
        // The key must be there already: a misspelt one would add a field instead of changing one,
        // and the case would test nothing.
        ASSERT_TRUE(line["row"].contains(c.key)) << c.key;
        line["row"] = changed_field(line["row"], c);
        auto changed = journal + line.dump() + "\n";
        write_text(dir / "index.journal", changed);
        auto loaded = ThreadIndex::load_or_create(dir);
        if (c.error.empty()) {
            EXPECT_TRUE(loaded) << c.key << ": " << loaded.error().to_string();
            continue;
        }
        ASSERT_FALSE(loaded) << c.key;
        EXPECT_THAT(loaded.error().to_string(), ::testing::HasSubstr("line 2: " + c.error)) << c.key;
    }
    // A row that is no object fails before a field is looked at, and the message names `threads`,
    // not `row`.
    write_text(dir / "index.journal", journal + R"({"op":"upsert","row":7})" + "\n");
    auto loaded = ThreadIndex::load_or_create(dir);
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().to_string(), ::testing::HasSubstr("line 2: invalid type: integer, expected struct ThreadSummary for `threads`"));
}

TEST_F(Index, AWriterKilledAnywhereInASaveLeavesEverySavedRowReadable)
{
    // Each round a forked writer saves until it is killed; the kill lands
    // wherever its next save is (the thread file, the journal's append, a
    // fold). Every save that returned is listed and the index still reads.
    auto make = [](int round, int i) {
        // Depends on its arguments alone, so the parent can work out the ids the child saved:
        // round 3, save 7 is `t_r03_007`. The 20,000-byte text makes large rows, so that the
        // journal fills and folds within few saves.
        return make_thread(fmt::format("t_r{:02}_{:03}", round, i), fmt::format("Round {} save {}", round, i),
            { text_message("user", std::string(20'000, char('a' + i % 26))) });
    };
    // Kept over all rounds, so a later fold that drops an older row is caught as well.
    std::vector<std::string> acknowledged;
    for (int round = 0; round < 20; ++round) {
        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        int acknowledged_now = 0;
        palavo::testing::run_in_child(
            [&] {
                ::close(channel[0]);
                // Its own id first, then one byte a save.
                pid_t self = ::getpid();
                if (::write(channel[1], &self, sizeof self) != sizeof self)
                    return 1;
                for (int i = 0;; ++i) {
                    char byte = 1;
                    // The byte goes out after the save has returned, so a byte in the pipe stands
                    // for a finished save. In the other order a save cut off by the kill would
                    // count as done.
                    if (!store.save_thread(make(round, i)) || ::write(channel[1], &byte, 1) != 1)
                        return 1;
                }
            },
            [&] {
                ::close(channel[1]);
                // Without an id there is nothing to kill, and `kill` with 0 would signal this
                // test's own process group, hence the early return.
                pid_t writer = 0;
                if (::read(channel[0], &writer, sizeof writer) != sizeof writer)
                    return;
                char byte = 0;
                // The parent has closed its write end, so if the writer dies early `read` returns
                // 0 and the loop ends instead of waiting. The count is tested first: round 8 stops
                // after 1 + 8 % 6 = 3 saves without asking for a fourth byte.
                while (acknowledged_now < 1 + round % 6 && ::read(channel[0], &byte, 1) == 1)
                    acknowledged.push_back(make(round, acknowledged_now++).id);
                ::kill(writer, SIGKILL);
            });
        ::close(channel[0]);
        ASSERT_EQ(acknowledged_now, 1 + round % 6) << "the writer failed in round " << round;
        auto index = ThreadIndex::load_or_create(dir);
        ASSERT_TRUE(index) << index.error().to_string();
        std::set<std::string> listed;
        for (auto const& row : index->data().threads)
            listed.insert(row.id);
        // Checked in this direction alone: the writer may have finished a save that was not yet
        // counted, so extra rows are no error.
        for (auto const& id : acknowledged)
            ASSERT_TRUE(listed.contains(id)) << id << " is missing after round " << round;
    }
    // The journal was folded at least once on the way.
    EXPECT_LT(fs::file_size(dir / "index.journal"), thread_index_journal_floor);
    // Once the journal is in use, rows reach `index.json` through a fold, so a file of more than
    // 65,536 bytes shows that one took place.
    EXPECT_GT(fs::file_size(dir / "index.json"), 64u * 1024);
}

} // namespace
} // namespace palavo::agent
