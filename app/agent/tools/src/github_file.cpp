/*
 * Fetches one file from a GitHub repository through the contents API and returns it as text under
 * a one-line header. The tool handler passes its input to fetch_github_file, which parses the
 * reference, loads a token and lets fetch_blob do the request. A single deadline and a byte limit
 * bound the whole download. The raw bytes are decoded leniently at the end, so a file that is not
 * UTF-8 still gives a result.
 */
#include <palavo/agent/tools/github_file.h>

#include <nlohmann/json.hpp>

#include <palavo/agent/tool_registry.h>
#include <palavo/base/code_points.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/base/utf8_decoder.h>
#include <palavo/connectors/github_ref.h>
#include <palavo/connectors/shared_client.h>

#include "tool_common.h"

namespace palavo::agent::tools {

namespace {

constexpr std::string_view log_target = "palavo::agent::tools::github";
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds remaining(Clock::time_point deadline)
{
    // Never less than 1 ms, so a step begun after the deadline still gets a positive timeout and
    // runs out almost at once. With 0.4 ms left the cast gives 0, and with 200 ms overdue it gives
    // -200; both become 1.
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), std::chrono::milliseconds(1));
}

struct Blob {
    std::string bytes;
    std::string file_name;
};

// The client and the reference are taken by reference across suspensions, so the caller must keep
// them alive until this completes. fetch_github_file does so by awaiting it in place.
boost::asio::awaitable<Result<Blob>> fetch_blob(connectors::ConnectorClient& client, connectors::GitHubRef const& ref,
    std::optional<std::string> token, std::chrono::milliseconds timeout)
{
    // The timeout covers sending and reading together: of 30 seconds, 12 spent on the request
    // leave 18 for the body.
    auto deadline = Clock::now() + timeout;
    connectors::ConnectorRequest request;
    // Each part is encoded on its own. The path has its own encoder because its slashes separate
    // folders, while owner, repo and ref are single values.
    request.url = fmt::format("{}/repos/{}/{}/contents/{}?ref={}", github_api_base, connectors::percent_encode_param(ref.owner),
        connectors::percent_encode_param(ref.repo), connectors::percent_encode_path(ref.path),
        connectors::percent_encode_param(ref.ref));
    request.headers.emplace_back("Accept", "application/vnd.github.raw+json");
    // Copied and not moved, as the token is needed again to redact an error body.
    request.bearer_token = token;
    // A redirect is not followed but ends as an error below, since 302 lies outside 200 to 299.
    request.follow_redirects = false;
    request.timeout = timeout;
    log::info(log_target, "Fetching GitHub blob: {}", ref.display());

    auto sent = co_await client.send(std::move(request));
    if (!sent)
        co_return err(std::move(sent).error().context("GitHub API request failed"));
    auto response = std::move(*sent);
    auto status = response->status();
    if (status < 200 || status > 299) {
        // The error body serves the debug log only, so 4096 bytes are enough and a failed read
        // just leaves it empty.
        auto body = co_await response->read_body(4096, remaining(deadline), llm::client::OverBudget::truncate, deadline);
        auto text = body ? utf8_lossy(*body) : std::string();
        // Redaction comes before the cut to 200 characters; a token cut in half would no longer
        // match and its first part would be logged.
        if (token)
            text = redact_secret(text, *token);
        log::debug(log_target, "GitHub API error body: {}", code_point_prefix(text, 200));
        co_return err("GitHub API error {} for {}", llm::client::status_line(*response), ref.display());
    }
    // A missing length counts as 0 and passes here; the running total in the loop then enforces
    // the limit.
    auto declared = response->content_length().value_or(0);
    if (declared > github_blob_limit)
        co_return err(ErrorKind::too_large, "GitHub blob too large ({} bytes, max {})", declared, github_blob_limit);

    Blob blob;
    // Reserved only after the check, so a huge declared length cannot cause a huge allocation.
    blob.bytes.reserve(static_cast<std::size_t>(declared));
    for (;;) {
        auto chunk = co_await response->next_chunk(remaining(deadline));
        if (!chunk)
            co_return err(std::move(chunk).error().context("Failed to read GitHub response chunk"));
        // An empty chunk value marks the end of the body.
        if (!*chunk)
            break;
        // Tested before appending, so the buffer never grows past the limit.
        auto total = blob.bytes.size() + (*chunk)->size();
        if (total > github_blob_limit)
            co_return err(ErrorKind::too_large, "GitHub blob too large (>{} bytes, max {})", total, github_blob_limit);
        blob.bytes += **chunk;
    }
    // The name follows the last slash: src/main.rs gives main.rs, and README.md stays whole.
    auto slash = ref.path.rfind('/');
    blob.file_name = slash == std::string::npos ? ref.path : ref.path.substr(slash + 1);
    log::debug(log_target, "Fetched GitHub blob: {} ({} bytes)", blob.file_name, blob.bytes.size());
    co_return blob;
}

} // namespace

boost::asio::awaitable<Result<std::string>> fetch_github_file(nlohmann::json input, GitHubFetchOptions options)
{
    // A missing field becomes an empty string and gets the same message as a blank one.
    auto spec = detail::optional_string(input, "url_or_spec").value_or("");
    if (trim(spec).empty())
        co_return err(ErrorKind::invalid_argument, "url_or_spec is required");
    auto ref = connectors::parse_github_ref(spec);
    if (!ref)
        co_return err(ErrorKind::invalid_argument, "Could not parse GitHub reference: {}", spec);
    auto token = connectors::load_github_token();

    auto& client = options.client ? *options.client : connectors::shared_client();
    auto blob = co_await fetch_blob(client, *ref, std::move(token), options.timeout);
    // The new error names the reference but keeps the kind, so callers can still tell a file that
    // is too large from other failures.
    if (!blob)
        co_return err(Error(fmt::format("Failed to fetch from GitHub ({}): {}", ref->display(), blob.error().message()),
            blob.error().kind()));
    auto text = fmt::format("Fetched from GitHub: {}/{}/{}@{} (filename: {}, {} bytes)\n\n", ref->owner, ref->repo, ref->path,
        ref->ref, blob->file_name, blob->bytes.size());
    // Decoded straight into the result: a 10 MiB body is held twice at most.
    text.reserve(text.size() + blob->bytes.size());
    Utf8LossyDecoder decoder;
    decoder.feed(blob->bytes, text);
    // Ends the decoding, so a multi-byte character cut off at the end of the file is still
    // accounted for in the text.
    decoder.finish(text);
    co_return text;
}

Result<void> register_github_tools(ToolRegistry& registry, GitHubFetchOptions options)
{
    return registry.register_native(
        detail::definition("fetch_github_file",
            "Fetch the raw content of a file from a GitHub repository. Supports public repos and private repos with a "
            "configured GITHUB_TOKEN. Input can be a full GitHub URL or owner/repo@ref:path format. Returns the file "
            "content as text plus metadata. If a fetch fails once or twice (e.g. missing token or network), do not "
            "retry-loop: fall back to the local checkout via `list_projects` + git as the source of truth, and treat "
            "the connector failure as a separate problem from repository state.",
            { { "url_or_spec",
                detail::property("string",
                    "GitHub file reference, e.g. https://github.com/owner/repo/blob/main/path/to/file.rs or "
                    "owner/repo:main/path/to/file.rs") } },
            { "url_or_spec" }),
        [options](nlohmann::json input) -> boost::asio::awaitable<Result<std::vector<ToolResultContent>>> {
            auto text = co_await fetch_github_file(std::move(input), options);
            co_return detail::items_of(std::move(text));
        },
        ToolRisk::Network);
}

} // namespace palavo::agent::tools
