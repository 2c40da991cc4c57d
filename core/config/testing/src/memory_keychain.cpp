/*
 * Fills the options of a KeychainBundleService with the caller's shared store and two fixed
 * callbacks, so a test that keeps its own pointer can inspect the store.
 */
#include <palavo/config/testing/memory_keychain.h>

namespace palavo::config::test_support {

std::unique_ptr<KeychainBundleService> memory_keychain(std::shared_ptr<MemoryCredentialStore> store)
{
    KeychainBundleService::Options options;
    options.store = std::move(store);
    options.service = [] { return std::string("com.tamberlin.palavo.test"); };
    options.disabled = [] { return false; };
    return std::make_unique<KeychainBundleService>(std::move(options));
}

} // namespace palavo::config::test_support
