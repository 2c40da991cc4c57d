#include <palavo/agent/run_monitor/run_monitor_service.h>

#include <exception>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/secret_paths.h>
#include <palavo/agent/thread_delivery.h>
#include <palavo/agent/thread_store.h>
#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/panic.h>
#include <palavo/base/text.h>
#include <palavo/base/thread.h>

namespace palavo::agent::tools {

namespace {

constexpr std::string_view log_target = "agent.run_monitor";

bool is_terminal(RunMonitorState state)
{
    return state == RunMonitorState::completed || state == RunMonitorState::failed || state == RunMonitorState::needs_rerun;
}

// A path the run's meta names, kept only when it stays inside the run's
// folder without passing a link and names no secret-bearing file.
std::optional<fs::path> confined_meta_path(std::string const& named, fs::path const& run_dir)
{
    if (named.empty() || find_secret_path(nlohmann::json(named)))
        return std::nullopt;
    fs::path path(named);
    auto joined = (path.is_absolute() ? path : run_dir / path).lexically_normal();
    std::error_code ec;
    auto resolved = fs::weakly_canonical(joined, ec);
    if (ec || resolved != joined)
        return std::nullopt;
    auto relative = joined.lexically_relative(run_dir);
    if (relative.empty() || relative == "." || *relative.begin() == "..")
        return std::nullopt;
    if (find_secret_path(nlohmann::json(joined.string())))
        return std::nullopt;
    return joined;
}

} // namespace

Result<void> validate_registration(std::string_view run_id, std::string_view thread_id)
{
    if (!is_valid_run_id(run_id))
        return err(ErrorKind::invalid_argument, "Invalid run id '{}'", run_id);
    if (is_blank(thread_id) || thread_id == "unbound")
        return err(ErrorKind::invalid_argument, "No durable thread is bound to this turn; cannot register a monitor");
    return {};
}

Result<fs::path> control_plane_root()
{
    if (auto dir = env_utf8("QUILLMOOR_CONTROL_PLANE_DIR"))
        return fs::path(*dir);
    auto home = env_utf8("HOME");
    if (!home || home->empty())
        return err(ErrorKind::not_found, "No control-plane directory");
    return fs::path(*home) / ".quillmoor" / "control_plane";
}

Result<RunMonitorRecord> register_run_monitor_in(RunMonitorStore const& store, fs::path const& root,
    std::string_view run_id, std::string_view thread_id, SystemTime now)
{
    auto run_dir = root / "runtime_runs" / std::string(run_id);
    auto meta_path = run_dir / "meta.json";
    std::error_code ec;
    if (!fs::exists(meta_path, ec))
        return err(ErrorKind::not_found, "Run '{}' has no control-plane meta at {}", run_id, meta_path.string());

    RunMetaSnapshot meta;
    if (auto text = read_file_bounded(meta_path, run_meta_read_limit); text)
        if (auto parsed = parse_run_meta(*text); parsed)
            meta = std::move(*parsed);

    auto canonical_run_dir = fs::weakly_canonical(run_dir, ec);
    if (ec)
        canonical_run_dir = run_dir;
    auto transcript_path = canonical_run_dir / "transcript.log";
    std::optional<fs::path> report_path;
    if (meta.transcript) {
        if (auto confined = confined_meta_path(*meta.transcript, canonical_run_dir))
            transcript_path = *confined;
        else
            log::warn(log_target, "Run '{}' names a transcript outside its folder; the default transcript is used", run_id);
    }
    if (meta.report) {
        report_path = confined_meta_path(*meta.report, canonical_run_dir);
        if (!report_path)
            log::warn(log_target, "Run '{}' names a report outside its folder; no report is expected", run_id);
    }
    return store.register_monitor(run_id, thread_id, meta_path, transcript_path, report_path,
        monitor_poll_interval_secs, monitor_stale_after_secs, now);
}

Result<RunMonitorRecord> register_run_monitor(std::string_view run_id, std::string_view thread_id)
{
    TRY(validate_registration(run_id, thread_id));
    auto store = TRY(RunMonitorStore::create());
    auto root = TRY(control_plane_root());
    auto record = TRY(register_run_monitor_in(store, root, run_id, thread_id, std::chrono::system_clock::now()));
    ensure_monitor_service_started();
    return record;
}

Result<void> deliver_heartbeat(ThreadDeliveryGateway const& gateway, RunMonitorRecord const& record,
    std::string const& text, RunMonitorState state, SystemTime now)
{
    auto const& threads = gateway.store();
    auto file = TRY(threads.thread_file_path(record.thread_store_id));
    std::optional<Thread> thread;
    std::error_code ec;
    if (fs::exists(file, ec))
        thread = TRY(threads.load_thread(record.thread_store_id));

    ThreadMessage heartbeat;
    heartbeat.role = "assistant";
    heartbeat.content = { nlohmann::json { { "type", "text" }, { "text", text } } };
    heartbeat.timestamp = now;
    heartbeat.metadata = nlohmann::json { { "kind", "run-monitor-heartbeat" }, { "monitor_id", record.monitor_id },
        { "run_id", record.run_id }, { "state", std::string(as_str(state)) } };

    ThreadDeliveryRequest request;
    request.thread_id = record.thread_store_id;
    if (thread) {
        request.messages = std::move(thread->messages);
        request.provider = thread->provider;
        request.model = thread->model;
        request.mode = thread->mode;
        request.tags = thread->tags;
    } else {
        request.provider = "run-monitor";
        request.model = "run-monitor";
        request.mode = "assistive";
        request.tags = { "agent" };
    }
    request.messages.push_back(std::move(heartbeat));
    request.delivered_at = now;
    request.source = ThreadDeliverySource::RunMonitor;
    TRY(gateway.deliver(request));
    return {};
}

Result<TickCounts> tick_all(RunMonitorStore const& store, ThreadDeliveryGateway const& gateway, SystemTime now)
{
    // One read and one atomic rewrite per pass, whatever the number of
    // monitors: the records of the pass are written back together at its end.
    auto snapshot = TRY(store.load_snapshot());
    TickCounts counts;
    std::vector<RunMonitorRecord> observed;
    for (auto record : snapshot.records) {
        if (record.done || record.cancelled || record.next_poll_at > now)
            continue;
        auto observation = observe_record(record, now);
        if (!observation) {
            record.consecutive_read_failures += 1;
            log::warn(log_target, "Run monitor observation failed: monitor {} run {} failures {}: {}", record.monitor_id,
                record.run_id, record.consecutive_read_failures, observation.error());
            if (record.consecutive_read_failures > monitor_failures_before_blocked) {
                record.state = RunMonitorState::blocked;
                if (decide_heartbeat(record, RunMonitorState::blocked)) {
                    auto text = fmt::format("Run `{}` monitor is blocked: {} consecutive failures reading {}.",
                        record.run_id, record.consecutive_read_failures, record.meta_path.string());
                    auto delivered = deliver_heartbeat(gateway, record, text, RunMonitorState::blocked, now);
                    if (delivered) {
                        record.last_notified_state = RunMonitorState::blocked;
                        ++counts.delivered;
                    } else {
                        log::warn(log_target, "Failed to deliver heartbeat for monitor {}: {}", record.monitor_id, delivered.error());
                    }
                }
            }
            record.next_poll_at = now
                + std::chrono::seconds(next_poll_delay_secs(record.poll_interval_secs, record.consecutive_read_failures));
        } else {
            record.consecutive_read_failures = 0;
            auto state = observation->state;
            record.state = state;
            record.meta_len = observation->meta_len;
            record.transcript_len = observation->transcript_len;
            if (auto kind = decide_heartbeat(record, state)) {
                std::optional<std::string> tail;
                bool terminal_kind = *kind == HeartbeatKind::completed || *kind == HeartbeatKind::failed
                    || *kind == HeartbeatKind::needs_rerun;
                // Only the transcript the observation confined to the run's folder is tailed.
                if (terminal_kind && observation->transcript_path)
                    tail = bounded_tail(observation->run_dir, *observation->transcript_path, monitor_tail_bytes);
                auto text = heartbeat_text(*kind, record, observation->meta,
                    tail ? std::optional<std::string_view>(*tail) : std::nullopt);
                auto delivered = deliver_heartbeat(gateway, record, text, state, now);
                if (delivered) {
                    record.last_notified_state = state;
                    if (is_terminal(state)) {
                        record.done = true;
                        ++counts.finished;
                    }
                    ++counts.delivered;
                } else {
                    log::warn(log_target, "Failed to deliver heartbeat for monitor {}: {}", record.monitor_id, delivered.error());
                }
            }
            record.next_poll_at = now + std::chrono::seconds(record.poll_interval_secs);
        }
        record.updated_at = now;
        observed.push_back(std::move(record));
    }
    if (observed.empty())
        return counts;
    auto missing = store.update_all(observed, &snapshot);
    if (!missing)
        return err(std::move(missing.error()).context(fmt::format("Failed to update {} run monitor(s)", observed.size())));
    for (auto const& id : *missing)
        log::warn(log_target, "Failed to update run monitor {}: Monitor {} is not registered", id, id);
    counts.checked = observed.size() - missing->size();
    return counts;
}

RunMonitorService::RunMonitorService()
    : RunMonitorService(Options {})
{
}

RunMonitorService::RunMonitorService(Options options)
    : m_options(std::move(options))
{
    if (!m_options.open_store)
        m_options.open_store = [] { return RunMonitorStore::create(); };
    if (!m_options.open_gateway)
        m_options.open_gateway = [] { return ThreadDeliveryGateway::create(); };
    if (!m_options.clock)
        m_options.clock = [] { return std::chrono::system_clock::now(); };
}

RunMonitorService::~RunMonitorService() { stop(); }

void RunMonitorService::ensure_started()
{
    std::lock_guard lock(m_mutex);
    if (m_started)
        return;
    m_started = true;
    try {
        m_thread = std::thread([this] {
            set_current_thread_name("palavo-run-monitor");
            monitor_loop();
        });
    } catch (std::system_error const& e) {
        log::warn(log_target, "Failed to spawn run-monitor service thread: {}", e.what());
    }
}

void RunMonitorService::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

std::uint64_t RunMonitorService::passes() const
{
    std::lock_guard lock(m_mutex);
    return m_passes;
}

bool RunMonitorService::wait_for_passes(std::uint64_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_wake.wait_for(lock, limit, [&] { return m_passes >= count; });
}

void RunMonitorService::run_pass()
{
    auto pass = [&]() -> Result<void> {
        auto store = TRY(m_options.open_store());
        auto active = TRY(store.active());
        if (active.empty())
            return {};
        auto gateway = TRY(m_options.open_gateway());
        TRY(tick_all(store, gateway, m_options.clock()));
        return {};
    };
    if (auto done = pass(); !done)
        log::warn(log_target, "Run-monitor tick failed: {}", done.error());
}

void RunMonitorService::monitor_loop()
{
    log::info(log_target, "Run-monitor service started");
    while (true) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                break;
        }
        run_pass();
        std::unique_lock lock(m_mutex);
        ++m_passes;
        m_wake.notify_all();
        if (m_wake.wait_for(lock, m_options.pause, [&] { return m_stop; }))
            break;
    }
    log::info(log_target, "Run-monitor service stopped");
}

namespace {

RunMonitorService& process_service()
{
    static RunMonitorService service;
    return service;
}

} // namespace

void ensure_monitor_service_started() { process_service().ensure_started(); }

void stop_run_monitor_service() { process_service().stop(); }

void resume_monitors_on_startup()
{
    auto store = RunMonitorStore::create();
    auto active = store ? store->active() : Result<std::vector<RunMonitorRecord>>(std::unexpected(store.error()));
    if (!active) {
        log::warn(log_target, "Failed to inspect run-monitor store on startup: {}", active.error());
        return;
    }
    if (active->empty())
        return;
    log::info(log_target, "Resuming persisted run monitors: {}", active->size());
    ensure_monitor_service_started();
}

std::vector<ToolResultContent> handle_monitor_run(nlohmann::json const& input)
{
    std::string run_id;
    if (input.is_object())
        if (auto it = input.find("run_id"); it != input.end() && it->is_string())
            run_id = std::string(trim(it->get_ref<std::string const&>()));
    if (run_id.empty())
        return { tool_result::ErrorText { "Missing required non-empty string field 'run_id'" } };
    std::string thread_id = "unbound";
    if (input.is_object())
        if (auto it = input.find("_thread_id"); it != input.end() && it->is_string())
            thread_id = it->get<std::string>();
    auto record = register_run_monitor(run_id, thread_id);
    if (!record)
        return { tool_result::ErrorText { record.error().message() } };
    // nlohmann's object keeps its keys sorted, so the text lists them alphabetically.
    nlohmann::json reply {
        { "message", fmt::format("Resident monitor registered for run '{}'. I will post a heartbeat into this thread "
                                 "on stall, recovery, completion, or failure — no further polling needed in this turn.",
                         record->run_id) },
        { "monitor_id", record->monitor_id },
        { "poll_interval_secs", record->poll_interval_secs },
        { "run_id", record->run_id },
        { "state", std::string(as_str(record->state)) },
    };
    return { tool_result::Text { reply.dump() } };
}

void register_monitor_run_tool(ToolRegistry& registry)
{
    ToolDefinition definition {
        "monitor_run",
        "Register a resident monitor for a Quillmoor run (by run_id, e.g. 'work-260801-104012-91713'). Palavo keeps "
        "observing the run after this conversation turn ends and posts a heartbeat into this thread on meaningful "
        "state changes: stall, block, recovery, completion, failure, or a missing promised report (needs-rerun). Use "
        "this instead of tailing logs; registration is idempotent per run and thread.",
        R"({"type":"object","properties":{"run_id":{"type":"string","description":"Canonical Quillmoor run id from the control plane."}},"required":["run_id"]})",
    };
    auto handler = [](nlohmann::json input) -> boost::asio::awaitable<Result<std::vector<ToolResultContent>>> {
        co_return handle_monitor_run(input);
    };
    if (auto registered = registry.register_native(std::move(definition), std::move(handler), ToolRisk::ReadOnly); !registered)
        panic("register monitor_run tool");
    registry.enable_thread_context("monitor_run");
}

} // namespace palavo::agent::tools
