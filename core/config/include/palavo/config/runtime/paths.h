// Where every file of the system lives. The data directory (`config_dir`) holds
// the .env overlay, prompts, takes and the stores of the other subsystems; the
// settings directory holds settings.json and the energy calibration; the
// high-churn directory "data.noindex" under the data directory holds logs and
// overlay caches. These functions are cheap, never fail, never create anything
// and read the environment on every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::config {

namespace fs = std::filesystem;

// The user's home directory ($HOME, else the password database), if known.
std::optional<fs::path> home_dir();

fs::path config_dir();
fs::path settings_dir();
fs::path settings_path();
fs::path env_path();
fs::path churn_dir();
// The agent bridge's home directory ($PALAVO_AGENT_BRIDGE_HOME or ~/.palavo/agent-bridge).
fs::path bridge_home();

// The host identity an embedding application may fix once per process.
class RuntimeHost {
public:
    static Result<RuntimeHost> create(fs::path data_dir, std::string keychain_service);

    fs::path const& data_dir() const { return m_data_dir; }
    std::string const& keychain_service() const { return m_keychain_service; }
    bool operator==(RuntimeHost const&) const = default;

private:
    RuntimeHost(fs::path data_dir, std::string keychain_service)
        : m_data_dir(std::move(data_dir))
        , m_keychain_service(std::move(keychain_service))
    {
    }
    fs::path m_data_dir;
    std::string m_keychain_service;
};

namespace runtime_host {
// Decides the process's host identity (once); repeating the same identity succeeds.
Result<void> configure(RuntimeHost const& host);
// Decides "no host" if still undecided; returns the host, if any.
std::optional<RuntimeHost> selected();
} // namespace runtime_host

struct ChurnEntry {
    std::string name;
    bool bridge_runtime { false };
};

enum class ChurnOutcomeKind { Absent, AlreadyMigrated, Moved, BothPresent, OtherVolume, Failed };

struct ChurnMove {
    ChurnOutcomeKind outcome { ChurnOutcomeKind::Absent };
    std::optional<Error> error; // set when outcome is Failed
    fs::path from;
    fs::path to;
    ChurnEntry entry;
};

std::vector<ChurnEntry> const& churn_table();
std::vector<ChurnMove> migrate_churn_data(fs::path const& data_dir, fs::path const& churn_dir, fs::path const& bridge_home);
std::vector<ChurnMove> migrate_churn_data_at_startup();

} // namespace palavo::config
