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

} // namespace

std::shared_ptr<AccountAccess> no_account_access()
{
    static auto access = std::make_shared<NoAccountAccess>();
    return access;
}

} // namespace palavo::llm
