// The argument and environment arrays exec and posix_spawn take, built from
// strings the caller keeps.
#pragma once

#include <string>
#include <vector>

namespace palavo {

// One pointer per string and a null; valid while `strings` lives unchanged.
// exec's arrays are not const only for history's sake: it never writes
// through them.
inline std::vector<char*> exec_pointers(std::vector<std::string> const& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto const& text : strings)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace palavo
