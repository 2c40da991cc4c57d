/*
 * Lists the host's input devices by description, then resolves the recorder's preference and the
 * saved name against that list. The variant that takes a host works on its arguments alone; the
 * one without arguments fetches the default host, the saved setting and the preference, and hands
 * them over. Both names are trimmed before they are matched, and a blank one counts as not set.
 * The permission functions ask the shared desktop afresh on each call.
 */
#include "capture/audio_input.h"

#include <algorithm>

#include <fmt/format.h>

#include <palavo/base/text.h>
#include <palavo/base/unicode.h>
#include <palavo/config/runtime/config.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/os/desktop.h>
#include <palavo/os/permissions.h>

namespace palavo::bridge::capture {

namespace {

// "usb" names "USB Microphone": a match anywhere in the name is enough, whatever the case. An
// empty `wanted` would match every device, so callers pass a normalized name.
bool names_device(std::string const& name, std::string_view wanted)
{
    return name == wanted || to_lower(name).find(to_lower(wanted)) != std::string::npos;
}

} // namespace

std::optional<std::string> normalized_device_name(std::optional<std::string> const& name)
{
    if (!name)
        return std::nullopt;
    return trimmed_non_empty(*name);
}

PlResult<PlAudioInputSnapshot> audio_input_snapshot_on(audio_devices::AudioHost& host, std::optional<std::string> configured,
    std::optional<std::string> preference)
{
    PlAudioInputSnapshot out;
    out.configured_device = std::move(configured);

    // No default device, or one without a description, is not an error; only a failed enumeration
    // ends the snapshot.
    std::optional<std::string> default_name;
    if (auto device = host.default_input_device())
        if (auto description = device->description())
            default_name = std::move(*description);

    auto devices = host.input_devices();
    if (!devices)
        return std::unexpected(PlError::recording(fmt::format("failed to enumerate audio input devices: {}", devices.error().to_string())));
    for (auto const& device : *devices)
        if (device)
            if (auto description = device->description())
                out.devices.push_back(std::move(*description));
    // The enumeration may lack the default device, or its description may have failed there;
    // adding it lets the matching below find it.
    if (default_name && std::ranges::find(out.devices, *default_name) == out.devices.end())
        out.devices.push_back(*default_name);
    std::ranges::sort(out.devices, [](auto const& a, auto const& b) { return to_lower(a) < to_lower(b); });
    // Exact duplicates only: names that differ in letter case stay.
    out.devices.erase(std::unique(out.devices.begin(), out.devices.end()), out.devices.end());

    auto wanted = normalized_device_name(preference);
    out.runtime_device = default_name;
    // The first match in sorted order wins. Without one the default stays as the runtime device
    // and the fallback is flagged.
    if (wanted) {
        auto match = std::ranges::find_if(out.devices, [&](auto const& name) { return names_device(name, *wanted); });
        if (match != out.devices.end())
            out.runtime_device = *match;
        else
            out.fallback_to_default = true;
    }

    // No saved device counts as available.
    auto saved = normalized_device_name(out.configured_device);
    out.configured_device_available = !saved || std::ranges::any_of(out.devices, [&](auto const& name) { return names_device(name, *saved); });
    out.runtime_configuration_matches = saved == wanted;
    return out;
}

PlResult<PlAudioInputSnapshot> audio_input_snapshot()
{
    auto host = audio_devices::default_audio_host();
    if (!host)
        return std::unexpected(PlError::recording("failed to enumerate audio input devices: no audio host"));
    return audio_input_snapshot_on(*host, config::UserSettings::load().audio_input_device, config::Config::audio_input_preference());
}

bool mic_permission_granted() { return os::check_microphone(*os::shared_desktop()) == os::PermissionStatus::Granted; }

bool request_mic_permission()
{
    auto desktop = os::shared_desktop();
    // Only an undetermined status leads to a request; the answer is then read again, not taken
    // from the request.
    if (os::check_microphone(*desktop) == os::PermissionStatus::NotDetermined)
        desktop->request_permission(os::Permission::microphone);
    return os::check_microphone(*desktop) == os::PermissionStatus::Granted;
}

} // namespace palavo::bridge::capture
