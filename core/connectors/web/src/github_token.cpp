/*
 * Reads the GitHub token through the runtime key lookup and treats an empty value as no token.
 */
#include <palavo/connectors/shared_client.h>

#include <palavo/config/environment/keychain_bundle.h>

namespace palavo::connectors {

std::optional<std::string> load_github_token()
{
    auto token = config::runtime_key("GITHUB_TOKEN");
    if (!token || token->empty())
        return std::nullopt;
    return token;
}

} // namespace palavo::connectors
