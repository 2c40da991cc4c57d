/*
 * Keeps what registration and connection tests found about each server and turns it into status
 * rows. Both kinds of result enter through EvidenceStore, which stamps them from one rising
 * generation counter under its lock, so that server_state can later tell which of the two is
 * newer. Readers take a snapshot and work on that copy without the lock. A status report loads
 * mcp.json, asks the snapshot for the state of each server under its present configuration, and
 * renders one row per state. Testing a configured server runs a probe and writes the outcome back
 * to the store.
 */
#include <palavo/agent/mcp/evidence.h>

#include <exception>
#include <thread>

#include <fmt/format.h>

#include <palavo/base/text.h>

namespace palavo::agent::tools {

McpStatusRow McpStatusRow::make(std::string label, std::string value, McpRowTone tone, McpStatusFacet facet,
    McpStatusState state)
{
    return McpStatusRow { std::move(label), std::move(value), tone, facet, state, std::nullopt, {}, {} };
}

void McpStatusRow::count_of(std::uint64_t n) { count = n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n); }

void McpStatusRow::failed(std::string text, McpRowTone row_tone, McpStatusState row_state, std::string const& error)
{
    value = std::move(text);
    tone = row_tone;
    state = row_state;
    detail = error;
}

void McpStatusRow::live(std::string text, std::uint64_t tools)
{
    value = std::move(text);
    tone = McpRowTone::Good;
    state = McpStatusState::Live;
    count_of(tools);
}

void McpStatusRow::disabled(std::string text)
{
    value = std::move(text);
    tone = McpRowTone::Neutral;
    state = McpStatusState::Disabled;
}

McpStatusReport McpStatusReport::single(std::string config_path_display, std::string label, std::string value,
    McpRowTone tone, McpStatusState state, std::string detail, bool configured)
{
    auto row = McpStatusRow::make(std::move(label), std::move(value), tone, McpStatusFacet::McpConfig, state);
    row.detail = std::move(detail);
    return McpStatusReport { std::move(config_path_display), { std::move(row) }, configured };
}

std::string error_root_cause(Error const& error) { return error.root_cause(); }

namespace {

// A name made only of blanks counts as no name.
std::optional<std::string> non_blank(std::optional<std::string> const& name)
{
    if (!name || is_blank(*name))
        return std::nullopt;
    return name;
}

} // namespace

// Evidence recorded under another configuration is passed over, not erased: edit a server's
// arguments and its entry stops applying, restore them and it applies again. The pointer leads
// into the map, so it must not outlive this McpEvidence or a change to that entry.
RuntimeEvidence const* McpEvidence::runtime_for(std::string_view server, mcp::McpServerConfig const& config) const
{
    auto it = runtime.find(std::string(server));
    if (it == runtime.end() || !(it->second.config == config))
        return nullptr;
    return &it->second;
}

TestEvidence const* McpEvidence::test_for(std::string_view server, mcp::McpServerConfig const& config) const
{
    auto it = tests.find(std::string(server));
    if (it == tests.end() || !(it->second.config == config))
        return nullptr;
    return &it->second;
}

std::optional<std::string> McpEvidence::advertised_for(std::string_view server, mcp::McpServerConfig const& config) const
{
    // A runtime name that is present but blank ends the search: with "  " here and "S" in the test
    // entry the result is none, not "S".
    if (auto const* r = runtime_for(server, config); r && r->advertised_name)
        return non_blank(r->advertised_name);
    if (auto const* t = test_for(server, config))
        return non_blank(t->advertised_name);
    return std::nullopt;
}

ServerState McpEvidence::server_state(std::string_view server, mcp::McpServerConfig const& config) const
{
    namespace s = server_state;
    // The configuration's own switch comes first, so a disabled server shows as disabled whatever
    // was recorded about it.
    if (!config.is_enabled())
        return s::Disabled {};
    auto const* r = runtime_for(server, config);
    auto const* t = test_for(server, config);
    if (!r && !t)
        return s::Unverified {};
    // Without runtime evidence there is nothing to compare ages with, so the test decides alone,
    // whatever its generation.
    if (!r) {
        if (auto const* summary = std::get_if<mcp::McpProbeSummary>(&t->result))
            return s::Reachable { summary->tool_count };
        return s::Unreachable { std::get<std::string>(t->result) };
    }
    // Only a test newer than the registration may qualify it. With the runtime entry at generation
    // 5, a test at 4 is dropped and one at 6 is kept.
    if (t && t->generation <= r->generation)
        t = nullptr;
    if (auto const* live = std::get_if<server_evidence::Live>(&r->state)) {
        if (t)
            if (auto const* error = std::get_if<std::string>(&t->result))
                return s::LiveLastTestFailed { live->tools, *error };
        // A newer test that passed changes nothing here: the count stays the one registration
        // recorded, not the one the test saw.
        return *live;
    }
    if (auto const* failed = std::get_if<server_evidence::Failed>(&r->state)) {
        if (t)
            if (auto const* summary = std::get_if<mcp::McpProbeSummary>(&t->result))
                return s::FailedLastTestPassed { failed->error, summary->tool_count };
        return *failed;
    }
    return s::Disabled {};
}

// Returns a copy made under the lock, so a report sees one consistent state even while another
// thread records.
McpEvidence EvidenceStore::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_evidence;
}

void EvidenceStore::record_runtime(std::map<std::string, RuntimeEvidence> runtime)
{
    std::lock_guard lock(m_mutex);
    // The whole batch shares one generation, so every test recorded earlier is older than each
    // entry in it.
    auto generation = ++m_evidence.generation;
    for (auto& [server, entry] : runtime) {
        // This lookup reads the old runtime map and so has to run before the map is replaced
        // below. It finds a name only if the failed server's configuration is unchanged since that
        // name was recorded.
        if (std::holds_alternative<server_evidence::Failed>(entry.state))
            entry.advertised_name = m_evidence.advertised_for(server, entry.config);
        entry.generation = generation;
    }
    // A server absent from the new map loses its runtime entry, while the recorded tests stay.
    m_evidence.runtime = std::move(runtime);
}

void EvidenceStore::record_test(std::string const& server, TestEvidence test)
{
    std::lock_guard lock(m_mutex);
    test.generation = ++m_evidence.generation;
    m_evidence.tests.insert_or_assign(server, std::move(test));
}

// Takes the lock once for both the name lookup and the store. It must not call record_test or
// snapshot while holding it, since std::mutex is not recursive and the thread would block on
// itself.
void EvidenceStore::record_probe(std::string const& server, mcp::McpServerConfig const& config,
    Result<mcp::McpProbeSummary> const& outcome)
{
    std::lock_guard lock(m_mutex);
    TestEvidence test;
    test.config = config;
    if (outcome) {
        test.advertised_name = outcome->server_name;
        test.result = *outcome;
    } else {
        // Read before the insert below overwrites the previous test, which may be the only place
        // that still holds the name.
        test.advertised_name = m_evidence.advertised_for(server, config);
        test.result = error_root_cause(outcome.error());
    }
    test.generation = ++m_evidence.generation;
    m_evidence.tests.insert_or_assign(server, std::move(test));
}

EvidenceStore& evidence_store()
{
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static EvidenceStore store;
    return store;
}

McpEvidence evidence_snapshot() { return evidence_store().snapshot(); }

namespace {

McpStatusRow server_row(std::string const& server, ServerState const& state)
{
    namespace s = server_state;
    // The row starts as a warning in the Configured state. Branches that set no tone, such as the
    // one for a failed last test, keep the warning, and the Unverified branch keeps the state too.
    auto row = McpStatusRow::make(server + ":", {}, McpRowTone::Warn, McpStatusFacet::McpServer, McpStatusState::Configured);
    row.subject = server;
    std::visit([&](auto const& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, s::Live>) {
            row.live(fmt::format("{} tool(s)", v.tools), v.tools);
        } else if constexpr (std::is_same_v<T, s::LiveLastTestFailed>) {
            row.value = fmt::format("{} tool(s); last connection test failed: {}", v.tools, v.test_error);
            row.state = McpStatusState::LiveLastTestFailed;
            row.count_of(v.tools);
            row.detail = v.test_error;
        } else if constexpr (std::is_same_v<T, s::FailedLastTestPassed>) {
            row.value = fmt::format("registration failed: {}; last connection test passed — {} tool(s)", v.error, v.test_tools);
            row.state = McpStatusState::FailedLastTestPassed;
            row.count_of(v.test_tools);
            row.detail = v.error;
        } else if constexpr (std::is_same_v<T, s::Reachable>) {
            row.value = fmt::format("connection test passed — {} tool(s), not registered by the agent yet", v.tools);
            row.state = McpStatusState::Reachable;
            row.count_of(v.tools);
        } else if constexpr (std::is_same_v<T, s::Unverified>) {
            row.value = "configured (agent not started)";
        } else if constexpr (std::is_same_v<T, s::Failed>) {
            row.failed("failed: " + v.error, McpRowTone::Bad, McpStatusState::Failed, v.error);
        } else if constexpr (std::is_same_v<T, s::Unreachable>) {
            row.failed("connection test failed: " + v.error, McpRowTone::Bad, McpStatusState::Unreachable, v.error);
        } else {
            // Only Disabled is left for this branch. A new alternative in ServerState would land
            // here and show as disabled unless it gets a branch of its own.
            row.disabled("disabled");
        }
    }, state);
    return row;
}

} // namespace

McpStatusReport mcp_status_of(fs::path const& config_path, McpEvidence const& evidence)
{
    auto display = config_path.string();
    auto loaded = mcp::McpConfigFile::load_optional(config_path);
    // A file that cannot be loaded still counts as configured, unlike a missing or empty one. The
    // cause fills both the visible value and the detail.
    if (!loaded) {
        auto cause = error_root_cause(loaded.error());
        auto report = McpStatusReport::single(display, "Config error:", cause, McpRowTone::Bad, McpStatusState::Error,
            cause, true);
        return report;
    }
    if (!*loaded)
        return McpStatusReport::single(display, "Status:", "no mcp.json (optional — MCP off)", McpRowTone::Neutral,
            McpStatusState::Missing, {}, false);
    auto const& servers = (*loaded)->servers;
    if (servers.empty())
        return McpStatusReport::single(display, "Status:", "config present, no servers defined", McpRowTone::Warn,
            McpStatusState::Empty, {}, false);
    McpStatusReport report { display, {}, true };
    for (auto const& [server, config] : servers)
        report.rows.push_back(server_row(server, evidence.server_state(server, config)));
    return report;
}

McpStatusReport probe_mcp_status()
{
    auto path = mcp::default_mcp_config_path();
    return mcp_status_of(path, evidence_snapshot());
}

Result<mcp::McpProbeSummary> test_configured_server_in(fs::path const& config_path, EvidenceStore& store,
    std::string const& server, std::chrono::milliseconds limit, llm::client::HttpTestOptions http_test)
{
    auto file = TRY(mcp::McpConfigFile::load(config_path));
    auto it = file.servers.find(server);
    if (it == file.servers.end())
        return err(ErrorKind::not_found, "MCP server \"{}\" not found", server);
    // The probe and the record use this same copy, so the evidence is tied to exactly the
    // configuration that was tested, even if the file changes meanwhile.
    auto config = it->second;
    // The probe owns its thread and runtime; it reports its own failures as values.
    auto outcome = mcp::probe_server_config_blocking(config, limit, std::move(http_test));
    // Failures are recorded as well as successes. The probe has finished by now, so the store's
    // lock is not held while the server is being contacted.
    store.record_probe(server, config, outcome);
    return outcome;
}

Result<mcp::McpProbeSummary> test_configured_server(std::string const& server, std::chrono::milliseconds limit)
{
    return test_configured_server_in(mcp::default_mcp_config_path(), evidence_store(), server, limit);
}

} // namespace palavo::agent::tools
