// The tail providers of the streaming tests and benches: each answers as the
// fake provider, most with the request's identity and what it heard.
#pragma once

#include <palavo/stt_tail/contracts.h>

namespace palavo::streaming::test {

struct FakeTailProvider : stt::TailProvider {
    stt::TailProviderId provider_id() const override { return stt::TailProviderId::Fake; }
};

// An answer to `request` that names the fake provider and has heard nothing yet.
inline stt::TailProviderPayload fake_payload(stt::TailProviderRequest const& request)
{
    stt::TailProviderPayload payload;
    payload.identity = request.identity;
    payload.provider_id = stt::TailProviderId::Fake;
    return payload;
}

} // namespace palavo::streaming::test
