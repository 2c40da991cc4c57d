#include "silero_session.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include <palavo/base/log.h>
#include <palavo/vad/silero_vad.h>

namespace palavo::vad {

namespace detail {
unsigned char const* silero_model_data();
std::size_t silero_model_size();
}

std::span<std::byte const> embedded_silero_model()
{
    return { reinterpret_cast<std::byte const*>(detail::silero_model_data()), detail::silero_model_size() };
}

namespace {

constexpr char const* log_target = "palavo::vad";

// ONNX Runtime's telemetry, on by default, keeps a device id and an event
// database under ~/.cache/Microsoft, a debug log in TMPDIR and uploads to an
// outside host. Only this variable, read when the first environment is built,
// stops all of it (DisableTelemetryEvents alone leaves the files), so it is
// set while the program starts, before any thread could read the environment.
constexpr char const* telemetry_switch = "ORT_DISABLE_TELEMETRY";

bool telemetry_switched_off()
{
    auto const* value = std::getenv(telemetry_switch);
    return value && std::strcmp(value, "1") == 0;
}

[[maybe_unused]] bool const telemetry_off_at_start = [] {
    if (!telemetry_switched_off())
        ::setenv(telemetry_switch, "1", 1);
    return true;
}();

// ONNX Runtime's own messages, into our log (escaped there) instead of its
// direct writes to standard error.
void ort_log(void*, OrtLoggingLevel severity, char const* category, char const*, char const* code_location, char const* message)
{
    auto const level = severity >= ORT_LOGGING_LEVEL_ERROR ? log::Level::error
        : severity == ORT_LOGGING_LEVEL_WARNING            ? log::Level::warn
                                                           : log::Level::debug;
    log::log(level, log_target, "onnxruntime {} at {}: {}", category ? category : "", code_location ? code_location : "",
        message ? message : "");
}

bool contains(std::vector<std::string> const& names, char const* name)
{
    for (auto const& candidate : names) {
        if (candidate == name)
            return true;
    }
    return false;
}

class OrtSileroSession final : public SileroSession {
public:
    OrtSileroSession()
        : m_env(ORT_LOGGING_LEVEL_WARNING, "palavo-vad", ort_log, nullptr)
        , m_session(make_session(m_env.DisableTelemetryEvents()))
        , m_memory(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault))
    {
        auto const outputs = m_session.GetOutputNames();
        m_has_output = contains(outputs, "output");
        m_has_state = contains(outputs, "stateN");
        std::int64_t const input_shape[] = { 1, static_cast<std::int64_t>(input_values) };
        std::int64_t const state_shape[] = { 2, 1, 128 };
        std::int64_t const prob_shape[] = { 1, 1 };
        m_inputs.push_back(Ort::Value::CreateTensor<float>(m_memory, m_input.data(), m_input.size(), input_shape, 2));
        m_inputs.push_back(Ort::Value::CreateTensor<float>(m_memory, m_state.data(), m_state.size(), state_shape, 3));
        m_inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(m_memory, &m_rate, 1, nullptr, 0));
        m_outputs.push_back(Ort::Value::CreateTensor<float>(m_memory, m_prob.data(), m_prob.size(), prob_shape, 2));
        m_outputs.push_back(Ort::Value::CreateTensor<float>(m_memory, m_next.data(), m_next.size(), state_shape, 3));
    }

    Result<SileroStep> run(std::span<float const, input_values> input,
        std::span<float const, state_values> state) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_has_output)
            return err("Silero model missing 'output' tensor");
        if (!m_has_state)
            return err("Silero model missing 'stateN' tensor");
        std::ranges::copy(input, m_input.begin());
        std::ranges::copy(state, m_state.begin());
        try {
            // Fast path: outputs written straight into buffers of the expected shapes.
            m_session.Run(m_run_options, input_names, m_inputs.data(), 3, output_names, m_outputs.data(), 2);
            return validate(m_outputs[0], m_outputs[1]);
        } catch (Ort::Exception const& bound_error) {
            // A model whose outputs do not fit those buffers: run again with
            // runtime-allocated outputs to say what is wrong with them.
            try {
                auto outputs = m_session.Run(m_run_options, input_names, m_inputs.data(), 3, output_names, 2);
                TRY(validate(outputs[0], outputs[1]));
                return err("Silero inference failed: {}", bound_error.what());
            } catch (Ort::Exception const& error) {
                return err("Silero inference failed: {}", error.what());
            }
        }
    }

private:
    static constexpr char const* input_names[] = { "input", "state", "sr" };
    static constexpr char const* output_names[] = { "output", "stateN" };

    static Ort::Session make_session(Ort::Env& env)
    {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(1);
        options.SetInterOpNumThreads(1);
        options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        auto const model = embedded_silero_model();
        return Ort::Session(env, model.data(), model.size(), options);
    }

    static Result<SileroStep> validate(Ort::Value& output, Ort::Value& next)
    {
        if (!output.IsTensor())
            return err("Silero model missing 'output' tensor");
        auto const output_info = output.GetTensorTypeAndShapeInfo();
        if (output_info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || output_info.GetElementCount() != 1)
            return err("Silero probability tensor must contain one value");
        float const probability = output.GetTensorData<float>()[0];
        if (!std::isfinite(probability) || probability < 0.0f || probability > 1.0f)
            return err("Silero probability is invalid");

        if (!next.IsTensor())
            return err("Silero recurrent state tensor is malformed");
        auto const next_info = next.GetTensorTypeAndShapeInfo();
        if (next_info.GetShape() != std::vector<std::int64_t> { 2, 1, 128 })
            return err("Silero recurrent state has an unexpected shape");
        if (next_info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || next_info.GetElementCount() != state_values)
            return err("Silero recurrent state tensor is malformed");
        SileroStep step { probability, {} };
        float const* values = next.GetTensorData<float>();
        for (std::size_t i = 0; i < state_values; ++i) {
            if (!std::isfinite(values[i]))
                return err("Silero recurrent state is nonfinite");
            step.state[i] = values[i];
        }
        return step;
    }

    std::mutex m_mutex;
    Ort::Env m_env;
    Ort::Session m_session;
    Ort::MemoryInfo m_memory;
    // Run buffers, viewed by the bound tensors and guarded by m_mutex.
    std::array<float, input_values> m_input {};
    std::array<float, state_values> m_state {};
    std::int64_t m_rate { 16000 };
    std::array<float, 1> m_prob {};
    std::array<float, state_values> m_next {};
    std::vector<Ort::Value> m_inputs;
    std::vector<Ort::Value> m_outputs;
    Ort::RunOptions m_run_options;
    bool m_has_output { false };
    bool m_has_state { false };
};

std::mutex g_publish_mutex;
SileroSession* g_session = nullptr;

} // namespace

Result<SileroSession*> SileroSession::shared()
{
    std::lock_guard lock(g_publish_mutex);
    if (g_session != nullptr)
        return g_session;
    log::info(log_target, "Loading Silero VAD model from embedded bytes ({} bytes) — shared once, reused",
        embedded_silero_model().size());
    // Someone may have cleared the switch since the start.
    if (!telemetry_switched_off())
        ::setenv(telemetry_switch, "1", 1);
    try {
        // Deliberately never destroyed: detectors on any thread may outlive
        // static destruction order at exit.
        g_session = new OrtSileroSession();
        // Building the session frees megabytes of ONNX Runtime's set-up heap;
        // they go back to the system now rather than stay resident for good.
        ::malloc_trim(0);
    } catch (Ort::Exception const& error) {
        return std::unexpected(Error(error.what()).context("Failed to load embedded Silero VAD ONNX model"));
    } catch (std::exception const& error) {
        return std::unexpected(Error(error.what()).context("Failed to load embedded Silero VAD ONNX model"));
    }
    log::debug(log_target, "Silero VAD model loaded successfully (embedded, shared)");
    return g_session;
}

} // namespace palavo::vad
