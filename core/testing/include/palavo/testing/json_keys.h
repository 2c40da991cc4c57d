// The keys of a JSON object in their order, for tests that fix a written
// form's key order.
#pragma once

#include <string>
#include <vector>

namespace palavo::testing {

// `object` is any nlohmann object type (ordered or sorted).
template<typename J>
std::vector<std::string> keys_of(J const& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

} // namespace palavo::testing
