/*
 * Maps roles to and from their text names through one table, and builds messages stamped with the
 * current time.
 */
#include <palavo/agent/message.h>

#include <chrono>

#include <palavo/base/enum_names.h>

namespace palavo::agent {

namespace {
// In the order of Role.
constexpr std::string_view role_names[] = { "user", "assistant", "system" };
// Ties the table's length to `Role::System`: adding or dropping a name alone fails the build.
static_assert(std::size(role_names) == std::size_t(Role::System) + 1);
} // namespace

std::string_view as_str(Role role) { return enum_name(role_names, role, "user"); }

std::optional<Role> role_named(std::string_view text) { return enum_named<Role>(role_names, text); }

Message Message::create(Role role, std::vector<ContentBlock> content)
{
    return Message { role, std::move(content), std::chrono::system_clock::now() };
}

} // namespace palavo::agent
