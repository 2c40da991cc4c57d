/*
 * Turns a tool call's JSON into checked values, turns a tool's outcome into result items, and
 * walks an open directory through raw getdents64 records. The field readers go through field(),
 * whose end iterator covers both an input that is no object and an absent key, so they test a
 * single condition. DirectoryEntries keeps one buffer and two offsets into it; next() hands out
 * records from that buffer and refills it once they are used up.
 */
#include "tool_common.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace palavo::agent::tools::detail {

std::string compact(Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string pretty(Json const& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

Json::const_iterator field(Json const& input, char const* name)
{
    if (!input.is_object())
        return input.end();
    return input.find(name);
}

Result<std::string> required_string(Json const& input, char const* name)
{
    auto it = field(input, name);
    if (it == input.end() || !it->is_string())
        return err(ErrorKind::invalid_argument, "Missing required string field '{}'", name);
    return it->get<std::string>();
}

std::optional<std::string> optional_string(Json const& input, char const* name)
{
    auto it = field(input, name);
    if (it == input.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool true_flag(Json const& input, char const* name)
{
    auto it = field(input, name);
    return it != input.end() && it->is_boolean() && it->get<bool>();
}

// A negative -1 fails the sign test, while a 5 built from a C++ int, which the library stores as
// signed, passes by the second branch.
bool is_unsigned_integer(Json const& value)
{
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::vector<ToolResultContent> items_of(Result<std::string> result)
{
    if (result)
        return { tool_result::Text { std::move(*result) } };
    return { tool_result::ErrorText { result.error().message() } };
}

ToolDefinition definition(std::string name, std::string description, Json properties, std::vector<std::string> required)
{
    Json schema { { "type", "object" }, { "properties", std::move(properties) } };
    // A tool with no mandatory fields gets a schema of type and properties alone, without an empty
    // "required" list.
    if (!required.empty())
        schema["required"] = required;
    return ToolDefinition { std::move(name), std::move(description), schema.dump() };
}

Json property(char const* type, char const* description)
{
    Json value { { "type", type } };
    if (description)
        value["description"] = description;
    return value;
}

namespace {

// The record getdents64 fills; glibc of this release has no declaration of it.
struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

} // namespace

DirectoryEntries::DirectoryEntries(int directory_fd)
    : m_fd(directory_fd)
    , m_buffer(32 * 1024)
{
}

std::optional<DirectoryEntries::Entry> DirectoryEntries::next()
{
    for (;;) {
        if (m_at >= m_filled) {
            if (m_done)
                return std::nullopt;
            long got;
            // A signal can interrupt the call before anything is read, so EINTR means try again
            // and not a failed listing.
            do {
                got = ::syscall(SYS_getdents64, m_fd, m_buffer.data(), m_buffer.size());
            } while (got < 0 && errno == EINTR);
            // Zero is the end of the directory and a negative value an error. Both set m_done, so
            // later calls return nothing without another system call.
            if (got <= 0) {
                m_done = true;
                m_failed = got < 0;
                return std::nullopt;
            }
            m_filled = std::size_t(got);
            m_at = 0;
        }
        auto const* record = reinterpret_cast<LinuxDirent64 const*>(m_buffer.data() + m_at);
        // Records differ in length, so d_reclen and not the struct's size leads to the next one.
        // The step comes before the dot test, because continue would otherwise meet the same
        // record again.
        m_at += record->d_reclen;
        std::string_view name = record->d_name;
        if (name == "." || name == "..")
            continue;
        return Entry { name, record->d_type };
    }
}

} // namespace palavo::agent::tools::detail
