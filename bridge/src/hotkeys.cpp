/*
 * Carries formatting requests from the engine out to the shell's callback, and hands the shell a
 * lease on the audio directory. A request is copied into a job for the blocking pool, where
 * call_host_format() makes the callback and decodes the returned bytes; the coroutine then maps
 * the decoded outcome to the engine's result. Lease acquisition takes the same detour through a
 * worker, because it blocks. Setup and formatter registration act on process-wide state rather
 * than on the object.
 */
#include "hotkeys.h"

#include <palavo/base/log.h>
#include <palavo/base/utf8.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/logging/logging.h>
#include <palavo/runtime/async_runtime.h>

#include "blocking_job.h"
#include "hotkeys/slots.h"
#include "lifecycle.h"

namespace palavo::bridge {

namespace {
constexpr std::string_view log_target = "palavo::bridge";
}

std::atomic<PalavoVTablePlOnDeviceFormatter const*>& on_device_formatter_table()
{
    // Stores the pointer, not a copy, so the table it names must outlive its use. Null means
    // nothing has been registered.
    static std::atomic<PalavoVTablePlOnDeviceFormatter const*> table { nullptr };
    return table;
}

std::expected<PlOnDeviceFormatOutcome, std::string> call_host_format(HostFormatterHandle const& formatter,
    std::string const& instructions, std::string const& user_message)
{
    auto const* table = formatter.table();
    // A missing table and a table without format give the same failure text, before any buffer is
    // made.
    if (!table || !table->format)
        return std::unexpected(std::string("on-device formatter callback is not registered"));
    PalavoBuffer returned {};
    PalavoCallStatus status { PALAVO_CALL_SUCCESS, {} };
    table->format(formatter.handle(), buffer_from(std::string_view(instructions)), buffer_from(std::string_view(user_message)),
        &returned, &status);
    if (status.code != PALAVO_CALL_SUCCESS) {
        // The method declares no error: the shell broke the contract.
        buffer_release(status.error_buf);
        buffer_release(returned);
        log::warn(log_target, "on-device formatter callback reported an undeclared status code={}", int(status.code));
        return std::unexpected(fmt::format("on-device formatter callback failed with status {}", int(status.code)));
    }
    auto bytes = buffer_view(returned);
    if (!bytes) {
        log::warn(log_target, "on-device formatter callback returned an inconsistent buffer");
        return std::unexpected(std::string("on-device formatter callback returned an inconsistent buffer"));
    }
    // Decoding comes before the release because bytes is a view into returned; afterwards only
    // outcome is used.
    auto outcome = lift_bytes<PlOnDeviceFormatOutcome>(*bytes);
    buffer_release(returned);
    if (!outcome) {
        log::warn(log_target, "on-device formatter callback returned an unreadable outcome error={:?}", outcome.error().message);
        return std::unexpected(fmt::format("on-device formatter outcome unreadable: {}", outcome.error().message));
    }
    return std::move(*outcome);
}

boost::asio::awaitable<std::expected<std::string, llm::OnDeviceFormatError>> HostOnDeviceFormatter::format(
    std::string const& instructions, std::string const& user_message)
{
    using Kind = llm::OnDeviceFormatError::Kind;
    auto failed = [](std::string message) { return std::unexpected(llm::OnDeviceFormatError { Kind::Failed, std::move(message) }); };
    auto runtime = runtime::current();
    if (!runtime)
        co_return failed("on-device formatting needs an asynchronous runtime");
    auto const handle = *runtime;
    // Captures copies of both strings and a share of the handle, so the job owns all it reads
    // while it runs on another thread.
    auto format = [formatter = m_formatter, instructions, user_message] {
        return call_host_format(*formatter, instructions, user_message);
    };
    // Two layers can fail: the outer one says the job itself did not finish, the inner one carries
    // call_host_format()'s own text. Both become Kind::Failed.
    auto joined = co_await run_blocking(handle, std::move(format));
    if (!joined)
        co_return failed(joined.error());
    if (!*joined)
        co_return failed(joined->error());

    // Has one overload per outcome and no catch-all, so a new alternative fails to compile until
    // it is mapped.
    struct Mapper {
        std::expected<std::string, llm::OnDeviceFormatError> operator()(PlOnDeviceFormatOutcome::Formatted const& v) const { return v.text; }
        auto error(Kind kind, std::string const& message) const
        {
            // Spells out the whole expected type since std::visit needs the same return type from
            // every overload.
            return std::expected<std::string, llm::OnDeviceFormatError>(std::unexpect, llm::OnDeviceFormatError { kind, message });
        }
        auto operator()(PlOnDeviceFormatOutcome::Unavailable const& v) const { return error(Kind::Unavailable, v.message); }
        auto operator()(PlOnDeviceFormatOutcome::UnsupportedLanguage const& v) const { return error(Kind::UnsupportedLanguage, v.message); }
        auto operator()(PlOnDeviceFormatOutcome::Refused const& v) const { return error(Kind::Refused, v.message); }
        auto operator()(PlOnDeviceFormatOutcome::ContextExceeded const& v) const { return error(Kind::ContextExceeded, v.message); }
        auto operator()(PlOnDeviceFormatOutcome::Failed const& v) const { return error(Kind::Failed, v.message); }
    };
    co_return std::visit(Mapper {}, (*joined)->value);
}

PlResult<std::shared_ptr<PlAudioReadLease>> PlAudioReadLease::acquire()
{
    auto root = config::config_dir();
    auto lease = audio::AudioReadLease::acquire_existing(root);
    if (!lease)
        return std::unexpected(PlError::recording(lease.error().to_string()));
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<PlAudioReadLease>(new PlAudioReadLease(utf8_lossy(root.string()), std::move(*lease)));
}

void PlAudioReadLease::release()
{
    // The mutex lets one thread release while another asks held().
    std::lock_guard lock(m_mutex);
    m_lease.reset(); // unlocks the shared lock
}

bool PlAudioReadLease::held() const
{
    std::lock_guard lock(m_mutex);
    return m_lease.has_value();
}

PalavoHotkeys::PalavoHotkeys()
{
    logging::init_logging();
    install_hotkey_runtime_hooks();
}

PlResult<void> PalavoHotkeys::set_on_device_formatter(std::shared_ptr<HostFormatterHandle> formatter)
{
    llm::register_on_device_formatter(std::make_shared<HostOnDeviceFormatter>(std::move(formatter)));
    log::info(log_target, "on-device formatter registered by the host");
    return {};
}

boost::asio::awaitable<PlResult<std::shared_ptr<PlAudioReadLease>>> PalavoHotkeys::acquire_audio_read_lease()
{
    auto acquire = [] { return PlAudioReadLease::acquire(); };
    auto joined = co_await run_blocking_here(std::move(acquire));
    // Only a failed worker is wrapped here; a refused lease already comes as a Recording error
    // from acquire() and passes through below.
    if (!joined)
        co_return std::unexpected(PlError::recording(fmt::format("audio lease worker join error: {}", joined.error())));
    co_return std::move(*joined);
}

} // namespace palavo::bridge
