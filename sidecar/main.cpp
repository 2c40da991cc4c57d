// palavo-stt-sidecar: serves tail transcription for its parent process over a
// loopback WebSocket.
#include <palavo/base/error.h>
#include <palavo/logging/logging.h>
#include <palavo/util/sigpipe.h>

#include <CLI/CLI.hpp>

#include <cstdio>

namespace {

palavo::Result<int> run(int argc, char** argv)
{
    CLI::App app { "Palavo speech sidecar", "palavo-stt-sidecar" };
    std::string bind;
    long parent_pid = 0;
    app.add_option("--bind", bind, "loopback address to listen on")->required();
    app.add_option("--parent-pid", parent_pid, "exit when this process is gone")->required();
    try {
        app.parse(argc, argv);
    } catch (CLI::ParseError const& error) {
        return app.exit(error);
    }
    return palavo::err("the transcription service is not part of this build");
}

} // namespace

int main(int argc, char** argv)
{
    palavo::util::ignore_sigpipe();
    palavo::logging::init_logging_with_default_filter("info");
    auto result = run(argc, argv);
    if (!result) {
        std::fprintf(stderr, "palavo-stt-sidecar: %s\n", result.error().to_string().c_str());
        return 1;
    }
    return *result;
}
