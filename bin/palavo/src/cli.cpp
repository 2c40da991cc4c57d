// The whole command line of `palavo` declared for CLI11. Values are taken as
// text and checked by our own validators (decimal only, no sign, in range,
// UTF-8, exact enumeration names), then converted into the command records
// once the parse has succeeded.
#include <palavo/cli/cli.h>

#include <palavo/base/utf8.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>
#include <limits>
#include <memory>

namespace palavo::cli {

namespace {

// Digits are checked first, so a sign, a blank or an empty text gives nullopt before any
// conversion. Leading zeros pass: "007" is 7. The result depends on T: "4294967296" is refused for
// a 32-bit T and accepted for a 64-bit one.
template<typename T>
std::optional<T> decimal(std::string const& text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    T value {};
    // from_chars reports overflow through ec rather than wrapping, and end shows whether the whole
    // text was used. Both must hold before value is meaningful.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Like decimal, but one leading minus is allowed. "-" alone, "--5" and "+5" give nullopt, because
// what follows the optional minus must be one or more digits.
std::optional<std::int32_t> signed_decimal(std::string const& text)
{
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '-')
        digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int32_t value {};
    // The conversion reads text, minus included, and not the stripped digits. That keeps
    // -2147483648 reachable, whose magnitude alone would overflow an int32.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Makes the check that goes with decimal<T>. CLI11 takes an empty return as a pass and any other
// text as the error message. T has to be the type the setter later converts to, since the setter
// dereferences the result without looking.
template<typename T>
CLI::Validator unsigned_validator(std::string_view what)
{
    // The wording is copied into a std::string because the lambda lives as long as the option,
    // longer than the string_view passed in can be relied on. The empty second argument adds no
    // validator text to the help.
    return CLI::Validator(
        [what = std::string(what)](std::string& value) -> std::string {
            if (decimal<T>(value))
                return {};
            return "invalid value '" + value + "': expected " + what;
        },
        "");
}

// The check for options whose value is handled as text. Path options go without it, so that file
// names in other encodings still get through.
CLI::Validator utf8_validator()
{
    return CLI::Validator(
        [](std::string& value) -> std::string { return is_valid_utf8(value) ? std::string() : "invalid UTF-8 was found"; },
        "");
}

// Copies the names in table order into the form CLI::IsMember takes. The copy means the membership
// check does not depend on the table afterwards.
std::vector<std::string> names_of(std::vector<ValueName> const& values)
{
    std::vector<std::string> names;
    for (auto const& value : values)
        names.emplace_back(value.name);
    return names;
}

// Turns a name into an enumerator by its position: the name at index 2 becomes E(2). The table
// must therefore list the names in the order of the enumerators, which have to be numbered from 0
// without gaps. Reordering one without the other silently changes what a name means.
template<typename E>
E enum_at(std::vector<ValueName> const& values, std::string const& name)
{
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].name == name)
            return E(i);
    }
    // A name not in the table becomes the first enumerator. Options do not get this far with an
    // unknown name, because IsMember has refused it during the parse.
    return E(0);
}

// The two texts of a command: about is shown in every help, long_help is added only when the long
// form was asked for.
struct CommandText {
    std::string_view about;
    std::string_view long_help {};
};

// Builds the definition and remembers how to fill the records.
class Definition {
public:
    // The order matters here. CLI11 subcommands take over the help flag and the option defaults of
    // their parent when they are created, so both are set before build() adds the first command.
    Definition(std::string const& usage_name, bool long_help)
        : m_long_help(long_help)
        , m_root(std::string(program_about), usage_name)
    {
        m_root.set_version_flag("-V,--version", std::string(program_name) + " " + std::string(program_version), "Print version");
        m_root.set_help_flag("-h,--help", "Print help");
        // Giving a single-valued option twice is an error instead of the last one winning. Options
        // that may repeat override this with TakeAll where they are declared.
        m_root.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        build();
    }

    CLI::App& root() { return m_root; }
    // Runs the steps in the order the options were declared, not the order they were typed. Call
    // it only after a successful parse: the steps dereference conversions that the validators have
    // already proved possible. The steps of all commands run, not just those of the chosen one.
    void finish()
    {
        for (auto const& step : m_finish)
            step();
    }

    // One record per command, all present whichever command is chosen. The steps and flags hold
    // references into these members, so they must stay where they are for the life of the object.
    // A field whose option was not given keeps the value it was initialised with.
    Transcribe transcribe;
    WithdrawQueuedMessage withdraw;
    AppendEvent append_event;
    PrepareMigration prepare_migration;
    Compact compact;
    LexiconReplay lexicon_replay;
    LexiconRemove lexicon_remove;
    LexiconRestore lexicon_restore;
    McpEventKey mcp_event_key;
    Trace trace;
    ReportArgs report;
    DaemonArgs daemon;
    Proof proof;
    Compare compare;
    ReplayArgs replay;
    CorpusCompare corpus_compare;
    Census census;
    Run run;
    WorkerArgs worker;

private:
    // Adds a subcommand with its description fixed at this moment. Since m_long_help decides the
    // text, one Definition serves one command line. CLI11 keeps the description as its own string,
    // so the views in text need to last only for this call.
    CLI::App* command(CLI::App* parent, std::string const& name, CommandText text)
    {
        std::string description(text.about);
        if (m_long_help && !text.long_help.empty())
            description += "\n\n" + std::string(text.long_help);
        auto* app = parent->add_subcommand(name, description);
        return app;
    }

    void help_command(CLI::App* parent)
    {
        // Listed for help; its names are looked up before the parse.
        parent->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    }

private:

    // Gives an option its own string for the raw text. The returned reference stays valid while
    // more slots are added, because a deque does not move its elements when it grows at the end.
    std::string& text_slot() { return m_strings.emplace_back(); }

    // Unlike the valued options, a flag writes into its record during the parse and needs no
    // finish step.
    CLI::Option* flag(CLI::App* app, std::string const& name, bool& target, std::string const& help = {})
    {
        auto* option = app->add_flag(name, target, help);
        // Set on the flag itself so that a repeated flag is refused like a repeated option,
        // whatever policy CLI11 gives to flags by default.
        option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        return option;
    }

    // An option of one value, handed to `set` after the parse when given; the
    // caller adds its checks.
    CLI::Option* value(CLI::App* app, std::string const& name, std::string const& value_name, std::string const& help,
        std::function<void(std::string const&)> set)
    {
        // Both CLI11 and the finish step refer to this slot: the parse writes it and the step
        // reads it later.
        auto& slot = text_slot();
        auto* option = app->add_option(name, slot, help)->type_name(value_name);
        // The count check is what preserves defaults. Without it an option left out would pass an
        // empty string to set, and for a number the setter would then dereference an empty
        // optional.
        m_finish.push_back([option, &slot, set] {
            if (option->count() > 0)
                set(slot);
        });
        return option;
    }

    // The check runs during the parse, so malformed text ends as a usage error and set is not
    // reached.
    CLI::Option* text(CLI::App* app, std::string const& name, std::string const& value_name, std::string const& help,
        std::function<void(std::string const&)> set)
    {
        return value(app, name, value_name, help, std::move(set))->check(utf8_validator());
    }

    // Any bytes: a path need not be UTF-8.
    CLI::Option* path(CLI::App* app, std::string const& name, std::string const& value_name, std::string const& help,
        std::function<void(std::string const&)> set)
    {
        return value(app, name, value_name, help, std::move(set));
    }

    // A path option that collects its values in the order given. TakeAll replaces the general
    // refusal of repeats, so "--root a --root b" gives both.
    CLI::Option* paths(CLI::App* app, std::string const& name, std::string const& value_name, std::string const& help,
        std::vector<fs::path>& target)
    {
        auto& slot = m_lists.emplace_back();
        auto* option = app->add_option(name, slot, help)->type_name(value_name);
        option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        // There is no count check, so the target is replaced even when the option was not given
        // and then ends up empty. That also happens for commands that were not chosen.
        m_finish.push_back([&slot, &target] {
            target.assign(slot.begin(), slot.end());
        });
        return option;
    }

    // Check and conversion share one T, which is what makes the bare dereference in the setter
    // valid. The word passed as what only completes the message: "12x" gives "invalid value '12x':
    // expected an unsigned integer".
    template<typename T>
    CLI::Option* unsigned_option(CLI::App* app, std::string const& name, std::string const& value_name,
        std::string const& help, std::string_view what, std::function<void(T)> set)
    {
        return value(app, name, value_name, help, [set](std::string const& text) { set(*decimal<T>(text)); })
            ->check(unsigned_validator<T>(what));
    }

    // An unsigned option stored straight into a size_t. default_text is for the help only: when
    // the option is absent the target keeps its initial value, so the text and the initialiser in
    // the record have to be kept equal by hand.
    CLI::Option* size_option(CLI::App* app, std::string const& name, std::string const& value_name,
        std::string const& help, std::size_t& target, std::optional<std::string> default_text = std::nullopt)
    {
        auto* option = unsigned_option<std::size_t>(app, name, value_name, help, "an unsigned integer",
            [&target](std::size_t value) { target = value; });
        if (default_text)
            option->default_str(*default_text);
        return option;
    }

    // Appends one line per value, "  - name: help", or just the name when the value has no help of
    // its own. In the short form the option's help is returned unchanged.
    std::string enum_help(std::string const& help, std::vector<ValueName> const& values)
    {
        if (!m_long_help)
            return help;
        std::string out = help;
        out += "\n\nPossible values:";
        for (auto const& value : values) {
            out += "\n  - " + std::string(value.name);
            if (!value.help.empty())
                out += ": " + std::string(value.help);
        }
        return out;
    }

    // E is deduced from target, and nothing ties it to the table at compile time, so the caller
    // must pass the table that belongs to that enumeration. The finish step keeps a reference to
    // the table, which therefore has to outlive finish().
    template<typename E>
    CLI::Option* enum_option(CLI::App* app, std::string const& name, std::string const& value_name,
        std::string const& help, std::vector<ValueName> const& values, E& target, std::optional<std::string> default_text)
    {
        // IsMember is given no filter, so names match exactly, letter case included. Everything it
        // lets through is found by enum_at.
        auto* option = value(app, name, value_name, enum_help(help, values),
            [&values, &target](std::string const& text) { target = enum_at<E>(values, text); })
                           ->check(CLI::IsMember(names_of(values)));
        if (default_text)
            option->default_str(*default_text);
        return option;
    }

    void build();
    void build_transcribe();
    void build_bus();
    void build_lexicon();
    // `--input` and the output folder (under `out_names`) of a batch report run.
    void batch_paths(CLI::App* app, std::string const& out_names, std::optional<fs::path>& input, std::optional<fs::path>& out);
    void batch_options(CLI::App* app, BatchRunArgs& b);
    void build_report();
    void build_daemon();
    void build_teach();
    void build_replay();
    void build_corpus();

    // Read while the commands are being built, by everything that has a longer text to offer.
    // Changing it afterwards would have no effect.
    bool m_long_help;
    CLI::App m_root;
    // A deque on purpose. The options and the finish steps hold references to single elements, and
    // a vector would move its strings when it grows and leave those references dangling.
    std::deque<std::string> m_strings;
    // The same rule for options with several values: each has its own list, and the lists keep
    // their addresses while later ones are added.
    std::deque<std::vector<std::string>> m_lists;
    // The conversions put off until the parse has succeeded. A vector is enough here, since no one
    // refers to a step by address.
    std::vector<std::function<void()>> m_finish;
};

// The order of the calls is the order in which the commands are listed in the help. Every function
// called here adds to m_root and leaves its steps in m_finish.
void Definition::build()
{
    auto* mcp = command(&m_root, "mcp-event-key", { "Private inherited-FD exchange for scoped MCP signing keys (no stdout)" });
    // Goes through value() because the unsigned helpers would refuse a minus. The setter and the
    // check below use the same signed_decimal, so the dereference is covered. The check looks only
    // at form and 32-bit range; it does not test whether the descriptor is open.
    value(mcp, "--fd", "FD", "", [this](std::string const& text) { mcp_event_key.fd = *signed_decimal(text); })
        ->required()
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                return signed_decimal(value) ? std::string() : "invalid value '" + value + "': expected a 32-bit integer";
            },
            ""));

    auto* trace_app = command(&m_root, "trace", { "Inspect per-PCM-pin decision history (engine hypotheses are diagnostic)" });
    // A name without dashes makes this a positional argument. Its text is stored as given: telling
    // an ID from a file name is not done here.
    text(trace_app, "SESSION", "SESSION", "Session ID, or an explicit .trail.jsonl file for offline inspection",
        [this](std::string const& value) { trace.session = value; })
        ->required();
    text(trace_app, "--word", "WORD", "", [this](std::string const& value) { trace.word = value; });

    build_transcribe();
    build_bus();
    build_lexicon();
    build_report();
    build_daemon();
    build_teach();
    build_replay();
    build_corpus();
    help_command(&m_root);
}

// transcribe works on its own with files and also has subcommands, which sets it apart from the
// pure groups. Its subcommands have no records: they only set a field in the Transcribe record,
// which also takes their options.
void Definition::build_transcribe()
{
    auto* app = command(&m_root, "transcribe",
        { "Transcribe files or follow the app-owned live transcript bus",
            "stdout carries the payload and nothing else: transcript text in file mode, projection JSONL under --json. "
            "Headers, provenance and engine warnings go to stderr, so `... 2>/dev/null` needs no further filtering." });
    {
        // Files are gathered in a list of their own and copied after the parse, keeping their
        // order. CLI11 looks for subcommand names before positionals, so a file called live has to
        // be written as ./live.
        auto& slot = m_lists.emplace_back();
        app->add_option("FILES", slot, "Audio files to transcribe in order (omit when using `transcribe live`)")
            ->type_name("FILES")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        m_finish.push_back([&slot, this] { transcribe.files.assign(slot.begin(), slot.end()); });
    }
    text(app, "-l,--language", "LANGUAGE", "File language; live accepts it for compatibility but app settings own capture",
        [this](std::string const& value) { transcribe.language = value; });
    auto* apple = flag(app, "--apple", transcribe.apple, "Force Apple file recognition (no Whisper fallback; comparison lane)");
    auto* whisper = flag(app, "--whisper", transcribe.whisper, "Force the local Whisper file final-pass");
    // Giving both flags is a parse error in either order, so at most one of the two fields is true
    // when the record is handed out.
    apple->excludes(whisper);
    whisper->excludes(apple);
    flag(app, "--stream", transcribe.stream,
        "Print admitted segments after each decode window, without repeating the final text");
    flag(app, "--no-bus", transcribe.no_bus, "Print only; do not publish this verdict onto the transcript bus");
    flag(app, "--json", transcribe.json, "Live: raw projection JSONL for machine consumers instead of the human view");
    flag(app, "--raw", transcribe.raw, "Literal words: skip the Light+ sentence shaping (the app's Ctrl-hold lane)");
    // Three spellings of one option, all setting the same field. Because repeats are refused,
    // "--inspect --power" is an error and not a harmless double.
    flag(app, "--inspect,--sparkline,--power", transcribe.inspect,
        "Print the take truth under one time axis: segments, the 32 ms Silero row, log-mel energy, and PCM RMS/dBFS chart "
        "(stderr only)");
    flag(app, "--no-truth", transcribe.no_truth, "Do not write the <file>.truth.json observer sidecar beside the input");

    // -l/--language and --json may follow the word live or last: the
    // subcommands hand what they do not know to transcribe.
    auto* live = command(app, "live", { "Follow the app's transcript draft/seal bus; Ctrl-C closes the reader" });
    live->fallthrough();
    auto* last = command(app, "last",
        { "Print the last completed transcript from the bus; stdout carries the words and nothing else, so a shell "
          "widget can insert it verbatim" });
    last->fallthrough();
    // Runs for every command line, but parsed() is true only if the word was really entered. With
    // neither word the field keeps its initial value.
    m_finish.push_back([live, last, this] {
        if (live->parsed())
            transcribe.command = TranscribeSubcommand::Live;
        else if (last->parsed())
            transcribe.command = TranscribeSubcommand::Last;
    });
    // Adds help to the list in transcribe's own help. The words typed after it are resolved in
    // parse_command_line.
    help_command(app);
}

// Five subcommands, each of which has its own branch at the end of parse_command_line. A new one
// needs both its declaration here and a branch there.
void Definition::build_bus()
{
    auto* bus = command(&m_root, "bus",
        { "Inspect and compact the clean transcript bus",
            "The bus carries two records with opposite retention needs: the delivery transcript, which is small and worth "
            "keeping, and the acoustic evidence, which is ~93% of the bytes and is consumed within days. `compact` drops "
            "aged evidence and keeps every delivery row." });

    auto* withdraw_app = command(bus, "withdraw-queued-message",
        { "Withdraw one pending native Codex submission after its owned delivery is read" });
    // The socket is a path and may hold any bytes, while the two identifiers below must be UTF-8.
    // All three are required, so the record is complete whenever this command is handed out.
    path(withdraw_app, "--socket", "SOCKET", "", [this](std::string const& value) { withdraw.socket = value; })->required();
    text(withdraw_app, "--thread", "THREAD", "", [this](std::string const& value) { withdraw.thread = value; })->required();
    text(withdraw_app, "--submission", "SUBMISSION", "", [this](std::string const& value) { withdraw.submission = value; })
        ->required();

    auto* append = command(bus, "append-event",
        { "Append an owned written message, agent reply or playback receipt through the private journal" });
    path(append, "--bus", "BUS", "", [this](std::string const& value) { append_event.bus = value; })->required();

    // Has no options and so no record: an empty BusStatus is made when the command is chosen.
    command(bus, "status", { "Size, composition and span of the bus" });

    auto* prepare = command(bus, "prepare-migration",
        { "Plan an explicit historical source; --stage prepares isolated daily files" });
    path(prepare, "--source", "SOURCE", "", [this](std::string const& value) { prepare_migration.source = value; })
        ->required();
    path(prepare, "--out", "OUT", "", [this](std::string const& value) { prepare_migration.out = value; })->required();
    // The four flags are independent for the parser. No combination of them is refused here, so
    // the code that runs the command gets whatever was typed.
    flag(prepare, "--stage", prepare_migration.stage, "Explicitly read the chosen source and stage bounded calendar partitions");
    flag(prepare, "--compress", prepare_migration.compress,
        "Request verified ordinary filesystem-compressed copies during staging");
    flag(prepare, "--resume", prepare_migration.resume, "Verify and reuse a completed preparation; incomplete receipts refuse");
    flag(prepare, "--apply", prepare_migration.apply, "Reserved admission switch; refuses until runtime ownership is implemented");

    auto* compact_app = command(bus, "compact",
        { "Drop evidence rows older than the retention window",
            "Refuses while a session may be open, and discards its own work rather than overwrite rows appended during "
            "the rewrite." });
    // The 14 only appears in the help. Without the option compact.evidence_older_than keeps its
    // initial value. The range is that of 32 bits, and 0 is accepted by the check.
    unsigned_option<std::uint32_t>(compact_app, "--evidence-older-than", "EVIDENCE_OLDER_THAN", "Evidence retention in days",
        "an unsigned 32-bit integer", [this](std::uint32_t value) { compact.evidence_older_than = value; })
        ->default_str("14");
    flag(compact_app, "--dry-run", compact.dry_run, "Report what would be dropped without rewriting the bus");
    help_command(bus);
}

void Definition::build_lexicon()
{
    auto* lexicon = command(&m_root, "lexicon",
        { "Inspect, replay and recover the custom pronunciation lexicon",
            "The lexicon is a PRE-LLM variant→canonical substitution table. It is grown two ways: by hand, and by replaying "
            "human corrections through the extractor. Only the second needs adjudicating, which is what `replay` reports "
            "and `--apply` obeys." });
    command(lexicon, "show", { "Summarise the live lexicon: rows, variants, provenance, recoverable backups" });

    auto* replay_app = command(lexicon, "replay", { "Replay corrections through the extractor and the admission gate" });
    // The default named in the help is not filled in by the parser. If the option is absent the
    // field is left alone, so whoever reads the record has to work out the path.
    path(replay_app, "--corrections", "CORRECTIONS", "corrections.jsonl to replay (default: <config>/quality/corrections.jsonl)",
        [this](std::string const& value) { lexicon_replay.corrections = value; });
    path(replay_app, "--out", "OUT", "Where the three tier files and the report land (default: <config>)",
        [this](std::string const& value) { lexicon_replay.out = value; });
    flag(replay_app, "--apply", lexicon_replay.apply, "Write the accepted tier into the live lexicon; the others never land");

    auto* remove = command(lexicon, "remove",
        { "Remove a term, or one variant of it, from the live lexicon",
            "A lexicon that can only grow is a lexicon whose mistakes are permanent. A rotation backup is taken before the "
            "write." });
    // The term is required and the variant is not. Leaving out the variant is a meaningful choice,
    // as it widens the removal from one spelling to the whole row.
    text(remove, "TERM", "TERM", "Canonical term whose row to touch",
        [this](std::string const& value) { lexicon_remove.term = value; })
        ->required();
    text(remove, "--variant", "VARIANT", "Remove only this misheard spelling; without it the whole row goes",
        [this](std::string const& value) { lexicon_remove.variant = value; });

    auto* restore = command(lexicon, "restore",
        { "Merge a rotation backup back into the live lexicon",
            "Hand-curated rows return verbatim; rows the extractor wrote are re-adjudicated through the same gate `replay` "
            "uses. The merge is a union, so nothing the live file gained after the backup is lost." });
    path(restore, "--from", "FROM", "Backup to restore from (default: the richest recoverable one)",
        [this](std::string const& value) { lexicon_restore.from = value; });
    flag(restore, "--dry-run", lexicon_restore.dry_run, "Report what would change without writing the lexicon");
    // A flag has no CommandText, so its longer explanation is put together by hand. The string may
    // be local because CLI11 copies the description.
    std::string gate_help = "Also hold hand-written rows to the admission gate";
    if (m_long_help)
        gate_help += "\n\nHand-written does not mean correct: a curated row can list a term's own inflections as "
                     "mispronunciations (`Kraków <- Krakowa, Krakowie`), which rewrites correct speech and breaks the "
                     "sentence.";
    flag(restore, "--gate-curated", lexicon_restore.gate_curated, gate_help);
    help_command(lexicon);
}

// Shared by report and daemon. The option names for the output are passed in because they differ:
// report takes --out and --output, daemon takes only --out. The setters keep references to input
// and out, so both must be fields that live as long as the Definition.
void Definition::batch_paths(CLI::App* app, std::string const& out_names, std::optional<fs::path>& input, std::optional<fs::path>& out)
{
    path(app, "--input", "INPUT", "Input directory with date subfolders containing WAV+TXT pairs",
        [&input](std::string const& value) { input = value; });
    path(app, out_names, "OUT", "Output directory (default: ~/.palavo/reports/quality_<timestamp>)",
        [&out](std::string const& value) { out = value; });
}

// Also shared, which keeps these switches the same in both batch commands. The steps refer to b
// after this function has returned, so b must be part of a record held by the Definition. Changing
// a default here means changing the help text for both.
void Definition::batch_options(CLI::App* app, BatchRunArgs& b)
{
    text(app, "--date", "DATE", "Filter by date folder (e.g., 2026-01-17)", [&b](std::string const& value) { b.date = value; });
    size_option(app, "--limit", "LIMIT", "Limit to last N pairs (0 = no limit)", b.limit, "3");
    text(app, "--language", "LANGUAGE", "Force language (e.g., pl, en)", [&b](std::string const& value) { b.language = value; });
    flag(app, "--skip-cloud", b.skip_cloud, "Skip cloud reference transcription");
    size_option(app, "--cloud-concurrency", "CLOUD_CONCURRENCY", "Vez concurrent cloud STT requests (0 = unlimited)",
        b.cloud_concurrency, "0");
    flag(app, "--skip-formatting", b.skip_formatting, "Skip AI formatting");
    flag(app, "--debug", b.debug, "Show references immediately in HTML (debug mode)");
    flag(app, "--copy-audio", b.copy_audio, "Copy audio into report (instead of symlink)");
    flag(app, "--no-embeddings", b.no_embeddings, "Disable embedding gate for postprocess (faster, less strict)");
}

void Definition::build_report()
{
    auto* app = command(&m_root, "report", { "Batch quality report over a corpus of WAV+TXT pairs" });
    // The setters capture r by reference, which binds them to the report member itself and not to
    // this local name. They therefore stay valid after the function returns.
    auto& r = report;
    batch_paths(app, "--out,--output", r.input, r.out);
    auto* baseline = path(app, "--baseline-dir", "BASELINE_DIR",
        "Baseline archive directory of `*.truth.json` sidecars (requires `--candidate-dir`)",
        [&r](std::string const& value) { r.baseline_dir = value; });
    auto* candidate = path(app, "--candidate-dir", "CANDIDATE_DIR",
        "Fresh-run directory of `*.truth.json` sidecars (requires `--baseline-dir`)",
        [&r](std::string const& value) { r.candidate_dir = value; });
    // needs() works in one direction only, hence the two calls. With both, "--baseline-dir x"
    // alone and "--candidate-dir y" alone are refused, and the fields are either both given or
    // both left alone.
    baseline->needs(candidate);
    candidate->needs(baseline);
    batch_options(app, r.batch);
    // report and daemon each have a table of reference sources. The one passed here has to be the
    // one for the type of r.metrics_reference, since the name is converted by its position.
    enum_option(app, "--metrics-reference", "METRICS_REFERENCE", "Reference source for metrics (corpus .txt or cloud transcript)",
        report_reference_source_values(), r.metrics_reference, "corpus");
    flag(app, "--replay-corrections", r.replay_corrections,
        "Replay historical quality/corrections.jsonl through the current word-level lexicon extractor (dry-run table by "
        "default)");
    path(app, "--corrections-path", "CORRECTIONS_PATH",
        "Optional path to corrections.jsonl (default: $PALAVO_DATA_DIR/quality/corrections.jsonl)",
        [&r](std::string const& value) { r.corrections_path = value; });
    flag(app, "--apply", r.apply,
        "With --replay-corrections: upsert extracted pairs into lexicon.custom.jsonl (backs up existing file to "
        ".bak-replay-<ts> first)");
}

void Definition::build_daemon()
{
    auto* app = command(&m_root, "daemon", { "Self-improving quality loop: report, regression analysis, tuning" });
    auto& d = daemon;
    batch_paths(app, "--out", d.input, d.out);
    batch_options(app, d.batch);
    path(app, "--baseline", "BASELINE", "Baseline report.json or report directory to compare against",
        [&d](std::string const& value) { d.baseline = value; });
    path(app, "--history", "HISTORY", "History file path (default: ~/.palavo/reports/quality_history.jsonl)",
        [&d](std::string const& value) { d.history = value; });
    flag(app, "--apply", d.apply, "Apply updates to lexicon/prompts/env tuning");
    // The conversion result is ignored because the check below has already read the whole text as
    // a float by the time this step runs.
    value(app, "--regression-threshold", "REGRESSION_THRESHOLD", "Regression threshold (delta in WER/CER)",
        [&d](std::string const& text) { std::from_chars(text.data(), text.data() + text.size(), d.regression_threshold); })
        ->default_str("0.02")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                float parsed {};
                // Unlike the integer options this takes a minus and an exponent, so "-0.01" and
                // "2e-2" pass. from_chars ignores the locale: for "0,02" it stops at the comma,
                // end is short of the text's end and the value is refused.
                auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
                if (value.empty() || ec != std::errc {} || end != value.data() + value.size())
                    return "invalid value '" + value + "': expected a 32-bit float";
                return {};
            },
            ""));
    size_option(app, "--lexicon-max", "LEXICON_MAX", "Vez lexicon updates to add per run", d.lexicon_max, "50");
    size_option(app, "--lexicon-min-count", "LEXICON_MIN_COUNT",
        "Minimum occurrence count for lexicon suggestions (1 = include single occurrences)", d.lexicon_min_count, "2");
    flag(app, "--no-lexicon", d.no_lexicon, "Disable lexicon auto-updates");
    flag(app, "--no-gate", d.no_gate, "Disable gate threshold tuning");
    flag(app, "--no-prompt", d.no_prompt, "Disable prompt tuning updates");
    flag(app, "--no-embeddings-tuning", d.no_embeddings_tuning, "Disable embeddings tuning updates");
    enum_option(app, "--metrics-reference", "METRICS_REFERENCE", "Reference source for metrics (corpus .txt or cloud transcript)",
        daemon_reference_source_values(), d.metrics_reference, "corpus");
    enum_option(app, "--lexicon-source", "LEXICON_SOURCE", "Lexicon source (corpus .txt or cloud transcript)",
        daemon_reference_source_values(), d.lexicon_source, "corpus");
    // The flag sits inside the command of the same name, so the background loop is asked for with
    // "daemon --daemon". The interval below is parsed whether or not the flag is given.
    flag(app, "--daemon", d.daemon, "Run as background daemon checking for new transcriptions every hour");
    unsigned_option<std::uint64_t>(app, "--daemon-interval", "DAEMON_INTERVAL",
        "Daemon check interval in seconds (default: 3600 = 1 hour)", "an unsigned 64-bit integer",
        [&d](std::uint64_t value) { d.daemon_interval = value; })
        ->default_str("3600");
    size_option(app, "--mismatch-threshold", "MISMATCH_THRESHOLD", "Mismatch threshold for notification (default: 20)",
        d.mismatch_threshold, "20");
}

// Both subcommands work on named texts. proof can run without any option, while compare needs the
// live and Whisper files and treats the human one as optional.
void Definition::build_teach()
{
    auto* teach = command(&m_root, "teach", { "Learning triangle: Apple-live × Whisper × human reference" });
    auto* proof_app = command(teach, "proof", { "Run the built-in e2e fixture proof (no audio, pure texts from 01_no-to-dobra)" });
    path(proof_app, "--html", "HTML", "Write HTML report to this path", [this](std::string const& value) { proof.html = value; });
    flag(proof_app, "--json", proof.json, "Also print JSON report");

    auto* compare_app = command(teach, "compare", { "Compare three transcripts from files (or stdin markers)" });
    // Two of the three transcripts are required. Without --human the field keeps its initial
    // value, so the reader of the record must expect it to be missing.
    path(compare_app, "--live", "LIVE", "", [this](std::string const& value) { compare.live = value; })->required();
    path(compare_app, "--whisper", "WHISPER", "", [this](std::string const& value) { compare.whisper = value; })->required();
    path(compare_app, "--human", "HUMAN", "", [this](std::string const& value) { compare.human = value; });
    text(compare_app, "--label", "LABEL", "", [this](std::string const& value) { compare.label = value; });
    path(compare_app, "--html", "HTML", "", [this](std::string const& value) { compare.html = value; });
    flag(compare_app, "--json", compare.json);
    help_command(teach);
}

void Definition::build_replay()
{
    auto* app = command(&m_root, "replay",
        { "Run a recorded take through the production session again and print the document the overlay would show",
            "Inputs come from the take's replay card, so the replay uses the take's settings, device, capture turn and "
            "archive. stdout carries the text; every input that differs from the take is named on stderr, or in the "
            "receipt under --json." });
    text(app, "TAKE", "TAKE", "Session id, or a retained audio file of the take",
        [this](std::string const& value) { replay.take = value; })
        ->required();
    // Has a check of its own instead of the unsigned helper, so that bad digits and a number out
    // of range get the same message.
    value(app, "--runs", "RUNS", "Replay this many times; the receipt says whether the runs agree",
        [this](std::string const& text) { replay.runs = *decimal<std::uint32_t>(text); })
        ->default_str("1")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                // 1 and 20 are both allowed; "0", "21" and "1x" are refused. The order of the
                // tests matters, as *parsed may be read only once it is known to hold a value.
                auto parsed = decimal<std::uint32_t>(value);
                if (!parsed || *parsed < 1 || *parsed > 20)
                    return "value " + value + " is not in the accepted range 1 to 20";
                return {};
            },
            ""));
    flag(app, "--json", replay.json, "Print the full receipt as JSON on stdout instead of the text");
    text(app, "--device", "NAME", "Scenario: replay as if the take had been captured on this device",
        [this](std::string const& value) { replay.device = value; });
    // The setter only asks whether the text is "on", which is enough because the check leaves
    // "off" as the sole alternative. When the option is absent the field is not touched, so "not
    // given" is kept apart from "off" as far as the type of replay.ledger allows it.
    text(app, "--ledger", "on|off", "Scenario: replay with seal-ledger admission on or off",
        [this](std::string const& value) { replay.ledger = value == "on"; })
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                if (value == "on" || value == "off")
                    return {};
                return "expected on or off, got " + value;
            },
            ""));
}

// Three public subcommands and a hidden one. run and worker share most option names, but run takes
// a list of profiles with defaults while worker takes exactly one and requires most values.
void Definition::build_corpus()
{
    auto* corpus = command(&m_root, "corpus", { "Private corpus census and production-overlay replay" });

    auto* compare_app = command(corpus, "compare", { "Compare complete profile measurements; never certify release readiness" });
    path(compare_app, "--baseline", "BASELINE", "A profile-<token>.json of the baseline corpus run (not its report.json)",
        [this](std::string const& value) { corpus_compare.baseline = value; })
        ->required();
    path(compare_app, "--candidate", "CANDIDATE", "The profile-<token>.json of the same profile from the candidate run",
        [this](std::string const& value) { corpus_compare.candidate = value; })
        ->required();

    auto* census_app = command(corpus, "census", { "Inventory audio and reference classes without running STT" });
    // Each --root takes one value. Without allow_extra_args(false) a list option would go on
    // swallowing the words after it, so "--root a b" would make b a second root.
    paths(census_app, "--root", "ROOTS", "Corpus root. Repeat to combine roots", census.roots)->required()->allow_extra_args(false);
    path(census_app, "--out", "OUT", "JSON report path", [this](std::string const& value) { census.out = value; })->required();
    flag(census_app, "--include-historical", census.include_historical, "Treat same-stem TXT files as historical references");

    auto* run_app = command(corpus, "run", { "Run one or more isolated replay profiles and write a retained report" });
    paths(run_app, "--root", "ROOTS", "Corpus root. Repeat to combine roots", run.roots)->required()->allow_extra_args(false);
    path(run_app, "--out-dir", "OUT_DIR", "Durable report directory", [this](std::string const& value) { run.out_dir = value; })
        ->required();
    {
        // The delimiter splits each argument before the check, so names are tested one by one and
        // a single misspelt name refuses the command line. Repeats add to the list: "--profiles
        // a,b --profiles a" would give a, b, a, with order and duplicates kept.
        auto& slot = m_lists.emplace_back();
        run_app->add_option("--profiles", slot, enum_help("Comma-separated profile names", replay_profile_values()))
            ->type_name("PROFILES")
            ->delimiter(',')
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->default_str("apple-layer0,apple-layer1-inprocess")
            ->check(CLI::IsMember(names_of(replay_profile_values())));
        // Does its own conversion because the names become enumerators. The list is cleared first,
        // so the result does not depend on what the record held before.
        m_finish.push_back([&slot, this] {
            run.profiles.clear();
            // An empty slot means the option was not given, and the defaults are put in here. They
            // have to match the text given to default_str above, which CLI11 only prints.
            if (slot.empty()) {
                run.profiles = { ReplayProfile::AppleLayer0, ReplayProfile::AppleLayer1Inprocess };
                return;
            }
            for (auto const& name : slot)
                run.profiles.push_back(enum_at<ReplayProfile>(replay_profile_values(), name));
        });
    }
    size_option(run_app, "--runs", "RUNS", "Independent executions per distinct recording and profile", run.runs, "1");
    enum_option(run_app, "--references", "REFERENCES", "Reference selection policy", reference_policy_values(), run.references,
        "human");
    // Shows no default in the help because there is none to name: without the option the field
    // keeps its initial value.
    unsigned_option<std::size_t>(run_app, "--max-recordings", "MAX_RECORDINGS",
        "Bound the selected distinct recordings after stable hash sort", "an unsigned integer",
        [this](std::size_t value) { run.max_recordings = value; });
    text(run_app, "--language", "LANGUAGE", "Recognition language pin", [this](std::string const& value) { run.language = value; })
        ->default_str("pl");
    text(run_app, "--commit", "COMMIT", "Exact source commit claimed by this binary invocation",
        [this](std::string const& value) { run.commit = value; })
        ->required();
    path(run_app, "--apple-bridge", "APPLE_BRIDGE", "Exact signed Apple STT bridge artifact used by every worker",
        [this](std::string const& value) { run.apple_bridge = value; })
        ->required();

    // Hidden: the corpus run re-executes this program with it.
    auto* worker_app = command(corpus, "worker", { "Internal one-profile worker. Fresh process = fresh runtime globals" });
    // An empty group name hides the command from the help listing of corpus, but it can still be
    // parsed. "corpus help worker" finds it too, since that lookup goes through all declared
    // subcommands.
    worker_app->group("");
    paths(worker_app, "--root", "ROOTS", "", worker.roots)->required()->allow_extra_args(false);
    path(worker_app, "--audio-read-root", "AUDIO_READ_ROOT",
        "Source store identity, distinct from the profile's isolated runtime",
        [this](std::string const& value) { worker.audio_read_root = value; })
        ->group("");
    path(worker_app, "--out", "OUT", "", [this](std::string const& value) { worker.out = value; })->required();
    // No default text and required: the caller has to name the profile, so the fallback inside
    // enum_at cannot stand in for a forgotten option. The same goes for --references below.
    enum_option(worker_app, "--profile", "PROFILE", "", replay_profile_values(), worker.profile, std::nullopt)->required();
    size_option(worker_app, "--runs", "RUNS", "", worker.runs, "1");
    enum_option(worker_app, "--references", "REFERENCES", "", reference_policy_values(), worker.references, std::nullopt)
        ->required();
    unsigned_option<std::size_t>(worker_app, "--max-recordings", "MAX_RECORDINGS", "", "an unsigned integer",
        [this](std::size_t value) { worker.max_recordings = value; });
    text(worker_app, "--language", "LANGUAGE", "", [this](std::string const& value) { worker.language = value; })->required();
    text(worker_app, "--commit", "COMMIT", "", [this](std::string const& value) { worker.commit = value; })->required();
    path(worker_app, "--apple-bridge", "APPLE_BRIDGE", "", [this](std::string const& value) { worker.apple_bridge = value; })
        ->required();
    help_command(corpus);
}

// Walks up from app to the root and joins the names in reverse. For bus compact under a root named
// palavo it gives "palavo bus"; for the root itself it gives an empty string.
std::string usage_prefix(CLI::App const* app)
{
    std::vector<std::string> names;
    for (auto const* parent = app->get_parent(); parent; parent = parent->get_parent())
        names.push_back(parent->get_name());
    std::string prefix;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!prefix.empty())
            prefix += ' ';
        prefix += *it;
    }
    return prefix;
}

// Passes the full path as the name, so the usage line reads "palavo bus compact" and not just
// "compact". It needs no parse, which lets the help command use it on a command that was never
// entered.
std::string help_of(CLI::App const* app)
{
    auto prefix = usage_prefix(app);
    std::string name = prefix.empty() ? app->get_name() : prefix + " " + app->get_name();
    return app->get_formatter()->make_help(app, name, CLI::AppFormatMode::Normal);
}

// make_usage belongs to CLI::Formatter and not to the base class that get_formatter() returns,
// hence the cast. With another kind of formatter a plain usage line with only the name is used.
std::string usage_of(CLI::App const* app)
{
    auto prefix = usage_prefix(app);
    std::string name = prefix.empty() ? app->get_name() : prefix + " " + app->get_name();
    if (auto const* formatter = dynamic_cast<CLI::Formatter const*>(app->get_formatter().get()))
        return formatter->make_usage(app, name);
    return "Usage: " + name + "\n";
}

// The innermost command the parser entered.
CLI::App const* innermost(CLI::App const* app)
{
    for (;;) {
        // Called without a filter, get_subcommands() lists the commands that were entered, not
        // those declared. CLI11 notes a command before parsing its arguments, so this also works
        // after a failed parse: a bad option of bus compact is reported with the usage of compact.
        auto subs = app->get_subcommands();
        if (subs.empty())
            return app;
        app = subs.front();
    }
}

// The one form for all refusals: exit code 2, nothing on stdout, and the message followed by the
// usage of app and a pointer to --help.
ParseOutcome usage_error(CLI::App const* app, std::string const& message)
{
    ParseOutcome outcome;
    outcome.exit_code = 2;
    outcome.err = "error: " + message + "\n\n" + usage_of(app) + "\nFor more information, try '--help'.\n";
    return outcome;
}

// `help [COMMAND...]` of `group`: the help of the named subcommand.
ParseOutcome help_command_outcome(CLI::App const* group, std::vector<std::string> const& names)
{
    // Goes down one level per name. With no names the loop is skipped and the help of group itself
    // is the answer.
    CLI::App const* target = group;
    for (auto const& name : names) {
        CLI::App const* next = nullptr;
        // The filter that accepts everything makes CLI11 return the declared subcommands. The
        // plain call would return only entered ones, and before a parse that list is empty.
        for (auto const* sub : target->get_subcommands([](CLI::App const*) { return true; })) {
            // help is left out, so "help help" ends in the error below like any unknown name.
            if (sub->get_name() == name && name != "help")
                next = sub;
        }
        // The usage shown is that of the last command found: "help bus nope" prints the usage of
        // bus. Any name after one without subcommands fails in the same way.
        if (!next)
            return usage_error(target, "unrecognized subcommand '" + name + "'");
        target = next;
    }
    ParseOutcome outcome;
    outcome.out = help_of(target);
    return outcome;
}

// The commands that do nothing without a subcommand. transcribe is missing because it runs alone
// on files. A new group has to be added here, or its bare name would go on to the dispatch with an
// empty subcommand and take the last branch of its group.
bool is_group(std::string const& name)
{
    return name == "bus" || name == "lexicon" || name == "teach" || name == "corpus";
}

} // namespace

// Takes the arguments with the program name first and returns either text with an exit code or one
// filled command record. Calls for the help command are answered before the parse, then CLI11
// parses, then incomplete commands are turned away, and only after that are the values converted
// and the record chosen.
ParseOutcome parse_command_line(std::vector<std::string> const& args)
{
    // Only the last part of the program path is shown, so "/usr/local/bin/palavo" becomes
    // "palavo". An empty list, or a path that ends in a slash and so has no file name, falls back
    // to program_name.
    std::string usage_name = args.empty() ? std::string(program_name) : fs::path(args.front()).filename().string();
    if (usage_name.empty())
        usage_name = std::string(program_name);
    // This must be known before the Definition is built, because the descriptions are fixed while
    // it is built. CLI11 treats -h and --help alike; the scan is what makes --help print the
    // longer texts. It ends at "--", after which words are positionals.
    bool long_help = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--")
            break;
        if (args[i] == "--help")
            long_help = true;
    }
    Definition definition(usage_name, long_help);
    auto& root = definition.root();

    // `help [NAMES]` of the root or of a command with subcommands: the words
    // after it are names to look up, never commands to parse.
    if (args.size() > 1 && args[1] == "help")
        return help_command_outcome(&root, { args.begin() + 2, args.end() });
    // transcribe is named separately because it has subcommands without being a pure group. Only
    // the word right after the command counts here, so "bus help compact" is answered at once and
    // "transcribe --json help" goes on to the parser.
    if (args.size() > 2 && args[2] == "help" && (is_group(args[1]) || args[1] == "transcribe"))
        return help_command_outcome(root.get_subcommand(args[1]), { args.begin() + 3, args.end() });

    // CLI11 parses a reversed argument list.
    std::vector<std::string> rest;
    // i runs down to 2, which leaves out the program name at index 0 and cannot wrap below zero.
    // "palavo bus status" becomes { status, bus }, and an empty args gives an empty list.
    for (std::size_t i = args.size(); i > 1; --i)
        rest.push_back(args[i - 1]);
    try {
        // In CLI11 the calls for help and version are derived from ParseError. Their handlers have
        // to stand before the general one, or a plain --help would come back as a usage error with
        // exit code 2.
        root.parse(rest);
    } catch (CLI::CallForHelp const&) {
        ParseOutcome outcome;
        outcome.out = help_of(innermost(&root));
        return outcome;
    } catch (CLI::CallForAllHelp const&) {
        ParseOutcome outcome;
        outcome.out = help_of(innermost(&root));
        return outcome;
    } catch (CLI::CallForVersion const& version) {
        ParseOutcome outcome;
        // For the version call the exception text is the version string given to set_version_flag,
        // and only the line end is missing.
        outcome.out = std::string(version.what()) + "\n";
        return outcome;
    } catch (CLI::ParseError const& error) {
        return usage_error(innermost(&root), error.what());
    }

    auto subs = root.get_subcommands();
    // No command at all: the help goes to err with exit code 2, so a script that forgot the
    // command sees a failure and gets nothing on stdout.
    if (subs.empty()) {
        ParseOutcome outcome;
        outcome.exit_code = 2;
        outcome.err = help_of(&root);
        return outcome;
    }
    CLI::App const* chosen = subs.front();
    std::string const name = chosen->get_name();
    if (name == "help")
        return help_command_outcome(&root, {});
    auto inner = chosen->get_subcommands();
    // Catches a help that the parser entered because it was not in the expected place, as in
    // "transcribe --json help". It shows the help of the command and ignores further names.
    if (!inner.empty() && inner.front()->get_name() == "help")
        return help_command_outcome(chosen, {});
    // This guard is needed by the dispatch below, whose last branch in each group takes any name
    // left over. Without it a bare "bus" would be handed out as a compact command.
    if (is_group(name) && inner.empty()) {
        ParseOutcome outcome;
        outcome.exit_code = 2;
        outcome.err = help_of(chosen);
        return outcome;
    }
    // Comes after all the exits above, so values are converted only when a command is really going
    // to be returned. The records below must not be read before this call.
    definition.finish();

    std::string const sub = inner.empty() ? std::string() : inner.front()->get_name();
    ParseOutcome outcome;
    // The names compared here repeat those given to command() in the build functions and have to
    // be changed together with them. The chosen record is copied into the outcome, which is
    // necessary because the Definition ends with this function.
    if (name == "mcp-event-key")
        outcome.command = definition.mcp_event_key;
    else if (name == "trace")
        outcome.command = definition.trace;
    else if (name == "transcribe")
        outcome.command = definition.transcribe;
    else if (name == "bus") {
        // The last branch stands for compact, the only name left once the others are ruled out. A
        // new bus subcommand without a branch of its own would be run as compact.
        if (sub == "withdraw-queued-message")
            outcome.command = Bus { definition.withdraw };
        else if (sub == "append-event")
            outcome.command = Bus { definition.append_event };
        else if (sub == "status")
            outcome.command = Bus { BusStatus {} };
        else if (sub == "prepare-migration")
            outcome.command = Bus { definition.prepare_migration };
        else
            outcome.command = Bus { definition.compact };
    } else if (name == "lexicon") {
        // The same pattern: restore is whatever is left. show has no options, so an empty
        // LexiconShow is made for it.
        if (sub == "show")
            outcome.command = Lexicon { LexiconShow {} };
        else if (sub == "replay")
            outcome.command = Lexicon { definition.lexicon_replay };
        else if (sub == "remove")
            outcome.command = Lexicon { definition.lexicon_remove };
        else
            outcome.command = Lexicon { definition.lexicon_restore };
    } else if (name == "report")
        outcome.command = definition.report;
    else if (name == "daemon")
        outcome.command = definition.daemon;
    else if (name == "teach") {
        // Anything that is not proof is compare, as teach declares only these two beside help.
        if (sub == "proof")
            outcome.command = Teach { definition.proof };
        else
            outcome.command = Teach { definition.compare };
    } else if (name == "replay")
        outcome.command = definition.replay;
    else {
        // corpus is the only command left at this point, and worker the only subcommand left after
        // the three named ones. A new top-level command must get its branch above, or it would be
        // handed out as a corpus worker.
        if (sub == "compare")
            outcome.command = Corpus { definition.corpus_compare };
        else if (sub == "census")
            outcome.command = Corpus { definition.census };
        else if (sub == "run")
            outcome.command = Corpus { definition.run };
        else
            outcome.command = Corpus { definition.worker };
    }
    return outcome;
}

} // namespace palavo::cli
