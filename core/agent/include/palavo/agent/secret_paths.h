// The guard against calls that touch secret-bearing files: key pairs, cloud
// and cluster credentials, git, Docker and GitHub CLI credentials, ".env" files, the MCP configuration, the tool grants
// and the credential store's folder. A call the policy would allow is held
// for approval when its arguments name such a path.
//
//   find_secret_path(json{{"path", "~/.ssh/id_ed25519"}});   // "~/.ssh/id_ed25519"
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace palavo::agent {

// The folder of the credential store, which holds every stored secret of the
// system: a secret directory like "/.ssh".
inline constexpr std::string_view credential_store_folder_name = "palavo-credentials";

// Whether one string names a secret-bearing path. A string holding "/" or
// starting with "~" is tested as a path; a single word without "/" (which a
// tool resolves in its workspace) is tested by its name; prose with white
// space and no "/" is never a path.
bool is_secret_path(std::string_view text);

// The first secret-bearing string in `value`: itself, the elements of an array
// in order, the members of an object in key order, at any depth. The string is
// returned as given (untrimmed, case kept).
std::optional<std::string> find_secret_path(nlohmann::json const& value);

// Where the secret folders and files usually lie, relative to the home
// folder (".ssh", ".git-credentials", ".docker/config.json", ...): the places
// whose files are secret by what they are, not only by the name a path gives
// them.
std::span<std::string_view const> home_secret_folders();
std::span<std::string_view const> home_secret_files();

} // namespace palavo::agent
