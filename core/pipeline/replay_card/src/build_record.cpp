#include <palavo/replay_card/build_record.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <system_error>

#include <plist/plist.h>

#include <palavo/base/fs.h>
#include <palavo/base/text.h>

namespace palavo::replay_card {

namespace {

constexpr char build_commit_key[] = "PLBuildCommit";

// libplist parses nested arrays and dictionaries recursively, without a depth
// limit: a crafted list a few hundred kilobytes long overflows the stack. A
// list with at most this many containers (XML) or objects (binary) stays far
// below a thread's stack; real bundle lists hold a few hundred.
constexpr std::uint64_t max_plist_nodes = 16384;

constexpr std::string_view binary_magic = "bplist00";
constexpr std::size_t binary_trailer_size = 32;

std::uint64_t read_big_endian_u64(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (unsigned char c : bytes.substr(0, 8))
        value = (value << 8) | c;
    return value;
}

std::size_t count_ascii_case_insensitive(std::string_view text, std::string_view needle)
{
    // `needle` is lower case.
    auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    std::size_t count = 0;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < needle.size() && lower(text[i + j]) == needle[j])
            ++j;
        if (j == needle.size())
            ++count;
    }
    return count;
}

// Whether libplist can parse `bytes` within the stack: the object count in a
// binary list's trailer, every opening container tag in an XML one (tags inside
// comments count too, which only errs on the side of refusing).
bool within_parse_depth(std::string_view bytes)
{
    if (bytes.starts_with(binary_magic)) {
        if (bytes.size() < binary_magic.size() + binary_trailer_size)
            return false;
        auto const trailer = bytes.substr(bytes.size() - binary_trailer_size);
        return read_big_endian_u64(trailer.substr(8)) <= max_plist_nodes;
    }
    return count_ascii_case_insensitive(bytes, "<array") + count_ascii_case_insensitive(bytes, "<dict") <= max_plist_nodes;
}

struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistHandle = std::unique_ptr<void, PlistFree>;

std::optional<fs::path> running_executable()
{
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error || path.empty())
        return std::nullopt;
    return path;
}

} // namespace

std::optional<std::string> bundle_commit_from_plist(std::string_view bytes)
{
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    if (!within_parse_depth(bytes))
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    PlistHandle owned(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return std::nullopt;
    plist_t value = plist_dict_get_item(root, build_commit_key);
    if (!value || plist_get_node_type(value) != PLIST_STRING)
        return std::nullopt;
    std::uint64_t length = 0;
    char const* text = plist_get_string_ptr(value, &length);
    if (!text)
        return std::nullopt;
    auto commit = trim(std::string_view(text, length));
    if (commit.empty())
        return std::nullopt;
    return std::string(commit);
}

std::optional<std::string> bundle_commit_near(fs::path const& executable)
{
    // The executable sits in "X.app/Contents/MacOS"; the property list in "X.app/Contents".
    auto const executable_dir = executable.parent_path();
    if (executable_dir.empty() || executable_dir == executable)
        return std::nullopt;
    auto const contents_dir = executable_dir.parent_path();
    if (contents_dir.empty() || contents_dir == executable_dir)
        return std::nullopt;
    auto bytes = read_file_bounded(contents_dir / "Info.plist", info_plist_read_limit);
    if (!bytes)
        return std::nullopt;
    return bundle_commit_from_plist(*bytes);
}

ReplayBuild ReplayBuild::current()
{
    // A function-local static is initialised once even under concurrent first calls.
    static std::optional<std::string> const app_commit = [] -> std::optional<std::string> {
        auto executable = running_executable();
        if (!executable)
            return std::nullopt;
        return bundle_commit_near(*executable);
    }();
    return ReplayBuild { std::string(replay_card::core_version), app_commit };
}

} // namespace palavo::replay_card
