// The written form of the records and enumerations the shell reads, byte for
// byte, and the refusal of an enumeration index past the last value.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture_records.h"
#include "config/config_records.h"
#include "hotkeys/hotkey_records.h"
#include "overlay/overlay_records.h"
#include "wire_golden.h"

namespace palavo::bridge {
namespace {

using wire_goldens::golden;

// Builds a receipt with a second record nested in it, so that one golden covers integers,
// floating-point numbers, strings, lists, optional values and a nested record.
PlProjectedAcousticReceipt acoustic_receipt()
{
    // Neighbouring fields get different values where their types allow it, such as sample_start 3
    // and sample_end 4. If two of them were swapped in the written form, the bytes would change
    // and the golden would fail.
    PlProjectedPresentationReceipt shaping { .receipt_id = "r", .provenance = "p", .session_id = "s", .source_revision = 8,
        .revision = 9, .capture_epoch = 2, .sample_start = 3, .sample_end = 4, .source_seal_receipt = "seal",
        .sentence_break_before = true, .source_label = "L", .left_context = "x", .left_context_sha256 = "h", .shaped_text = "Hi" };
    // The energy is written as a double, so 0.5 takes eight bytes, 3fe0000000000000. The two
    // levels are floats of four bytes each: -20 is c1a00000 and -3 is c0400000. The manual edit
    // receipt is left empty while the presentation receipt is set, which puts an absent and a
    // present optional side by side.
    return { .acoustic_serial_version = 1, .acoustic_serial = "ab", .session_id = "s", .capture_epoch = 2, .sample_start = 3,
        .sample_end = 4, .duration_ms = 5, .energy_integral = 0.5, .mean_rms_dbfs = -20.0f, .peak_dbfs = -3.0f, .vad_open_sample = 6,
        .vad_close_sample = 7, .evidence_calibration_version = "c1", .word_evidence_receipts = { "w" },
        .layer_decision_receipts = { "l" }, .seal_receipt = "seal", .manual_edit_receipt = std::nullopt,
        .presentation_receipt = shaping };
}

// Reading back what was just written cannot reveal a format change made to the writer and the
// reader together. The fixed hex can: a field that is moved, widened or dropped, or an enumeration
// value that gets another number, fails here. Such a failure means the bytes the shell reads have
// changed too.
TEST(WireRecords, WrittenFormsAreTheGoldens)
{
    // Enumerations are covered both alone and inside records. The tray status holds four of them
    // around a single-byte flag, so Listening is written as 00000003 and the flag as 01. The paste
    // result alternates present and absent optional strings, where an absent one takes one zero
    // byte and no length.
    wire_goldens::expect_goldens({
             golden("acoustic receipt", acoustic_receipt(),
                 "0001000000026162000000017300000000000000020000000000000003000000000000000400000000000000053fe000"
                 "0000000000c1a00000c04000000000000000000006000000000000000700000002633100000001000000017700000001"
                 "000000016c01000000047365616c00010000000172000000017000000001730000000000000008000000000000000900"
                 "000000000000020000000000000003000000000000000401000000047365616c01000000014c00000001780000000168"
                 "000000024869"),
             golden("consultation presentation",
                 PlProjectedConsultationPresentation { .receipt_id = "r",
                     .consultation_id = "c",
                     .turn_id = "t",
                     .source_revision = 1,
                     .revision = 2,
                     .members = { { .session_id = "s",
                         .capture_epoch = 3,
                         .sample_start = 4,
                         .sample_end = 5,
                         .source_label = "L",
                         .seal_receipt = "seal" } },
                     .rendered_text = "Hi" },
                 "000000017200000001630000000174000000000000000100000000000000020000000100000001730000000000000003"
                 "00000000000000040000000000000005000000014c000000047365616c000000024869"),
             golden("compact projection",
                 PlCompactProjection { .session_id = "s",
                     .capture_epoch = 1,
                     .sequence = 2,
                     .text = "Hi",
                     .degraded = true,
                     .evidence = { { .sample_start = 3, .sample_end = 4, .text = "x", .reason = "why" } } },
                 "000000017300000000000000010000000000000002000000024869010000000100000000000000030000000000000004"
                 "000000017800000003776879"),
             golden("layer summary",
                 PlLayerSummary { .tail_patch_replacements = 1,
                     .lexicon_replacements = 2,
                     .inline_llm_replacements = 3,
                     .final_bam_replacements = 4,
                     .annotations_inserted = 5 },
                 "00000000000000010000000000000002000000000000000300000000000000040000000000000005"),
             golden("tray status",
                 PlTrayStatusPayload { .kind = PlTrayStatusKind::Listening,
                     .tone = PlTrayStatusTone::Active,
                     .indicator_mode = PlIndicatorMode::Toggle,
                     .assistive = true,
                     .voice = PlCursorVoice::Lagging,
                     .generation = 7 },
                 "00000003000000020000000201000000040000000000000007"),
             golden("delivery", PlTranscriptDelivery::CopiedToClipboard, "00000005"),
             golden("language", PlLanguage::English, "00000003"),
             golden("paste mode", PlPasteMode::Off, "00000003"),
             golden("lane", PlLlmLane::Assistive, "00000002"),
             golden("conditional stop", PlConditionalStop::Pending, "00000005"),
             golden("paste outcome", PlPasteOutcome::DeferredInsertArmed, "00000004"),
             golden("archive refusal", PlArchiveRefusal::MirrorFailed, "00000007"),
             golden("archived format outcome", PlArchivedFormatOutcome::Unavailable, "00000003"),
             golden("paste result",
                 PlPasteResult { .outcome = PlPasteOutcome::DeferredInsertArmed,
                     .target_app_name = "A",
                     .frontmost_app_name = std::nullopt,
                     .deferred_insert_shortcut = "K",
                     .deferred_insert_failure = std::nullopt },
                 "000000040100000001410001000000014b00"),
             golden("serving verdict", PlLastServingVerdict { "whisper", "local", "served", true },
                 "0000000777686973706572000000056c6f63616c010000000673657276656401"),
             golden("document history entry",
                 PlDocumentHistoryEntry { .revision = 7,
                     .rendered_text = "Hi",
                     .provenance = "user-edit",
                     .emitted_at = "2026-01-02T03:04:05Z" },
                 "000000000000000700000002486900000009757365722d6564697400000014323032362d30312d30325430333a30343a30355a"),
    });
}

// A number with no matching value has to come back as an error. Accepting it would give the caller
// an enumeration value that no switch expects. The goldens above cover valid indexes, so this test
// adds the other side of the range.
TEST(WireRecords, AnIndexPastTheLastValueIsRefused)
{
    // Four bytes with the most significant first, the same width the goldens use for an
    // enumeration, which read as 9. If one of the types below grows to include index 9, this value
    // has to be raised.
    std::vector<std::uint8_t> const nine { 0, 0, 0, 9 };
    // The full message is compared, so both the type name and the rejected number must be right.
    // The same four bytes serve for each type, and the name in the text shows which type refused
    // them.
    EXPECT_EQ(lift_bytes<PlTranscriptDelivery>(nine).error().message, "Invalid PlTranscriptDelivery enum value: 9");
    EXPECT_EQ(lift_bytes<PlCursorVoice>(nine).error().message, "Invalid PlCursorVoice enum value: 9");
    EXPECT_EQ(lift_bytes<PlLanguage>(nine).error().message, "Invalid PlLanguage enum value: 9");
    EXPECT_EQ(lift_bytes<PlPasteMode>(nine).error().message, "Invalid PlPasteMode enum value: 9");
    EXPECT_EQ(lift_bytes<PlLlmLane>(nine).error().message, "Invalid PlLlmLane enum value: 9");
}

} // namespace
} // namespace palavo::bridge
