// Helpers the native tool modules share: reading fields of a call's JSON
// input, building definitions and results, and reading a directory through
// a descriptor.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <palavo/agent/tool_types.h>
#include <palavo/base/error.h>

namespace palavo::agent::tools::detail {

using Json = nlohmann::json;

// Keys in lexicographic order (the JSON object's own order); invalid UTF-8 in
// a text is replaced rather than thrown on.
std::string compact(Json const& value);
// Two-space indentation.
std::string pretty(Json const& value);

Json::const_iterator field(Json const& input, char const* name);
// "Missing required string field '{}'" when absent or not a text.
Result<std::string> required_string(Json const& input, char const* name);
// The text when the field is a text.
std::optional<std::string> optional_string(Json const& input, char const* name);
// True only for the JSON value true.
bool true_flag(Json const& input, char const* name);
// A whole number of zero or more, however the JSON value stores it.
bool is_unsigned_integer(Json const& value);

// One text item, or one error item with the outermost message.
std::vector<ToolResultContent> items_of(Result<std::string> result);
ToolDefinition definition(std::string name, std::string description, Json properties, std::vector<std::string> required);
Json property(char const* type, char const* description = nullptr);

// The entries of an open directory (without "." and ".."), in the order the
// system yields them, read from the descriptor's current position straight
// with getdents64; the descriptor stays the caller's.
class DirectoryEntries {
public:
    explicit DirectoryEntries(int directory_fd);

    struct Entry {
        std::string_view name;
        // DT_DIR, DT_REG, DT_LNK, DT_UNKNOWN, ...
        unsigned char type;
    };
    // None at the end; a read error ends the listing. The name stays valid
    // until the next call.
    std::optional<Entry> next();
    int fd() const { return m_fd; }
    // Whether the listing ended on a read error rather than at its end.
    bool failed() const { return m_failed; }

private:
    int m_fd;
    std::vector<char> m_buffer;
    std::size_t m_at { 0 };
    std::size_t m_filled { 0 };
    bool m_done { false };
    bool m_failed { false };
};

} // namespace palavo::agent::tools::detail
