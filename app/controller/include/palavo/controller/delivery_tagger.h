// The renderer of every text that leaves the library (paste, copy, Paste
// Here, composer, agent): context markers stripped, typographic quotes, and
// the optional quality tag with the confidence facts the take's recognisers
// reported. It sits in the take's event-sink fan-out to collect those facts.
//
//   tagger->begin("dictation", "pl");
//   ... tagger->on_event(final) from the live pipeline ...
//   auto text = tagger->render(raw, config, std::nullopt);
//
// Threading: one mutex, taken by the pipeline's event thread (on_event) and
// by the delivery paths (render), each only for an update or a copy.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/config/runtime/config.h>
#include <palavo/pipeline_contracts/event_sink.h>

namespace palavo::controller {

class TranscriptDeliveryTagger final : public pipeline::EventSink {
public:
    // A new take: flags emptied, no segment seen.
    void begin(std::optional<std::string> mode_label, std::optional<std::string> language);
    // Keeps the facts of each finished utterance; every other event is ignored.
    void on_event(pipeline::EngineEvent const& event) override;
    // "agent": trimmed only. Otherwise markers stripped, quotes converted,
    // trimmed and, with tagging on, wrapped in the quality tag.
    std::string render(std::string_view text, config::Config const& config, std::optional<std::string_view> label) const;

    struct Facts {
        std::uint64_t segments { 0 };
        std::optional<float> mean_logprob;
        float speech_share { 0.0f };
        std::vector<pipeline::TranscriptionConfidenceFlag> flags;
        std::optional<std::string> mode_label;
        std::optional<std::string> language;
    };
    Facts facts() const;

private:
    mutable std::mutex m_mutex;
    Facts m_facts;
};

} // namespace palavo::controller
