// The weights file as the network loader reads it, and the buffers the
// network keeps its weights in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/whisper_weights/safetensors.h>

namespace palavo::whisper {

// Storage for large weight tables: not zero-filled when sized (every value is
// written once by the loader, from several threads), and backed by huge pages
// where the kernel offers them, since the page faults of gigabytes of weights
// in 4 KiB pages cost more than reading them.
template<typename T>
struct WeightAllocator {
    using value_type = T;
    WeightAllocator() = default;
    template<typename U>
    WeightAllocator(WeightAllocator<U> const&) noexcept
    {
    }
    T* allocate(std::size_t n);
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }
    template<typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template<typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template<typename U>
    bool operator==(WeightAllocator<U> const&) const noexcept
    {
        return true;
    }
};

void* allocate_weight_bytes(std::size_t bytes);

template<typename T>
T* WeightAllocator<T>::allocate(std::size_t n)
{
    if (n > std::size_t(-1) / sizeof(T))
        throw std::bad_alloc();
    return static_cast<T*>(allocate_weight_bytes(n * sizeof(T)));
}

template<typename T>
using WeightVector = std::vector<T, WeightAllocator<T>>;

// An open weights file, read with pread: the loader copies every value it
// uses into its own memory, so nothing stays mapped that a truncated or
// replaced file could turn into a bus error, and a file that shrinks while it
// is read gives a read error instead.
class WeightsFile {
public:
    static Result<std::shared_ptr<WeightsFile const>> open(std::filesystem::path const& path,
        std::uint64_t expected_size);
    ~WeightsFile();
    WeightsFile(WeightsFile const&) = delete;
    WeightsFile& operator=(WeightsFile const&) = delete;

    // Exactly `bytes` bytes at `offset`, else an error.
    Result<void> read(std::uint64_t offset, void* out, std::size_t bytes) const;
    std::filesystem::path const& path() const { return m_path; }

private:
    WeightsFile() = default;
    int m_fd { -1 };
    std::filesystem::path m_path;
};

// A tensor still in the weights file.
struct StoredTensor {
    std::shared_ptr<WeightsFile const> file;
    std::uint64_t offset { 0 }; // from the start of the file
    weights::DType dtype { weights::DType::f32 };
    std::size_t count { 0 };

    bool is_half() const { return dtype == weights::DType::f16; }
    // Values [first, first + n) as fp32 (halves widened exactly).
    Result<void> read_floats(std::size_t first, std::size_t n, float* out) const;
    // Values [first, first + n) as halves; the tensor must be stored as halves.
    Result<void> read_halves(std::size_t first, std::size_t n, std::uint16_t* out) const;
};

} // namespace palavo::whisper
