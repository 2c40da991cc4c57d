/*
 * Runs single terminal formatting passes against scripted collaborators and checks which text is
 * delivered, what the document receives and what is logged. The fixture drives the coroutine to
 * completion on its own runtime: the scripted provider records the request and answers with a
 * fixed text, the scripted document takes the outcome, and the caller gets either the document's
 * projection or the committed "hello world". The fixture's fields act as switches that are read
 * while a pass runs, so a test sets them before it calls format. The last two tests need no
 * document; they check the status mapping and the choice and logging of the level.
 */
#include <palavo/take_stop/composer_turn_formatting.h>

#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/presentation/presentation_emitter.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

using namespace palavo;
using namespace palavo::controller;
using Status = llm::FormattingStatus;
using Kind = ArchivedFormatOutcome::Kind;

namespace {

// Each call builds a separate, mutable snapshot, so a test can change its policy or digest without
// touching another fixture. The TempDir object ends with this function, so the stored paths serve
// as values and not as files to open later.
std::shared_ptr<config::RuntimeSettingsSnapshot> test_snapshot()
{
    palavo::testing::TempDir dir;
    auto inputs = std::make_shared<config::CapturedRuntimeInputs>(calibration::SealedEnergyCalibration::load(dir / "energy.json"));
    inputs->settings_path = dir / "settings.json";
    inputs->energy_calibration_path = dir / "energy.json";
    return std::make_shared<config::RuntimeSettingsSnapshot>(config::runtime_snapshot_from_captured(inputs));
}

// The take's document: one terminal request, and a reducer that commits or refuses.
class ScriptedDocument final : public ComposerTurnDocument {
public:
    // The 4 is the source revision: it ends up in the provider key "take-0001-abcdef:revision:4"
    // and, plus one, in the committed revision 5.
    std::optional<presentation::TranscriptReducer::FormatterRequest> request { { "take-0001-abcdef", "hello world", 4 } };
    std::optional<presentation::UserRevisionRefusal> refusal;
    std::vector<presentation::FormatterOutcome> applied;

    std::optional<presentation::TranscriptReducer::FormatterRequest> terminal_formatter_request() override { return request; }
    std::expected<presentation::UserRevisionCommit, presentation::UserRevisionRefusal> apply_formatter_revision(std::string_view session_id,
        std::uint64_t source_revision, presentation::FormattingMode, presentation::FormatterOutcome const& outcome) override
    {
        // Recorded before the refusal check, so a refused outcome is counted here too.
        applied.push_back(outcome);
        if (refusal)
            return std::unexpected(*refusal);
        presentation::UserRevisionCommit commit;
        commit.session_id = std::string(session_id);
        commit.source_revision = source_revision;
        // The pass becomes the next revision: source 4 commits as 5, the number the first test
        // expects in the log.
        commit.revision = source_revision + 1;
        // A fixed string that agrees with the default request (4 to 5); it does not follow a
        // changed session or revision.
        commit.receipt.receipt_id = "formatter-take-0001-abcdef-4-5-0";
        commit.committed_text = outcome.text;
        return commit;
    }
    // Gives a projection only when the last recorded outcome was Applied. Refusals are not
    // considered, so after a refused Applied outcome this would still hand out the formatted text;
    // the refusal test therefore shows that the caller itself falls back to the committed text.
    std::optional<presentation::DerivedTranscriptProjection> delivery_projection(presentation::FormattingMode, std::string_view) override
    {
        if (applied.empty() || applied.back().kind != presentation::FormatterOutcome::Kind::Applied)
            return std::nullopt;
        presentation::DerivedTranscriptProjection projection;
        projection.rendered_text = applied.back().text;
        return projection;
    }
};

struct Fixture {
    std::unique_ptr<runtime::Runtime> runtime = std::move(*runtime::Runtime::build({ .worker_threads = 1 }));
    std::shared_ptr<ScriptedDocument> document = std::make_shared<ScriptedDocument>();
    // One entry per provider call, so an empty vector proves that no call was issued.
    std::vector<std::string> keys;
    std::vector<bool> had_executor;
    Status status { Status::Applied };
    std::optional<std::string> vez_unavailable;
    std::shared_ptr<config::RuntimeSettingsSnapshot> snapshot = test_snapshot();

    // The callbacks capture this and read the fields at call time, so a change between two format
    // calls takes effect. The fixture has to outlive the pass, which holds because format blocks
    // until the pass ends.
    ComposerTurnFormatting services()
    {
        return {
            [this](llm::FormatRequest const& request) -> boost::asio::awaitable<llm::AiFormatChannelsResult> {
                keys.push_back(request.turn_id);
                had_executor.push_back(request.max_executor != nullptr);
                // The text is the same for each status, so a Failed pass that delivers "hello
                // world" shows that the status, not a missing text, decided it.
                co_return llm::AiFormatChannelsResult { "Hello, world.", std::nullopt, status, std::nullopt };
            },
            [this](config::RuntimeSettingsSnapshot const&) { return vez_unavailable; },
            []() -> std::shared_ptr<llm::FormattingAgent> { return nullptr; },
        };
    }
    // Two results are nested: whether the runtime finished the coroutine, and whether the pass
    // itself succeeded. If either failed, the marker string makes the caller's comparison fail
    // instead of dereferencing an empty result.
    std::string format(std::shared_ptr<ComposerTurnDocument> doc)
    {
        auto handle = runtime->handle();
        auto text = handle.block_on(format_composer_turn_once(services(), std::move(doc), snapshot, "hello world"));
        EXPECT_TRUE(text && *text);
        return text && *text ? **text : std::string("<failed>");
    }
};

} // namespace

TEST(ComposerTurnFormatting, OnePassWithTheRequestKeyAndTheFormattedProjection)
{
    auto log = palavo::testing::log_capture("debug");
    Fixture f;
    f.snapshot->formatting_policy = config::FormattingPolicy::Smart;
    EXPECT_EQ(f.format(f.document), "Hello, world.");
    ASSERT_EQ(f.keys.size(), 1u);
    EXPECT_EQ(f.keys[0], "take-0001-abcdef:revision:4");
    // At the Smart level the request carries no max_executor.
    EXPECT_FALSE(f.had_executor[0]);
    ASSERT_EQ(f.document->applied.size(), 1u);
    EXPECT_EQ(log->count("Composer turn formatted once at terminal processing revision=5 receipt=formatter-take-0001-abcdef-4-5-0"), 1u);
}

TEST(ComposerTurnFormatting, CommittedTextStandsWheneverThePassCannotCount)
{
    auto log = palavo::testing::log_capture("debug");
    {
        // Nothing to format: no provider call at all.
        Fixture f;
        f.document->request.reset();
        EXPECT_EQ(f.format(f.document), "hello world");
        EXPECT_TRUE(f.keys.empty());
        EXPECT_EQ(log->take_count("Composer turn: nothing to format at terminal; no provider call issued"), 1u);
    }
    {
        Fixture f;
        EXPECT_EQ(f.format(nullptr), "hello world");
        EXPECT_EQ(log->take_count("Composer turn: no terminal transcript authority; delivering committed text"), 1u);
    }
    {
        // Level max without a Vez consultation: the reason is logged, no pass runs.
        Fixture f;
        f.snapshot->formatting_policy = config::FormattingPolicy::Vez;
        // A reason from the availability check ends the pass before the provider is called, and
        // its wording is passed on unchanged to the log line.
        f.vez_unavailable = "Vez uses the Agent model. No key";
        EXPECT_EQ(f.format(f.document), "hello world");
        EXPECT_TRUE(f.keys.empty());
        EXPECT_EQ(log->take_count("Vez consultation unavailable; preserving committed transcript error=Vez uses the Agent model. No key"), 1u);
        // With the reason cleared the check passes, but the agent callback still returns null.
        // That is a separate way to have no consultation, logged with its own message.
        f.vez_unavailable.reset();
        EXPECT_EQ(f.format(f.document), "hello world");
        EXPECT_TRUE(f.keys.empty());
        EXPECT_EQ(log->take_count("Vez consultation unavailable; preserving committed transcript error=no Vez consultation is selected"), 1u);
    }
    {
        // The document moved on: the reducer refuses and the formatted text is not delivered.
        Fixture f;
        f.document->refusal = presentation::UserRevisionRefusal::stale(6, 4);
        EXPECT_EQ(f.format(f.document), "hello world");
        // Unlike the cases above, the provider has already been called here; the refusal comes
        // afterwards, when the outcome is applied.
        EXPECT_EQ(f.keys.size(), 1u);
        EXPECT_EQ(log->take_count("Composer turn terminal formatting refused; committed text stands"), 1u);
    }
    {
        // A failed pass commits as failed and delivers the committed text.
        Fixture f;
        f.status = Status::Failed;
        EXPECT_EQ(f.format(f.document), "hello world");
        ASSERT_EQ(f.document->applied.size(), 1u);
        EXPECT_EQ(f.document->applied[0].kind, presentation::FormatterOutcome::Kind::GatewayFailed);
    }
}

TEST(ComposerTurnFormatting, ArchivedFormatOutcomeTable)
{
    // Text survives only with Applied, and only if it holds more than whitespace: " \n" counts as
    // Unchanged. The other statuses drop the "x" they were given, and Skipped turns into
    // Unavailable.
    struct Case {
        Status status;
        std::string text;
        ArchivedFormatOutcome expected;
    } const cases[] = {
        { Status::Applied, "Formatted.", { Kind::Applied, "Formatted." } },
        { Status::Applied, " \n", { Kind::Unchanged, {} } },
        { Status::Failed, "x", { Kind::Failed, {} } },
        { Status::Skipped, "x", { Kind::Unavailable, {} } },
        { Status::Unchanged, "x", { Kind::Unchanged, {} } },
    };
    for (auto const& c : cases) {
        auto outcome = ArchivedFormatOutcome::from_result(c.status, c.text);
        EXPECT_EQ(outcome, c.expected) << llm::debug_name(c.status);
    }
    std::pair<Kind, std::string_view> const names[] = { { Kind::Applied, "applied" }, { Kind::Failed, "failed" },
        { Kind::Unavailable, "unavailable" }, { Kind::Unchanged, "unchanged" } };
    for (auto const& [kind, name] : names)
        EXPECT_EQ((ArchivedFormatOutcome { kind, {} }.name()), name);
}

TEST(ComposerTurnFormatting, RevisionLevelAndItsLogLine)
{
    auto log = palavo::testing::log_capture("debug");
    auto owned = test_snapshot();
    auto& snapshot = *owned;
    snapshot.formatting_policy = config::FormattingPolicy::Smart;
    snapshot.digest = "abc123";
    snapshot.formatter.formatting_prompt.reset();
    // An explicit level wins over the snapshot, so Vez is chosen although the settings say Smart.
    // Without one, the snapshot's level is used, and source records which of the two applied.
    auto requested = formatter_revision_level(config::FormattingPolicy::Vez, snapshot);
    EXPECT_EQ(requested.level, config::FormattingPolicy::Vez);
    EXPECT_EQ(requested.source, "request");
    auto settings = formatter_revision_level(std::nullopt, snapshot);
    EXPECT_EQ(settings.level, config::FormattingPolicy::Smart);
    EXPECT_EQ(settings.source, "settings");
    // The prompt was reset above, which is why both prompt fields read "none", while the settings
    // hash is the snapshot's digest.
    log_formatter_revision({ "take-0001-abcdef", 4, 5, "formatter-take-0001-abcdef-4-5-0", settings }, snapshot);
    EXPECT_EQ(log->count("formatter revision committed session_id=take-0001-abcdef source_revision=4 revision=5 "
                         "provenance_receipt=formatter-take-0001-abcdef-4-5-0 format_level=smart source=settings "
                         "prompt_source=none prompt_sha256=none settings_sha256=abc123"),
        1u);
    // The key has to stay on a single line.
    EXPECT_EQ(formatter_request_key("s-1", 7).find('\n'), std::string::npos);
}
