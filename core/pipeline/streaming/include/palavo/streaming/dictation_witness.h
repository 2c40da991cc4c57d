// The dictation witness: a second opinion from the dictation recogniser over
// a short window of owned PCM. While the capture runs at most one request is
// in flight on a thread of its own, whose answer comes back on a return
// queue the stream worker drains; at the end of the capture the worker runs
// a bounded terminal pass synchronously.
//
//   auto returns = std::make_shared<WitnessReturnQueue>();
//   state.witness_returns = returns;               // the state may now ask
//   state.drain_dictation_witness_returns(sink);   // each worker pass
//
// Threading: the queue may be used from any thread; a witness thread owns
// its PCM and identity and touches nothing else.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/base/error.h>
#include <palavo/stt_tail/contracts.h>

namespace palavo::streaming {

// Request ids: a live request's counter, a terminal window's position.
inline constexpr std::uint64_t live_witness_request_bit = 0x6000000000000000ull;
inline constexpr std::uint64_t terminal_witness_request_bit = 0x4000000000000000ull;

// What one witness request gave: its payload or the error's message.
struct WitnessReturn {
    ledger::TailRequestIdentity identity;
    std::variant<stt::TailProviderPayload, std::string> result;
};

// The multi-producer return channel; the worker holds the receiving end.
class WitnessReturnQueue {
public:
    void send(WitnessReturn item);
    std::optional<WitnessReturn> try_recv();
    // Waits up to `timeout` for a return.
    std::optional<WitnessReturn> recv_for(std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<WitnessReturn> m_items;
};

// Asks the dictation recogniser about `samples` (exactly the identity's range).
using WitnessTranscriber = std::function<Result<stt::TailProviderPayload>(ledger::TailRequestIdentity const& identity,
    std::span<float const> samples, std::uint32_t sample_rate, std::optional<std::string_view> locale, std::chrono::milliseconds timeout)>;
// Through the speech bridge's dictation backend.
WitnessTranscriber bridge_witness_transcriber();

// How long the witness may take; tests shrink them.
struct WitnessBudgets {
    // One bridge call, and the wait for a live return at the end of the capture.
    std::chrono::milliseconds call_timeout { std::chrono::seconds(30) };
    // The whole terminal pass.
    std::chrono::milliseconds terminal_budget { std::chrono::seconds(90) };
    // At most this many terminal windows are asked.
    std::size_t terminal_windows { 4 };
    // The clock of the terminal budget.
    std::function<std::chrono::steady_clock::time_point()> now { [] { return std::chrono::steady_clock::now(); } };
};

// A target range already offered to the live witness.
struct WitnessAttempt {
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::uint8_t attempts { 0 };
};

// One window of the terminal pass and the speech it holds.
struct TerminalWitnessWindow {
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::uint64_t speech_samples { 0 };
    bool operator==(TerminalWitnessWindow const&) const = default;
};

// The windows of the terminal pass over `ranges` (targets and gaps): ranges
// within 6 s of each other share a window of at most 30 s with 3 s of
// context on each side; longest speech first, ties by start.
std::vector<TerminalWitnessWindow> terminal_witness_windows(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges, std::uint64_t archive_end,
    std::uint32_t sample_rate);

// The live request's thread; joined when replaced or destroyed.
class WitnessThread {
public:
    explicit WitnessThread(std::thread thread)
        : m_thread(std::move(thread))
    {
    }
    WitnessThread(WitnessThread const&) = delete;
    WitnessThread& operator=(WitnessThread const&) = delete;
    ~WitnessThread()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};

} // namespace palavo::streaming
