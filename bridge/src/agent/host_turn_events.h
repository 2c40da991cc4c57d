// The events of a streamed agent turn that both of the shell's agent tables
// take (the turn listener's and the voice-turn delivery listener's), each
// handed to the table's slot of the same name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/listener_calls.h"
#include "frame/frame.h"

namespace palavo::bridge {

template<typename Interface, typename VTable>
class HostTurnEvents : public Interface, protected HostBound<VTable> {
public:
    void on_text_delta(std::string const& delta) override
    {
        PALAVO_LISTENER_CALL_AT(m_log_target, m_listener, on_text_delta, text_arg(delta));
    }
    void on_text_done(std::string const& text) override
    {
        PALAVO_LISTENER_CALL_AT(m_log_target, m_listener, on_text_done, text_arg(text));
    }
    void on_reasoning_delta(std::string const& delta) override
    {
        PALAVO_LISTENER_CALL_AT(m_log_target, m_listener, on_reasoning_delta, text_arg(delta));
    }
    void on_tool_executing(std::string const& name, std::string const& id) override
    {
        PALAVO_LISTENER_CALL_AT(m_log_target, m_listener, on_tool_executing, text_arg(name), text_arg(id));
    }
    void on_tool_result(std::string const& name, std::string const& id, std::string const& summary, bool is_error) override
    {
        PALAVO_LISTENER_CALL_AT(m_log_target, m_listener, on_tool_result, text_arg(name), text_arg(id), text_arg(summary),
            is_error ? 1 : 0);
    }
    void on_done() override { PALAVO_LISTENER_CALL_AT(m_log_target, m_listener, on_done); }
    void on_error(std::string const& message) override
    {
        PALAVO_LISTENER_CALL_AT(m_log_target, m_listener, on_error, text_arg(message));
    }

protected:
    // A broken call is logged under `target`, naming the `listener`.
    HostTurnEvents(std::shared_ptr<HostCallback<VTable>> handle, std::string_view target, std::string_view listener)
        : HostBound<VTable>(std::move(handle))
        , m_log_target(target)
        , m_listener(listener)
    {
    }

    using HostBound<VTable>::m_handle;
    std::string_view const m_log_target;
    std::string_view const m_listener;
};

} // namespace palavo::bridge
