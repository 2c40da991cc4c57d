// Collects the events one step of the seal state sends, for callers that
// forward them later or look at them before they go on.
#pragma once

#include <memory>
#include <vector>

#include <palavo/streaming/live_channels.h>

namespace palavo::streaming::detail {

class StepEvents {
public:
    StepEvents()
        : m_inbox(std::make_shared<SessionInbox>())
        , m_sender(m_inbox)
    {
    }
    EngineEventSender const& sender() const { return m_sender; }
    std::vector<EngineEvent> drain()
    {
        std::vector<EngineEvent> events;
        while (auto event = m_inbox->try_recv_event())
            events.push_back(std::move(*event));
        return events;
    }

private:
    std::shared_ptr<SessionInbox> m_inbox;
    EngineEventSender m_sender;
};

} // namespace palavo::streaming::detail
