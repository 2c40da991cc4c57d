/*
 * Runs the model downloader against a local HTTPS server and checks which requests it sends, which
 * files it leaves behind and how its errors read. Hosts plays both download hosts at once, so a
 * single request log shows the order across them. Most tests install replies, run one download
 * into a temporary directory, then compare the log, the destination and any ".partial" files. The
 * log and its count grow for as long as a Hosts lives, so later checks in a test count from an
 * earlier value. Tests that read files of the source bundle skip themselves when the reference mel
 * filters are absent.
 */
#include <palavo/models/catalog.h>
#include <palavo/models/download.h>
#include <palavo/testing/http_server.h>

#include "models_fixture.h"

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace palavo::models {
namespace {

namespace pt = palavo::testing;
using ::testing::HasSubstr;
using pt::LoopbackHttpServer;
using pt::RecordedRequest;
using pt::Reply;
using namespace test;

// Request targets as the server records them: sources() uses the bare server address as the base
// of both hosts, so a target starts directly with the repository path.
std::string const hf_prefix = "/mlx-community/whisper-large-v3-turbo/resolve/main/";
std::string const tokenizer_path = "/openai/whisper-large-v3-turbo/resolve/main/tokenizer.json";

Reply file_reply(std::string const& name)
{
    // The file is read anew for each reply, and the body is byte for byte the one in the source
    // bundle, so a download of it passes validation.
    return Reply::text(200, pt::read_file(source_bundle() / name), "application/octet-stream");
}

// The loopback server as both hosts of a download.
struct Hosts {
    LoopbackHttpServer server { LoopbackHttpServer::Options { true, {} } };

    DownloadSources sources() const
    {
        // One base serves for both hosts. The CA file goes along because the server's certificate
        // is not accepted without it, as HttpErrorsNameTheAddress shows.
        auto base = server.url("");
        return { base, base, server.ca_file() };
    }
    DownloadClient client() const { return DownloadClient::create(sources()).value(); }

    // Serves the bundle under the paths the download asks for; `overrides`
    // answer first.
    void serve_bundle(std::map<std::string, Reply> overrides = {})
    {
        // The handler owns the map, as it answers requests long after this call has returned.
        // Calling serve_bundle again installs a new handler with new overrides but leaves the
        // recorded requests in place.
        server.set_handler([overrides = std::move(overrides)](RecordedRequest const& request) {
            // Matching is on the whole target, and a hit ends the search. An override can
            // therefore hide a bundle file, such as a 404 for the weights, or add a path the
            // bundle lacks.
            if (auto it = overrides.find(request.target); it != overrides.end())
                return it->second;
            if (request.target == hf_prefix + "config.json")
                return file_reply("config.json");
            if (request.target == tokenizer_path)
                return file_reply("tokenizer.json");
            if (request.target == mel_filters_source_path)
                return file_reply("mel_filters.npz");
            if (request.target == hf_prefix + "weights.safetensors")
                return file_reply("weights.safetensors");
            // "model.safetensors" also ends here unless a test overrides it, since the bundle's
            // weights are served under "weights.safetensors" only.
            return Reply::text(404, "not found");
        });
    }
    std::vector<std::string> targets() const
    {
        std::vector<std::string> out;
        for (auto const& request : server.requests())
            out.push_back(request.target);
        return out;
    }
};

struct Report {
    std::string name;
    std::uint64_t written;
    std::optional<std::uint64_t> total;
};

struct Recorder {
    std::vector<Report> reports;
    DownloadProgress progress()
    {
        // The callback holds a pointer to this Recorder, which must stay in place and outlive the
        // download. The name is copied into a string, so a report does not depend on the view
        // after the call.
        return [this](std::string_view name, std::uint64_t written, std::optional<std::uint64_t> total) {
            reports.push_back({ std::string(name), written, total });
        };
    }
};

DownloadCancelled never()
{
    return [] { return false; };
}

std::vector<std::string> partials_in(fs::path const& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    for (auto const& entry : fs::directory_iterator(dir, ec))
        if (entry.path().extension() == ".partial")
            out.push_back(entry.path().filename().string());
    return out;
}

// Records the names of the events inotify sees in one directory.
class DirectoryWatch {
public:
    // Only changes made after construction are seen, so a test sets up its files first. Writes to
    // an existing file raise none of the watched events; creating, deleting and renaming do. The
    // descriptor is non-blocking so that events() can drain the queue and stop.
    explicit DirectoryWatch(fs::path const& dir)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        ::inotify_add_watch(m_fd, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    }
    ~DirectoryWatch() { ::close(m_fd); }
    // (mask, name) of every event so far.
    std::vector<std::pair<std::uint32_t, std::string>> events()
    {
        std::vector<std::pair<std::uint32_t, std::string>> out;
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            // An empty queue makes the read fail at once, which ends the loop. Events that were
            // read are gone from the queue, so a second call returns only newer ones.
            auto n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                out.emplace_back(event->mask, event->len ? std::string(event->name) : std::string());
                // Records vary in size: the header is followed by len bytes of name, padded with
                // zeros. The step must use len and not the length of the string, which ends at the
                // first zero.
                p += sizeof(inotify_event) + event->len;
            }
        }
        return out;
    }

private:
    int m_fd;
};

TEST(WhisperDownload, AFullDownloadFallsBackToModelWeightsAndIsNotRepeated)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    IsolatedModels env;
    Hosts hosts;
    // The repository has only "model.safetensors", sent without a length.
    Reply weights;
    // Only a chunk is given and no content_length, so the client cannot know the size in advance.
    // The progress checks below depend on that.
    weights.chunk(pt::read_file(source_bundle() / "weights.safetensors"));
    hosts.serve_bundle({ { hf_prefix + "weights.safetensors", Reply::text(404, "Entry not found") },
        { hf_prefix + "model.safetensors", weights } });
    auto const target = env.models / "whisper-large-v3-turbo";
    fs::create_directories(target);
    // The content is not a valid weights file, so it must not count as present. It must also be
    // gone after the fallback, or the directory would hold two weights files, one of them broken.
    pt::write_file(target / "weights.safetensors", "stale and broken");

    Recorder recorder;
    auto dir = download_default_whisper_model(recorder.progress(), never(), hosts.sources());
    ASSERT_TRUE(dir) << dir.error().to_string();
    EXPECT_EQ(*dir, fs::canonical(target));
    EXPECT_TRUE(fs::exists(target / "model.safetensors"));
    EXPECT_FALSE(fs::exists(target / "weights.safetensors"));
    EXPECT_TRUE(partials_in(target).empty());
    // The order is part of the check: the small files come first, and the second weights name is
    // asked for only after the first has answered 404.
    EXPECT_THAT(hosts.targets(),
        ::testing::ElementsAre(hf_prefix + "config.json", tokenizer_path, mel_filters_source_path,
            hf_prefix + "weights.safetensors", hf_prefix + "model.safetensors"));
    for (auto const& request : hosts.server.requests())
        EXPECT_EQ(request.header("User-Agent"), "palavo-whisper-download/0.18.0");

    // Without a length, progress has no total until the last report, whose total is the count.
    auto const size = fs::file_size(target / "model.safetensors");
    // The recorder holds the reports of every file of the run, so those of the weights are picked
    // out by name.
    std::vector<Report> model_reports;
    for (auto const& r : recorder.reports)
        if (r.name == "model.safetensors")
            model_reports.push_back(r);
    // At least two are needed, because the first and the last report are expected to differ: one
    // without a total and one with it.
    ASSERT_GE(model_reports.size(), 2u);
    EXPECT_EQ(model_reports.front().total, std::nullopt);
    EXPECT_EQ(model_reports.back().written, size);
    EXPECT_EQ(model_reports.back().total, size);

    // Complete: nothing is fetched again.
    ASSERT_TRUE(download_default_whisper_model(recorder.progress(), never(), hosts.sources()));
    // Five is the count of the first run, the 404 included. The second run validated the files on
    // disk and added nothing.
    EXPECT_EQ(hosts.server.request_count(), 5u);
}

TEST(WhisperDownload, AValidFileIsKeptWithoutARequest)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    pt::TempDir target;
    // Just this one file is put in place, since download_hf_file looks at a single destination and
    // not at the whole bundle.
    copy_bundle(target.path(), { "config.json" });
    Hosts hosts;
    hosts.serve_bundle();
    auto client = hosts.client();
    Recorder recorder;
    ASSERT_TRUE(download_hf_file(client, default_model_repo, "config.json", target / "config.json",
        recorder.progress(), never()));
    EXPECT_EQ(hosts.server.request_count(), 0u);
    // A kept file is still reported once, with its size on disk as the written count and without a
    // total, so a progress display hears of it.
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_EQ(recorder.reports[0].written, fs::file_size(target / "config.json"));
    EXPECT_EQ(recorder.reports[0].total, std::nullopt);
}

TEST(WhisperDownload, CancellingDuringTheTokenizerLeavesNoPartial)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    IsolatedModels env;
    Hosts hosts;
    auto tokenizer = pt::read_file(source_bundle() / "tokenizer.json");
    Reply slow;
    // The full length is declared but only 1000 bytes are sent before the stall. The transfer can
    // thus neither finish nor fail by itself, and the cancellation has to interrupt it in the
    // middle of the body.
    slow.content_length = tokenizer.size();
    slow.chunk(tokenizer.substr(0, 1000)).stall_until_released();
    hosts.serve_bundle({ { tokenizer_path, slow } });
    // Atomic, so the progress and the cancellation callback need not run on the same thread.
    std::atomic<bool> cancel { false };
    auto progress = [&](std::string_view name, std::uint64_t written, std::optional<std::uint64_t>) {
        // Waiting for a positive count makes sure that body bytes have arrived, so the
        // cancellation falls within the transfer and not before it.
        if (name == "tokenizer.json" && written > 0)
            cancel = true;
    };
    auto dir = download_default_whisper_model(progress, [&] { return cancel.load(); }, hosts.sources());
    // The stalled reply is let go before the first assertion, because a failing ASSERT leaves the
    // test at once and would skip it.
    hosts.server.release();
    ASSERT_FALSE(dir);
    EXPECT_TRUE(is_whisper_download_cancelled(dir.error())) << dir.error().to_string();
    EXPECT_EQ(dir.error().message(), "Whisper model download cancelled");
    auto const target = env.models / "whisper-large-v3-turbo";
    // Cancelling does not undo finished work: the config came before the tokenizer and stays, so a
    // later run need not fetch it again.
    EXPECT_TRUE(fs::exists(target / "config.json"));
    EXPECT_FALSE(fs::exists(target / "tokenizer.json"));
    EXPECT_TRUE(partials_in(target).empty());

    // A cancellation before the request sends nothing.
    auto client = hosts.client();
    auto const before = hosts.server.request_count();
    // The callback says yes from its first call, and the destination does not exist, so nothing
    // but the cancellation can explain the missing request.
    auto refused = download_hf_file(client, default_model_repo, "weights.safetensors", target / "weights.safetensors",
        {}, [] { return true; });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_whisper_download_cancelled(refused.error()));
    EXPECT_EQ(hosts.server.request_count(), before);
}

TEST(WhisperDownload, ACorruptMelFileIsDeleted)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    pt::TempDir target;
    Hosts hosts;
    // The body has exactly the 4271 bytes that the size cap of this file allows. It passes the
    // length check and fails on its digest alone, which also shows that the cap is inclusive.
    hosts.serve_bundle({ { std::string(mel_filters_source_path), Reply::text(200, std::string(4271, 'x')) } });
    auto client = hosts.client();
    auto result = download_url_file(client, hosts.sources().github_raw_base + std::string(mel_filters_source_path),
        "mel_filters.npz", target / "mel_filters.npz", {}, never());
    ASSERT_FALSE(result);
    // message() gives the outer step only, while to_string() also carries the cause beneath it.
    // The two checks cover one each.
    EXPECT_EQ(result.error().message(), "validate downloaded mel_filters.npz");
    EXPECT_THAT(result.error().to_string(), HasSubstr("SHA-256 mismatch"));
    EXPECT_FALSE(fs::exists(target / "mel_filters.npz"));
    EXPECT_TRUE(partials_in(target.path()).empty());
}

TEST(WhisperDownload, TheTokenGoesOnlyToTheFirstOrigin)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    Hosts hosts;
    auto const port = hosts.server.port();
    std::string const moved = fmt::format("https://localhost:{}/moved/config.json", port);
    // The Location is a bare path, so the redirect stays on the same scheme, host and port. The
    // second override is the final stop of the move to localhost further down.
    hosts.serve_bundle({ { "/redirect-same" + hf_prefix + "config.json", Reply::text(302, "").header("Location", hf_prefix + "config.json") },
        { "/moved/config.json", file_reply("config.json") } });
    auto client = hosts.client();
    struct Case {
        std::optional<std::string> token;
        std::string path;
        std::vector<std::optional<std::string>> authorizations; // per request
    };
    // A blank token counts as none, and surrounding spaces are cut before the header is built: "
    // secret " is sent as "Bearer secret". The last case expects two entries, one for the
    // redirecting request and one for its target.
    Case const cases[] = {
        { "  ", hf_prefix + "config.json", { std::nullopt } },
        { std::nullopt, hf_prefix + "config.json", { std::nullopt } },
        { " secret ", hf_prefix + "config.json", { "Bearer secret" } },
        // Same scheme, host and port after the redirect: still sent.
        { "secret", "/redirect-same" + hf_prefix + "config.json", { "Bearer secret", "Bearer secret" } },
    };
    for (auto const& c : cases) {
        pt::TempDir target;
        // The variable is set after the client was created and still takes effect, so one client
        // can serve all the cases.
        pt::ScopedEnv token("HF_TOKEN", c.token);
        // The log still holds the requests of earlier cases. Those of this case start at this
        // index, and the difference in size must equal the number of expected headers.
        auto const before = hosts.server.request_count();
        auto url = hosts.server.url(c.path);
        ASSERT_TRUE(download_url_file_authenticated(client, url, "config.json", target / "config.json", {}, never(),
            true, false));
        auto requests = hosts.server.requests();
        ASSERT_EQ(requests.size() - before, c.authorizations.size()) << c.path;
        for (std::size_t i = 0; i < c.authorizations.size(); ++i)
            EXPECT_EQ(requests[before + i].header("Authorization"), c.authorizations[i]) << c.path << " " << i;
    }

    // 127.0.0.1 → localhost is another origin: nothing is sent there.
    hosts.serve_bundle({ { hf_prefix + "config.json", Reply::text(302, "").header("Location", moved) },
        { "/moved/config.json", file_reply("config.json") } });
    // A fresh directory, so that no valid config.json is there to be kept without a request.
    pt::TempDir target;
    pt::ScopedEnv token("HF_TOKEN", "secret");
    ASSERT_TRUE(download_hf_file(client, default_model_repo, "config.json", target / "config.json", {}, never()));
    auto requests = hosts.server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].header("Authorization"), "Bearer secret");
    EXPECT_EQ(requests.back().target, "/moved/config.json");
    EXPECT_EQ(requests.back().header("Authorization"), std::nullopt);
    // The GitHub file never carries it.
    ASSERT_TRUE(download_url_file(client, hosts.server.url(mel_filters_source_path), "mel_filters.npz",
        target / "mel_filters.npz", {}, never()));
    // HF_TOKEN is still set at this point, so the missing header is due to the kind of download
    // and not to an empty environment.
    EXPECT_EQ(hosts.server.requests().back().header("Authorization"), std::nullopt);
}

TEST(WhisperDownload, RedirectsStayOnHttpsAndAreBounded)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    Hosts hosts;
    auto const port = hosts.server.port();
    hosts.server.set_handler([port](RecordedRequest const& request) {
        if (request.target == "/to-http")
            return Reply::text(302, "").header("Location", fmt::format("http://127.0.0.1:{}/plain", port));
        if (request.target.starts_with("/hop/")) {
            // Five characters are cut, the length of "/hop/". "/hop/3" gives 3 and redirects to
            // "/hop/4", so the chain never ends and only the client's own limit stops it.
            int n = std::stoi(request.target.substr(5));
            return Reply::text(302, "").header("Location", fmt::format("/hop/{}", n + 1));
        }
        return file_reply("config.json");
    });
    auto client = hosts.client();
    pt::TempDir target;
    auto to_http = download_url_file(client, hosts.server.url("/to-http"), "config.json", target / "config.json", {},
        never());
    ASSERT_FALSE(to_http);
    EXPECT_THAT(to_http.error().to_string(), HasSubstr("non-https"));
    // The one request is the one for "/to-http". The plain address was refused before anything was
    // sent to it.
    EXPECT_EQ(hosts.server.request_count(), 1u);

    auto looping = download_url_file(client, hosts.server.url("/hop/0"), "config.json", target / "config.json", {},
        never());
    ASSERT_FALSE(looping);
    EXPECT_THAT(looping.error().to_string(), HasSubstr("too many redirects"));
    // The 1 is the request of the http case above. The six are "/hop/0" to "/hop/5"; the redirect
    // to "/hop/6" is no longer followed.
    EXPECT_EQ(hosts.server.request_count(), 1u + 6u) << "the first request and five redirects";

    // The first address must be https as well.
    auto plain = download_url_file(client, fmt::format("http://127.0.0.1:{}/x", port), "config.json",
        target / "config.json", {}, never());
    ASSERT_FALSE(plain);
    // Holds for all three failures at once, as they share the destination.
    EXPECT_FALSE(fs::exists(target / "config.json"));
    EXPECT_TRUE(partials_in(target.path()).empty());
}

TEST(WhisperDownload, EveryFileIsCappedWhileStreaming)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    struct Case {
        std::string name;
        std::uint64_t cap;
    };
    // The caps are 1 MiB, 16 MiB, 4271 bytes and 4 GiB for either weights name. The last is
    // widened before the shift, because 4 << 30 is 2^32 and does not fit in 32 bits.
    Case const cases[] = {
        { "config.json", 1u << 20 },
        { "tokenizer.json", 16u << 20 },
        { "mel_filters.npz", 4271 },
        { "weights.safetensors", std::uint64_t(4) << 30 },
        { "model.safetensors", std::uint64_t(4) << 30 },
    };
    Hosts hosts;
    auto client = hosts.client();
    for (auto const& c : cases) {
        EXPECT_EQ(download_size_cap(c.name), c.cap);
        pt::TempDir target;
        auto const destination = target / c.name;
        // Not valid for any of the names, so the download must send its request instead of keeping
        // the file. Every failure below must leave these bytes as they are.
        pt::write_file(destination, "previous");
        auto const url = hosts.server.url("/" + c.name);

        // A declared length over the cap: refused before the partial exists.
        {
            Reply over;
            // One byte over is the smallest length that must be refused, 4272 for the mel filters.
            // The body holds a single byte, so the refusal can come only from the header and not
            // from counting.
            over.content_length = c.cap + 1;
            over.chunk("x").close();
            hosts.server.enqueue(over);
            // Watching starts after "previous" was written, so the events are those of the
            // download alone. A listing afterwards would miss a partial that was created and
            // removed again.
            DirectoryWatch watch(target.path());
            auto result = download_url_file(client, url, c.name, destination, {}, never());
            ASSERT_FALSE(result) << c.name;
            EXPECT_TRUE(result.error().is(ErrorKind::too_large)) << result.error().to_string();
            EXPECT_THAT(result.error().to_string(), HasSubstr(c.name));
            EXPECT_THAT(result.error().to_string(), HasSubstr(std::to_string(c.cap)));
            for (auto const& [mask, name] : watch.events())
                EXPECT_NE(name, c.name + ".partial") << "the partial was touched, mask " << mask;
            EXPECT_EQ(pt::read_file(destination), "previous");
        }
        // A body without a length that passes the cap (the small caps only; the
        // weights' 4 GiB is left to the benchmark's large bodies).
        if (c.cap <= (16u << 20)) {
            Reply endless;
            // The repeat count is the largest possible, so the body has no end of its own and the
            // client must stop by counting. The first block already passes 4271 bytes; 1 MiB takes
            // 16 blocks, and the 17th goes over.
            endless.repeat(std::string(65536, 'y'), std::numeric_limits<std::uint64_t>::max());
            hosts.server.enqueue(endless);
            auto result = download_url_file(client, url, c.name, destination, {}, never());
            ASSERT_FALSE(result) << c.name;
            EXPECT_TRUE(result.error().is(ErrorKind::too_large)) << result.error().to_string();
            EXPECT_THAT(result.error().to_string(), HasSubstr(c.name + " is larger than its " + std::to_string(c.cap)));
            EXPECT_TRUE(partials_in(target.path()).empty()) << c.name;
            EXPECT_EQ(pt::read_file(destination), "previous");
        }
        // A body shorter than it declared.
        {
            Reply cut;
            // 100 bytes are promised and 40 sent. Both are far below every cap, so the failure is
            // about the missing bytes and not about size.
            cut.content_length = 100;
            cut.chunk(std::string(40, 'z')).close();
            hosts.server.enqueue(cut);
            auto result = download_url_file(client, url, c.name, destination, {}, never());
            ASSERT_FALSE(result) << c.name;
            EXPECT_TRUE(partials_in(target.path()).empty()) << c.name;
            EXPECT_EQ(pt::read_file(destination), "previous");
        }
    }
    // A name outside the bundle is refused before any request.
    pt::TempDir target;
    auto const before = hosts.server.request_count();
    // The artifact name decides, not the address or the destination, so the refusal needs no
    // answer from the server.
    auto other = download_url_file(client, hosts.server.url("/x"), "run.sh", target / "run.sh", {}, never());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "unsupported Whisper model artifact: run.sh");
    EXPECT_EQ(hosts.server.request_count(), before);
}

TEST(WhisperDownload, HttpErrorsNameTheAddress)
{
    Hosts hosts;
    // No file of the bundle is read here, so this test runs without the reference mel filters.
    hosts.server.enqueue(Reply::text(500, "boom"));
    auto client = hosts.client();
    pt::TempDir target;
    auto url = hosts.server.url("/x/config.json");
    auto result = download_url_file(client, url, "config.json", target / "config.json", {}, never());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "HTTP error for " + url);
    EXPECT_TRUE(partials_in(target.path()).empty());

    // An untrusted certificate is a send failure: verification is never off.
    DownloadSources untrusted = hosts.sources();
    // Without the CA file nothing vouches for the server's certificate, and the TLS handshake
    // fails.
    untrusted.ca_file.reset();
    auto strict = DownloadClient::create(untrusted).value();
    result = download_url_file(strict, url, "config.json", target / "config.json", {}, never());
    ASSERT_FALSE(result);
    // "GET" marks a request that got no answer, whereas "HTTP error for" above marks an answer
    // with a failing status. No second reply is queued, as none is needed.
    EXPECT_EQ(result.error().message(), "GET " + url);
}

TEST(WhisperDownload, AFullDiskLeavesNoHalfFile)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    Hosts hosts;
    hosts.serve_bundle();
    pt::TempDir target;
    auto const destination = target / "weights.safetensors";
    pt::write_file(destination, "previous");
    // A precondition of the test: weights of 64 KiB or less would fit under the limit set below,
    // and the download would succeed.
    ASSERT_GT(fs::file_size(source_bundle() / "weights.safetensors"), 65536u);
    auto const url = hosts.server.url(hf_prefix + "weights.safetensors");
    auto const sources = hosts.sources();
    // A file size limit applies to a whole process, and an unprivileged process cannot raise its
    // hard limit again, so it is set in a child. The address and sources are prepared beforehand.
    // The exit codes tell the outcomes apart: 2 for a limit that could not be set, 3 for a
    // download that succeeded, 0 for the expected failure.
    int status = pt::run_in_child([&] {
        // Files may grow to 64 KiB; a longer write fails with EFBIG.
        std::signal(SIGXFSZ, SIG_IGN);
        // The signal has to be ignored first: by default SIGXFSZ ends the process, and the write
        // would never return the error under test.
        rlimit limit { 65536, 65536 };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        auto client = DownloadClient::create(sources).value();
        auto result = download_url_file(client, url, "weights.safetensors", destination, {}, never());
        if (result)
            return 3;
        EXPECT_THAT(result.error().to_string(), HasSubstr("write " + partial_path(destination).string()));
        return 0;
    });
    EXPECT_EQ(status, 0);
    // Checked in the parent, on the files the child left on disk.
    EXPECT_TRUE(partials_in(target.path()).empty());
    EXPECT_EQ(pt::read_file(destination), "previous");
}

TEST(WhisperDownload, ReplacingNeverDeletesTheDestination)
{
    pt::TempDir dir;
    auto const destination = dir / "config.json";
    pt::write_file(destination, "old");
    pt::write_file(partial_path(destination), "new");
    EXPECT_EQ(partial_path(destination), dir / "config.json.partial");
    // A path that ends in a separator has no file name, so the partial falls back to "download" as
    // its stem.
    EXPECT_EQ(partial_path(dir.path() / ""), dir / "download.partial");
    // Both files exist before the watch starts, so their creation does not show up among the
    // events.
    DirectoryWatch watch(dir.path());
    ASSERT_TRUE(replace_file(partial_path(destination), destination));
    EXPECT_EQ(pt::read_file(destination), "new");
    EXPECT_FALSE(fs::exists(partial_path(destination)));
    bool moved_in = false;
    for (auto const& [mask, name] : watch.events()) {
        if (name == "config.json") {
            // A rename over an existing file reports IN_MOVED_TO for the name and no IN_DELETE. A
            // delete event would mean that for a moment no file existed under that name.
            EXPECT_FALSE(mask & IN_DELETE) << "the destination was deleted before the rename";
            moved_in = moved_in || (mask & IN_MOVED_TO);
        }
    }
    EXPECT_TRUE(moved_in);
}

TEST(WhisperDownload, AFifoWhereAFileBelongsIsReplacedNotWaitedOn)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    IsolatedModels env;
    auto const target = env.models / "whisper-large-v3-turbo";
    copy_bundle(target, { "config.json", "tokenizer.json", "weights.safetensors" });
    // Opening a FIFO for reading waits for a writer, and here there is none. A check that opened
    // it without looking at the file type would hang the test.
    ASSERT_EQ(::mkfifo((target / "mel_filters.npz").c_str(), 0600), 0);
    // Nothing blocks on the FIFO: the bundle is incomplete, and a download
    // puts a real file in its place.
    EXPECT_FALSE(is_complete_whisper_model_dir(target));
    for (auto name : { "config.json", "tokenizer.json", "weights.safetensors" }) {
        // These lie in the root of the temporary tree and not in the target, so the three valid
        // files there are left alone for the download below.
        auto const fifo = env.root / (std::string("fifo-") + name);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_FALSE(validate_model_file(name, fifo)) << name;
    }
    Hosts hosts;
    hosts.serve_bundle();
    auto dir = download_default_whisper_model({}, never(), hosts.sources());
    ASSERT_TRUE(dir) << dir.error().to_string();
    // symlink_status does not follow links, so the entry itself must be a regular file and not a
    // link to one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "mel_filters.npz")));
    // The other three files were valid and are kept, so the replaced one is the only request.
    EXPECT_THAT(hosts.targets(), ::testing::ElementsAre(std::string(mel_filters_source_path)));
}

TEST(WhisperDownload, ASecondDownloadOfTheSameTargetFailsAtOnce)
{
    IsolatedModels env;
    Hosts hosts;
    hosts.serve_bundle();
    // Another download holds the target's lock.
    int held = ::open((env.models / ".whisper-large-v3-turbo.download.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
        0600);
    ASSERT_GE(held, 0);
    // An flock belongs to the open file description, not to the process. The download opens the
    // lock file itself, so it meets a conflict here just as it would with another process.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    auto const target = env.models / "whisper-large-v3-turbo";
    fs::create_directories(target);
    // Stands for the unfinished work of the download that holds the lock. The second one must
    // neither remove nor overwrite it.
    pt::write_file(partial_path(target / "config.json"), "being written");
    auto second = download_default_whisper_model({}, never(), hosts.sources());
    ::close(held);
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error().message(), HasSubstr("already in progress"));
    // The lock is tried before any request goes out, so losing it costs no traffic.
    EXPECT_EQ(hosts.server.request_count(), 0u);
    EXPECT_EQ(pt::read_file(partial_path(target / "config.json")), "being written");
}

TEST(WhisperDownload, AWarmCacheIsCopiedAndOnlyTheRestFetched)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    IsolatedModels env;
    // The revision directories follow the layout of a hub cache. The tokenizer sits under a
    // different repository than the config and weights, as it does for the download.
    copy_bundle(env.snapshot("mlx-community/whisper-large-v3-turbo", "r1"), { "config.json", "weights.safetensors" });
    copy_bundle(env.snapshot("openai/whisper-large-v3-turbo", "r1"), { "tokenizer.json" });
    auto const target = env.models / "whisper-large-v3-turbo";
    auto complete = complete_default_model_from_warm_cache(target);
    ASSERT_TRUE(complete) << complete.error().to_string();
    // Success and completeness are separate: the call itself worked, and the false value says that
    // the directory still lacks a file.
    EXPECT_FALSE(*complete) << "the mel filters never come from the cache";
    for (auto name : { "config.json", "weights.safetensors", "tokenizer.json" })
        EXPECT_TRUE(fs::exists(target / name)) << name;

    Hosts hosts;
    hosts.serve_bundle();
    auto dir = download_default_whisper_model({}, never(), hosts.sources());
    ASSERT_TRUE(dir) << dir.error().to_string();
    // The three copied files pass validation and are kept, which leaves one file to fetch.
    EXPECT_THAT(hosts.targets(), ::testing::ElementsAre(std::string(mel_filters_source_path)));
}

} // namespace
} // namespace palavo::models
