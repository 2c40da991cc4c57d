/*
 * Finds a build path by name in the table from build_paths(), and prints the missing name and
 * aborts when no entry matches.
 */
#include <palavo/testing/build_paths.h>

#include <cstdio>
#include <cstdlib>

namespace palavo::testing {

char const* build_path(std::string_view name)
{
    for (auto const& entry : build_paths())
        if (entry.name == name)
            return entry.value.data();
    std::fprintf(stderr, "build path %.*s was not given to this executable (palavo_build_paths)\n",
        static_cast<int>(name.size()), name.data());
    std::abort();
}

} // namespace palavo::testing
