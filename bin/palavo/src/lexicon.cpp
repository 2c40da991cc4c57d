/*
 * Carries out the lexicon subcommands: the quality library does the work, and the handlers here
 * choose defaults and print the outcome. run_lexicon looks up the config directory once and picks
 * the handler from the type held in args.command. Library failures pass up through TRY before
 * anything is printed. The replay report goes to standard error, the other reports to standard
 * output.
 */
#include <palavo/cli/lexicon.h>

#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/text.h>
#include <palavo/cli/output.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/quality/lexicon_restore.h>
#include <palavo/quality/quality_record.h>

#include <fmt/format.h>

namespace palavo::cli {

namespace {

// curated counts a subset of rows; show subtracts the two to get the number from corrections, so
// every curated row must also be counted in rows.
struct LexiconCounts {
    std::size_t rows { 0 };
    std::size_t variants { 0 };
    std::size_t curated { 0 };
};

// Counts what parses; a missing, unreadable or damaged file counts as empty.
LexiconCounts count_lexicon(fs::path const& path)
{
    LexiconCounts counts;
    auto text = read_file_bounded(path, std::size_t { 16 } << 20, FollowLinks::yes);
    if (!text)
        return counts;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        // The last line may lack a newline. Without this test, npos + 1 would wrap to 0 and the
        // loop would read the same line forever.
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        if (is_blank(line))
            continue;
        // A line that does not parse is left out of all counts, and the lines after it are still
        // read.
        auto value = json::parse_strict(line, { .max_bytes = std::size_t { 1 } << 20 });
        if (!value)
            continue;
        ++counts.rows;
        if (value->is_object()) {
            if (auto found = value->find("mispronunciations"); found != value->end() && found->is_array())
                counts.variants += found->size();
            auto source = value->find("source");
            // Only the exact string "correction" marks a row as learned; a missing or non-string
            // source counts as curated. Sources "correction", "manual" and none give 3 rows, 2 of
            // them curated. The is_string test has to come first, since get_ref throws on another
            // type.
            if (source == value->end() || !source->is_string() || source->get_ref<std::string const&>() != "correction")
                ++counts.curated;
        } else {
            // A valid JSON line that is not an object still counts as a curated row, without
            // variants.
            ++counts.curated;
        }
    }
    return counts;
}

Result<void> show(fs::path const& config_dir)
{
    auto const path = quality::custom_lexicon_path(config_dir);
    auto counts = count_lexicon(path);
    std::string out;
    out += fmt::format("lexicon: {}\n", path.string());
    out += fmt::format("rows: {}  variants: {}\n", counts.rows, counts.variants);
    out += fmt::format("curated: {}  from corrections: {}\n", counts.curated, counts.rows - counts.curated);
    if (auto backup = quality::newest_recoverable_backup(config_dir))
        out += fmt::format("recoverable backup holds MORE rows than the live file: {}\nrun `palavo lexicon restore` to merge it back\n",
            backup->string());
    else
        out += "no backup holds more than the live file\n";
    return write_stdout(out);
}

Result<void> replay(fs::path const& config_dir, LexiconReplay const& args)
{
    // Without options, the quality log in the config directory is the input, and the output goes
    // to the config directory itself.
    auto corrections = args.corrections.value_or(quality::quality_log_path(config_dir));
    auto out_dir = args.out.value_or(config_dir);
    auto outcome = TRY(quality::run_lexicon_replay(config_dir, corrections, out_dir, args.apply));
    std::string out;
    out += fmt::format("replay: {} candidate pair(s), {} accepted{}\n", outcome.candidates.size(), outcome.accepted(),
        args.apply ? " and applied" : " (dry-run)");
    for (auto const& [verdict, count] : outcome.tally)
        out += fmt::format("  {}: {}\n", verdict, count);
    out += fmt::format("accepted: {}\n", outcome.accepted_path.string());
    out += fmt::format("review:   {}\n", outcome.review_path.string());
    out += fmt::format("rejected: {}\n", outcome.rejected_path.string());
    out += fmt::format("report:   {}\n", outcome.report_path.string());
    // write_stderr reports no failure, so once the library call has succeeded this command
    // succeeds too.
    write_stderr(out);
    return {};
}

Result<void> remove(fs::path const& config_dir, LexiconRemove const& args)
{
    // The view points into args, which outlives the call below.
    auto variant = args.variant ? std::optional<std::string_view>(*args.variant) : std::nullopt;
    auto outcome = TRY(quality::remove_from_custom_lexicon(config_dir, args.term, variant));
    std::string out = fmt::format("removed {} row(s) and {} variant(s); {} row(s) remain\n", outcome.rows_removed,
        outcome.variants_removed, outcome.rows_remaining);
    // The backup line appears only when the removal reports one.
    if (outcome.backup)
        out += fmt::format("backup: {}\n", outcome.backup->string());
    return write_stdout(out);
}

Result<void> restore(fs::path const& config_dir, LexiconRestore const& args)
{
    auto outcome = TRY(quality::restore_custom_lexicon_from_backup(config_dir, args.from, args.dry_run, args.gate_curated));
    // Tests the flag in the outcome, not the one in args. A dry run names the backup and returns
    // before the row counts.
    if (outcome.dry_run)
        return write_stdout(fmt::format("would restore from {}\nrun without --dry-run to merge it into the live lexicon\n",
            outcome.backup.string()));
    std::string out;
    out += fmt::format("restored from {}\n", outcome.backup.string());
    out += fmt::format("backup rows: {}  curated restored: {}  auto examined: {}  auto pairs accepted: {}\n",
        outcome.backup_rows, outcome.curated_rows, outcome.extractor_rows, outcome.admitted_pairs);
    out += fmt::format("live rows: {} -> {}  variants now: {}\n", outcome.live_rows_before, outcome.live_rows_after,
        outcome.variants_after);
    return write_stdout(out);
}

} // namespace

Result<void> run_lexicon(Lexicon const& args)
{
    auto const config_dir = config::config_dir();
    return std::visit(
        [&](auto const& command) -> Result<void> {
            using T = std::decay_t<decltype(command)>;
            // if constexpr compiles only the matching call for each type, as the handlers take
            // different arguments. The last branch takes whatever is left, so a new command type
            // needs its own branch above it.
            if constexpr (std::is_same_v<T, LexiconShow>)
                return show(config_dir);
            else if constexpr (std::is_same_v<T, LexiconReplay>)
                return replay(config_dir, command);
            else if constexpr (std::is_same_v<T, LexiconRemove>)
                return remove(config_dir, command);
            else
                return restore(config_dir, command);
        },
        args.command);
}

} // namespace palavo::cli
