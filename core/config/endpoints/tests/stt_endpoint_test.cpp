#include <palavo/stt_endpoints/stt_endpoint.h>
#include <palavo/net/url.h>

#include <gtest/gtest.h>

using namespace palavo::stt;

TEST(ValidateSttEndpoint, AcceptsAndNormalises)
{
    struct Case {
        SttLane lane;
        char const* input;
        char const* normalized;
    };
    Case const cases[] = {
        { SttLane::File, "  http://127.0.0.1:8000/v1/audio/transcriptions ", "http://127.0.0.1:8000/v1/audio/transcriptions" },
        { SttLane::File, "http://LOCALHOST:9000", "http://localhost:9000/" },
        { SttLane::File, "https://stt.example.com/v1", "https://stt.example.com/v1" },
        { SttLane::File, "https://stt.example.com:443/v1?model=x", "https://stt.example.com/v1?model=x" },
        { SttLane::Live, "ws://[::1]:8080", "ws://[::1]:8080/" },
        { SttLane::Live, "ws://127.9.9.9/live", "ws://127.9.9.9/live" },
        { SttLane::Live, "wss://stt.example.com/live", "wss://stt.example.com/live" },
    };
    for (auto const& c : cases) {
        auto result = validate_stt_endpoint(c.lane, c.input);
        ASSERT_TRUE(result) << c.input << ": " << result.error().message();
        EXPECT_EQ(*result, c.normalized);
    }
}

TEST(ValidateSttEndpoint, RefusesWithItsMessages)
{
    struct Case {
        SttLane lane;
        char const* input;
        char const* message;
    };
    Case const cases[] = {
        { SttLane::File, "   ", "endpoint is empty" },
        { SttLane::File, "not a url", "invalid endpoint URL" },
        { SttLane::File, "https://exa mple.com", "invalid endpoint URL" },
        { SttLane::File, "ws://localhost/", "endpoint requires http(s)" },
        { SttLane::Live, "https://stt.example.com/live", "endpoint requires ws(s)" },
        { SttLane::File, "ftp://example.com/", "endpoint requires http(s)" },
        { SttLane::File, "http:///v1", "endpoint has no host" },
        { SttLane::File, "https://user:pass@stt.example.com/v1", "endpoint must not contain credentials" },
        // Credentials are refused before the loopback check, so a user part cannot dress a remote host up.
        { SttLane::File, "http://localhost@evil.example.com/", "endpoint must not contain credentials" },
        { SttLane::File, "http://stt.example.com/v1", "plaintext endpoints are allowed only on loopback" },
        { SttLane::File, "http://128.0.0.1/", "plaintext endpoints are allowed only on loopback" },
        { SttLane::Live, "ws://localhost.example.com/", "plaintext endpoints are allowed only on loopback" },
    };
    for (auto const& c : cases) {
        auto result = validate_stt_endpoint(c.lane, c.input);
        ASSERT_FALSE(result) << c.input;
        EXPECT_EQ(result.error().message(), c.message) << c.input;
        EXPECT_EQ(result.error().to_error().message(), c.message);
    }
}

TEST(RemoteEndpointUrl, FileLaneRulesThenTheParsedUrl)
{
    auto url = remote_endpoint_url(" HTTP://LocalHost:8000/v1/audio/transcriptions ");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->serialize(), "http://localhost:8000/v1/audio/transcriptions");
    EXPECT_TRUE(validate_remote_endpoint("https://asr.example.net/v1"));
    EXPECT_EQ(remote_endpoint_url("ws://127.0.0.1/v1").error().message(), "endpoint requires http(s)");
    EXPECT_EQ(validate_remote_endpoint("http://asr.example.net/v1").error().message(),
        "plaintext endpoints are allowed only on loopback");
}

TEST(SttAuthMode, ByHost)
{
    EXPECT_EQ(stt_auth_mode("http://LOCALHOST:8000/v1"), SttAuthMode::None);
    EXPECT_EQ(stt_auth_mode("ws://127.0.0.2/"), SttAuthMode::None);
    EXPECT_EQ(stt_auth_mode("http://[::1]:8444/"), SttAuthMode::None);
    EXPECT_EQ(stt_auth_mode("https://API.OPENAI.COM/v1/audio/transcriptions"), SttAuthMode::Bearer);
    EXPECT_EQ(stt_auth_mode("https://api.x.ai/v1"), SttAuthMode::Bearer);
    EXPECT_EQ(stt_auth_mode("wss://api.corvane.ai/live"), SttAuthMode::Bearer);
    EXPECT_EQ(stt_auth_mode("https://stt.example.com/v1"), SttAuthMode::ApiKeyHeader);
    EXPECT_EQ(stt_auth_mode("not a url"), SttAuthMode::ApiKeyHeader);
    EXPECT_EQ(stt_auth_mode("mailto:x"), SttAuthMode::ApiKeyHeader);
}

TEST(VendorForEndpoint, OnlySecureDefaultPortWithoutCredentials)
{
    EXPECT_EQ(vendor_for_endpoint("https://api.openai.com/v1/audio/transcriptions"), SpeechVendor::OpenAi);
    EXPECT_EQ(vendor_for_endpoint("wss://api.x.ai:443/v1/realtime"), SpeechVendor::Xai);
    EXPECT_EQ(vendor_for_endpoint("http://api.openai.com/v1"), std::nullopt);
    EXPECT_EQ(vendor_for_endpoint("https://api.openai.com:8443/v1"), std::nullopt);
    EXPECT_EQ(vendor_for_endpoint("https://u:p@api.openai.com/v1"), std::nullopt);
    EXPECT_EQ(vendor_for_endpoint("https://api.corvane.ai/v1"), std::nullopt);
    EXPECT_EQ(vendor_for_endpoint("garbage"), std::nullopt);
}

TEST(ResolvedSttLane, KeyMissing)
{
    ResolvedSttLane loopback { "http://127.0.0.1:8000/v1", std::nullopt, "STT_FILE_API_KEY", SttLane::File, SttAuthMode::None };
    EXPECT_FALSE(loopback.key_missing());
    ResolvedSttLane vendor { "https://api.openai.com/v1", std::nullopt, "STT_FILE_API_KEY", SttLane::File, SttAuthMode::Bearer };
    EXPECT_FALSE(vendor.key_missing());
    ResolvedSttLane other { "https://stt.example.com/v1", std::nullopt, "STT_LIVE_API_KEY", SttLane::Live, SttAuthMode::ApiKeyHeader };
    EXPECT_TRUE(other.key_missing());
    other.key = "  ";
    EXPECT_TRUE(other.key_missing());
    other.key = "k";
    EXPECT_FALSE(other.key_missing());
}

TEST(SttAuthMode, EveryModeHasItsDebugName)
{
    for (auto [mode, name] : { std::pair { SttAuthMode::None, "None" }, std::pair { SttAuthMode::Bearer, "Bearer" },
             std::pair { SttAuthMode::ApiKeyHeader, "ApiKeyHeader" } })
        EXPECT_EQ(debug_name(mode), name) << name;
}
