/*
 * Loads Whisper weights from a safetensors file and hands them to the network by name.
 * load_whisper_weights checks the header first, then opens the data file and fills a WeightStore,
 * where most tensors are just a StoredTensor: a shared file handle, an offset, a type and a count.
 * The handle closes when its last holder goes, so a stored tensor stays readable after loading
 * returns. Values reach memory later, through widen, read or the ranged reads of StoredTensor,
 * which all end in WeightsFile::read.
 */
#include <palavo/whisper/network.h>

#include <palavo/whisper_weights/safetensors.h>

#include "weights_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>


namespace palavo::whisper {

namespace {

// "[1, 2, 3]". Written by hand: GCC 12 warns falsely inside fmt's range
// formatter when it is used on integer lists here.
template<typename Integer>
std::string shape_text(std::vector<Integer> const& shape)
{
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i != 0)
            out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

} // namespace

// An empty shape gives 1, as for a scalar, and a zero dimension gives 0; {1280, 80, 3} gives
// 307200. The result comes from the shape alone, so it also holds while the values are still in
// the file.
std::size_t Tensor::numel() const
{
    std::size_t n = 1;
    for (auto d : shape)
        n *= d;
    return n;
}

// Leaves the values as fp32 in data, from whichever source the tensor has: the file first, else
// the halves in memory. With neither it does nothing, so a second call is harmless. There is no
// error result: a failed file read shows as empty data beside an unchanged shape, whereas read()
// reports the error.
void Tensor::widen()
{
    if (stored) {
        data.resize(stored->count);
        if (!stored->read_floats(0, stored->count, data.data()))
            data.clear();
        stored.reset();
        return;
    }
    if (half.empty())
        return;
    data.resize(half.size());
    kernels::widen_halves(half.data(), data.data(), half.size());
    half = {};
}

// A file-backed tensor answers from its stored type, even though half is empty then.
bool Tensor::is_half() const
{
    return stored ? stored->is_half() : !half.empty();
}

// Halves already in memory are left as they are; this acts on file-backed tensors alone. The link
// to the file is dropped after the read succeeds, so on an error the tensor still counts as
// stored.
Result<void> Tensor::read()
{
    if (!stored)
        return {};
    data.resize(stored->count);
    TRY(stored->read_floats(0, stored->count, data.data()));
    stored.reset();
    return {};
}

// Both branches return memory that std::free accepts, which WeightAllocator::deallocate relies on.
void* allocate_weight_bytes(std::size_t bytes)
{
    constexpr std::size_t huge_page = 2u << 20;
    if (bytes < huge_page) {
        // malloc(0) may return null, which would look like a failed allocation here, so at least
        // one byte is requested.
        if (void* p = std::malloc(std::max<std::size_t>(bytes, 1)))
            return p;
        throw std::bad_alloc();
    }
    // Rounds up to whole 2 MiB pages, since aligned_alloc wants a size that is a multiple of the
    // alignment: 3 MiB becomes 4 MiB, and exactly 2 MiB stays 2 MiB.
    auto const rounded = (bytes + huge_page - 1) / huge_page * huge_page;
    void* p = std::aligned_alloc(huge_page, rounded);
    if (!p)
        throw std::bad_alloc();
    // Advice only: without transparent huge pages this changes nothing.
    (void)::madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

Result<std::shared_ptr<WeightsFile const>> WeightsFile::open(std::filesystem::path const& path,
    std::uint64_t expected_size)
{
    // The constructor is private, so make_shared cannot reach it. Holding the object from the
    // start also means that each error return below closes the descriptor through the destructor.
    std::shared_ptr<WeightsFile> file(new WeightsFile);
    file->m_path = path;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the
    // regular-file check below then turns it away.
    file->m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file->m_fd < 0)
        return errno_error(fmt::format("open Whisper weights {}", path.string()), errno);
    struct stat st { };
    if (::fstat(file->m_fd, &st) != 0)
        return errno_error(fmt::format("inspect Whisper weights {}", path.string()), errno);
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "Whisper weights {} is not a regular file", path.string());
    if (std::uint64_t(st.st_size) != expected_size)
        return err(ErrorKind::corrupt, "Whisper weights {} is {} bytes, its header describes {}: the file changed",
            path.string(), st.st_size, expected_size);
    return std::shared_ptr<WeightsFile const>(std::move(file));
}

WeightsFile::~WeightsFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// pread takes its own offset and leaves the descriptor's position alone, so several threads can
// read through one WeightsFile. It may return fewer bytes than asked, hence the loop, which moves
// cursor, offset and the remaining count together.
Result<void> WeightsFile::read(std::uint64_t offset, void* out, std::size_t bytes) const
{
    auto* cursor = static_cast<char*>(out);
    while (bytes > 0) {
        auto n = ::pread(m_fd, cursor, bytes, off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno_error(fmt::format("read Whisper weights {}", m_path.string()), errno);
        }
        if (n == 0)
            return err(ErrorKind::corrupt, "Whisper weights {} ended at byte {} while it was read: the file changed",
                m_path.string(), offset);
        cursor += n;
        offset += std::uint64_t(n);
        bytes -= std::size_t(n);
    }
    return {};
}

// The range counts values, not bytes, and the caller keeps first + n within count. fp32 data goes
// straight into out.
Result<void> StoredTensor::read_floats(std::size_t first, std::size_t n, float* out) const
{
    if (dtype == weights::DType::f32)
        return file->read(offset + first * 4, out, n * 4);
    if (dtype != weights::DType::f16)
        return err(ErrorKind::invalid_argument, "tensor in {} is not a float tensor", file->path().string());
    // Through a small buffer that stays in cache, then widened.
    constexpr std::size_t slice = 1u << 16;
    // One buffer per thread, so parallel reads do not overwrite each other's halves. With n =
    // 150000 the loop handles 65536, 65536 and then 18928 values.
    thread_local std::vector<std::uint16_t> buffer(slice);
    for (std::size_t done = 0; done < n; done += slice) {
        auto count = std::min(slice, n - done);
        TRY(file->read(offset + (first + done) * 2, buffer.data(), count * 2));
        kernels::widen_halves(buffer.data(), out + done, count);
    }
    return {};
}

Result<void> StoredTensor::read_halves(std::size_t first, std::size_t n, std::uint16_t* out) const
{
    if (dtype != weights::DType::f16)
        return err(ErrorKind::invalid_argument, "tensor in {} is not stored as halves", file->path().string());
    return file->read(offset + first * 2, out, n * 2);
}

void WeightStore::insert(std::string name, Tensor tensor)
{
    m_tensors.insert_or_assign(std::move(name), std::move(tensor));
}

// Moves the tensor out and erases its entry, so a second take of the same name reports not_found.
// On a shape mismatch the entry stays in the store.
Result<Tensor> WeightStore::take(std::string const& name, std::vector<std::size_t> const& shape)
{
    auto it = m_tensors.find(name);
    if (it == m_tensors.end())
        return err(ErrorKind::not_found, "cannot find tensor {}", name);
    if (it->second.shape != shape)
        return err(ErrorKind::corrupt, "shape mismatch for {}, expected {}, got {}", name, shape_text(shape), shape_text(it->second.shape));
    Tensor tensor = std::move(it->second);
    m_tensors.erase(it);
    return tensor;
}

Result<LoadedWeights> load_whisper_weights(std::filesystem::path const& path)
{
    auto header = TRY(weights::read_safetensors_header(path));
    // Every entry is checked before any payload is read. Integer types pass for alignment_heads
    // alone, and names ending in .scales or .biases are refused even when their type is a float.
    for (auto const& entry : header.tensors) {
        bool ok = entry.name == "alignment_heads"
            ? entry.dtype == weights::DType::i64
            : (entry.dtype == weights::DType::f16 || entry.dtype == weights::DType::f32)
                && !entry.name.ends_with(".scales") && !entry.name.ends_with(".biases");
        if (!ok)
            return err(ErrorKind::unsupported, "Unsupported Whisper tensor payload refused; fp16 weights are required");
    }
    std::map<std::string, std::string> runtime_to_stored;
    for (auto const& entry : header.tensors) {
        if (entry.name == "alignment_heads")
            continue;
        auto runtime = map_whisper_tensor_name(entry.name);
        auto [it, inserted] = runtime_to_stored.emplace(runtime, entry.name);
        // insert_or_assign in the store would silently let the later tensor replace the earlier
        // one, so two stored names with one runtime name stop the load here. Sorting the two names
        // keeps the message independent of header order.
        if (!inserted)
            return err(ErrorKind::corrupt, "Whisper tensors {} and {} collide after runtime mapping to {}",
                std::min(it->second, entry.name), std::max(it->second, entry.name), runtime);
    }

    // Tensors stay in the file until the network reads each one straight into
    // its place; only the small convolutions (re-laid out here) and the
    // alignment heads are read now.
    auto file = TRY(WeightsFile::open(path, header.data_offset + header.data_length));
    LoadedWeights loaded;
    for (auto const& entry : header.tensors) {
        // Entry offsets count from the start of the data section; adding data_offset makes them
        // file positions.
        StoredTensor stored { file, header.data_offset + entry.begin, entry.dtype, std::size_t(entry.element_count) };
        if (entry.name == "alignment_heads") {
            std::vector<std::int64_t> values(entry.element_count);
            TRY(file->read(stored.offset, values.data(), values.size() * 8));
            loaded.alignment_heads = std::move(values);
            loaded.alignment_heads_shape = entry.shape;
            continue;
        }
        Tensor tensor;
        for (auto dim : entry.shape)
            tensor.shape.push_back(std::size_t(dim));
        auto runtime = map_whisper_tensor_name(entry.name);
        bool const is_conv = runtime.ends_with("conv1.weight") || runtime.ends_with("conv2.weight");
        if (!is_conv) {
            tensor.stored = std::make_shared<StoredTensor const>(std::move(stored));
            loaded.store.insert(std::move(runtime), std::move(tensor));
            continue;
        }
        tensor.data.resize(stored.count);
        TRY(stored.read_floats(0, stored.count, tensor.data.data()));
        if (tensor.shape.size() == 3 && tensor.shape[1] == 3) {
            // Stored with the kernel axis in the middle: (out, 3, in) → (out, in, 3).
            auto out = tensor.shape[0], in = tensor.shape[2];
            std::vector<float> permuted(tensor.data.size());
            for (std::size_t o = 0; o < out; ++o)
                for (std::size_t k = 0; k < 3; ++k)
                    for (std::size_t i = 0; i < in; ++i)
                        permuted[(o * in + i) * 3 + k] = tensor.data[(o * 3 + k) * in + i];
            tensor.data = std::move(permuted);
            tensor.shape = { out, in, 3 };
        }
        loaded.store.insert(std::move(runtime), std::move(tensor));
    }
    return loaded;
}

// Turns the flat list into (layer, head) pairs in file order, duplicates included: shape [2, 2]
// with values 3, 1, 4, 2 gives (3, 1) and (4, 2). An empty list is an error, not an empty result.
Result<std::vector<std::pair<std::size_t, std::size_t>>> parse_alignment_heads(std::vector<std::int64_t> const& values,
    std::vector<std::uint64_t> const& shape, std::size_t layers, std::size_t heads)
{
    if (shape.size() != 2 || shape[1] != 2 || shape[0] == 0 || values.size() != shape[0] * 2)
        return err(ErrorKind::corrupt, "alignment_heads shape {}, expected [N, 2]", shape_text(shape));
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0; i < shape[0]; ++i) {
        auto layer = values[2 * i], head = values[2 * i + 1];
        // Signs are tested before the casts to std::size_t below, where -1 would turn into a huge
        // index and be reported as merely outside the decoder.
        if (layer < 0)
            return std::unexpected(Error(fmt::format("alignment head {} has layer {}", i, layer), ErrorKind::corrupt)
                    .context("alignment head layer is negative"));
        if (head < 0)
            return std::unexpected(Error(fmt::format("alignment head {} has index {}", i, head), ErrorKind::corrupt)
                    .context("alignment head index is negative"));
        if (std::size_t(layer) >= layers || std::size_t(head) >= heads)
            return err(ErrorKind::corrupt, "alignment head ({}, {}) is outside the decoder ({} layers × {} heads)", layer,
                head, layers, heads);
        pairs.emplace_back(std::size_t(layer), std::size_t(head));
    }
    return pairs;
}

} // namespace palavo::whisper
