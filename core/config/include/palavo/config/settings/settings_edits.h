// Edits of a settings record beyond single keys: the shortcut binding of a work
// mode, the user's custom language-model providers, and the one operation that
// changes settings.json and the credential store together.
//
//   TRY(set_mode_binding(settings, WorkMode::Dictation, ShortcutBinding::HoldCtrl));
//   TRY(save_credential("LLM_OPENAI_API_KEY", secret));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/llm/provider_registry.h>

namespace palavo::config {

// Sets the mode's binding in the normalised list, stores the whole list and
// saves when the record changed. A failed save is logged and returned.
Result<void> set_mode_binding(UserSettings& settings, WorkMode mode, ShortcutBinding binding);

enum class LlmLaneKind : std::uint8_t { Formatting, Assistive };

struct RemovedCustomProvider {
    llm::CustomProvider provider;
    // The lanes whose provider pointed at it and were cleared, formatting first.
    std::vector<LlmLaneKind> cleared_lanes;
};

// Fails with DuplicateId when the id is taken (exact comparison).
std::expected<void, llm::ProviderError> add_custom_provider(UserSettings& settings, llm::CustomProvider provider);
// Validates name, wire and endpoint first (even for an unknown id), then
// updates the first provider with `id`; the id itself never changes.
std::expected<llm::CustomProvider, llm::ProviderError> update_custom_provider(UserSettings& settings, std::string_view id,
    std::string_view name, llm::WireFamily wire, std::string_view endpoint);
// Removes the provider, cancels pending imports of its key account and clears
// the lanes that referenced it.
std::expected<RemovedCustomProvider, llm::ProviderError> remove_custom_provider(UserSettings& settings, std::string_view id);

// Removes pending .env key imports targeting `account` and pending key moves
// to it; returns whether anything was removed.
bool cancel_pending_credential_imports(UserSettings& settings, std::string_view account);

// The record a first import of the configured .env file would produce; none
// when the file does not exist or nothing is importable.
Result<std::optional<UserSettings>> first_env_import_candidate();

// The credential store as the settings edits see it. The store serialises its
// own read-modify-write cycles; callers hold the settings I/O lock.
class CredentialEditor {
public:
    virtual ~CredentialEditor() = default;
    // Stores `secret` under `account`, replacing any previous value.
    virtual Result<void> save_key(std::string_view account, std::string_view secret) = 0;
    // Removes `account`; an absent account is success.
    virtual Result<void> delete_key(std::string_view account) = 0;
};

// The store the credential edits use: the process's credential bundle unless
// another editor is installed (tests install a fake; nullptr restores the bundle).
void install_credential_editor(std::shared_ptr<CredentialEditor> editor);
std::shared_ptr<CredentialEditor> credential_editor();

// The seven accounts the system knows by name, plus custom-provider accounts.
bool is_known_credential_account(std::string_view account);

// Under the app-data gate and the settings I/O lock: reads the persisted
// record (else the .env import candidate, else defaults), cancels pending
// imports of `account` (saving when that or the candidate changed anything),
// runs `settings_edit` (may be empty), runs `credential_edit`, and saves the
// record when the edit changed it. No rollback: a credential failure leaves
// the earlier save; a failed final save leaves the credential changed.
Result<void> with_credential_edit_persistence(std::string_view account,
    std::function<Result<void>(UserSettings&)> const& settings_edit, std::function<Result<void>()> const& credential_edit);

// The shell's credential edits.
Result<void> save_credential(std::string_view account, std::string_view secret);
Result<void> clear_credential(std::string_view account);
// Removes the provider from settings.json and deletes its key.
Result<RemovedCustomProvider> remove_custom_provider_and_key(std::string_view id);

} // namespace palavo::config
