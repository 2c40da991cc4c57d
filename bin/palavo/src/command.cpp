/*
 * Holds the fixed name tables for four command-line enums and turns enum values and a parsed
 * command back into the words a user types. Each table is a function-local static, built on first
 * use and alive until program exit, and the as_str overloads read it by position. command_words
 * does the same for subcommands, using small name arrays and the index of the variant held in the
 * command. Both schemes tie text to declaration order, so tables and types must change together.
 */
#include <palavo/cli/command.h>

namespace palavo::cli {

// Row order is part of the contract: as_str uses the numeric value of a ReplayProfile as the row
// index, so value 1 must mean the second row, "apple-layer1-inprocess".
std::vector<ValueName> const& replay_profile_values()
{
    static std::vector<ValueName> const values {
        { "apple-layer0", "Apple canvas + lexicon, Layer 1 disarmed" },
        { "apple-layer1-inprocess", "Apple canvas + in-process Whisper partials + lexicon" },
        { "apple-layer1-sidecar", "Apple canvas + sidecar Whisper partials + lexicon" },
        { "apple-layer1-remote", "Apple canvas + remote Whisper partials + lexicon" },
        { "apple-layer1-fusion-utterance", "Layer 1 plus Silero utterance identity, utterance-only context" },
        { "apple-layer1-fusion-left-pad", "Layer 1 plus Silero identity and bounded left-audio context" },
        { "apple-layer1-fusion-stable-prompt", "Layer 1 plus Silero identity and stable-text prompt context" },
        { "apple-layer1-fusion-idempotent", "Fusion plus sealed-span replay/idempotence fence" },
        { "apple-layer1-local-final-pass", "Layer 1 live transcript plus the opt-in local final-pass stop lane" },
    };
    return values;
}

std::vector<ValueName> const& reference_policy_values()
{
    static std::vector<ValueName> const values {
        { "human", "Only explicit adjacent human-reference files are quality truth" },
        { "human-and-historical", "Prefer explicit human truth, then admit same-stem historical TXT" },
    };
    return values;
}

std::vector<ValueName> const& daemon_reference_source_values()
{
    static std::vector<ValueName> const values {
        { "corpus", "Operator-curated corpus transcript as ground truth" },
        { "cloud", "Cloud STT transcript as ground truth" },
        { "ai", "AI-formatted transcript (Whisper + LLM correction) - best for learning corrections" },
    };
    return values;
}

std::vector<ValueName> const& report_reference_source_values()
{
    // The descriptions are empty strings; as_str reads the name column alone.
    static std::vector<ValueName> const values { { "corpus", "" }, { "cloud", "" } };
    return values;
}

// These lookups use operator[] with no range check, so an enum value without a matching row is
// undefined behaviour. Add the row and the enumerator in the same position.
std::string_view as_str(ReplayProfile value) { return replay_profile_values()[std::size_t(value)].name; }
std::string_view as_str(ReferencePolicy value) { return reference_policy_values()[std::size_t(value)].name; }
std::string_view as_str(DaemonReferenceSourceArg value) { return daemon_reference_source_values()[std::size_t(value)].name; }
std::string_view as_str(ReportReferenceSourceArg value) { return report_reference_source_values()[std::size_t(value)].name; }

namespace {

// Inherits from several lambdas and pulls their call operators into one overload set, so
// std::visit can pick the right lambda by argument type.
template<class... F>
struct Overloaded : F... {
    using F::operator()...;
};

} // namespace

std::string command_words(Command const& command)
{
    // std::visit needs a handler for each alternative of Command, so a new alternative without a
    // lambda here fails to compile.
    return std::visit(Overloaded {
                          [](McpEventKey const&) -> std::string { return "mcp-event-key"; },
                          [](Trace const&) -> std::string { return "trace"; },
                          [](Transcribe const& t) -> std::string {
                              // The subcommand here is an enum instead of a variant; a value other
                              // than Live or Last falls through to the bare word "transcribe".
                              if (t.command == TranscribeSubcommand::Live)
                                  return "transcribe live";
                              if (t.command == TranscribeSubcommand::Last)
                                  return "transcribe last";
                              return "transcribe";
                          },
                          [](Bus const& b) -> std::string {
                              // The position in this array is the variant index, so an index of 1
                              // yields "bus append-event". Reordering the alternatives of
                              // b.command without this list would give wrong words with no compile
                              // error.
                              static constexpr char const* names[] = { "withdraw-queued-message", "append-event", "status",
                                  "prepare-migration", "compact" };
                              return std::string("bus ") + names[b.command.index()];
                          },
                          [](Lexicon const& l) -> std::string {
                              static constexpr char const* names[] = { "show", "replay", "remove", "restore" };
                              return std::string("lexicon ") + names[l.command.index()];
                          },
                          [](ReportArgs const&) -> std::string { return "report"; },
                          [](DaemonArgs const&) -> std::string { return "daemon"; },
                          [](Teach const& t) -> std::string {
                              static constexpr char const* names[] = { "proof", "compare" };
                              return std::string("teach ") + names[t.command.index()];
                          },
                          [](ReplayArgs const&) -> std::string { return "replay"; },
                          [](Corpus const& c) -> std::string {
                              static constexpr char const* names[] = { "compare", "census", "run", "worker" };
                              return std::string("corpus ") + names[c.command.index()];
                          },
                      },
        command);
}

} // namespace palavo::cli
