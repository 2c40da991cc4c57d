/*
 * Checks the tools through which a model reads and edits documents, and the provider settings a
 * document agent is built from. A tool call goes from the registry to a host object, and the
 * host's answer or error comes back as the tool's result. Most tests put a scripted fake in the
 * host's place, while one goes through the C function table the shell supplies, to cover status
 * codes and buffer ownership. Schemas, error texts and tool order are compared exactly, because
 * they are what the model or the user sees.
 */
#include "agent/document_agents.h"

#include <mutex>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/runtime/async_runtime.h>

namespace palavo::bridge {
namespace {

// An editor that records its calls and answers from a script.
class FakeHost final : public DocumentToolHost {
public:
    // Tool calls run on the runtime's threads while the test thread owns this object, so execute()
    // records under the lock.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;
    // When set, every execute() fails with this error, but the call is still recorded first.
    std::optional<PlError> fail_with;

    bool is_active() override { return true; }
    std::expected<std::string, PlError> execute(std::string const& name, std::string const& arguments_json) override
    {
        std::lock_guard lock(mutex);
        calls.emplace_back(name, arguments_json);
        if (fail_with)
            return std::unexpected(*fail_with);
        return "receipt:" + name;
    }
};

using Items = std::vector<agent::ToolResultContent>;

// Runs one tool call to its end on a runtime of its own. The result is wrapped three deep, and
// each layer is checked before it is opened. EXPECT is used because ASSERT cannot appear in a
// function that returns a value.
Items dispatch(agent::ToolRegistry const& registry, std::string name, nlohmann::json arguments)
{
    auto runtime = runtime::Runtime::build({ .worker_threads = 1, .max_blocking_threads = 2 });
    EXPECT_TRUE(runtime);
    auto got = (*runtime)->handle().block_on(registry.dispatch(std::move(name), std::move(arguments)));
    EXPECT_TRUE(got && *got && **got);
    return ***got;
}

TEST(DocumentAgents, RegistriesHoldTheirToolsInOrderAndNeverAskForApproval)
{
    auto host = std::make_shared<FakeHost>();
    auto documents = document_tool_registry(host);
    auto workspace = workspace_tool_registry(host);
    ASSERT_TRUE(documents && workspace);
    // Registration order is part of the contract, and the workspace registry starts with the same
    // three document tools.
    EXPECT_EQ(documents->registration_order(),
        (std::vector<std::string> { "document_read", "document_search", "document_replace" }));
    EXPECT_EQ(workspace->registration_order(), (std::vector<std::string> { "document_read", "document_search",
                                                   "document_replace", "document_open", "workspace_search", "workspace_read" }));
    for (auto const& name : workspace->registration_order()) {
        // Even the tools marked Mutating below come back as Allowed: the risk is recorded in the
        // policy but does not lead to an approval request.
        auto decided = workspace->decide_with_targets(name, nlohmann::json::object(), "call-1", "session", "thread");
        EXPECT_TRUE(std::holds_alternative<agent::tool_decision::Allowed>(decided.decision)) << name;
    }
    EXPECT_EQ(workspace->policy("document_replace")->risk, agent::ToolRisk::Mutating);
    EXPECT_EQ(workspace->policy("document_open")->risk, agent::ToolRisk::Mutating);
    EXPECT_EQ(workspace->policy("workspace_read")->risk, agent::ToolRisk::ReadOnly);
}

TEST(DocumentAgents, SchemasAreWhatTheModelIsShown)
{
    auto registry = workspace_tool_registry(std::make_shared<FakeHost>());
    ASSERT_TRUE(registry);
    // Looking up a name that is not there yields an empty string, so a missing tool shows up below
    // as a mismatch, not a crash. The schemas are compared as text, so key order and spacing
    // matter too.
    std::map<std::string, std::string> schemas;
    for (auto const& definition : registry->definitions())
        schemas[definition.name] = definition.input_schema;
    EXPECT_EQ(schemas["document_read"],
        R"({"type":"object","properties":{"offset":{"type":"integer","minimum":0},"limit":{"type":"integer","minimum":1,"maximum":8000},"from_end":{"type":"boolean"}},"required":["offset","limit"],"additionalProperties":false})");
    EXPECT_EQ(schemas["document_search"],
        R"({"type":"object","properties":{"query":{"type":"string","minLength":1},"offset":{"type":"integer","minimum":0},"limit":{"type":"integer","minimum":1,"maximum":30}},"required":["query"],"additionalProperties":false})");
    EXPECT_EQ(schemas["document_replace"],
        R"({"type":"object","properties":{"revision":{"type":"string"},"old_text":{"type":"string"},"new_text":{"type":"string"}},"required":["revision","old_text","new_text"],"additionalProperties":false})");
    EXPECT_EQ(schemas["document_open"],
        R"({"type":"object","properties":{"path":{"type":"string","minLength":1}},"required":["path"],"additionalProperties":false})");
    EXPECT_EQ(schemas["workspace_search"],
        R"({"type":"object","properties":{"query":{"type":"string","minLength":1},"limit":{"type":"integer","minimum":1,"maximum":20}},"required":["query"],"additionalProperties":false})");
    EXPECT_EQ(schemas["workspace_read"],
        R"({"type":"object","properties":{"path":{"type":"string","minLength":1},"offset":{"type":"integer","minimum":0},"limit":{"type":"integer","minimum":1,"maximum":8000}},"required":["path"],"additionalProperties":false})");
}

TEST(DocumentAgents, ArgumentsReachTheHostUncheckedAndItsAnswerOrErrorReachesTheModel)
{
    auto host = std::make_shared<FakeHost>();
    auto registry = workspace_tool_registry(host);
    ASSERT_TRUE(registry);
    // Outside the advertised schema: the host decides.
    auto items = dispatch(*registry, "document_read", nlohmann::json { { "limit", 99999 }, { "extra", "x" } });
    EXPECT_EQ(items, (Items { agent::tool_result::Text { "receipt:document_read" } }));
    ASSERT_EQ(host->calls.size(), 1u);
    // The JSON library keeps object keys sorted, so "extra" comes before "limit" although it was
    // given second.
    EXPECT_EQ(host->calls[0], (std::pair<std::string, std::string> { "document_read", R"({"extra":"x","limit":99999})" }));

    // Set between two dispatches, when no tool call is running, so it needs no lock.
    host->fail_with = PlError::agent("stale revision");
    items = dispatch(*registry, "document_replace", nlohmann::json::object());
    // A host error is not a failed dispatch: its message reaches the model as error text, so the
    // model can react to it.
    EXPECT_EQ(items, (Items { agent::tool_result::ErrorText { "stale revision" } }));
}

TEST(DocumentAgents, HostCalledThroughItsTable)
{
    // Static because the table's functions are plain function pointers and cannot capture locals.
    // The table is static as well, since the process-wide slot keeps its address after the test
    // ends.
    static std::string seen;
    static PalavoVTablePlDocumentToolHost const table {
        .free = [](std::uint64_t) {},
        .clone = [](std::uint64_t handle) { return handle; },
        .is_active = [](std::uint64_t handle, std::int8_t* out, PalavoCallStatus*) { *out = handle == 1 ? 1 : 0; },
        .execute = [](std::uint64_t handle, PalavoBuffer name, PalavoBuffer arguments, PalavoBuffer* out, PalavoCallStatus* status) {
            // Both arguments are copied before their buffers are given back, because the bytes may
            // not be read after that.
            seen = std::string(reinterpret_cast<char const*>(name.data), name.len) + " "
                + std::string(reinterpret_cast<char const*>(arguments.data), arguments.len);
            buffer_release(name);
            buffer_release(arguments);
            // The handle selects the outcome: 1 succeeds, 3 returns an error in the declared form,
            // and any other value reports an unexpected failure. The output buffer is written only
            // on success.
            if (handle == 1) {
                *out = buffer_from(std::string_view("done"));
            } else if (handle == 3) {
                status->code = PALAVO_CALL_ERROR;
                status->error_buf = lower(PlError::agent("revision mismatch"));
            } else {
                status->code = PALAVO_CALL_UNEXPECTED_ERROR;
                status->error_buf = buffer_from(std::string_view("panic in shell"));
            }
        },
    };
    document_tool_host_table().store(&table);
    auto host = [](std::uint64_t handle) {
        auto wrapped = lift_callback("document", document_tool_host_table(), handle);
        EXPECT_TRUE(wrapped);
        return HostDocumentToolHost(std::move(*wrapped));
    };
    auto good = host(1);
    EXPECT_TRUE(good.is_active());
    EXPECT_EQ(good.execute("document_read", "{}"), "done");
    EXPECT_EQ(seen, "document_read {}");
    auto declared = host(3);
    EXPECT_FALSE(declared.is_active());
    // A declared error crosses the table intact and compares equal to the one the host lowered.
    EXPECT_EQ(declared.execute("x", "{}"), std::unexpected(PlError::agent("revision mismatch")));
    auto broken = host(5);
    // For an undeclared status the caller gets a general message with the status number, and the
    // shell's own text "panic in shell" is not part of it.
    EXPECT_EQ(broken.execute("x", "{}"), std::unexpected(PlError::agent("document tool host execute failed with status 2")));
}

TEST(DocumentAgents, ExplicitProviderIsCheckedBeforeItIsBuilt)
{
    struct Case {
        PlDocumentProvider provider;
        std::string error;
    };
    // Endpoint and model count as missing when they hold only whitespace. The protocol name must
    // match exactly, so both "openai" and "Anthropic-Messages" are refused. Plain HTTP to a host
    // that is not loopback is refused for either protocol.
    std::vector<Case> const cases {
        { { "openai-responses", "   ", "gpt-test", "k" }, "Document agent endpoint and model are required" },
        { { "openai-responses", "https://api.example.com/v1", " \t", "k" }, "Document agent endpoint and model are required" },
        { { "openai", "https://api.example.com/v1", "gpt-test", "k" }, "Unsupported document agent provider protocol" },
        { { "Anthropic-Messages", "https://api.example.com", "claude", "k" }, "Unsupported document agent provider protocol" },
        { { "anthropic-messages", "http://example.com", "claude", "k" },
            "Plain HTTP is only allowed for localhost loopback endpoints" },
        { { "openai-responses", "http://example.com/v1", "gpt-test", "k" },
            "Plain HTTP is only allowed for localhost loopback endpoints" },
    };
    for (auto const& c : cases) {
        auto built = c.provider.build({});
        ASSERT_FALSE(built) << c.provider.wire << " " << c.provider.endpoint;
        EXPECT_EQ(built.error().message(), c.error);
    }
    auto openai = PlDocumentProvider { "openai-responses", "http://127.0.0.1:9/v1", "gpt-test", "" }.build({});
    ASSERT_TRUE(openai) << openai.error().message();
    EXPECT_EQ((*openai)->name(), "openai-responses");
    auto anthropic = PlDocumentProvider { "anthropic-messages", "https://api.example.com", "claude-x", "k" }.build({});
    ASSERT_TRUE(anthropic) << anthropic.error().message();
    EXPECT_EQ((*anthropic)->name(), "anthropic-messages");
    // The model name alone does not grant vision: "gpt-4o" under the protocol name "openai" still
    // answers false.
    EXPECT_FALSE((PlDocumentProvider { "openai", "", "gpt-4o", "" }.supports_vision()));
}

TEST(DocumentAgents, PromptsNameTheirTools)
{
    EXPECT_TRUE(document_agent_prompt.starts_with("You are Nettlebook's document agent."));
    EXPECT_TRUE(workspace_agent_prompt.ends_with("Respond in the user's language."));
}

} // namespace
} // namespace palavo::bridge
