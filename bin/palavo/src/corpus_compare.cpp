// `corpus compare`: two complete, like-for-like and independent profile
// measurements side by side. It refuses everything else and concludes nothing.
#include "corpus_internal.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/utf8.h>
#include <palavo/cli/output.h>

namespace palavo::cli {

namespace {

using Key = std::tuple<std::string, std::string, std::uint64_t>; // audio digest, reference digest, run

// Also used for differences, so values built for a delta may be negative.
struct Measure {
    double wer;
    double cer;
    double wall_seconds;
};

using MeasurementMap = std::map<Key, Measure>;

// Yields an unexpected error instead of a full Result, so functions with different result types
// can return it directly.
std::unexpected<Error> refused(std::string_view why) { return err(ErrorKind::invalid_argument, "comparison refused: {}", why); }

// Checks the report as a whole, before measurement_map looks at single rows: counts, schema,
// engine contract, unchanged inputs and human-only references.
Result<void> check_report(ProfileReport const& r)
{
    TRY(validate_execution_counts(r.requested_executions, r.successful_executions, r.failed_executions));
    std::uint64_t product = 0;
    // Guards the multiplication because a wrapped product could match the row count by chance.
    // With 3 recordings and 2 runs each, the report must hold exactly 6 rows.
    bool const overflow = __builtin_mul_overflow(r.distinct_recordings, r.requested_runs_per_recording, &product);
    if (r.schema != corpus_schema || r.engine_contract != corpus_engine_contract || r.rows.size() != r.requested_executions
        || !r.profile_observation_matches || !r.input_hashes_unchanged || r.reference_policy != "human"
        || r.requested_runs_per_recording == 0 || overflow || product != r.rows.size())
        return refused("incomplete or unsupported profile evidence");
    return {};
}

// Rejects NaN, infinities and negative numbers.
bool valid_number(double value) { return std::isfinite(value) && value >= 0; }

// Indexes the rows by audio, reference and run, then proves that each recording has its full set
// of runs. One bad row refuses the whole report; nothing is skipped.
Result<MeasurementMap> measurement_map(ProfileReport const& r)
{
    MeasurementMap out;
    for (auto const& row : r.rows) {
        if (row.status != "ok" || row.reference_kind != ReferenceKind::Human || !row.audio_hash_unchanged || !row.reference_hash_unchanged
            || !valid_number(row.wer) || !valid_number(row.cer) || !valid_number(row.wall_seconds) || row.run < 1
            || row.run > r.requested_runs_per_recording)
            return refused("invalid measurement row");
        // emplace leaves an existing entry alone and reports false, which exposes a repeated key
        // instead of overwriting the earlier measurement.
        if (!out.emplace(Key { row.audio_sha256, row.reference_sha256, row.run }, Measure { row.wer, row.cer, row.wall_seconds }).second)
            return refused("duplicate input/run identity");
    }
    std::map<std::string, std::pair<std::string, std::uint64_t>> per_audio; // reference digest, runs
    for (auto const& [key, measure] : out) {
        auto const& [audio, reference, run] = key;
        // The first row of a recording fixes its reference digest and starts the count at 0; later
        // rows must carry the same digest.
        auto [it, inserted] = per_audio.try_emplace(audio, reference, 0);
        if (it->second.first != reference)
            return refused("one recording has conflicting references");
        ++it->second.second;
    }
    if (per_audio.size() != r.distinct_recordings)
        return refused("incomplete repeated-run coverage");
    // Run numbers lie between 1 and the requested count and cannot repeat, so a matching count
    // means no run is missing. With 3 requested runs, a count of 3 can only be runs 1, 2 and 3.
    for (auto const& [audio, entry] : per_audio)
        if (entry.second != r.requested_runs_per_recording)
            return refused("incomplete repeated-run coverage");
    return out;
}

nlohmann::json side(Measure const& m)
{
    nlohmann::json out = nlohmann::json::object();
    out["cer"] = m.cer;
    out["wall_seconds"] = m.wall_seconds;
    out["wer"] = m.wer;
    return out;
}

// A corpus run writes its summary as "report.json" and one "profile-<token>.json"
// per profile beside it; only the latter are measurements. Handed the summary,
// say which files to compare instead of a missing field.
Result<ProfileReport> parse_profile_report(std::string_view text, fs::path const& path)
{
    // The original parse error is kept and returned unless the text is clearly a summary: a JSON
    // object that has "profile_status" but no "profile".
    auto parsed = read_profile_report(text);
    if (parsed)
        return parsed;
    auto document = json::parse_strict(text);
    if (!document || !document->is_object() || !document->contains("profile_status") || document->contains("profile"))
        return parsed;
    constexpr std::size_t listed_limit = 64;
    std::vector<std::string> beside;
    std::error_code ec;
    auto const folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // A listing error simply ends the loop, because the names serve only as a hint in the error
    // message. The limit applies before sorting, so in a larger folder the directory order decides
    // which 64 names appear.
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator() && beside.size() < listed_limit; it.increment(ec)) {
        auto const name = it->path().filename().string();
        if (name.starts_with("profile-") && name.ends_with(".json") && is_valid_utf8(name))
            beside.push_back((folder / name).string());
    }
    std::ranges::sort(beside);
    auto const found = beside.empty() ? std::string(" (none found)") : fmt::format(": {}", fmt::join(beside, ", "));
    return err(ErrorKind::invalid_argument,
        "{} is a corpus run's summary, not a profile report; compare the profile-<token>.json files beside it{}", path.string(), found);
}

} // namespace

// Works from cheap checks to detailed ones: read both files, reject equal bytes, parse, check each
// report, then require the same profile, bridge and measurement keys before any delta is computed.
Result<std::string> compare_profile_report_files(fs::path const& baseline_path, fs::path const& candidate_path)
{
    auto const baseline_text = TRY_CONTEXT(read_file_bounded(baseline_path, corpus_report_read_limit), "read baseline report");
    auto const candidate_text = TRY_CONTEXT(read_file_bounded(candidate_path, corpus_report_read_limit), "read candidate report");
    if (baseline_text == candidate_text)
        return refused("identical reports are not independent measurements");
    auto const baseline = TRY_CONTEXT(parse_profile_report(baseline_text, baseline_path), "parse baseline profile report");
    auto const candidate = TRY_CONTEXT(parse_profile_report(candidate_text, candidate_path), "parse candidate profile report");
    TRY(check_report(baseline));
    TRY(check_report(candidate));
    if (baseline.profile != candidate.profile || baseline.apple_stt_bridge != candidate.apple_stt_bridge)
        return refused("profile or Apple bridge artifact changed");
    auto const before = TRY(measurement_map(baseline));
    auto const after = TRY(measurement_map(candidate));
    // Both maps are sorted by key, so equal key sets line up position by position. The size test
    // must come first, since this form of std::equal would otherwise read past the end of a
    // shorter second map.
    if (before.size() != after.size() || !std::equal(before.begin(), before.end(), after.begin(), [](auto const& a, auto const& b) {
            return a.first == b.first;
        }))
        return refused("audio, reference hashes or repeated-run set changed");

    // nlohmann::json keeps object keys sorted: the output's keys are in byte order.
    nlohmann::json rows = nlohmann::json::array();
    for (auto const& [key, base] : before) {
        // Cannot throw, because the key sets were just found equal.
        auto const& cand = after.at(key);
        nlohmann::json row = nlohmann::json::object();
        row["audio_sha256"] = std::get<0>(key);
        row["reference_sha256"] = std::get<1>(key);
        row["run"] = std::get<2>(key);
        row["baseline"] = side(base);
        row["candidate"] = side(cand);
        // Candidate minus baseline, so a negative number means the candidate is lower: a WER going
        // from 0.10 to 0.08 gives about -0.02.
        row["delta"] = side({ cand.wer - base.wer, cand.cer - base.cer, cand.wall_seconds - base.wall_seconds });
        rows.push_back(std::move(row));
    }
    nlohmann::json out = nlohmann::json::object();
    out["baseline_commit"] = baseline.commit;
    // Hashes the same bytes that were parsed, so the digest belongs to the measured content even
    // if the file changes on disk meanwhile.
    out["baseline_report_sha256"] = sha256_hex(baseline_text);
    out["calibration_and_full_runtime_equivalence"] = "not_proven_by_profile_reports";
    out["candidate_commit"] = candidate.commit;
    out["candidate_report_sha256"] = sha256_hex(candidate_text);
    out["release_readiness"] = "not_proven";
    out["rows"] = std::move(rows);
    out["schema"] = "palavo-corpus-comparison/v1";
    out["scope"] = "observed_measurement_deltas_only";
    // The replace handler substitutes invalid UTF-8 in strings such as the commit; the default
    // handler would throw.
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Prints only after the whole comparison has succeeded, so a refusal leaves no partial output on
// stdout.
Result<void> run_compare(CorpusCompare const& args)
{
    auto const text = TRY(compare_profile_report_files(args.baseline, args.candidate));
    return write_stdout(text + "\n");
}

} // namespace palavo::cli
