/*
 * Sends tail transcription requests through provider selection and checks who served them, what
 * the receipt log line says and how failure and cancellation end. Most tests call
 * transcribe_selected_controlled with a TailRouting built by Routing, whose in-process and sidecar
 * branches are scripted and count their calls, while the remote branch is built from the test's
 * configuration and may talk to a loopback HTTP server. The captured log outlives a single test,
 * so it is cleared before a receipt is looked for. The last test calls transcribe_with_fallback
 * directly and reads its receipt as a struct.
 */
#include <palavo/stt_tail_providers/selection.h>

#include <palavo/testing/http_server.h>

#include "engine_fixture.h"

#include <gtest/gtest.h>

namespace palavo::stt {
namespace {

namespace pt = palavo::testing;
using whisper::test::captured_log;

// The range starts at 500, not 0, so a receipt must carry the real offsets: 1600 samples give
// sample_start=500 and sample_end=2100. Request id 11 and epoch 1 turn up in the receipts too.
TailProviderRequest selection_request_of(std::size_t samples)
{
    return { { 11, { "take-s", 1, 500, 500 + samples } }, 16000, std::nullopt };
}

// The identity is copied from the request, so the answer covers exactly the range that was asked
// for.
TailProviderPayload payload_for(TailProviderRequest const& request, TailProviderId id)
{
    TailProviderPayload payload;
    payload.identity = request.identity;
    payload.text = "served";
    payload.provider_id = id;
    return payload;
}

// A provider that answers as scripted and counts its calls.
class ScriptedProvider final : public TailProvider {
public:
    explicit ScriptedProvider(TailProviderId id, bool fails = false)
        : m_id(id)
        , m_fails(fails)
    {
    }
    TailProviderId provider_id() const override { return m_id; }
    Result<TailProviderPayload> transcribe(TailProviderRequest const& request, std::span<float const>) override
    {
        // Counted before the hook and the failure check, so a call that fails or gets cancelled
        // midway still shows up.
        ++calls;
        // The hook runs while the call is in progress, which lets a test cancel between the start
        // of the work and its result. Calling an empty std::function would throw, hence the check.
        if (on_call)
            on_call();
        if (m_fails)
            return err(ErrorKind::unavailable, "{} broke", tail_provider_id::as_str(m_id));
        return payload_for(request, m_id);
    }
    int calls = 0;
    std::function<void()> on_call;

private:
    TailProviderId m_id;
    bool m_fails;
};

// Routing whose in-process branch is a scripted provider and whose
// configuration is the test's.
struct Routing {
    // Handed out by copy at each load, so a test can change it between two requests.
    config::Config config;
    ScriptedProvider in_process { TailProviderId::InProcess };
    // Scripted to fail, so a request for the sidecar has to end in the fallback.
    ScriptedProvider sidecar { TailProviderId::Sidecar, true };
    int config_loads = 0;

    // The lambdas hold this Routing by pointer, so it must outlive the returned TailRouting and
    // stay where it is.
    TailRouting routing()
    {
        TailRouting r;
        r.load_config = [this] {
            ++config_loads;
            return config;
        };
        // Selection takes ownership of the provider it gets here, but the call count must survive
        // it. Each Forward is therefore a throwaway shell around the one in_process object.
        r.in_process = [this](LocalExecutionControl const&) -> std::unique_ptr<TailProvider> {
            struct Forward final : TailProvider {
                explicit Forward(ScriptedProvider& p)
                    : target(p)
                {
                }
                TailProviderId provider_id() const override { return target.provider_id(); }
                Result<TailProviderPayload> transcribe(TailProviderRequest const& q, std::span<float const> pcm) override
                {
                    return target.transcribe(q, pcm);
                }
                ScriptedProvider& target;
            };
            return std::make_unique<Forward>(in_process);
        };
        r.sidecar = [this]() -> TailProvider& { return sidecar; };
        return r;
    }
};

// Gives an empty string when no receipt was logged, which the tests use to prove that none was
// written. That proof needs a cleared log.
std::string last_receipt()
{
    auto lines = captured_log().lines_containing("tail_provider_receipt:");
    return lines.empty() ? std::string() : lines.back();
}

TEST(TailSelection, RemoteFailureFallsBackInProcessAndTheReceiptSaysSo)
{
    captured_log().clear();
    pt::LoopbackHttpServer server;
    server.enqueue(pt::Reply::text(404, "no such model"));
    Routing routing;
    routing.config.stt_file_endpoint = server.url("/v1/audio/transcriptions");
    auto request = selection_request_of(1600);
    std::vector<float> pcm(1600, 0.0f);
    auto payload = transcribe_selected_controlled(routing.routing(), TailProviderId::Remote, request, pcm,
        LocalExecutionControl {});
    ASSERT_TRUE(payload) << payload.error().to_string();
    EXPECT_EQ(payload->provider_id, TailProviderId::InProcess);
    // One request on the server means the 404 was not retried before the fallback took over.
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(routing.config_loads, 1);
    auto receipt = last_receipt();
    EXPECT_NE(receipt.find("requested_provider=remote served_provider=inprocess fallback_used=true "
                           "primary_failure=remote_request request_id=11 capture_epoch=1 sample_start=500 sample_end=2100"),
        std::string::npos)
        << receipt;
    EXPECT_EQ(captured_log().count("tail provider yielded to fallback: requested_provider=remote primary_failure=remote_request"), 1u);
}

TEST(TailSelection, RemoteServesFromTheFileLaneLoadedPerRequest)
{
    captured_log().clear();
    pt::LoopbackHttpServer server;
    // The segment ends at 0.05 s, which is sample 800 at 16000 Hz and so lies within the 1600
    // samples sent.
    server.enqueue(pt::Reply::json(200, R"({"text":"from the endpoint","segments":[{"text":"from the endpoint","start":0.0,"end":0.05}]})"));
    Routing routing;
    routing.config.stt_file_endpoint = server.url("/v1/audio/transcriptions");
    std::vector<float> pcm(1600, 0.0f);
    auto payload = transcribe_selected_controlled(routing.routing(), TailProviderId::Remote, selection_request_of(1600), pcm,
        LocalExecutionControl {});
    ASSERT_TRUE(payload) << payload.error().to_string();
    EXPECT_EQ(payload->text, "from the endpoint");
    EXPECT_EQ(payload->provider_id, TailProviderId::Remote);
    EXPECT_EQ(routing.in_process.calls, 0);
    EXPECT_NE(last_receipt().find("requested_provider=remote served_provider=remote fallback_used=false "
                                  "primary_failure=absent request_id=11 capture_epoch=1 sample_start=500 sample_end=2100 "
                                  "segment_count=1 segment_grain=phrase evidence_source=whisper "
                                  "timing_quality=exact_sample_range avg_logprob=none"),
        std::string::npos)
        << last_receipt();

    // The configuration is read anew for the next request: a changed lane applies.
    routing.config.stt_file_endpoint = "http://asr.example.net/v1";
    // This host is not loopback and the scheme is plain HTTP, so the remote cannot be built and
    // the in-process provider serves. The server's count therefore stays at 1.
    ASSERT_TRUE(transcribe_selected_controlled(routing.routing(), TailProviderId::Remote, selection_request_of(1600), pcm,
        LocalExecutionControl {}));
    EXPECT_EQ(routing.config_loads, 2);
    EXPECT_EQ(routing.in_process.calls, 1);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(TailSelection, RemoteThatCannotBeBuiltFallsBack)
{
    captured_log().clear();
    Routing routing;
    // Plain HTTP toward a host that is not loopback is refused at construction.
    routing.config.stt_file_endpoint = "http://asr.example.net/v1/audio/transcriptions";
    routing.config.stt_file_api_key = "k";
    std::vector<float> pcm(160, 0.0f);
    auto payload = transcribe_selected_controlled(routing.routing(), TailProviderId::Remote, selection_request_of(160), pcm,
        LocalExecutionControl {});
    ASSERT_TRUE(payload) << payload.error().to_string();
    EXPECT_EQ(payload->provider_id, TailProviderId::InProcess);
    EXPECT_NE(last_receipt().find("requested_provider=remote served_provider=inprocess fallback_used=true "
                                  "primary_failure=remote_request"),
        std::string::npos);
}

// Unlike an ordinary remote that cannot be built, a refused cloud refine request hands its error
// straight to the caller: the in-process provider is not called and no receipt is logged.
TEST(TailSelection, CloudRefineRefusalReturnsWithoutFallbackOrReceipt)
{
    captured_log().clear();
    Routing routing;
    // Only the endpoint is set beside this flag. With no key given, the refusal is about the
    // missing credential.
    routing.config.cloud_refine_selected = true;
    routing.config.stt_cloud_refine_endpoint = "https://asr.example.net/v1/audio/transcriptions";
    std::vector<float> pcm(160, 0.0f);
    auto payload = transcribe_selected_controlled(routing.routing(), TailProviderId::Remote, selection_request_of(160), pcm,
        LocalExecutionControl {});
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().message(), "CLOUD refine endpoint owns no credential");
    EXPECT_EQ(routing.in_process.calls, 0);
    EXPECT_EQ(last_receipt(), "");
}

TEST(TailSelection, SidecarWithoutSupervisorFallsBackAsUnavailable)
{
    captured_log().clear();
    Routing routing;
    std::vector<float> pcm(160, 0.0f);
    auto payload = transcribe_selected_controlled(routing.routing(), TailProviderId::Sidecar, selection_request_of(160), pcm,
        LocalExecutionControl {});
    ASSERT_TRUE(payload);
    // The sidecar was really tried once before the in-process provider served.
    EXPECT_EQ(routing.sidecar.calls, 1);
    EXPECT_NE(last_receipt().find("requested_provider=sidecar served_provider=inprocess fallback_used=true "
                                  "primary_failure=unavailable"),
        std::string::npos);

    // This provider reports the id it was given, yet answers a valid request with an error.
    UnavailableTailProvider unavailable(TailProviderId::Sidecar);
    EXPECT_EQ(unavailable.provider_id(), TailProviderId::Sidecar);
    EXPECT_EQ(unavailable.transcribe(selection_request_of(160), pcm).error().message(), "configured tail provider is unavailable");
}

TEST(TailSelection, CancelledControlTouchesNoProvider)
{
    for (auto id : { TailProviderId::InProcess, TailProviderId::Sidecar, TailProviderId::Remote }) {
        Routing routing;
        LocalExecutionControl control;
        control.cancel();
        std::vector<float> pcm(160, 0.0f);
        auto payload = transcribe_selected_controlled(routing.routing(), id, selection_request_of(160), pcm, control);
        ASSERT_FALSE(payload);
        EXPECT_EQ(payload.error().message(), "local execution cancelled or drain deadline expired");
        // Configuration loads are part of the sum, so for the remote too the cancellation must be
        // noticed before any configuration is read.
        EXPECT_EQ(routing.in_process.calls + routing.sidecar.calls + routing.config_loads, 0)
            << tail_provider_id::as_str(id);
    }

    // Cancelled while the provider ran: its payload is dropped.
    captured_log().clear();
    Routing routing;
    LocalExecutionControl control;
    // The provider cancels the control and then still returns a good payload, so the error below
    // can only come from a check made after the call.
    routing.in_process.on_call = [&] { control.cancel(); };
    std::vector<float> pcm(160, 0.0f);
    auto payload = transcribe_selected_controlled(routing.routing(), TailProviderId::InProcess, selection_request_of(160), pcm, control);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().message(), "local execution cancelled or drain deadline expired");
    EXPECT_EQ(routing.in_process.calls, 1);
    EXPECT_EQ(last_receipt(), "");
}

// The category argument is what gets recorded if the primary fails. When the primary serves,
// primary_failure stays empty and the fallback is not called.
TEST(TailSelection, FallbackReceiptsAndBothFailing)
{
    auto request = selection_request_of(160);
    std::vector<float> pcm(160, 0.0f);
    ScriptedProvider remote(TailProviderId::Remote);
    ScriptedProvider in_process(TailProviderId::InProcess);
    auto routed = transcribe_with_fallback(remote, in_process, TailFailureCategory::RemoteRequest, request, pcm);
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->receipt.requested, TailProviderId::Remote);
    EXPECT_EQ(routed->receipt.served, TailProviderId::Remote);
    EXPECT_FALSE(routed->receipt.fallback_used);
    EXPECT_FALSE(routed->receipt.primary_failure);
    EXPECT_EQ(routed->receipt.identity, request.identity);
    EXPECT_EQ(in_process.calls, 0);

    ScriptedProvider broken_remote(TailProviderId::Remote, true);
    ScriptedProvider broken_local(TailProviderId::InProcess, true);
    auto both = transcribe_with_fallback(broken_remote, broken_local, TailFailureCategory::RemoteRequest, request, pcm);
    ASSERT_FALSE(both);
    // The text ends with the fallback's own error. Of the primary it gives just the id and
    // category, so "remote broke" does not appear.
    EXPECT_EQ(both.error().to_string(),
        "tail provider remote and fallback inprocess both failed (primary category remote_request): inprocess broke");
}

} // namespace
} // namespace palavo::stt
