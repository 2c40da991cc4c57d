#include <palavo/os/notifications.h>

#include <unistd.h>

#include <charconv>
#include <system_error>

#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/config/runtime/paths.h>

namespace palavo::os {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "palavo::onboarding";
constexpr std::size_t marker_max_bytes = 4096;

std::optional<std::uint64_t> parse_number(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || end != text.data() + text.size())
        return std::nullopt;
    if (ec == std::errc::result_out_of_range)
        return UINT64_MAX;
    if (ec != std::errc())
        return std::nullopt;
    return value;
}

unsigned remap_v2(std::uint64_t step)
{
    if (step <= 1)
        return unsigned(step);
    if (step <= 7)
        return 2;
    switch (step) {
    case 8:
        return 3;
    case 9:
        return 5;
    case 10:
        return 6;
    case 11:
        return 7;
    default:
        return 8;
    }
}

bool marker_exists(fs::path const& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void write_marker(fs::path const& path, std::string_view content)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (auto written = replace_file_atomic(path, content); !written)
        log::debug(log_target, "Onboarding marker not written: {}", written.error());
}

} // namespace

fs::path setup_done_path() { return config::config_dir() / "setup_done"; }
fs::path onboarding_progress_path() { return config::config_dir() / "onboarding_progress"; }

unsigned parse_onboarding_progress(std::string_view content)
{
    unsigned step = 0;
    if (content.starts_with("v3:")) {
        auto number = parse_number(trim(content.substr(3)));
        step = number ? unsigned(std::min<std::uint64_t>(*number, max_onboarding_step)) : 0;
    } else if (content.starts_with("v2:")) {
        auto number = parse_number(trim(content.substr(3)));
        step = number ? remap_v2(*number) : 0;
    } else if (auto number = parse_number(content)) {
        if (*number <= 1)
            step = unsigned(*number);
        else if (*number <= 5)
            step = 2;
        else
            step = remap_v2(*number == UINT64_MAX ? *number : *number + 1);
    }
    return std::min(step, max_onboarding_step);
}

unsigned load_onboarding_progress()
{
    auto content = read_file_bounded(onboarding_progress_path(), marker_max_bytes);
    if (!content)
        return 0;
    return parse_onboarding_progress(*content);
}

void save_onboarding_progress(unsigned step)
{
    write_marker(onboarding_progress_path(), fmt::format("v3:{}", std::min(step, max_onboarding_step)));
}

void mark_onboarding_done()
{
    std::error_code ec;
    fs::remove(onboarding_progress_path(), ec);
    write_marker(setup_done_path(), "done");
}

bool current_runtime_is_app_bundle()
{
    char buffer[4096];
    auto length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || std::size_t(length) >= sizeof buffer)
        return false;
    return utf8_lossy(std::string_view(buffer, std::size_t(length))).find(".app/Contents/MacOS/") != std::string::npos;
}

bool should_show_onboarding(bool app_bundle, std::function<PermissionStatus(Permission)> const& permission)
{
    auto const done = setup_done_path();
    auto const dir = done.parent_path();
    if (!marker_exists(done) && marker_exists(dir / "onboarding_done") && marker_exists(dir / "bootstrap_done"))
        write_marker(done, "done");
    if (marker_exists(done) && app_bundle) {
        for (auto which : { Permission::microphone, Permission::accessibility, Permission::input_monitoring, Permission::speech_recognition }) {
            if (permission(which) == PermissionStatus::Granted)
                continue;
            std::error_code ec;
            if (fs::remove(done, ec) || !ec) {
                save_onboarding_progress(2);
                log::warn(log_target, "Onboarding: removed stale setup_done because required permissions are missing; resuming at step {}", 2);
            } else {
                log::warn(log_target, "Onboarding: failed to remove stale setup_done despite missing required permissions: {}", ec.message());
            }
            break;
        }
    }
    return !marker_exists(done);
}

bool should_show_onboarding()
{
    // Outside an application bundle the permissions are never consulted.
    bool const bundle = current_runtime_is_app_bundle();
    return should_show_onboarding(bundle, [](Permission which) { return shared_desktop()->check_permission(which); });
}

} // namespace palavo::os
