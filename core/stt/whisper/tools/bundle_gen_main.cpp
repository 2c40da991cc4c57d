// palavo-whisper-bundle-gen: writes a Whisper bundle with random weights.
#include "bundle_gen.h"

#include <CLI/CLI.hpp>

#include <cstdio>

using namespace palavo::whisper;

// Turns the command line into bundle_gen::Options, creates the output folder and has
// write_random_bundle fill it. CLI11_PARSE itself returns from main on --help or a bad option;
// later failures print one line to stderr and return 1. The checks on option combinations come
// before the folder is created, so a refused call leaves nothing on disk.
int main(int argc, char** argv)
{
    CLI::App app { "Write a Whisper model bundle with random weights" };
    std::string out, preset = "tiny-test", tiktoken, mel, dtype = "f32";
    std::uint64_t seed = 1;
    bool timestamps = false;
    std::vector<std::int64_t> heads;
    app.add_option("--out", out, "bundle directory (created)")->required();
    app.add_option("--preset", preset, "tiny-test, tiny, base or turbo (large-v3-turbo)")
        ->check(CLI::IsMember({ "tiny-test", "tiny", "base", "turbo" }));
    app.add_option("--tiktoken", tiktoken, "multilingual.tiktoken ranks for a real tokenizer");
    app.add_option("--mel-filters", mel, "published mel_filters.npz to copy (default: $PALAVO_SHARED_DATA/whisper/mel_filters.npz)");
    app.add_option("--dtype", dtype, "f32 or f16")->check(CLI::IsMember({ "f32", "f16" }));
    app.add_option("--seed", seed, "random seed");
    app.add_flag("--timestamps", timestamps, "synthetic tokenizer with timestamp tokens");
    app.add_option("--alignment-heads", heads, "layer head pairs, flattened");
    CLI11_PARSE(app, argc, argv);

    bundle_gen::Options options;
    // Dereferenced unchecked: the IsMember list on --preset must hold only names that
    // preset_architecture knows.
    options.arch = *bundle_gen::preset_architecture(preset);
    options.tiktoken = tiktoken;
    options.mel_filters = mel;
    options.half_precision = dtype == "f16";
    options.seed = seed;
    options.timestamps = timestamps;
    if (heads.size() % 2 != 0) {
        std::fprintf(stderr, "palavo-whisper-bundle-gen: --alignment-heads needs pairs\n");
        return 1;
    }
    // Pairs are taken in order: 2 1 3 0 becomes (2, 1) and (3, 0).
    for (std::size_t i = 0; i + 1 < heads.size(); i += 2)
        options.alignment_heads.emplace_back(heads[i], heads[i + 1]);
    // The tiny-test shape has 384 tokens, too few for the real tokenizer's 51865 or 51866.
    if (!tiktoken.empty() && options.arch.n_vocab < 51865) {
        std::fprintf(stderr, "palavo-whisper-bundle-gen: the tiktoken vocabulary needs the tiny, base or turbo preset\n");
        return 1;
    }
    std::error_code ec;
    // False without an error means the folder already existed, so a failed write must not remove
    // it.
    bool const created = std::filesystem::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "palavo-whisper-bundle-gen: create %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }
    auto written = bundle_gen::write_random_bundle(out, options);
    if (!written) {
        std::fprintf(stderr, "palavo-whisper-bundle-gen: %s\n", written.error().to_string().c_str());
        // The generator left the folder empty; one made for this bundle goes too.
        if (created)
            std::filesystem::remove(out, ec);
        return 1;
    }
    return 0;
}
