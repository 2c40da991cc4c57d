/*
 * Changes a UserSettings record and the credentials that go with it. Functions that take the
 * record by reference edit the caller's copy in memory, and of these only set_mode_binding also
 * saves it. Saving, clearing or removing a key goes through with_credential_edit_persistence,
 * which reads the persisted record under the settings lock, drops queued imports for the account,
 * then runs the settings edit before the credential edit. The keychain is reached through a
 * replaceable editor kept in one guarded slot.
 */
#include <palavo/config/settings/settings_edits.h>

#include <algorithm>
#include <array>

#include <palavo/base/fs.h>
#include <palavo/base/guarded.h>
#include <palavo/base/log.h>
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/config/environment/env_overlay.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config/settings/settings_store.h>

#include "settings/settings_hooks.h"

namespace palavo::config {

namespace {

// The process's credential bundle, which takes its own lock for each edit.
class ProcessKeychainEditor final : public CredentialEditor {
public:
    Result<void> save_key(std::string_view account, std::string_view secret) override { return config::save_key(account, secret); }
    Result<void> delete_key(std::string_view account) override { return config::delete_key(account); }
};

Guarded<std::shared_ptr<CredentialEditor>>& editor_slot()
{
    // An empty slot is a normal state: credential_editor() then falls back to the process
    // keychain.
    static Guarded<std::shared_ptr<CredentialEditor>> slot;
    return slot;
}

Result<std::shared_ptr<CredentialEditor>> require_editor() { return credential_editor(); }

} // namespace

Result<void> set_mode_binding(UserSettings& settings, WorkMode mode, ShortcutBinding binding)
{
    // Copied before the first change, because save_if_changed needs the old state to compare with.
    auto previous = settings;
    auto bindings = mode_bindings_normalized(settings);
    auto it = std::ranges::find_if(bindings, [&](ModeBinding const& b) { return b.mode == mode; });
    // Replaces the first entry for the mode, or appends one, so setting a mode twice does not add
    // a second binding.
    if (it != bindings.end())
        it->binding = binding;
    else
        bindings.push_back({ mode, binding });
    settings.mode_bindings = std::move(bindings);
    return UserSettings::save_if_changed(settings, previous, "set_mode_binding", as_str(mode));
}

std::expected<void, llm::ProviderError> add_custom_provider(UserSettings& settings, llm::CustomProvider provider)
{
    for (auto const& existing : settings.llm_custom_providers)
        if (existing.id == provider.id)
            return std::unexpected(llm::ProviderError::duplicate_id(provider.id));
    settings.llm_custom_providers.push_back(std::move(provider));
    return {};
}

std::expected<llm::CustomProvider, llm::ProviderError> update_custom_provider(UserSettings& settings, std::string_view id,
    std::string_view name, llm::WireFamily wire, std::string_view endpoint)
{
    // Validates before the lookup, so bad input is reported even for an unknown id and the record
    // stays untouched.
    auto candidate = llm::CustomProvider::create(name, wire, endpoint);
    if (!candidate)
        return std::unexpected(candidate.error());
    auto it = std::ranges::find_if(settings.llm_custom_providers, [&](llm::CustomProvider const& p) { return p.id == id; });
    if (it == settings.llm_custom_providers.end())
        return std::unexpected(llm::ProviderError::unknown_provider(std::string(id)));
    // The id that create gave the candidate is dropped. The entry keeps its own, since lane
    // references and the key account are derived from it.
    it->name = candidate->name;
    it->endpoint = candidate->endpoint;
    it->wire = candidate->wire;
    return *it;
}

std::expected<RemovedCustomProvider, llm::ProviderError> remove_custom_provider(UserSettings& settings, std::string_view id)
{
    auto& providers = settings.llm_custom_providers;
    auto it = std::ranges::find_if(providers, [&](llm::CustomProvider const& p) { return p.id == id; });
    if (it == providers.end())
        return std::unexpected(llm::ProviderError::unknown_provider(std::string(id)));
    // Copied before the erase invalidates `it`. The lines below read this copy rather than `id`,
    // which may be a view into the erased entry.
    RemovedCustomProvider removed { *it, {} };
    providers.erase(it);
    cancel_pending_credential_imports(settings, removed.provider.key_account());
    // Lanes store a provider as reference text, so the id must be turned into that form before
    // comparing. A lane still naming the removed provider is reset and reported to the caller.
    auto reference = llm::ProviderRef::custom(removed.provider.id).as_string();
    if (settings.llm_formatting_provider == reference) {
        settings.llm_formatting_provider.reset();
        removed.cleared_lanes.push_back(LlmLaneKind::Formatting);
    }
    if (settings.llm_assistive_provider == reference) {
        settings.llm_assistive_provider.reset();
        removed.cleared_lanes.push_back(LlmLaneKind::Assistive);
    }
    return removed;
}

bool cancel_pending_credential_imports(UserSettings& settings, std::string_view account)
{
    // Two separate statements, so both lists are purged even when the first has a match. A move is
    // matched by its destination; one that merely starts from `account` stays queued.
    auto imports = std::erase_if(settings.pending_env_key_imports, [&](PendingEnvKeyImport const& i) { return i.target == account; });
    auto moves = std::erase_if(settings.pending_key_moves, [&](KeyMove const& m) { return m.to == account; });
    return imports + moves > 0;
}

// Gives an empty optional when there is no .env file or no import hook. A file that cannot be
// parsed is an error even without a hook, because parsing comes first.
Result<std::optional<UserSettings>> first_env_import_candidate()
{
    auto path = env_path();
    if (!TRY(path_present(path)))
        return std::optional<UserSettings>();
    auto entries = TRY(parse_env_file(path));
    auto hooks = settings_migration_hooks();
    if (!hooks.prepare_env_import)
        return std::optional<UserSettings>();
    return hooks.prepare_env_import(entries);
}

void install_credential_editor(std::shared_ptr<CredentialEditor> editor)
{
    editor_slot().set(std::move(editor));
}

std::shared_ptr<CredentialEditor> credential_editor()
{
    static auto const process_editor = std::make_shared<ProcessKeychainEditor>();
    auto installed = editor_slot().get();
    // Returns a shared owner, so an editor in use outlives a later install_credential_editor call.
    return installed ? installed : process_editor;
}

bool is_known_credential_account(std::string_view account)
{
    return is_known_account(account);
}

Result<void> with_credential_edit_persistence(std::string_view account,
    std::function<Result<void>(UserSettings&)> const& settings_edit, std::function<Result<void>()> const& credential_edit)
{
    // Both guards live until the function returns, which is what lets the save_unlocked calls
    // below run without locking again.
    auto guard = TRY(enter_app_data_io());
    auto lock = settings_io_lock();
    auto persisted = TRY(UserSettings::read_persisted_settings());
    std::optional<UserSettings> candidate;
    if (!persisted)
        candidate = TRY(first_env_import_candidate());
    // The persisted record wins, then the .env import, then defaults.
    UserSettings working = persisted ? *persisted : candidate ? *candidate : UserSettings {};
    bool cancelled = cancel_pending_credential_imports(working, account);
    // Saved ahead of the credential edit, so a queued import cannot later overwrite the key
    // change. This save stands even if a later step fails.
    if (candidate || cancelled)
        TRY(working.save_unlocked());
    // Taken after the first save, so the second one happens only if `settings_edit` changed
    // something.
    auto before_edit = working;
    if (settings_edit)
        TRY(settings_edit(working));
    // A failure here returns before the edited settings are written, so a provider whose key could
    // not be deleted stays in the file.
    TRY(credential_edit());
    if (working != before_edit)
        TRY(working.save_unlocked());
    return {};
}

Result<void> save_credential(std::string_view account, std::string_view secret)
{
    auto editor = TRY(require_editor());
    // The empty function tests false, so the settings edit step is skipped.
    return with_credential_edit_persistence(account, {}, [&] { return editor->save_key(account, secret); });
}

Result<void> clear_credential(std::string_view account)
{
    auto editor = TRY(require_editor());
    return with_credential_edit_persistence(account, {}, [&] { return editor->delete_key(account); });
}

Result<RemovedCustomProvider> remove_custom_provider_and_key(std::string_view id)
{
    auto editor = TRY(require_editor());
    std::optional<RemovedCustomProvider> removed;
    // Derived from the id because pending imports are cancelled before `edit` has found the
    // provider. `edit` then assigns the provider's own account, which the deletion lambda sees by
    // reference. That assignment may reallocate the string, so the view passed as `account` must
    // not be read after `edit` has run.
    std::string account = llm::custom_key_account(id);
    auto edit = [&](UserSettings& settings) -> Result<void> {
        auto result = remove_custom_provider(settings, id);
        if (!result)
            return std::unexpected(result.error().to_error());
        account = result->provider.key_account();
        removed = std::move(*result);
        return {};
    };
    TRY(with_credential_edit_persistence(account, edit, [&] { return editor->delete_key(account); }));
    // Set whenever this line is reached, since `edit` either fills it or fails the whole call.
    return std::move(*removed);
}

} // namespace palavo::config
