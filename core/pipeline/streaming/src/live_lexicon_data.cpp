/*
 * Places three vocabulary files in read-only data and hands each out as a string view, with no
 * copying at run time. Each macro use has the assembler include a file between a begin and an end
 * label, and the accessors turn that label pair into pointer and length. The views stay valid
 * while the library is loaded.
 */
#include "live_lexicon_data.h"

// The vocabulary files are assembled into the library's read-only data; their
// paths come from the build.
#define PALAVO_LEXICON_BLOB(name, path)                                                  \
    __asm__(".section .rodata.palavo_lexicon_" #name ",\"a\",@progbits\n"                \
            ".globl palavo_lexicon_" #name "_begin\n"                                    \
            ".hidden palavo_lexicon_" #name "_begin\n"                                   \
            "palavo_lexicon_" #name "_begin:\n"                                          \
            ".incbin \"" path "\"\n"                                                     \
            ".globl palavo_lexicon_" #name "_end\n"                                      \
            ".hidden palavo_lexicon_" #name "_end\n"                                     \
            "palavo_lexicon_" #name "_end:\n"                                            \
            ".previous\n");                                                              \
    extern "C" __attribute__((visibility("hidden"))) char const palavo_lexicon_##name##_begin[]; \
    extern "C" __attribute__((visibility("hidden"))) char const palavo_lexicon_##name##_end[];

// The path arguments must expand to string literals, since the macro joins them to the assembler
// text. The first argument is only stringised or pasted into a longer name, which is why even the
// keyword protected works.
PALAVO_LEXICON_BLOB(seed, PALAVO_LEXICON_SEED_PATH)
PALAVO_LEXICON_BLOB(terms, PALAVO_LEXICON_TERMS_PATH)
PALAVO_LEXICON_BLOB(protected, PALAVO_LEXICON_PROTECTED_PATH)

namespace palavo::streaming::live_lexicon::detail {

// The vocabularies' digests, so that the object changes with them.
[[maybe_unused]] constexpr char const vocabulary_digest[] = PALAVO_LEXICON_DIGEST;

std::string_view seed_lexicon()
{
    // The length is the distance between the labels, so an empty file yields an empty view.
    // Nothing appends a terminating zero: read by size, not as a C string.
    return { palavo_lexicon_seed_begin, static_cast<std::size_t>(palavo_lexicon_seed_end - palavo_lexicon_seed_begin) };
}
std::string_view term_lexicon()
{
    return { palavo_lexicon_terms_begin, static_cast<std::size_t>(palavo_lexicon_terms_end - palavo_lexicon_terms_begin) };
}
std::string_view protected_lexicon()
{
    return { palavo_lexicon_protected_begin, static_cast<std::size_t>(palavo_lexicon_protected_end - palavo_lexicon_protected_begin) };
}

} // namespace palavo::streaming::live_lexicon::detail
