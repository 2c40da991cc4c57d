/*
 * Rebuilds a tail-patch session receipt from the key=value text of a warning event. The text is
 * split into a field map, the required fields are checked, and the counters must balance before a
 * receipt is returned. A notice that fails a check yields no receipt rather than a partly filled
 * one.
 */
#include <palavo/production_replay/tail_patch_receipt_text.h>

#include <palavo/base/saturating.h>
#include <palavo/base/text.h>

#include <array>
#include <charconv>
#include <map>
#include <string>
#include <string_view>

#include <palavo/pipeline_contracts/reason_map.h>

namespace palavo::production_replay {

namespace {

// Accepts digits only, over the whole text: "12" gives 12, while "12x", "-1", an empty text and a
// value past 64 bits give nothing.
std::optional<std::uint64_t> strict_u64(std::optional<std::string_view> text)
{
    if (!text || text->empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc {} || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<streaming::TailPatchSessionReceipt> tail_patch_receipt_from_events(std::vector<pipeline::EngineEvent> const& events)
{
    pipeline::events::Warning const* notice = nullptr;
    // Walks from the newest event back, so the last receipt notice wins and earlier ones are not
    // tried, even if it fails to parse.
    for (auto it = events.rbegin(); it != events.rend() && !notice; ++it)
        if (auto const* warning = it->get_if<pipeline::events::Warning>(); warning && warning->code == "tail_patch_session_receipt")
            notice = warning;
    if (!notice)
        return std::nullopt;

    std::map<std::string, std::string, std::less<>> fields;
    // Each token splits at its first '=', so "a=b=c" stores "b=c" under "a". Tokens without '='
    // are skipped, and a repeated key keeps its last value.
    for (auto const token : split_ascii_whitespace(notice->message))
        if (auto eq = token.find('='); eq != std::string_view::npos)
            fields.insert_or_assign(std::string(token.substr(0, eq)), std::string(token.substr(eq + 1)));
    // The returned view points into the map, which must stay unchanged while views are in use.
    auto field = [&](std::string_view key) -> std::optional<std::string_view> {
        auto it = fields.find(key);
        return it == fields.end() ? std::nullopt : std::optional<std::string_view>(it->second);
    };

    streaming::TailPatchSessionReceipt receipt;
    auto const armed = field("armed");
    // A missing field equals neither word, so it is rejected here too.
    if (armed != "true" && armed != "false")
        return std::nullopt;
    receipt.armed = armed == "true";
    // Paired by index with the names below; both lists must keep the same order.
    std::array<std::uint64_t*, 5> const counters { &receipt.submitted, &receipt.applied, &receipt.skipped, &receipt.timed_out, &receipt.abandoned };
    std::array<std::string_view, 5> const names { "submitted", "applied", "skipped", "timed_out", "abandoned" };
    for (std::size_t i = 0; i < counters.size(); ++i) {
        auto value = strict_u64(field(names[i]));
        if (!value)
            return std::nullopt;
        *counters[i] = *value;
    }
    // Not one of the strict counters: this parse rejects nothing by itself, but its value counts
    // in the balance below.
    receipt.overcount = pipeline::parse_u64(field("overcount"));
    constexpr std::array<streaming::TailPatchDrainDisposition, 4> drains { streaming::TailPatchDrainDisposition::NotArmed,
        streaming::TailPatchDrainDisposition::Completed, streaming::TailPatchDrainDisposition::TimedOut,
        streaming::TailPatchDrainDisposition::Abandoned };
    auto const drain = field("drain");
    // Matches the spelling as_str gives; a missing or unknown drain matches none.
    auto const found = std::ranges::find_if(drains, [&](auto d) { return drain == streaming::as_str(d); });
    if (found == drains.end())
        return std::nullopt;
    receipt.drain = *found;
    // Outcomes must equal submissions plus the overcount: 3 applied, 1 skipped, 1 timed out and 1
    // abandoned make 6, which fits 5 submitted with an overcount of 1 but not of 0.
    auto const outcomes = saturating_add(saturating_add(saturating_add(receipt.applied, receipt.skipped), receipt.timed_out), receipt.abandoned);
    if (outcomes != saturating_add(receipt.submitted, receipt.overcount))
        return std::nullopt;

    // The presence of this one key, whatever its value, decides whether conservation is filled;
    // without it the receipt is still returned.
    if (field("observations_admitted")) {
        pipeline::SessionConservationReceipt c;
        c.session_counters = { pipeline::parse_u64(field("windows_admitted")), pipeline::parse_u64(field("windows_coalesced")),
            pipeline::parse_u64(field("windows_unresolved")) };
        c.first_covered_sample = pipeline::parse_optional_u64(field("first_covered_sample"));
        c.last_covered_sample = pipeline::parse_optional_u64(field("last_covered_sample"));
        c.transcript_seal_timestamp_ms = pipeline::parse_optional_u64(field("transcript_seal_timestamp_ms"));
        c.delivery_timestamp_ms = pipeline::parse_optional_u64(field("delivery_timestamp_ms"));
        c.revision = pipeline::parse_u64(field("observations_admitted"));
        c.committed_occurrences = pipeline::parse_u64(field("observations_delivered"));
        c.kept_visible = pipeline::parse_u64(field("observations_unanchored"));
        c.refusals = pipeline::decode_reason_map(field("observations_refused_by_reason"));
        c.session_reasons = pipeline::decode_reason_map(field("windows_refused_before_inference"));
        c.energy_lookups_without_voiced_hop = pipeline::parse_u64(field("energy_lookups_without_voiced_hop"));
        c.complete = true;
        receipt.conservation = std::move(c);
    }
    return receipt;
}

} // namespace palavo::production_replay
