// A bounded channel of mono PCM chunks between one capture subscriber's
// sender (the fan-out, which must never wait) and its reader (which blocks).
// The reader sees the end once every sender is gone and the queue is empty.
//
//   auto [sender, receiver] = make_pcm_channel(2048);
//   sender.try_send(chunk);        // Sent, Full or Closed; never blocks
//   while (auto chunk = receiver->recv()) ...
//   auto chunk = receiver->recv_for(50ms);   // none after 50 ms without one
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <palavo/audio/counted_sender.h>

namespace palavo::audio {

using PcmBlock = std::vector<float>;

// What a speech-input reader takes from: the next block (blocking), or
// nothing once the capture has closed.
class PcmReceiver {
public:
    virtual ~PcmReceiver() = default;
    virtual std::optional<PcmBlock> recv() = 0;
    // The next block if one arrives within `timeout`; nothing on time-out
    // or once the capture has closed (`closed()` tells which). A reader
    // that cannot wait with a limit blocks as `recv` does.
    virtual std::optional<PcmBlock> recv_for(std::chrono::milliseconds timeout)
    {
        (void)timeout;
        auto block = recv();
        m_ended = !block;
        return block;
    }
    virtual bool closed() const { return m_ended; }

private:
    // A blocking receive's nothing is the end (the reader's own thread only).
    bool m_ended { false };
};

namespace detail {
struct PcmChannelState;
}

class PcmSender {
public:
    enum class SendResult { sent, full, closed };

    explicit PcmSender(std::shared_ptr<detail::PcmChannelState> state);
    PcmSender(PcmSender const&);
    PcmSender& operator=(PcmSender const&);
    PcmSender(PcmSender&&) noexcept;
    PcmSender& operator=(PcmSender&&) noexcept;
    ~PcmSender();

    SendResult try_send(std::span<float const> chunk) const;
    // Waits while the channel is full; false when the reader is gone.
    bool send(PcmBlock block) const;

private:
    CountedSender<detail::PcmChannelState> m_state;
};

std::pair<PcmSender, std::shared_ptr<PcmReceiver>> make_pcm_channel(std::size_t capacity);

} // namespace palavo::audio
