// Reader and writer of the safetensors weight format: an unsigned 64-bit
// little-endian header length H, H bytes of JSON describing every tensor, then
// the tensor data. The reader judges a file from its header alone and refuses
// any layout it cannot trust (bad lengths, gaps, overlaps, unknown dtypes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::weights {

namespace fs = std::filesystem;

inline constexpr std::uint64_t safetensors_header_limit = 16u << 20;

enum class DType : unsigned char { f16, f32, i64 };

std::string_view dtype_name(DType dtype);
std::size_t dtype_size(DType dtype);

struct TensorEntry {
    std::string name;
    DType dtype { DType::f32 };
    std::vector<std::uint64_t> shape;
    std::uint64_t element_count { 1 };
    // Byte range relative to the start of the data section.
    std::uint64_t begin { 0 };
    std::uint64_t end { 0 };
};

struct SafetensorsHeader {
    // Entries in name order; "__metadata__" is not an entry.
    std::vector<TensorEntry> tensors;
    std::map<std::string, std::string> metadata;
    std::uint64_t header_length { 0 };
    std::uint64_t data_offset { 0 };
    std::uint64_t data_length { 0 };
};

// Reads and checks the header of `path`. Only the 8 + H header bytes are read.
// The dtype rule is the Whisper one: "alignment_heads" must be I64, every other
// tensor F16 or F32; names ending in ".scales" or ".biases" (quantised
// companions) are refused.
Result<SafetensorsHeader> read_safetensors_header(fs::path const& path);

// One tensor to write.
struct TensorToWrite {
    std::string name;
    DType dtype { DType::f32 };
    std::vector<std::uint64_t> shape;
    // Raw little-endian element bytes (count × dtype size).
    std::string data;
};

// Writes a safetensors file (tensors laid out in the given order) to `path`,
// created new. Used by the bundle generator.
Result<void> write_safetensors(fs::path const& path, std::vector<TensorToWrite> const& tensors,
    std::map<std::string, std::string> const& metadata = {});

// IEEE half <-> single conversions.
float half_to_float(std::uint16_t h);
std::uint16_t float_to_half(float f);
void half_to_float(std::uint16_t const* in, float* out, std::size_t count);

} // namespace palavo::weights
