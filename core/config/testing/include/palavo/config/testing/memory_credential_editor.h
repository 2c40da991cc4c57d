// The system's key store in memory, for the tests of configuration edits:
// every save and delete counts as a call; `fail` refuses every edit, and the
// `fail_at`-th call (1-based; 0 never) is refused.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/config/settings/settings_edits.h>

namespace palavo::config::test_support {

struct MemoryCredentialEditor final : CredentialEditor {
    std::map<std::string, std::string> keys;
    std::vector<std::string> deleted; // in the order they went
    bool fail { false };
    int fail_at { 0 };
    int calls { 0 };
    Result<void> save_key(std::string_view account, std::string_view secret) override
    {
        if (refuses())
            return err("store refused");
        keys[std::string(account)] = secret;
        return {};
    }
    Result<void> delete_key(std::string_view account) override
    {
        if (refuses())
            return err("store refused");
        deleted.emplace_back(account);
        keys.erase(std::string(account));
        return {};
    }

private:
    bool refuses() { return ++calls == fail_at || fail; }
};

} // namespace palavo::config::test_support
