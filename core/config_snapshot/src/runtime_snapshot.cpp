/*
 * Builds a settings snapshot from inputs captured earlier. In general an environment value wins
 * over the user setting and the setting over a built-in default, and the variables that took
 * effect are noted in the provenance. The steps depend on their order: the formatting policy may
 * add a repair entry, that entry decides whether the seal lane is armed, and the digest is taken
 * once the other fields are final. A sibling for another formatting level goes through the same
 * build with an edited copy of the inputs. The lanes' request methods are the exception to the
 * captured view, because they look the key up again when called.
 */
#include <palavo/config_snapshot/runtime_snapshot.h>

#include <palavo/config/environment/keychain_bundle.h>

#include <palavo/base/crypto.h>
#include <palavo/base/text.h>
#include <palavo/base/whole_number.h>

#include <algorithm>

#include <fmt/format.h>

namespace palavo::config {

namespace {

// Trimmed and lower-cased, then one of "1", "true", "yes", "on".
bool truthy(std::string_view text)
{
    // Whatever is not one of the four words is false, so " Yes " gives true while "2" and an empty
    // text give false.
    auto word = ascii_lower(trim(text));
    return word == "1" || word == "true" || word == "yes" || word == "on";
}

template<typename T>
std::optional<T> parse_unsigned(std::string_view text)
{
    // One leading plus sign is accepted after trimming: " +5 " is read as 5, while "+" alone
    // leaves nothing and yields no value.
    text = trim(text);
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    return whole_number<T>(text);
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Keeps an empty text apart from a missing one: Some("") against None. The digest relies on this
// for the layered override, which may be set but blank.
std::string optional_debug(std::optional<std::string> const& value)
{
    return value ? "Some(" + in_quotes(*value) + ")" : std::string("None");
}

// Compares whole entries, field and message together, so the build can avoid adding one that the
// captured receipt already holds.
bool has_unrepairable(RepairReceipt const& receipt, ConfigUnrepairable const& entry)
{
    return std::ranges::find(receipt.unrepairable, entry) != receipt.unrepairable.end();
}

bool has_action(RepairReceipt const& receipt, RepairAction const& action)
{
    return std::ranges::find(receipt.actions, action) != receipt.actions.end();
}

// The lane's provider reference: a parsable variable, else a parsable setting, else the first built-in kind.
llm::ProviderRef provider_reference(CapturedRuntimeInputs const& inputs, RuntimeLlmLaneKind kind)
{
    bool assistive = kind == RuntimeLlmLaneKind::Assistive;
    // A variable that is blank or does not parse is passed over rather than refused, and the
    // setting gets its turn.
    if (auto text = inputs.non_empty(assistive ? "LLM_ASSISTIVE_PROVIDER" : "LLM_FORMATTING_PROVIDER"))
        if (auto ref = llm::ProviderRef::parse(*text))
            return *ref;
    auto const& setting = assistive ? inputs.settings.llm_assistive_provider : inputs.settings.llm_formatting_provider;
    if (setting)
        if (auto ref = llm::ProviderRef::parse(*setting))
            return *ref;
    return llm::ProviderRef::vendor(llm::ProviderKind::OpenAiResponses);
}

// Reads the provider, account name and kind from the lane, so these have to be filled in before
// the call.
std::string missing_credential_message(RuntimeLlmLane const& lane)
{
    return fmt::format("The {} lane points at {} ({}), which requires a credential, but neither Keychain account {} nor a "
                       "supported signed-in provider account is available.",
        as_str(lane.lane), lane.provider.display_name, lane.provider.endpoint, lane.credential.key_account);
}

// Resolves one lane in a fixed order: provider, model, credential, then availability. A failure
// does not stop the work; it becomes a refusal or a reason text, and the lane comes back complete
// but not usable.
RuntimeLlmLane resolve_runtime_llm_lane(CapturedRuntimeInputs const& inputs, RuntimeLlmLaneKind kind)
{
    bool assistive = kind == RuntimeLlmLaneKind::Assistive;
    auto registry = llm::ProviderRegistry::from_settings(inputs.settings);
    auto reference = provider_reference(inputs, kind);
    std::optional<std::string> refusal;
    auto resolved = registry.resolve(reference);
    if (!resolved) {
        refusal = fmt::format("custom provider `{}` no longer exists", reference.custom_id().value_or(reference.as_string()));
        resolved = llm::ProviderRegistry::resolve_vendor(llm::ProviderKind::OpenAiResponses);
    }

    // The variable comes first, then the setting, then the built-in provider's default for this
    // lane. A custom provider has no such default, so without a variable or a setting the model
    // stays empty.
    std::string model;
    if (auto text = inputs.non_empty(assistive ? "LLM_ASSISTIVE_MODEL" : "LLM_FORMATTING_MODEL"))
        model = *text;
    else if (auto const& setting = assistive ? inputs.settings.llm_assistive_model : inputs.settings.llm_formatting_model;
             setting && !is_blank(*setting))
        model = std::string(trim(*setting));
    else if (auto vendor = resolved->provider.kind())
        model = std::string(llm::provider_kind::default_model(*vendor, assistive));
    // An earlier refusal is kept, because a vanished provider is the more basic cause than a
    // missing model.
    if (model.empty() && !refusal)
        refusal = fmt::format("no model selected for provider {}", resolved->display_name);

    CapturedLaneCredential captured;
    if (auto it = inputs.lane_credentials.find(resolved->provider.as_string()); it != inputs.lane_credentials.end())
        captured = it->second;

    // Being signed in counts only when the provider is tied to an account provider. Otherwise
    // `account_auth` is false whatever was captured.
    RuntimeLlmLane lane {
        .provider = *resolved,
        .model = std::move(model),
        .credential = { resolved->api_key_account, captured.api_key },
        .account_auth = resolved->account_provider.has_value() && captured.signed_in,
        .unavailable_reason = std::nullopt,
        .refusal = refusal,
        .lane = kind,
        .usable = false,
        .reasoning = std::nullopt,
    };
    // A refusal comes before a missing credential. The credential message applies only when there
    // is no key, no account and the provider requires a key, so a provider that needs none stays
    // usable with nothing captured.
    if (refusal)
        lane.unavailable_reason = refusal;
    else if (!captured.api_key && !lane.account_auth && resolved->key_required)
        lane.unavailable_reason = missing_credential_message(lane);

    auto const& reasoning = assistive ? inputs.settings.llm_assistive_reasoning : inputs.settings.llm_formatting_reasoning;
    if (reasoning)
        lane.reasoning = llm::reasoning_effort::parse(*reasoning);
    // The formatting lane ends with the explicit effort `None` when no other was found, while the
    // assistive lane keeps an empty optional. The two are different values.
    if (!assistive && !lane.reasoning)
        lane.reasoning = llm::ReasoningEffort::None;
    // Has to follow the checks above, since it is derived from whether they left a reason.
    lane.usable = !lane.unavailable_reason;
    return lane;
}

struct PolicyChoice {
    FormattingPolicy policy;
    std::optional<ConfigUnrepairable> unrepairable;
    bool precedence_note { false };
};

// Picks the formatting level from the variable and the setting, and reports a repair entry or a
// precedence note for the caller to add. It does not change the receipt itself.
PolicyChoice choose_formatting_policy(CapturedRuntimeInputs const& inputs)
{
    // This local copy has to live as long as `primary`, which is only a view into its text. A
    // variable that is absent or not Unicode leaves `primary` empty.
    auto override_value = inputs.env_value("FORMATTING_LEVEL");
    std::optional<std::string_view> primary;
    if (override_value.state == CapturedEnvValue::State::Set)
        primary = override_value.value;
    std::optional<std::string_view> fallback;
    if (inputs.settings.formatting_level)
        fallback = *inputs.settings.formatting_level;

    PolicyChoice choice { FormattingPolicy::Correction, std::nullopt, false };
    auto resolved = formatting_policy::resolve(primary, fallback);
    // A level that cannot be resolved turns formatting off instead of falling back to Correction.
    // The entry has a second effect in the build, where an unrepairable entry also disarms the
    // seal lane.
    if (!resolved) {
        choice.policy = FormattingPolicy::Off;
        choice.unrepairable = ConfigUnrepairable { "FORMATTING_LEVEL",
            "invalid FORMATTING_LEVEL override; formatting disabled for this launch; fix the override" };
        return choice;
    }
    choice.policy = *resolved;
    // The note is for a real disagreement: both texts must parse and differ. A variable meaning
    // Smart over a setting meaning Correction gives a note; two spellings of the same level do
    // not.
    if (primary && fallback) {
        auto first = formatting_policy::parse(*primary);
        auto second = formatting_policy::parse(*fallback);
        choice.precedence_note = first && second && *first != *second;
    }
    return choice;
}

// Lays out the hashed text line by line. Labels, order and the formatting of each value are part
// of the digest, so changing one changes the digest of otherwise equal snapshots. The `digest`
// field, the captured inputs and `occurrence_projection_wait` are not read here, so a change to
// the wait alone does not show.
std::string digest_text(RuntimeSettingsSnapshot const& s)
{
    auto const& f = s.formatter;
    std::vector<std::string> lines;
    // The receipt enters as its own hash, which keeps it to one line however long it is.
    lines.push_back("repair_sha256=" + sha256_hex(s.repair.to_json_text()));
    lines.push_back(s.config.digest_text());
    lines.push_back(s.settings.debug_text());
    lines.push_back(s.provenance.debug_text());
    lines.push_back(fmt::format("formatting_policy={}", as_str(s.formatting_policy)));
    lines.push_back("seal_lane_armed=" + bool_text(s.seal_lane_armed));
    lines.push_back("dictation_witness_armed=" + bool_text(s.dictation_witness_armed));
    lines.push_back(fmt::format("agent_send_hold_sec={}", s.agent_send_hold_sec));
    lines.push_back("local_tail_patch=" + s.local_tail_patch.debug_text());
    lines.push_back("layered_override=" + optional_debug(s.layered_transcription));
    lines.push_back("tail_provider="
        + (s.tail_provider ? "Some(" + std::string(stt::tail_provider_id::debug_name(*s.tail_provider)) + ")" : std::string("None")));
    lines.push_back(s.formatting_lane.digest_material());
    lines.push_back(s.assistive_lane.digest_material());
    // With formatting off there is no sealed prompt, and the fixed word "off" takes its place.
    lines.push_back("formatting_prompt=" + (f.formatting_prompt ? f.formatting_prompt->digest_material() : std::string("off")));
    lines.push_back("assistive_prompt=" + f.assistive_prompt.digest_material());
    lines.push_back(fmt::format("max_retries={}", f.max_retries));
    lines.push_back(fmt::format("retry_delay_ms={}", f.retry_delay.count()));
    lines.push_back(fmt::format("attempt_timeout_ms={}", f.attempt_timeout.count()));
    lines.push_back(fmt::format("inter_chunk_timeout_ms={}", f.inter_chunk_timeout.count()));
    lines.push_back(s.energy_calibration.digest_material());
    return fmt::format("{}", fmt::join(lines, "\n"));
}

} // namespace

CapturedEnvValue CapturedRuntimeInputs::env_value(std::string_view name) const
{
    // The map is searched by its key type, so the view is first copied into a string.
    auto it = env.find(std::string(name));
    return it == env.end() ? CapturedEnvValue::absent() : it->second;
}

std::optional<std::string> CapturedRuntimeInputs::non_empty(std::string_view name) const
{
    auto value = env_value(name);
    if (value.state != CapturedEnvValue::State::Set || is_blank(value.value))
        return std::nullopt;
    return std::string(trim(value.value));
}

// The fallback covers an unset, blank or unparsable variable. A parsed zero is a value: "0" gives
// 0 and not the fallback.
std::uint64_t runtime_env_or_default(CapturedRuntimeInputs const& captured, std::string_view name, std::uint64_t fallback)
{
    auto text = captured.non_empty(name);
    if (!text)
        return fallback;
    return parse_unsigned<std::uint64_t>(*text).value_or(fallback);
}

std::string_view as_str(RuntimeLlmLaneKind kind) { return kind == RuntimeLlmLaneKind::Assistive ? "assistive" : "formatting"; }

// Goes by the account name and ignores the captured `api_key`, so a key stored after the capture
// can be found without a new snapshot.
std::optional<std::string> RuntimeLlmCredential::request_api_key() const { return runtime_key(key_account); }

// The account is checked first, so a signed-in lane needs no key lookup. The refusal and `usable`
// are not consulted here, so a caller that needs to know whether the lane was refused has to ask
// `request_unavailable_reason`.
bool RuntimeLlmLane::request_available() const
{
    if (account_auth)
        return true;
    if (credential.request_api_key())
        return true;
    return !provider.key_required;
}

std::optional<std::string> RuntimeLlmLane::request_unavailable_reason() const
{
    // Comes first because a refused lane may well have a key available, and a key does not cure
    // the refusal.
    if (refusal)
        return refusal;
    if (request_available())
        return std::nullopt;
    // The reason stored at build time is used if there is one. A lane that was usable then but has
    // lost its key since has none, so the message is made afresh.
    if (unavailable_reason)
        return unavailable_reason;
    return missing_credential_message(*this);
}

std::string RuntimeLlmLane::digest_material() const
{
    // The key appears as true or false, so replacing one key with another leaves this text the
    // same, while adding or removing one changes it.
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", as_str(lane), provider.provider.as_string(), llm::debug_name(provider.wire),
        provider.endpoint, model, credential.key_account, bool_text(credential.api_key.has_value()), bool_text(account_auth),
        bool_text(usable));
}

// This text is also a line of the digest, so its wording counts there as well. The keys are
// written as ["A", "B"], and an empty list as [].
std::string SettingsSnapshotProvenance::debug_text() const
{
    std::string keys = "[";
    for (std::size_t i = 0; i < env_overlay_keys.size(); ++i)
        keys += (i ? ", " : "") + in_quotes(env_overlay_keys[i]);
    keys += "]";
    return fmt::format("SettingsSnapshotProvenance {{ settings_json_path: {}, settings_json_sha256: {}, env_overlay_keys: {}, "
                       "defaults_applied: {}, loaded_at_unix_ms: {}, energy_calibration_path: {}, energy_calibration_sha256: {} }}",
        settings_json_path ? "Some(" + in_quotes(settings_json_path->string()) + ")" : std::string("None"),
        optional_debug(settings_json_sha256), keys, bool_text(defaults_applied), loaded_at_unix_ms,
        in_quotes(energy_calibration_path.string()), optional_debug(energy_calibration_sha256));
}

std::string LocalTailPatchDisposition::debug_text() const
{
    switch (kind) {
    case Kind::NotApplicable:
        return "NotApplicable";
    case Kind::ArmedDefault:
        return "ArmedDefault";
    case Kind::ArmedPhase:
        // The phase is printed for this kind alone; for the others it carries no meaning.
        return fmt::format("ArmedPhase({})", phase);
    case Kind::DegradedExplicitOff:
        return "DegradedExplicitOff";
    case Kind::DegradedInvalidOverride:
        return "DegradedInvalidOverride";
    }
    return "ArmedDefault";
}

SettingsSnapshotValidationError SettingsSnapshotValidationError::invalid_field(std::string field, std::string reason)
{
    return SettingsSnapshotValidationError(Kind::InvalidField, std::move(field), std::move(reason));
}

// The detail goes into the first text and the second stays empty, so `debug_text` can read the
// first for both kinds.
SettingsSnapshotValidationError SettingsSnapshotValidationError::conflicting_sources(std::string detail)
{
    return SettingsSnapshotValidationError(Kind::ConflictingSources, std::move(detail), {});
}

std::string SettingsSnapshotValidationError::to_string() const
{
    // Names the field but leaves out the reason given to `invalid_field`.
    if (m_kind == Kind::InvalidField)
        return fmt::format("runtime settings field '{}' was refused", m_first);
    return "runtime settings sources conflict";
}

std::string SettingsSnapshotValidationError::debug_text() const
{
    if (m_kind == Kind::InvalidField)
        return fmt::format("InvalidField {{ field: {} }}", in_quotes(m_first));
    return fmt::format("ConflictingSources {{ detail: {} }}", in_quotes(m_first));
}

// Checks that the digest has visible text. It does not recompute it, so it cannot tell whether the
// digest matches the snapshot's contents.
std::expected<void, SettingsSnapshotValidationError> settings_snapshot_validation::admit(RuntimeSettingsSnapshot const& candidate)
{
    if (is_blank(candidate.digest))
        return std::unexpected(
            SettingsSnapshotValidationError::invalid_field("digest", "settings snapshot digest must be non-empty"));
    return {};
}

// Reads no file and no live environment: what varies comes from `captured`, which must not be
// null. The same inputs therefore give the same snapshot and digest, including the capture time.
RuntimeSettingsSnapshot runtime_snapshot_from_captured(std::shared_ptr<CapturedRuntimeInputs const> captured)
{
    auto const& inputs = *captured;
    // These three are working copies because the steps below change them. The captured inputs stay
    // untouched, so that a sibling can start from them again.
    auto config = inputs.config;
    auto repair = inputs.repair;
    auto overlay = inputs.env_overlay_keys;
    // True only for a value that is valid text. An absent variable and one that is not Unicode
    // both leave the setting or default in place.
    auto is_set = [&](std::string_view name) { return inputs.env_value(name).state == CapturedEnvValue::State::Set; };

    // Seal lane, dictation witness and on-device formatting from the environment when it says so.
    bool seal_armed = inputs.settings.seal_lane_armed.value_or(true);
    // A set variable decides even when it is empty or says no. With the setting on and the
    // variable at "0", `seal_armed` becomes false and the name is still listed as an override.
    if (is_set("PALAVO_SILERO_FUSION")) {
        seal_armed = truthy(inputs.env_value("PALAVO_SILERO_FUSION").value);
        overlay.emplace_back("PALAVO_SILERO_FUSION");
    }
    // Off unless the setting or the variable turns it on, the opposite of the seal lane's default.
    bool witness_armed = inputs.settings.dictation_witness_armed.value_or(false);
    if (is_set("PALAVO_APPLE_DICTATION_TRANSCRIBER")) {
        witness_armed = truthy(inputs.env_value("PALAVO_APPLE_DICTATION_TRANSCRIBER").value);
        overlay.emplace_back("PALAVO_APPLE_DICTATION_TRANSCRIBER");
    }
    if (is_set("PALAVO_FORMAT_ON_DEVICE")) {
        config.format_on_device = truthy(inputs.env_value("PALAVO_FORMAT_ON_DEVICE").value);
        overlay.emplace_back("PALAVO_FORMAT_ON_DEVICE");
    }
    std::uint32_t send_hold = inputs.settings.agent_send_hold_sec.value_or(10);
    if (is_set("PALAVO_AGENT_SEND_HOLD_SEC")) {
        // A number that does not parse is ignored and its name is not listed, since it had no
        // effect. With a setting of 15, "abc" leaves 15 and "20" gives 20.
        if (auto parsed = parse_unsigned<std::uint32_t>(inputs.env_value("PALAVO_AGENT_SEND_HOLD_SEC").value)) {
            send_hold = *parsed;
            overlay.emplace_back("PALAVO_AGENT_SEND_HOLD_SEC");
        }
    }
    // Sorting has to come first, because `std::unique` drops only equal neighbours. A name may be
    // there twice when the capture had already listed it.
    std::ranges::sort(overlay);
    overlay.erase(std::unique(overlay.begin(), overlay.end()), overlay.end());

    SettingsSnapshotProvenance provenance;
    // Without captured bytes both the path and the hash stay empty, so a path here means that
    // settings content was read.
    if (inputs.settings_bytes) {
        provenance.settings_json_path = inputs.settings_path;
        provenance.settings_json_sha256 = sha256_hex(*inputs.settings_bytes);
    }
    provenance.env_overlay_keys = overlay;
    provenance.defaults_applied = true;
    provenance.loaded_at_unix_ms = inputs.loaded_at_unix_ms;
    provenance.energy_calibration_path = inputs.energy_calibration_path;
    provenance.energy_calibration_sha256 = inputs.energy_calibration.sha256();

    // Layered transcription.
    LocalTailPatchDisposition tail_patch { LocalTailPatchDisposition::Kind::ArmedDefault, 0 };
    std::optional<std::string> layered;
    // Tells four cases apart by the trimmed, lower-cased word: " Phase1 " arms phase 1, "off" is
    // an explicit off, a blank value keeps the default, and an unknown word degrades the lane.
    if (auto value = inputs.env_value("PALAVO_LAYERED_TRANSCRIPTION"); value.state == CapturedEnvValue::State::Set) {
        auto trimmed = std::string(trim(value.value));
        auto word = ascii_lower(trimmed);
        if (word.empty())
            tail_patch.kind = LocalTailPatchDisposition::Kind::ArmedDefault;
        else if (word == "phase1" || word == "1")
            tail_patch = { LocalTailPatchDisposition::Kind::ArmedPhase, 1 };
        else if (word == "off" || word == "0" || word == "false" || word == "no")
            tail_patch.kind = LocalTailPatchDisposition::Kind::DegradedExplicitOff;
        else
            tail_patch.kind = LocalTailPatchDisposition::Kind::DegradedInvalidOverride;
        // Keeps the user's own letter case, "Phase1" in that example. A blank variable gives an
        // empty text here and not a missing one.
        layered = trimmed;
    }

    // Tail provider.
    std::optional<stt::TailProviderId> tail_provider;
    // Unlike the variables above, one that is not Unicode counts as given here. It leaves the
    // provider empty instead of falling back to the product mode, and so does a text that does not
    // parse.
    if (auto value = inputs.env_value("STT_TAIL_PROVIDER"); value.state != CapturedEnvValue::State::Absent) {
        if (value.state == CapturedEnvValue::State::Set)
            if (auto parsed = stt::tail_provider_id::parse(value.value))
                tail_provider = *parsed;
    } else {
        tail_provider = resolved_asr_mode(inputs.settings).mode == AsrProductMode::Cloud ? stt::TailProviderId::Remote
                                                                                          : stt::TailProviderId::InProcess;
    }
    // Stands after the layered step because it overrides that result: without a valid tail
    // provider, even "phase1" ends as an invalid override.
    if (!tail_provider)
        tail_patch.kind = LocalTailPatchDisposition::Kind::DegradedInvalidOverride;

    // Formatting policy.
    auto policy = choose_formatting_policy(inputs);
    // The captured receipt may already hold the same entry, for instance when the capture reported
    // it, and it should appear once.
    if (policy.unrepairable && !has_unrepairable(repair, *policy.unrepairable))
        repair.unrepairable.push_back(*policy.unrepairable);
    if (policy.precedence_note) {
        auto note = RepairAction::precedence_note("FORMATTING_LEVEL");
        if (!has_action(repair, note))
            repair.actions.push_back(note);
    }

    // Must follow the policy step, which may have just added an entry. One unrepairable entry,
    // whatever its field, is enough to disarm the lane; the dictation witness is not affected at
    // this point.
    bool seal_lane_armed = seal_armed && repair.unrepairable.empty();

    auto formatting_lane = resolve_runtime_llm_lane(inputs, RuntimeLlmLaneKind::Formatting);
    auto assistive_lane = resolve_runtime_llm_lane(inputs, RuntimeLlmLaneKind::Assistive);

    // The assistive prompt is sealed whatever the formatting level is. The formatting prompt
    // starts empty and is filled in below, once the level is known.
    RuntimeFormatterExecution formatter {
        .assistive_prompt = inputs.prompts.assistive.seal(),
        .formatting_prompt = std::nullopt,
        .max_retries = 3,
        .retry_delay = std::chrono::milliseconds(runtime_env_or_default(inputs, "PALAVO_AI_RETRY_DELAY_MS", 2000)),
        .attempt_timeout = std::chrono::milliseconds(runtime_env_or_default(inputs, "PALAVO_AI_ATTEMPT_TIMEOUT_MS", 30000)),
        .inter_chunk_timeout = std::chrono::milliseconds(runtime_env_or_default(inputs, "PALAVO_AI_INTER_CHUNK_TIMEOUT_MS", 30000)),
    };
    // Parsed as a 32-bit number, unlike the delays above. "5" gives 5, "0" gives 0, and a text
    // that does not parse gives 3 again.
    if (auto retries = inputs.non_empty("PALAVO_AI_MAX_RETRIES"))
        formatter.max_retries = parse_unsigned<std::uint32_t>(*retries).value_or(3);
    // `Off` adds nothing, so the empty prompt is what marks formatting as switched off. The other
    // levels seal one prompt each.
    switch (policy.policy) {
    case FormattingPolicy::Off:
        break;
    case FormattingPolicy::Correction:
        formatter.formatting_prompt = inputs.prompts.correction.seal();
        break;
    case FormattingPolicy::Smart:
        formatter.formatting_prompt = inputs.prompts.smart.seal();
        break;
    case FormattingPolicy::Vez:
        formatter.formatting_prompt = inputs.prompts.max.seal();
        break;
    }

    // `captured` is shared and not moved, since `inputs` refers to the object it owns. The
    // projection wait is not named here and takes its default of 1500 ms.
    RuntimeSettingsSnapshot snapshot {
        .config = std::move(config),
        .settings = inputs.settings,
        .repair = std::move(repair),
        .formatting_lane = std::move(formatting_lane),
        .assistive_lane = std::move(assistive_lane),
        .formatter = std::move(formatter),
        .provenance = std::move(provenance),
        .digest = {},
        .energy_calibration = inputs.energy_calibration,
        .layered_transcription = std::move(layered),
        .captured = captured,
        .agent_send_hold_sec = send_hold,
        .local_tail_patch = tail_patch,
        .seal_lane_armed = seal_lane_armed,
        .dictation_witness_armed = witness_armed,
        .formatting_policy = policy.policy,
        .tail_provider = tail_provider,
    };
    // Has to come after the fields are in place, as the digest text is read from the finished
    // snapshot.
    snapshot.digest = sha256_hex(digest_text(snapshot));
    // A refused digest does not fail the build. It becomes a repair entry, and the seal lane and
    // dictation witness are disarmed.
    if (auto admitted = settings_snapshot_validation::admit(snapshot); !admitted) {
        snapshot.repair.unrepairable.push_back(ConfigUnrepairable { "digest", admitted.error().to_string() });
        snapshot.seal_lane_armed = false;
        snapshot.dictation_witness_armed = false;
    }
    return snapshot;
}

// Needs `captured` to be set. It runs the whole build again instead of patching the policy field,
// because the level also decides the prompt, the repair entries, the seal lane and the digest.
RuntimeSettingsSnapshot RuntimeSettingsSnapshot::with_formatting_level(FormattingPolicy level) const
{
    // A full copy, because the captured inputs are shared and read-only, and this snapshot keeps
    // using them.
    auto sibling = std::make_shared<CapturedRuntimeInputs>(*captured);
    sibling->settings.formatting_level = std::string(as_str(level));
    // The variable would win over the setting just written, so it has to go. Its name leaves the
    // overlay list too, or the provenance would still credit the environment with the level.
    sibling->env.erase("FORMATTING_LEVEL");
    std::erase(sibling->env_overlay_keys, "FORMATTING_LEVEL");
    auto out = runtime_snapshot_from_captured(std::move(sibling));
    // The wait does not come from the captured inputs, so the build resets it to the default. If
    // this snapshot waits 3000 ms, the sibling would drop to 1500 without this line.
    out.occurrence_projection_wait = occurrence_projection_wait;
    return out;
}

bool RuntimeSettingsSnapshot::seal_lane_source() const
{
    // The build lists the name whenever the variable was set, so one that switches the lane off
    // counts as the source too.
    return std::ranges::find(provenance.env_overlay_keys, "PALAVO_SILERO_FUSION") != provenance.env_overlay_keys.end();
}

// The setting by itself, before the variable and the repair entries. The field `seal_lane_armed`
// has the combined result, and the two may differ.
bool RuntimeSettingsSnapshot::seal_lane_setting_armed() const { return settings.seal_lane_armed.value_or(true); }

bool RuntimeSettingsSnapshot::seal_ledger_enabled() const { return settings.seal_ledger_enabled.value_or(false); }

bool RuntimeSettingsSnapshot::apple_live_enabled() const
{
    // A setting that is present decides in both directions: an explicit false stays false even in
    // the Apple-only mode.
    if (settings.apple_live_enabled)
        return *settings.apple_live_enabled;
    return resolved_asr_mode(settings).mode == AsrProductMode::AppleOnly;
}

} // namespace palavo::config
