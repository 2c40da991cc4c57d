/*
 * Runs the formatting lane against a loopback HTTP server and checks the status, text and failure
 * code it returns, together with how many requests went out. Most lane tests script the server's
 * replies, pick a settings snapshot and send text through the format() helper. Request counts and
 * log lines show which path was taken, for example a retry, an unchained resend or a fallback.
 * Conversation state and the on-device formatter are registered outside the fixture, so tests that
 * set them also reset them. The last tests cover the error classification and name tables without
 * a server.
 */
#include "lane_fixture.h"

#include <palavo/ai_formatting/thread_titles.h>
#include <palavo/state/conversation_state.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace palavo::llm {
namespace {

using Kind = FormattingFailure::Kind;

// Runs one pass to its end and also checks that the test key did not reach the log, so tests using
// this helper cover that too.
AiFormatChannelsResult format(LaneFixture& fixture, std::string const& text, std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot,
    bool assistive = false, std::shared_ptr<FormattingAgent> executor = nullptr, FragmentCallback on_text = nullptr)
{
    FormatRequest request { text, std::move(snapshot), std::nullopt, std::move(on_text), nullptr, std::move(executor), "turn-1", assistive,
        nullptr, fixture.services };
    auto result = run(format_text_with_status_channels_for_policy(request));
    EXPECT_FALSE(log_lines().mentions(test_secret));
    return result;
}

// The dash stands for no failure, so a missing failure shows up as a plain mismatch in the
// comparison.
std::string failure_code(AiFormatChannelsResult const& result) { return result.failure ? std::string(result.failure->code()) : "-"; }

TEST(FormattingLane, PolicyOffAndShortTextsSendNothing)
{
    LaneFixture fixture;
    // There is no key either, yet the result is Skipped and not an unavailable failure: the policy
    // is decided before the key matters.
    auto off = format(fixture, "a long enough dictated text", fixture.snapshot({ .policy = config::FormattingPolicy::Off, .with_key = false }));
    EXPECT_EQ(off.status, FormattingStatus::Skipped);
    EXPECT_EQ(off.text, "a long enough dictated text");

    // The server would answer, so a short text sent by mistake would show up as Applied and in the
    // request count.
    fixture.server.set_fallback(Reply::sse({ sse_text_reply("Zażółć gęślą.") }));
    auto snapshot = fixture.snapshot();
    EXPECT_EQ(format(fixture, "ąęółżźćńś", snapshot).status, FormattingStatus::Skipped); // 9 characters, 18 bytes
    EXPECT_EQ(fixture.server.request_count(), 0u);
    // One character more reaches the limit of ten, and the text is sent.
    auto ten = format(fixture, "ąęółżźćńśą", snapshot);
    EXPECT_EQ(ten.status, FormattingStatus::Applied);
    EXPECT_EQ(ten.text, "Zażółć gęślą.");
    EXPECT_EQ(fixture.server.request_count(), 1u);
    EXPECT_EQ(format(fixture, "x", snapshot, true).status, FormattingStatus::Applied); // assistive sends short texts
    EXPECT_TRUE(should_skip_ai_formatting("123456789", false));
    // Characters are counted, not bytes.
    EXPECT_TRUE(should_skip_ai_formatting("żółwżółwż", false));
    EXPECT_FALSE(should_skip_ai_formatting("żółwżółwżó", false));
    // Assistive mode has no lower limit, so not even an empty text is skipped by this check.
    EXPECT_FALSE(should_skip_ai_formatting("", true));
}

// Puts the turn id before the text, so the expected "turn-1: short" proves that both reached the
// executor.
class EchoAgent final : public FormattingAgent {
public:
    asio::awaitable<Result<std::string>> execute(std::string const& turn_id, std::string const& text, config::RuntimeSettingsSnapshot const&) override
    {
        co_return turn_id + ": " + text;
    }
    asio::awaitable<Result<bool>> assess_group(std::shared_ptr<agent::SealedConsultationInput const>, config::RuntimeSettingsSnapshot const&) override
    {
        co_return true;
    }
    Result<std::shared_ptr<agent::PreparedConsultationGroup>> prepare_group(std::shared_ptr<agent::SealedConsultationInput const>,
        config::RuntimeSettingsSnapshot const&) override
    {
        return err("not used");
    }
};

TEST(FormattingLane, MaxPolicyGoesToTheExecutorOnly)
{
    LaneFixture fixture;
    auto snapshot = fixture.snapshot({ .policy = config::FormattingPolicy::Vez });
    // Without an executor the pass fails and returns the input text; it does not fall back to the
    // provider.
    auto missing = format(fixture, "a long enough dictated text", snapshot);
    EXPECT_EQ(missing.status, FormattingStatus::Failed);
    EXPECT_EQ(failure_code(missing), "provider_response");
    EXPECT_EQ(missing.text, "a long enough dictated text");
    // Five characters would be skipped on the provider path, but with this policy the text still
    // reaches the executor.
    auto answered = format(fixture, "short", snapshot, false, std::make_shared<EchoAgent>());
    EXPECT_EQ(answered.status, FormattingStatus::Applied);
    EXPECT_EQ(answered.text, "turn-1: short");
    EXPECT_EQ(fixture.server.request_count(), 0u);
}

// Ends an attempt once the provider has received `request` requests, so the
// attempt times out after its request arrived however slow the machine is.
// Bounded, so a request that never comes fails the test instead of hanging it.
asio::awaitable<void> deadline_after_request(palavo::testing::LoopbackHttpServer const& server, std::size_t request)
{
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (auto give_up = std::chrono::steady_clock::now() + 20s; server.request_count() < request && std::chrono::steady_clock::now() < give_up;) {
        // The timer has to be set again on each round; once expired, its next wait would complete
        // at once and the loop would spin.
        tick.expires_after(1ms);
        co_await tick.async_wait(asio::use_awaitable);
    }
}

// A provider that never answers uses up the first try and three retries, so four attempts and four
// requests are expected, each attempt given the same 150 ms limit.
TEST(FormattingLane, MuteMessagesProviderTimesOutEveryAttempt)
{
    LaneFixture fixture;
    fixture.server.set_fallback(Reply::silent());
    std::vector<std::chrono::milliseconds> limits;
    // Replaces the real clock for an attempt. The size is read after the push, so it is the
    // attempt's number: the second attempt ends once the server has counted two requests.
    fixture.services.attempt_deadline = [&](std::chrono::milliseconds limit) {
        limits.push_back(limit);
        return deadline_after_request(fixture.server, limits.size());
    };
    auto snapshot = fixture.snapshot({ .wire = WireFamily::AnthropicMessages, .model = "claude-opus-4", .max_retries = 3,
        .retry_delay = 1ms, .attempt_timeout = 150ms });
    auto result = format(fixture, "a long enough dictated text", snapshot);
    EXPECT_EQ(limits, std::vector<std::chrono::milliseconds>(4, 150ms));
    fixture.server.release();
    EXPECT_EQ(result.status, FormattingStatus::Failed);
    EXPECT_EQ(failure_code(result), "timeout");
    EXPECT_TRUE(fixture.server.wait_for_requests(4));
    EXPECT_EQ(fixture.server.request_count(), 4u);
    // The first try is not logged as a retry, hence three lines for four requests.
    EXPECT_EQ(log_lines().count("Retry attempt"), 3u);
}

// An answer without text is a final provider_response failure on either wire; the single request
// shows that it is not retried.
TEST(FormattingLane, EmptyContentEndsThePassAfterOneRequest)
{
    struct Case {
        WireFamily wire;
        Reply reply;
    };
    // The first reply streams reasoning but no output text, and the second is a well-formed
    // message with an empty content list.
    Case cases[] = {
        { WireFamily::OpenAiResponses,
            Reply::sse({ "data: {\"type\":\"response.reasoning_summary_text.delta\",\"delta\":\"hm\"}\n\n", "data: [DONE]\n\n" }) },
        { WireFamily::AnthropicMessages, Reply::json(200, R"({"id":"m","content":[],"stop_reason":"end_turn"})") },
    };
    for (auto& c : cases) {
        // A new fixture per case starts the request count at zero.
        LaneFixture fixture;
        fixture.server.set_fallback(c.reply);
        auto result = format(fixture, "a long enough dictated text", fixture.snapshot({ .wire = c.wire, .model = "claude-opus-4" }));
        EXPECT_EQ(result.status, FormattingStatus::Failed);
        EXPECT_EQ(failure_code(result), "provider_response");
        EXPECT_EQ(fixture.server.request_count(), 1u);
    }
}

// A rejected previous id is dropped and the request sent again at once, outside the normal retry
// loop. With a retry delay of 60 s, a counted retry would also stall the test for a minute.
TEST(FormattingLane, StaleChainThenSuccessNeedsNoWait)
{
    LaneFixture fixture;
    state::set_response_id_for_mode(state::AiMode::Formatting, "resp_stale");
    // Any request still carrying a previous id is refused, so success is possible only after the
    // link has been dropped.
    fixture.server.set_handler([](palavo::testing::RecordedRequest const& request) {
        if (nlohmann::json::parse(request.body).contains("previous_response_id"))
            return Reply::json(400, R"({"error":{"code":"previous_response_not_found","message":"Previous response not found."}})");
        return Reply::sse({ sse_text_reply("Fixed text.", "resp_fresh") });
    });
    // Earlier lines are removed so that the counts below belong to this pass.
    log_lines().clear();
    auto result = format(fixture, "a long enough dictated text", fixture.snapshot({ .retry_delay = 60s }));
    EXPECT_EQ(result.status, FormattingStatus::Applied);
    EXPECT_EQ(result.text, "Fixed text.");
    EXPECT_FALSE(log_lines().mentions("Retry attempt"));
    EXPECT_EQ(log_lines().count("Clearing rejected previous_response_id for Formatting and retrying SSE unchained"), 1u);
    // The record names the prompt kind and the composed prompt's digest.
    EXPECT_EQ(log_lines().count("policy=correction prompt=formatting prompt_sha256="), 1u);
    // The id of the successful answer replaces the stale one, so the next turn can link to it.
    EXPECT_EQ(state::get_previous_response_id_for_mode(state::AiMode::Formatting), "resp_fresh");
    // The id is kept per mode outside the fixture and would leak into later tests.
    state::reset_conversation_for_mode(state::AiMode::Formatting);
}

// Shows how an answer becomes a status. A refusal phrase fails in assistive mode and returns the
// input, but in plain formatting the same words may be dictated text and are applied. Unchanged
// needs an exact match: changed whitespace or a capital letter already counts as Applied.
TEST(FormattingLane, JudgingTheOutput)
{
    LaneFixture fixture;
    std::string const input = "please format this dictated text";
    struct Case {
        std::string answer;
        bool assistive;
        FormattingStatus status;
        std::string text;
    };
    Case const cases[] = {
        { "I'M SORRY, I can't help with that.", true, FormattingStatus::Failed, input },
        { "I'M SORRY, I can't help with that.", false, FormattingStatus::Applied, "I'M SORRY, I can't help with that." },
        { input, false, FormattingStatus::Unchanged, input },
        { "please  format this\ndictated text", false, FormattingStatus::Applied, "please  format this\ndictated text" },
        { "Please format this dictated text.", false, FormattingStatus::Applied, "Please format this dictated text." },
    };
    // Without retries a case uses up exactly the one reply queued for it, so a failed case cannot
    // take the next one's answer.
    auto snapshot = fixture.snapshot({ .max_retries = 0 });
    for (auto const& c : cases) {
        nlohmann::json text = c.answer;
        // dump() adds the quotes and escapes the line break in the fourth answer, which would
        // otherwise split the SSE data line.
        fixture.server.enqueue(Reply::sse({ "data: {\"type\":\"response.output_text.done\",\"text\":" + text.dump() + "}\n\ndata: [DONE]\n\n" }));
        auto result = format(fixture, input, snapshot, c.assistive);
        EXPECT_EQ(result.status, c.status) << c.answer;
        EXPECT_EQ(result.text, c.text) << c.answer;
    }
}

// Returns a copy of answer on each call, so a test can change the field between passes while the
// object stays registered.
class ScriptedOnDevice final : public OnDeviceFormatter {
public:
    std::expected<std::string, OnDeviceFormatError> answer;
    asio::awaitable<std::expected<std::string, OnDeviceFormatError>> format(std::string const&, std::string const&) override { co_return answer; }
};

// A refusal on the device leads to the cloud within the same attempt, with one request and no
// retry logged. A local success then leaves the request count where it was.
TEST(FormattingLane, OnDeviceFirstFallsBackInTheSameAttempt)
{
    LaneFixture fixture;
    auto on_device = std::make_shared<ScriptedOnDevice>();
    on_device->answer = std::unexpected(OnDeviceFormatError { OnDeviceFormatError::Kind::Refused, "policy" });
    register_on_device_formatter(on_device);
    fixture.server.set_fallback(Reply::sse({ sse_text_reply("From the cloud.") }));
    auto snapshot = fixture.snapshot({ .on_device = true });
    log_lines().clear();
    auto refused = format(fixture, "a long enough dictated text", snapshot);
    EXPECT_EQ(refused.status, FormattingStatus::Applied);
    EXPECT_EQ(refused.text, "From the cloud.");
    EXPECT_EQ(fixture.server.request_count(), 1u);
    EXPECT_TRUE(log_lines().mentions("on-device formatter failed; falling back to the cloud lane: guardrail or refusal: policy"));
    EXPECT_FALSE(log_lines().mentions("Retry attempt"));

    // The registered formatter is this same object, so the next pass sees the new answer without
    // registering again.
    on_device->answer = "On the device.";
    std::vector<std::string> fragments;
    auto sink = std::make_shared<std::function<void(std::string_view)> const>([&](std::string_view f) { fragments.emplace_back(f); });
    auto local = format(fixture, "a long enough dictated text", snapshot, false, nullptr, sink);
    EXPECT_EQ(local.text, "On the device.");
    // The local answer reaches the fragment callback as one piece.
    EXPECT_EQ(fragments, (std::vector<std::string> { "On the device." }));
    EXPECT_EQ(fixture.server.request_count(), 1u);
    // A registered on-device formatter makes up for the missing key. After it is unregistered, the
    // same settings are reported as unavailable.
    EXPECT_FALSE(text_formatting_unavailable_reason(*fixture.snapshot({ .with_key = false, .on_device = true })));
    // The registration outlives the fixture. EXPECT failures above do not end the test, so this
    // line is still reached after one.
    register_on_device_formatter(nullptr);
    EXPECT_TRUE(text_formatting_unavailable_reason(*fixture.snapshot({ .with_key = false, .on_device = true })));
    EXPECT_EQ((OnDeviceFormatError { OnDeviceFormatError::Kind::ContextExceeded, "4096" }.display()), "context window exceeded: 4096");
}

// A missing key is a failure, unlike the skip for a policy that is off, and it is found before a
// request is made.
TEST(FormattingLane, NoKeyIsUnavailableWithoutARequest)
{
    LaneFixture fixture;
    auto result = format(fixture, "a long enough dictated text", fixture.snapshot({ .with_key = false }));
    EXPECT_EQ(result.status, FormattingStatus::Failed);
    EXPECT_EQ(failure_code(result), "unavailable");
    EXPECT_EQ(fixture.server.request_count(), 0u);
}

TEST(FormattingFailureFromError, Table)
{
    // Takes the messages from the outermost context to the root cause. The last one creates the
    // error, and the loop wraps the others around it from the inside out.
    auto chain = [](std::vector<std::string> messages, ErrorKind kind = ErrorKind::other) {
        Error error(messages.back(), kind);
        for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it)
            error.context(*it);
        return error;
    };
    struct Case {
        Error error;
        Kind kind;
        std::uint16_t status;
    };
    // Kind and wording both matter: the inter-chunk and stream deadline rows carry no timeout
    // kind, so their text alone must lead to Timeout. HTTP 99 is not accepted as a status and ends
    // as ProviderResponse with status 0.
    Case const cases[] = {
        { chain({ "HTTP 429 Too Many Requests - slow down" }), Kind::Http, 429 },
        { chain({ "HTTP 99 - x" }), Kind::ProviderResponse, 0 },
        { chain({ "Anthropic HTTP 503 Service Unavailable - x" }), Kind::Http, 503 },
        { chain({ "SSE request failed", "transport: Connection refused" }, ErrorKind::io), Kind::Transport, 0 },
        { chain({ "SSE request failed", "transport: request timed out" }, ErrorKind::timeout), Kind::Timeout, 0 },
        { chain({ "SSE initial response timeout after 30s" }, ErrorKind::timeout), Kind::Timeout, 0 },
        { chain({ "SSE stream inter-chunk timeout after 30s (no data received)" }), Kind::Timeout, 0 },
        { chain({ "SSE stream deadline after 600s with 5B partial text" }), Kind::Timeout, 0 },
        { chain({ "OpenAI account authentication failed: expired" }), Kind::AccountAuthentication, 0 },
        { chain({ "No text content in SSE stream" }), Kind::ProviderResponse, 0 },
    };
    for (auto const& c : cases) {
        auto failure = FormattingFailure::from_error(c.error);
        EXPECT_EQ(failure.kind, c.kind) << c.error.to_string();
        EXPECT_EQ(failure.http_status, c.status) << c.error.to_string();
    }
    // The code inside the SSE error decides about a retry: server_error is tried again,
    // internal_error is not.
    EXPECT_FALSE(should_retry_provider_error(Error("SSE error internal_error: x")));
    EXPECT_TRUE(should_retry_provider_error(Error("SSE error server_error: x")));
    // Whitespace runs and outer blanks are ignored in this comparison, but letter case is not.
    EXPECT_TRUE(is_effectively_same("  a \n b ", "a b"));
    EXPECT_FALSE(is_effectively_same("A b", "a b"));
}

TEST(FormattingNames, StatusFailureAndProbeWords)
{
    // The array follows the enum's order, so inserting or moving a value shows up here as a wrong
    // word.
    std::string_view const statuses[] = { "Applied", "Failed", "Skipped", "Unchanged" };
    for (std::size_t i = 0; i < std::size(statuses); ++i)
        EXPECT_EQ(debug_name(static_cast<FormattingStatus>(i)), statuses[i]) << i;
    // The value just past the end has no name and must give the fallback word.
    EXPECT_EQ(debug_name(static_cast<FormattingStatus>(std::size(statuses))), "Unknown");

    std::string_view const codes[] = { "unavailable", "account_authentication", "http", "timeout", "transport", "provider_response" };
    // The bound is inclusive on purpose: the extra round checks that an out-of-range kind falls
    // back to provider_response.
    for (std::size_t i = 0; i <= std::size(codes); ++i) {
        FormattingFailure failure;
        failure.kind = static_cast<FormattingFailure::Kind>(i);
        EXPECT_EQ(failure.code(), i < std::size(codes) ? codes[i] : "provider_response") << i;
    }

    std::string_view const probes[] = { "applied", "unchanged", "skipped", "failed", "timed_out" };
    for (std::size_t i = 0; i < std::size(probes); ++i)
        EXPECT_EQ(as_str(static_cast<FormattingProbe::Status>(i)), probes[i]) << i;
    // An unknown probe status reads as failed, so it can't be mistaken for a success.
    EXPECT_EQ(as_str(static_cast<FormattingProbe::Status>(std::size(probes))), "failed");
}

} // namespace
} // namespace palavo::llm
