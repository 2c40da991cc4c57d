#include <palavo/account_auth/access_token.h>
#include <palavo/ai_formatting/account_access.h>

namespace palavo::llm {

namespace {

class NoAccountAccess final : public AccountAccess {
public:
    boost::asio::awaitable<Result<std::string>> access_token(ProviderKind) override
    {
        co_return std::unexpected(Error("no signed-in account is available", ErrorKind::unavailable));
    }
    std::optional<AccountRoute> account_responses_route(ProviderKind) const override { return std::nullopt; }
};

class SignedInAccountAccess final : public AccountAccess {
public:
    boost::asio::awaitable<Result<std::string>> access_token(ProviderKind vendor) override
    {
        auto deps = account::AccountDeps::process();
        auto token = co_await account::access_token(std::move(deps), vendor);
        if (!token)
            co_return std::unexpected(token.error().to_error());
        co_return std::move(*token);
    }
    std::optional<AccountRoute> account_responses_route(ProviderKind vendor) const override
    {
        auto route = account::account_responses_route(account::AccountDeps::process(), vendor);
        if (!route)
            return std::nullopt;
        return AccountRoute { std::move(route->endpoint), std::move(route->headers) };
    }
};

} // namespace

std::shared_ptr<AccountAccess> signed_in_account_access()
{
    static auto access = std::make_shared<SignedInAccountAccess>();
    return access;
}

std::shared_ptr<AccountAccess> no_account_access()
{
    static auto access = std::make_shared<NoAccountAccess>();
    return access;
}

} // namespace palavo::llm
