#include <palavo/llm_client/endpoint.h>

#include <gtest/gtest.h>

#include <map>

namespace palavo::llm::client {
namespace {

class TableResolver final : public HostResolver {
public:
    std::map<std::string, std::vector<std::string>> table;
    int calls { 0 };

    Result<std::vector<IpAddress>> resolve(std::string const& host, std::uint16_t) override
    {
        ++calls;
        auto it = table.find(host);
        if (it == table.end())
            return err("no such host {}", host);
        std::vector<IpAddress> out;
        for (auto const& text : it->second)
            out.push_back(*IpAddress::parse(text));
        return out;
    }
};

TEST(ValidatedEndpointUrl, RuleTable)
{
    struct Case {
        std::string_view url;
        std::string_view error; // empty: passes
        int lookups;
    };
    Case const cases[] = {
        { "http://localhost:8080/v1/responses", "", 0 },
        { "http://[::1]:9000/v1", "", 0 },
        { "  http://127.0.0.1:1/x  ", "", 0 },
        { "", "Endpoint URL is empty", 0 },
        { "   ", "Endpoint URL is empty", 0 },
        { "http://203.0.113.7/v1/responses", "Plain HTTP is only allowed for localhost loopback endpoints", 0 },
        { "ftp://example.com/x", "Unsupported endpoint URL scheme", 0 },
        { "https://printer.local/v1", "Private/internal endpoint URLs are not allowed", 0 },
        { "https://svc.internal/v1", "Private/internal endpoint URLs are not allowed", 0 },
        { "https://10.0.0.5/v1", "Private/internal endpoint URLs are not allowed", 0 },
        { "https://[::ffff:10.0.0.5]/v1", "Private/internal endpoint URLs are not allowed", 0 },
        { "https://[fd00::1]/v1", "Private/internal endpoint URLs are not allowed", 0 },
        { "https://0.0.0.0/v1", "Private/internal endpoint URLs are not allowed", 0 },
        { "https://localhost/v1", "", 0 },
        { "https://203.0.113.7/v1/responses", "", 0 },
        { "https://api.example.com/v1/responses", "", 1 },
        { "https://mixed.example.com/v1", "Endpoint resolves to a private/internal address", 1 },
        { "https://mapped.example.com/v1", "Endpoint resolves to a private/internal address", 1 },
        { "https://unknown.example.com/v1", "Endpoint DNS resolution failed", 1 },
        { "https://empty.example.com/v1", "Endpoint DNS returned no addresses", 1 },
    };
    for (auto const& c : cases) {
        TableResolver resolver;
        resolver.table["api.example.com"] = { "203.0.113.9", "2001:db8::5" };
        resolver.table["mixed.example.com"] = { "203.0.113.9", "10.0.0.1" };
        resolver.table["mapped.example.com"] = { "::ffff:192.168.1.4" };
        resolver.table["empty.example.com"] = {};
        auto result = validated_endpoint_url(c.url, resolver);
        if (c.error.empty())
            EXPECT_TRUE(result.has_value()) << c.url << ": " << result.error().to_string();
        else if (result)
            ADD_FAILURE() << c.url << " passed";
        else
            EXPECT_EQ(result.error().to_string(), c.error) << c.url;
        EXPECT_EQ(resolver.calls, c.lookups) << c.url;
    }
}

TEST(ValidatedEndpointUrl, KeepsVettedAddressesAndExemptsOnlyTheGateway)
{
    TableResolver resolver;
    resolver.table["api.example.com"] = { "203.0.113.9" };
    resolver.table["gateway.example.com"] = { "10.1.2.3" };
    auto ok = validated_endpoint_url("https://api.example.com:8443/v1", resolver);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->port, 8443);
    ASSERT_EQ(ok->addresses.size(), 1u);
    EXPECT_EQ(ok->addresses[0].to_string(), "203.0.113.9");

    std::string_view gateway = "https://gateway.example.com/v1/responses";
    EXPECT_TRUE(validated_endpoint_url(gateway, resolver, gateway));
    EXPECT_FALSE(validated_endpoint_url("https://gateway.example.com/v1/other", resolver, gateway));
}

TEST(RedactUrl, DropsUserInformationQueryAndFragment)
{
    EXPECT_EQ(redact_url("https://user:secret@api.example.com/v1/responses?key=sk-1#frag"), "https://api.example.com/v1/responses");
    EXPECT_EQ(redact_url("https://api.example.com/v1/x@y"), "https://api.example.com/v1/x@y");
    EXPECT_EQ(redact_url("http://127.0.0.1:4/a"), "http://127.0.0.1:4/a");
}

} // namespace
} // namespace palavo::llm::client
