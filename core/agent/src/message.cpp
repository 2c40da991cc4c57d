#include <palavo/agent/message.h>

#include <chrono>
#include <iterator>

namespace palavo::agent {

std::string_view as_str(Role role)
{
    auto index = std::size_t(role);
    return index < std::size(role_names) ? role_names[index] : role_names[0];
}

Message Message::create(Role role, std::vector<ContentBlock> content)
{
    return Message { role, std::move(content), std::chrono::system_clock::now() };
}

} // namespace palavo::agent
