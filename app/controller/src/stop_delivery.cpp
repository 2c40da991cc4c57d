/*
 * Takes the text of a finished take to its end state: a composer draft, a paste, an armed Paste
 * Here, the clipboard, or nothing beyond what is retained. Both deliver_stop_transcript entries
 * run hand_off, which claims the take, picks a route, does the desktop work on the blocking pool
 * and passes the outcome to finish_stop_delivery to be recorded and turned into a result. The
 * claim comes before any route, so one take is not handed off twice. A paste that is not possible
 * or does not land falls back to arming the text on the controller, so paste problems travel as
 * outcomes while errors mean that the worker failed or the text was merely retained.
 */
#include <palavo/controller/stop_delivery.h>

#include <palavo/base/enum_names.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/controller/delivery_route.h>
#include <palavo/controller/frozen_canvas.h>
#include <palavo/controller/recording_controller.h>
#include <palavo/os/accessibility.h>
#include <palavo/os/clipboard.h>
#include <palavo/os/selection.h>
#include <palavo/presentation/presentation_emitter.h>
#include <palavo/take_stop/composer_turn_formatting.h>
#include <palavo/take_stop/session_audio_retention.h>
#include <palavo/take_stop/terminal_settlement.h>

#include <fmt/format.h>

namespace palavo::controller {

namespace asio = boost::asio;
using presentation::TranscriptDelivery;

namespace {

constexpr std::string_view log_target = "palavo::delivery";
// Upper bound on the wait after activating the target application. Running out of time does not
// stop the paste by itself: execute_clipboard_paste logs the result of the wait and decides on a
// fresh frontmost reading.
constexpr std::chrono::milliseconds frontmost_wait { 250 };

std::string_view field_name(os::FocusedInputField field)
{
    switch (field) {
    case os::FocusedInputField::Text: return "text";
    case os::FocusedInputField::Secure: return "secure";
    case os::FocusedInputField::NotText: return "not_text";
    case os::FocusedInputField::Unobserved: break;
    }
    // Reached for Unobserved and for a value outside the enumeration. The cases have no default
    // label, so a compiler that warns about unhandled enumerators can point out a new one.
    return "unobserved";
}

// The view points into the caller's string, so the optional must outlive its use; within one log
// call it does.
std::string_view or_dash(std::optional<std::string> const& value) { return value ? std::string_view(*value) : std::string_view("-"); }

bool same_app(std::optional<std::string> const& a, std::optional<std::string> const& b)
{
    // A missing name matches nothing, not even another missing name. Case and surrounding blanks
    // are ignored: "Editor " and "editor" are the same application.
    return a && b && iequals_ascii(trim(*a), trim(*b));
}

FocusedFieldReader field_reader(RecordingController& controller)
{
    auto a11y = controller.deps().accessibility;
    // Holds its own copy of the accessibility handle and no reference to the controller. Without
    // accessibility the answer is Unobserved rather than NotText, since nothing was seen that
    // would rule out a text field.
    return [a11y] { return a11y ? os::focused_input_field(*a11y) : os::FocusedInputField::Unobserved; };
}

OverlayPasteResult armed_result(DeferredPayloadArm const& arm, std::optional<std::string> target, std::optional<std::string> frontmost)
{
    OverlayPasteResult result;
    // An arm that did not take becomes Noop, which disposition_of maps to Retained and
    // finish_stop_delivery then reports as an error.
    result.outcome = arm.armed ? OverlayPasteDelivery::DeferredInsertArmed : OverlayPasteDelivery::Noop;
    result.target_app_name = std::move(target);
    result.frontmost_app_name = std::move(frontmost);
    result.deferred_insert_shortcut = arm.shortcut_label;
    // Kept even when the arm succeeded: an armed result that also carries a failure is what
    // copy_unreachable_hold looks for.
    result.deferred_insert_failure = arm.unavailable_reason;
    return result;
}

std::string hold_message(std::string_view notice, OverlayPasteResult const& result)
{
    // Without a shortcut label there is no key to name, so the hint sends the user to Settings
    // instead.
    auto const hint = result.deferred_insert_shortcut ? fmt::format("Press {} in the target input to insert it.", *result.deferred_insert_shortcut)
                                                      : std::string("Choose a Deferred Paste shortcut in Settings.");
    return fmt::format("{} {}", notice, hint);
}

// The paste into a captured target, once the route and the preflight allowed
// it; a failed paste ("<what> failed; …" in the log) or a changed target arms
// Paste Here instead.
Result<OverlayPasteResult> paste_or_arm(RecordingController& controller, std::string_view text, std::string_view what,
    os::StopPasteTarget const& target, std::optional<std::string> const& target_app, std::optional<std::string> const& frontmost,
    config::Config const& config, bool allow_non_text)
{
    // Both handles are dereferenced unchecked here. The two callers test accessibility first, and
    // a new caller has to do the same.
    auto report = os::paste_to_stop_target(*controller.deps().desktop, *controller.deps().accessibility, text, target, allow_non_text,
        config.restore_clipboard, std::chrono::milliseconds(config.restore_clipboard_delay_ms));
    if (!report)
        log::warn(log_target, "{} failed; arming deferred insert error={}", what, report.error());
    // A changed target arms without the warning above, because the paste call itself did not fail.
    // Either way the function returns a value, so callers see the outcome and not the paste error.
    if (!report || report->target_changed)
        return armed_result(controller.arm_or_copy_deferred_payload(text, config), target_app, frontmost);
    return OverlayPasteResult { OverlayPasteDelivery::PasteRequested, target_app, frontmost, std::nullopt, std::nullopt };
}

// The frozen canvas's paste: straight into the target captured when the stop
// began; anything that keeps it from landing arms Paste Here.
Result<OverlayPasteResult> paste_into_stop_target(RecordingController& controller, std::string_view text, os::StopPasteTarget const& target,
    std::optional<std::string> target_app, config::Config const& config, bool allow_non_text)
{
    auto& desktop = *controller.deps().desktop;
    // Serves the result and its log line only. The captured target decides where this paste goes,
    // so no application is activated and no route is resolved again.
    auto const frontmost = os::nsworkspace_frontmost_app_name(desktop);
    auto const preflight = os::synthetic_paste_preflight(desktop);
    // Either permission is enough to try a paste, but the accessibility handle is required because
    // paste_or_arm dereferences it.
    if (!controller.deps().accessibility || !(preflight.post_events || preflight.accessibility)) {
        log::warn(log_target, "{}: could not execute the selected clipboard route; arming deferred insert cg_post_event_access={} ax_trusted={}",
            stop_paste_label, preflight.post_events, preflight.accessibility);
        return armed_result(controller.arm_or_copy_deferred_payload(text, config), target_app, frontmost);
    }
    return paste_or_arm(controller, text, stop_paste_label, target, target_app, frontmost, config, allow_non_text);
}

// A held text that Paste Here cannot insert (its shortcut is off, not
// registered or taken) would exist only in the archive: it goes to the
// clipboard as well, where the user can paste it by hand.
Result<OverlayPasteResult> copy_unreachable_hold(RecordingController& controller, std::string_view text, Result<OverlayPasteResult> handed)
{
    // Passes everything through except a hold that is armed and yet has a reason why its shortcut
    // cannot fire. Errors, pastes and working holds are left as they are.
    if (!handed || handed->outcome != OverlayPasteDelivery::DeferredInsertArmed || !handed->deferred_insert_failure)
        return handed;
    if (auto copied = os::set_clipboard(*controller.deps().desktop, text); !copied) {
        log::warn(log_target, "Paste Here cannot insert the held text and copying it to the clipboard failed: {}", copied.error());
        // The outcome stays DeferredInsertArmed, so a failed copy is not reported to the user as
        // text on the clipboard.
        return handed;
    }
    log::info(log_target, "Paste Here cannot insert the held text ({}); copied it to the clipboard", *handed->deferred_insert_failure);
    // Only the outcome changes. The failure reason stays in the result, because hand_off quotes it
    // in the notification and finish_stop_delivery logs it.
    handed->outcome = OverlayPasteDelivery::CopiedToClipboard;
    return handed;
}

DeliveryIntent stop_intent(config::Config const& config, StopTakeFlags const& flags)
{
    // Tested first, so saving to notes wins over both flags. The save-only setting has no effect
    // here unless quick notes are enabled too.
    if (config.quick_notes_enabled && config.quick_notes_save_only)
        return DeliveryIntent::NotesOnly;
    // Assistive wins over formatting: a take with both flags set becomes AgentVoice, not
    // OrientFormat.
    if (flags.assistive)
        return DeliveryIntent::AgentVoice;
    if (flags.formatting)
        return DeliveryIntent::OrientFormat;
    return DeliveryIntent::OrientDictation;
}

std::string_view render_label(StopTakeFlags const& flags)
{
    // Same precedence as stop_intent, so a take with both flags is rendered as "assistive" and the
    // label agrees with the intent.
    if (flags.assistive)
        return "assistive";
    if (flags.formatting)
        return "format";
    return "dictation";
}

// Steps 3 to 9 of a stop hand-off; `stop_target` set for the frozen canvas.
asio::awaitable<Result<TranscriptDelivery>> hand_off(std::shared_ptr<RecordingController> controller, std::string text, StopTakeFlags flags,
    std::optional<os::StopPasteTarget> stop_target)
{
    // The shared pointer lives in the coroutine frame and keeps the controller alive across the
    // co_await below, which makes this reference valid to the end.
    auto& c = *controller;
    // One copy of the settings serves the whole hand-off, so routing, rendering and pasting agree
    // even if the user changes a setting meanwhile.
    auto const config = c.get_config();
    auto const trimmed = std::string(trim(text));
    // Blank text ends as Retained and as a success. It returns before the claim, so an empty
    // hand-off does not use up the take.
    if (trimmed.empty()) {
        c.record_delivery_disposition(TranscriptDelivery::Retained);
        co_return TranscriptDelivery::Retained;
    }
    auto const session = c.session_id.get();
    // The slot is tested and filled inside a single call to with. Splitting this into a read and a
    // later write would let two hand-offs of one take both go ahead.
    bool const claimed = c.delivery_claim.with([&](std::optional<std::string>& slot) {
        return claim_take_delivery(slot, session ? std::optional<std::string_view>(*session) : std::nullopt);
    });
    // No disposition is recorded for the refused hand-off, which leaves the one written by the
    // first hand-off in place.
    if (!claimed)
        co_return std::unexpected(Error(std::string(second_handoff_refusal)));

    // A composer turn ends here: it resolves no route and does not touch the desktop or the
    // clipboard.
    if (flags.composer_turn) {
        auto rendered = c.delivery_tagger->render(trimmed, config, "agent");
        // Prefers the retainable form of the session id, falls back to the id as it stands, and is
        // empty when there is no session.
        std::string const id = session ? std::string(retainable_session_id(*session).value_or(*session)) : std::string();
        c.pending_assistive_transcript.set(std::pair { id, std::move(rendered) });
        // Recorded after the draft is stored, so ComposerPending is not announced before there is
        // a draft to pick up.
        c.record_delivery_disposition(TranscriptDelivery::ComposerPending);
        log::info(log_target, "delivery_route: intent=agent_composer route=ComposerDraft seal_refused={} pending=true", flags.seal_refused);
        co_return TranscriptDelivery::ComposerPending;
    }

    auto const intent = stop_intent(config, flags);
    auto const target_app = c.trigger_app.get();
    PasteTarget target;
    bool const orient = intent == DeliveryIntent::OrientDictation || intent == DeliveryIntent::OrientFormat;
    // The desktop is observed only for the two Orient intents, and only while pasting is switched
    // on. In the other cases the route is resolved from a default PasteTarget.
    if (orient && config.paste_mode != config::PasteMode::Off)
        target = observe_paste_target(*c.deps().desktop, target_app, field_reader(c));
    DeliveryRouteInput input;
    input.has_text = true;
    input.terminal = target.terminal;
    input.field = target.field;
    // Judged on the trimmed transcript, before the tagger renders it.
    input.looks_executable = looks_executable(trimmed);
    input.paste_mode = config.paste_mode;
    auto const decision = resolve_delivery_route(intent, input);
    log::info(log_target, "{} seal_refused={} paste_target={}",
        format_delivery_route_line(intent, decision, target_app ? std::optional<std::string_view>(*target_app) : std::nullopt),
        flags.seal_refused, field_name(target.field));

    // These routes plan to leave the text where it is, so Retained is returned as a success. The
    // same disposition reached through finish_stop_delivery is an error, because there a delivery
    // was attempted.
    if (decision.route == DeliveryRoute::AgentComposer || decision.route == DeliveryRoute::ArchiveOnly) {
        c.record_delivery_disposition(TranscriptDelivery::Retained);
        co_return TranscriptDelivery::Retained;
    }

    auto rendered = c.delivery_tagger->render(trimmed, config, render_label(flags));
    bool const paste = decision.route == DeliveryRoute::ClipboardPaste;
    // A named body: a lambda temporary inside the co_await expression is not destroyed reliably.
    std::function<Result<OverlayPasteResult>()> body = [controller, rendered, target_app, config, flags, stop_target, paste] {
        // Three ways to hand over: a route other than ClipboardPaste arms the text at once, a
        // captured stop target is pasted into directly, and otherwise execute_clipboard_paste
        // finds the target by application name. The direct arm names Palavo as the frontmost
        // application without reading the desktop. The lambda owns copies of all it uses, since it
        // runs on a worker.
        Result<OverlayPasteResult> handed = !paste ? Result<OverlayPasteResult>(arm_overlay_text(*controller, rendered, target_app,
                                                         std::string(palavo_app_name), config))
            : stop_target ? paste_into_stop_target(*controller, rendered, *stop_target, target_app, config, flags.allow_non_text)
                          : execute_clipboard_paste(*controller, rendered, stop_paste_label, target_app, config, flags.allow_non_text,
                                FrontmostRead::Workspace);
        // Applied to all three ways, and still on the worker, so that the clipboard write happens
        // there too.
        return copy_unreachable_hold(*controller, rendered, std::move(handed));
    };
    // The step can block, for instance up to 250 ms while waiting for an application to come to
    // the front, so it must not run on the coroutine's own thread.
    auto handed = co_await on_blocking_pool(c, std::move(body));
    // Both notifications read the result and therefore come before it is moved away below. The
    // hold notice depends on the route decided at the stop: text armed because a paste failed is
    // announced only if that decision carries a notice.
    if (handed && handed->outcome == OverlayPasteDelivery::CopiedToClipboard)
        c.deps().desktop->notify("Palavo copied the transcript",
            fmt::format("It is on the clipboard: {}.", handed->deferred_insert_failure.value_or("Paste Here cannot insert it")));
    else if (auto notice = paste_hold_notice(decision); notice && handed && handed->outcome == OverlayPasteDelivery::DeferredInsertArmed)
        announce_paste_hold(*c.deps().desktop, hold_message(*notice, *handed));
    auto finished = finish_stop_delivery(c, std::move(handed), flags.seal_refused);
    // The presentation receives the text as rendered, together with the final disposition. An
    // error counts as Retained, which is also what finish_stop_delivery recorded on both of its
    // error paths.
    if (auto emitter = c.presentation.get())
        emitter->record_projection_delivery(rendered, finished ? *finished : TranscriptDelivery::Retained);
    co_return finished;
}

} // namespace

std::string_view as_str(OverlayPasteDelivery outcome)
{
    switch (outcome) {
    case OverlayPasteDelivery::PasteRequested: return "PasteRequested";
    case OverlayPasteDelivery::CopiedToClipboard: return "CopiedToClipboard";
    case OverlayPasteDelivery::AccessibilityPermissionNeeded: return "AccessibilityPermissionNeeded";
    case OverlayPasteDelivery::DeferredInsertArmed: return "DeferredInsertArmed";
    case OverlayPasteDelivery::Noop: break;
    }
    // Noop shares this return with any value outside the enumeration, so a log line gets a name in
    // every case.
    return "Noop";
}

TranscriptDelivery disposition_of(OverlayPasteDelivery outcome)
{
    // Only the first three outcomes put the text within the user's reach. A missing permission and
    // Noop both fall through to Retained, which finish_stop_delivery turns into a failure.
    switch (outcome) {
    case OverlayPasteDelivery::PasteRequested: return TranscriptDelivery::SinkAccepted;
    case OverlayPasteDelivery::CopiedToClipboard: return TranscriptDelivery::CopiedToClipboard;
    case OverlayPasteDelivery::DeferredInsertArmed: return TranscriptDelivery::DeferredInsertArmed;
    case OverlayPasteDelivery::AccessibilityPermissionNeeded:
    case OverlayPasteDelivery::Noop: break;
    }
    return TranscriptDelivery::Retained;
}

std::string_view delivery_log_label(TranscriptDelivery disposition)
{
    // In the order of the values.
    static constexpr std::string_view labels[] = { "unattempted", "composer_pending", "pasted", "retained", "copied", "deferred_insert" };
    // Six labels require DeferredInsertArmed to have the value 5. An enumerator inserted before it
    // breaks the build until a label is added; the order of the labels has to be kept by hand.
    static_assert(std::size(labels) == std::size_t(TranscriptDelivery::DeferredInsertArmed) + 1);
    return enum_name(labels, disposition, "retained");
}

Error stop_delivery_failure(Error const& cause)
{
    // Adds the common prefix to the message but keeps the kind of the cause, so callers can still
    // tell failures apart by kind.
    return Error(fmt::format("{}{}", handoff_failure_prefix, cause.to_string()), cause.kind());
}

OverlayPasteResult arm_overlay_text(RecordingController& controller, std::string_view text, std::optional<std::string> target_app,
    std::optional<std::string> frontmost_app, config::Config const& config)
{
    // Arms without trying to paste. Both application names are reported as the caller gives them.
    return armed_result(controller.arm_or_copy_deferred_payload(text, config), std::move(target_app), std::move(frontmost_app));
}

// Brings the target application to the front, captures its focused field, resolves the route again
// and pastes only if route, permissions and focus all allow it. Otherwise the text is armed, or
// left alone for ArchiveOnly. It can block while waiting, so it belongs on a worker.
Result<OverlayPasteResult> execute_clipboard_paste(RecordingController& controller, std::string_view text, std::string_view label,
    std::optional<std::string> target_app, config::Config const& config, bool allow_non_text, FrontmostRead frontmost_read)
{
    auto& desktop = *controller.deps().desktop;
    auto a11y = controller.deps().accessibility;
    // A blank name counts as no target. The paste may then go to whichever application other than
    // Palavo is in front.
    bool const has_target = target_app && !trim(*target_app).empty();
    bool focus_confirmed_by_wait = false;
    bool brought_to_front = false;
    // Palavo itself is not activated, and there is nothing to wait for.
    if (has_target && os::is_palavo_app(trim(*target_app))) {
        focus_confirmed_by_wait = true;
    } else if (has_target) {
        // Has to be read before the activation. Read afterwards, an application that was just
        // raised would look as if it had been in front all along, and its field would be captured
        // too early.
        bool const in_front = same_app(target_app, desktop.frontmost_app_name());
        if (os::activate_app_by_name(desktop, *target_app)) {
            focus_confirmed_by_wait = os::wait_for_frontmost_app(desktop, *target_app, frontmost_wait);
            brought_to_front = !in_front;
        }
    }

    // An application just brought to the front publishes its focused field a
    // moment later: its capture is the one that settles.
    os::StopPasteTarget captured;
    if (a11y)
        captured = brought_to_front ? os::StopPasteTarget::settled(desktop, *a11y) : os::StopPasteTarget::capture(*a11y);
    // Read after the capture, so that the check below compares the captured field with the
    // application in front at this later moment.
    auto const frontmost = frontmost_read == FrontmostRead::Workspace ? os::nsworkspace_frontmost_app_name(desktop)
                                                                      : os::current_frontmost_app_name(desktop);
    bool const observed_frontmost = same_app(target_app, frontmost);
    bool const external = frontmost && !trim(*frontmost).empty() && !os::is_palavo_app(trim(*frontmost));
    log::debug(log_target, "{}: paste target activation target={} frontmost={} focus_confirmed_by_wait={} target_observed_frontmost={} "
                           "frontmost_is_external={}",
        label, or_dash(target_app), or_dash(frontmost), focus_confirmed_by_wait, observed_frontmost, external);
    // With a target, that application must be in front; without one, any external application will
    // do. In both cases the captured field must belong to the application in front. For example,
    // with the target "Editor" and "Browser" in front the focus is not confirmed and the text is
    // armed; with no target the same "Browser" is acceptable if the capture matches it.
    bool const focus_confirmed
        = (has_target ? observed_frontmost : external) && frontmost && a11y && captured.matches_app_name(*a11y, *frontmost);
    auto const preflight = os::synthetic_paste_preflight(desktop);

    // The boundary decides again: the frontmost application may have changed since the stop.
    auto const boundary = observe_paste_target(desktop, frontmost ? std::optional<std::string_view>(*frontmost) : std::nullopt,
        field_reader(controller));
    DeliveryRouteInput input;
    // Tested again because the text comes from the caller as it is and may be blank here.
    input.has_text = !trim(text).empty();
    input.terminal = boundary.terminal;
    input.field = boundary.field;
    input.looks_executable = looks_executable(text);
    auto const decision = resolve_delivery_route(DeliveryIntent::OverlayInsert, input);
    log::info(log_target, "{}",
        format_delivery_route_line(DeliveryIntent::OverlayInsert, decision, target_app ? std::optional<std::string_view>(*target_app) : std::nullopt));

    // Captures by reference, so it must not outlive this call. Each path below runs it at most
    // once.
    auto arm = [&] { return armed_result(controller.arm_or_copy_deferred_payload(text, config), target_app, frontmost); };
    // Neither pastes nor arms. The Noop outcome tells the caller that the text went nowhere.
    if (decision.route == DeliveryRoute::ArchiveOnly)
        return OverlayPasteResult { OverlayPasteDelivery::Noop, target_app, frontmost, std::nullopt, std::nullopt };
    if (decision.route != DeliveryRoute::ClipboardPaste)
        return arm();
    // The route asked for a paste that cannot be carried out, hence the warning that the plain arm
    // above does not give. The accessibility test also guards the dereference in paste_or_arm.
    if (!(preflight.post_events || preflight.accessibility) || !focus_confirmed || !a11y) {
        log::warn(log_target,
            "{}: could not execute the selected clipboard route; arming deferred insert target_app={} frontmost_app={} cg_post_event_access={} "
            "ax_trusted={} focus_confirmed={}",
            label, or_dash(target_app), or_dash(frontmost), preflight.post_events, preflight.accessibility, focus_confirmed);
        return arm();
    }
    // The formatted label is a temporary that lives until the call has returned, so passing it as
    // a view is fine as long as paste_or_arm does not keep it.
    return paste_or_arm(controller, text, fmt::format("{}: paste", label), captured, target_app, frontmost, config, allow_non_text);
}

Result<TranscriptDelivery> finish_stop_delivery(RecordingController& controller, Result<OverlayPasteResult> handoff, bool seal_refused)
{
    // Each path records a disposition before it returns, so the controller's state is settled by
    // the time the caller sees the result.
    if (!handoff) {
        controller.record_delivery_disposition(TranscriptDelivery::Retained);
        log::warn(log_target, "stop-path delivery failed: {} seal_refused={}", handoff.error(), seal_refused);
        return std::unexpected(stop_delivery_failure(handoff.error()));
    }
    auto const disposition = disposition_of(handoff->outcome);
    controller.record_delivery_disposition(disposition);
    log::info(log_target, "stop-path delivery finished delivery={} target={} frontmost={} shortcut={} failure={} seal_refused={} disposition={}",
        as_str(handoff->outcome), or_dash(handoff->target_app_name), or_dash(handoff->frontmost_app_name),
        or_dash(handoff->deferred_insert_shortcut), or_dash(handoff->deferred_insert_failure), seal_refused, delivery_log_label(disposition));
    // A hand-off that ran without an error but left the text undelivered still fails the stop.
    // Noop, for example, becomes Retained here and returns an error built from retained_cause.
    if (disposition == TranscriptDelivery::Retained)
        return std::unexpected(stop_delivery_failure(Error(std::string(retained_cause))));
    return disposition;
}

asio::awaitable<Result<TranscriptDelivery>> deliver_stop_transcript(std::shared_ptr<RecordingController> controller, std::string text,
    StopTakeFlags flags)
{
    // No captured target: a paste goes through execute_clipboard_paste and the name of the trigger
    // application.
    co_return co_await hand_off(std::move(controller), std::move(text), flags, std::nullopt);
}

asio::awaitable<Result<TranscriptDelivery>> deliver_stop_transcript_with_sink(std::shared_ptr<RecordingController> controller, std::string text,
    StopTakeFlags flags, os::StopPasteTarget stop_target)
{
    // With a captured target a paste skips the activation and the second route decision, and goes
    // through paste_into_stop_target.
    co_return co_await hand_off(std::move(controller), std::move(text), flags, std::move(stop_target));
}

std::string select_paste_projection(RecordingController& controller, std::string settled)
{
    auto const snapshot = controller.runtime_settings_arc();
    // Missing settings count as Off, which returns just below. That makes the later use of
    // snapshot without a null test valid.
    auto const level = snapshot ? snapshot->formatting_policy : config::FormattingPolicy::Off;
    auto emitter = controller.presentation.get();
    if (level == config::FormattingPolicy::Off || !emitter || emitter->literal_delivery())
        return settled;
    auto const mode = formatting_mode(level);
    // Every policy that gets here except Vez first waits for projections, bounded by the
    // configured wait. Vez takes what is already there.
    if (level != config::FormattingPolicy::Vez)
        emitter->wait_for_occurrence_projections(mode, settled, snapshot->occurrence_projection_wait);
    auto projection = emitter->delivery_projection(mode, settled);
    // With no projection for this mode and text, the settled text is delivered, so the user gets
    // the words without formatting rather than nothing.
    if (!projection)
        return settled;
    // Only logged: the correction is still what gets delivered, though Smart was asked for.
    if (level == config::FormattingPolicy::Smart && projection->delivered_mode == "correction")
        log::info(log_target, "Smart unavailable — delivered Corrections status={} source_revision={} receipt={}", projection->status,
            projection->source_raw_revision, projection->receipt_id);
    return std::move(projection->rendered_text);
}

asio::awaitable<Result<OverlayPasteResult>> on_blocking_pool(RecordingController& controller, std::function<Result<OverlayPasteResult>()> step)
{
    // The job takes ownership of the step. A pool that refuses it and a job that cannot be joined
    // both become a "delivery worker failed" error, while the step's own result is passed on
    // unchanged.
    auto job = controller.runtime().spawn_blocking(std::move(step));
    if (!job)
        co_return std::unexpected(Error(fmt::format("delivery worker failed: {}", job.error().message)));
    auto joined = co_await job->join();
    if (!joined)
        co_return std::unexpected(Error(fmt::format("delivery worker failed: {}", joined.error().text)));
    co_return std::move(*joined);
}

StopDeliverySteps StopDeliverySteps::delivering()
{
    StopDeliverySteps steps;
    // The controller:: prefix is required: inside this class the bare name would find the member
    // of the same name instead of the free function.
    steps.begin_stop_paste = [](std::shared_ptr<RecordingController> controller) { return controller::begin_stop_paste(std::move(controller)); };
    steps.deliver_frozen_canvas_at_stop = [](std::shared_ptr<RecordingController> controller, std::shared_ptr<StopCanvasRequest> request,
                                              streaming::ClosedTake& closed, StopTakeFlags flags) {
        return controller::deliver_frozen_canvas_at_stop(std::move(controller), std::move(request), closed, flags);
    };
    steps.deliver_stop_transcript = [](std::shared_ptr<RecordingController> controller, std::string text,
                                        StopTakeFlags flags) -> asio::awaitable<Result<void>> {
        // Drops the disposition and keeps success or error, since this step's signature has no
        // place for it.
        auto delivered = co_await controller::deliver_stop_transcript(std::move(controller), std::move(text), flags);
        if (!delivered)
            co_return std::unexpected(std::move(delivered).error());
        co_return Result<void> {};
    };
    steps.select_paste_projection = [](RecordingController& controller, std::string settled) {
        return controller::select_paste_projection(controller, std::move(settled));
    };
    steps.link_live_archive = [](std::shared_ptr<RecordingController> controller, std::optional<std::filesystem::path> archived,
                                  std::string session_id) {
        return controller::link_live_archive(std::move(controller), std::move(archived), std::move(session_id));
    };
    return steps;
}

asio::awaitable<void> link_live_archive(std::shared_ptr<RecordingController> controller, std::optional<std::filesystem::path> archived,
    std::string session_id)
{
    // Without an archived file or a session id there is nothing to link, and that is not an error.
    if (!archived || session_id.empty())
        co_return;
    std::string id = session_id;
    // Removes the nine characters of the suffix, so "abc:stopping" becomes "abc". The timeline
    // lookup, the mirror and the sync all use this plain id.
    if (id.ends_with(":stopping"))
        id.resize(id.size() - std::string_view(":stopping").size());
    auto emitter = controller->presentation.get();
    if (!emitter) {
        log::info(log_target, "archived take has no live document history to keep");
        co_return;
    }
    auto const timeline = emitter->document_timeline(id).second;
    // The mirror starts from the cursor just read. It is installed before the sync, which is
    // handed only the emitter and the id and not the mirror itself.
    controller->live_archive.install(LiveArchiveMirror(id, *archived, timeline.cursor));
    co_await controller->sync_live_archive(std::move(emitter), id);
}

} // namespace palavo::controller
