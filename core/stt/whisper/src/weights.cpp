#include <palavo/whisper/network.h>

#include <palavo/whisper_weights/safetensors.h>

#include <algorithm>
#include <cstring>

#include <fmt/ranges.h>

namespace palavo::whisper {

std::size_t Tensor::numel() const
{
    std::size_t n = 1;
    for (auto d : shape)
        n *= d;
    return n;
}

void Tensor::widen()
{
    if (half.empty())
        return;
    data.resize(half.size());
    weights::half_to_float(half.data(), data.data(), half.size());
    half = {};
}

void WeightStore::insert(std::string name, Tensor tensor)
{
    m_tensors.insert_or_assign(std::move(name), std::move(tensor));
}

Result<Tensor> WeightStore::take(std::string const& name, std::vector<std::size_t> const& shape)
{
    auto it = m_tensors.find(name);
    if (it == m_tensors.end())
        return err(ErrorKind::not_found, "cannot find tensor {}", name);
    if (it->second.shape != shape)
        return err(ErrorKind::corrupt, "shape mismatch for {}, expected {}, got {}", name, shape, it->second.shape);
    Tensor tensor = std::move(it->second);
    m_tensors.erase(it);
    return tensor;
}

namespace {

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

Result<LoadedWeights> load_whisper_weights(std::filesystem::path const& path)
{
    auto file = TRY(weights::MappedSafetensors::open(path));
    auto const& header = file.header();
    for (auto const& entry : header.tensors) {
        bool ok = entry.name == "alignment_heads"
            ? entry.dtype == weights::DType::i64
            : (entry.dtype == weights::DType::f16 || entry.dtype == weights::DType::f32)
                && !ends_with(entry.name, ".scales") && !ends_with(entry.name, ".biases");
        if (!ok)
            return err(ErrorKind::unsupported, "Unsupported Whisper tensor payload refused; fp16 weights are required");
    }
    std::map<std::string, std::string> runtime_to_stored;
    for (auto const& entry : header.tensors) {
        if (entry.name == "alignment_heads")
            continue;
        auto runtime = map_whisper_tensor_name(entry.name);
        auto [it, inserted] = runtime_to_stored.emplace(runtime, entry.name);
        if (!inserted)
            return err(ErrorKind::corrupt, "Whisper tensors {} and {} collide after runtime mapping to {}",
                std::min(it->second, entry.name), std::max(it->second, entry.name), runtime);
    }

    // Copy in file order so the mapping is read front to back once.
    std::vector<weights::TensorEntry const*> order;
    for (auto const& entry : header.tensors)
        order.push_back(&entry);
    std::sort(order.begin(), order.end(), [](auto const* a, auto const* b) { return a->begin < b->begin; });

    LoadedWeights loaded;
    for (auto const* entry : order) {
        auto bytes = file.bytes(*entry);
        if (entry->name == "alignment_heads") {
            std::vector<std::int64_t> values(entry->element_count);
            std::memcpy(values.data(), bytes.data(), bytes.size());
            loaded.alignment_heads = std::move(values);
            loaded.alignment_heads_shape = entry->shape;
            continue;
        }
        Tensor tensor;
        for (auto dim : entry->shape)
            tensor.shape.push_back(std::size_t(dim));
        auto runtime = map_whisper_tensor_name(entry->name);
        bool const is_conv = ends_with(runtime, "conv1.weight") || ends_with(runtime, "conv2.weight");
        if (entry->dtype == weights::DType::f16 && !is_conv) {
            tensor.half.resize(entry->element_count);
            std::memcpy(tensor.half.data(), bytes.data(), bytes.size());
            file.release(*entry);
            loaded.store.insert(std::move(runtime), std::move(tensor));
            continue;
        }
        tensor.data.resize(entry->element_count);
        // Copy in slices and drop each slice's pages at once, so that a large
        // tensor is never resident twice (mapped and copied).
        constexpr std::size_t slice = 1u << 20; // elements
        auto const element_size = weights::dtype_size(entry->dtype);
        for (std::size_t first = 0; first < entry->element_count; first += slice) {
            auto count = std::min<std::size_t>(slice, entry->element_count - first);
            auto const* source = bytes.data() + first * element_size;
            if (entry->dtype == weights::DType::f32)
                std::memcpy(tensor.data.data() + first, source, count * 4);
            else
                weights::half_to_float(reinterpret_cast<std::uint16_t const*>(source), tensor.data.data() + first, count);
            file.release_range(entry->begin, entry->begin + (first + count) * element_size);
        }
        if (is_conv && tensor.shape.size() == 3 && tensor.shape[1] == 3) {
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

Result<std::vector<std::pair<std::size_t, std::size_t>>> parse_alignment_heads(std::vector<std::int64_t> const& values,
    std::vector<std::uint64_t> const& shape, std::size_t layers, std::size_t heads)
{
    if (shape.size() != 2 || shape[1] != 2 || shape[0] == 0 || values.size() != shape[0] * 2)
        return err(ErrorKind::corrupt, "alignment_heads shape {}, expected [N, 2]", shape);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0; i < shape[0]; ++i) {
        auto layer = values[2 * i], head = values[2 * i + 1];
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
