// The credential bundle: every secret of the system (language-model and speech
// keys, the GitHub token, custom-provider keys, account and connector tokens)
// lives in one item of the credential store, read once and then served from a
// process-wide cache whose revision counter tells consumers that credentials
// may have changed.
//
//   if (auto key = runtime_key("LLM_OPENAI_API_KEY")) ...   // env override, cache, store
//   TRY(save_key("LLM_OPENAI_API_KEY", secret));
//   if (key_present("GITHUB_TOKEN")) ...                     // never reads the store
//
// Secrets never enter the process environment: values taken from the bundle
// for the environment-named accounts live in an in-process overlay that the
// lookups here consult, so no child process inherits them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/config/environment/credential_store.h>
#include <palavo/config/settings/user_settings.h>

namespace palavo::config {

inline constexpr std::string_view default_keychain_service = "com.tamberlin.palavo";
inline constexpr std::string_view keychain_bundle_account = "palavo_keychain_bundle_v1";
inline constexpr std::string_view legacy_stt_key_account = "STT_API_KEY";

// The bundle: a format version and a map of account name to secret, kept in
// byte order of the account names. Secrets are kept exactly as given.
struct KeychainBundle {
    std::uint8_t version { 1 };
    std::map<std::string, std::string> keys;
    bool operator==(KeychainBundle const&) const = default;
    // The secret stored for `account`, untrimmed; none when it holds none.
    std::optional<std::string> key_of(std::string_view account) const;
};

// The compact JSON text {"version":1,"keys":{...}}; fails with "Failed to
// serialize bundle" (a secret that is not valid UTF-8).
Result<std::string> bundle_json_text(KeychainBundle const& bundle);
// The stored value: "b64:" + standard Base64 of the JSON text.
Result<std::string> encode_bundle_value(KeychainBundle const& bundle);
// Reads a stored value: "b64:" + canonical padded Base64 of the JSON text, or
// the bare JSON text. Both fields are required, others ignored. Any failure is
// the one error "Keychain bundle cannot be decoded", never the parser's text
// (which could quote bytes of a secret).
Result<KeychainBundle> decode_bundle_value(std::string_view stored);

// The seven accounts the system itself names, in seeding order.
std::span<std::string_view const> known_accounts();
// A known account or a custom-provider account ("LLM_CUSTOM_…_API_KEY").
bool is_known_account(std::string_view account);
// Trimmed; none when absent or empty.
std::optional<std::string> non_empty_secret(std::optional<std::string_view> text);
// The host identity's credential service, else "com.tamberlin.palavo".
std::string credential_service();
// Whether the credential store is switched off for this process: a test
// runner, or PALAVO_DISABLE_KEYCHAIN set to any value. Evaluated on every call.
bool is_test_env();

// The bundle cache, store access and environment precedence of one process
// (`process_keychain`), or of one test with its own store.
class KeychainBundleService {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Options {
        std::shared_ptr<CredentialStore> store;
        // The item's service name; `credential_service` when empty.
        std::function<std::string()> service;
        // Keychain-disabled mode; `is_test_env` when empty.
        std::function<bool()> disabled;
        // The clock of the retry and freshness windows; steady_clock when empty.
        std::function<TimePoint()> now;
    };

    explicit KeychainBundleService(Options options);
    KeychainBundleService(KeychainBundleService const&) = delete;
    KeychainBundleService& operator=(KeychainBundleService const&) = delete;

    // Reading secrets: results are trimmed, and empty means none.
    // Explicit environment value, else cached bundle value, else a store read.
    std::optional<std::string> runtime_key(std::string_view account);
    // The same without ever reading the store.
    std::optional<std::string> cached_runtime_key(std::string_view account) const;
    bool key_present(std::string_view account) const;
    // The environment value named like the account (never for custom-provider
    // accounts), unless it is exactly what the seeding put there.
    std::optional<std::string> explicit_env_for(std::string_view account) const;
    // The cached bundle's value, untrimmed.
    std::optional<std::string> cached_bundle_secret(std::string_view account) const;
    // The bundle's value (untrimmed) after loading it; none in disabled mode.
    std::optional<std::string> load_key(std::string_view account);

    // Writing secrets.
    Result<void> save_key(std::string_view account, std::string_view secret);
    Result<void> delete_key(std::string_view account);
    // Copies `source`'s secret to each target that holds none and removes the
    // source; returns the number of bundle changes (0 when nothing changed or
    // the write failed, in which case the source is kept).
    std::size_t fan_out_key(std::string_view source, std::span<std::string const> targets);
    // Applies pending relocations; returns the number of bundle changes.
    Result<std::size_t> apply_key_moves(std::span<KeyMove const> moves);

    // Loading and cache control.
    std::optional<KeychainBundle> load_bundle();
    Result<void> ensure_bundle_loaded();
    Result<void> refresh_bundle();
    std::optional<KeychainBundle> read_bundle_cache() const;
    void write_bundle_cache(std::optional<KeychainBundle> bundle);
    void cache_missing_bundle();
    std::uint64_t bundle_revision() const;
    void advance_bundle_revision();
    std::string service() const;
    bool disabled() const;

    // Environment population: loads the bundle, splits the legacy speech key
    // and, when `seed`, seeds the environment overlay once.
    void populate_env_from_keychain(bool seed);
    // Once per service: each known account that the environment lacks and the
    // bundle holds becomes an overlay value (recorded in the seeds map).
    void seed_bundle_env(std::optional<KeychainBundle> const& bundle, bool seed);
    std::map<std::string, std::string> process_env_seeds() const;

    // The environment as the credential lookups see it: the in-process overlay
    // first, then the process environment (valid UTF-8 only).
    std::optional<std::string> env_value(std::string_view name) const;
    // Removes the environment mirror of an account: the in-process overlay
    // value and the process variable of that name (a sign-out must not leave
    // a copy that still signs the account in).
    void remove_env_mirror(std::string_view name);
    // Serves the secret rows of the .env file (other than the accounts, which
    // the bundle serves) from the overlay, so that no child inherits them.
    // Rows the launch environment sets are left to it; rows laid earlier that
    // the file no longer holds are taken away.
    void overlay_env_file_secrets(std::map<std::string, std::string> const& secrets);

private:
    struct Cache {
        std::optional<KeychainBundle> bundle;
        bool authoritative { false };
        std::optional<TimePoint> loaded_at;
        std::optional<std::pair<std::string, TimePoint>> failure;
        std::uint64_t revision { 0 };
    };

    TimePoint now() const;
    void write_cache(std::optional<KeychainBundle> bundle, bool authoritative);
    // Callers hold m_bundle_io.
    Result<std::optional<KeychainBundle>> read_bundle_locked(bool force);
    Result<void> save_bundle(KeychainBundle const& bundle);
    void set_overlay(std::string_view name, std::optional<std::string> value);

    Options m_options;
    std::mutex m_bundle_io;
    mutable std::shared_mutex m_cache_lock;
    Cache m_cache;
    mutable std::shared_mutex m_seeds_lock;
    std::map<std::string, std::string> m_seeds;
    std::once_flag m_populate_once;
    mutable std::shared_mutex m_overlay_lock;
    std::map<std::string, std::string, std::less<>> m_overlay;
    std::set<std::string> m_env_file_secrets; // guarded by m_overlay_lock
};

// The process-wide service on the file-backed store, built on first use.
KeychainBundleService& process_keychain();

// The process-wide service's operations.
std::optional<std::string> runtime_key(std::string_view account);
std::optional<std::string> cached_runtime_key(std::string_view account);
bool key_present(std::string_view account);
std::optional<std::string> explicit_env_for(std::string_view account);
std::optional<std::string> cached_bundle_secret(std::string_view account);
std::optional<std::string> load_key(std::string_view account);
Result<void> save_key(std::string_view account, std::string_view secret);
Result<void> delete_key(std::string_view account);
std::size_t fan_out_key(std::string_view source, std::span<std::string const> targets);
Result<std::size_t> apply_key_moves(std::span<KeyMove const> moves);
std::optional<KeychainBundle> load_bundle();
Result<void> ensure_bundle_loaded();
Result<void> refresh_bundle();
std::optional<KeychainBundle> read_bundle_cache();
std::uint64_t bundle_revision();
void advance_bundle_revision();
void populate_env_from_keychain(bool seed);
void seed_bundle_env(std::optional<KeychainBundle> const& bundle, bool seed);
std::map<std::string, std::string> process_env_seeds();
// The process environment with the credential overlay laid over it.
std::optional<std::string> credential_env_value(std::string_view name);
void overlay_env_file_secrets(std::map<std::string, std::string> const& secrets);

} // namespace palavo::config
