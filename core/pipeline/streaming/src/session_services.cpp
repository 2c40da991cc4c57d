#include <palavo/streaming/session_services.h>

namespace palavo::streaming {

std::string_view as_str(TerminalFinalityReason reason)
{
    switch (reason) {
    case TerminalFinalityReason::CoverageRefused:
        return "coverage_refused";
    case TerminalFinalityReason::TextRecoveryPending:
        return "text_recovery_pending";
    case TerminalFinalityReason::TerminalReceiptMissing:
        return "terminal_receipt_missing";
    }
    return "terminal_receipt_missing";
}

std::pair<RecorderLifecycleHandle, RecorderLifecycleReceiver> recorder_lifecycle_channel()
{
    auto [sender, receiver] = make_channel<RecorderLifecycleEvent>();
    return { RecorderLifecycleHandle(std::move(sender)), std::move(receiver) };
}

} // namespace palavo::streaming
