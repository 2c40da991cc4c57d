// The palavo command-line program. Standard output carries only the payload; a
// failing command prints its chained error on one line of standard error behind
// the program name and exits with 1.
#include <palavo/base/error.h>
#include <palavo/logging/logging.h>
#include <palavo/util/sigpipe.h>

#include <CLI/CLI.hpp>

#include <cstdio>

namespace {

palavo::Result<int> run(int argc, char** argv)
{
    CLI::App app { "Palavo: dictation and voice-assistant runtime", "palavo" };
    app.require_subcommand(0, 1);
    try {
        app.parse(argc, argv);
    } catch (CLI::ParseError const& error) {
        return app.exit(error);
    }
    if (app.get_subcommands().empty()) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    palavo::util::ignore_sigpipe();
    palavo::logging::init_logging_with_default_filter("warn");
    auto result = run(argc, argv);
    if (!result) {
        std::fprintf(stderr, "palavo: %s\n", result.error().to_string().c_str());
        return 1;
    }
    return *result;
}
