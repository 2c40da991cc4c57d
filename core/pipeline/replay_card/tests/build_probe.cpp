// Prints the running program's build commit ("null" when absent). Given a
// path, removes that file after the first lookup (or, given text too, writes
// the text there) and prints the lookup again, which must come from the
// per-process cache.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <palavo/replay_card/build_record.h>

int main(int argc, char** argv)
{
    auto print = [] {
        auto build = palavo::replay_card::ReplayBuild::current();
        std::printf("%s\n", build.app_commit ? build.app_commit->c_str() : "null");
    };
    print();
    if (argc > 1) {
        if (argc > 2)
            std::ofstream(argv[1], std::ios::binary) << argv[2];
        else
            std::filesystem::remove(argv[1]);
        print();
    }
    return 0;
}
