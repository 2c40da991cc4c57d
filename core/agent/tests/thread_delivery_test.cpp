/*
 * Exercises thread delivery and consultation state against a thread store in a temporary folder.
 * Each test builds a gateway over its own TempDir, calls it, and checks the results together with
 * the stored threads or raw files, including those that must stay untouched. Successful deliveries
 * all go to thread t_1, so within a test the later steps depend on the state left by the earlier
 * ones.
 */
#include <palavo/agent/thread_delivery.h>
#include <palavo/base/fs.h>
#include <palavo/testing/testing.h>

#include <set>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "thread_test_support.h"

namespace palavo::agent {
namespace {

using ::testing::HasSubstr;

ThreadDeliveryRequest request_of(std::vector<ThreadMessage> messages, std::string mode = "chat",
    ThreadDeliverySource source = ThreadDeliverySource::Composer)
{
    // The braces fill the request by position, so this order must follow the declaration of
    // ThreadDeliveryRequest. The fixed thread id is what lets repeated calls in one test update
    // the same thread.
    return { "t_1", std::move(messages), "openai", "gpt", std::move(mode), { "agent" }, at("2026-12-18T11:00:00Z"), source };
}

TEST(ThreadDelivery, CreatesOnceReplacesMessagesAndReportsTheFirstExchange)
{
    TempDir dir;
    ThreadDeliveryGateway gateway(testing::store_in(dir.path()));
    auto user = text_message("user", "Plan the deploy\nof the staging server");
    auto first = MUST(gateway.deliver(request_of({ user })));
    EXPECT_TRUE(first.created);
    EXPECT_FALSE(first.first_exchange);
    EXPECT_FALSE(first.title_eligible);
    // Sending the same list again replaces the stored messages instead of appending, so the count
    // stays at 1.
    auto again = MUST(gateway.deliver(request_of({ user })));
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.message_count, 1u);

    // This is 306 characters: 300 letters, two spaces and "tail". The summary checked below is its
    // first 240, so the cut falls inside the run of letters.
    auto answer = text_message("assistant", std::string(300, 'a') + "  tail");
    auto exchange = MUST(gateway.deliver(request_of({ user, answer })));
    EXPECT_TRUE(exchange.first_exchange);
    EXPECT_TRUE(exchange.title_eligible);
    auto thread = MUST(gateway.store().load_thread_raw("t_1"));
    EXPECT_EQ(thread.messages.size(), 2u);
    // Only the first line of the user's text becomes the title.
    EXPECT_EQ(thread.title, "Plan the deploy");
    EXPECT_EQ(thread.summary, std::string(240, 'a'));
    EXPECT_EQ(thread.created_at, at("2026-12-18T11:00:00Z"));
    EXPECT_EQ(thread.tags, std::vector<std::string> { "agent" });

    // first_exchange marks the delivery that brings the first answer, not the mere presence of
    // one, so a repeat must report false.
    auto repeat = MUST(gateway.deliver(request_of({ user, answer })));
    EXPECT_FALSE(repeat.first_exchange) << "the exchange was already there";
    EXPECT_EQ(MUST(gateway.store().load_thread_raw("t_1")).messages.size(), 2u);
}

TEST(ThreadDelivery, AVezConsultationThreadIsNeverRewrittenByAnotherMode)
{
    TempDir dir;
    ThreadDeliveryGateway gateway(testing::store_in(dir.path()));
    MUST(gateway.deliver(request_of({ text_message("user", "consult") }, "max", ThreadDeliverySource::MaxConsultation)));
    auto path = MUST(gateway.store().thread_path("t_1"));
    // Comparing the whole file text also catches a refused delivery that changes only a timestamp
    // or other metadata.
    auto const before = read_text(path);
    auto refused = gateway.deliver(request_of({ text_message("user", "voice") }, "voice", ThreadDeliverySource::VoiceAssistive));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Vez consultation t_1 cannot be rewritten as voice by voice-assistive");
    EXPECT_EQ(read_text(path), before);
    // Used as part of a file name, this id would climb out of the store folder.
    EXPECT_FALSE(gateway.deliver([] { auto r = request_of({}); r.thread_id = "../x"; return r; }()));
}

TEST(ThreadDelivery, TitlesSkipHeadingsAndInstructionLines)
{
    TempDir dir;
    ThreadDeliveryGateway gateway(testing::store_in(dir.path()));
    // The text is a single line of 108 characters that looks like an instruction. With no other
    // line to choose, the title falls back to that line, cut to 72: the 8-character prefix and 64
    // letters.
    std::string long_system = "System: " + std::string(100, 'q');
    struct Case {
        std::string text;
        std::string title;
    };
    // The first three rows skip a capitals heading, a line that opens as an instruction in Polish,
    // and an "Instruction:" line. Runs of spaces and tabs shrink to one space, digits without
    // letters still make a title, and blank text gets the default.
    for (auto const& c : std::vector<Case> {
             { "DEPLOY NOTES\n  check   the\tlogs  ", "check the logs" },
             { "JESTEŚ AGENTEM ktory\nzrób kopię", "zrób kopię" },
             { "Instruction: be brief\n123 456", "123 456" },
             { long_system, long_system.substr(0, 72) },
             { "   ", "Palavo Agent Chat" },
         }) {
        SCOPED_TRACE(c.text);
        // Every case rewrites t_1, so this also shows that a title not marked as custom is derived
        // again on each delivery.
        MUST(gateway.deliver(request_of({ text_message("user", c.text), text_message("assistant", "ok") })));
        EXPECT_EQ(MUST(gateway.store().load_thread_raw("t_1")).title, c.title);
    }
    // Once title_is_custom is stored, a delivery keeps the title even though the user's text has
    // changed.
    auto thread = MUST(gateway.store().load_thread_raw("t_1"));
    thread.title = "Mine";
    thread.title_is_custom = true;
    MUST(gateway.store().save_thread(thread));
    auto receipt = MUST(gateway.deliver(request_of({ text_message("user", "other") })));
    EXPECT_FALSE(receipt.title_eligible);
    EXPECT_EQ(MUST(gateway.store().load_thread_raw("t_1")).title, "Mine");
}

TEST(ConsultationSelection, IsCreatedOnceAndResetOnlyWhenCurrentAndUnowned)
{
    TempDir dir;
    ThreadDeliveryGateway gateway(testing::store_in(dir.path()));
    // Inspecting must not create anything. The entry count is compared with its earlier value, not
    // with zero, so whatever setting up the gateway left in the folder does not matter.
    auto const before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator {});
    EXPECT_FALSE(MUST(gateway.inspect_selected_max_consultation()));
    EXPECT_FALSE(fs::exists(dir.path() / "consultations"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator {}), before);

    auto id = MUST(gateway.selected_max_consultation_id());
    auto current = dir.path() / "consultations" / "selection" / "current.json";
    struct stat st {};
    ASSERT_EQ(::stat(current.c_str(), &st), 0);
    // Only the file's owner may read or write the selection.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Doubled braces are fmt's escape for literal ones, so an id of abc would give
    // {"thread_id":"abc"}.
    EXPECT_EQ(read_text(current), fmt::format(R"({{"thread_id":"{}"}})", id));
    EXPECT_EQ(MUST(gateway.selected_max_consultation_id()), id);

    auto snapshot = MUST(gateway.inspect_selected_max_consultation());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->consultation_id, id);
    EXPECT_TRUE(snapshot->inputs.empty());

    // The caller passes the id it believes is selected. A mismatch means the selection moved on,
    // and the reset is refused rather than dropping a consultation the caller does not know about.
    auto stale = gateway.begin_new_max_consultation("t_other");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().to_string(), "Vez consultation selection changed; refusing stale reset");
    {
        // Both locks are held until this block ends, which is why the same reset can succeed after
        // it.
        auto owner = MUST(exclusive_owner(dir.path() / "consultations" / fmt::format("{}.lock", id)));
        auto held = gateway.begin_new_max_consultation(id);
        ASSERT_FALSE(held);
        EXPECT_THAT(held.error().to_string(), HasSubstr("consultation already owned or lock unavailable: "));
        // This thread holds the lock itself, so a call that waited for it would hang the test.
        auto selection_owner = MUST(exclusive_owner(current.parent_path() / "owner.lock"));
        EXPECT_FALSE(gateway.selected_max_consultation_id()) << "the selection lock is not waited for";
    }
    // Neither the stale reset nor the one blocked by the lock may have changed the selection.
    EXPECT_EQ(read_text(current), fmt::format(R"({{"thread_id":"{}"}})", id));
    auto fresh = MUST(gateway.begin_new_max_consultation(id));
    EXPECT_NE(fresh, id);
    EXPECT_EQ(MUST(gateway.selected_max_consultation_id()), fresh);

    // A selection whose id contains a slash makes the call fail. The file must stay as it is, not
    // be overwritten with a newly made id.
    fs::remove(current);
    MUST(write_new_file(current, R"({"thread_id":"a/b"})"));
    EXPECT_FALSE(gateway.selected_max_consultation_id());
    EXPECT_EQ(read_text(current), R"({"thread_id":"a/b"})");
}

TEST(ConsultationRecoveryNotes, EveryDroppedTextIsNotedInTheThread)
{
    TempDir dir;
    ThreadDeliveryGateway gateway(testing::store_in(dir.path()));
    // The middle entry has an empty text, so these three entries give two notes when at least one
    // other text can be quoted.
    ConsultationRecovery recovery { { { "t1", "deploy the staging server" }, { "t2", "" }, { "t3", "then tell me" } }, "restart", "t1" };
    MUST(gateway.record_consultation_recovery("t_1", recovery));
    EXPECT_FALSE(fs::exists(dir.path() / "t_1.json")) << "no thread, nothing written";

    MUST(gateway.deliver(request_of({ text_message("user", "consult") }, "max", ThreadDeliverySource::MaxConsultation)));
    MUST(gateway.record_consultation_recovery("t_1", recovery));
    auto notes = MUST(gateway.store().load_thread_raw("t_1")).notes;
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].text, "An earlier Vez instruction was interrupted before it finished and was not repeated: \"deploy the staging server\"");
    EXPECT_EQ(notes[1].text, "An earlier Vez instruction was interrupted before it finished and was not repeated: \"then tell me\"");

    // With no text to quote at all, one general note is still added. It joins the two earlier
    // ones, which makes three.
    MUST(gateway.record_consultation_recovery("t_1", { { { "t4", "" } }, "restart", std::nullopt }));
    notes = MUST(gateway.store().load_thread_raw("t_1")).notes;
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[2].text, "An earlier Vez instruction was interrupted before it finished and was not repeated.");
}

TEST(ConsultationRecoveryContext, FindsTheThreeNewestRelatedThreadsByTheLatestLongWords)
{
    TempDir dir;
    ThreadDeliveryGateway gateway(testing::store_in(dir.path()));
    auto user = [](std::string text) { return Message { Role::User, { ContentBlock::text(std::move(text)) }, std::nullopt }; };
    // No word here is longer than three letters, so there is nothing to search for and the result
    // is empty without an error.
    std::vector<Message> short_words { user("ok go now, yes"), user("(a) b c") };
    EXPECT_FALSE(MUST(gateway.consultation_recovery_context("t_own", short_words)));
    EXPECT_FALSE(fs::exists(dir.path() / "index.json")) << "the index is not opened without a query";

    // Saves straight to the store because a delivery would derive the summary itself, while these
    // cases need exact summaries and times.
    auto save = [&](std::string id, std::string time, std::optional<std::string> summary, std::string text) {
        auto thread = testing::make_thread(std::move(id), "Ops", { text_message("user", std::move(text)) });
        thread.updated_at = at(time);
        thread.summary = std::move(summary);
        MUST(gateway.store().save_thread(thread));
    };
    save("t_own", "2026-12-18T12:00:00Z", "own", "deploy the staging server");
    save("t_a", "2026-12-18T10:00:00.5Z", std::string(400, 's'), "deploy staging server now");
    save("t_b", "2026-12-18T10:00:01Z", std::nullopt, "deploy to the staging server");
    save("t_c", "2026-12-18T09:00:00Z", "", "deploy staging server");
    save("t_d", "2026-12-18T08:00:00Z", "old", "deploy staging server");
    save("t_e", "2026-12-18T07:00:00Z", "older", "deploy staging server");
    save("t_x", "2026-12-18T13:00:00Z", "other", "deploy lunch");

    // The last user message has only short words and the assistant's is not used, so the query
    // comes from the first message, with its punctuation stripped. t_a is found although it lacks
    // "please", but t_x, the newest, is not, as it shares only "deploy".
    std::vector<Message> history { user("(deploy) the staging server, please"), { Role::Assistant, { ContentBlock::text("sure thing") }, std::nullopt },
        user("ok go now") };
    auto context = MUST(gateway.consultation_recovery_context("t_own", history));
    ASSERT_TRUE(context);
    // Newest first: t_b, t_a, t_c. t_own is left out as the consultation's own thread, and t_d and
    // t_e fall past the limit of three. t_b has no summary, so its message text is the excerpt;
    // t_a's 400 characters are cut to 320; t_c's summary is present but empty and is kept that
    // way.
    EXPECT_EQ(*context,
        R"([{"excerpt":"deploy to the staging server","thread_id":"t_b","updated_at":"2026-12-18T10:00:01+00:00"},)"
        R"({"excerpt":")" + std::string(320, 's') + R"(","thread_id":"t_a","updated_at":"2026-12-18T10:00:00.500+00:00"},)"
        R"({"excerpt":"","thread_id":"t_c","updated_at":"2026-12-18T09:00:00+00:00"}])");
    EXPECT_FALSE(MUST(gateway.consultation_recovery_context("t_x", { user("deploy lunch") })))
        << "the only hit is the consultation's own thread";
}

} // namespace
} // namespace palavo::agent
