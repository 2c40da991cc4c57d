// Runs an HTML page in Debian's headless chromium, for tests of the pages the
// system writes. The page is copied with a seeding script first in its head
// (to fill local storage, hook constructors) and a driving script after its
// own script; the driving script leaves its findings, as text, in
// `<pre id="palavo-test-results">`, which is read back from the dumped DOM.
// Every script runs synchronously before the dump. No name resolves (all
// hosts map to nothing) and the browser is killed after 60 seconds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace palavo::testing {

// The chromium program on PATH, if installed.
std::optional<std::filesystem::path> chromium_program();

struct BrowserResult {
    bool ran { false };
    // The text content of the results element (entities decoded).
    std::string results;
    // What went wrong when `ran` is false or no results were found.
    std::string problem;
};

// `page` is the page's HTML; `seed` and `drive` are script bodies.
BrowserResult run_page_in_chromium(std::string_view page, std::string_view seed, std::string_view drive);

} // namespace palavo::testing

// Skips the test without chromium, except under CI, where it fails.
#define PALAVO_REQUIRE_CHROMIUM()                                                        \
    do {                                                                                 \
        if (!::palavo::testing::chromium_program()) {                                    \
            if (std::getenv("CI"))                                                       \
                FAIL() << "chromium is required under CI (scripts/install-deps.sh)";      \
            GTEST_SKIP() << "chromium is not installed";                                 \
        }                                                                                \
    } while (false)
