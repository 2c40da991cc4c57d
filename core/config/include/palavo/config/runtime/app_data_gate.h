// The app-data I/O gate. Every operation that reads or writes the persisted
// stores holds an AppDataIoGuard; a reset of all local data takes an
// AppDataResetGuard, waits for running operations, parks new ones, and once it
// starts destroying data latches the gate so every later operation of the
// process is refused until relaunch.
//
//   auto guard = TRY(begin_app_data_io_result());
//   ... read-modify-write ...
//
// Nested guards on one thread always pass (a per-thread depth), so a thread
// inside an operation can always finish it while a reset waits.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <palavo/base/error.h>

namespace palavo::config {

enum class ResetPhase : unsigned char { Open, Resetting, Latched };
char const* debug_name(ResetPhase phase);

struct AppDataUnavailable {
    enum class Reason : unsigned char { Phase, ReentrantReset };
    Reason reason { Reason::Phase };
    ResetPhase phase { ResetPhase::Open };

    std::string display() const;
    std::string debug() const;
    // As an error (kind unavailable) whose message is the display text.
    Error to_error() const;
};

class AppDataIoGuard {
public:
    AppDataIoGuard(AppDataIoGuard&& other) noexcept;
    AppDataIoGuard& operator=(AppDataIoGuard&&) = delete;
    AppDataIoGuard(AppDataIoGuard const&) = delete;
    ~AppDataIoGuard();
    bool counted() const { return m_counted; }

private:
    friend std::expected<AppDataIoGuard, AppDataUnavailable> begin_app_data_io();
    explicit AppDataIoGuard(bool counted)
        : m_counted(counted)
    {
    }
    bool m_counted { false };
    bool m_live { true };
};

class AppDataResetGuard {
public:
    AppDataResetGuard(AppDataResetGuard&& other) noexcept;
    AppDataResetGuard& operator=(AppDataResetGuard&&) = delete;
    AppDataResetGuard(AppDataResetGuard const&) = delete;
    ~AppDataResetGuard();

    // The reset is about to destroy data irrecoverably (before a cross-volume
    // copy-then-remove): latches the gate. Idempotent.
    void mark_destructive_started();
    // Renames under the gate's lock; the first success latches the gate, a
    // failure before any destructive step leaves it resetting.
    Result<void> rename_destructively(std::filesystem::path const& from, std::filesystem::path const& to);
    bool destructive() const { return m_destructive; }

private:
    friend std::expected<AppDataResetGuard, AppDataUnavailable> begin_app_data_reset();
    AppDataResetGuard() = default;
    bool m_destructive { false };
    bool m_live { true };
};

// May block while a reset is resetting.
std::expected<AppDataIoGuard, AppDataUnavailable> begin_app_data_io();
// Blocks until every outermost I/O guard of the process has been dropped.
std::expected<AppDataResetGuard, AppDataUnavailable> begin_app_data_reset();

// begin_app_data_io with the refusal as an Error, for TRY.
Result<AppDataIoGuard> enter_app_data_io();

// For tests: the current phase.
ResetPhase app_data_phase();

} // namespace palavo::config
