/*
 * Resolves the directories and files the configuration uses, and moves a few frequently rewritten
 * files into their own directory. Most lookups go from the selected runtime host to an environment
 * variable and then to a default under the home directory. The host is fixed for the whole process
 * by the first call that asks for it, so configure has to run before any path is resolved through
 * it. The migration handles each table entry separately and reports an outcome for it.
 */
#include <palavo/base/fs.h>
#include <palavo/config/runtime/paths.h>

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace palavo::config {

namespace {

// An unset name gives none, while a name set to nothing gives an empty string; callers that treat
// the two alike check for it themselves.
std::optional<std::string> env(char const* name)
{
    if (auto value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

// "/x/" names the directory "/x": without the final separators the root has a
// leaf, which the stores below it open by name. Nothing else changes ("/"
// stays itself).
fs::path without_trailing_separators(fs::path path)
{
    auto text = path.native();
    // "/x//" becomes "/x" and "//" becomes "/"; the size check keeps the last character.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// The first call decides, with or without a candidate; later candidates are ignored.
std::optional<RuntimeHost> const& decided_host(std::optional<RuntimeHost> const* candidate)
{
    // The static is initialised once, even with several threads calling. A null candidate settles
    // it as no host.
    static std::optional<RuntimeHost> const host = candidate ? std::optional<RuntimeHost>(*candidate) : std::nullopt;
    return host;
}

} // namespace

// An empty HOME counts as unset and falls back to the password database.
std::optional<fs::path> home_dir()
{
    if (auto home = env("HOME"); home && !home->empty())
        return fs::path(*home);
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buffer[4096];
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked. An
    // entry too large for the buffer returns an error and ends in none.
    if (getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result && result->pw_dir && *result->pw_dir)
        return fs::path(result->pw_dir);
    return std::nullopt;
}

fs::path config_dir()
{
    if (auto host = runtime_host::selected())
        return host->data_dir();
    if (auto value = env("PALAVO_DATA_DIR")) {
        auto expanded = without_trailing_separators(expand_tilde(*value, home_dir()));
        std::error_code ec;
        // canonical fails when the directory does not exist yet, for instance on a first start;
        // the expanded path is then used as it is.
        auto canonical = fs::canonical(expanded, ec);
        return ec ? expanded : canonical;
    }
    if (auto home = home_dir())
        return *home / ".palavo";
    return ".palavo";
}

fs::path settings_dir()
{
    if (auto host = runtime_host::selected())
        return host->data_dir();
    if (auto value = env("PALAVO_DATA_DIR"))
        return without_trailing_separators(*value);
    // The per-user application data folder keeps its macOS name on every platform.
    if (auto home = home_dir())
        return *home / "Library/Application Support" / "Palavo";
    if (auto home = env("HOME"))
        return fs::path(*home) / "Library/Application Support/Palavo";
    return fs::path("/tmp") / "Library/Application Support/Palavo";
}

fs::path settings_path() { return settings_dir() / "settings.json"; }

// A selected host comes before PALAVO_ENV_PATH, so the variable has no effect in a hosted process.
fs::path env_path()
{
    if (auto host = runtime_host::selected())
        return host->data_dir() / ".env";
    if (auto value = env("PALAVO_ENV_PATH"))
        return expand_tilde(*value, home_dir());
    return config_dir() / ".env";
}

fs::path churn_dir() { return config_dir() / "data.noindex"; }

fs::path bridge_home()
{
    if (auto value = env("PALAVO_AGENT_BRIDGE_HOME")) {
        // Surrounding whitespace is cut off, so " ~/b " expands as "~/b", and a value of
        // whitespace alone falls through to the default.
        auto begin = value->find_first_not_of(" \t\r\n\f\v");
        if (begin != std::string::npos) {
            auto end = value->find_last_not_of(" \t\r\n\f\v");
            return expand_tilde(value->substr(begin, end - begin + 1), home_dir());
        }
    }
    if (auto home = home_dir())
        return *home / ".palavo/agent-bridge";
    return ".palavo/agent-bridge";
}

Result<RuntimeHost> RuntimeHost::create(fs::path data_dir, std::string keychain_service)
{
    if (!data_dir.is_absolute())
        return err(ErrorKind::invalid_argument, "host data directory must be absolute");
    if (keychain_service.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
        return err(ErrorKind::invalid_argument, "host Keychain service must not be empty");
    // Trailing separators are removed here so that "/x/" and "/x" describe the same host when
    // configure compares them.
    return RuntimeHost(without_trailing_separators(std::move(data_dir)), std::move(keychain_service));
}

namespace runtime_host {

// Repeating the call with an equal host succeeds. It fails for a different host, and also when an
// earlier selected(), reached for example through config_dir(), has already settled on none.
Result<void> configure(RuntimeHost const& host)
{
    std::optional<RuntimeHost> candidate = host;
    auto const& decided = decided_host(&candidate);
    if (decided && *decided == host)
        return {};
    return err("engine runtime identity is already initialized for another host");
}

std::optional<RuntimeHost> selected() { return decided_host(nullptr); }

} // namespace runtime_host

std::vector<ChurnEntry> const& churn_table()
{
    // The flag says where an entry comes from: true for the bridge's runtime directory, false for
    // the data directory.
    static std::vector<ChurnEntry> const table {
        { "logs", false },
        { "overlay-delivery-cursor", true },
        { "overlay-delivery-cursor.v1.json", true },
        { "overlay-read-state.v1.json", true },
    };
    return table;
}

namespace {

ChurnMove migrate_one(ChurnEntry const& entry, fs::path const& data_dir, fs::path const& churn, fs::path const& bridge)
{
    ChurnMove move;
    move.entry = entry;
    // "logs" comes from data_dir/logs, and "overlay-delivery-cursor" from
    // bridge/runtime/overlay-delivery-cursor. Both keep their name below churn.
    move.from = (entry.bridge_runtime ? bridge / "runtime" : data_dir) / entry.name;
    move.to = churn / entry.name;
    auto fail = [&](Error error) {
        move.outcome = ChurnOutcomeKind::Failed;
        move.error = std::move(error);
        return move;
    };

    auto from_present = path_present(move.from);
    // A failed check is reported as Failed and not taken for an absent file, which would look like
    // nothing to do.
    if (!from_present)
        return fail(std::move(from_present.error()));
    auto to_present = path_present(move.to);
    if (!to_present)
        return fail(std::move(to_present.error()));
    if (!*from_present) {
        move.outcome = *to_present ? ChurnOutcomeKind::AlreadyMigrated : ChurnOutcomeKind::Absent;
        return move;
    }
    // With both present neither is touched, and the caller learns of it through the outcome.
    if (*to_present) {
        move.outcome = ChurnOutcomeKind::BothPresent;
        return move;
    }
    // Reached only when there is something to move, so a run with nothing to migrate does not
    // create the directory.
    if (auto made = create_private_directories(churn); !made)
        return fail(std::move(made.error()));
    // An exclusive rename: never replaces a destination that appeared meanwhile.
    if (::renameat2(AT_FDCWD, move.from.c_str(), AT_FDCWD, move.to.c_str(), RENAME_NOREPLACE) == 0) {
        move.outcome = ChurnOutcomeKind::Moved;
    } else if (errno == EXDEV) {
        // rename cannot cross file systems; the source stays where it is and no copy is attempted.
        move.outcome = ChurnOutcomeKind::OtherVolume;
    } else if (errno == EEXIST) {
        // The destination appeared after the check above, so the result is the same as if it had
        // been found there.
        move.outcome = ChurnOutcomeKind::BothPresent;
    } else {
        return fail(Error::from_errno(fmt::format("rename {} to {}", move.from.string(), move.to.string()), errno));
    }
    return move;
}

} // namespace

// Returns one result per table entry, in table order; a failed entry does not stop those after it.
std::vector<ChurnMove> migrate_churn_data(fs::path const& data_dir, fs::path const& churn, fs::path const& bridge)
{
    std::vector<ChurnMove> moves;
    for (auto const& entry : churn_table())
        moves.push_back(migrate_one(entry, data_dir, churn, bridge));
    return moves;
}

std::vector<ChurnMove> migrate_churn_data_at_startup()
{
    return migrate_churn_data(config_dir(), churn_dir(), bridge_home());
}

} // namespace palavo::config
