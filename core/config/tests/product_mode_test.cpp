/*
 * Checks how stored text and configuration fields turn into decisions: which recognition mode
 * applies and on what consent, which endpoint and key a speech lane gets, when the live key may go
 * to the refine endpoint, and which mint URLs are accepted. Rule sets with many input combinations
 * are tables run through one loop. The lane and refine tests instead change a single Config step
 * by step, so their blocks depend on the fields set earlier and cannot be reordered freely.
 */
#include <palavo/config/runtime/config.h>
#include <palavo/config/runtime/product_mode.h>
#include <palavo/config/settings/user_settings.h>

#include <palavo/base/text.h>
#include <palavo/testing/enum_names.h>

#include <gtest/gtest.h>

using namespace palavo::config;

namespace {

// Keeps a null pointer, meaning nothing stored, distinct from an empty string. Building a
// string_view directly from null would be undefined behaviour.
std::optional<std::string_view> text(char const* value) { return value ? std::optional<std::string_view>(value) : std::nullopt; }

} // namespace

TEST(AsrProductMode, ResolutionTable)
{
    using M = AsrProductMode;
    using C = AudioEgressConsent;
    using S = AsrModeSource;
    // The first three fields are the inputs; the last holds the resulting mode, consent and source
    // together.
    struct Case {
        char const* mode;
        char const* consent;
        std::optional<bool> use_local_stt;
        AsrModeResolution expected;
    };
    // A stored mode is matched without regard to case or outer blanks, and use_local_stt counts
    // only when none is stored: "cloud" with "granted" and true still gives Cloud. A blank mode
    // counts as not stored, but an unknown one such as "whisper" gives AppleOnly and does not
    // reach the legacy rules. There, false gives Cloud, with absent consent becoming
    // LegacyImplied, while an explicit denial still wins.
    Case const cases[] = {
        // Explicit modes.
        { " Cloud ", " GRANTED ", std::nullopt, { M::Cloud, C::Granted, S::Explicit } },
        { "cloud", "granted", true, { M::Cloud, C::Granted, S::Explicit } },
        { "local_power", nullptr, false, { M::LocalPower, C::Missing, S::Explicit } },
        { "APPLE_ONLY", "denied", false, { M::AppleOnly, C::Denied, S::Explicit } },
        // Consent missing or denied for an explicit cloud.
        { "cloud", nullptr, std::nullopt, { M::AppleOnly, C::Missing, S::ConsentMissing } },
        { "cloud", "yes", false, { M::AppleOnly, C::Missing, S::ConsentMissing } },
        { "cloud", "", false, { M::AppleOnly, C::Missing, S::ConsentMissing } },
        { "cloud", "denied", false, { M::AppleOnly, C::Denied, S::ConsentDenied } },
        // An unknown stored mode.
        { "whisper", "granted", false, { M::AppleOnly, C::Granted, S::AsrModeInvalid } },
        // Legacy: no stored mode.
        { nullptr, nullptr, std::nullopt, { M::AppleOnly, C::Missing, S::LegacyAppleOnly } },
        { "   ", "granted", std::nullopt, { M::AppleOnly, C::Granted, S::LegacyAppleOnly } },
        { nullptr, "denied", true, { M::LocalPower, C::Denied, S::LegacyLocal } },
        { nullptr, nullptr, false, { M::Cloud, C::LegacyImplied, S::LegacyCloud } },
        { nullptr, "granted", false, { M::Cloud, C::Granted, S::LegacyCloud } },
        { nullptr, "denied", false, { M::AppleOnly, C::Denied, S::ConsentDenied } },
    };
    for (auto const& c : cases) {
        auto got = resolve_asr_product_mode(text(c.mode), text(c.consent), c.use_local_stt);
        EXPECT_EQ(got, c.expected) << (c.mode ? c.mode : "<none>") << " / " << (c.consent ? c.consent : "<none>") << " -> "
                                   << debug_name(got.mode) << " " << debug_name(got.consent) << " " << debug_name(got.source);
        // Cloud only ever with a grant.
        if (got.mode == AsrProductMode::Cloud) {
            // Tested on the result and not on the row, so a wrong expected value in the table
            // cannot hide a cloud mode without consent.
            EXPECT_TRUE(got.consent == C::Granted || got.consent == C::LegacyImplied);
        }
    }
    // LegacyImplied shares its written text with Granted, so the difference is lost once it is
    // written out.
    EXPECT_EQ(as_str(AudioEgressConsent::LegacyImplied), "granted");
}

TEST(AsrProductMode, ParseAndSettings)
{
    EXPECT_EQ(asr_product_mode::parse(" Local_Power "), AsrProductMode::LocalPower);
    auto bad = asr_product_mode::parse("  Whisper ");
    ASSERT_FALSE(bad);
    // The message quotes the normalised text, trimmed and in lower case, not the input as given.
    EXPECT_EQ(bad.error().message(), "Unknown AsrProductMode: whisper");
    // The loop's text hides the helper function of that name. The trailing newline shows that
    // trimming covers more than spaces.
    for (auto [text, mode] : { std::pair { " CLOUD", AsrProductMode::Cloud }, std::pair { "local_power", AsrProductMode::LocalPower },
             std::pair { "Apple_Only\n", AsrProductMode::AppleOnly } })
        EXPECT_EQ(asr_product_mode::parse(text), mode) << text;
    EXPECT_EQ(as_str(AsrProductMode::AppleOnly), "apple_only");

    UserSettings settings;
    settings.asr_mode = "cloud";
    settings.cloud_consent = "granted";
    EXPECT_EQ(resolved_asr_mode(settings).mode, AsrProductMode::Cloud);
    // Removing the consent alone changes the outcome, as the stored mode is still "cloud".
    settings.cloud_consent.reset();
    EXPECT_EQ(resolved_asr_mode(settings).source, AsrModeSource::ConsentMissing);
}

TEST(SttLane, FromConfig)
{
    Config config;
    EXPECT_FALSE(config.stt_lane(false));
    // A blank endpoint counts as no endpoint, so no lane is returned.
    config.stt_file_endpoint = "   ";
    EXPECT_FALSE(config.stt_lane(false));

    config.stt_file_endpoint = "  http://127.0.0.1:8000/v1/audio/transcriptions ";
    // A blank key becomes nullopt rather than an empty string. The lane is still usable, and still
    // names the account its key would belong to.
    config.stt_file_api_key = "  ";
    auto file = config.stt_lane(false);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->endpoint, "http://127.0.0.1:8000/v1/audio/transcriptions");
    EXPECT_EQ(file->key, std::nullopt);
    EXPECT_EQ(file->key_account, "STT_FILE_API_KEY");
    EXPECT_EQ(file->lane, palavo::stt::SttLane::File);
    EXPECT_EQ(file->auth_mode, palavo::stt::SttAuthMode::None);

    // The file fields stay set, so this also shows that the argument selects which set is read:
    // true takes the live endpoint and key. The key loses its outer blanks.
    config.stt_live_endpoint = "wss://stt.example.com/live";
    config.stt_live_api_key = " live-key ";
    auto live = config.stt_lane(true);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->key, "live-key");
    EXPECT_EQ(live->key_account, "STT_LIVE_API_KEY");
    EXPECT_EQ(live->lane, palavo::stt::SttLane::Live);
    EXPECT_EQ(live->auth_mode, palavo::stt::SttAuthMode::ApiKeyHeader);
}

TEST(CloudRefine, EndpointFallsBackToBuiltIn)
{
    Config config;
    config.stt_cloud_refine_endpoint = "  ";
    // Compared with the function and not a literal, so a change of the built-in address does not
    // break this test.
    EXPECT_EQ(config.cloud_refine_endpoint(), default_cloud_refine_endpoint());
    config.stt_cloud_refine_endpoint = " https://gw.example.com/v1 ";
    EXPECT_EQ(config.cloud_refine_endpoint(), "https://gw.example.com/v1");
}

TEST(CloudRefine, TailRefineLanes)
{
    Config config;
    config.stt_cloud_refine_endpoint = "http://127.0.0.1:8000/v1/audio/transcriptions";
    // Not selected: refused whatever the endpoint.
    auto refused = config.cloud_tail_refine();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CloudRefineRefusal::NotSelected);
    EXPECT_EQ(message(refused.error()), "CLOUD refine lane is not selected");

    // Stays set for the rest of the test, so later refusals can only come from the endpoint and
    // credential rules.
    config.cloud_refine_selected = true;
    auto loopback = config.cloud_tail_refine();
    ASSERT_TRUE(loopback);
    // A loopback endpoint succeeds with an empty credential, even over plain http.
    EXPECT_EQ(*loopback, (CloudTailRefine { "http://127.0.0.1:8000/v1/audio/transcriptions", "" }));

    // Same host (case aside) and port (443 explicit or by default): the live key is lent.
    config.stt_cloud_refine_endpoint = "https://GW.EXAMPLE.COM/v1/audio/transcriptions";
    config.stt_live_endpoint = "wss://gw.example.com:443/live";
    config.stt_live_api_key = "live-secret";
    auto lent = config.cloud_tail_refine();
    ASSERT_TRUE(lent);
    // The refine URL names no port, so https gives 443, which equals the port written in the live
    // URL; the hosts differ only in case.
    EXPECT_EQ(lent->credential, "live-secret");

    // Another port: not lent, and no vendor owns the host.
    config.stt_live_endpoint = "wss://gw.example.com:8443/live";
    // The refine side is still on 443 while the live side is now on 8443, so the key is withheld
    // and the call fails instead of returning an empty credential.
    auto not_owned = config.cloud_tail_refine();
    ASSERT_FALSE(not_owned);
    EXPECT_EQ(not_owned.error(), CloudRefineRefusal::CredentialNotOwned);
    EXPECT_EQ(to_error(not_owned.error()).message(), "CLOUD refine endpoint owns no credential");

    // A known vendor endpoint succeeds without a credential.
    config.stt_cloud_refine_endpoint = "https://api.openai.com/v1/audio/transcriptions";
    auto vendor = config.cloud_tail_refine();
    ASSERT_TRUE(vendor);
    // The live key is still configured, for another host. The empty credential shows that it is
    // not passed to the vendor.
    EXPECT_EQ(vendor->credential, "");

    // Never lent over plaintext to a remote host, even on the live lane's host and port.
    config.stt_cloud_refine_endpoint = "http://gw.example.com:443/v1";
    // The explicit 443 matters: plain http defaults to 80, and a port mismatch would cause the
    // refusal by itself. Here 443 equals the wss default, leaving the scheme as the only
    // difference.
    config.stt_live_endpoint = "wss://gw.example.com/live";
    EXPECT_EQ(config.cloud_tail_refine().error(), CloudRefineRefusal::CredentialNotOwned);
}

TEST(GatewaySessionMint, Checks)
{
    struct Case {
        char const* url;
        // Holds nullopt when the URL must be accepted.
        std::optional<GatewayMintError> error;
    };
    Case const cases[] = {
        { " https://gw.example.com/v1/sessions ", std::nullopt },
        { "http://localhost:9999/mint", std::nullopt },
        { "http://LOCALHOST/mint", std::nullopt },
        { "http://127.0.0.1:8000/mint", std::nullopt },
        { "http://[::1]:8000/mint", std::nullopt },
        { "http://127.0.0.2/mint", GatewayMintError::InsecureScheme },
        { "http://gw.example.com/mint", GatewayMintError::InsecureScheme },
        { "wss://gw.example.com/mint", GatewayMintError::InsecureScheme },
        { "https://user:pw@gw.example.com/mint", GatewayMintError::EmbeddedCredentials },
        { "https://gw.example.com/mint?", GatewayMintError::QueryOrFragment },
        { "https://gw.example.com/mint#x", GatewayMintError::QueryOrFragment },
        { "/v1/mint", GatewayMintError::InvalidUrl },
        { "mailto:gw@example.com", GatewayMintError::InvalidUrl },
    };
    for (auto const& c : cases) {
        auto mint = GatewaySessionMint::create(c.url);
        if (!c.error) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on an accepted URL.
            ASSERT_TRUE(mint) << c.url << ": " << message(mint.error());
            // Only outer blanks are removed; the host keeps its case, as the LOCALHOST row shows.
            EXPECT_EQ(mint->url(), std::string(palavo::trim(c.url)));
        } else {
            ASSERT_FALSE(mint) << c.url;
            EXPECT_EQ(mint.error(), *c.error) << c.url << ": " << debug_name(mint.error());
        }
    }
    EXPECT_EQ(message(GatewayMintError::InsecureScheme), "gateway mint URL must be https (http is loopback-only)");
}

// Every value's written text, debug name and the text read back from it.
TEST(AsrProductMode, EveryValueHasItsTextsAndReadsBack)
{
    using palavo::testing::expect_names;
    using palavo::testing::expect_names_both_ways;
    // The parser must return the same value that produced each text, so renaming a text on one
    // side alone fails here.
    expect_names_both_ways<AsrProductMode>(
        { { AsrProductMode::Cloud, "cloud" }, { AsrProductMode::LocalPower, "local_power" }, { AsrProductMode::AppleOnly, "apple_only" } },
        [](AsrProductMode mode) { return as_str(mode); }, [](std::string_view text) { return asr_product_mode::parse(text); });
    expect_names<AsrProductMode>(
        { { AsrProductMode::Cloud, "Cloud" }, { AsrProductMode::LocalPower, "LocalPower" }, { AsrProductMode::AppleOnly, "AppleOnly" } },
        [](AsrProductMode mode) { return debug_name(mode); });
    // Consent needs its own table because its texts do not map back one to one: LegacyImplied is
    // written as "granted" and read back as Granted.
    struct Consent {
        AudioEgressConsent consent;
        std::string_view text;
        std::string_view debug;
        AudioEgressConsent read_back;
    };
    using C = AudioEgressConsent;
    for (auto const& c : { Consent { C::Granted, "granted", "Granted", C::Granted },
             Consent { C::LegacyImplied, "granted", "LegacyImplied", C::Granted },
             Consent { C::Denied, "denied", "Denied", C::Denied }, Consent { C::Missing, "missing", "Missing", C::Missing } }) {
        EXPECT_EQ(as_str(c.consent), c.text);
        EXPECT_EQ(debug_name(c.consent), c.debug);
        EXPECT_EQ(audio_egress_consent::from_wire(c.text), c.read_back);
    }
    EXPECT_EQ(audio_egress_consent::from_wire(" Denied "), C::Denied);
    // Reading never yields LegacyImplied from its own name: unknown text counts as Missing, just
    // like an absent value.
    EXPECT_EQ(audio_egress_consent::from_wire("legacy_implied"), C::Missing);
    EXPECT_EQ(audio_egress_consent::from_wire(std::nullopt), C::Missing);
    using G = GatewayMintError;
    expect_names<G>({ { G::InvalidUrl, "gateway mint URL is not a valid absolute URL" },
                        { G::InsecureScheme, "gateway mint URL must be https (http is loopback-only)" },
                        { G::EmbeddedCredentials, "gateway mint URL must not embed credentials" },
                        { G::QueryOrFragment, "gateway mint URL must not carry query or fragment data" } },
        [](G error) { return message(error); });
    // Debug names are separate from the user-facing messages above, so each set is pinned on its
    // own.
    expect_names<G>({ { G::InvalidUrl, "InvalidUrl" }, { G::InsecureScheme, "InsecureScheme" },
                        { G::EmbeddedCredentials, "EmbeddedCredentials" }, { G::QueryOrFragment, "QueryOrFragment" } },
        [](G error) { return debug_name(error); });
    using S = AsrModeSource;
    expect_names<S>({ { S::Explicit, "Explicit" }, { S::LegacyLocal, "LegacyLocal" }, { S::LegacyCloud, "LegacyCloud" },
                        { S::LegacyAppleOnly, "LegacyAppleOnly" }, { S::ConsentMissing, "ConsentMissing" },
                        { S::ConsentDenied, "ConsentDenied" }, { S::AsrModeInvalid, "AsrModeInvalid" } },
        [](S source) { return debug_name(source); });
}
