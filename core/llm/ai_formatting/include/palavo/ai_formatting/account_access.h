// What the formatting calls need from signed-in provider accounts: an
// access token and, for vendors that serve accounts elsewhere, the account
// backend route.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <palavo/base/error.h>
#include <palavo/llm/provider_registry.h>
#include <palavo/llm_client/http_client.h>

namespace palavo::llm {

struct AccountRoute {
    std::string endpoint;
    client::Headers headers;
};

class AccountAccess {
public:
    virtual ~AccountAccess() = default;
    // A fresh access token of the vendor's signed-in account.
    virtual boost::asio::awaitable<Result<std::string>> access_token(ProviderKind vendor) = 0;
    // The vendor's account backend route for Responses requests, if it has one.
    virtual std::optional<AccountRoute> account_responses_route(ProviderKind vendor) const = 0;
};

// Answers every token request with "no signed-in account is available".
std::shared_ptr<AccountAccess> no_account_access();
// The accounts signed in through the sign-in flows (the credential bundle).
std::shared_ptr<AccountAccess> signed_in_account_access();

} // namespace palavo::llm
