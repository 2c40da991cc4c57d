// Ledger receipts with every field set, for the projected receipts' tests and benchmark.
#pragma once

#include <palavo/presentation/projected_receipts.h>

namespace palavo::presentation::testing {

// The session is fixed at take-1, the same id shaping() puts in its receipt, so both name one
// session.
inline ledger::OccurrenceIdentity occurrence(std::uint64_t start, std::uint64_t end, std::uint64_t epoch = 1)
{
    return { "take-1", epoch, start, end };
}

// The observation spans samples 0 to 16000 whatever range is passed; start and end go only into
// the slot target.
inline ledger::WordFinality finality(std::string surface, std::uint64_t start, std::uint64_t end)
{
    ledger::ObservationIdentity observation { ledger::ObservationProducer::Apple, 1, 0, occurrence(0, 16000) };
    ledger::WordFinality word;
    word.targets = { ledger::SlotTarget { observation, start, end } };
    word.selected.observation = observation;
    word.selected.surface = std::move(surface);
    // Copied from the word, so the selected hypothesis and the word name the same slot.
    word.selected.targets = word.targets;
    word.selected.complete = true;
    return word;
}

// Only the occurrence follows the argument. The ids are fixed text, so a receipt built for 16000
// to 32000 still reads 160-240 in them.
inline ledger::IncrementalShapingReceipt shaping(ledger::OccurrenceIdentity occurrence)
{
    ledger::IncrementalShapingReceipt receipt;
    receipt.receipt_id = "light-plus-incremental-take-1-160-240-4-5-0";
    receipt.session_id = "take-1";
    receipt.source_revision = 4;
    receipt.revision = 5;
    receipt.occurrence = std::move(occurrence);
    receipt.source_seal_receipt = "seal-occurrence-take-1-3-160-240";
    receipt.sentence_break_before = true;
    receipt.source_label = "hello palavo";
    receipt.left_context = "Earlier text.";
    receipt.left_context_sha256 = std::string(64, 'c');
    receipt.shaped_text = "Hello Palavo";
    return receipt;
}

inline ledger::AcousticSerial serial(ledger::OccurrenceIdentity occurrence)
{
    ledger::AcousticSerial serial;
    // The speech edges sit 8 samples inside the occurrence: 16000 to 32000 gives 16008 and 31992.
    // Both are read before the occurrence is moved from below.
    serial.vad_open_sample = occurrence.sample_start + 8;
    serial.vad_close_sample = occurrence.sample_end - 8;
    serial.digest = std::string(64, 'a');
    serial.occurrence = std::move(occurrence);
    serial.evidence_calibration_version = "v3@16000hz";
    serial.duration_ms = 1000.75;
    serial.energy_integral = 2.5;
    serial.mean_rms_dbfs = -41.2;
    serial.peak_dbfs = -6.1;
    return serial;
}

// A sealed, shaped occurrence with three final words.
inline ProjectedAcousticReceipt full_acoustic_receipt()
{
    auto const occ = occurrence(16000, 32000);
    ledger::LedgerSealReceipt seal;
    // The three ranges meet end to end and fill 16000 to 32000. The evidence strings below treat
    // pala and vo as one word, so three slots go with two evidence receipts.
    seal.word_finality = { finality("hello", 16000, 20000), finality("pala", 20000, 26000), finality("vo", 26000, 32000) };
    return ProjectedAcousticReceipt::from(serial(occ), &seal,
        AcousticReceiptCitations {
            .word_evidence_receipts = { "0:hello:" + std::string(64, 'a'), "1:palavo:" + std::string(64, 'a') },
            .layer_decision_receipts = { "apple-1-0-0", "whisper-2-0-1" },
            .seal_receipt = "seal-occurrence-take-1-1-16000-32000",
            .manual_edit_receipt = std::nullopt,
            .presentation_receipt = shaping(occ),
        });
}

} // namespace palavo::presentation::testing
