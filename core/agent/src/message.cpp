#include <palavo/agent/message.h>

#include <chrono>

namespace palavo::agent {

std::string_view as_str(Role role)
{
    switch (role) {
    case Role::User:
        return "user";
    case Role::Assistant:
        return "assistant";
    case Role::System:
        return "system";
    }
    return "user";
}

Message Message::create(Role role, std::vector<ContentBlock> content)
{
    return Message { role, std::move(content), std::chrono::system_clock::now() };
}

} // namespace palavo::agent
