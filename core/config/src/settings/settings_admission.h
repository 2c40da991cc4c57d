// Admission of settings.json content: decides whether it may be used, repairs
// what can be repaired without asking (retired engine keys, an out-of-range
// zoom, an unknown formatting level, invalid JSON replaced by defaults), seeds
// empty engine endpoints from an operator pack, and refuses the rest so the
// caller leaves the file untouched. Works in memory only.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/config/environment/repair_receipt.h>

#include "settings/settings_json.h"

namespace palavo::config {

struct AdmittedSettings {
    // Objects keep their keys sorted; unknown keys stay.
    Json document;
    std::vector<RepairAction> actions;
    bool file_recreated() const;
};

inline constexpr std::string_view file_recreated_reason = "invalid JSON; original bytes preserved in backup";

// `bytes` is none when the file does not exist; `seed` is the operator pack's
// settings file (writers only). A refusal is an error whose message says why.
Result<AdmittedSettings> analyze_settings(std::optional<std::string_view> bytes, std::optional<std::filesystem::path> const& seed);

// The JSON value of the all-unset record's nested document.
Json default_settings_document();

} // namespace palavo::config
