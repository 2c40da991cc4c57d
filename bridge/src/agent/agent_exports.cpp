// Exports of the agent surface: callback registrations of its shell interfaces.
#include <palavo/ffi.h>

#include "agent/delivery_forwarder.h"
#include "agent/document_agents.h"

using namespace palavo::bridge;

extern "C" {

void palavo_callback_init_plagentdeliverylistener(PalavoVTablePlAgentDeliveryListener const* vtable)
{
    agent_delivery_listener_table().store(vtable, std::memory_order_release);
}

void palavo_callback_init_pldocumenttoolhost(PalavoVTablePlDocumentToolHost const* vtable)
{
    document_tool_host_table().store(vtable, std::memory_order_release);
}

} // extern "C"
