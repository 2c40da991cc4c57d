// The exported quality and lexicon functions.
#include <palavo/ffi.h>

#include "export_calls.h"
#include "quality/quality.h"
#include "quality/vocabulary_ab.h"

using namespace palavo::bridge;

extern "C" {

PalavoBuffer palavo_quality_diff_spans(PalavoBuffer raw, PalavoBuffer edited, PalavoCallStatus* status)
{
    // The lifted arguments follow the lambda in the order of its parameters. Both are strings, so
    // a swapped pair would compile and reverse the diff.
    return buffer_function(status, [](std::string const& raw_text, std::string const& edited_text) {
        return quality_diff_spans(raw_text, edited_text);
    }, lift_string_arg("raw", raw), lift_string_arg("edited", edited));
}

PalavoBuffer palavo_commit_overlay_quality_record(PalavoBuffer input, PalavoCallStatus* status)
{
    // The whole input arrives as one buffer and is lifted into a record before the lambda sees it.
    return buffer_function(status, [](PlOverlayCorrectionInput const& record) { return commit_overlay_quality_record(record); },
        lift_arg<PlOverlayCorrectionInput>("input", input));
}

PalavoBuffer palavo_quality_teach_span(PalavoBuffer variant, PalavoBuffer canonical, PalavoBuffer kind, PalavoCallStatus* status)
{
    // Three strings in a row: variant, canonical and kind must keep this order in the lambda and
    // in the lifted list.
    return buffer_function(status, [](std::string const& variant_text, std::string const& canonical_text, std::string const& kind_text) {
        return quality_teach_span(variant_text, canonical_text, kind_text);
    }, lift_string_arg("variant", variant), lift_string_arg("canonical", canonical), lift_string_arg("kind", kind));
}

PalavoBuffer palavo_lexicon_custom_entries(PalavoCallStatus* status)
{
    return buffer_call(status, [] { return lexicon_custom_entries(); });
}

PalavoBuffer palavo_quality_recent_listing(uint64_t limit, PalavoCallStatus* status)
{
    // With no buffer to lift, `buffer_call` is enough. The lambda holds `limit` by reference, so
    // it has to run before this function returns.
    return buffer_call(status, [&] { return quality_recent_listing(limit); });
}

PalavoBuffer palavo_quality_rule_candidates(uint64_t min_occurrences, PalavoCallStatus* status)
{
    return buffer_call(status, [&] { return quality_rule_candidates(min_occurrences); });
}

PalavoBuffer palavo_quality_finalize_correction(PalavoBuffer correction_id, PalavoBuffer canonical, PalavoCallStatus* status)
{
    // The name given to each lift is that of the exported parameter, not the lambda's shorter one.
    return buffer_function(status, [](std::string const& id, std::string const& canonical_text) {
        return quality_finalize_correction(id, canonical_text);
    }, lift_string_arg("correction_id", correction_id), lift_string_arg("canonical", canonical));
}

PalavoBuffer palavo_quality_teach_dictionary_from_store(PalavoCallStatus* status)
{
    return buffer_call(status, [] { return quality_teach_dictionary_from_store(); });
}

// Waits for the whole experiment, so it can hold the calling thread for a long time: the default
// deadline is 810 seconds for a sample of 2. A sample outside 2 to 100 is refused before anything
// starts.
PalavoBuffer palavo_run_vocabulary_ab(uint32_t sample, PalavoCallStatus* status)
{
    return buffer_call(status, [&] { return run_vocabulary_ab(sample); });
}

} // extern "C"
