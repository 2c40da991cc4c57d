// Which transport serves (or is asked for) a tail transcription.
#pragma once

#include <cstdint>
#include <string_view>

#include <palavo/base/error.h>

namespace palavo::stt {

// `Fake` stands for a provider a caller injects; `AppleDictation` for the
// dictation witness. Configuration never selects either.
enum class TailProviderId : std::uint8_t { InProcess, Sidecar, Remote, Fake, AppleDictation };

namespace tail_provider_id {
// Reads STT_TAIL_PROVIDER: trimmed and lower-cased; empty, "inprocess" and
// "in_process" give InProcess, "sidecar" Sidecar, "remote" Remote; anything else
// fails with "invalid STT_TAIL_PROVIDER value \"…\"; expected inprocess, sidecar, or remote".
Result<TailProviderId> parse(std::string_view value);
// The log token: "inprocess", "sidecar", "remote", "fake", "apple_dictation".
std::string_view as_str(TailProviderId id);
// The JSON form, the value name: "in_process", "sidecar", ...
std::string_view json_name(TailProviderId id);
// The variant name: "InProcess", "Sidecar", ...
std::string_view debug_name(TailProviderId id);
} // namespace tail_provider_id

} // namespace palavo::stt
