// The JSON side of repair receipts, for the settings admission.
#pragma once

#include <string_view>
#include <vector>

#include <palavo/config/environment/repair_receipt.h>

#include "settings/settings_json.h"

namespace palavo::config {

// When `pointer` names an existing value of `document`, replaces it by `value`
// and appends a FieldReset (field: the pointer without leading "/", other "/"
// turned into "."); otherwise does nothing.
void reset(Json& document, std::string_view pointer, Json value, std::vector<RepairAction>& actions);

} // namespace palavo::config
