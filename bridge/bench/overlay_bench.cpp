// The overlay surface on the real controller and the fake desktop: an Insert
// into the latched editor (the clipboard restore runs on the fake clock, so
// no wait is measured), an Insert whose target never comes in front (the
// whole activation wait included), the channel roster over 9 bindings and 64
// follower leases, the version list of a take with 100 revisions, and one
// archived-transcript formatter pass around an instant formatter.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/agent_channel/binding.h>
#include <palavo/agent_channel/channels.h>
#include <palavo/base/time.h>
#include <palavo/controller/overlay_documents.h>
#include <palavo/os/stop_paste_target.h>
#include <palavo/os/testing/fake_accessibility.h>
#include <palavo/os/testing/fake_desktop.h>
#include <palavo/presentation/presentation_emitter.h>
#include <palavo/presentation/transcript_bus.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/state/archived_document.h>
#include <palavo/testing/testing.h>

#include "../tests/controller_deps.h"
#include "hotkeys/slots.h"
#include "overlay/agent_entries.h"
#include "overlay/overlay_ops.h"

namespace {

using namespace palavo;
using namespace palavo::bridge;
namespace fs = std::filesystem;
using nlohmann::json;

// A made-up process id, which ties the fake accessibility calls in in_front to one application.
constexpr std::int32_t editor_pid = 42;

// Reports both preflight conditions as met, so an insert goes on to the paste path being measured.
class PermittedDesktop final : public os::testing::FakeDesktop {
public:
    os::PastePreflight synthetic_paste_preflight() override { return { true, true }; }
};

// A coroutine of its own: a capturing lambda coroutine would outlive its captures.
boost::asio::awaitable<llm::AiFormatChannelsResult> instant_format(std::shared_ptr<std::atomic<int>> answers)
{
    // The counter makes each answer different, "Formatted text 1.", then "Formatted text 2.". The
    // coroutine owns its shared pointer to it, so the counter lives as long as the coroutine does.
    co_return llm::AiFormatChannelsResult { fmt::format("Formatted text {}.", ++*answers), std::nullopt, llm::FormattingStatus::Applied,
        std::nullopt };
}

// One process-wide controller on a temporary home, as the shell would have it.
struct Scene {
    palavo::testing::TempDir dir;
    palavo::testing::ScopedEnv home { "HOME", (dir.path() / "home").string() };
    palavo::testing::ScopedEnv data { "PALAVO_DATA_DIR", (dir.path() / "data").string() };
    palavo::testing::ScopedEnv audio { "PALAVO_AUDIO_HOST", "virtual" };
    std::shared_ptr<PermittedDesktop> desktop = std::make_shared<PermittedDesktop>();
    std::shared_ptr<os::testing::FakeAccessibility> a11y = std::make_shared<os::testing::FakeAccessibility>();
    std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);
    ControllerPtr controller;

    Scene()
    {
        fs::create_directories(dir.path() / "home");
        fs::create_directories(dir.path() / "data");
        os::install_shared_desktop(desktop);
        // Has to be installed before ensure_controller below, which builds the controller from
        // these dependencies. The factory refers to this scene, while the format callback holds
        // its own reference to the counter.
        set_controller_deps_factory([this] {
            auto d = bridge::testing::controller_deps(desktop, a11y, dir.path() / "data");
            d.composer_formatting.format = [answers = answers](llm::FormatRequest const&) { return instant_format(answers); };
            return d;
        });
        controller = ensure_controller(*shared_controller(), handle());
        in_front("Editor");
    }

    ~Scene()
    {
        controller.reset();
        set_controller_deps_factory({});
        (void)runtime::ApplicationRuntime::global().shutdown();
    }

    static runtime::RuntimeHandle handle() { return *runtime::ApplicationRuntime::global().handle(); }

    // Blocks the calling thread until the coroutine has finished on the global runtime, then
    // unwraps the outer layers of the result. A refusal by the operation itself stays inside T,
    // which is why callers still test what they get.
    template<typename T>
    T run(boost::asio::awaitable<T> body)
    {
        return std::move(**handle().block_on(std::move(body)));
    }

    // Puts the whole desktop into a known state, with the editor as the paste target in each case.
    // For "Browser" another application is in front and activation is refused, so the editor
    // cannot be brought forward. The accessibility side reports text focus in the editor either
    // way.
    void in_front(std::string app)
    {
        desktop->set_running_apps({ "Editor", "Browser" });
        desktop->set_frontmost(app);
        desktop->refuse_activation(app != "Editor");
        a11y->set_app(editor_pid, "Editor");
        a11y->set_frontmost(editor_pid);
        a11y->set_focus(editor_pid, os::testing::element("editor-body"), os::FocusedInputField::Text);
        controller->trigger_app.set("Editor");
    }
};

// Allocated once and never deleted. The benchmarks share the controller and its temporary home, so
// each must leave the scene as the next one expects it.
Scene& scene()
{
    static auto* s = new Scene();
    return *s;
}

// Pastes with `app` in front, each paste ending as `outcome` (else the run
// stops with `refusal`).
void paste_with_in_front(benchmark::State& state, std::string const& app, PlPasteOutcome outcome, char const* refusal)
{
    auto& s = scene();
    s.in_front(app);
    for (auto _ : state) {
        auto result = s.run(overlay::paste_text("hello there"));
        // Checked on every pass, so that a paste which took a different path stops the run and is
        // not reported as a timing.
        if (!result || result->outcome != outcome) {
            state.SkipWithError(refusal);
            break;
        }
        // An insert armed in this pass would otherwise still be pending when the next one starts.
        os::clear_deferred_insert();
    }
}

void BM_PasteTextIntoTheLatchedEditor(benchmark::State& state)
{
    paste_with_in_front(state, "Editor", PlPasteOutcome::PasteRequested, "not pasted");
}
BENCHMARK(BM_PasteTextIntoTheLatchedEditor)->Unit(benchmark::kMillisecond);

void BM_PasteTextTargetNeverInFront(benchmark::State& state)
{
    paste_with_in_front(state, "Browser", PlPasteOutcome::DeferredInsertArmed, "not armed");
    // The scene is shared, so the editor is put back in front for the benchmarks that follow.
    scene().in_front("Editor");
}
// Each pass sits through the full activation wait, so the count is fixed at a small number.
BENCHMARK(BM_PasteTextTargetNeverInFront)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ChannelRosterNineBindingsSixtyFourLeases(benchmark::State& state)
{
    auto& s = scene();
    // The controller's own bridge home under the scene's HOME: the channel
    // guard reads it while the controller runs, so it is never swapped under it.
    auto const home = s.dir.path() / "home" / ".palavo" / "agent-bridge";
    fs::create_directories(home / "leases");
    json bindings = json::object();
    // Digits 1 to 9 are bound to the sessions s1 to s9, which the leases below match in part.
    for (int digit = 1; digit <= 9; ++digit)
        bindings[std::to_string(digit)]
            = json { { "audience", fmt::format("Agent {}", digit) }, { "provider", "codex" }, { "provider_session_id", fmt::format("s{}", digit) } };
    palavo::testing::write_file(agent_channel::binding_path(home), json { { "schema", "qm.agent-audience-binding.v1" }, { "bindings", bindings } }.dump());
    // Heartbeats are written in seconds with a fraction: 1500 ms become 1.5. One reading serves
    // all 64 leases, so they are equally fresh when the loop starts.
    auto const now = static_cast<double>(unix_ms(std::chrono::system_clock::now())) / 1000.0;
    for (int i = 0; i < 64; ++i) {
        // Gives 64 distinct sessions. Index 0 yields s1 and 8 yields s9, the bound ones; 9 yields
        // s11 and 63 yields s71. Nine leases thus match a binding, and the other 55 are extra
        // entries for the roster to go through.
        auto const session = fmt::format("s{}", i % 9 + 1 + (i / 9) * 10);
        // The same id names the file and fills its lease_id field, so the two agree.
        auto const lease = agent_channel::lease_id_of("codex", session);
        palavo::testing::write_file(home / "leases" / (lease + ".json"),
            json { { "schema", "palavo.agent-bridge.lease.v1" }, { "active", true }, { "heartbeat_unix", now }, { "provider", "codex" },
                { "provider_session_id", session }, { "lease_id", lease }, { "codex", { { "thread_id", fmt::format("thread-{}", i) } } } }
                .dump());
    }
    for (auto _ : state) {
        auto rows = s.run(overlay::channel_roster_snapshot());
        // This scene gives ten rows for its nine bindings. Any other number means the files were
        // not read as intended, and the timing would be of something else.
        if (!rows || rows->size() != 10) {
            state.SkipWithError("roster rows");
            break;
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ChannelRosterNineBindingsSixtyFourLeases)->Unit(benchmark::kMillisecond);

void BM_DocumentVersionsOfAHundred(benchmark::State& state)
{
    auto& s = scene();
    std::string const take = "0f8fad5b-d9cb-469f-a165-70867728950e";
    auto bus = presentation::TranscriptBus::open_with_path(presentation::TranscriptSession { .session_id = take },
        s.dir.path() / "bus" / "transcript-events.jsonl");
    // The take runs through its whole course before it is edited: started, opened in the emitter
    // under the same id, ended as completed without a delivery attempt, and marked terminal in the
    // reducer.
    bus->publish_started();
    presentation::PresentationEmitter::Options options;
    options.buffer = std::make_shared<presentation::PresentationEmitter::TranscriptBuffer::element_type>();
    options.bus = bus;
    options.ledger = std::make_shared<ledger::SharedLedger>();
    options.runtime = Scene::handle();
    auto emitter = presentation::PresentationEmitter::create(std::move(options));
    emitter->on_capture_opened(take, 1);
    bus->publish_ended_with_delivery_text(presentation::TranscriptSessionEndReason::Completed, false,
        presentation::TranscriptDelivery::Unattempted, std::nullopt);
    emitter->with_reducer([](presentation::TranscriptReducer& r) { r.mark_capture_terminal(); });
    // The edits below go through the shared controller, so this take's emitter has to be in place
    // there first.
    s.controller->presentation.set(emitter);
    std::uint64_t revision = 0;
    // Stops on the number of versions listed, not on the number of edits made, so the measured
    // list has at least 100 entries however the versions before the first edit are counted.
    while (overlay::document_versions(take).versions.size() < 100) {
        auto commit = s.run(controller::apply_user_revision_from_overlay(s.controller,
            presentation::DocumentEditRequest { take, fmt::format("Revision {}.", revision + 1), revision,
                presentation::DocumentRevisionProvenance::UserEdit }));
        if (!commit) {
            state.SkipWithError("revision refused");
            return;
        }
        // Each request names the revision it builds on. The first names 0 and carries "Revision
        // 1."; the following ones name the revision that the previous commit returned.
        revision = commit->revision;
    }
    for (auto _ : state) {
        auto versions = overlay::document_versions(take);
        benchmark::DoNotOptimize(versions);
    }
    state.counters["versions"] = static_cast<double>(overlay::document_versions(take).versions.size());
    // Takes the emitter out again, so the shared controller does not keep this take for later
    // benchmarks.
    s.controller->presentation.set(nullptr);
}
BENCHMARK(BM_DocumentVersionsOfAHundred)->Unit(benchmark::kMicrosecond);

void BM_FormatArchivedTranscriptAroundAnInstantFormatter(benchmark::State& state)
{
    auto& s = scene();
    auto const day = s.dir.path() / "data" / "transcriptions" / "2026-12-16";
    fs::create_directories(day);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass formats a file of its own, 100000, 100001 and so on, because the pass before
        // has already applied a result to its transcript.
        auto const transcript = day / fmt::format("{}_bench-take_raw.txt", 100000 + n++);
        palavo::testing::write_file(transcript, "hello there friend, this is a transcript from history");
        // Formatting is asked for against a given head revision, so it is read from the file just
        // written. This happens with the timer paused, which leaves only the formatter pass in the
        // result.
        auto const head = state::read_archived_document(transcript).value().head_revision();
        state.ResumeTiming();
        auto formatted = s.run(overlay::format_archived_transcript(transcript.string(), head, config::FormattingPolicy::Correction));
        if (!formatted || formatted->outcome != PlArchivedFormatOutcome::Applied) {
            // A run can fail in two ways: the call succeeds with an outcome other than Applied, or
            // it returns an error. For an error the visitor uses the msg of the alternatives that
            // have one and the word "refused" for the rest.
            auto const why = formatted ? std::string("not applied")
                                       : std::visit(
                                           [](auto const& variant) -> std::string {
                                               // Decided at compile time for each alternative, so
                                               // those without a msg member still compile.
                                               if constexpr (requires { variant.msg; })
                                                   return variant.msg;
                                               return "refused";
                                           },
                                           formatted.error().value);
            state.SkipWithError(why.c_str());
            break;
        }
    }
}
BENCHMARK(BM_FormatArchivedTranscriptAroundAnInstantFormatter)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
