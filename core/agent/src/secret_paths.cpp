#include <palavo/agent/secret_paths.h>

#include <algorithm>
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include <palavo/base/text.h>

#include "text_scan.h"

namespace palavo::agent {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 5> secret_directories { ".ssh", ".aws", ".gnupg", ".kube", "palavo-credentials" };
// Files whose folder alone says nothing: matched as the trailing components.
constexpr std::array<std::string_view, 2> secret_relative_files { ".docker/config.json", ".config/gh/hosts.yml" };
constexpr std::array<std::string_view, 6> secret_file_names { "mcp.json", "tool_grants.json", ".netrc", ".npmrc",
    ".pgpass", ".git-credentials" };
constexpr std::array<std::string_view, 2> secret_name_prefixes { ".env", "mcp.json." };
constexpr std::array<std::string_view, 6> secret_name_suffixes { ".pem", ".p12", ".pfx", ".key", ".keychain-db",
    ".keystore" };
constexpr std::array<std::string_view, 4> private_key_names { "id_rsa", "id_ed25519", "id_ecdsa", "id_dsa" };

static_assert(secret_directories.back() == credential_store_folder_name);

// The credential store has a place of its own (the configuration's), so it is left out here.
constexpr auto home_folders = [] {
    std::array<std::string_view, secret_directories.size() - 1> folders {};
    std::copy(secret_directories.begin(), secret_directories.end() - 1, folders.begin());
    return folders;
}();
constexpr auto home_files = [] {
    std::array<std::string_view, secret_file_names.size() + secret_relative_files.size()> files {};
    std::copy(secret_relative_files.begin(), secret_relative_files.end(),
        std::copy(secret_file_names.begin(), secret_file_names.end(), files.begin()));
    return files;
}();

// is_secret_path passes over a text holding none of these marks.
constexpr bool holds_a_mark(std::string_view form)
{
    return form.find('.') != std::string_view::npos || form.find("id_") != std::string_view::npos
        || form.find(credential_store_folder_name) != std::string_view::npos;
}
static_assert(std::ranges::all_of(secret_directories, holds_a_mark) && std::ranges::all_of(secret_relative_files, holds_a_mark)
    && std::ranges::all_of(secret_file_names, holds_a_mark) && std::ranges::all_of(secret_name_prefixes, holds_a_mark)
    && std::ranges::all_of(secret_name_suffixes, holds_a_mark) && std::ranges::all_of(private_key_names, holds_a_mark));

// holds_a_mark of the text's ASCII-lowered form, without lowering it.
bool holds_a_mark_in_any_case(std::string_view text)
{
    if (text.find('.') != std::string_view::npos)
        return true;
    auto at_in_any_case = [&](std::size_t at, std::string_view lower) { return iequals_ascii(text.substr(at, lower.size()), lower); };
    for (auto at = text.find('_'); at != std::string_view::npos; at = text.find('_', at + 1))
        if (at >= 2 && at_in_any_case(at - 2, "id_"))
            return true;
    constexpr auto folder = credential_store_folder_name;
    constexpr auto dash = folder.find('-');
    static_assert(dash != std::string_view::npos);
    for (auto at = text.find('-'); at != std::string_view::npos; at = text.find('-', at + 1))
        if (at >= dash && at_in_any_case(at - dash, folder))
            return true;
    return false;
}

bool has_whitespace(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (detail::whitespace_length_at(text, i) > 0)
            return true;
    return false;
}

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// Whether `part` occurs as whole path components: at the start, after "/",
// "~", white space or a quote, and followed by the end or such a separator.
// A relative ".aws/credentials" is the workspace's folder as the tool
// resolves it, so the start of the text counts as a component boundary.
bool holds_components(std::string_view text, std::string_view part)
{
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        auto end = at + part.size();
        if ((at == 0 || !is_name_char(text[at - 1])) && (end == text.size() || !is_name_char(text[end])))
            return true;
    }
    return false;
}

bool is_secret_directory(std::string_view directory)
{
    for (auto secret : secret_directories)
        if (holds_components(directory, secret))
            return true;
    for (auto secret : secret_relative_files)
        if (holds_components(directory, secret))
            return true;
    return false;
}

bool is_secret_name(std::string_view name)
{
    for (auto prefix : secret_name_prefixes)
        if (name.starts_with(prefix))
            return true;
    for (auto file : secret_file_names)
        if (name == file)
            return true;
    for (auto suffix : secret_name_suffixes)
        if (name.ends_with(suffix))
            return true;
    for (auto key : private_key_names)
        if (name == key || (name.starts_with(key) && name.size() > key.size() && name[key.size()] == '.'))
            return true;
    return false;
}

} // namespace

bool is_secret_path(std::string_view text)
{
    // Most words of a command line hold none of the marks every secret form
    // holds: they are passed over before any trimming or lowering.
    if (!holds_a_mark_in_any_case(text))
        return false;
    auto trimmed = detail::trim_whitespace(text);
    if (trimmed.empty())
        return false;
    bool path_like = trimmed.find('/') != std::string_view::npos || trimmed.starts_with('~');
    // A bare word such as ".env" or "id_rsa" is a file the tool resolves in
    // its workspace: tested by name, as if it stood in a folder.
    bool bare_word = !path_like && !has_whitespace(trimmed);
    if (!path_like && !bare_word)
        return false;
    auto lower = ascii_lower(trimmed);
    if (bare_word)
        lower.insert(lower.begin(), '/');
    std::string_view directory = lower;
    while (directory.ends_with('/'))
        directory.remove_suffix(1);
    auto slash = lower.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(slash + 1);
    return is_secret_directory(directory) || is_secret_name(name);
}

std::span<std::string_view const> home_secret_folders() { return home_folders; }

std::span<std::string_view const> home_secret_files() { return home_files; }

std::optional<std::string> find_secret_path(Json const& value)
{
    // Depth first in document order with an explicit stack, so that no
    // nesting depth can exhaust the call stack or hide a path.
    std::vector<Json const*> stack { &value };
    std::vector<Json const*> children;
    while (!stack.empty()) {
        auto const* current = stack.back();
        stack.pop_back();
        if (current->is_string()) {
            auto const& text = current->get_ref<std::string const&>();
            if (is_secret_path(text))
                return text;
        } else if (current->is_array() || current->is_object()) {
            children.clear();
            for (auto const& child : *current)
                children.push_back(&child);
            stack.insert(stack.end(), children.rbegin(), children.rend());
        }
    }
    return std::nullopt;
}

} // namespace palavo::agent
