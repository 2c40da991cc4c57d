// The exported PalavoMcpAdmin and PalavoAgentStatus objects.
#include <palavo/ffi.h>

#include "export_calls.h"
#include "mcp_admin/mcp_admin.h"

using namespace palavo::bridge;

namespace {

// A method whose arguments are all strings and that may fail without a value.
template<typename Method, typename... Pairs>
void strings_method(uint64_t handle, PalavoCallStatus* status, Method method, Pairs... args)
{
    // Each pair holds an argument name and its buffer, and the expansion lifts them in the order
    // given. The lambda is generic over the number of strings, so one helper serves methods with
    // one, two or three of them. Because the arguments are all strings, a swapped pair would still
    // compile: callers must list the pairs in the method's parameter order.
    void_method<PalavoMcpAdmin>(handle, status,
        [method](PalavoMcpAdmin& self, auto const&... each) { return (self.*method)(each...); },
        lift_string_arg(args.first, args.second)...);
}

} // namespace

extern "C" {

// Handles are plain 64-bit integers, so the signature does not tell an admin handle from a status
// handle. The class named in the template argument has to match the one the handle was made for.
uint64_t palavo_palavomcpadmin_new(PalavoCallStatus* status) { return new_of<PalavoMcpAdmin>(status); }
uint64_t palavo_palavomcpadmin_clone(uint64_t handle, PalavoCallStatus* status) { return clone_of<PalavoMcpAdmin>(handle, status); }
void palavo_palavomcpadmin_free(uint64_t handle, PalavoCallStatus* status) { free_of<PalavoMcpAdmin>(handle, status); }

void palavo_palavomcpadmin_add_server(uint64_t handle, PalavoBuffer input, PalavoCallStatus* status)
{
    // The input crosses as one serialised record, so its layout follows the wire declaration of
    // PlMcpServerInput rather than this signature.
    void_method<PalavoMcpAdmin>(handle, status, &PalavoMcpAdmin::add_server, lift_arg<PlMcpServerInput>("input", input));
}

void palavo_palavomcpadmin_update_server(uint64_t handle, PalavoBuffer name, PalavoBuffer input, PalavoCallStatus* status)
{
    // Calls void_method directly because one argument is a record, which strings_method cannot
    // lift. The name is that of the existing entry; the new one is inside input.
    void_method<PalavoMcpAdmin>(handle, status, &PalavoMcpAdmin::update_server, lift_string_arg("name", name),
        lift_arg<PlMcpServerInput>("input", input));
}

void palavo_palavomcpadmin_remove_server(uint64_t handle, PalavoBuffer name, PalavoCallStatus* status)
{
    // std::pair deduces a char const* from the literal, so the argument name stays valid for the
    // whole call.
    strings_method(handle, status, &PalavoMcpAdmin::remove_server, std::pair { "name", name });
}

PalavoBuffer palavo_palavomcpadmin_list_servers(uint64_t handle, PalavoCallStatus* status)
{
    // The result is a PlResult, so a server list that cannot be read is an error here and not an
    // empty list.
    return buffer_method<PalavoMcpAdmin>(handle, status, &PalavoMcpAdmin::list_servers);
}

PalavoBuffer palavo_palavomcpadmin_test_server(uint64_t handle, PalavoBuffer name, PalavoCallStatus* status)
{
    // A server that fails its probe still yields a record, with ok false and the reason in error.
    return buffer_method<PalavoMcpAdmin>(handle, status, &PalavoMcpAdmin::test_server, lift_string_arg("name", name));
}

PalavoBuffer palavo_palavomcpadmin_list_tool_grants(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoMcpAdmin>(handle, status, &PalavoMcpAdmin::list_tool_grants);
}

void palavo_palavomcpadmin_revoke_tool_grant(uint64_t handle, PalavoBuffer key, PalavoCallStatus* status)
{
    // The key is the one given by the grant listing; the method converts it itself to find the
    // matching policy rule.
    strings_method(handle, status, &PalavoMcpAdmin::revoke_tool_grant, std::pair { "key", key });
}

void palavo_palavomcpadmin_set_tool_permission(uint64_t handle, PalavoBuffer identity, PalavoBuffer level, PalavoCallStatus* status)
{
    // The level crosses as text and is parsed in the method, so an unknown word is refused there.
    strings_method(handle, status, &PalavoMcpAdmin::set_tool_permission, std::pair { "identity", identity }, std::pair { "level", level });
}

void palavo_palavomcpadmin_clear_tool_permission(uint64_t handle, PalavoBuffer identity, PalavoCallStatus* status)
{
    strings_method(handle, status, &PalavoMcpAdmin::clear_tool_permission, std::pair { "identity", identity });
}

void palavo_palavomcpadmin_set_server_permission(uint64_t handle, PalavoBuffer server, PalavoBuffer level, PalavoCallStatus* status)
{
    // The first string is a server name here, not a tool identity as in the export for tools.
    strings_method(handle, status, &PalavoMcpAdmin::set_server_permission, std::pair { "server", server }, std::pair { "level", level });
}

void palavo_palavomcpadmin_set_permission_defaults(uint64_t handle, PalavoBuffer default_level, PalavoBuffer read_only_default,
    PalavoBuffer side_effect_default, PalavoCallStatus* status)
{
    // The order of these three pairs decides which default each level sets, and the compiler
    // cannot notice a mix-up.
    strings_method(handle, status, &PalavoMcpAdmin::set_permission_defaults, std::pair { "default_level", default_level },
        std::pair { "read_only_default", read_only_default }, std::pair { "side_effect_default", side_effect_default });
}

PalavoBuffer palavo_palavomcpadmin_get_permission_policy(uint64_t handle, PalavoCallStatus* status)
{
    // The method returns a plain record, so a policy that cannot be read arrives as the default
    // one.
    return buffer_method<PalavoMcpAdmin>(handle, status, [](PalavoMcpAdmin const& self) { return self.get_permission_policy(); });
}

PalavoBuffer palavo_palavomcpadmin_list_tool_capabilities(uint64_t handle, PalavoCallStatus* status)
{
    // The registry is rebuilt inside this call, so fetch the list again after a permission
    // changes.
    return buffer_method<PalavoMcpAdmin>(handle, status, [](PalavoMcpAdmin const& self) { return self.list_tool_capabilities(); });
}

// A second, independent object type: these three functions name PalavoAgentStatus throughout, and
// admin handles do not belong here.
uint64_t palavo_palavoagentstatus_new(PalavoCallStatus* status) { return new_of<PalavoAgentStatus>(status); }
uint64_t palavo_palavoagentstatus_clone(uint64_t handle, PalavoCallStatus* status) { return clone_of<PalavoAgentStatus>(handle, status); }
void palavo_palavoagentstatus_free(uint64_t handle, PalavoCallStatus* status) { free_of<PalavoAgentStatus>(handle, status); }

PalavoBuffer palavo_palavoagentstatus_mcp_status(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoAgentStatus>(handle, status, [](PalavoAgentStatus const& self) { return self.mcp_status(); });
}

PalavoBuffer palavo_palavoagentstatus_agentic_readiness(uint64_t handle, PalavoCallStatus* status)
{
    // Settings that cannot be loaded come back as a report with ready false.
    return buffer_method<PalavoAgentStatus>(handle, status, [](PalavoAgentStatus const& self) { return self.agentic_readiness(); });
}

PalavoBuffer palavo_palavoagentstatus_capability_matrix(uint64_t handle, PalavoCallStatus* status)
{
    // The rows are computed from configuration at the time of the call, so they have to be fetched
    // again after servers are edited.
    return buffer_method<PalavoAgentStatus>(handle, status, [](PalavoAgentStatus const& self) { return self.capability_matrix(); });
}

} // extern "C"
