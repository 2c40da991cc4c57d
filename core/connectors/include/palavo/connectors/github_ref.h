// GitHub file references as a user writes them ("owner/repo@ref:path" or a
// web link to a file) and the percent-encoding of their parts for the API's
// URLs.
//
//   auto ref = parse_github_ref("https://github.com/o/r/blob/main/src/a.rs");
//   auto url = fmt::format("/repos/{}/{}/contents/{}?ref={}", ref->owner, ref->repo,
//       percent_encode_path(ref->path), percent_encode_param(ref->ref));
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palavo::connectors {

// The web site's host recognised in web links (with https or http).
inline constexpr std::string_view github_web_host = "github.com";

struct GitHubRef {
    std::string owner;
    std::string repo;
    std::string ref;
    std::string path;

    // "{owner}/{repo}@{ref}:{path}".
    std::string display() const;
    bool operator==(GitHubRef const&) const = default;
};

// A web link ".../{owner}/{repo}/{blob|raw|tree}/{ref}/{path}" or the short
// form "owner/repo[@ref]:path" (ref "main" when absent); none otherwise.
// Surrounding white space is ignored.
std::optional<GitHubRef> parse_github_ref(std::string_view text);

// Every byte but ASCII letters, digits, "-", "." and "_" (and "/" for a path)
// as "%XX" with upper-case hexadecimal digits.
std::string percent_encode_path(std::string_view text);
std::string percent_encode_param(std::string_view text);

} // namespace palavo::connectors
