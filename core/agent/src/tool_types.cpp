/*
 * Gives each ToolRisk its fixed lower-case name from an array indexed by the enumerator.
 */
#include <palavo/agent/tool_types.h>

#include <palavo/base/enum_names.h>

namespace palavo::agent {

namespace {
// In the order of ToolRisk.
constexpr std::string_view risk_names[] = { "read_only", "mutating", "process_control", "network", "destructive", "unknown" };
// Breaks the build when an enumerator is added before Unknown without its name.
static_assert(std::size(risk_names) == std::size_t(ToolRisk::Unknown) + 1);
} // namespace

std::string_view as_str(ToolRisk risk) { return enum_name(risk_names, risk, "unknown"); }

} // namespace palavo::agent
