// Provider administration of `PalavoConfig`: the built-in and custom
// language-model providers, lane choice, model discovery, key probes and the
// provider access snapshot. Nothing returned carries a secret.
#include <mutex>

#include <palavo/account_auth/account_tokens.h>
#include <palavo/base/log.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/settings/settings_edits.h>
#include <palavo/ai_formatting/thread_titles.h>
#include <palavo/base/text.h>
#include <palavo/key_liveness/key_liveness.h>
#include <palavo/runtime/application_runtime.h>

#include "config/palavo_config.h"

namespace palavo::bridge {

namespace {

constexpr std::string_view log_target = "palavo::bridge::config";

// Holds the process-wide source of discovery options. `mutex` guards `options`, which the setter
// below may replace while a discovery on another thread reads it.
struct DiscoveryOptionsCell {
    std::mutex mutex;
    std::function<llm::DiscoveryOptions()> options;
};
DiscoveryOptionsCell& discovery_options_cell()
{
    // Built on first use, which the language makes safe across threads, so no caller depends on
    // the initialization order of other static objects.
    static DiscoveryOptionsCell cell;
    return cell;
}

llm::DiscoveryOptions discovery_options()
{
    auto& cell = discovery_options_cell();
    std::lock_guard lock(cell.mutex);
    // The callable runs with the lock held, so it must not call `set_model_discovery_options`,
    // which takes the same non-recursive mutex. With no callable set, default options are used.
    return cell.options ? cell.options() : llm::DiscoveryOptions {};
}

PlResult<llm::WireFamily> parse_wire(std::string_view wire)
{
    auto family = llm::wire_family::parse(wire);
    if (!family)
        return std::unexpected(PlError::config("unknown provider wire"));
    return *family;
}

// Keeps the message but not the kind of the error: the shell sees a configuration error.
PlError provider_error(llm::ProviderError const& error) { return PlError::config(error.message()); }

// The draft's key as it will be stored, checked before anything is saved.
PlResult<std::optional<std::string>> draft_key(PlCustomProviderDraft const& draft)
{
    // There are three outcomes: no key, a cleaned key, or an error when cleaning refuses the text.
    // An absent key and one that cleans to nothing both count as no key.
    if (!draft.api_key)
        return std::optional<std::string>();
    auto clean = sanitized_secret(*draft.api_key);
    if (!clean)
        return std::unexpected(clean.error());
    // An empty string must not pass as a key, since any value returned here is later written to
    // the credential store.
    if (clean->empty())
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(*clean));
}

// The draft's wire and key, both checked before anything is written.
PlResult<std::pair<llm::WireFamily, std::optional<std::string>>> checked_draft(PlCustomProviderDraft const& draft)
{
    // The wire is checked first, so a draft wrong in both respects reports the wire.
    auto wire = parse_wire(draft.wire);
    if (!wire)
        return std::unexpected(wire.error());
    auto key = draft_key(draft);
    if (!key)
        return std::unexpected(key.error());
    return std::pair { *wire, std::move(*key) };
}

// Common end of adding and updating: saves the settings, then the key if there is one, and returns
// the provider as read back. A failed settings save stops everything before the revision moves or
// a credential is written. Without a key no credential is touched, so an update with a blank key
// field leaves the stored one in place.
PlResult<PlProviderOption> persist_custom_provider(config::UserSettings const& settings, llm::CustomProvider const& provider,
    std::optional<std::string> const& key)
{
    if (auto saved = settings.save(); !saved)
        return std::unexpected(config_error(saved.error()));
    // Advanced only after the save, so a shell comparing `provider_access_revision` with its last
    // value sees a change that is already on disk.
    config::advance_bundle_revision();
    if (key) {
        auto stored = config::save_credential(provider.key_account(), *key);
        // Runs before the key result is looked at, because the provider entry has changed even if
        // storing the key failed.
        refresh_live_controller();
        // The provider entry stays saved: the shell may retry with the same id.
        if (!stored)
            return std::unexpected(config_error(stored.error()));
    } else {
        refresh_live_controller();
    }
    // Settings are loaded again, so the answer describes what was saved and not the object in
    // memory. An entry with id `abc` is looked up as `custom:abc`.
    auto resolved = resolve_catalog_provider(config::UserSettings::load_projection(), "custom:" + provider.id);
    if (!resolved)
        return std::unexpected(resolved.error());
    return provider_option(*resolved);
}

PlApiKeyProbeStatus to_pl(llm::ApiKeyLivenessStatus status)
{
    // The number is carried over unchanged, so both enumerations must list the same statuses in
    // the same order. Inserting one on one side only would shift the meaning of those after it.
    return static_cast<PlApiKeyProbeStatus>(static_cast<std::uint8_t>(status));
}

} // namespace

void set_model_discovery_options(std::function<llm::DiscoveryOptions()> options)
{
    auto& cell = discovery_options_cell();
    std::lock_guard lock(cell.mutex);
    // Replaces the earlier callable for later discoveries; an empty function brings back the
    // default options.
    cell.options = std::move(options);
}

// Flattens a resolved provider into the record for the shell. The key itself is not copied, only
// its account name and whether a key is present.
PlProviderOption provider_option(llm::ResolvedProvider const& provider)
{
    PlProviderOption out;
    out.id = provider.provider.as_string();
    out.kind = provider.provider.is_vendor() ? "vendor" : "custom";
    out.display_name = provider.display_name;
    // Two names cover the wire: Anthropic messages give `messages` and every other family gives
    // `responses`.
    out.wire = provider.wire == llm::WireFamily::AnthropicMessages ? "messages" : "responses";
    out.endpoint = provider.endpoint;
    out.api_key_account = provider.api_key_account;
    out.api_key_set = config::key_present(provider.api_key_account);
    out.key_required = provider.key_required;
    // A provider without a kind skips this block and keeps the record's defaults: not signed in,
    // login disabled, empty message.
    if (auto kind = provider.provider.kind()) {
        auto deps = llm::account::AccountDeps::process();
        auto status = llm::account::cached_account_status(deps, *kind);
        out.account_signed_in = status.signed_in;
        // Login is offered only when a client id is configured and the provider has an OAuth
        // configuration; either alone is not enough.
        out.account_login_enabled = status.client_id_configured && llm::account::provider_oauth_config(*kind).has_value();
        out.account_status_message = status.message;
        out.account_identity = status.identity;
        if (auto client_id = llm::account::client_id_for_provider(deps, *kind))
            out.oauth_client_id = *client_id;
    }
    return out;
}

std::vector<PlProviderOption> PalavoConfig::available_providers() const
{
    std::vector<PlProviderOption> out;
    for (auto const& provider : llm::ProviderRegistry::from_settings(config::UserSettings::load_projection()).all())
        out.push_back(provider_option(provider));
    return out;
}

PlResult<PlProviderOption> PalavoConfig::add_custom_provider(PlCustomProviderDraft const& draft) const
{
    auto checked = checked_draft(draft);
    if (!checked)
        return std::unexpected(checked.error());
    // These names refer into `checked`, which must stay alive until the final call.
    auto& [wire, key] = *checked;
    auto provider = llm::CustomProvider::create(draft.name, wire, draft.endpoint);
    if (!provider)
        return std::unexpected(provider_error(provider.error()));
    auto settings = config::UserSettings::load_for_edit();
    if (!settings)
        return std::unexpected(config_error(settings.error()));
    // Changes only the settings in memory; a refusal here leaves the saved ones as they were.
    if (auto added = config::add_custom_provider(*settings, *provider); !added)
        return std::unexpected(provider_error(added.error()));
    // Logs whether a key was given, never the key.
    log::info(log_target, "custom provider added id={} key_given={}", provider->id, key.has_value());
    return persist_custom_provider(*settings, *provider, key);
}

PlResult<PlProviderOption> PalavoConfig::update_custom_provider(std::string const& id, PlCustomProviderDraft const& draft) const
{
    auto checked = checked_draft(draft);
    if (!checked)
        return std::unexpected(checked.error());
    auto& [wire, key] = *checked;
    auto settings = config::UserSettings::load_for_edit();
    if (!settings)
        return std::unexpected(config_error(settings.error()));
    // Finds the entry by `id` and returns the updated provider, whose account then decides where a
    // new key is stored.
    auto updated = config::update_custom_provider(*settings, id, draft.name, wire, draft.endpoint);
    if (!updated)
        return std::unexpected(provider_error(updated.error()));
    return persist_custom_provider(*settings, *updated, key);
}

PlResult<PlCustomProviderRemoval> PalavoConfig::remove_custom_provider(std::string const& id) const
{
    auto removed = config::remove_custom_provider_and_key(id);
    if (!removed)
        return std::unexpected(config_error(removed.error()));
    // The helper has already dealt with the entry, its key and the lanes that used it. What
    // remains is to announce the change and refresh the controller.
    config::advance_bundle_revision();
    refresh_live_controller();
    PlCustomProviderRemoval out { removed->provider.id, {} };
    for (auto lane : removed->cleared_lanes)
        out.lanes_reset.push_back(lane == config::LlmLaneKind::Formatting ? PlLlmLane::Formatting : PlLlmLane::Assistive);
    return out;
}

PlResult<void> PalavoConfig::set_lane_provider(PlLlmLane lane, std::string const& provider_id) const
{
    // Lane choice is an ordinary settings update under the lane's key, so it follows the same path
    // as other values given to `update_config`.
    return update_config(lane == PlLlmLane::Formatting ? "LLM_FORMATTING_PROVIDER" : "LLM_ASSISTIVE_PROVIDER", provider_id);
}

// Failures come back in `status` and `message`, not as an error result, so the shell always gets a
// record.
PlModelDiscovery PalavoConfig::discover_models(std::string const& provider_id) const
{
    PlModelDiscovery out;
    out.provider_id = provider_id;
    auto resolved = resolve_catalog_provider(config::UserSettings::load(), provider_id);
    if (!resolved) {
        out.status = "error";
        out.message = resolved.error().display();
        return out;
    }
    // From here the record carries the resolved id; if resolving failed it keeps the id as the
    // caller gave it.
    out.provider_id = resolved->provider.as_string();
    // Environment or cached bundle only: discovery never waits on the credential store.
    auto key = config::cached_runtime_key(resolved->api_key_account);
    auto found = llm::discover_models(*resolved, key, discovery_options());
    if (!found) {
        auto const& error = found.error();
        // The order decides the answer. `no_key` needs both a provider that requires a key and a
        // missing-key error; otherwise a rejected credential is tested next, and the rest is
        // `error`.
        if (resolved->key_required && error.kind() == llm::ModelDiscoveryError::Kind::NoKey)
            out.status = "no_key";
        else if (error.rejects_credential())
            out.status = "key_rejected";
        else
            out.status = "error";
        out.message = error.message();
        return out;
    }
    // A fallback reason means the list did not come from a fresh answer, so the models are still
    // returned, with the reason as the message.
    out.status = found->fallback_reason ? "cached" : "fresh";
    out.message = found->fallback_reason;
    for (auto const& model : found->models)
        out.models.push_back(PlModelOption { model.id, model.display_name.value_or(model.id) });
    return out;
}

PlResult<PlApiKeyProbeResult> PalavoConfig::test_api_key(std::string const& account) const
{
    if (auto known = ensure_known_account(account); !known)
        return std::unexpected(known.error());
    std::optional<llm::ResolvedProvider> provider;
    // Finds the provider that owns the account; the first match wins. An account that belongs to
    // no listed provider leaves `provider` empty, and the probe then gets the account name alone.
    for (auto const& candidate : llm::ProviderRegistry::from_settings(config::UserSettings::load_projection()).all()) {
        if (candidate.api_key_account == account) {
            provider = candidate;
            break;
        }
    }
    auto probed = llm::probe_api_key_liveness(account, provider);
    return PlApiKeyProbeResult { probed.account, to_pl(probed.status), probed.message, probed.probed_endpoint };
}

PlResult<PlProviderAccessSnapshot> PalavoConfig::provider_access_snapshot() const
{
    // Read before the refresh, so the comparison below can tell whether refreshing changed
    // anything. Taken later, it would hide the change and leave an old snapshot cached.
    auto before = config::bundle_revision();
    if (auto refreshed = config::refresh_bundle(); !refreshed)
        return std::unexpected(config_error(refreshed.error()));
    (void)config::load_runtime_snapshot(); // fills the process credential cache
    auto revision = config::bundle_revision();
    if (revision != before)
        invalidate_runtime_snapshot_cache();
    // Always: a key that reached the store only now must reach the controller.
    refresh_live_controller();

    PlProviderAccessSnapshot out;
    auto settings = config::UserSettings::load();
    auto deps = llm::account::AccountDeps::process();
    for (auto const& provider : llm::ProviderRegistry::from_settings(settings).all()) {
        if (auto kind = provider.provider.kind()) {
            // A failing account status is recorded under the provider's id and the loop goes on,
            // so one broken account does not hide the other providers.
            if (auto status = llm::account::account_status_snapshot(deps, *kind); !status)
                out.account_errors[provider.provider.as_string()] = status.error().message();
        }
        out.providers.push_back(provider_option(provider));
    }
    out.key_status = current_key_status();
    out.stt_lanes = current_stt_lanes(config::UserSettings::load_projection());
    // This revision was read before the settings were loaded. A change made meanwhile makes the
    // current revision differ from it, which tells the shell to ask again.
    out.revision = revision;
    return out;
}

PlResult<PlFormattingProbe> PalavoConfig::test_formatting(std::string const& sample) const
{
    // A sample of only blanks is treated as empty and replaced by the built-in one, so there is
    // always text to format.
    auto text = std::string(trim(sample));
    if (text.empty())
        text = std::string(llm::builtin_probe_sample);
    auto snapshot = load_runtime_snapshot_for_lane();
    if (!snapshot)
        return std::unexpected(PlError::config("canonical runtime settings must load for the formatting test"));
    std::optional<std::string> language;
    if (auto hint = config::whisper_hint(snapshot->config.whisper_language))
        language = std::string(*hint);
    // The probe applies the deadline, skips off and max without a request, and
    // reports only the host of the route.
    auto probed = runtime::ApplicationRuntime::global().block_on(llm::probe_formatting(snapshot, text, language));
    // An error here means the probe gave no report. A formatting attempt that failed is a normal
    // result, described by `failure` below. The call above blocks the calling thread until the
    // probe ends.
    if (!probed)
        return std::unexpected(PlError::runtime(probed.error().message));
    // Clips negative durations before the cast to unsigned: -5 ms becomes 0 instead of a huge
    // number, and 1200 ms stays 1200.
    auto saturated = [](std::chrono::milliseconds value) { return std::uint64_t(std::max<std::int64_t>(0, value.count())); };
    PlFormattingProbe out;
    out.status = std::string(llm::as_str(probed->status));
    out.input = probed->input;
    out.output = probed->output;
    out.elapsed_ms = saturated(probed->elapsed);
    out.deadline_ms = saturated(probed->deadline);
    out.provider = probed->provider;
    out.model = probed->model;
    out.reasoning = probed->reasoning;
    if (probed->failure) {
        out.failure_code = std::string(probed->failure->code());
        // The HTTP status is passed on only for HTTP failures; for other kinds the field stays
        // empty, so it is not mistaken for a server answer.
        if (probed->failure->kind == llm::FormattingFailure::Kind::Http)
            out.http_status = probed->failure->http_status;
    }
    out.endpoint_host = probed->endpoint_host;
    out.credential_source = probed->credential_source;
    out.checked_at_unix_ms = probed->checked_at_unix_ms;
    return out;
}

std::uint64_t PalavoConfig::provider_access_revision() const { return config::bundle_revision(); }

} // namespace palavo::bridge
