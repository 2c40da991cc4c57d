/*
 * Carries out what the overlay asks for with a text: copy it, arm it for a later insert, paste it,
 * or send it to the agent. Each path trims the text, handles an empty one without delivering
 * anything, and renders the rest through the controller's delivery tagger. The agent paths share
 * one helper that sends through the assistive lane, and they report success as a bool, while the
 * other paths return a Result.
 */
#include <palavo/controller/overlay_actions.h>

#include <palavo/agent/providers/provider_factory.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/controller/assistive_lane.h>
#include <palavo/controller/delivery_route.h>
#include <palavo/controller/recording_controller.h>
#include <palavo/os/clipboard.h>

#include <fmt/format.h>

#include <chrono>

namespace palavo::controller {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "palavo::delivery";

// Only writes the route to the log; the decision does not gate the send. has_text is fixed to true
// because both callers have already returned on an empty transcript.
void log_agent_route()
{
    DeliveryRouteInput input;
    input.has_text = true;
    auto const decision = resolve_delivery_route(DeliveryIntent::OverlayToAgent, input);
    log::info(log_target, "{}", format_delivery_route_line(DeliveryIntent::OverlayToAgent, decision, std::nullopt));
}

// Takes the controller by reference, so the caller must keep it alive until this finishes; both
// callers hold a shared_ptr and await the call directly.
asio::awaitable<bool> send_through_lane(RecordingController& controller, std::shared_ptr<AssistiveLane> const& lane, std::string rendered)
{
    if (!lane) {
        log::warn(log_target, "assistive lane unavailable; transcript not sent");
        co_return false;
    }
    // Options and turn use the same settings snapshot, so a settings change in between cannot make
    // them disagree.
    auto snapshot = controller.runtime_settings_arc();
    auto options = agent::providers::agent_stream_options(*snapshot, 0, true);
    co_return co_await lane->send_turn(std::move(rendered), snapshot, std::move(options));
}

} // namespace

Result<void> copy_text_from_overlay(RecordingController& controller, std::string_view text)
{
    auto const trimmed = trim(text);
    // Nothing to copy counts as success, and the clipboard keeps what it had.
    if (trimmed.empty())
        return {};
    auto const rendered = controller.delivery_tagger->render(trimmed, controller.get_config(), std::nullopt);
    if (auto copied = os::set_clipboard(*controller.deps().desktop, rendered); !copied)
        return std::unexpected(std::move(copied.error()).context("Failed to copy overlay text"));
    return {};
}

Result<OverlayPasteResult> defer_text_from_overlay(RecordingController& controller, std::string_view text)
{
    auto const trimmed = trim(text);
    auto const config = controller.get_config();
    auto const target = controller.trigger_app.get();
    DeliveryRouteInput input;
    input.has_text = !trimmed.empty();
    input.paste_into_self = true;
    input.paste_mode = config::PasteMode::Off;
    auto const decision = resolve_delivery_route(DeliveryIntent::OverlayInsert, input);
    // Logged before the early return, so a text that is only archived still leaves a route line.
    log::info(log_target, "{}",
        format_delivery_route_line(DeliveryIntent::OverlayInsert, decision, target ? std::optional<std::string_view>(*target) : std::nullopt));
    if (decision.route == DeliveryRoute::ArchiveOnly)
        return OverlayPasteResult {};
    auto const rendered = controller.delivery_tagger->render(trimmed, config, std::nullopt);
    auto arm = controller.arm_or_copy_deferred_payload(rendered, config);
    OverlayPasteResult result;
    // A payload that could not be armed is a Noop outcome, not an error; the shortcut label and
    // the failure reason are passed on either way.
    result.outcome = arm.armed ? OverlayPasteDelivery::DeferredInsertArmed : OverlayPasteDelivery::Noop;
    result.target_app_name = target;
    result.frontmost_app_name = std::string(palavo_app_name);
    result.deferred_insert_shortcut = arm.shortcut_label;
    result.deferred_insert_failure = arm.unavailable_reason;
    return result;
}

// The arguments are taken by value because the coroutine frame must own them across the wait; a
// view of the caller's text could dangle.
asio::awaitable<Result<OverlayPasteResult>> paste_text_from_overlay(std::shared_ptr<RecordingController> controller, std::string text)
{
    auto const trimmed = std::string(trim(text));
    if (trimmed.empty())
        co_return OverlayPasteResult {};
    auto const config = controller->get_config();
    auto const target = controller->trigger_app.get();
    auto rendered = controller->delivery_tagger->render(trimmed, config, std::nullopt);
    // The step owns copies of all it needs, and its shared_ptr keeps the controller alive while
    // the paste runs on the blocking pool.
    std::function<Result<OverlayPasteResult>()> step = [controller, rendered, target, config] {
        return execute_clipboard_paste(*controller, rendered, overlay_paste_label, target, config, true, FrontmostRead::Current);
    };
    co_return co_await on_blocking_pool(*controller, std::move(step));
}

// Sends the current take's transcript to the agent. An empty transcript returns before the
// contexts are touched; after that they are used up even when the lane is null or the send fails.
// They are cleared ahead of the first co_await, so contexts set while this waits are not wiped by
// it.
asio::awaitable<bool> deliver_pending_assistive_transcript_with(std::shared_ptr<RecordingController> controller,
    std::shared_ptr<AssistiveLane> lane, std::string text)
{
    auto const trimmed = std::string(trim(text));
    if (trimmed.empty()) {
        log::info(log_target, "assistive delivery skipped: empty transcript");
        co_return false;
    }
    log_agent_route();
    // The take's contexts go with this send, whatever its outcome.
    (void)controller->assistive_context.exchange(std::nullopt);
    (void)controller->hold_context.exchange(std::nullopt);
    auto rendered = controller->delivery_tagger->render(trimmed, controller->get_config(), "agent");
    co_await controller->archive_context_bucket("assistive-delivery");
    bool const sent = co_await send_through_lane(*controller, lane, std::move(rendered));
    if (sent)
        log::info(log_target, "assistive delivery completed");
    else
        log::warn(log_target, "assistive delivery failed; the lane reported the outcome");
    co_return sent;
}

// Like the pending delivery, but for a transcript from the archive: it leaves the assistive and
// hold contexts alone and does not archive a context bucket, so a take in progress keeps its own.
asio::awaitable<bool> deliver_archived_transcript_to_agent_with(std::shared_ptr<RecordingController> controller,
    std::shared_ptr<AssistiveLane> lane, std::string text)
{
    auto const trimmed = std::string(trim(text));
    if (trimmed.empty()) {
        log::info(log_target, "archived transcript delivery skipped: empty transcript");
        co_return false;
    }
    log_agent_route();
    // The elapsed time covers rendering as well as the send and is logged only on success; a
    // steady clock keeps it right when the system time changes.
    auto const started = std::chrono::steady_clock::now();
    auto rendered = controller->delivery_tagger->render(trimmed, controller->get_config(), "agent");
    bool const sent = co_await send_through_lane(*controller, lane, std::move(rendered));
    if (sent)
        log::info(log_target, "archived transcript delivery completed elapsed={:.3}s",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    else
        log::warn(log_target, "archived transcript delivery failed; the lane reported the outcome");
    co_return sent;
}

} // namespace palavo::controller
