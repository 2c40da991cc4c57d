// The event-key exchange over a socket pair: what each request is answered,
// which descriptors and peers get no answer at all, and the program's
// silence on both streams.
#include <palavo/cli/event_key.h>

#include <palavo/base/crypto.h>
#include <palavo/config/environment/credential_store.h>
#include <palavo/testing/testing.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace palavo::cli {
namespace {

namespace fs = std::filesystem;
using palavo::testing::TempDir;

// Every well-formed request here uses this one 76-character namespace: 11 for the MCP_EVENTS_
// part, 64 letters and the closing underscore. A reference is the namespace plus 32 more
// characters, so two references made by reference() differ only in that tail.
std::string const name_space = "MCP_EVENTS_" + std::string(64, 'a') + "_";
std::string reference(char digit) { return name_space + std::string(32, digit); }
// Takes the number of raw bytes, not of characters: 32 bytes become 44 base64 characters after the
// six-character prefix.
std::string secret_of(std::size_t bytes) { return "whsec_" + base64_encode(std::string(bytes, 'k')); }

// Pastes extra in directly before the closing brace, so a non-empty extra must begin with its own
// comma. Nothing is escaped, which lets the cases below build requests that break the rules.
std::string request(std::string_view op, std::string const& extra = "")
{
    return fmt::format(R"({{"version":1,"op":"{}","namespace":"{}"{}}})", op, name_space, extra);
}
std::string with_reference(std::string_view op, std::string const& ref, std::string const& secret = "")
{
    // An empty secret leaves the member out altogether, so get and delete requests come from the
    // same helper as put.
    auto extra = fmt::format(R"(,"reference":"{}")", ref);
    if (!secret.empty())
        extra += fmt::format(R"(,"secret":"{}")", secret);
    return request(op, extra);
}

// Returns only at end of stream or on an error, so the other end must be closed or shut before the
// call; otherwise the test hangs here.
std::string read_all(int fd)
{
    std::string out;
    char buffer[4096];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, std::size_t(n));
    }
    return out;
}

// ok says that the exchange returned a value, which is not the "ok" inside the JSON: a refused
// request gives ok true here and "ok":false in the response.
struct Exchange {
    bool ok { false };
    std::string response;
};

// The parent's side: send the request, shut the write side, read the answer.
Exchange ask(std::string const& bytes, config::CredentialStore& store, bool disabled = false)
{
    // pair[0] is the parent's end and pair[1] the one handed to the exchange.
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The request is sent from a second thread because the exchange blocks the calling one while
    // it reads. The thread borrows pair and bytes by reference, so it has to be joined before this
    // function returns.
    std::thread parent([&] {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            // A send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a peer
            // that has already closed into an error return instead of a SIGPIPE that would kill
            // the test program.
            auto n = ::send(pair[0], rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            rest.remove_prefix(std::size_t(n));
        }
        ::shutdown(pair[0], SHUT_WR);
    });
    auto result = event_key_exchange(pair[1],
        { .store = &store, .service = "svc", .disabled = [disabled] { return disabled; }, .secret_prefix = "whsec_",
            .timeout = std::chrono::seconds(10) });
    parent.join();
    // After a failure the descriptor is still the caller's to close. After a success read_all
    // relies on the exchange having ended its side, since it would otherwise wait forever.
    if (!result)
        ::close(pair[1]);
    auto response = read_all(pair[0]);
    ::close(pair[0]);
    return { result.has_value(), response };
}

TEST(EventKey, StoresReadsListsAndDeletesInAPrivateFolder)
{
    TempDir temp;
    auto const root = temp / "credentials";
    config::FileCredentialStore store(root);
    auto const secret = secret_of(32);
    struct Step {
        std::string request;
        std::string response;
    };
    // The steps share one store and build on each other, so their order matters. The puts go b
    // then a while the list comes back a then b, so it is not in insertion order. Getting the
    // absent c is not_found, yet deleting it succeeds.
    std::vector<Step> const steps {
        { with_reference("put", reference('b'), secret), R"({"ok":true})" },
        { with_reference("put", reference('a'), secret_of(24)), R"({"ok":true})" },
        { with_reference("get", reference('b')), fmt::format(R"({{"ok":true,"secret":"{}"}})", secret) },
        { request("list"), fmt::format(R"({{"ok":true,"references":["{}","{}"]}})", reference('a'), reference('b')) },
        { with_reference("get", reference('c')), R"({"error":"not_found","ok":false})" },
        { with_reference("delete", reference('c')), R"({"ok":true})" },
        { with_reference("delete", reference('a')), R"({"ok":true})" },
        { request("list"), fmt::format(R"({{"ok":true,"references":["{}"]}})", reference('b')) },
    };
    for (auto const& step : steps) {
        auto got = ask(step.request, store);
        // This holds for the not_found step too, because a request that was answered counts as a
        // completed exchange.
        EXPECT_TRUE(got.ok) << step.request;
        EXPECT_EQ(got.response, step.response) << step.request;
    }
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray
    // one of those fails the comparison as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (auto const& entry : fs::directory_iterator(root)) {
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
    }
}

TEST(EventKey, MalformedRequestsAreAnsweredInvalid)
{
    config::MemoryCredentialStore store;
    auto const upper = "MCP_EVENTS_" + std::string(64, 'A') + "_";
    // Each case spoils one thing and leaves the rest well formed. Trailing spaces are legal JSON,
    // so only the size of 2049 can refuse the first. substr(0, 75) cuts just the underscore, 6 +
    // 95 gives the 101 characters, and "sk_ab_" is as long as the real prefix. The 23 bytes lie
    // one below the 24 that the previous test stores.
    std::vector<std::pair<std::string, std::string>> const cases {
        { "2049 bytes", request("list") + std::string(2049 - request("list").size(), ' ') },
        { "duplicate member", R"({"version":1,"version":1,"op":"list","namespace":")" + name_space + "\"}" },
        { "upper-case namespace", fmt::format(R"({{"version":1,"op":"list","namespace":"{}"}})", upper) },
        { "namespace without its underscore", fmt::format(R"({{"version":1,"op":"list","namespace":"{}"}})", name_space.substr(0, 75)) },
        { "101-character secret", with_reference("put", reference('a'), "whsec_" + std::string(95, 'A')) },
        { "23 decoded bytes", with_reference("put", reference('a'), secret_of(23)) },
        { "65 decoded bytes", with_reference("put", reference('a'), secret_of(65)) },
        { "another prefix", with_reference("put", reference('a'), "sk_ab_" + base64_encode(std::string(32, 'k'))) },
        { "unknown member", request("list", R"(,"extra":1)") },
        { "version 2", fmt::format(R"({{"version":2,"op":"list","namespace":"{}"}})", name_space) },
        { "list with a reference", with_reference("list", reference('a')) },
        { "get with a secret", with_reference("get", reference('a'), secret_of(32)) },
        { "reference of another namespace", with_reference("get", "MCP_EVENTS_" + std::string(64, 'b') + "_" + std::string(32, 'a')) },
        { "unknown op", request("rotate") },
        { "not JSON", "{" },
    };
    for (auto const& [name, bytes] : cases) {
        auto got = ask(bytes, store);
        EXPECT_TRUE(got.ok) << name;
        EXPECT_EQ(got.response, R"({"error":"invalid_request","ok":false})") << name;
    }
    // Several cases are puts, so an empty store shows that the checks come before anything is
    // written.
    EXPECT_EQ(store.item_count(), 0u);
}

TEST(EventKey, DisabledStoreAndOverfullListing)
{
    config::MemoryCredentialStore store;
    EXPECT_EQ(ask(request("list"), store, true).response, R"({"error":"disabled","ok":false})");
    // Fills the store directly with 0 to 128 as 32-digit hexadecimal tails, which makes 129
    // entries under one namespace.
    for (int i = 0; i < 129; ++i)
        ASSERT_TRUE(store.add_or_replace_labelled("svc", name_space + fmt::format("{:032x}", i), secret_of(32), name_space));
    // An overfull listing is refused whole, not cut short. Removing one entry leaves 128 and the
    // list works again, which puts the limit at exactly 128.
    EXPECT_EQ(ask(request("list"), store).response, R"({"error":"unavailable","ok":false})");
    ASSERT_TRUE(store.remove("svc", name_space + fmt::format("{:032x}", 0)));
    auto listed = ask(request("list"), store);
    EXPECT_THAT(listed.response, ::testing::StartsWith(R"({"ok":true,"references":[")"));
    // A stored value that is not a secret never leaves the store.
    store.put("svc", reference('f'), "plain text");
    // The value was planted straight in the store, past the checks a put request goes through, so
    // this exercises the check made on reading.
    EXPECT_EQ(ask(with_reference("get", reference('f')), store).response, R"({"error":"unavailable","ok":false})");
}

TEST(EventKey, WrongDescriptorsGetNoAnswer)
{
    config::MemoryCredentialStore store;
    // The short timeout matters for the last case, which has to run into it.
    EventKeyOptions const options { .store = &store, .service = "svc", .disabled = [] { return false; }, .secret_prefix = "whsec_",
        .timeout = std::chrono::milliseconds(200) };
    // Descriptor 1 is turned down by its number, whatever it is connected to.
    auto one = event_key_exchange(1, options);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().to_string(), "private descriptor required");

    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    auto piped = event_key_exchange(pipe_fds[1], options);
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().to_string(), "connected private Unix descriptor required");
    ::close(pipe_fds[1]);
    // The write end was closed first so that this read can end; an empty result means the refusal
    // wrote nothing into the pipe.
    EXPECT_EQ(read_all(pipe_fds[0]), "");
    ::close(pipe_fds[0]);

    int datagram[2];
    // A datagram pair is connected and of the Unix family, so it gets past the check that stopped
    // the pipe and fails on the socket type.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagram), 0);
    ASSERT_EQ(::send(datagram[0], "{}", 2, 0), 2);
    auto dgram = event_key_exchange(datagram[1], options);
    ASSERT_FALSE(dgram);
    EXPECT_EQ(dgram.error().to_string(), "private stream descriptor required");
    char byte;
    // MSG_DONTWAIT makes an empty queue return -1 at once instead of blocking.
    EXPECT_EQ(::recv(datagram[0], &byte, 1, MSG_DONTWAIT), -1); // nothing came back
    ::close(datagram[0]);
    ::close(datagram[1]);

    // A parent that never shuts its write side: the read times out, no answer.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto const text = request("list");
    ASSERT_EQ(::send(pair[0], text.data(), text.size(), 0), ssize_t(text.size()));
    // The bytes sent are a complete, valid list request, so the silence shows that the exchange
    // waits for end of input and does not answer as soon as the JSON parses.
    auto open_ended = event_key_exchange(pair[1], options);
    ASSERT_FALSE(open_ended);
    ::close(pair[1]);
    EXPECT_EQ(read_all(pair[0]), "");
    ::close(pair[0]);
}

TEST(EventKey, APeerOfAnotherUserGetsNoAnswer)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "dropping to another user needs root";
    TempDir temp;
    ::chmod(temp.path().c_str(), 0777);
    // The child runs as another user, so both the folder and the socket file are opened to
    // everyone; without that its connect would be refused before the exchange saw a peer.
    auto const path = (temp / "s").string();
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod(path.c_str(), 0777);
    // Listening before the fork means the child can connect at any moment and wait in the backlog
    // until accept4.
    ASSERT_EQ(::listen(listener, 1), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on every path, so it runs neither the TempDir destructor nor
    // the test framework's shutdown. The codes 2, 3 and 4 tell which step went wrong.
    if (child == 0) {
        // The group goes first, because setgid would no longer be permitted once the user id is
        // given up. Both precede connect, when the kernel records the peer's identity.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(3);
        auto const text = request("list");
        (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char byte;
        ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 4); // the connection ends unanswered
    }
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    config::MemoryCredentialStore store;
    auto result = event_key_exchange(accepted,
        { .store = &store, .service = "svc", .disabled = [] { return false; }, .secret_prefix = "whsec_", .timeout = std::chrono::seconds(10) });
    EXPECT_FALSE(result);
    ::close(accepted);
    ::close(listener);
    // Closing accepted has to come before this wait: the child sits in read until the connection
    // ends.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The program on an inherited descriptor 3: silent on both streams.
TEST(EventKey, ProgramAnswersOnDescriptorThreeAndPrintsNothing)
{
    TempDir temp;
    auto const program = (palavo::testing::binary_dir() / "bin" / "palavo").string();
    // Runs the program once and returns its exit status, or -1 if a signal ended it; answer
    // receives whatever came back over the socket.
    auto run = [&](std::string const& fd_arg, std::string const& bytes, std::string& answer) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        auto const output = (temp / "output").string();
        pid_t child = ::fork();
        if (child == 0) {
            // Both streams go to one file, truncated on each run. The original descriptors are
            // close-on-exec, so the program inherits the copies made by dup2.
            int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::dup2(pair[1], 3);
            ::setenv("PALAVO_DISABLE_KEYCHAIN", "1", 1);
            ::setenv("HOME", temp.path().c_str(), 1);
            ::execl(program.c_str(), "palavo", "mcp-event-key", "--fd", fd_arg.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(pair[1]);
        (void)!::write(pair[0], bytes.data(), bytes.size());
        ::shutdown(pair[0], SHUT_WR);
        // This ends when the program's side is gone, which is why the parent closed its own
        // pair[1] first.
        answer = read_all(pair[0]);
        ::close(pair[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Read after the program was reaped, so nothing can still be written to the file.
        EXPECT_EQ(palavo::testing::read_file(output), "");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string answer;
    EXPECT_EQ(run("3", request("list"), answer), 0);
    EXPECT_EQ(answer, R"({"error":"disabled","ok":false})");
    // The socket is still there at 3, but the argument names standard output: the program fails
    // with status 1, answers nothing and prints no message either.
    EXPECT_EQ(run("1", request("list"), answer), 1);
    EXPECT_EQ(answer, "");
}

} // namespace
} // namespace palavo::cli
