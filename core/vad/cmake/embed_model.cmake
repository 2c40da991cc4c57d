# Build step: refuse a model whose sha256 is not the pinned one, then copy it
# beside a generated source that embeds the copy with .incbin.
# Inputs: MODEL, SHA256, COPY, SOURCE.
if(NOT EXISTS "${MODEL}")
  message(FATAL_ERROR "Silero VAD model not found at ${MODEL}; run scripts/install-deps.sh")
endif()
file(SHA256 "${MODEL}" actual)
if(NOT actual STREQUAL SHA256)
  message(FATAL_ERROR "Silero VAD model ${MODEL} has sha256 ${actual}, expected ${SHA256}")
endif()
file(COPY_FILE "${MODEL}" "${COPY}")
file(SIZE "${COPY}" size)
file(WRITE "${SOURCE}.tmp" "// Generated at build time: the Silero VAD model (${size} bytes, sha256 ${SHA256}).
#include <cstddef>

__asm__(
    \".section .rodata.palavo_silero_model,\\\"a\\\",@progbits\\n\"
    \".balign 64\\n\"
    \".globl palavo_silero_model_begin\\n\"
    \".hidden palavo_silero_model_begin\\n\"
    \"palavo_silero_model_begin:\\n\"
    \".incbin \\\"${COPY}\\\"\\n\"
    \".globl palavo_silero_model_end\\n\"
    \".hidden palavo_silero_model_end\\n\"
    \"palavo_silero_model_end:\\n\"
    \".previous\\n\");

extern \"C\" __attribute__((visibility(\"hidden\"))) unsigned char const palavo_silero_model_begin[];
extern \"C\" __attribute__((visibility(\"hidden\"))) unsigned char const palavo_silero_model_end[];

namespace palavo::vad::detail {
unsigned char const* silero_model_data() { return palavo_silero_model_begin; }
std::size_t silero_model_size() { return static_cast<std::size_t>(palavo_silero_model_end - palavo_silero_model_begin); }
}
")
file(RENAME "${SOURCE}.tmp" "${SOURCE}")
