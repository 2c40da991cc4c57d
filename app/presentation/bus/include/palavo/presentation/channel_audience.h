// Who listens to a digit-addressed agent channel besides its own agent: the
// recording controller's roster of open channels (one shared list behind a
// read-write lock, replaced whole when a channel opens or closes), and what a
// channel bus holds of it (nothing, the live roster, or the list frozen when
// the capture closed).
//
//   auto roster = std::make_shared<ChannelRoster>();
//   roster->replace({ member_of_channel_1, member_of_channel_2 });
//   bus->lock().state.co_audience = CoAudienceSource::live(1, roster);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <palavo/presentation/projected_receipts.h>

namespace palavo::presentation {

// One open channel: written as `channel`, `audience`, `session_id`, then
// `provider` and `provider_session_id` when present; the digit is not written.
struct ChannelCohortMember {
    std::string channel;
    std::string audience;
    std::string session_id;
    std::optional<std::string> provider;
    std::optional<std::string> provider_session_id;
    std::uint8_t digit { 0 };

    std::string to_json() const;
    bool operator==(ChannelCohortMember const&) const = default;
};

using ChannelCohort = std::shared_ptr<std::vector<ChannelCohortMember> const>;

// The controller's open channels, ordered by digit. Readers take the list
// under the read lock and keep it without holding the lock.
class ChannelRoster {
public:
    // Replaces the list (sorted by digit, stable).
    void replace(std::vector<ChannelCohortMember> members);
    ChannelCohort current() const;

private:
    mutable std::shared_mutex m_mutex;
    ChannelCohort m_members { std::make_shared<std::vector<ChannelCohortMember> const>() };
};

class CoAudienceSource {
public:
    struct Unset {
        bool operator==(Unset const&) const = default;
    };
    struct Live {
        std::uint8_t own_digit { 0 };
        std::shared_ptr<ChannelRoster const> roster;
    };
    struct Frozen {
        std::uint8_t own_digit { 0 };
        std::vector<ChannelCohortMember> members;
    };

    static CoAudienceSource live(std::uint8_t own_digit, std::shared_ptr<ChannelRoster const> roster)
    {
        return { Live { own_digit, std::move(roster) } };
    }
    static CoAudienceSource frozen(std::uint8_t own_digit, std::vector<ChannelCohortMember> members)
    {
        return { Frozen { own_digit, std::move(members) } };
    }

    // (basis, the other channels in list order): "emission" for the live
    // roster, "capture_close" for a frozen list; none when no other channel
    // is listed.
    std::optional<std::pair<std::string, std::vector<ChannelCohortMember>>> members() const;
    bool is_unset() const { return std::holds_alternative<Unset>(value); }

    std::variant<Unset, Live, Frozen> value;
};

// What decides whether a closing channel capture is published: the capture's
// seal coverage and whether every word it holds went unwitnessed.
struct ChannelPublicationEvidence {
    ProjectedSealCoverageReceipt seal_coverage;
    bool entirely_unwitnessed { false };

    bool operator==(ChannelPublicationEvidence const&) const = default;
};

} // namespace palavo::presentation
