/*
 * Serves one credential request (get, put, delete or list) over a Unix socket descriptor that is
 * already connected. The exchange checks the descriptor, reads a size-limited JSON request,
 * validates it, runs it against the store, sends one JSON reply and closes the descriptor. Bad
 * requests and store failures are answered with a short error code in the reply, while trouble
 * with the descriptor or an oversized reply is returned as an error. The store, limits and
 * switches come in through EventKeyOptions, which run_event_key fills with the real ones.
 */
#include <palavo/cli/event_key.h>

#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/read_up_to.h>
#include <palavo/base/json.h>
#include <palavo/config/environment/credential_store.h>
#include <palavo/config/environment/event_keys.h>
#include <palavo/config/environment/keychain_bundle.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace palavo::cli {

namespace {

using Json = nlohmann::json;

// Which optionals are set follows from op: list has neither, get and delete have a reference, put
// has both. parse_request enforces this, and perform dereferences them without checking again.
struct Request {
    std::string op;
    std::string name_space;
    std::optional<std::string> reference;
    std::optional<std::string> secret;
};

// Carries a fixed code and no store message, so the reply reveals no detail about the cause.
Json failure(std::string_view code) { return Json { { "error", code }, { "ok", false } }; }

// Exactly the five members, each of its type; none repeated.
std::optional<Request> parse_request(std::string_view text, std::string_view prefix)
{
    auto parsed = json::parse_strict(text, { .max_bytes = event_key_request_limit, .max_depth = 2 });
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    Request request;
    bool versioned = false;
    bool has_op = false;
    bool has_namespace = false;
    for (auto const& [key, value] : parsed->items()) {
        if (key == "version") {
            // The type test comes first: 1.0, -1 and "1" are refused before the value is read as
            // an unsigned number.
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() != 1)
                return std::nullopt;
            versioned = true;
        } else if (key == "op" && value.is_string()) {
            request.op = value.get<std::string>();
            has_op = true;
        } else if (key == "namespace" && value.is_string()) {
            request.name_space = value.get<std::string>();
            has_namespace = true;
        } else if (key == "reference" && value.is_string()) {
            request.reference = value.get<std::string>();
        } else if (key == "secret" && value.is_string()) {
            request.secret = value.get<std::string>();
        } else {
            // Takes unknown names as well as known ones whose value has the wrong type, for
            // example an op that is a number.
            return std::nullopt;
        }
    }
    if (!versioned || !has_op || !has_namespace || !config::valid_namespace(request.name_space))
        return std::nullopt;
    // False both for a missing and for a malformed reference. That is why list tests the optional
    // itself: it must refuse even a well-formed reference.
    auto const reference_ok = request.reference && config::valid_reference(*request.reference, request.name_space);
    if (request.op == "list")
        return request.reference || request.secret ? std::nullopt : std::optional(request);
    if (request.op == "get" || request.op == "delete")
        return !reference_ok || request.secret ? std::nullopt : std::optional(request);
    if (request.op == "put")
        return reference_ok && request.secret && config::valid_secret(*request.secret, prefix) ? std::optional(request) : std::nullopt;
    return std::nullopt;
}

// Expects a request that passed parse_request; an op that is not put, get or delete is treated as
// list.
Json perform(Request const& request, EventKeyOptions const& options)
{
    if (!options.store)
        return failure("unavailable");
    auto& store = *options.store;
    if (request.op == "put") {
        // The namespace is stored as the label, which is what list later searches by.
        auto stored = store.add_or_replace_labelled(options.service, *request.reference, *request.secret, request.name_space);
        return stored ? Json { { "ok", true } } : failure("unavailable");
    }
    if (request.op == "get") {
        auto value = store.get(options.service, *request.reference);
        // Absence can show up as a not_found error or as an empty optional; both give the same
        // reply.
        if (!value)
            return failure(value.error().is_not_found() ? "not_found" : "unavailable");
        if (!*value)
            return failure("not_found");
        // Only a secret of the expected form leaves the store.
        if (!config::valid_secret(**value, options.secret_prefix))
            return failure("unavailable");
        return Json { { "ok", true }, { "secret", **value } };
    }
    if (request.op == "delete") {
        auto removed = store.remove(options.service, *request.reference);
        // Deleting something already gone counts as success, so a repeated delete gets the same
        // answer.
        return removed || removed.error().is_not_found() ? Json { { "ok", true } } : failure("unavailable");
    }
    // Asks for one more than the limit so that an overfull list can be told from one that fits
    // exactly; the overfull one is refused rather than cut short.
    auto accounts = store.accounts_with_label(options.service, request.name_space, event_key_list_limit + 1);
    if (!accounts || accounts->size() > event_key_list_limit)
        return failure("unavailable");
    // One malformed name fails the whole list instead of being dropped from it unnoticed.
    for (auto const& account : *accounts)
        if (!config::valid_reference(account, request.name_space))
            return failure("unavailable");
    // Sorting must come before std::unique, which removes only neighbouring duplicates.
    std::ranges::sort(*accounts);
    accounts->erase(std::unique(accounts->begin(), accounts->end()), accounts->end());
    return Json { { "ok", true }, { "references", *accounts } };
}

Result<void> check_descriptor(int fd, std::chrono::milliseconds timeout)
{
    // Descriptors 0 to 2 are the standard streams.
    if (fd < 3)
        return err(ErrorKind::invalid_argument, "private descriptor required");
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    // getpeername fails for files, pipes and unconnected sockets, so this one call rules those out
    // along with other address families.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_UNIX)
        return err(ErrorKind::invalid_argument, "connected private Unix descriptor required");
    int type = 0;
    socklen_t type_length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM)
        return err(ErrorKind::invalid_argument, "private stream descriptor required");
    // The OS user is the trust boundary: a peer of another user gets nothing.
    ucred peer {};
    socklen_t peer_length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0 || peer.uid != ::getuid())
        return err(ErrorKind::permission_denied, "private peer of this user required");
    // Splits the time-out for timeval: 1500 ms is 1,500,000 µs, giving 1 s and 500,000 µs. A
    // result of zero would mean no time-out at all to the kernel. The limit applies to each
    // blocking call, not to the exchange as a whole.
    auto const micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval limit { .tv_sec = time_t(micros / 1'000'000), .tv_usec = suseconds_t(micros % 1'000'000) };
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0
        || ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return errno_error("set private descriptor time-outs", errno);
    return {};
}

// send(2) rather than write(2): a parent gone away must not raise SIGPIPE.
Result<void> send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto const sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return errno_error("write event key response", errno);
        }
        // send may accept only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(std::size_t(sent));
    }
    return {};
}

} // namespace

// Closes fd once the full reply has been sent; an error before that returns with fd still open.
Result<void> event_key_exchange(int fd, EventKeyOptions const& options)
{
    TRY(check_descriptor(fd, options.timeout));
    // The extra byte tells a request of exactly the limit from one that exceeds it.
    auto const bytes = TRY(read_up_to(fd, event_key_request_limit + 1, "event key request"));
    Json response;
    if (bytes.size() > event_key_request_limit) {
        response = failure("invalid_request");
    } else if (auto request = parse_request(bytes, options.secret_prefix); !request) {
        // Validity is tested before the switch, so a malformed request gets invalid_request even
        // when keys are disabled. The store is touched in the last branch alone.
        response = failure("invalid_request");
    } else if (options.disabled && options.disabled()) {
        response = failure("disabled");
    } else {
        response = perform(*request, options);
    }
    auto const text = response.dump();
    // Measured before sending, so an oversized reply is not sent in part.
    if (text.size() > event_key_response_limit)
        return err(ErrorKind::too_large, "bounded key response required");
    TRY(send_all(fd, text));
    // On Linux the descriptor is released even when close reports EINTR; a retry could close an
    // unrelated one.
    if (::close(fd) != 0 && errno != EINTR)
        return errno_error("close private descriptor", errno);
    return {};
}

Result<void> run_event_key(int fd)
{
    // Without a home directory there is no store to use: requests are still
    // answered ("unavailable", or "disabled" first).
    auto root = config::FileCredentialStore::default_root();
    // Lives in this frame because the options hold a plain pointer to it for the length of the
    // exchange.
    std::optional<config::FileCredentialStore> store;
    if (root)
        store.emplace(*root);
    return event_key_exchange(fd,
        { .store = store ? &*store : nullptr,
            .service = config::credential_service(),
            .disabled = [] { return config::is_test_env(); },
            .secret_prefix = config::event_secret_prefix(),
            .timeout = std::chrono::seconds(10) });
}

} // namespace palavo::cli
