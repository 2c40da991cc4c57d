// The build record of the running program: the core library's version and,
// when the program runs from an application bundle, the commit the bundle was
// built from (the "PLBuildCommit" string of its "Info.plist", XML or binary).
//
//   auto build = ReplayBuild::current();   // app_commit is null outside a bundle
//
// Threading: `current` may be called from any thread; the bundle is read at
// most once per process.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace palavo::replay_card {

namespace fs = std::filesystem;

// The version of the core library.
inline constexpr std::string_view core_version = "0.18.0";
// An "Info.plist" larger than this is not read.
inline constexpr std::size_t info_plist_read_limit = 1 << 20;

struct ReplayBuild {
    std::string core_version;
    std::optional<std::string> app_commit;

    // The running program's record; the commit is looked up once per process
    // and cached, absent included.
    static ReplayBuild current();
    bool operator==(ReplayBuild const&) const = default;
};

// The commit of the bundle around `executable` (its "Contents/Info.plist",
// two levels up), read now. None for a missing, unreadable, oversized or
// unparsable file, a missing key, a value that is not a string, or a value that
// is blank after trimming.
std::optional<std::string> bundle_commit_near(fs::path const& executable);
// The same from the bytes of a property list (XML or binary).
std::optional<std::string> bundle_commit_from_plist(std::string_view bytes);

} // namespace palavo::replay_card
