#include <palavo/net/url.h>

#include <gtest/gtest.h>

using palavo::net::form_decode;
using palavo::net::is_loopback_host;
using palavo::net::percent_decode;
using palavo::net::Url;

TEST(Url, SerialisesInNormalisedForm)
{
    struct Case {
        char const* input;
        char const* serialized;
    };
    Case const cases[] = {
        { "HTTP://LocalHost:80", "http://localhost/" },
        { "https://Example.COM:443/v1/audio", "https://example.com/v1/audio" },
        { "wss://example.com:8443/a/./b/../c", "wss://example.com:8443/a/c" },
        { "http://127.1:8000/x", "http://127.0.0.1:8000/x" },
        { "http://0x7f.0.0.1/", "http://127.0.0.1/" },
        { "ws://[0:0:0:0:0:0:0:1]:8080", "ws://[::1]:8080/" },
        { "https://example.com/a b?q=1 2#f g", "https://example.com/a%20b?q=1%202#f%20g" },
        { "https://example.com?", "https://example.com/?" },
        { "https://example.com#", "https://example.com/#" },
        { "mailto:someone@example.com", "mailto:someone@example.com" },
    };
    for (auto const& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->serialize(), c.serialized) << c.input;
    }
}

TEST(Url, SplitsTheParts)
{
    auto url = Url::parse("https://user:secret@api.example.com:8443/v1?x=1#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "user");
    EXPECT_EQ(url->password, "secret");
    EXPECT_EQ(url->host, "api.example.com");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/v1");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_EQ(url->fragment, "top");
    EXPECT_TRUE(url->has_credentials());

    auto plain = Url::parse("https://example.com");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->port, std::nullopt);
    EXPECT_EQ(plain->port_or_known_default(), 443);
    EXPECT_FALSE(plain->query);
    EXPECT_FALSE(plain->fragment);
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl)
{
    char const* const inputs[] = {
        "",
        "/v1/audio",
        "example.com/v1",
        "1http://x",
        "http:example.com",
        "http://exa mple.com/",
        "http://example.com:99999/",
        "http://example.com:80a/",
        "http://[::1/",
        "http://[zz::1]/",
        "http://1.2.3.256/",
        "http://host\n.example/",
        "http://ex%41mple.com%2F/",
        "http://bücher.example/",
    };
    for (auto const* input : inputs)
        EXPECT_FALSE(Url::parse(input)) << input;
}

TEST(Url, AuthorityWithoutHostHasNoHost)
{
    auto url = Url::parse("http:///v1");
    ASSERT_TRUE(url);
    EXPECT_FALSE(url->host);
    auto opaque = Url::parse("mailto:x");
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(opaque->host);
}

TEST(Url, LoopbackHosts)
{
    EXPECT_TRUE(is_loopback_host("localhost"));
    EXPECT_TRUE(is_loopback_host("LOCALHOST"));
    EXPECT_TRUE(is_loopback_host("127.0.0.1"));
    EXPECT_TRUE(is_loopback_host("127.255.1.2"));
    EXPECT_TRUE(is_loopback_host("[::1]"));
    EXPECT_TRUE(is_loopback_host("::1"));
    EXPECT_FALSE(is_loopback_host("128.0.0.1"));
    EXPECT_FALSE(is_loopback_host("localhost.example.com"));
    EXPECT_FALSE(is_loopback_host("[::2]"));
    EXPECT_FALSE(is_loopback_host(""));
}

TEST(Url, DecodesEscapesAndFormSpaces)
{
    struct Case {
        std::string_view text, percent, form;
    };
    Case const cases[] = {
        { "a%20b", "a b", "a b" },
        { "a+b%2B", "a+b+", "a b+" },
        { "%e2%82%AC", "\xe2\x82\xac", "\xe2\x82\xac" },
        { "100%", "100%", "100%" },
        { "%4", "%4", "%4" },
        { "%zz%", "%zz%", "%zz%" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(percent_decode(c.text), c.percent) << c.text;
        EXPECT_EQ(form_decode(c.text), c.form) << c.text;
    }
}

TEST(Url, EncodesAComponentKeepingOnlyUnreservedBytes)
{
    EXPECT_EQ(palavo::net::percent_encode_component("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(palavo::net::percent_encode_component("a b+c*/?&=%#'\x7f"), "a%20b%2Bc%2A%2F%3F%26%3D%25%23%27%7F");
    EXPECT_EQ(palavo::net::percent_encode_component("\xe2\x82\xac\n"), "%E2%82%AC%0A");
    EXPECT_EQ(palavo::net::percent_encode_component(""), "");
    EXPECT_EQ(percent_decode(palavo::net::percent_encode_component("any \xff text")), "any \xff text");
}
