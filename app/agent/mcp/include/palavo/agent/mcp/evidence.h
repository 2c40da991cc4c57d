// What the agent knows about each configured MCP server without contacting
// it: the evidence that tool registration recorded (what discovery found) and
// the evidence of the last connection test, kept per process behind one lock,
// and the status rows the settings screens render from it.
//
//   auto report = probe_mcp_status();
//   for (auto const& row : report.summary_rows()) show(row.label, row.value);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <palavo/agent/mcp/status_rows.h>
#include <palavo/base/error.h>
#include <palavo/llm_client/http_client.h>
#include <palavo/mcp/config_store.h>
#include <palavo/mcp/probe.h>

namespace palavo::agent::tools {

namespace fs = std::filesystem;

namespace server_evidence {
struct Live {
    std::uint64_t tools { 0 };
    bool operator==(Live const&) const = default;
};
struct Failed {
    std::string error;
    bool operator==(Failed const&) const = default;
};
struct Disabled {
    bool operator==(Disabled const&) const = default;
};
} // namespace server_evidence

// What registration recorded about one server.
struct RuntimeEvidence {
    mcp::McpServerConfig config;
    std::optional<std::string> advertised_name;
    std::variant<server_evidence::Live, server_evidence::Failed, server_evidence::Disabled> state;
    std::uint64_t generation { 0 };
    bool operator==(RuntimeEvidence const&) const = default;
};

// What the last connection test of one server found: the summary or the error text.
struct TestEvidence {
    mcp::McpServerConfig config;
    std::optional<std::string> advertised_name;
    std::variant<mcp::McpProbeSummary, std::string> result;
    std::uint64_t generation { 0 };
    bool operator==(TestEvidence const&) const = default;
};

namespace server_state {
// Registration's own outcome, where no later test says otherwise.
using server_evidence::Disabled;
using server_evidence::Failed;
using server_evidence::Live;
struct LiveLastTestFailed {
    std::uint64_t tools;
    std::string test_error;
    bool operator==(LiveLastTestFailed const&) const = default;
};
struct FailedLastTestPassed {
    std::string error;
    std::uint64_t test_tools;
    bool operator==(FailedLastTestPassed const&) const = default;
};
struct Reachable {
    std::uint64_t tools;
    bool operator==(Reachable const&) const = default;
};
struct Unverified {
    bool operator==(Unverified const&) const = default;
};
struct Unreachable {
    std::string error;
    bool operator==(Unreachable const&) const = default;
};
} // namespace server_state

// The state of one server from both kinds of evidence, in ranking order.
using ServerState = std::variant<server_state::Live, server_state::LiveLastTestFailed,
    server_state::FailedLastTestPassed, server_state::Reachable, server_state::Unverified, server_state::Failed,
    server_state::Unreachable, server_state::Disabled>;

// Evidence applies only while the server's configuration is the one it was recorded with.
struct McpEvidence {
    std::map<std::string, RuntimeEvidence> runtime;
    std::map<std::string, TestEvidence> tests;
    std::uint64_t generation { 0 };

    RuntimeEvidence const* runtime_for(std::string_view server, mcp::McpServerConfig const& config) const;
    TestEvidence const* test_for(std::string_view server, mcp::McpServerConfig const& config) const;
    // The runtime entry's advertised name when it applies and has one, else
    // the test entry's; none when the chosen name is blank.
    std::optional<std::string> advertised_for(std::string_view server, mcp::McpServerConfig const& config) const;
    ServerState server_state(std::string_view server, mcp::McpServerConfig const& config) const;
};

// The process's evidence, created empty on first use.
class EvidenceStore {
public:
    McpEvidence snapshot() const;
    // Raises the generation, stamps every entry with it, keeps a failed
    // server's last known advertised name and replaces the runtime map.
    void record_runtime(std::map<std::string, RuntimeEvidence> runtime);
    // Raises the generation and stores the test under the server's name.
    void record_test(std::string const& server, TestEvidence test);
    // Records the outcome of a probe of `config`: the summary, or the error's
    // root cause with the advertised name the store last knew.
    void record_probe(std::string const& server, mcp::McpServerConfig const& config,
        Result<mcp::McpProbeSummary> const& outcome);

private:
    mutable std::mutex m_mutex;
    McpEvidence m_evidence;
};

EvidenceStore& evidence_store();
McpEvidence evidence_snapshot();

// The display text of the innermost cause.
std::string error_root_cause(Error const& error);

// One row per configured server of the default mcp.json, from the evidence; never fails.
McpStatusReport probe_mcp_status();
McpStatusReport mcp_status_of(fs::path const& config_path, McpEvidence const& evidence);

// Probes one configured server of the default mcp.json under `limit` and
// records what it found (never when the server is not configured).
Result<mcp::McpProbeSummary> test_configured_server(std::string const& server, std::chrono::milliseconds limit);
Result<mcp::McpProbeSummary> test_configured_server_in(fs::path const& config_path, EvidenceStore& store,
    std::string const& server, std::chrono::milliseconds limit, llm::client::HttpTestOptions http_test = {});

} // namespace palavo::agent::tools
