#include <palavo/agent/tool_types.h>

namespace palavo::agent {

std::string_view as_str(ToolRisk risk)
{
    switch (risk) {
    case ToolRisk::ReadOnly:
        return "read_only";
    case ToolRisk::Mutating:
        return "mutating";
    case ToolRisk::ProcessControl:
        return "process_control";
    case ToolRisk::Network:
        return "network";
    case ToolRisk::Destructive:
        return "destructive";
    case ToolRisk::Unknown:
        break;
    }
    return "unknown";
}

} // namespace palavo::agent
