// A stand-in for the speech bridge. PALAVO_FAKE_BRIDGE_MODE picks its behaviour:
//   reply (default)  read the request line, print PALAVO_FAKE_BRIDGE_REPLY
//   empty            read the request, print nothing, exit 0
//   fail             read the request, print "boom" on standard error, exit 3
//   hang             read the request, never exit
//   early-exit       exit 0 without reading anything
//   flood            read the request, print 20 MiB
//   stream           read the request, the header and the PCM to its end, then print PALAVO_FAKE_BRIDGE_REPLY
//   die              read the request and the header, print PALAVO_FAKE_BRIDGE_REPLY, then exit 3
//   live             read the request and the header, print PALAVO_FAKE_BRIDGE_REPLY at once,
//                    (after a line of PALAVO_FAKE_BRIDGE_JUNK bytes, when set), then after the
//                    end of the PCM print PALAVO_FAKE_BRIDGE_PARTIALS partial lines "p0", "p1", …
//                    (when set, one every PALAVO_FAKE_BRIDGE_PARTIAL_GAP_MS when that is set; with
//                    PALAVO_FAKE_BRIDGE_PARTIAL_STEP_MS each has a word that ends that much later),
//                    then PALAVO_FAKE_BRIDGE_AFTER
// PALAVO_FAKE_BRIDGE_LOG names a file that gets the request line, the header, the PCM
// byte count, the mode, size and FNV-1a digest of the request's WAV and
// PALAVO_APPLE_DICTATION_TRANSCRIBER.
// In reply mode, PALAVO_FAKE_BRIDGE_PROBE answers "probe" requests when set, and
// PALAVO_FAKE_BRIDGE_SCRIPT names a file of reply lines: the n-th "transcribe" request
// answers the n-th line (a line "!kill" makes the bridge SIGKILL itself); past
// the last line PALAVO_FAKE_BRIDGE_REPLY answers. PALAVO_FAKE_BRIDGE_ENV_LOG names a file
// that gets PALAVO_BRIDGE_DISCLAIM, PALAVO_DISABLE_KEYCHAIN and two secrets
// ("<unset>" when absent), and how many descriptors it inherited beyond its streams.
#include <palavo/base/fs.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string env(char const* name)
{
    char const* value = std::getenv(name);
    return value ? value : "";
}

bool read_line(std::string& line)
{
    line.clear();
    char c;
    while (::read(0, &c, 1) == 1) {
        if (c == '\n')
            return true;
        line.push_back(c);
    }
    return !line.empty();
}

// A reader that has gone is no failure of the fake's: what it could not take is dropped.
void write_all(int fd, std::string const& text) { (void)palavo::write_all(fd, text); }

} // namespace

namespace {

void log_environment()
{
    auto path = env("PALAVO_FAKE_BRIDGE_ENV_LOG");
    if (path.empty())
        return;
    // Descriptors beyond the three streams (the listing's own is one).
    int extra = -1;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) > 2)
                ++extra;
        }
        ::closedir(fds);
    }
    if (FILE* file = std::fopen(path.c_str(), "a")) {
        for (char const* name : { "PALAVO_BRIDGE_DISCLAIM", "PALAVO_DISABLE_KEYCHAIN", "OPENAI_API_KEY", "PALAVO_STT_SIDECAR_TOKEN" }) {
            char const* value = std::getenv(name);
            std::fprintf(file, "%s=%s\n", name, value ? value : "<unset>");
        }
        std::fprintf(file, "descriptors above 2: %d\n", extra);
        std::fclose(file);
    }
}

// The next scripted reply, counted in "{script}.count"; none past the end.
bool next_scripted_reply(std::string& reply)
{
    auto script = env("PALAVO_FAKE_BRIDGE_SCRIPT");
    if (script.empty())
        return false;
    std::vector<std::string> lines;
    {
        std::ifstream in(script);
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
    }
    std::size_t index = 0;
    {
        std::ifstream in(script + ".count");
        in >> index;
    }
    {
        std::ofstream out(script + ".count", std::ios::trunc);
        out << index + 1;
    }
    if (index >= lines.size())
        return false;
    reply = lines[index] + "\n";
    return true;
}

int main_body()
{
    log_environment();
    auto mode = env("PALAVO_FAKE_BRIDGE_MODE");
    if (mode == "early-exit")
        return 0;
    std::string log;
    std::string request;
    read_line(request);
    log += "request=" + request + "\n";
    log += "dictation=" + env("PALAVO_APPLE_DICTATION_TRANSCRIBER") + "\n";
    auto key = request.find("\"audio_path\":\"");
    if (key != std::string::npos) {
        auto start = key + 14;
        auto path = request.substr(start, request.find('"', start) - start);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            char mode_text[16];
            std::snprintf(mode_text, sizeof mode_text, "%o", unsigned(st.st_mode & 07777));
            log += "wav_path=" + path + "\nwav_mode=" + mode_text + "\nwav_size=" + std::to_string(st.st_size) + "\n";
            std::uint64_t digest = 14695981039346656037ull;
            std::ifstream wav(path, std::ios::binary);
            for (char c; wav.get(c);)
                digest = (digest ^ std::uint64_t(static_cast<unsigned char>(c))) * 1099511628211ull;
            char digest_text[32];
            std::snprintf(digest_text, sizeof digest_text, "%016llx", static_cast<unsigned long long>(digest));
            log += std::string("wav_fnv=") + digest_text + "\n";
        }
    }
    auto flush_log = [&] {
        if (auto path = env("PALAVO_FAKE_BRIDGE_LOG"); !path.empty()) {
            if (FILE* file = std::fopen(path.c_str(), "a")) {
                std::fputs(log.c_str(), file);
                std::fclose(file);
            }
        }
        log.clear();
    };
    if (mode == "stream" || mode == "live" || mode == "die") {
        std::string header;
        read_line(header);
        log += "header=" + header + "\n";
        flush_log();
        if (mode == "die") {
            write_all(1, env("PALAVO_FAKE_BRIDGE_REPLY"));
            return 3;
        }
        if (mode == "live") {
            // A junk line longer than any line the client accepts comes first.
            if (auto junk = env("PALAVO_FAKE_BRIDGE_JUNK"); !junk.empty())
                write_all(1, std::string(std::stoul(junk), 'x') + "\n");
            write_all(1, env("PALAVO_FAKE_BRIDGE_REPLY"));
        }
        char buffer[65536];
        std::size_t total = 0;
        ssize_t n;
        while ((n = ::read(0, buffer, sizeof buffer)) > 0)
            total += std::size_t(n);
        log += "pcm_bytes=" + std::to_string(total) + "\n";
        flush_log();
        if (auto partials = env("PALAVO_FAKE_BRIDGE_PARTIALS"); mode == "live" && !partials.empty()) {
            std::string lines;
            auto const gap = env("PALAVO_FAKE_BRIDGE_PARTIAL_GAP_MS");
            for (unsigned long i = 0, n = std::stoul(partials); i < n; ++i) {
                if (auto step = env("PALAVO_FAKE_BRIDGE_PARTIAL_STEP_MS"); !step.empty()) {
                    auto const end = double(i + 1) * std::stod(step) / 1000.0;
                    lines += "{\"event\":\"partial\",\"text\":\"p" + std::to_string(i) + "\",\"segments\":[{\"text\":\"p\",\"start_ts\":0,\"end_ts\":"
                        + std::to_string(end) + "}]}\n";
                } else {
                    lines += "{\"event\":\"partial\",\"text\":\"p" + std::to_string(i) + "\"}\n";
                }
                if (!gap.empty())
                    ::usleep(useconds_t(std::stoul(gap) * 1000));
                if (lines.size() > 65536 || i + 1 == n || !gap.empty()) {
                    write_all(1, lines);
                    lines.clear();
                }
            }
        }
        write_all(1, env(mode == "live" ? "PALAVO_FAKE_BRIDGE_AFTER" : "PALAVO_FAKE_BRIDGE_REPLY"));
        return 0;
    }
    flush_log();
    if (mode == "empty")
        return 0;
    if (mode == "fail") {
        write_all(2, "boom\n");
        return 3;
    }
    if (mode == "hang") {
        for (;;)
            ::pause();
    }
    if (mode == "slow-exit") {
        // Output closed well before the process ends.
        write_all(1, env("PALAVO_FAKE_BRIDGE_REPLY"));
        ::close(1);
        ::usleep(300'000);
        return 0;
    }
    if (mode == "flood") {
        std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 20; ++i)
            write_all(1, chunk);
        return 0;
    }
    if (request.find("\"command\":\"probe\"") != std::string::npos && !env("PALAVO_FAKE_BRIDGE_PROBE").empty()) {
        write_all(1, env("PALAVO_FAKE_BRIDGE_PROBE"));
        return 0;
    }
    std::string scripted;
    if (request.find("\"command\":\"transcribe\"") != std::string::npos && next_scripted_reply(scripted)) {
        if (scripted == "!kill\n")
            ::raise(SIGKILL);
        write_all(1, scripted);
        return 0;
    }
    write_all(1, env("PALAVO_FAKE_BRIDGE_REPLY"));
    return 0;
}

} // namespace

int main() { return main_body(); }
