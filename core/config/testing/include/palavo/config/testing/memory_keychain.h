// A keychain bundle for tests: kept in `store`, under the service
// "com.tamberlin.palavo.test", never disabled.
#pragma once

#include <memory>

#include <palavo/config/environment/credential_store.h>
#include <palavo/config/environment/keychain_bundle.h>

namespace palavo::config::test_support {

std::unique_ptr<KeychainBundleService> memory_keychain(std::shared_ptr<MemoryCredentialStore> store);

} // namespace palavo::config::test_support
