// read_file: the text of one UTF-8 file inside the workspace roots or the
// configuration directory (where the output guard's spill files live), at
// most 524,288 bytes, cut to its first 25,000 characters with a marker that
// names the file. Credential and policy files are refused even there, and
// only a regular file is ever opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <palavo/agent/tool_types.h>
#include <palavo/base/error.h>

namespace palavo::agent {
class ToolRegistry;
}

namespace palavo::agent::tools {

namespace fs = std::filesystem;

inline constexpr std::uint64_t read_file_byte_limit = 524'288;
inline constexpr std::size_t read_file_char_limit = 25'000;

struct ReadTarget {
    fs::path canonical;
    // The first read root holding it.
    fs::path root;
};

// An absolute path to an existing regular file whose canonical form lies in
// one of `read_roots` (searched in order).
Result<ReadTarget> validate_path_for_read_with_roots(std::string_view path, std::vector<fs::path> const& read_roots);

// The file's text, or the error the tool reports.
Result<std::string> read_file(nlohmann::json const& input);
// "Read {canonical path}", with the same refusals as the call.
Result<ToolCallPreview> read_file_validator(nlohmann::json const& input);

Result<void> register_file_reading_tools(ToolRegistry& registry);

} // namespace palavo::agent::tools
