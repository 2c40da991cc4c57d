#include "account_fixture.h"

#include <palavo/account_auth/login_server.h>
#include <palavo/testing/testing.h>

#include <boost/asio/ip/tcp.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <map>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace palavo::llm::account {
namespace {

using palavo::testing::RecordedRequest;
using palavo::testing::Reply;
using testing::AccountWorld;

constexpr auto login_openai = ProviderKind::OpenAiResponses;

std::string url_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+')
            out += ' ';
        else if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else
            out += text[i];
    }
    return out;
}

// Name/value pairs of a query or form text, in order.
std::vector<std::pair<std::string, std::string>> fields(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        auto amp = text.find('&');
        auto pair = text.substr(0, amp);
        auto eq = pair.find('=');
        out.emplace_back(url_decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1)));
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    }
    return out;
}

std::string field(std::vector<std::pair<std::string, std::string>> const& pairs, std::string_view name)
{
    for (auto const& [key, value] : pairs)
        if (key == name)
            return value;
    return {};
}

std::uint16_t free_port()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, { boost::asio::ip::address_v4::loopback(), 0 });
    return acceptor.local_endpoint().port();
}

struct Fetched {
    long status { 0 };
    std::vector<std::string> header_lines; // of the last response
    std::string body;
};

// A stand-in browser: GETs the URL and follows redirects, as a browser
// following the issuer's 302 back to the callback would.
Fetched browse(std::string const& url, bool follow = true)
{
    Fetched out;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
        auto* fetched = static_cast<Fetched*>(user);
        std::string line(data, size * count);
        if (line.starts_with("HTTP/"))
            fetched->header_lines.clear();
        fetched->header_lines.push_back(line);
        return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
        static_cast<Fetched*>(user)->body.append(data, size * count);
        return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_cleanup(curl);
    return out;
}

class FakeBrowser final : public BrowserOpener {
public:
    Result<void> open(std::string const& url) override
    {
        last = browse(url);
        return {};
    }
    Fetched last;
};

// A fake issuer: the authorize page redirects back with a code; the token
// endpoint checks the verifier against the challenge it was shown.
struct FakeIssuer {
    explicit FakeIssuer(palavo::testing::LoopbackHttpServer& server)
    {
        server.set_handler([this](RecordedRequest const& request) {
            auto question = request.target.find('?');
            auto path = request.target.substr(0, question);
            if (path == "/oauth/authorize") {
                auto query = fields(question == std::string::npos ? "" : request.target.substr(question + 1));
                challenge = field(query, "code_challenge");
                auto location = field(query, "redirect_uri") + "?code=CODE-SECRET&state=" + field(query, "state");
                return Reply::text(302, "").header("Location", location);
            }
            if (path == "/oauth/token") {
                auto form = fields(request.body);
                bool good = field(form, "grant_type") == "authorization_code" && field(form, "code") == "CODE-SECRET"
                    && challenge_for_verifier(field(form, "code_verifier")) == challenge && !challenge.empty();
                verifier_checked = good;
                if (!good)
                    return Reply::json(400, R"({"error":"invalid_grant"})");
                return Reply::json(200, R"({"access_token":"at-SECRET","refresh_token":"rt-SECRET","expires_in":60})");
            }
            return Reply::text(404, "");
        });
    }
    std::string challenge;
    bool verifier_checked { false };
};

struct LoginWorld : AccountWorld {
    LoginWorld() { set_issuer(login_openai); }
    ServerOptions options(std::uint16_t port)
    {
        auto made = ServerOptions::make(deps, login_openai, "client-1");
        EXPECT_TRUE(made);
        made->port = port;
        return *made;
    }
};

std::size_t count_lines(std::vector<std::string> const& lines, std::string_view prefix)
{
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto const& line) { return line.starts_with(prefix); }));
}

TEST(LoginServerTest, AuthorizeUrlCarriesItsParametersInOrder)
{
    LoginWorld world;
    auto port = free_port();
    auto server = run_login_server(world.deps, world.options(port));
    ASSERT_TRUE(server) << server.error().message();
    auto const& url = (*server)->auth_url();
    ASSERT_TRUE(url.starts_with(world.issuer.url("/oauth/authorize?")));
    auto query = fields(url.substr(url.find('?') + 1));
    std::vector<std::string> names;
    for (auto const& [name, value] : query)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string> { "response_type", "client_id", "redirect_uri", "scope", "code_challenge",
                         "code_challenge_method", "nonce", "id_token_add_organizations", "palavo_account_flow", "state" }));
    EXPECT_EQ(field(query, "redirect_uri"), "http://localhost:" + std::to_string(port) + "/auth/callback");
    EXPECT_EQ(field(query, "scope"), "openid profile email offline_access");
    EXPECT_EQ(field(query, "code_challenge_method"), "S256");
    EXPECT_EQ(field(query, "code_challenge").size(), 43u);
    EXPECT_EQ(field(query, "state").size(), 43u);
    EXPECT_NE(url.find("scope=openid+profile"), std::string::npos);

    auto pkce = generate_pkce();
    EXPECT_EQ(pkce.code_verifier.size(), 86u);
    EXPECT_EQ(pkce.code_challenge, challenge_for_verifier(pkce.code_verifier));

    world.env["PALAVO_OPENAI_OAUTH_ISSUER"] = "not a url";
    auto bad = run_login_server(world.deps, world.options(free_port()));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "account auth failed: issuer must parse");

    auto xai = ServerOptions::make(world.deps, ProviderKind::XaiResponses, "c");
    auto refused = run_login_server(world.deps, *xai);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
        "provider account auth is not available for xai-responses does not use a local callback server (login flow: DeviceCode)");
}

TEST(LoginServerTest, CallbacksWithoutTheStateAreRefusedAndTheServerKeepsListening)
{
    LoginWorld world;
    auto port = free_port();
    auto options = world.options(port);
    options.state = "expected-state";
    auto server = run_login_server(world.deps, options);
    ASSERT_TRUE(server);
    auto base = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string target;
        long status;
        std::string body;
    } const cases[] = {
        { "/auth/callback?code=c&state=wrong", 400, "State mismatch" },
        { "/auth/callback?code=c", 400, "State mismatch" },
        { "/auth/callback?state=wrong&state=expected-state", 400, "Missing authorization code" },
        { "/success", 400, "State mismatch" },
        { "/cancel", 400, "State mismatch" },
        { "/cancel?state=other", 400, "State mismatch" },
        { "/elsewhere", 404, "Not Found" },
    };
    for (auto const& c : cases) {
        auto fetched = browse(base + c.target, false);
        EXPECT_EQ(fetched.status, c.status) << c.target;
        EXPECT_EQ(fetched.body, c.body) << c.target;
    }
    EXPECT_FALSE((*server)->wait_for(std::chrono::milliseconds(0)));

    auto cancelled = browse(base + "/cancel?state=expected-state", false);
    EXPECT_EQ(cancelled.body, "Login cancelled");
    auto outcome = (*server)->block_until_done();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "account auth failed: login cancelled");
}

TEST(LoginServerTest, BrowserRoundTripStoresTheTokensAndEndsWithOneFinalResponse)
{
    LoginWorld world;
    FakeIssuer issuer(world.issuer);
    auto server = run_login_server(world.deps, world.options(free_port()));
    ASSERT_TRUE(server);
    FakeBrowser browser;
    ASSERT_TRUE(browser.open((*server)->auth_url()));

    EXPECT_TRUE(issuer.verifier_checked);
    EXPECT_EQ(browser.last.status, 200);
    EXPECT_NE(browser.last.body.find("Signed in."), std::string::npos);
    EXPECT_EQ(count_lines(browser.last.header_lines, "Connection: close"), 1u);
    EXPECT_EQ(count_lines(browser.last.header_lines, "Content-Length: " + std::to_string(browser.last.body.size()) + "\r"), 1u);
    EXPECT_EQ(count_lines(browser.last.header_lines, "Content-Type: text/html; charset=utf-8"), 1u);
    ASSERT_TRUE((*server)->block_until_done());

    auto stored = load_account_tokens(world.deps, login_openai);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->access_token, "at-SECRET");
    EXPECT_EQ(stored->refresh_token, "rt-SECRET");
    EXPECT_FALSE(testing::log_lines().mentions("SECRET"));
    EXPECT_FALSE(testing::log_lines().mentions((*server)->auth_url()));
}

TEST(LoginServerTest, ASecondStartCancelsTheFirstAndAForeignListenerFailsTheBind)
{
    LoginWorld world;
    auto port = free_port();
    auto first = run_login_server(world.deps, world.options(port));
    ASSERT_TRUE(first);
    auto second = run_login_server(world.deps, world.options(port));
    ASSERT_TRUE(second) << second.error().message();
    auto outcome = (*first)->block_until_done();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "account auth failed: login cancelled");
    EXPECT_EQ((*second)->actual_port(), port);
    (*second)->cancel();
    auto cancelled = (*second)->block_until_done();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "account auth failed: login was not completed");

    palavo::testing::LoopbackHttpServer foreign;
    auto taken = run_login_server(world.deps, world.options(foreign.port()));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind(), AccountAuthError::Kind::Io);
    EXPECT_EQ(taken.error().message(), "Address already in use");
    ASSERT_TRUE(foreign.wait_for_requests(1));
    EXPECT_TRUE(foreign.requests().at(0).target.starts_with("/cancel"));
}

// The system opener with a stand-in "xdg-open" first on PATH: it records its
// environment and its pid, then stays alive as a browser does.
TEST(LoginServerTest, TheBrowserGetsNoCredentialNoDescriptorAndAnotherSignInStillBinds)
{
    palavo::testing::TempDir bin;
    auto const record = bin / "env.txt";
    auto const pid_file = bin / "pid.txt";
    palavo::testing::write_file(bin / "xdg-open",
        fmt::format("#!/bin/sh\nenv > '{}.part' && mv '{}.part' '{}'\necho $$ > '{}.part' && mv '{}.part' '{}'\nexec sleep 60\n",
            record.string(), record.string(), record.string(), pid_file.string(), pid_file.string(), pid_file.string()));
    ::chmod((bin / "xdg-open").c_str(), 0755);
    auto const* path = std::getenv("PATH");
    palavo::testing::ScopedEnv on_path("PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    palavo::testing::ScopedEnv display("DISPLAY", ":97");
    palavo::testing::ScopedEnv key("OPENAI_API_KEY", "sk-browser-LEAK-1");
    palavo::testing::ScopedEnv token("PALAVO_ACCOUNT_TOKEN", "tok-browser-LEAK-2");
    // A descriptor opened without close-on-exec, as a library might.
    int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);

    LoginWorld world;
    auto port = free_port();
    auto first = run_login_server(world.deps, world.options(port));
    ASSERT_TRUE(first);
    ASSERT_TRUE(system_browser_opener()->open((*first)->auth_url()));
    ::close(stray);

    std::string pid_text;
    for (int i = 0; i < 3000 && pid_text.empty(); ++i) {
        if (std::filesystem::exists(pid_file))
            pid_text = palavo::testing::read_file(pid_file);
        else
            ::usleep(10'000);
    }
    ASSERT_FALSE(pid_text.empty()) << "the stand-in browser never started";
    pid_t const browser = std::stoi(pid_text);
    struct Reaper {
        pid_t pid;
        ~Reaper() { ::kill(pid, SIGTERM); }
    } reaper { browser };
    // The shell has become the sleeping browser (its own script descriptor gone).
    auto const comm = fmt::format("/proc/{}/comm", browser);
    for (int i = 0; i < 3000 && palavo::testing::read_file(comm) != "sleep\n"; ++i)
        ::usleep(10'000);

    auto environment = palavo::testing::read_file(record);
    EXPECT_EQ(environment.find("LEAK"), std::string::npos) << environment;
    EXPECT_NE(environment.find("DISPLAY=:97\n"), std::string::npos) << environment;
    EXPECT_NE(environment.find("PATH=" + bin.path().string()), std::string::npos) << environment;
    // The living browser holds standard input, output and error only. Right
    // after exec, sleep itself may still hold a file of its own start-up (the
    // locale aliases) for a moment; an inherited descriptor never goes away.
    std::vector<std::string> held;
    for (int attempt = 0; attempt < 300; ++attempt) {
        held.clear();
        std::error_code ignored;
        for (auto const& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", browser), ignored)) {
            if (std::stoi(entry.path().filename().string()) > 2)
                held.push_back(entry.path().filename().string() + " -> " + std::filesystem::read_symlink(entry.path(), ignored).string());
        }
        if (held.empty())
            break;
        ::usleep(10'000);
    }
    EXPECT_TRUE(held.empty()) << fmt::format("{}", fmt::join(held, ", "));

    (*first)->cancel();
    ASSERT_FALSE((*first)->block_until_done());
    auto second = run_login_server(world.deps, world.options(port));
    ASSERT_TRUE(second) << second.error().message();
    (*second)->cancel();
}

} // namespace
} // namespace palavo::llm::account
