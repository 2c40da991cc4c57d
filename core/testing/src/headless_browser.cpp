/*
 * Runs a copy of an HTML page in headless Chromium and returns the text the page left in its
 * results element. The seed script goes in at the start of the head and the drive script before
 * the end of the body. Chromium then dumps the final DOM to standard output, from which the
 * results are cut and their entities decoded. Each failure returns early with `problem` set.
 */
#include <palavo/testing/headless_browser.h>
#include <palavo/testing/testing.h>

#include <cstdlib>
#include <unistd.h>

namespace palavo::testing {

namespace {

std::string decode_entities(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            struct Entity {
                std::string_view name;
                char value;
            };
            static constexpr Entity entities[] = { { "&lt;", '<' }, { "&gt;", '>' }, { "&quot;", '"' }, { "&#39;", '\'' }, { "&amp;", '&' } };
            bool matched = false;
            for (auto const& entity : entities) {
                if (text.substr(i, entity.name.size()) == entity.name) {
                    // Decoding is a single pass: the index jumps past the whole entity and the
                    // character written is not looked at again. So "&amp;lt;" becomes "&lt;" and
                    // not "<".
                    out += entity.value;
                    i += entity.name.size();
                    matched = true;
                    break;
                }
            }
            if (matched)
                continue;
        }
        out += text[i++];
    }
    return out;
}

} // namespace

std::optional<std::filesystem::path> chromium_program()
{
    char const* path = std::getenv("PATH");
    // The fallback serves an unset PATH only; a PATH set to the empty string skips the loop and
    // finds nothing.
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        auto end = rest.find(':');
        auto dir = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        for (auto name : { "chromium", "chromium-browser" }) {
            auto candidate = std::filesystem::path(std::string(dir)) / name;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
    }
    return std::nullopt;
}

BrowserResult run_page_in_chromium(std::string_view page, std::string_view seed, std::string_view drive)
{
    BrowserResult result;
    auto program = chromium_program();
    if (!program) {
        result.problem = "chromium is not installed";
        return result;
    }
    TempDir dir;
    std::string copy(page);
    auto head = copy.find("<head>");
    if (head == std::string::npos) {
        result.problem = "the page has no <head>";
        return result;
    }
    // The 6 is the length of "<head>", so the seed runs before any script further down in the
    // page.
    copy.insert(head + 6, "\n<script>\n" + std::string(seed) + "\n</script>\n");
    // Searched after the first insertion, which moved everything behind it. The last match is
    // taken, so an earlier "</body>" inside a script's text is passed over.
    auto body_end = copy.rfind("</body>");
    if (body_end == std::string::npos) {
        result.problem = "the page has no </body>";
        return result;
    }
    copy.insert(body_end, "<script>\n" + std::string(drive) + "\n</script>\n");
    auto page_path = dir / "page.html";
    write_file(page_path, copy);
    std::filesystem::create_directories(dir / "profile");
    // `timeout` kills a hanging browser after 60 seconds, well before run_process's own ten-minute
    // limit. Profile and HOME lie in the temporary folder and vanish with it, and the resolver
    // rule makes host names fail to resolve.
    auto run = run_process({ "timeout", "-s", "KILL", "60", program->string(), "--headless", "--no-sandbox", "--disable-gpu",
                               "--no-first-run", "--disable-background-networking", "--disable-component-update",
                               "--user-data-dir=" + (dir / "profile").string(), "--host-resolver-rules=MAP * ~NOTFOUND",
                               "--dump-dom", "file://" + page_path.string() },
        {}, { "HOME=" + dir.path().string() });
    if (run.status != 0) {
        result.problem = "chromium exited with " + std::to_string(run.status) + ": " + run.err.substr(0, 2000);
        return result;
    }
    // Set before the results are looked for, so `ran` together with a `problem` means that
    // Chromium exited normally but the dump held no complete results element.
    result.ran = true;
    constexpr std::string_view open = "<pre id=\"palavo-test-results\">";
    auto start = run.out.find(open);
    auto end = start == std::string::npos ? std::string::npos : run.out.find("</pre>", start);
    if (end == std::string::npos) {
        result.problem = "no results in the dumped page: " + run.out.substr(0, 2000) + run.err.substr(0, 2000);
        return result;
    }
    // The opening tag is 30 characters long: with `start` 100 and `end` 150, the 20 characters
    // from 130 are decoded.
    result.results = decode_entities(std::string_view(run.out).substr(start + open.size(), end - start - open.size()));
    return result;
}

} // namespace palavo::testing
