/*
 * Checks the titles made for threads and the probe that tries out the formatting lane. A title is
 * requested from the provider and its reply is cleaned by sanitize_thread_title, which the first
 * test covers alone. The probe sends a sample through the lane and reports the status, output,
 * failure and reasoning it met. Where the server holds a reply back, release() is called after the
 * result is in, so that the time limit and not the server ends the wait.
 */
#include "lane_fixture.h"

#include <palavo/ai_formatting/thread_titles.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace palavo::llm {
namespace {

TEST(ThreadTitles, SanitizerTable)
{
    struct Case {
        std::string_view raw;
        std::optional<std::string> title;
    };
    std::string hundred(100, 'a');
    // The letter takes two bytes in UTF-8, so this string has 200 bytes. Its first 72 characters
    // take 72 * 2 = 144 bytes, where a cut by bytes would leave 36 letters.
    std::string hundred_wide;
    for (int i = 0; i < 100; ++i)
        hundred_wide += "ż";
    // A list marker goes first, then the emphasis or quotes around the rest: "1. **Budget review
    // plan**" loses its number and then its asterisks. One layer of quotes is removed, so the
    // inner pair of the twice quoted title stays. A marker with no text behind it is kept as the
    // title, while a title with nothing left becomes nullopt.
    Case const cases[] = {
        { "1. **Budget review plan**", "Budget review plan" },
        { "- “Weekend trip ideas”", "Weekend trip ideas" },
        { "12) Notes", "Notes" },
        { "\"\"", std::nullopt },
        { "-", "-" },
        { "  \n ", std::nullopt },
        { "* \"'Quoted twice'\"", "'Quoted twice'" },
        { "„Polskie notatki”", "Polskie notatki" },
        { "Plain   spaced\ttitle", "Plain spaced title" },
        { hundred, std::string(72, 'a') },
        // Cut after 72 characters, not bytes.
        { hundred_wide, hundred_wide.substr(0, 72 * 2) },
    };
    for (auto const& c : cases)
        EXPECT_EQ(sanitize_thread_title(c.raw), c.title) << c.raw;
}

TEST(ThreadTitles, RequestBodiesAndErrors)
{
    LaneFixture fixture;
    // The replies are used in order by the Responses title, the Messages title and the failing
    // one. The blank talk at the end has no reply because it must not send a request.
    fixture.server.enqueue(Reply::json(200, R"({"id":"r","output":[{"type":"message","content":[{"type":"output_text","text":"1. **Trip plan**"}]}]})"));
    fixture.server.enqueue(Reply::json(200, anthropic_reply("Trip plan")));
    fixture.server.enqueue(Reply::json(401, fmt::format("bad key {}", test_secret)));
    auto responses = fixture.snapshot();
    auto title = run(generate_thread_title(*responses, "we talked about a trip", fixture.services));
    ASSERT_TRUE(title) << title.error().to_string();
    // The reply was "1. **Trip plan**", so generated titles do pass through the sanitizer.
    EXPECT_EQ(*title, "Trip plan");
    auto body = nlohmann::json::parse(fixture.server.requests()[0].body);
    EXPECT_EQ(body["max_output_tokens"], 24);
    EXPECT_EQ(body["instructions"], thread_title_prompt);
    // These are fields that a formatting request can carry; a title request has to leave each of
    // them out.
    for (auto key : { "stream", "store", "reasoning", "temperature", "previous_response_id" })
        EXPECT_FALSE(body.contains(key)) << key;

    auto messages = fixture.snapshot({ .wire = WireFamily::AnthropicMessages, .model = "claude-sonnet-4" });
    auto anthropic = run(generate_thread_title(*messages, "we talked about a trip", fixture.services));
    ASSERT_TRUE(anthropic);
    auto anthropic_body = nlohmann::json::parse(fixture.server.requests()[1].body);
    EXPECT_EQ(anthropic_body["max_tokens"], 24);
    EXPECT_EQ(anthropic_body["system"], thread_title_prompt);
    EXPECT_FALSE(anthropic_body.contains("temperature"));

    auto failed = run(generate_thread_title(*responses, "again", fixture.services));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Thread title HTTP 401 Unauthorized - bad key [redacted]");
    EXPECT_FALSE(log_lines().mentions(test_secret));

    // Blank talk is no error: the call succeeds with an empty optional, and the request count
    // stays at the three made above.
    auto blank = run(generate_thread_title(*responses, "  ", fixture.services));
    ASSERT_TRUE(blank);
    EXPECT_FALSE(*blank);
    EXPECT_EQ(fixture.server.request_count(), 3u);
}

TEST(ThreadTitles, AccountLaneWithoutKeyAndSlowProvider)
{
    LaneFixture fixture;
    auto account = fixture.snapshot({ .with_key = false, .account = true });
    // The lane is refused when the provider is resolved, before there is anything to send: a
    // signed-in account does not replace the API key here.
    auto refused = resolve_thread_title_provider(account->formatting_lane);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
        "Thread titles need a stored API key on the formatting lane; the signed-in Lane Test account serves formatting only");

    fixture.server.set_fallback(Reply::silent());
    // The snapshot is a temporary that is gone after this statement, so the resolved provider must
    // own its data and not point into the lane.
    auto provider = resolve_thread_title_provider(fixture.snapshot()->formatting_lane);
    ASSERT_TRUE(provider);
    // The server never answers, so the 100ms limit passed here is what ends the call and keeps the
    // test short.
    auto slow = run(generate_thread_title_with_provider(*provider, "talk", fixture.services, 100ms));
    fixture.server.release();
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().to_string(), "Thread title request timed out after 8 seconds");
}

TEST(FormattingProbe, Outcomes)
{
    LaneFixture fixture;
    // Under this policy the probe makes no request. With no sample given it takes the built-in one
    // and returns it unchanged as the output.
    auto skipped = run(probe_formatting(fixture.snapshot({ .policy = config::FormattingPolicy::Vez }), std::nullopt, std::nullopt, fixture.services));
    EXPECT_EQ(as_str(skipped.status), "skipped");
    EXPECT_EQ(skipped.input, builtin_probe_sample);
    EXPECT_EQ(skipped.output, skipped.input);
    EXPECT_EQ(skipped.elapsed, 0ms);
    EXPECT_EQ(fixture.server.request_count(), 0u);
    EXPECT_EQ(skipped.endpoint_host, "127.0.0.1");
    EXPECT_EQ(skipped.credential_source, "api_key_or_key_optional");
    // The bound is the load time that the fixture writes into its snapshots, so a probe that
    // copied that value in place of reading the clock would fail.
    EXPECT_GT(skipped.checked_at_unix_ms, 1'700'000'000'000u);

    // A line that starts with a colon is a comment in SSE: bytes arrive, but no event does, and
    // then the stream stalls.
    fixture.server.set_fallback(Reply::sse({ ": thinking\n\n" }).stall_until_released());
    // The gap allowed between chunks is 60s, far above the 200ms for the attempt, so only the
    // attempt limit can end this probe. It is also the deadline that the record reports.
    auto slow = run(probe_formatting(fixture.snapshot({ .attempt_timeout = 200ms, .inter_chunk_timeout = 60s }), std::string("a sample that is long enough"),
        std::nullopt, fixture.services));
    fixture.server.release();
    EXPECT_EQ(as_str(slow.status), "timed_out");
    EXPECT_EQ(slow.output, "");
    EXPECT_EQ(slow.deadline, 200ms);
    ASSERT_TRUE(slow.failure);
    EXPECT_EQ(slow.failure->code(), "timeout");

    // An unreachable provider fails with a transport failure; the record holds no secret.
    std::uint16_t closed_port = 0;
    {
        // The server is there only to obtain a port number. It is destroyed at the end of the
        // block, so nothing listens on that port when the probe connects.
        palavo::testing::LoopbackHttpServer gone;
        closed_port = gone.port();
    }
    // snapshot() returns a const object, so it is copied before its endpoint is changed. With no
    // retries the first transport failure is final.
    auto unreachable = std::make_shared<config::RuntimeSettingsSnapshot>(*fixture.snapshot({ .max_retries = 0 }));
    // The secret is put into the query on purpose: it gives the searches of the record and the log
    // below something to find if the endpoint were copied there.
    unreachable->formatting_lane.provider.endpoint = fmt::format("http://127.0.0.1:{}/v1/responses?key={}", closed_port, test_secret);
    auto failed = run(probe_formatting(unreachable, std::nullopt, std::nullopt, fixture.services));
    EXPECT_EQ(as_str(failed.status), "failed");
    ASSERT_TRUE(failed.failure);
    EXPECT_EQ(failed.failure->code(), "transport");
    for (auto const* field : { &failed.input, &failed.output, &failed.provider, &failed.model, &failed.credential_source })
        EXPECT_EQ(field->find(test_secret), std::string::npos);
    EXPECT_FALSE(log_lines().mentions(test_secret));
}

TEST(FormattingProbe, ReasoningShowsTheRememberedRung)
{
    LaneFixture fixture;
    fixture.server.set_handler([](palavo::testing::RecordedRequest const& request) {
        // Any effort is refused, so formatting succeeds only once the lane has dropped the field.
        if (nlohmann::json::parse(request.body).contains("reasoning"))
            return Reply::json(400, R"({"error":{"message":"reasoning.effort 'minimal' is not supported"}})");
        return Reply::sse({ sse_text_reply("A formatted sample.") });
    });
    auto snapshot = fixture.snapshot({ .effort = ReasoningEffort::Minimal });
    // This probe has to come first. Nothing has been refused yet, so it reports the configured
    // effort.
    auto before = run(probe_formatting(fixture.snapshot({ .policy = config::FormattingPolicy::Off, .effort = ReasoningEffort::Minimal }),
        std::nullopt, std::nullopt, fixture.services));
    EXPECT_EQ(before.reasoning, "minimal");
    // The record is filled in after the refusals met during this run, so it shows what the lane
    // would send next and not what the options asked for.
    auto probe = run(probe_formatting(snapshot, std::nullopt, std::nullopt, fixture.services));
    EXPECT_EQ(as_str(probe.status), "applied");
    EXPECT_EQ(probe.output, "A formatted sample.");
    EXPECT_FALSE(probe.reasoning); // the lane now sends no reasoning field
}

} // namespace
} // namespace palavo::llm
