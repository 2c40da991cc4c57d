// The palavo command-line program.
#include <palavo/cli/dispatch.h>

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // Element zero keeps the program path; the first argument is args[1].
    std::vector<std::string> args(argv, argv + argc);
    return palavo::cli::run_main(args);
}
