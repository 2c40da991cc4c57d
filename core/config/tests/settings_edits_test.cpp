/*
 * Exercises the edits that change a settings record together with what depends on it: shortcut
 * bindings, custom providers with the lanes that use them, and credentials with their pending
 * imports. Some edits work on a record passed in, while save_credential and
 * remove_custom_provider_and_key take names and work on the stored settings. Tests that touch
 * storage create an EditedDataDir first, whose editor holds keys in a map and can be told to fail.
 * They then read the file or load the projection again to see what was really saved.
 */
#include <palavo/config/settings/settings_edits.h>
#include <palavo/config/settings/settings_store.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include "config_test_support.h"

using namespace palavo::config;
namespace llm = palavo::llm;
using palavo::testing::read_file;
using palavo::testing::write_file;
namespace fs = std::filesystem;

namespace {

using Dir = palavo::config::test_support::EditedDataDir;

// Dereferences the result of create directly, so the name passed in must be one that create
// accepts.
llm::CustomProvider provider(char const* name)
{
    return *llm::CustomProvider::create(name, llm::WireFamily::OpenAiResponses, "https://proxy.example/v1");
}

TEST(SettingsEdits, SetModeBindingStoresTheWholeListAndSavesOnlyChanges)
{
    Dir dir;
    UserSettings settings;
    ASSERT_TRUE(set_mode_binding(settings, WorkMode::Dictation, ShortcutBinding::HoldCtrl));
    ASSERT_TRUE(settings.mode_bindings);
    // The record started with no bindings; setting one stores the full list, with the other two
    // modes at their defaults.
    EXPECT_EQ(*settings.mode_bindings, (std::vector<ModeBinding> { { WorkMode::Dictation, ShortcutBinding::HoldCtrl },
                                           { WorkMode::Formatting, ShortcutBinding::DoubleLeftOption },
                                           { WorkMode::Assistive, ShortcutBinding::DoubleRightOption } }));
    auto saved = fs::last_write_time(dir.settings());
    // Setting the same binding again succeeds but must not rewrite the file, which the unchanged
    // modification time shows.
    ASSERT_TRUE(set_mode_binding(settings, WorkMode::Dictation, ShortcutBinding::HoldCtrl));
    EXPECT_EQ(fs::last_write_time(dir.settings()), saved);
    EXPECT_EQ(mode_binding_for(UserSettings::load_projection(), WorkMode::Dictation), ShortcutBinding::HoldCtrl);

    UserSettings broken;
    // An invalid formatting level makes the binding edit fail, although the two fields are
    // unrelated.
    broken.formatting_level = "fast";
    EXPECT_FALSE(set_mode_binding(broken, WorkMode::Assistive, ShortcutBinding::Disabled));
}

TEST(SettingsEdits, CustomProviders)
{
    UserSettings settings;
    ASSERT_TRUE(add_custom_provider(settings, provider("My Proxy")));
    auto duplicate = add_custom_provider(settings, provider("My Proxy"));
    ASSERT_FALSE(duplicate);
    // The id is derived from the name, "My Proxy" becoming my-proxy, and a clash of ids is what
    // refuses the second add.
    EXPECT_EQ(duplicate.error().message(), "a custom provider with id 'my-proxy' already exists");
    EXPECT_EQ(settings.llm_custom_providers.size(), 1u);

    EXPECT_FALSE(update_custom_provider(settings, "nobody", "", llm::WireFamily::OpenAiResponses, "https://x.example"));
    auto unknown = update_custom_provider(settings, "nobody", "N", llm::WireFamily::OpenAiResponses, "https://x.example");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown provider 'nobody'");
    auto updated = update_custom_provider(settings, "my-proxy", "Renamed", llm::WireFamily::AnthropicMessages, "https://y.example");
    ASSERT_TRUE(updated);
    // Renaming changes the name but not the id, so lane values such as custom:my-proxy still point
    // at the provider.
    EXPECT_EQ(updated->id, "my-proxy");
    EXPECT_EQ(updated->name, "Renamed");

    settings.llm_formatting_provider = "custom:my-proxy";
    settings.llm_assistive_provider = "custom:my-proxy";
    // Both imports share a source but differ in target. Removing my-proxy drops the one aimed at
    // its own key account, where the id is written in capitals with underscores, and keeps the
    // other.
    settings.pending_env_key_imports.push_back({ "/e", "LLM_API_KEY", "LLM_CUSTOM_MY_PROXY_API_KEY" });
    settings.pending_env_key_imports.push_back({ "/e", "LLM_API_KEY", "LLM_OPENAI_API_KEY" });
    auto removed = remove_custom_provider(settings, "my-proxy");
    ASSERT_TRUE(removed);
    // Reports which lanes lost their provider, formatting before assistive, so a caller can tell
    // the user.
    EXPECT_EQ(removed->cleared_lanes, (std::vector { LlmLaneKind::Formatting, LlmLaneKind::Assistive }));
    EXPECT_FALSE(settings.llm_formatting_provider || settings.llm_assistive_provider);
    ASSERT_EQ(settings.pending_env_key_imports.size(), 1u);
    EXPECT_EQ(settings.pending_env_key_imports[0].target, "LLM_OPENAI_API_KEY");
    EXPECT_FALSE(remove_custom_provider(settings, "my-proxy"));
    EXPECT_FALSE(cancel_pending_credential_imports(settings, "NOBODY"));
}

TEST(SettingsEdits, CredentialEditCancelsPendingImportsAndKeepsSecretsOutOfSettings)
{
    Dir dir;
    // The file starts with a move queued onto the very account that is about to be edited; saving
    // a key there must cancel it.
    write_file(dir.settings(), R"({"schema_version": 3, "providers": {"pending_key_moves": [{"from": "STT_API_KEY", "to": "STT_FILE_API_KEY"}]}})");
    ASSERT_TRUE(save_credential("STT_FILE_API_KEY", "secret-value-123"));
    EXPECT_EQ(dir.editor->keys.at("STT_FILE_API_KEY"), "secret-value-123");
    auto text = read_file(dir.settings());
    EXPECT_EQ(text.find("pending_key_moves"), std::string::npos);
    // The key belongs in the key store alone, so its value must not turn up anywhere in the
    // settings text.
    EXPECT_EQ(text.find("secret-value-123"), std::string::npos);

    ASSERT_TRUE(clear_credential("STT_FILE_API_KEY"));
    EXPECT_TRUE(dir.editor->keys.empty());
}

TEST(SettingsEdits, RemovingAProviderDeletesItsKeyAndAStoreFailureKeepsTheProvider)
{
    Dir dir;
    UserSettings settings;
    ASSERT_TRUE(add_custom_provider(settings, provider("Proxy")));
    settings.llm_formatting_provider = "custom:proxy";
    // Saved explicitly because remove_custom_provider_and_key takes only an id and reads the
    // stored settings, not this record.
    ASSERT_TRUE(settings.save());
    dir.editor->keys["LLM_CUSTOM_PROXY_API_KEY"] = "k";

    dir.editor->fail = true;
    EXPECT_FALSE(remove_custom_provider_and_key("proxy"));
    // When the key store fails, the stored provider has to remain; otherwise its key would be left
    // behind with nothing referring to it.
    EXPECT_EQ(UserSettings::load_projection().llm_custom_providers.size(), 1u);

    dir.editor->fail = false;
    auto removed = remove_custom_provider_and_key("proxy");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->cleared_lanes, (std::vector { LlmLaneKind::Formatting }));
    EXPECT_TRUE(dir.editor->keys.empty());
    // Loaded again from disk, since the local record still contains the provider and the lane.
    auto after = UserSettings::load_projection();
    EXPECT_TRUE(after.llm_custom_providers.empty());
    EXPECT_FALSE(after.llm_formatting_provider);

    auto unknown = remove_custom_provider_and_key("proxy");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown provider 'proxy'");
}

TEST(SettingsEdits, KnownAccounts)
{
    EXPECT_TRUE(is_known_credential_account("GITHUB_TOKEN"));
    EXPECT_TRUE(is_known_credential_account("LLM_CUSTOM_PROXY_API_KEY"));
    // STT_API_KEY appears above as the source of a pending move, yet it is not an account that can
    // be edited. The custom form needs a non-empty id between its prefix and suffix, which the
    // double underscore in the next line lacks.
    EXPECT_FALSE(is_known_credential_account("STT_API_KEY"));
    EXPECT_FALSE(is_known_credential_account("LLM_CUSTOM__API_KEY"));
}

} // namespace
