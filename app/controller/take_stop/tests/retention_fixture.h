// What the stop-path tests share: a fast stand-in for the archive encoder,
// the retention receipts written on the calling thread, and the day every
// archive file is named by.
#pragma once

#include <palavo/audio/archive_encoder.h>
#include <palavo/state/audio_retention.h>
#include <palavo/state/daily_archive.h>
#include <palavo/state/runtime_worker.h>

#include <memory>
#include <string>
#include <unistd.h>

namespace palavo::controller::testing {

inline state::LocalDateTime const noon { 2026, 12, 16, 12, 34, 56 };
inline std::string const take_id = "take-0001-abcdef";

// Writes a fixed M4A stand-in quickly (the real encoder has its own tests).
class FakeEncoder final : public audio::ArchiveEncoder {
public:
    Result<void> encode_wav_to_m4a(int, int output) override
    {
        return ::write(output, "m4a", 3) == 3 ? Result<void> {} : err("write");
    }
};

// While alive: a released capture lease writes its receipt and runs its
// maintenance pass (keeping everything) before the release returns.
class InlineRetention {
public:
    InlineRetention()
    {
        state::set_current_runtime(std::make_shared<Inline>());
        state::retention::set_retention_source([]() -> Result<config::AudioRetention> { return config::AudioRetention::Forever; });
    }
    ~InlineRetention()
    {
        state::set_current_runtime(nullptr);
        state::retention::set_retention_source(nullptr);
    }
    InlineRetention(InlineRetention const&) = delete;
    InlineRetention& operator=(InlineRetention const&) = delete;

private:
    class Inline final : public state::RuntimeWorker {
    public:
        void post_blocking(std::function<void()> job) override { job(); }
        void repeat(std::chrono::milliseconds, std::function<void()> task) override { task(); }
    };
};

} // namespace palavo::controller::testing
