// NumPy .npy arrays: the little-endian float32 and int64 arrays that Whisper
// assets use, C order only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::weights {

struct NpyHeader {
    std::string descr;
    bool fortran_order { false };
    std::vector<std::uint64_t> shape;
    std::size_t data_offset { 0 };
};

Result<NpyHeader> parse_npy_header(std::string_view bytes);

struct NpyF32 {
    std::vector<std::uint64_t> shape;
    std::vector<float> data;
};

// Reads a C-order little-endian float32 array ("<f4").
Result<NpyF32> read_npy_f32(std::string_view bytes);

// Writes a float32 array (for tests and tools).
std::string write_npy_f32(std::vector<std::uint64_t> const& shape, std::vector<float> const& data);

} // namespace palavo::weights
