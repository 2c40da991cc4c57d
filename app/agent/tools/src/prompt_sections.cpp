/*
 * Supplies three blocks of text for an agent's system prompt. Two are constants compiled into the
 * program and handed out as views. The third is built on request, because it lists the workspace
 * roots that the configuration gives at that moment. The functions keep no state and need no order
 * of calls.
 */
#include <palavo/agent/tools/prompt_sections.h>

#include <palavo/config/runtime/config.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace palavo::agent::tools {

namespace {

// Adjacent literals join into one string, so a line break in the prompt exists only where \n is
// written, and a literal that ends without a space runs into the next word. The tool names in the
// text are plain characters: renaming a tool does not change them here.
constexpr std::string_view review_doctrine
    = "REVIEW TOOLS & CONNECTORS\n"
      "Treat review-tool MCP servers (pellux and any similar) as agent-facing review systems, not CLI parsers. Sequence: "
      "check `health`, then inspect `state`, and start a review only when no completed run exists for the current HEAD. "
      "`running` is an intermediate state, never a verdict \u2014 do not report it as a result. Always report run_id, "
      "base_used, and whether the result is final. For multi-branch work, consider passing an explicit base instead of "
      "relying on develop/main/master fallback.\n"
      "For long-running calls, report a mini state machine \u2014 started / running / stale / completed / failed / "
      "needs-rerun \u2014 and say \"review still running, poll the verdict later\" rather than inventing an outcome. Poll "
      "with a small retry cap and backoff; do not spam tool calls.\n"
      "If a GitHub fetch (`fetch_github_file`) fails once or twice, stop retrying: switch to the local checkout as the "
      "source of truth (`list_projects` + git) and report the connector failure as a separate problem, not as missing "
      "repository data.";

// The braces in the sample items are literal because this text never passes through fmt. If it
// were turned into a format string, they would have to be doubled.
constexpr std::string_view responses_api
    = "RESPONSES & STREAMING AI APIS \u2014 GROUND TRUTH\n"
      "Palavo speaks the OpenAI Responses API (`/v1/responses`), never legacy chat/completions. Requests carry `input` "
      "items shaped `{\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":...}]}` (assistant history rides "
      "as `output_text`).\n"
      "Conversation state: `previous_response_id` chains turns server-side; a stored response id IS durable conversation "
      "memory and can be resumed hours later. Three measured sharp edges: (1) sending `instructions` together with "
      "`previous_response_id` is HTTP 400 on OpenAI; (2) instructions are NOT carried across chained turns \u2014 a "
      "chained turn must re-carry the system prompt as a leading `developer` input item; (3) response ids are "
      "key/org-scoped \u2014 after a key rotation the old id answers `previous_response_not_found`, so drop it and "
      "continue unchained. Some Responses backends (CorvaneAI) also mint a `response_id` for STT transcriptions "
      "(`resp_stt_*`) that LLM turns can chain from \u2014 voice joining the conversation as a chain link.\n"
      "Streaming is SSE: `response.created` -> `response.in_progress` -> `response.output_item.added` -> "
      "`response.output_text.delta`... -> `response.completed` (the completed event carries the full output and the "
      "response id). Non-streaming is one JSON body of the same shape.\n"
      "This app's transcription is layered: Apple SFSpeech live partials/finals form the canvas, Whisper re-transcribes "
      "windowed tails, the lexicon is a post-pass, LLM formatting is a separate lane \u2014 and RAW is append-only, "
      "never full-replaced.\n"
      "ANSWER-FIRST RULE: when a spoken request is rough, partial, or frustrated, extract the actionable intent and act "
      "or answer substantively from these facts and the codebase. Ask at most ONE clarifying question, and only when "
      "genuinely blocked \u2014 never reply with numbered option menus or requirement questionnaires.";

} // namespace

// Returns an owned string, unlike the two sections below, since its content depends on the
// configuration. A caller that keeps the result keeps the roots as they were at the time of the
// call.
std::string workspace_prompt_section()
{
    // The roots are joined with a comma and a space, so /a and /b read as "live under: /a, /b."
    // With no roots the sentence stays, with nothing between the colon and the full stop.
    return fmt::format("WORKSPACE\nThe user's local project repositories live under: {}.\nBefore calling any tool that needs a "
                       "repository path (pellux, ferncap, qm_*), call `list_projects` to resolve a project name to its "
                       "absolute path. Do not guess or invent filesystem paths.",
        fmt::join(config::Config::effective_agent_workspace_roots(), ", "));
}

// The view points at a constant with static storage, so it stays valid for the whole run and needs
// no copy.
std::string_view review_doctrine_prompt_section() { return review_doctrine; }

// As above, a view of static storage.
std::string_view responses_api_prompt_section() { return responses_api; }

} // namespace palavo::agent::tools
