/*
 * Checks how the engine decides whether it can run, from the locale, environment switches, the
 * macOS version, the speech permission and the bridge's probe reply. The version comes from an
 * injected probe, and the replies from a fake bridge or from the real one, chosen through
 * environment variables. Tests that call init do so in child processes, so that what it remembers
 * cannot leak into the next case. Logged requests then show which steps init took and which it
 * skipped.
 */
#include <palavo/apple_stt/readiness.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fake_bridge.h"

namespace palavo::apple_stt {
namespace {

using palavo::testing::run_in_child;
using palavo::testing::ScopedEnv;
using testing::FakeBridge;

class FixedVersion final : public PlatformVersionProbe {
public:
    explicit FixedVersion(Result<std::uint32_t> answer)
        : m_answer(std::move(answer))
    {
    }
    Result<std::uint32_t> major_version(LocaleChoice const&) override
    {
        ++calls;
        return m_answer;
    }
    // Static because the probe is handed over with its unique_ptr and the test keeps no pointer to
    // it. All instances share the count, so set it to zero before measuring.
    static inline int calls = 0;

private:
    Result<std::uint32_t> m_answer;
};

void use_version(Result<std::uint32_t> answer)
{
    set_platform_version_probe(std::make_unique<FixedVersion>(std::move(answer)));
}

std::size_t count(std::string const& text, std::string const& what)
{
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" is found
    // twice in "aaa".
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

TEST(AppleReadiness, LocaleRules)
{
    ScopedEnv unset("PALAVO_APPLE_STT_LOCALE", std::nullopt);
    // Bare "pl" and "en" gain a region and underscores become hyphens, but a full tag keeps its
    // case, as "fr-fr" shows.
    std::pair<char const*, char const*> const cases[] = {
        { "", "pl-PL" }, { "pl", "pl-PL" }, { "PL", "pl-PL" }, { "pl_PL", "pl-PL" }, { " en ", "en-US" },
        { "de_AT", "de-AT" }, { "en_GB", "en-GB" }, { "fr-fr", "fr-fr" },
    };
    for (auto [in, out] : cases)
        EXPECT_EQ(normalize_locale(in), out) << in;
    EXPECT_EQ(resolved_locale(std::nullopt), "pl-PL");
    EXPECT_EQ(resolved_locale(" "), "pl-PL");
    EXPECT_EQ(resolved_locale("de_AT"), "de-AT");
    // From here the variable is set and wins over the argument, after the same trimming and
    // expansion: "  en " gives en-US even though de_AT is asked for.
    ScopedEnv locale("PALAVO_APPLE_STT_LOCALE", "  en ");
    EXPECT_EQ(resolved_locale("de_AT"), "en-US");
}

TEST(AppleReadiness, EnvBool)
{
    // Columns are value, fallback and expected result. Recognised words are paired with the
    // opposite fallback, so a pass proves the word was read; "maybe" appears with both fallbacks
    // because it must follow them.
    std::tuple<std::optional<char const*>, bool, bool> const cases[] = {
        { std::nullopt, true, true }, { "Yes", false, true }, { " on ", false, true }, { "1", false, true },
        { "off", true, false }, { "FALSE", true, false }, { "maybe", true, true }, { "maybe", false, false },
    };
    for (auto [value, fallback, expected] : cases) {
        ScopedEnv env("PALAVO_TEST_SWITCH", value ? std::optional<std::string>(*value) : std::nullopt);
        EXPECT_EQ(env_bool("PALAVO_TEST_SWITCH", fallback), expected) << value.value_or("unset");
    }
}

TEST(AppleReadiness, PlatformVersion)
{
    use_version(15u);
    EXPECT_FALSE(is_runtime_available());
    auto check = ensure_supported_platform();
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().to_string(), "Apple SpeechAnalyzer requires macOS 26+; detected macOS 15");

    FixedVersion::calls = 0;
    use_version(err(Error("invalid macOS major version: 'x'").context("probe")));
    EXPECT_FALSE(ensure_supported_platform());
    auto again = ensure_supported_platform();
    EXPECT_EQ(again.error().to_string(), "probe: invalid macOS major version: 'x'");
    // Two checks but one call: a failed answer is remembered just like a good one.
    EXPECT_EQ(FixedVersion::calls, 1);

    // Installing a new probe also discards the remembered answer; otherwise the error above would
    // still be returned.
    use_version(26u);
    EXPECT_TRUE(is_runtime_available());
    EXPECT_TRUE(ensure_supported_platform());
}

TEST(AppleReadiness, SpeechAuthDecisionTable)
{
    using D = SpeechAuthDecision;
    using B = AppleSttBackend;
    // Only SfSpeechRecognizer, or a reply that names no backend, depends on the permission. A
    // missing permission then counts as authorized, while an unknown word counts as denied. The
    // comparison is exact, so "Authorized" with a capital is refused.
    std::tuple<std::optional<B>, std::optional<std::string_view>, D> const cases[] = {
        { B::SpeechTranscriber, "denied", D::NotRequired },
        { B::DictationTranscriber, std::nullopt, D::NotRequired },
        { B::SfSpeechRecognizer, "authorized", D::Authorized },
        { std::nullopt, std::nullopt, D::Authorized },
        { B::SfSpeechRecognizer, "not_determined", D::RequestAuthorization },
        { B::SfSpeechRecognizer, "restricted", D::Denied },
        { std::nullopt, "Authorized", D::Denied },
    };
    for (auto [backend, auth, decision] : cases)
        EXPECT_EQ(speech_auth_init_decision(backend, auth), decision) << auth.value_or("none");
}

TEST(AppleReadiness, InitWithTheFakeBridge)
{
    // Each case in a fresh process: init remembers its success.
    EXPECT_EQ(run_in_child([] {
        use_version(26u);
        FakeBridge fake("reply", R"({"ok":true,"backend":"sf_speech_recognizer","speech_auth":"denied","locale_supported":true,"locale_installed":true})");
        auto result = init();
        EXPECT_FALSE(result);
        EXPECT_TRUE(result.error().to_string().starts_with("speech_auth_denied: enable Speech Recognition for Palavo"));
        // A denial is final: init neither asks for permission nor probes again.
        EXPECT_EQ(count(fake.logged(), "request="), 1u);
        return 0;
    }), 0);
    EXPECT_EQ(run_in_child([] {
        use_version(26u);
        // The permission is denied here too, but this backend does not need it, so init succeeds.
        FakeBridge fake("reply", R"({"ok":true,"backend":"speech_transcriber","speech_auth":"denied","locale_supported":true,"locale_installed":true})");
        EXPECT_TRUE(init());
        EXPECT_TRUE(init());
        EXPECT_EQ(count(fake.logged(), "request="), 1u);
        return 0;
    }), 0);
    EXPECT_EQ(run_in_child([] {
        use_version(26u);
        // The reply does not say whether the locale is installed, and init treats that as missing
        // assets.
        FakeBridge fake("reply", R"({"ok":true,"backend":"dictation_transcriber","locale_supported":true})");
        auto result = init();
        EXPECT_EQ(result.error().to_string(), "Apple on-device STT assets for locale 'pl-PL' via dictation_transcriber are missing; set PALAVO_APPLE_STT_ALLOW_DOWNLOAD=1 to auto-install SpeechTranscriber assets when applicable");
        return 0;
    }), 0);
    EXPECT_EQ(run_in_child([] {
        use_version(15u);
        FakeBridge fake("reply", R"({"ok":true})");
        EXPECT_FALSE(init());
        // The version is checked first, so on an old system the bridge is never started.
        EXPECT_EQ(fake.logged(), "");
        return 0;
    }), 0);
}

// The real bridge behind a wrapper that logs each request line.
struct LoggedRealBridge {
    // Must stay above program, whose initialiser uses its path; members are built in declaration
    // order.
    palavo::testing::TempDir dir;
    ScopedEnv program;
    LoggedRealBridge()
        : program("PALAVO_APPLE_STT_BRIDGE", (dir / "bridge.sh").string())
    {
        // Passes on only the first input line, so the wrapper suits single-line commands such as
        // probe, not a stream with audio after its header.
        palavo::testing::write_file(dir / "bridge.sh",
            "#!/bin/sh\nIFS= read -r line\nprintf '%s\\n' \"$line\" >> '" + (dir / "log").string() + "'\nprintf '%s\\n' \"$line\" | exec '"
                + testing::real_bridge_path() + "'\n");
        std::filesystem::permissions(dir / "bridge.sh", std::filesystem::perms::owner_all);
    }
    std::string logged() const { return palavo::testing::read_file(dir / "log"); }
};

TEST(AppleReadiness, ScriptedPlatformAsksForPermissionOnceThenProbesAgain)
{
    LoggedRealBridge bridge;
    palavo::testing::write_file(bridge.dir / "script.json",
        R"({"time_scale":0.01,"authorization":"not_determined","authorization_after_request":"authorized","classic":{"locales":["en-US"],"available":true,"on_device":true}})");
    ScopedEnv script("PALAVO_STT_BRIDGE_SCRIPT", (bridge.dir / "script.json").string());
    ScopedEnv locale("PALAVO_APPLE_STT_LOCALE", "en");
    EXPECT_EQ(run_in_child([&] {
        use_version(26u);
        auto result = init();
        EXPECT_FALSE(result);
        // Each bridge is a fresh process, so the scripted permission stays undetermined.
        EXPECT_TRUE(result.error().to_string().starts_with("speech_auth_not_determined: enable Speech Recognition"));
        auto log = bridge.logged();
        // The expected order is probe, request_auth, probe. The second probe still reports an
        // undetermined permission, and init gives up instead of asking again.
        EXPECT_EQ(count(log, "\"command\":\"probe\""), 2u) << log;
        EXPECT_EQ(count(log, "\"command\":\"request_auth\""), 1u) << log;
        EXPECT_LT(log.find("request_auth"), log.rfind("\"probe\""));
        return 0;
    }), 0);
}

TEST(AppleReadiness, RealBridgeServesEnglishOnly)
{
    ScopedEnv program("PALAVO_APPLE_STT_BRIDGE", testing::real_bridge_path());
    ScopedEnv no_script("PALAVO_STT_BRIDGE_SCRIPT", std::nullopt);
    EXPECT_EQ(run_in_child([] {
        set_platform_version_probe(nullptr);
        ScopedEnv locale("PALAVO_APPLE_STT_LOCALE", "en");
        EXPECT_TRUE(init());
        EXPECT_TRUE(default_engine());
        return 0;
    }), 0);
    EXPECT_EQ(run_in_child([] {
        set_platform_version_probe(nullptr);
        ScopedEnv locale("PALAVO_APPLE_STT_LOCALE", std::nullopt);
        EXPECT_FALSE(default_engine());
        auto absent = init();
        EXPECT_EQ(absent.error().to_string(), "speech platform absent: bridge does not serve locale 'pl-PL' (the default; set PALAVO_APPLE_STT_LOCALE or name a language)");
        // The bridge and locale are unchanged; only the version answer differs. That turns the
        // "platform absent" error into "locale not supported", and it shows that a failed init is
        // tried afresh within the same process.
        use_version(26u);
        auto result = init();
        EXPECT_EQ(result.error().to_string(), "Apple on-device STT does not support locale 'pl-PL' (neither SpeechTranscriber nor SFSpeechRecognizer on-device)");
        return 0;
    }), 0);
}

} // namespace
} // namespace palavo::apple_stt
