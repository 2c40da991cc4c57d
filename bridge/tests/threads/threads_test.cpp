/*
 * Runs the thread store and transcript history behind PalavoThreads against real files under a
 * temporary home. The fixture supplies that home and a saved two-message thread, which the export
 * and listing tests then read, rename, export, search and delete through the same object. The
 * history test takes one transcript through read, edit, refused stale edit and undo, passing on
 * the revision that each step returns. Free functions for flattening message text and saving
 * pasted data are checked by the results and files they give. Expected names and times are exact,
 * so the tests fix the date, the time and the time zone themselves.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include <palavo/agent/thread.h>
#include <palavo/agent/thread_store.h>
#include <palavo/base/fs.h>
#include <palavo/testing/testing.h>

#include "threads/threads.h"
#include "../own_home.h"
#include "../wire_golden.h"

namespace palavo::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using palavo::testing::ScopedEnv;

// Base classes are constructed before members, so the OwnHome part is in place before `threads` is
// built. Keep it a base, or declare it ahead of `threads`, if this is rearranged.
class ThreadsObject : public ::testing::Test, protected testing::OwnHome {
protected:
    PalavoThreads threads;

    // Writes a thread straight through ThreadStore, bypassing PalavoThreads, and returns its id.
    // It uses EXPECT because the ASSERT macros return without a value and so cannot be used in a
    // function that returns a string.
    std::string save_thread(std::string title = "Release planning")
    {
        auto store = agent::ThreadStore::create();
        EXPECT_TRUE(store) << store.error().to_string();
        agent::Thread thread;
        thread.id = agent::ThreadStore::generate_id();
        thread.created_at = thread.updated_at = std::chrono::system_clock::now();
        thread.title = std::move(title);
        thread.mode = "chat";
        thread.provider = "anthropic";
        thread.model = "model-a";
        thread.total_tokens = agent::TokenUsage { .input = 120, .output = 45 };
        // Tests rely on this order and wording: the user's question is message 0 and the answer
        // "Friday." is message 1.
        thread.messages.push_back({ "user", { json { { "type", "text" }, { "text", "When do we ship?" } } }, thread.created_at, std::nullopt });
        thread.messages.push_back({ "assistant", { json { { "type", "text" }, { "text", "Friday." } } }, thread.created_at, std::nullopt });
        auto saved = store->save_thread(thread);
        EXPECT_TRUE(saved) << saved.error().to_string();
        return thread.id;
    }
};

TEST(ThreadsWireRecords, WrittenFormsAreTheGoldens)
{
    using wire_goldens::golden;
    // The filter mixes set and unset values: two strings, one true and one false. In the thread
    // the summary is nullopt while the token total is present, so both states of an optional field
    // are covered.
    wire_goldens::expect_goldens({
        golden("thread filter", PlThreadFilter { "agent", true, false, "work" }, "01000000056167656e7401000100000004776f726b"),
        golden("token usage", PlTokenUsage { .input = 3, .output = 4 }, "00000000000000030000000000000004"),
        golden("thread",
            PlThread { .id = "t", .created_at_ms = 1, .updated_at_ms = 2, .title = "T", .mode = "m", .tags = {}, .notes = {},
                .messages = {}, .summary = std::nullopt, .total_tokens = PlTokenUsage { .input = 3, .output = 4 },
                .provider = "p", .model = "x" },
            "000000017400000000000000010000000000000002000000015400000001"
            "6d000000000000000000000000000100000000000000030000000000000004000000017000000001"
            "78"),
        golden("bus conversation search",
            PlBusConversationSearchResponse { .results = { { .conversation_id = "c", .last_activity = "d" } },
                .complete = false,
                .error_count = 2 },
            "00000001000000016300000001640000000002"),
    });
}

TEST_F(ThreadsObject, ExportsNeverReplaceAnExistingFileOfTheSameSecond)
{
    auto id = save_thread();
    // A fixed time makes the path predictable: the date gives the folder 2026-03-04 and 14:25:30
    // gives the prefix 142530.
    state::LocalDateTime at { 2026, 3, 4, 14, 25, 30 };
    auto first = threads.export_thread_markdown_at(id, false, at);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(fs::path(*first).filename(), "142530_chat.md");
    EXPECT_EQ(fs::path(*first).parent_path(), dir.path() / "transcriptions" / "2026-03-04");
    // Same thread, same second: the first file stays and the new one gets the suffix _1.
    auto second = threads.export_thread_markdown_at(id, false, at);
    ASSERT_TRUE(second);
    EXPECT_EQ(fs::path(*second).filename(), "142530_chat_1.md");

    // The assistant-only export has its own stem, chat-assistant, so it does not collide with the
    // two files above and needs no suffix. Its text must hold the answer and leave out the
    // question.
    auto assistant = threads.export_thread_markdown_at(id, true, at);
    ASSERT_TRUE(assistant);
    EXPECT_EQ(fs::path(*assistant).filename(), "142530_chat-assistant.md");
    auto text = read_file_bounded(*assistant, 1 << 20);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Friday."), std::string::npos);
    EXPECT_EQ(text->find("When do we ship?"), std::string::npos);

    // Names taken by someone else keep their content.
    auto day = dir.path() / "transcriptions" / "2026-03-04";
    // The plain name and the first two suffixes are occupied, so the export has to go on counting
    // to _3.
    for (auto name : { "101010_chat.md", "101010_chat_1.md", "101010_chat_2.md" })
        ASSERT_TRUE(write_new_file(day / name, "mine"));
    auto third = threads.export_thread_markdown_at(id, false, { 2026, 3, 4, 10, 10, 10 });
    ASSERT_TRUE(third);
    EXPECT_EQ(fs::path(*third).filename(), "101010_chat_3.md");
    // A failed read becomes an empty string, which differs from "mine" and so fails the check too.
    for (auto name : { "101010_chat.md", "101010_chat_1.md", "101010_chat_2.md" })
        EXPECT_EQ(read_file_bounded(day / name, 64).value_or(""), "mine");
}

TEST_F(ThreadsObject, TitlesFavouritesAndListing)
{
    auto id = save_thread();
    // Renaming an unknown id is not an error: the result is a successful false. The raw load that
    // follows checks that the rename did not create a thread under that id.
    EXPECT_EQ(threads.rename_thread("t_2026-01-01_zzzzzz", "Nope"), PlResult<bool>(false));
    auto store = agent::ThreadStore::create();
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->load_thread_raw("t_2026-01-01_zzzzzz"));

    EXPECT_EQ(threads.rename_thread(id, "Mine"), PlResult<bool>(true));
    // A title set by hand wins: after the rename a generated title is declined with false, and the
    // load below still finds "Mine".
    EXPECT_EQ(threads.set_generated_title(id, "Generated"), PlResult<bool>(false));
    auto loaded = threads.load_thread(id);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->title, "Mine");
    EXPECT_EQ(loaded->total_tokens, (PlTokenUsage { .input = 120, .output = 45 }));
    ASSERT_EQ(loaded->messages.size(), 2u);
    EXPECT_EQ(loaded->messages[1].text, "Friday.");
    // Both sides are parsed before comparing, so key order and spacing in the stored JSON do not
    // matter.
    EXPECT_EQ(json::parse(loaded->messages[1].raw_json), json::parse(R"([{"text":"Friday.","type":"text"}])"));

    EXPECT_EQ(threads.set_thread_favorite(id, true), PlResult<bool>(true));
    auto favourites = threads.list_threads(PlThreadFilter { std::nullopt, true, false, std::nullopt });
    ASSERT_TRUE(favourites) << favourites.error().display();
    ASSERT_EQ(favourites->size(), 1u);
    EXPECT_TRUE((*favourites)[0].is_favorite);
    EXPECT_EQ((*favourites)[0].message_count, 2u);
    // The title is now "Mine", so the match has to come from the message "Friday.", and the
    // lower-case query shows that case is ignored.
    auto found = threads.search_threads("friday");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1u);

    ASSERT_TRUE(threads.delete_thread(id));
    auto after = threads.list_threads(std::nullopt);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    // After deletion, loading the id fails with the Agent kind of error, whereas listing simply
    // gives an empty result.
    auto missing = threads.load_thread(id);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(std::holds_alternative<PlError::Agent>(missing.error().value));
}

TEST(FlattenMessageText, WalksToolResultsAndSkipsImages)
{
    struct Case {
        char const* content;
        char const* text;
    };
    // The first case reaches text nested inside a tool result and trims "  build ok \n" to "build
    // ok". In the third, " a " and "b" are kept with two newlines between them, while the "no"
    // inside the tool_use input must not appear.
    for (auto const& c : std::initializer_list<Case> {
             { R"([{"type":"tool_result","content":[{"type":"text","text":"  build ok \n"}]}])", "build ok" },
             { R"([{"type":"image","source":{"path":"/x.png"}}])", "" },
             { R"([{"type":"text","text":" a "},"  ",{"type":"output_text","text":"b"},{"type":"tool_use","input":{"text":"no"}}])",
                 "a\n\nb" },
         }) {
        auto value = json::parse(c.content);
        std::vector<json> blocks(value.begin(), value.end());
        EXPECT_EQ(flatten_message_text(blocks), c.text) << c.content;
    }
}

TEST_F(ThreadsObject, HistoryReadsAndNavigation)
{
    auto missing = threads.read_history_text((dir.path() / "nothing.txt").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(std::holds_alternative<PlError::Config>(missing.error().value));

    auto day = dir.path() / "transcriptions" / "2026-03-04";
    fs::create_directories(day);
    // The history listing at the end expects the kind Raw for this file. The prefix 101010 agrees
    // with the local time given to the file further down.
    auto transcript = (day / "101010_hello-there_raw.txt").string();
    ASSERT_TRUE(write_new_file(transcript, "hello there"));
    EXPECT_EQ(threads.read_history_text(transcript), PlResult<std::string>("hello there"));

    // A transcript that was never edited still has a document: one version at step 0, with cursor
    // and revision both 0.
    auto original = threads.history_document(transcript);
    ASSERT_TRUE(original) << original.error().display();
    ASSERT_EQ(original->versions.size(), 1u);
    EXPECT_EQ(original->versions[0].step, 0u);
    EXPECT_EQ(original->provenance, "original");
    EXPECT_EQ(original->cursor, 0u);
    EXPECT_EQ(original->revision, 0u);

    // The arguments after the path are the revision the caller last saw and the step to go to.
    // Revision 0 is current, so the refusal is about step 1, which does not exist yet.
    auto beyond = threads.navigate_history_revision(transcript, 0, 1);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), PlError::recording("Selected transcript version is not in this transcript's history"));

    auto edited = threads.commit_history_revision(transcript, 0, "Hello there.", { PlArchiveRevisionKind::UserEdit {} }, std::nullopt);
    ASSERT_TRUE(edited) << edited.error().display();
    EXPECT_EQ(edited->versions.size(), 2u);
    EXPECT_EQ(edited->rendered_text, "Hello there.");
    EXPECT_EQ(edited->cursor, 1u);
    // Revision 0 was current for the first edit, but that edit moved the document on. Reusing it
    // must fail, so that a caller with an old view cannot overwrite newer text.
    auto stale = threads.commit_history_revision(transcript, 0, "Other", { PlArchiveRevisionKind::UserEdit {} }, std::nullopt);
    ASSERT_FALSE(stale);
    EXPECT_TRUE(std::holds_alternative<PlError::Recording>(stale.error().value));

    // Undo passes the revision returned by the edit, not a literal, and goes back to step 0. The
    // file on disk must then hold the original words again, not just the returned document.
    auto undone = threads.navigate_history_revision(transcript, edited->revision, 0);
    ASSERT_TRUE(undone) << undone.error().display();
    EXPECT_EQ(undone->cursor, 0u);
    EXPECT_EQ(undone->rendered_text, "hello there");
    EXPECT_EQ(read_file_bounded(transcript, 64).value_or(""), "hello there");

    // The entry's local wall-clock time counted as if it were UTC: under
    // UTC+2, 08:10:10 UTC reads as 10:10:10.
    ScopedEnv zone { "TZ", "EET-2" };
    ::tzset();
    // Access and modification time are both set. The expected stamp is this value plus two hours,
    // in milliseconds: (1772611810 + 7200) * 1000 = 1772619010000.
    timespec times[2] { { 1772611810, 0 }, { 1772611810, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, transcript.c_str(), times, 0), 0);
    auto history = threads.recent_history(10);
    // The edit and the undo leave one history entry for the transcript, not one per version.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].path, transcript);
    EXPECT_EQ(history[0].kind, PlTranscriptKind { PlTranscriptKind::Raw {} });
    // 2026-03-04 10:10:10 counted as UTC.
    EXPECT_EQ(history[0].timestamp_ms, 1772619010000u);
}

TEST_F(ThreadsObject, PastedAttachmentsAreBoundedAndStoredOnce)
{
    auto empty = save_pasted_attachment({}, "notes.txt");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), PlError::recording("Pasted attachment must contain 1..=50 MiB of data"));

    std::vector<std::uint8_t> bytes { 'a', 'b', 'c' };
    auto first = save_pasted_attachment(bytes, "notes.txt");
    auto second = save_pasted_attachment(bytes, "notes.txt");
    ASSERT_TRUE(first) << first.error().display();
    // The same bytes under the same name give the same path, and the folder count below confirms
    // that no second copy was written.
    EXPECT_EQ(first, second);
    struct stat info {};
    ASSERT_EQ(::stat(first->c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Counted before the image is saved, so the image cannot affect the number.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(*first).parent_path()), fs::directory_iterator()), 1);

    auto image = save_pasted_image(bytes);
    ASSERT_TRUE(image) << image.error().display();
    EXPECT_TRUE(fs::path(*image).is_absolute());
    EXPECT_EQ(save_pasted_image(bytes), image);
}

} // namespace
} // namespace palavo::bridge
