// The keychain in memory for the configuration tests: every save and delete
// counts as a call, and the `fail_at`-th call (1-based; 0 never) is refused.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/config/settings/settings_edits.h>

namespace palavo::bridge::testing {

struct FakeStore final : config::CredentialEditor {
    std::map<std::string, std::string> keys;
    std::vector<std::string> deleted; // in the order they went
    int fail_at { 0 };
    int calls { 0 };
    Result<void> save_key(std::string_view account, std::string_view secret) override
    {
        if (++calls == fail_at)
            return err("store refused");
        keys[std::string(account)] = secret;
        return {};
    }
    Result<void> delete_key(std::string_view account) override
    {
        if (++calls == fail_at)
            return err("store refused");
        deleted.emplace_back(account);
        keys.erase(std::string(account));
        return {};
    }
};

} // namespace palavo::bridge::testing
