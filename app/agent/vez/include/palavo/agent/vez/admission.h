// What a Vez turn is sent with: its stream options, derived from the agent's
// turn options on the assistive lane, and the admission of the lane's
// provider under a fingerprint that changes whenever anything the provider
// was built from changes (its secret half apart from the rest).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <palavo/agent/agent_provider.h>
#include <palavo/base/error.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/llm/provider_registry.h>

namespace palavo::agent::vez {

// "Vez consultation is not selected" unless the formatting level is max; the
// lane's unavailable reason; else the agent's options with the assistive
// token limit and the sealed assistive prompt.
Result<StreamOptions> vez_stream_options(config::RuntimeSettingsSnapshot const& snapshot);

// The signed-in account id of a vendor (the process's account store in the product).
using AccountIdLookup = std::function<std::optional<std::string>(llm::ProviderKind)>;
AccountIdLookup process_account_ids();

// "agent:{:016x}:{:016x}": SipHash-1-3 (zero keys) of the lane's public
// configuration with the options and timeouts, then of its key and account id.
std::string consultation_fingerprint(config::RuntimeSettingsSnapshot const& snapshot, StreamOptions const& options,
    AccountIdLookup const& account_ids);

} // namespace palavo::agent::vez
