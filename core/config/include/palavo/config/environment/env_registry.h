// The registry of every environment variable the system knows: its documented
// default, value type, when a change takes effect, a category and a line of
// description. At run time only the names and the deprecation markers matter:
// they flag .env keys that are unknown or superseded (repair_receipt.h). The
// other columns document the variables for developers and operators; each
// variable's behaviour and applied default belong to the code that reads it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace palavo::config {

enum class EnvVarType : std::uint8_t { String, Bool, U64, F32, Secret, Usize, I64, U32, Int, Path };
// Hot: read at each use. Restart: read at start-up. Rebuild: fixed when the program is built.
enum class EnvReload : std::uint8_t { Hot, Restart, Rebuild };

std::string_view as_str(EnvVarType type);
std::string_view as_str(EnvReload reload);

struct EnvVarSpec {
    std::string_view name;
    // The documented default; empty when there is none.
    std::string_view default_value;
    EnvVarType type;
    // Marked secret in addition to its type.
    bool secret;
    EnvReload reload;
    std::string_view category;
    std::string_view description;
    // "{lowest}-{highest}" when the range is documented, else empty.
    std::string_view range;
    // The replacing variable when this one is deprecated, else empty.
    std::string_view deprecated;
};

inline constexpr std::string_view env_registry_version = "1.2.0";
inline constexpr std::string_view env_registry_updated = "2026-10-24";

// Every variable, in registry order.
std::span<EnvVarSpec const> env_registry();
// The entry of `name` (exact, case-sensitive), or nullptr.
EnvVarSpec const* find_env_var(std::string_view name);

// The registry as its TOML document: a comment header describing an entry, the
// [meta] table, then one [vars.NAME] table per variable.
std::string env_registry_toml();

} // namespace palavo::config
