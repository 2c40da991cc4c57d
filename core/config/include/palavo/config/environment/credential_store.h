// The platform's generic-password store: one secret value per (service,
// account) item. On this platform the items are files in a private folder
// (`FileCredentialStore`); tests use `MemoryCredentialStore`.
//
//   FileCredentialStore store(TRY(FileCredentialStore::default_root()));
//   TRY(store.add_or_replace("com.tamberlin.palavo", "palavo_keychain_bundle_v1", value));
//   auto value = TRY(store.get("com.tamberlin.palavo", "palavo_keychain_bundle_v1")); // none: not found
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::config {

// The text of the "item not found" status (also carried by kind not_found).
inline constexpr std::string_view credential_item_not_found = "item not found";

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The item's value, or none when the item does not exist. Any other
    // failure is an error whose text names the store's status.
    virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
    // Creates the item, or replaces the value of an existing one.
    virtual Result<void> add_or_replace(std::string_view service, std::string_view account, std::string_view value) = 0;
    // Deletes the item. An absent item fails with kind not_found and the text
    // "item not found"; the store is then left as it was.
    virtual Result<void> remove(std::string_view service, std::string_view account) = 0;

    // Creates or replaces the item and gives it a label; an item written
    // without one has none.
    virtual Result<void> add_or_replace_labelled(std::string_view service, std::string_view account, std::string_view value,
        std::string_view label) = 0;
    // The accounts of the service's items that carry this label, at most
    // `limit` of them, in no particular order: a caller that must refuse an
    // overfull listing asks for one more than it accepts.
    virtual Result<std::vector<std::string>> accounts_with_label(std::string_view service, std::string_view label, std::size_t limit) = 0;
};

// One file per item in a folder that only its owner may enter (0700); each
// file is 0600 and replaced atomically. A label lives in a second file beside
// its item ("~label-" and a digest of service and account: a name no item
// file can have), holding the service, account and label as JSON. Every operation holds an advisory
// flock on the folder (shared to read, exclusive to change) so that processes
// sharing the folder never see a half-done change.
class FileCredentialStore final : public CredentialStore {
public:
    // The folder is created (0700, with any missing parents) on first use.
    explicit FileCredentialStore(std::filesystem::path root);

    // "$XDG_DATA_HOME/palavo-credentials" when XDG_DATA_HOME is an absolute
    // path, else "~/.local/share/palavo-credentials". It lies outside every
    // data directory of the system, so an app-data reset never reaches it.
    static Result<std::filesystem::path> default_root();

    // The file name of an item: service and account joined by "@", each with
    // every byte outside [A-Za-z0-9_.-] (and a leading ".") written as %XX;
    // a name too long for the file system becomes "sha256-" + the hex digest.
    static std::string item_file_name(std::string_view service, std::string_view account);

    // Values larger than this are refused on write and on read.
    static constexpr std::size_t value_limit = 1 << 20;

    std::filesystem::path const& root() const { return m_root; }

    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
    Result<void> add_or_replace(std::string_view service, std::string_view account, std::string_view value) override;
    Result<void> remove(std::string_view service, std::string_view account) override;
    Result<void> add_or_replace_labelled(std::string_view service, std::string_view account, std::string_view value,
        std::string_view label) override;
    Result<std::vector<std::string>> accounts_with_label(std::string_view service, std::string_view label, std::size_t limit) override;

    static std::string label_file_name(std::string_view service, std::string_view account);
    // A listing looks at no more folder entries than this.
    static constexpr std::size_t listing_entry_limit = 65536;

private:
    std::filesystem::path m_root;
};

// An in-memory store for tests, with scripted failures and call counts.
class MemoryCredentialStore final : public CredentialStore {
public:
    enum class Operation : std::uint8_t { Get, AddOrReplace, Remove, List };

    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
    Result<void> add_or_replace(std::string_view service, std::string_view account, std::string_view value) override;
    Result<void> remove(std::string_view service, std::string_view account) override;
    Result<void> add_or_replace_labelled(std::string_view service, std::string_view account, std::string_view value,
        std::string_view label) override;
    Result<std::vector<std::string>> accounts_with_label(std::string_view service, std::string_view label, std::size_t limit) override;

    // From now on `operation` fails with `error` once `successes_first` more
    // calls of it have succeeded; it keeps failing until `clear_failures`.
    void fail(Operation operation, Error error, std::size_t successes_first = 0);
    void clear_failures();
    std::size_t calls(Operation operation) const;

    // Direct access to the items, bypassing failures and counts.
    std::optional<std::string> value(std::string_view service, std::string_view account) const;
    void put(std::string_view service, std::string_view account, std::string_view value);
    std::size_t item_count() const;

private:
    struct Failure {
        Error error;
        std::size_t successes_left { 0 };
    };
    Result<void> enter(Operation operation);

    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::string> m_items;
    std::map<std::pair<std::string, std::string>, std::string> m_labels;
    std::map<Operation, Failure> m_failures;
    std::map<Operation, std::size_t> m_calls;
};

} // namespace palavo::config
