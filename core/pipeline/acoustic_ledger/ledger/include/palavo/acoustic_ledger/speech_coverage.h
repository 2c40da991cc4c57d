// Measured speech against word pins: which stretches of measured speech lie
// under the sample range of some word, and whether a committed slot may be
// retired in favour of the slots that replace it.
#pragma once

#include <string>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/words.h>
#include <palavo/energy/capture_energy.h>

namespace palavo::ledger {

// One covered piece of measured speech.
struct SpeechPinCoverage {
    OccurrenceIdentity speech; // the covered piece on the capture
    OccurrenceIdentity pin;    // the word range covering it
    OccurrenceIdentity owner;  // the occurrence holding the pin

    bool operator==(SpeechPinCoverage const&) const = default;
};

// The evidence used and every piece of its speech inside the range, each under a pin.
struct SpeechCoverage {
    energy::AcousticSpeechEvidence evidence;
    std::vector<SpeechPinCoverage> pieces;
};

// A regrouping of committed words accepted because the new words' pins cover
// every piece of measured speech under a group slot.
struct GroupSpeechCoverageReceipt {
    energy::AcousticAvailability evidence_status { energy::AcousticAvailability::not_observed() };
    energy::AcousticSpeechEvidence evidence;
    SlotOperationReceipt operation;
    std::vector<SpeechPinCoverage> coverage;
    std::string policy { "group-speech-coverage/v1" };

    bool operator==(GroupSpeechCoverageReceipt const&) const = default;
};

} // namespace palavo::ledger
