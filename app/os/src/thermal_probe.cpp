/*
 * Turns sysfs thermal zones into a level from 0 to 3, stores it for the process, and updates the
 * log and tray when it changes. install_thermal_probe keeps the first source it is given, applies
 * it once and starts a polling thread. That thread calls thermal_state_did_change, which fetches
 * the source under a mutex and hands it to apply_thermal_state. The file reads happen outside that
 * mutex.
 */
#include <palavo/os/tray_status.h>

#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/polling_thread.h>
#include <palavo/base/whole_number.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace palavo::os {

namespace {

constexpr std::string_view log_target = "palavo::thermal";
// These caps bound the directory walk and the file reads of a single poll.
constexpr std::size_t max_zones = 64;
constexpr std::size_t max_directory_entries = 4096;
constexpr int max_trip_points = 32;
constexpr std::size_t max_file_bytes = 4096;

std::optional<std::string> read_small(std::filesystem::path const& path)
{
    auto text = read_file_bounded(path, max_file_bytes);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

std::optional<long long> read_number(std::filesystem::path const& path)
{
    auto text = read_small(path);
    if (!text)
        return std::nullopt;
    std::string_view v = *text;
    // Sysfs values end in a newline, which has to go before the whole-number parse: "45000\n"
    // becomes 45000.
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return whole_number<long long>(v);
}

int trip_level(std::string_view type)
{
    while (!type.empty() && (type.back() == '\n' || type.back() == ' '))
        type.remove_suffix(1);
    if (type == "critical")
        return 3;
    if (type == "hot")
        return 2;
    if (type == "passive")
        return 1;
    // Other trip types, such as "active", add no pressure even when their temperature is reached.
    return 0;
}

// Gives the highest level among the trip points the zone has reached. At 90000, with passive at
// 80000 and hot at 95000, the result is 1. A zone without a readable temperature counts as 0.
int zone_level(std::filesystem::path const& zone)
{
    auto temp = read_number(zone / "temp");
    if (!temp)
        return 0;
    int level = 0;
    for (int i = 0; i < max_trip_points && level < 3; ++i) {
        auto type = read_small(zone / ("trip_point_" + std::to_string(i) + "_type"));
        // Trip points are numbered from 0 without gaps, so the first missing type file ends the
        // list. A missing temperature skips just that point.
        if (!type)
            break;
        auto trip = read_number(zone / ("trip_point_" + std::to_string(i) + "_temp"));
        // Drivers report a disabled trip point as 0 or below.
        if (!trip || *trip <= 0 || *temp < *trip)
            continue;
        level = std::max(level, trip_level(*type));
    }
    return level;
}

class SysfsThermalSource final : public ThermalSource {
public:
    explicit SysfsThermalSource(std::filesystem::path root) : m_root(std::move(root)) { }

    // The hottest zone decides, and the walk stops at 3 because nothing ranks higher. A root that
    // cannot be opened gives 0.
    int thermal_state() override
    {
        std::vector<std::string> zones;
        std::error_code ec;
        std::filesystem::directory_iterator it(m_root, ec);
        std::size_t seen = 0;
        // increment(ec) reports an error through ec where ++ would throw. The walk then ends and
        // the zones already found are still used.
        for (; !ec && it != std::filesystem::directory_iterator() && seen < max_directory_entries; it.increment(ec), ++seen) {
            std::string name = it->path().filename().string();
            if (name.starts_with("thermal_zone"))
                zones.push_back(std::move(name));
        }
        // Directory order is unspecified, so sorting before the cut keeps the same zones from poll
        // to poll. The order is textual: thermal_zone10 comes before thermal_zone2.
        std::sort(zones.begin(), zones.end());
        if (zones.size() > max_zones)
            zones.resize(max_zones);
        int level = 0;
        for (auto const& zone : zones) {
            level = std::max(level, zone_level(m_root / zone));
            if (level == 3)
                break;
        }
        return level;
    }

private:
    std::filesystem::path m_root;
};

std::string_view level_name(thermal::ThermalLevel level)
{
    switch (level) {
    case thermal::ThermalLevel::Nominal: return "nominal";
    case thermal::ThermalLevel::Fair: return "fair";
    case thermal::ThermalLevel::Serious: return "serious";
    case thermal::ThermalLevel::Critical: return "critical";
    }
    return "nominal";
}

// Never destroyed: the probe thread may still read it while the process ends.
struct Probe {
    std::mutex lock;
    std::shared_ptr<ThermalSource> source;
    bool started = false;
};

Probe& probe()
{
    static Probe* p = new Probe();
    return *p;
}

// Returns a shared owner, so the source stays alive while the caller uses it after the lock is
// released.
std::shared_ptr<ThermalSource> installed_source()
{
    Probe& p = probe();
    std::lock_guard guard(p.lock);
    return p.source;
}

} // namespace

std::shared_ptr<ThermalSource> make_sysfs_thermal_source(std::filesystem::path root)
{
    return std::make_shared<SysfsThermalSource>(std::move(root));
}

void apply_thermal_state(ThermalSource& source, std::string_view reason)
{
    int const raw = source.thermal_state();
    // A source may return any int, and a value outside 0 to 3, such as -1 or 4, reads as Nominal.
    auto const level = raw >= 0 && raw <= 3 ? static_cast<thermal::ThermalLevel>(raw) : thermal::ThermalLevel::Nominal;
    // Must be read before the new level is stored, or no change would ever be seen.
    auto const previous = thermal::current_process_thermal_level();
    thermal::set_process_thermal_level(level);
    if (level == previous)
        return;
    switch (level) {
    case thermal::ThermalLevel::Critical:
        log::error(log_target, "macOS thermal pressure critical level={} source={}", level_name(level), reason);
        update_tray_status(TrayStatus::Thermal);
        break;
    case thermal::ThermalLevel::Serious:
        log::warn(log_target, "macOS thermal pressure serious level={} source={}", level_name(level), reason);
        // Only Critical shows Thermal in the tray, so a drop to Serious already clears it. A tray
        // showing another status is left alone.
        clear_thermal_tray_status_if_current();
        break;
    case thermal::ThermalLevel::Nominal:
    case thermal::ThermalLevel::Fair:
        log::info(log_target, "macOS thermal pressure changed level={} source={}", level_name(level), reason);
        clear_thermal_tray_status_if_current();
        break;
    }
}

void install_thermal_probe() { install_thermal_probe(make_sysfs_thermal_source(), std::chrono::seconds(5)); }

// The first call wins: a later one drops its source and interval and merely applies the installed
// source again. The first source must not be null, as it is dereferenced below.
void install_thermal_probe(std::shared_ptr<ThermalSource> source, std::chrono::milliseconds poll_interval)
{
    Probe& p = probe();
    std::shared_ptr<ThermalSource> current;
    bool start = false;
    {
        std::lock_guard guard(p.lock);
        if (!p.started) {
            p.source = std::move(source);
            p.started = true;
            start = true;
        }
        current = p.source;
    }
    apply_thermal_state(*current, "initial");
    if (!start)
        return;
    // Made after the first state's tray and log work, so it stops before
    // those are torn down at exit.
    static PollingThread poller("thermal-probe", poll_interval, [] { thermal_state_did_change(); });
    log::info(log_target, "macOS thermal probe installed");
}

void thermal_state_did_change()
{
    auto source = installed_source();
    // Before any source is installed, a fresh sysfs source serves this one reading and is not
    // kept.
    if (!source)
        source = make_sysfs_thermal_source();
    apply_thermal_state(*source, "notification");
}

} // namespace palavo::os
