// The canonical debug form that digests are taken over: one hand-written
// writer per type, fields in declaration order, so that a digest never
// depends on a library's formatting. Changing a writer changes every digest
// (the golden revision test guards against doing it by accident).
//
//   tuple   "(" a ", " b ")"
//   record  Name { field: value, … }   (a record without fields: Name)
//   enum    Variant, Variant(value), Variant { field: value }
//   string  "…" with \" \\ \t \r \n and \u{hex} for other control characters
//   float   shortest round-trip, ".0" when integral
//   option  None / Some(value);   list  [a, b]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/adjudication.h>
#include <palavo/acoustic_ledger/document_receipts.h>
#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/acoustic_ledger/word_confidence.h>
#include <palavo/presentation/transcript_types.h>

namespace palavo::presentation::debug_form {

using Out = std::string;

void put(Out& out, std::string const& value);
void put(Out& out, std::string_view value);
void put(Out& out, char const* value);
void put(Out& out, bool value);
void put(Out& out, std::uint64_t value);
void put(Out& out, std::uint32_t value);
void put(Out& out, std::uint16_t value);
void put(Out& out, std::int32_t value);
void put(Out& out, double value);
void put(Out& out, float value);

void put(Out& out, ledger::ObservationProducer value);
void put(Out& out, ledger::DocumentRevisionProvenance value);
void put(Out& out, ledger::WordConfidenceSource value);
void put(Out& out, ledger::AcousticEvidenceGap value);
void put(Out& out, ledger::SealCoverageStatus const& value);
void put(Out& out, ledger::OccurrenceIdentity const& value);
void put(Out& out, ledger::ObservationIdentity const& value);
void put(Out& out, ledger::TailSampleRange const& value);
void put(Out& out, ledger::TailRequestIdentity const& value);
void put(Out& out, ledger::WordConfidence const& value);
void put(Out& out, ledger::SourceWord const& value);
void put(Out& out, ledger::SlotTarget const& value);
void put(Out& out, ledger::WordHypothesis const& value);
void put(Out& out, ledger::WordTrial const& value);
void put(Out& out, ledger::WordTrialReceipt const& value);
void put(Out& out, ledger::WordFinality const& value);
void put(Out& out, ledger::SealCoverageReceipt const& value);
void put(Out& out, ledger::TranscriptComparisonReceipt const& value);
void put(Out& out, ledger::ConsultationPresentationMember const& value);
void put(Out& out, ledger::ConsultationPresentationReceipt const& value);
void put(Out& out, ledger::ManualDocumentRevisionReceipt const& value);
void put(Out& out, ledger::IncrementalShapingReceipt const& value);
void put(Out& out, ledger::UncertainSpan const& value);

void put(Out& out, WordConfidenceEvidence const& value);
void put(Out& out, TranscriptDocumentEntry const& value);
void put(Out& out, DirectObservation const& value);
void put(Out& out, DirectPublicationCapability const& value);
void put(Out& out, ReducerAction const& value);

template<typename T>
void put(Out& out, std::optional<T> const& value);
template<typename T>
void put(Out& out, std::vector<T> const& value);
template<typename A, typename B>
void put(Out& out, std::pair<A, B> const& value);
template<typename T, std::size_t N>
void put(Out& out, std::array<T, N> const& value);

template<typename T>
void put(Out& out, std::optional<T> const& value)
{
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    put(out, *value);
    out += ')';
}

template<typename T>
void put(Out& out, std::vector<T> const& value)
{
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0)
            out += ", ";
        put(out, value[i]);
    }
    out += ']';
}

template<typename T, std::size_t N>
void put(Out& out, std::array<T, N> const& value)
{
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0)
            out += ", ";
        put(out, static_cast<std::uint64_t>(value[i]));
    }
    out += ']';
}

template<typename A, typename B>
void put(Out& out, std::pair<A, B> const& value)
{
    out += '(';
    put(out, value.first);
    out += ", ";
    put(out, value.second);
    out += ')';
}

// Writes "Name { a: 1, b: 2 }" field by field; "Name" when no field is written.
class Record {
public:
    Record(Out& out, std::string_view name)
        : m_out(out)
    {
        m_out += name;
    }
    template<typename T>
    Record& field(std::string_view name, T const& value)
    {
        m_out += m_any ? ", " : " { ";
        m_any = true;
        m_out += name;
        m_out += ": ";
        put(m_out, value);
        return *this;
    }
    void close()
    {
        if (m_any)
            m_out += " }";
    }

private:
    Out& m_out;
    bool m_any { false };
};

// Appends "(" + each value's form joined by ", " + ")".
template<typename... T>
void tuple_into(Out& out, T const&... values)
{
    out += '(';
    bool first = true;
    ((out += first ? "" : ", ", first = false, put(out, values)), ...);
    out += ')';
}

template<typename... T>
std::string tuple(T const&... values)
{
    Out out;
    tuple_into(out, values...);
    return out;
}

} // namespace palavo::presentation::debug_form
