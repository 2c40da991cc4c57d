// The exported quality and lexicon functions.
#include <palavo/ffi.h>

#include "export_calls.h"
#include "quality/quality.h"
#include "quality/vocabulary_ab.h"

using namespace palavo::bridge;

extern "C" {

PalavoBuffer palavo_quality_diff_spans(PalavoBuffer raw, PalavoBuffer edited, PalavoCallStatus* status)
{
    auto raw_text = lift_string_arg("raw", raw);
    auto edited_text = lift_string_arg("edited", edited);
    if (!raw_text) {
        raw_text.error().report(status);
        return {};
    }
    if (!edited_text) {
        edited_text.error().report(status);
        return {};
    }
    set_success(status);
    return lower(quality_diff_spans(*raw_text, *edited_text));
}

PalavoBuffer palavo_commit_overlay_quality_record(PalavoBuffer input, PalavoCallStatus* status)
{
    auto lifted = lift_arg<PlOverlayCorrectionInput>("input", input);
    if (!lifted) {
        lifted.error().report(status);
        return {};
    }
    return buffer_call(status, [&] { return commit_overlay_quality_record(*lifted); });
}

PalavoBuffer palavo_quality_teach_span(PalavoBuffer variant, PalavoBuffer canonical, PalavoBuffer kind, PalavoCallStatus* status)
{
    auto variant_text = lift_string_arg("variant", variant);
    auto canonical_text = lift_string_arg("canonical", canonical);
    auto kind_text = lift_string_arg("kind", kind);
    for (auto const* arg : { &variant_text, &canonical_text, &kind_text })
        if (!*arg) {
            arg->error().report(status);
            return {};
        }
    return buffer_call(status, [&] { return quality_teach_span(*variant_text, *canonical_text, *kind_text); });
}

PalavoBuffer palavo_lexicon_custom_entries(PalavoCallStatus* status)
{
    return buffer_call(status, [] { return lexicon_custom_entries(); });
}

PalavoBuffer palavo_quality_recent_listing(uint64_t limit, PalavoCallStatus* status)
{
    return buffer_call(status, [&] { return quality_recent_listing(limit); });
}

PalavoBuffer palavo_quality_rule_candidates(uint64_t min_occurrences, PalavoCallStatus* status)
{
    return buffer_call(status, [&] { return quality_rule_candidates(min_occurrences); });
}

PalavoBuffer palavo_quality_finalize_correction(PalavoBuffer correction_id, PalavoBuffer canonical, PalavoCallStatus* status)
{
    auto id = lift_string_arg("correction_id", correction_id);
    auto canonical_text = lift_string_arg("canonical", canonical);
    if (!id) {
        id.error().report(status);
        return {};
    }
    if (!canonical_text) {
        canonical_text.error().report(status);
        return {};
    }
    return buffer_call(status, [&] { return quality_finalize_correction(*id, *canonical_text); });
}

PalavoBuffer palavo_quality_teach_dictionary_from_store(PalavoCallStatus* status)
{
    return buffer_call(status, [] { return quality_teach_dictionary_from_store(); });
}

PalavoBuffer palavo_run_vocabulary_ab(uint32_t sample, PalavoCallStatus* status)
{
    return buffer_call(status, [&] { return run_vocabulary_ab(sample); });
}

} // extern "C"
