/*
 * Keeps API keys together as one JSON bundle under a single credential store account and answers
 * lookups from memory where it can. A lookup tries the overlay and the process environment, then
 * the cached bundle, and reads the store last. Changes to the stored bundle read it, edit a copy
 * and save it whole while holding m_bundle_io, so two of them cannot overwrite each other; the
 * cache, overlay and seeds have their own short-lived locks. Populating copies stored keys into
 * the overlay once and remembers them as seeds, so they are not mistaken for values set from
 * outside. The free functions at the end forward to one process-wide service.
 */
#include <palavo/base/crypto.h>
#include <palavo/base/env.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/llm/provider_registry.h>

#include <nlohmann/json.hpp>

#include "text_util.h"

#include <array>
#include <cstdlib>
#include <filesystem>

namespace palavo::config {

namespace {

constexpr std::string_view log_target = "palavo::keychain";
constexpr std::string_view b64_prefix = "b64:";
constexpr std::string_view undecodable = "Keychain bundle cannot be decoded";
// How long a failed store read is remembered; until then reads repeat the failure without asking
// the store again.
constexpr auto retry_window = std::chrono::seconds(5);

constexpr std::array<std::string_view, 7> known_account_list {
    "LLM_CORVANE_API_KEY",
    "LLM_OPENAI_API_KEY",
    "LLM_XAI_API_KEY",
    "LLM_ANTHROPIC_API_KEY",
    "STT_FILE_API_KEY",
    "STT_LIVE_API_KEY",
    "GITHUB_TOKEN",
};

// Decode failures share this one fixed message, so no part of the stored text, which holds
// secrets, gets into the error or the log.
std::unexpected<Error> undecodable_error() { return std::unexpected(Error(std::string(undecodable), ErrorKind::corrupt)); }

bool is_custom_account(std::string_view account) { return llm::is_custom_key_account(account); }

// Whether the executable was built as a test of a "deps" folder layout
// ("…/debug/deps/x" or "…/release/deps/x"); fixed for the process.
bool executable_in_test_deps()
{
    static bool const result = [] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        // Where /proc does not exist the link cannot be read, and test detection rests on the
        // environment variables in is_test_env alone.
        if (ec)
            return false;
        auto dir = exe.parent_path();
        if (dir.filename() != "deps")
            return false;
        auto parent = dir.parent_path().filename();
        return parent == "debug" || parent == "release";
    }();
    return result;
}

std::optional<std::string> getenv_text(std::string_view name) { return env_utf8(name); }

} // namespace

// The codec.

std::optional<std::string> KeychainBundle::key_of(std::string_view account) const
{
    auto found = keys.find(std::string(account));
    if (found == keys.end())
        return std::nullopt;
    return found->second;
}

Result<std::string> bundle_json_text(KeychainBundle const& bundle)
{
    try {
        // The ordered type keeps insertion order, so "version" comes before "keys" in the output.
        nlohmann::ordered_json json;
        json["version"] = bundle.version;
        auto keys = nlohmann::ordered_json::object();
        for (auto const& [account, secret] : bundle.keys)
            keys[account] = secret;
        json["keys"] = std::move(keys);
        // dump() throws when an account or secret is not valid UTF-8. The catch below turns that
        // into an error, so such a bundle never reaches the store.
        return json.dump();
    } catch (std::exception const&) {
        return err(ErrorKind::invalid_argument, "Failed to serialize bundle");
    }
}

// The JSON starts with {"v, so an encoded value starts with "b64:eyJ2".
Result<std::string> encode_bundle_value(KeychainBundle const& bundle)
{
    auto json = TRY(bundle_json_text(bundle));
    return std::string(b64_prefix) + base64_encode(json);
}

// Accepts two forms: base64 behind the "b64:" marker, or plain JSON without it. Saving writes the
// marked form, so a plain value changes over at its next save.
Result<KeychainBundle> decode_bundle_value(std::string_view stored)
{
    if (!is_valid_utf8(stored))
        return undecodable_error();
    std::string text;
    if (stored.starts_with(b64_prefix)) {
        auto encoded = stored.substr(b64_prefix.size());
        if (encoded.size() % 4 != 0)
            return undecodable_error();
        auto decoded = base64_decode(encoded);
        // Canonical only: the text must be exactly what encoding gives back.
        if (!decoded || base64_encode(*decoded) != encoded || !is_valid_utf8(*decoded))
            return undecodable_error();
        text = std::move(*decoded);
    } else {
        text = std::string(stored);
    }
    try {
        // With exceptions turned off, bad syntax comes back as a discarded value, which the next
        // test rejects.
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_discarded() || !json.is_object())
            return undecodable_error();
        auto version = json.find("version");
        auto keys = json.find("keys");
        if (version == json.end() || keys == json.end())
            return undecodable_error();
        // The range is checked before the cast to eight bits, where 256 would wrap to 0. A
        // fraction such as 1.0 is not an integer here, and a number too large for int64 turns
        // negative and fails as well.
        if (!version->is_number_integer() || version->get<std::int64_t>() < 0 || version->get<std::int64_t>() > 255)
            return undecodable_error();
        if (!keys->is_object())
            return undecodable_error();
        KeychainBundle bundle;
        bundle.version = static_cast<std::uint8_t>(version->get<std::int64_t>());
        for (auto const& [account, secret] : keys->items()) {
            // One value that is not a string rejects the whole bundle. Skipping it would make the
            // next save drop that entry from the store.
            if (!secret.is_string())
                return undecodable_error();
            bundle.keys.insert_or_assign(account, secret.get<std::string>());
        }
        return bundle;
    } catch (std::exception const&) {
        return undecodable_error();
    }
}

// Accounts and modes.

std::span<std::string_view const> known_accounts() { return known_account_list; }

// Custom accounts count as known through their own test, though they are not in the list and so
// are never seeded into the overlay.
bool is_known_account(std::string_view account)
{
    for (auto known : known_account_list)
        if (known == account)
            return true;
    return is_custom_account(account);
}

std::optional<std::string> non_empty_secret(std::optional<std::string_view> text) { return text::trimmed_non_empty(text); }

std::string credential_service()
{
    if (auto host = runtime_host::selected())
        return host->keychain_service();
    return std::string(default_keychain_service);
}

// The variables count by presence, not by value: PALAVO_DISABLE_KEYCHAIN=0 turns the store off
// too. They are read on each call, while the executable test is remembered.
bool is_test_env()
{
    if (executable_in_test_deps())
        return true;
    for (auto name : { "XCTestConfigurationFilePath", "XCTestSessionIdentifier", "XCTestBundlePath", "PALAVO_DISABLE_KEYCHAIN" })
        if (std::getenv(name))
            return true;
    return false;
}

// The service.

KeychainBundleService::KeychainBundleService(Options options)
    : m_options(std::move(options))
{
}

// The clock can be replaced through the options. The default is steady, so a change of the wall
// clock neither stretches nor cuts short the retry and freshness windows.
KeychainBundleService::TimePoint KeychainBundleService::now() const
{
    return m_options.now ? m_options.now() : std::chrono::steady_clock::now();
}

std::string KeychainBundleService::service() const
{
    return m_options.service ? m_options.service() : credential_service();
}

bool KeychainBundleService::disabled() const
{
    return m_options.disabled ? m_options.disabled() : is_test_env();
}

// The overlay wins over the process environment, so a value set here hides a variable of the same
// name without changing what child processes inherit.
std::optional<std::string> KeychainBundleService::env_value(std::string_view name) const
{
    {
        std::shared_lock lock(m_overlay_lock);
        if (auto found = m_overlay.find(name); found != m_overlay.end())
            return found->second;
    }
    return getenv_text(name);
}

// An empty value removes the overlay entry, after which a process variable of the same name shows
// through again.
void KeychainBundleService::set_overlay(std::string_view name, std::optional<std::string> value)
{
    std::unique_lock lock(m_overlay_lock);
    if (value)
        m_overlay.insert_or_assign(std::string(name), std::move(*value));
    else if (auto found = m_overlay.find(name); found != m_overlay.end())
        m_overlay.erase(found);
}

// Both layers have to go: with the overlay entry alone removed, env_value would fall back to the
// process variable and still find a value.
void KeychainBundleService::remove_env_mirror(std::string_view name)
{
    set_overlay(name, std::nullopt);
    ::unsetenv(std::string(name).c_str());
}

void KeychainBundleService::overlay_env_file_secrets(std::map<std::string, std::string> const& secrets)
{
    std::unique_lock lock(m_overlay_lock);
    // Names taken from the previous call that are gone from the new set are dropped first;
    // otherwise a secret deleted from the file would live on in the overlay.
    for (auto const& name : m_env_file_secrets)
        if (!secrets.contains(name))
            m_overlay.erase(name);
    m_env_file_secrets.clear();
    for (auto const& [name, value] : secrets) {
        // env_value asks the overlay first, so a name that is already a process variable must be
        // skipped here or the file would override it. Known accounts are left out as well.
        if (is_known_account(name) || std::getenv(name.c_str()))
            continue;
        m_overlay.insert_or_assign(name, value);
        m_env_file_secrets.insert(name);
    }
}

// Returns a value only if it came from outside the bundle. Say "abc" was seeded: while the overlay
// still holds "abc" this returns nothing and callers go on to the bundle; once it holds "xyz",
// that is returned. Without the seed test, a key saved later would stay hidden behind the old
// seeded one.
std::optional<std::string> KeychainBundleService::explicit_env_for(std::string_view account) const
{
    // Custom accounts live in the bundle only, so an environment variable of that name is ignored.
    if (is_custom_account(account))
        return std::nullopt;
    auto value = non_empty_secret(env_value(account));
    if (!value)
        return std::nullopt;
    std::shared_lock lock(m_seeds_lock);
    // Seeds hold the raw stored text while the value has been through non_empty_secret, so the
    // seed is trimmed before the two are compared.
    if (auto seeded = m_seeds.find(std::string(account)); seeded != m_seeds.end() && trim(seeded->second) == *value)
        return std::nullopt;
    return value;
}

// Nothing is loaded here: an empty result can mean that no bundle is cached yet or that the cached
// one lacks the account.
std::optional<std::string> KeychainBundleService::cached_bundle_secret(std::string_view account) const
{
    std::shared_lock lock(m_cache_lock);
    if (!m_cache.bundle)
        return std::nullopt;
    return m_cache.bundle->key_of(account);
}

// Never reads the store, so before the first load it can miss a key that runtime_key would find.
std::optional<std::string> KeychainBundleService::cached_runtime_key(std::string_view account) const
{
    if (auto value = explicit_env_for(account))
        return value;
    return non_empty_secret(cached_bundle_secret(account));
}

bool KeychainBundleService::key_present(std::string_view account) const { return cached_runtime_key(account).has_value(); }

std::optional<std::string> KeychainBundleService::runtime_key(std::string_view account)
{
    if (auto value = explicit_env_for(account))
        return value;
    if (auto cached = cached_bundle_secret(account))
        return non_empty_secret(cached);
    // load_key also answers from a cached bundle, so the store is read only while none is cached.
    // An account missing from a cached bundle therefore does not cause a read on every lookup.
    return non_empty_secret(load_key(account));
}

// A disabled store, a failed read, a missing bundle and a missing account all give the same empty
// result; ensure_bundle_loaded is the way to learn of a read error.
std::optional<std::string> KeychainBundleService::load_key(std::string_view account)
{
    if (disabled())
        return std::nullopt;
    auto bundle = load_bundle();
    if (!bundle)
        return std::nullopt;
    return bundle->key_of(account);
}

// Cache.

std::optional<KeychainBundle> KeychainBundleService::read_bundle_cache() const
{
    std::shared_lock lock(m_cache_lock);
    return m_cache.bundle;
}

// Authoritative means that the store's state is known, even if that state is "no bundle". Each
// write also ends a remembered failure and raises the revision, by which callers can notice a
// change.
void KeychainBundleService::write_cache(std::optional<KeychainBundle> bundle, bool authoritative)
{
    auto at = now();
    std::unique_lock lock(m_cache_lock);
    m_cache.authoritative = authoritative;
    m_cache.bundle = std::move(bundle);
    m_cache.failure.reset();
    m_cache.loaded_at = at;
    ++m_cache.revision;
}

// An empty bundle given here means "unknown", so the next locked read goes to the store.
// cache_missing_bundle records "known to be missing" instead, which spares that read for a short
// while.
void KeychainBundleService::write_bundle_cache(std::optional<KeychainBundle> bundle)
{
    bool given = bundle.has_value();
    write_cache(std::move(bundle), given);
}

void KeychainBundleService::cache_missing_bundle() { write_cache(std::nullopt, true); }

std::uint64_t KeychainBundleService::bundle_revision() const
{
    std::shared_lock lock(m_cache_lock);
    return m_cache.revision;
}

void KeychainBundleService::advance_bundle_revision()
{
    std::unique_lock lock(m_cache_lock);
    ++m_cache.revision;
}

// Store access.

Result<std::optional<KeychainBundle>> KeychainBundleService::read_bundle_locked(bool force)
{
    // The caller must hold m_bundle_io, so that no other change slips in between this read and a
    // following save.
    auto at = now();
    {
        std::shared_lock lock(m_cache_lock);
        // This comes before the look at force, so even a forced refresh waits out the retry
        // window.
        if (m_cache.failure && at < m_cache.failure->second)
            return std::unexpected(Error(m_cache.failure->first, ErrorKind::unavailable));
        if (!m_cache.failure && m_cache.authoritative) {
            // The age is cut to whole seconds, so 4.9 s counts as 4 and is fresh, while 5.0 s is
            // not. A load time later than the current reading is not fresh either.
            bool fresh = m_cache.loaded_at && at >= *m_cache.loaded_at
                && std::chrono::duration_cast<std::chrono::seconds>(at - *m_cache.loaded_at).count() <= 4;
            // A cached bundle serves unforced reads at any age. A forced read, or one after a
            // missing bundle, uses the cache only while it is fresh.
            if ((!force && m_cache.bundle) || fresh)
                return m_cache.bundle;
        }
    }

    auto failed = [&](Error error) -> Result<std::optional<KeychainBundle>> {
        std::unique_lock lock(m_cache_lock);
        // The cached bundle itself is left in place, so cached lookups go on working while the
        // store fails. Locked reads stop using it until a later read or save clears the failure.
        m_cache.failure = std::pair { error.to_string(), now() + retry_window };
        ++m_cache.revision;
        return std::unexpected(std::move(error));
    };

    auto stored = m_options.store->get(service(), keychain_bundle_account);
    if (!stored)
        return failed(std::move(stored.error()).context("Keychain bundle access is unavailable"));
    // The store answered but holds no item. That is a valid state, not a failure, and starts no
    // retry window.
    if (!*stored) {
        cache_missing_bundle();
        return std::optional<KeychainBundle> {};
    }
    auto bundle = decode_bundle_value(**stored);
    // The operations that change the bundle stop when this read fails, so a value that cannot be
    // decoded is not overwritten by a new bundle holding just one key.
    if (!bundle)
        return failed(std::move(bundle.error()));
    write_bundle_cache(*bundle);
    return std::optional<KeychainBundle> { std::move(*bundle) };
}

// The store is written first and the cache only after success, so a failed save leaves readers
// with the earlier bundle. Callers hold m_bundle_io.
Result<void> KeychainBundleService::save_bundle(KeychainBundle const& bundle)
{
    auto value = TRY(encode_bundle_value(bundle));
    auto saved = m_options.store->add_or_replace(service(), keychain_bundle_account, value);
    if (!saved)
        return std::unexpected(std::move(saved.error()).context("Failed to save Keychain bundle"));
    write_bundle_cache(bundle);
    return {};
}

std::optional<KeychainBundle> KeychainBundleService::load_bundle()
{
    if (auto cached = read_bundle_cache())
        return cached;
    // The disabled mode never reads the store; the cache is all there is.
    if (disabled())
        return std::nullopt;
    // Threads that found the cache empty queue here. The locked read checks the cache again, so
    // those behind the first use its result instead of each reading the store.
    std::lock_guard io(m_bundle_io);
    auto bundle = read_bundle_locked(false);
    if (!bundle) {
        log::info(log_target, "Keychain bundle unavailable: {}", bundle.error());
        return std::nullopt;
    }
    return std::move(*bundle);
}

// Unlike load_bundle, this passes a read error to the caller. A missing bundle still counts as
// success.
Result<void> KeychainBundleService::ensure_bundle_loaded()
{
    if (disabled() || read_bundle_cache())
        return {};
    std::lock_guard io(m_bundle_io);
    TRY(read_bundle_locked(false));
    return {};
}

// Picks up changes made to the store by other processes, except within the first five seconds
// after a load, when the cache still answers.
Result<void> KeychainBundleService::refresh_bundle()
{
    if (disabled())
        return {};
    std::lock_guard io(m_bundle_io);
    TRY(read_bundle_locked(true));
    return {};
}

Result<void> KeychainBundleService::save_key(std::string_view account, std::string_view secret)
{
    std::lock_guard io(m_bundle_io);
    if (disabled()) {
        log::debug(log_target, "Test env: skipping Keychain save for {}", account);
        // Custom accounts must go into the cached bundle, since explicit_env_for refuses them and
        // an overlay entry would never be found.
        if (is_custom_account(account)) {
            auto bundle = read_bundle_cache().value_or(KeychainBundle {});
            bundle.keys.insert_or_assign(std::string(account), std::string(secret));
            write_bundle_cache(std::move(bundle));
        } else {
            // Where the store is off the value stands in for an environment
            // variable, but only inside this process.
            set_overlay(account, std::string(secret));
        }
        // Setting the overlay does not touch the revision, so it is raised here for callers that
        // watch it.
        advance_bundle_revision();
        return {};
    }
    // No bundle yet means starting from an empty one, whereas a read error ends the save before
    // anything is written.
    auto bundle = TRY(read_bundle_locked(false)).value_or(KeychainBundle {});
    bundle.keys.insert_or_assign(std::string(account), std::string(secret));
    TRY(save_bundle(bundle));
    log::info(log_target, "Saved {} to Keychain bundle", account);
    return {};
}

Result<void> KeychainBundleService::delete_key(std::string_view account)
{
    std::lock_guard io(m_bundle_io);
    if (disabled()) {
        log::debug(log_target, "Test env: skipping Keychain delete for {}", account);
        if (is_custom_account(account)) {
            if (auto bundle = read_bundle_cache()) {
                bundle->keys.erase(std::string(account));
                write_bundle_cache(std::move(bundle));
            }
        } else {
            set_overlay(account, std::nullopt);
        }
        advance_bundle_revision();
        return {};
    }
    auto bundle = TRY(read_bundle_locked(false)).value_or(KeychainBundle {});
    // An account that is not there counts as deleted, and the store is not written.
    if (bundle.keys.erase(std::string(account)) == 0) {
        log::debug(log_target, "Keychain bundle has no {}, nothing to delete", account);
        return {};
    }
    // With keys left over the smaller bundle is saved. Deleting the last one removes the store
    // item instead of leaving an empty bundle behind.
    if (!bundle.keys.empty()) {
        TRY(save_bundle(bundle));
        log::info(log_target, "Deleted {} from Keychain bundle", account);
        return {};
    }
    auto removed = m_options.store->remove(service(), keychain_bundle_account);
    if (removed) {
        cache_missing_bundle();
        log::info(log_target, "Deleted Keychain bundle (last key removed)");
        return {};
    }
    auto text = removed.error().to_string();
    // If the item is already gone, the wanted state is reached, so this is a success. The message
    // is searched too, for errors that are not marked as not found by kind.
    if (removed.error().is_not_found() || text.find("not found") != std::string::npos || text.find("-25300") != std::string::npos) {
        cache_missing_bundle();
        log::debug(log_target, "Keychain bundle not found, nothing to delete");
        return {};
    }
    return std::unexpected(std::move(removed.error()).context("Failed to delete Keychain bundle"));
}

std::size_t KeychainBundleService::fan_out_key(std::string_view source, std::span<std::string const> targets)
{
    if (targets.empty())
        return 0;
    // With the source among the targets, the insert below would undo the erase and yet be counted
    // as a second change.
    for (auto const& target : targets)
        if (target == source)
            return 0;
    std::lock_guard io(m_bundle_io);
    bool off = disabled();
    std::optional<KeychainBundle> bundle;
    if (off) {
        bundle = read_bundle_cache();
    } else if (auto read = read_bundle_locked(false)) {
        bundle = std::move(*read);
    }
    // A failed read ends here too, so a result of 0 does not tell "nothing to do" from "could not
    // read".
    if (!bundle)
        return 0;
    auto found = bundle->keys.find(std::string(source));
    if (found == bundle->keys.end())
        return 0;
    // The secret is taken out before the erase, which destroys the entry it lives in.
    auto secret = std::move(found->second);
    bundle->keys.erase(found);
    std::size_t changes = 1;
    // try_emplace leaves a target that already has a key alone. With two targets the result is 3
    // if both were empty, 2 if one was and 1 if neither was, the removed source counting as one.
    for (auto const& target : targets)
        if (bundle->keys.try_emplace(target, secret).second)
            ++changes;
    if (off) {
        write_bundle_cache(std::move(bundle));
        return changes;
    }
    // The edits were made on a copy, so after a failed save the source key is still in the cache
    // as well as in the store.
    if (auto saved = save_bundle(*bundle); !saved) {
        log::warn(log_target, "STT key fan-out failed; source retained: {}", saved.error());
        return 0;
    }
    return changes;
}

Result<std::size_t> KeychainBundleService::apply_key_moves(std::span<KeyMove const> moves)
{
    if (moves.empty())
        return 0;
    // An error rather than 0, so the caller does not take the moves for done.
    if (disabled())
        return err(ErrorKind::unavailable, "Keychain disabled; relocation must remain pending");
    std::lock_guard io(m_bundle_io);
    auto bundle = TRY(read_bundle_locked(false)).value_or(KeychainBundle {});
    std::size_t changes = 0;
    // Moves run in order on the same copy, so A to B followed by B to C takes a key from A to C in
    // one call.
    for (auto const& move : moves) {
        auto from = bundle.keys.find(move.from);
        if (from == bundle.keys.end())
            continue;
        auto to = bundle.keys.find(move.to);
        // Two different keys are both kept, as nothing here can tell which one is wanted.
        if (to != bundle.keys.end() && to->second != from->second) {
            log::info(log_target, "Keychain: retained legacy {} ({} holds a different key)", move.from, move.to);
            continue;
        }
        auto secret = std::move(from->second);
        bundle.keys.erase(from);
        ++changes;
        // Dropping a source whose target holds the same key counts as one change; a real move
        // counts as two, the removal and the insert.
        if (to != bundle.keys.end()) {
            log::info(log_target, "Keychain: removed copied legacy {} ({} already has the same key)", move.from, move.to);
        } else {
            bundle.keys.emplace(move.to, std::move(secret));
            ++changes;
            log::info(log_target, "Keychain: moved {} into {}", move.from, move.to);
        }
    }
    // One save covers the whole list, so the moves reach the store together or, on failure, not at
    // all. Without changes only the cache is written, which still raises the revision.
    if (changes > 0)
        TRY(save_bundle(bundle));
    else
        write_bundle_cache(std::move(bundle));
    return changes;
}

// Environment population.

void KeychainBundleService::populate_env_from_keychain(bool seed)
{
    if (disabled()) {
        log::debug(log_target, "Test env: skipping Keychain population");
        return;
    }
    auto loaded = load_bundle();
    if (!loaded) {
        log::debug(log_target, "Keychain bundle missing; skipping population");
        return;
    }
    // The legacy key is split up before seeding, so that the two STT accounts are already in the
    // bundle when it is copied to the overlay.
    if (auto cached = read_bundle_cache(); cached && cached->keys.contains(std::string(legacy_stt_key_account))) {
        static std::array<std::string, 2> const targets { "STT_FILE_API_KEY", "STT_LIVE_API_KEY" };
        fan_out_key(legacy_stt_key_account, targets);
    }
    // The fan-out may have changed the cache since the first load, so it is read again; the
    // earlier copy serves only if the cache is empty.
    auto cached = read_bundle_cache();
    seed_bundle_env(cached ? cached : loaded, seed);
}

void KeychainBundleService::seed_bundle_env(std::optional<KeychainBundle> const& bundle, bool seed)
{
    // Without a bundle the one seeding of the process is still to come.
    if (!seed || !bundle)
        return;
    // Seeding happens once per service: later calls do nothing, even with a different bundle, so
    // keys changed afterwards are found through the bundle and not the overlay.
    std::call_once(m_populate_once, [&] {
        for (auto account : known_account_list) {
            // A value that is already set, in the overlay or the process environment, is kept and
            // gets no seed, so it goes on counting as explicit.
            if (env_value(account))
                continue;
            auto found = bundle->keys.find(std::string(account));
            if (found == bundle->keys.end())
                continue;
            {
                // The seed is recorded before the overlay is set. The other way round, a thread in
                // explicit_env_for could see the value without its seed and take it for one set
                // from outside.
                std::unique_lock lock(m_seeds_lock);
                m_seeds.insert_or_assign(std::string(account), found->second);
            }
            set_overlay(account, found->second);
            log::debug(log_target, "Set {} from Keychain bundle", account);
        }
    });
}

std::map<std::string, std::string> KeychainBundleService::process_env_seeds() const
{
    std::shared_lock lock(m_seeds_lock);
    return m_seeds;
}

// The process-wide service.

namespace {

// Stands in for the store when no folder can be named (no home directory).
class UnavailableCredentialStore final : public CredentialStore {
public:
    // Keeps the reason why no folder was found and returns it from each operation, so the service
    // has a store to call and its callers get a proper error.
    explicit UnavailableCredentialStore(Error error)
        : m_error(std::move(error))
    {
    }
    Result<std::optional<std::string>> get(std::string_view, std::string_view) override { return std::unexpected(m_error); }
    Result<void> add_or_replace(std::string_view, std::string_view, std::string_view) override { return std::unexpected(m_error); }
    Result<void> remove(std::string_view, std::string_view) override { return std::unexpected(m_error); }
    Result<void> add_or_replace_labelled(std::string_view, std::string_view, std::string_view, std::string_view) override
    {
        return std::unexpected(m_error);
    }
    Result<std::vector<std::string>> accounts_with_label(std::string_view, std::string_view, std::size_t) override
    {
        return std::unexpected(m_error);
    }

private:
    Error m_error;
};

} // namespace

// The store is chosen on first use and kept for the life of the process; the static makes that
// first call safe from several threads at once.
KeychainBundleService& process_keychain()
{
    static KeychainBundleService service([] {
        KeychainBundleService::Options options;
        if (auto root = FileCredentialStore::default_root())
            options.store = std::make_shared<FileCredentialStore>(*root);
        else
            options.store = std::make_shared<UnavailableCredentialStore>(root.error());
        return options;
    }());
    return service;
}

// These wrappers share one cache, overlay and set of seeds, so a key saved through one is seen by
// the lookups of the others.
std::optional<std::string> runtime_key(std::string_view account) { return process_keychain().runtime_key(account); }
std::optional<std::string> cached_runtime_key(std::string_view account) { return process_keychain().cached_runtime_key(account); }
bool key_present(std::string_view account) { return process_keychain().key_present(account); }
std::optional<std::string> explicit_env_for(std::string_view account) { return process_keychain().explicit_env_for(account); }
std::optional<std::string> cached_bundle_secret(std::string_view account) { return process_keychain().cached_bundle_secret(account); }
std::optional<std::string> load_key(std::string_view account) { return process_keychain().load_key(account); }
Result<void> save_key(std::string_view account, std::string_view secret) { return process_keychain().save_key(account, secret); }
Result<void> delete_key(std::string_view account) { return process_keychain().delete_key(account); }
std::size_t fan_out_key(std::string_view source, std::span<std::string const> targets) { return process_keychain().fan_out_key(source, targets); }
Result<std::size_t> apply_key_moves(std::span<KeyMove const> moves) { return process_keychain().apply_key_moves(moves); }
std::optional<KeychainBundle> load_bundle() { return process_keychain().load_bundle(); }
Result<void> ensure_bundle_loaded() { return process_keychain().ensure_bundle_loaded(); }
Result<void> refresh_bundle() { return process_keychain().refresh_bundle(); }
std::optional<KeychainBundle> read_bundle_cache() { return process_keychain().read_bundle_cache(); }
std::uint64_t bundle_revision() { return process_keychain().bundle_revision(); }
void advance_bundle_revision() { process_keychain().advance_bundle_revision(); }
void populate_env_from_keychain(bool seed) { process_keychain().populate_env_from_keychain(seed); }
void seed_bundle_env(std::optional<KeychainBundle> const& bundle, bool seed) { process_keychain().seed_bundle_env(bundle, seed); }
std::map<std::string, std::string> process_env_seeds() { return process_keychain().process_env_seeds(); }
// Use this instead of getenv for credentials: seeded keys and env file secrets live in the
// overlay, which getenv does not see.
std::optional<std::string> credential_env_value(std::string_view name) { return process_keychain().env_value(name); }
void overlay_env_file_secrets(std::map<std::string, std::string> const& secrets) { process_keychain().overlay_env_file_secrets(secrets); }

} // namespace palavo::config
