// The exported functions of `PalavoConfig` and of its module's free functions.
#include <palavo/ffi.h>

#include "config/config_resets.h"
#include "config/palavo_config.h"
#include "export_calls.h"

using namespace palavo::bridge;

extern "C" {

// --- free functions ---

PalavoBuffer palavo_runtime_llm_lane(PalavoBuffer lane, PalavoCallStatus* status)
{
    // The lane is lifted from its buffer into PlLlmLane first; the lambda then receives the typed
    // value, so runtime_llm_lane never deals with the wire form.
    return buffer_function(status, [](PlLlmLane const& which) { return runtime_llm_lane(which); }, lift_arg<PlLlmLane>("lane", lane));
}

// The summary is computed as an argument, so it is finished before buffer_result starts. The lane
// export above hands over a callable instead, because its argument has to be lifted first. The two
// exports below follow the pattern used here.
PalavoBuffer palavo_config_repair_summary(PalavoCallStatus* status) { return buffer_result(status, config_repair_summary()); }

PalavoBuffer palavo_config_repair_receipt_json(PalavoCallStatus* status)
{
    return buffer_result(status, config_repair_receipt_json());
}

PalavoBuffer palavo_current_serving_verdict(PalavoCallStatus* status)
{
    return buffer_result(status, current_serving_verdict());
}

// --- PalavoConfig ---

uint64_t palavo_palavoconfig_new(PalavoCallStatus* status) { return new_of<PalavoConfig>(status); }

// Takes one handle and returns another, so the caller has to keep track of both. Names with C
// linkage carry no parameter types: a changed parameter list still links against old callers, so
// both sides must change together.
uint64_t palavo_palavoconfig_clone(uint64_t handle, PalavoCallStatus* status) { return clone_of<PalavoConfig>(handle, status); }

// Counterpart of new and clone alike. A caller should treat the handle as spent once this returns.
void palavo_palavoconfig_free(uint64_t handle, PalavoCallStatus* status) { free_of<PalavoConfig>(handle, status); }

PalavoBuffer palavo_palavoconfig_load_settings(uint64_t handle, PalavoCallStatus* status)
{
    // The method is passed as a member pointer, the pattern for most exports here. An overload
    // added to such a method would make the pointer ambiguous, and default arguments are not
    // carried through it; a lambda, as used further down, avoids both.
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::load_settings);
}

PalavoBuffer palavo_palavoconfig_load_diagnostic_settings(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::load_diagnostic_settings);
}

PalavoBuffer palavo_palavoconfig_tray_toggles(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::tray_toggles);
}

PalavoBuffer palavo_palavoconfig_key_status(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::key_status);
}

PalavoBuffer palavo_palavoconfig_stt_lanes(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::stt_lanes);
}

PalavoBuffer palavo_palavoconfig_service_key_accounts(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::service_key_accounts);
}

PalavoBuffer palavo_palavoconfig_config_dir(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::config_dir);
}

PalavoBuffer palavo_palavoconfig_churn_dir(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::churn_dir);
}

PalavoBuffer palavo_palavoconfig_settings_file_path(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::settings_file_path);
}

int8_t palavo_palavoconfig_cloud_file_retranscription_available(uint64_t handle, PalavoCallStatus* status)
{
    // The result type comes first in the template list and the class second. It should match the
    // return type of the export, here int8_t, which carries a yes or no across the C boundary.
    return scalar_method<int8_t, PalavoConfig>(handle, status, &PalavoConfig::cloud_file_retranscription_available);
}

PalavoBuffer palavo_palavoconfig_composer_model_cache_stamp(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::composer_model_cache_stamp);
}

void palavo_palavoconfig_update_config(uint64_t handle, PalavoBuffer key, PalavoBuffer value, PalavoCallStatus* status)
{
    // Key and value are both strings, so swapping the two lifts would still compile; their order
    // must follow the parameters of update_config. The language does not fix which lift is
    // evaluated first, so neither may depend on the other.
    void_method<PalavoConfig>(handle, status, &PalavoConfig::update_config, lift_string_arg("key", key),
        lift_string_arg("value", value));
}

void palavo_palavoconfig_update_config_many(uint64_t handle, PalavoBuffer entries, PalavoCallStatus* status)
{
    // All entries travel in one buffer and reach the method in a single call, so it sees the whole
    // list at once. An empty or repeating list is not filtered here; the method has to deal with
    // it.
    void_method<PalavoConfig>(handle, status, &PalavoConfig::update_config_many,
        lift_arg<std::vector<PlConfigEntry>>("entries", entries));
}

PalavoBuffer palavo_palavoconfig_set_paste_mode(uint64_t handle, PalavoBuffer mode, PalavoCallStatus* status)
{
    // The mode is lifted as the enum type PlPasteMode, unlike the onboarding mode further down,
    // which crosses as a plain string.
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::set_paste_mode, lift_arg<PlPasteMode>("mode", mode));
}

PalavoBuffer palavo_palavoconfig_set_auto_paste_enabled(uint64_t handle, int8_t enabled, PalavoCallStatus* status)
{
    // Flags arrive as int8_t and pass through lift_bool_arg, so the method gets a converted flag
    // and not the raw byte. This setter answers with a buffer, while set_notes_mode returns
    // nothing but its status.
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::set_auto_paste_enabled, lift_bool_arg("enabled", enabled));
}

PalavoBuffer palavo_palavoconfig_set_auto_format_level(uint64_t handle, PalavoBuffer level, PalavoCallStatus* status)
{
    // The level is free text at this point. An unknown name is not turned away by this function,
    // so its handling belongs to the method.
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::set_auto_format_level, lift_string_arg("level", level));
}

void palavo_palavoconfig_set_notes_mode(uint64_t handle, int8_t enabled, PalavoCallStatus* status)
{
    void_method<PalavoConfig>(handle, status, &PalavoConfig::set_notes_mode, lift_bool_arg("enabled", enabled));
}

void palavo_palavoconfig_reset_audio_input_device(uint64_t handle, PalavoCallStatus* status)
{
    // Takes no device argument: it can only reset the choice. Picking a device has no export of
    // its own in this group.
    void_method<PalavoConfig>(handle, status, &PalavoConfig::reset_audio_input_device);
}

void palavo_palavoconfig_set_api_key(uint64_t handle, PalavoBuffer account, PalavoBuffer secret, PalavoCallStatus* status)
{
    // Account and secret have the same type, so the compiler cannot catch a swap. Keep the account
    // first, as in the parameter list; a swap would hand the secret over as the account name.
    void_method<PalavoConfig>(handle, status, &PalavoConfig::set_api_key, lift_string_arg("account", account),
        lift_string_arg("secret", secret));
}

void palavo_palavoconfig_clear_api_key(uint64_t handle, PalavoBuffer account, PalavoCallStatus* status)
{
    void_method<PalavoConfig>(handle, status, &PalavoConfig::clear_api_key, lift_string_arg("account", account));
}

// --- prompts ---

PalavoBuffer palavo_palavoconfig_get_formatting_prompt(uint64_t handle, PalavoCallStatus* status)
{
    // Formatting and assistive prompts have parallel exports instead of a shared one with a kind
    // argument, so a further kind of prompt needs its own set. In this section only the formatting
    // prompt has variants that take a level.
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::get_formatting_prompt);
}

PalavoBuffer palavo_palavoconfig_get_assistive_prompt(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::get_assistive_prompt);
}

PalavoBuffer palavo_palavoconfig_default_formatting_prompt(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::default_formatting_prompt);
}

PalavoBuffer palavo_palavoconfig_default_assistive_prompt(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::default_assistive_prompt);
}

PalavoBuffer palavo_palavoconfig_formatting_prompt_snapshot(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::formatting_prompt_snapshot);
}

PalavoBuffer palavo_palavoconfig_assistive_prompt_snapshot(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::assistive_prompt_snapshot);
}

PalavoBuffer palavo_palavoconfig_formatting_prompt_snapshot_for_level(uint64_t handle, PalavoBuffer level, PalavoCallStatus* status)
{
    // The level goes along as a string, as in set_auto_format_level. The export without a level is
    // a separate method, not this one with an empty string.
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::formatting_prompt_snapshot_for_level,
        lift_string_arg("level", level));
}

void palavo_palavoconfig_set_formatting_prompt(uint64_t handle, PalavoBuffer content, PalavoCallStatus* status)
{
    void_method<PalavoConfig>(handle, status, &PalavoConfig::set_formatting_prompt, lift_string_arg("content", content));
}

void palavo_palavoconfig_set_assistive_prompt(uint64_t handle, PalavoBuffer content, PalavoCallStatus* status)
{
    void_method<PalavoConfig>(handle, status, &PalavoConfig::set_assistive_prompt, lift_string_arg("content", content));
}

void palavo_palavoconfig_set_formatting_prompt_for_level(uint64_t handle, PalavoBuffer level, PalavoBuffer content,
    PalavoCallStatus* status)
{
    // Two strings again: the level must come before the content, or the prompt text would be taken
    // for the level name.
    void_method<PalavoConfig>(handle, status, &PalavoConfig::set_formatting_prompt_for_level, lift_string_arg("level", level),
        lift_string_arg("content", content));
}

void palavo_palavoconfig_restore_formatting_prompt_to_default(uint64_t handle, PalavoCallStatus* status)
{
    void_method<PalavoConfig>(handle, status, &PalavoConfig::restore_formatting_prompt_to_default);
}

void palavo_palavoconfig_restore_assistive_prompt_to_default(uint64_t handle, PalavoCallStatus* status)
{
    void_method<PalavoConfig>(handle, status, &PalavoConfig::restore_assistive_prompt_to_default);
}

void palavo_palavoconfig_restore_formatting_prompt_for_level_to_default(uint64_t handle, PalavoBuffer level,
    PalavoCallStatus* status)
{
    // Names one level and passes nothing else. The export without a level calls a different
    // method, so a change to one does not reach the other through this layer.
    void_method<PalavoConfig>(handle, status, &PalavoConfig::restore_formatting_prompt_for_level_to_default,
        lift_string_arg("level", level));
}

void palavo_palavoconfig_reset_prompts_to_defaults(uint64_t handle, PalavoCallStatus* status)
{
    // One call into the object instead of a series of restore exports, so what counts as a prompt
    // to reset is decided in the method and not by the caller.
    void_method<PalavoConfig>(handle, status, &PalavoConfig::reset_prompts_to_defaults);
}

// --- onboarding ---

PalavoBuffer palavo_palavoconfig_onboarding_mode(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::onboarding_mode);
}

void palavo_palavoconfig_set_onboarding_mode(uint64_t handle, PalavoBuffer mode, PalavoCallStatus* status)
{
    // A plain string, so any text gets as far as the method; compare the typed paste mode above.
    void_method<PalavoConfig>(handle, status, &PalavoConfig::set_onboarding_mode, lift_string_arg("mode", mode));
}

uint32_t palavo_palavoconfig_onboarding_progress(uint64_t handle, PalavoCallStatus* status)
{
    return scalar_method<uint32_t, PalavoConfig>(handle, status, &PalavoConfig::onboarding_progress);
}

void palavo_palavoconfig_save_onboarding_progress(uint64_t handle, uint32_t step, PalavoCallStatus* status)
{
    // The step is a plain integer that needs no lifting, so the lambda captures it by copy. Its
    // body has no return, so whatever save_onboarding_progress might return does not reach
    // void_method.
    void_method<PalavoConfig>(handle, status, [step](PalavoConfig& self) { self.save_onboarding_progress(step); });
}

void palavo_palavoconfig_mark_onboarding_done(uint64_t handle, PalavoCallStatus* status)
{
    // As with the progress save, the lambda returns nothing, so a result from the method would be
    // dropped here. Passing one on needs a return, as in the reset exports at the end.
    void_method<PalavoConfig>(handle, status, [](PalavoConfig& self) { self.mark_onboarding_done(); });
}

int8_t palavo_palavoconfig_should_show_onboarding(uint64_t handle, PalavoCallStatus* status)
{
    return scalar_method<int8_t, PalavoConfig>(handle, status, &PalavoConfig::should_show_onboarding);
}

// --- overlay preferences ---

uint32_t palavo_palavoconfig_overlay_auto_fold_seconds(uint64_t handle, PalavoCallStatus* status)
{
    // The width matters: with int8_t in the template list, a value of 300 seconds would come back
    // as 44, since only the low eight bits survive.
    return scalar_method<uint32_t, PalavoConfig>(handle, status, &PalavoConfig::overlay_auto_fold_seconds);
}

int8_t palavo_palavoconfig_set_overlay_auto_fold_seconds(uint64_t handle, uint32_t seconds, PalavoCallStatus* status)
{
    // The lambda returns the setter's answer, which becomes the int8_t result. Without the return
    // there would be nothing for scalar_method to convert.
    return scalar_method<int8_t, PalavoConfig>(handle, status,
        [seconds](PalavoConfig& self) { return self.set_overlay_auto_fold_seconds(seconds); });
}

int8_t palavo_palavoconfig_overlay_expanded_by_default(uint64_t handle, PalavoCallStatus* status)
{
    return scalar_method<int8_t, PalavoConfig>(handle, status, &PalavoConfig::overlay_expanded_by_default);
}

int8_t palavo_palavoconfig_set_overlay_expanded_by_default(uint64_t handle, int8_t enabled, PalavoCallStatus* status)
{
    // The setter also has a result, so a caller gets an int8_t back in addition to the status. The
    // keep-visible setter below works the same way.
    return scalar_method<int8_t, PalavoConfig>(handle, status, &PalavoConfig::set_overlay_expanded_by_default,
        lift_bool_arg("enabled", enabled));
}

int8_t palavo_palavoconfig_overlay_keep_visible_between_takes(uint64_t handle, PalavoCallStatus* status)
{
    return scalar_method<int8_t, PalavoConfig>(handle, status, &PalavoConfig::overlay_keep_visible_between_takes);
}

int8_t palavo_palavoconfig_set_overlay_keep_visible_between_takes(uint64_t handle, int8_t enabled, PalavoCallStatus* status)
{
    return scalar_method<int8_t, PalavoConfig>(handle, status, &PalavoConfig::set_overlay_keep_visible_between_takes,
        lift_bool_arg("enabled", enabled));
}

// --- providers ---

PalavoBuffer palavo_palavoconfig_available_providers(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::available_providers);
}

PalavoBuffer palavo_palavoconfig_add_custom_provider(uint64_t handle, PalavoBuffer draft, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::add_custom_provider,
        lift_arg<PlCustomProviderDraft>("draft", draft));
}

PalavoBuffer palavo_palavoconfig_update_custom_provider(uint64_t handle, PalavoBuffer id, PalavoBuffer draft,
    PalavoCallStatus* status)
{
    // The id says which provider to change and travels apart from the draft, which has the same
    // type as in add_custom_provider. Id first, then draft, as the method expects.
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::update_custom_provider, lift_string_arg("id", id),
        lift_arg<PlCustomProviderDraft>("draft", draft));
}

PalavoBuffer palavo_palavoconfig_remove_custom_provider(uint64_t handle, PalavoBuffer id, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::remove_custom_provider, lift_string_arg("id", id));
}

void palavo_palavoconfig_set_lane_provider(uint64_t handle, PalavoBuffer lane, PalavoBuffer provider_id, PalavoCallStatus* status)
{
    // The lane is lifted as PlLlmLane and the provider as a string. As the types differ, swapping
    // these two would not compile, unlike the pairs of strings above.
    void_method<PalavoConfig>(handle, status, &PalavoConfig::set_lane_provider, lift_arg<PlLlmLane>("lane", lane),
        lift_string_arg("provider_id", provider_id));
}

PalavoBuffer palavo_palavoconfig_discover_models(uint64_t handle, PalavoBuffer provider_id, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::discover_models,
        lift_string_arg("provider_id", provider_id));
}

PalavoBuffer palavo_palavoconfig_test_api_key(uint64_t handle, PalavoBuffer account, PalavoCallStatus* status)
{
    // Only the account crosses here, not the key itself, so the method has to find the key to test
    // by that name.
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::test_api_key, lift_string_arg("account", account));
}

PalavoBuffer palavo_palavoconfig_provider_access_snapshot(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::provider_access_snapshot);
}

uint64_t palavo_palavoconfig_provider_access_revision(uint64_t handle, PalavoCallStatus* status)
{
    // Kept at 64 bits on both sides. With uint32_t in the template list, revision 4294967296 would
    // be returned as 0 and look like a step back.
    return scalar_method<uint64_t, PalavoConfig>(handle, status, &PalavoConfig::provider_access_revision);
}

// --- sign-in ---

PalavoBuffer palavo_palavoconfig_start_account_login(uint64_t handle, PalavoBuffer provider_id, PalavoCallStatus* status)
{
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::start_account_login,
        lift_string_arg("provider_id", provider_id));
}

PalavoBuffer palavo_palavoconfig_await_account_login(uint64_t handle, PalavoBuffer provider_id, uint64_t timeout_seconds,
    PalavoCallStatus* status)
{
    // The timeout is captured by copy while the provider id is lifted and passed as a parameter.
    // The lambda puts them in the method's order, id first and then seconds. Its return hands the
    // outcome to buffer_method.
    return buffer_method<PalavoConfig>(handle, status,
        [timeout_seconds](PalavoConfig& self, std::string const& id) { return self.await_account_login(id, timeout_seconds); },
        lift_string_arg("provider_id", provider_id));
}

void palavo_palavoconfig_cancel_account_login(uint64_t handle, PalavoCallStatus* status)
{
    // Takes no provider id, unlike the start, await and sign-out exports, so a caller cannot
    // choose which login to cancel. The lambda drops any result of the method.
    void_method<PalavoConfig>(handle, status, [](PalavoConfig& self) { self.cancel_account_login(); });
}

void palavo_palavoconfig_sign_out_account(uint64_t handle, PalavoBuffer provider_id, PalavoCallStatus* status)
{
    void_method<PalavoConfig>(handle, status, &PalavoConfig::sign_out_account, lift_string_arg("provider_id", provider_id));
}

// --- resets ---

PalavoBuffer palavo_palavoconfig_reset_preview(uint64_t handle, PalavoCallStatus* status)
{
    // The reset functions are free functions, so the lambda leaves its PalavoConfig argument
    // unnamed and unused. The handle still goes through buffer_method, so these exports keep the
    // same shape as the rest of the group.
    return buffer_method<PalavoConfig>(handle, status, [](PalavoConfig&) { return reset_preview(); });
}

void palavo_palavoconfig_reset_app_data(uint64_t handle, int8_t include_keys, int8_t include_prompts, PalavoCallStatus* status)
{
    // Both flags are bool, so only their position tells them apart: keys first, then prompts, in
    // the lambda, in reset_app_data and in the two lifts. Swapping one pair would reset the wrong
    // thing without a compile error.
    void_method<PalavoConfig>(handle, status,
        [](PalavoConfig&, bool keys, bool prompts) { return reset_app_data(keys, prompts); },
        lift_bool_arg("include_keys", include_keys), lift_bool_arg("include_prompts", include_prompts));
}

PalavoBuffer palavo_palavoconfig_reset_agent_preview(uint64_t handle, PalavoCallStatus* status)
{
    // The preview is an export of its own, and nothing here ties it to reset_agent_data; a caller
    // that wants to show it first must make both calls itself.
    return buffer_method<PalavoConfig>(handle, status, [](PalavoConfig&) { return reset_agent_preview(); });
}

void palavo_palavoconfig_reset_agent_data(uint64_t handle, PalavoCallStatus* status)
{
    // The return passes the result of reset_agent_data on to void_method, so a failure it reports
    // is not lost in the lambda.
    void_method<PalavoConfig>(handle, status, [](PalavoConfig&) { return reset_agent_data(); });
}

void palavo_palavoconfig_clear_mcp_configuration(uint64_t handle, PalavoCallStatus* status)
{
    // Separate from the agent reset: this export calls clear_mcp_configuration alone and takes no
    // options.
    void_method<PalavoConfig>(handle, status, [](PalavoConfig&) { return clear_mcp_configuration(); });
}

PalavoBuffer palavo_palavoconfig_test_formatting(uint64_t handle, PalavoBuffer sample, PalavoCallStatus* status)
{
    // The sample is supplied by the caller and the answer comes back in a buffer, so the text to
    // try does not have to be stored first.
    return buffer_method<PalavoConfig>(handle, status, &PalavoConfig::test_formatting, lift_string_arg("sample", sample));
}

} // extern "C"
