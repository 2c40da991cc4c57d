/*
 * Runs each request as a libcurl transfer on a thread of its own and feeds the waiting coroutine
 * through a bounded channel. Sending builds a job, starts its thread through a process-wide
 * registry and waits for the head; the response object then draws body chunks and the end event
 * from the same channel. The order is fixed: one head, the chunks, one end, though a failure may
 * bring the end without a head. Both sides share a link, and cutting it is how a consumer that
 * leaves, a loop that shuts down or an exiting process stops a transfer.
 */
#include <palavo/llm_client/http_client.h>

#include <palavo/base/crypto.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/thread.h>
#include <palavo/llm_client/co_try.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

namespace palavo::llm::client {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view target = "palavo::llm::client";

// The phrase is derived from the number because HTTP/2 responses carry none. An unlisted status
// such as 418 gives an empty text, and status_line then prints the number alone. The views point
// at literals, so they stay valid.
std::string_view standard_reason(long status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

// The most response header bytes kept for one response.
constexpr std::size_t max_response_header_bytes = 256 * 1024;

// The prefix is what is_http_client_error looks for, so an error built without this function does
// not count as a transport error.
Error transport_error(ErrorKind kind, std::string message)
{
    return Error(std::string(HttpClient::error_prefix) + message, kind);
}

// The first event of a response. An absent length means that none was declared, which differs from
// a declared length of 0.
struct Head {
    long status { 0 };
    std::optional<std::uint64_t> content_length;
    std::string content_type;
    Headers headers;
};
// The last event of a transfer. The detail is read only when the code is not CURLE_OK.
struct End {
    CURLcode code { CURLE_OK };
    std::string detail;
};
using Event = std::variant<Head, std::string, End>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

// What the transfer thread and the consumer share. The channel belongs to
// the consumer (it must die before its executor does); the thread reaches it
// only through this link, which the consumer cuts when it goes away.
struct Link {
    // Goes from false to true once and never back. The transfer thread tests it in its loop, in
    // push and in the progress callback.
    std::atomic<bool> abandoned { false };
    // Guards the pointer below and keeps the multi handle alive during a wake-up: run_transfer
    // clears the pointer under this lock before it frees the handle.
    std::mutex multi_mutex;
    CURLM* multi { nullptr };
    // Held for the whole of a send, so abandon cannot return, and the channel cannot be destroyed,
    // while the transfer thread is still inside it.
    std::mutex channel_mutex;
    Channel* channel { nullptr };
    // Guards no data; the condition variable needs a lock to wait with.
    std::mutex space_mutex;
    std::condition_variable space;

    // May be called more than once: a timed-out send calls it, and the Transfer's destructor calls
    // it again.
    void abandon()
    {
        // The flag comes first, so that a thread woken by one of the steps below already sees it.
        abandoned = true;
        {
            std::lock_guard lock(channel_mutex);
            channel = nullptr;
        }
        {
            std::lock_guard lock(multi_mutex);
            // Null before the thread has published its handle and after it has withdrawn it.
            // Neither case needs a wake-up, because the thread tests the flag before it polls. A
            // wake-up that arrives between polls is kept by libcurl for the next one.
            if (multi != nullptr)
                curl_multi_wakeup(multi);
        }
        space.notify_all();
    }

    // Blocks the transfer thread while the consumer is behind (at most 64
    // chunks wait), so a fast peer cannot grow memory without bound.
    bool push(Event event)
    {
        while (!abandoned) {
            {
                std::lock_guard lock(channel_mutex);
                if (channel == nullptr)
                    return false;
                // Fails when 64 events are waiting and no receive is pending; the same event is
                // then offered again in the next round.
                if (channel->try_send(boost::system::error_code {}, std::move(event)))
                    return true;
            }
            std::unique_lock lock(space_mutex);
            // The notifier does not take this lock, so a notification can fall between the failed
            // send and the wait. The 20 ms limit bounds the delay this costs.
            space.wait_for(lock, 20ms);
        }
        return false;
    }
};

// Cuts the link of every transfer still alive when its execution context
// shuts down. The context's channel service abandons the channels' waiting
// receives without the channels' own locks, so from then on no transfer
// thread may reach a channel (a stopped loop destroyed with a transfer in
// flight). Created after the first channel's service, it shuts down first.
class LinkCutter final : public asio::execution_context::service {
public:
    // Asio finds the service of a context by this object, so each context gets at most one cutter.
    static inline asio::execution_context::id id;

    explicit LinkCutter(asio::execution_context& context)
        : asio::execution_context::service(context)
    {
    }

    // Expired links are dropped on each call, so the list follows the number of live transfers and
    // not of all transfers ever made.
    void add(std::shared_ptr<Link> const& link)
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_links, [](auto const& held) { return held.expired(); });
        m_links.push_back(link);
    }

private:
    void shutdown() override
    {
        // The list is taken out under the lock and the links are cut after it, so no link's locks
        // are taken while this one is held.
        std::vector<std::weak_ptr<Link>> links;
        {
            std::lock_guard lock(m_mutex);
            links.swap(m_links);
        }
        for (auto const& held : links)
            if (auto link = held.lock())
                link->abandon();
    }

    std::mutex m_mutex;
    std::vector<std::weak_ptr<Link>> m_links;
};

// The consumer's side of one transfer.
struct Transfer {
    // The channel is a member and so exists before the body runs; its service is therefore
    // registered before use_service can create the cutter, the order the cutter relies on.
    explicit Transfer(asio::any_io_executor executor)
        : channel(executor, 64)
        , link(std::make_shared<Link>())
    {
        link->channel = &channel;
        asio::use_service<LinkCutter>(asio::query(executor, asio::execution::context_as_t<asio::execution_context&>())).add(link);
    }
    // Cutting the link in the destructor's body takes place before any member dies, so the thread
    // has let go of the channel by the time it is destroyed.
    ~Transfer() { link->abandon(); }

    Channel channel;
    std::shared_ptr<Link> link;
    // Moves on when a wait begins and again when it ends: the first wait runs as 1 and leaves 2,
    // the next runs as 3. A timer that remembers 1 can then tell it is late.
    std::atomic<std::uint64_t> wait_generation { 0 };
};

// Awaits the next event for at most `timeout`; none on time-out.
asio::awaitable<std::optional<Event>> receive(std::shared_ptr<Transfer> const& transfer,
    std::optional<std::chrono::milliseconds> timeout)
{
    auto executor = co_await asio::this_coro::executor;
    std::optional<asio::steady_timer> timer;
    // Without a timeout no timer is made, and the wait lasts until the transfer delivers something
    // or ends by its own limits.
    auto generation = ++transfer->wait_generation;
    bool timed_out = false;
    if (timeout) {
        timer.emplace(executor, *timeout);
        // A cancelled channel keeps its buffered events; only the waiting
        // receive ends. The generation keeps a late timer off the next wait.
        timer->async_wait([weak = std::weak_ptr(transfer), generation, &timed_out](boost::system::error_code ec) {
            // The handler may run after the transfer or this coroutine's frame is gone. The flag
            // is a reference into that frame, so it may be touched only once the generation shows
            // that this wait is still in progress.
            auto strong = weak.lock();
            if (ec || !strong || strong->wait_generation != generation)
                return;
            timed_out = true;
            strong->channel.cancel();
        });
    }
    // The tuple form returns the error code as a value, so a cancelled receive does not throw.
    auto [ec, event] = co_await transfer->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    ++transfer->wait_generation;
    // A handler already queued can no longer be cancelled; the generation advanced above turns it
    // away.
    if (timer)
        timer->cancel();
    // Taking an event freed a slot, so a transfer thread waiting in push can try again at once.
    transfer->link->space.notify_all();
    if (ec) {
        if (timed_out || ec == asio::experimental::error::channel_cancelled)
            co_return std::nullopt;
        // Other channel errors take the shape of a failed transfer, so callers have only one kind
        // of failure to handle.
        co_return Event(End { CURLE_ABORTED_BY_CALLBACK, ec.message() });
    }
    co_return std::move(event);
}

// Only libcurl's own time-out, which covers the connect and the total limit, keeps the timeout
// kind; every other code becomes an io error. Meant for failed transfers, since it does not test
// for CURLE_OK.
Error end_error(End const& end)
{
    if (end.code == CURLE_OPERATION_TIMEDOUT)
        return transport_error(ErrorKind::timeout, fmt::format("request timed out: {}", end.detail));
    return transport_error(ErrorKind::io, end.detail);
}

// Holds the transfer for as long as the body may be read. Destroying the response drops that
// reference, and the Transfer's destructor then cuts the link and ends the thread.
class CurlResponse final : public HttpResponse {
public:
    CurlResponse(std::shared_ptr<Transfer> transfer, Head const& head)
        : m_transfer(std::move(transfer))
        , m_status(static_cast<std::uint16_t>(head.status))
        , m_reason(standard_reason(head.status))
        , m_content_length(head.content_length)
        , m_content_type(head.content_type)
        , m_headers(head.headers)
    {
    }

    std::uint16_t status() const override { return m_status; }
    std::string const& reason() const override { return m_reason; }
    std::optional<std::uint64_t> content_length() const override { return m_content_length; }
    std::string const& content_type() const override { return m_content_type; }
    std::optional<std::string> header(std::string_view name) const override
    {
        // A linear search in arrival order, so a repeated header gives its first value.
        for (auto const& [key, value] : m_headers)
            if (iequals_ascii(key, name))
                return value;
        return std::nullopt;
    }

    asio::awaitable<Result<std::optional<std::string>>> next_chunk(std::chrono::milliseconds idle_timeout) override
    {
        // Nothing follows the end event, so another receive would only run into the timeout. The
        // stored end gives later calls the same answer at once.
        if (m_end)
            co_return m_end->code == CURLE_OK ? Result<std::optional<std::string>>(std::nullopt) : std::unexpected(end_error(*m_end));
        for (;;) {
            auto event = co_await receive(m_transfer, idle_timeout);
            // A timeout is not stored: the transfer goes on, and the caller may ask again and
            // still get the chunks that arrive later.
            if (!event)
                co_return std::unexpected(transport_error(ErrorKind::timeout, "no body data within the idle timeout"));
            if (auto* chunk = std::get_if<std::string>(&*event)) {
                // An empty chunk is no end of body; the loop waits on, with a fresh idle timeout.
                if (chunk->empty())
                    continue;
                co_return std::optional<std::string>(std::move(*chunk));
            }
            if (auto* end = std::get_if<End>(&*event)) {
                m_end = std::move(*end);
                if (m_end->code == CURLE_OK)
                    co_return std::optional<std::string>();
                co_return std::unexpected(end_error(*m_end));
            }
        }
    }

private:
    std::shared_ptr<Transfer> m_transfer;
    std::uint16_t m_status;
    std::string m_reason;
    std::optional<std::uint64_t> m_content_length;
    std::string m_content_type;
    Headers m_headers;
    std::optional<End> m_end;
};

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// What the transfer thread owns.
struct TransferJob {
    std::shared_ptr<Link> link;
    // Set just before the head is pushed, from whichever of three places comes first, so a
    // response has at most one head.
    bool head_sent { false };
    // Holds the client, and with it the share handle that the easy handle uses. Members die in
    // reverse order, so standing before the easy handle makes this reference go after it.
    std::shared_ptr<void> client_keepalive;
    // Freed after the easy handle that refers to it.
    std::unique_ptr<curl_mime, MimeDeleter> mime;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::unique_ptr<curl_slist, SlistDeleter> resolve;
    std::unique_ptr<curl_slist, SlistDeleter> connect_to;
    // The header lines of the response being received (a new status line,
    // after an interim 1xx answer, starts them again).
    Headers response_headers;
    std::size_t response_header_bytes { 0 };
    // libcurl reads the request body from here without copying it, so it must stay unchanged until
    // the transfer is over.
    std::string body;
    std::string url;
    // libcurl writes the text of a failure here; when it stays empty, run_transfer uses the
    // general text of the code.
    char error_buffer[CURL_ERROR_SIZE] = {};
};

// Reads what libcurl knows at this moment, so it is useful only once a status has arrived. The
// header list stays empty; on_header adds it.
Head head_of(CURL* easy)
{
    Head head;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    // libcurl reports -1 for an unknown length, which leaves the field unset; 0 is kept as a real
    // length.
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        head.content_length = static_cast<std::uint64_t>(length);
    char* type = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
        head.content_type = type;
    return head;
}

// libcurl calls this once per complete header line. Returning anything but the number of bytes
// given makes it abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* job = static_cast<TransferJob*>(user);
    std::string_view line(data, size * count);
    // A blank line closes a header block. For a 100 followed by a 200, the first block is dropped
    // here because its status is below 200, and only the second becomes the head. Trailers after
    // the body find the head already sent and are dropped too.
    if (line == "\r\n" || line == "\n") {
        auto head = head_of(job->easy.get());
        if (head.status >= 200 && !job->head_sent) {
            job->head_sent = true;
            head.headers = std::move(job->response_headers);
            if (!job->link->push(std::move(head)))
                return 0;
        }
        job->response_headers.clear();
        job->response_header_bytes = 0;
        return size * count;
    }
    if (line.starts_with("HTTP/")) {
        job->response_headers.clear();
        job->response_header_bytes = 0;
        return size * count;
    }
    // libcurl bounds one header; the bound here keeps many small ones in check.
    job->response_header_bytes += line.size();
    // Exactly the limit still passes; one byte more ends the transfer with a failure.
    if (job->response_header_bytes > max_response_header_bytes)
        return 0;
    // Only the first colon divides, so a value with colons in it, such as a time, stays whole. A
    // line without any colon is skipped.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        job->response_headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* job = static_cast<TransferJob*>(user);
    auto& link = *job->link;
    // Keeps the head before the first chunk when on_header has not sent one. This head carries no
    // header list.
    if (!job->head_sent) {
        job->head_sent = true;
        if (!link.push(head_of(job->easy.get())))
            return 0;
    }
    // While the channel is full this call does not return, so libcurl stops reading the socket and
    // the peer is slowed down by flow control.
    if (!link.push(std::string(data, size * count)))
        return 0;
    return size * count;
}

// A result other than 0 makes libcurl abort. libcurl calls this even while no data moves, so an
// abandoned transfer also ends when the peer is silent.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<TransferJob*>(user)->link->abandoned ? 1 : 0;
}

// Drives one transfer from start to end. It uses the multi interface for a single handle because
// curl_multi_wakeup may be called from another thread, which lets abandon interrupt the wait.
void run_transfer(std::unique_ptr<TransferJob> job)
{
    set_current_thread_name("palavo-http-transfer");
    auto& transfer = *job->link;
    CURLM* multi = curl_multi_init();
    {
        // Published before the loop first tests the flag: an abandon that came too early to see
        // the handle has already set the flag, and a later one finds the handle to wake.
        std::lock_guard lock(transfer.multi_mutex);
        transfer.multi = multi;
    }
    curl_multi_add_handle(multi, job->easy.get());
    int running = 1;
    while (!transfer.abandoned) {
        if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0)
            break;
        // Sleeps until there is socket activity, a libcurl timer is due, a wake-up comes or a
        // second has passed.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Stays in force when the loop ends without a finished transfer, because it was abandoned or
    // curl_multi_perform failed.
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    int pending = 0;
    // The result must be read before the handle is removed, since removal discards its messages.
    while (CURLMsg* message = curl_multi_info_read(multi, &pending))
        if (message->msg == CURLMSG_DONE)
            code = message->data.result;
    {
        std::lock_guard lock(transfer.multi_mutex);
        // Withdrawn under the lock before the cleanup, so abandon cannot wake a handle that has
        // been freed.
        transfer.multi = nullptr;
    }
    curl_multi_remove_handle(multi, job->easy.get());
    curl_multi_cleanup(multi);
    if (!transfer.abandoned) {
        // A successful transfer may end with neither callback having sent a head. Sending it here
        // keeps the rule that send relies on: an end without a head is a failure.
        if (code == CURLE_OK && !job->head_sent) {
            job->head_sent = true;
            transfer.push(head_of(job->easy.get()));
        }
        std::string detail = job->error_buffer[0] != '\0' ? job->error_buffer : curl_easy_strerror(code);
        // Must be the last event, because the reader stops at it.
        transfer.push(End { code, std::move(detail) });
    }
    // The easy handle, and with the last transfer the client's share and its
    // TLS sessions, go on this thread; then its TLS state.
    job.reset();
    release_thread_crypto_state();
}

// The transfer threads of this process, each one joined: a finished one by
// the next start, the rest at exit, cut off first. A transfer's last steps
// lock OpenSSL's state, which OpenSSL's own exit handler frees, so no transfer
// may run on into it. Never destroyed: a thread may still be finishing.
class TransferThreads {
public:
    static TransferThreads& instance()
    {
        static auto* threads = new TransferThreads;
        return *threads;
    }

    // Starts the job's thread; false once the process is exiting or when no
    // thread can be had.
    bool start(std::unique_ptr<TransferJob> job)
    {
        // Declared outside the locked block, so finished threads are joined after the lock is
        // released and do not hold up other starts.
        std::list<Entry> finished;
        bool started = false;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_entries.begin(); it != m_entries.end();) {
                // Taken before the splice, which moves the node into the other list and would lead
                // the loop there.
                auto next = std::next(it);
                if (it->finished)
                    finished.splice(finished.end(), m_entries, it);
                it = next;
            }
            if (!m_closed) {
                // List iterators survive other insertions, removals, splices and swaps, so the
                // thread can use its own entry even after close has taken the list over.
                auto entry = m_entries.emplace(m_entries.end());
                // The link is copied before the job moves into the thread; close needs it to cut
                // the transfer off.
                entry->link = job->link;
                try {
                    // The thread may finish before this assignment is done, but it needs the lock
                    // held here to mark its entry, so no one can see a finished entry without its
                    // thread.
                    entry->thread = std::thread([this, entry, job = std::move(job)]() mutable {
                        run_transfer(std::move(job));
                        std::lock_guard done(m_mutex);
                        entry->finished = true;
                    });
                    started = true;
                } catch (std::system_error const&) {
                    // The entry has no running thread, so it can be erased. The start then returns
                    // false, which send reports as an io error.
                    m_entries.erase(entry);
                }
            }
        }
        for (auto& entry : finished)
            entry.thread.join();
        return started;
    }

    // At exit: no new transfer starts, and every running one is cut off and
    // joined.
    void close()
    {
        // The entries are taken out and joined without the lock: each thread needs it to mark
        // itself finished, so a join under it would never return.
        std::list<Entry> entries;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            entries.swap(m_entries);
        }
        // All links are cut before the first join, so the transfers wind down side by side and not
        // one after another.
        for (auto& entry : entries)
            entry.link->abandon();
        for (auto& entry : entries)
            entry.thread.join();
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<Link> link;
        // Written and read under the registry's lock, as the last thing the thread does there, so
        // a join after it is short.
        bool finished { false };
    };

    TransferThreads()
    {
        // A forked child has none of its parent's threads: it forgets their
        // entries (never joined there) and starts with its own.
        ::pthread_atfork([] { instance().m_mutex.lock(); }, [] { instance().m_mutex.unlock(); },
            [] {
                auto& self = instance();
                // The entries are moved and not erased: destroying a std::thread that still counts
                // as joinable would terminate the child.
                self.m_forgotten.splice(self.m_forgotten.end(), self.m_entries);
                self.m_mutex.unlock();
            });
    }

    std::mutex m_mutex;
    std::list<Entry> m_entries;
    std::list<Entry> m_forgotten;
    // Once set, it stays set; every later start returns false.
    bool m_closed { false };
};

// curl's global init initialises OpenSSL, which registers its exit handler
// then: this one's destruction, registered after it, runs first.
struct CurlGlobal {
    CurlGlobal()
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        TransferThreads::instance();
    }
    ~CurlGlobal() { TransferThreads::instance().close(); }
};

// One client with its options and the libcurl state its transfers share. Each job keeps a
// reference to it, so the client may live on after its last outside owner has gone, until the last
// transfer thread lets go.
class CurlClient final : public HttpClient, public std::enable_shared_from_this<CurlClient> {
public:
    explicit CurlClient(HttpClientOptions options)
        : m_options(std::move(options))
    {
        // Built by the first client and shared by all; the static's initialisation makes
        // concurrent first clients wait for it.
        static CurlGlobal global;
        if (!m_options.resolver)
            m_options.resolver = system_resolver();
        m_share = curl_share_init();
        // Transfers of one client run on different threads and use the same share, so libcurl
        // needs these callbacks to guard it.
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &CurlClient::lock);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlock);
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        // A transfer handle lives for one request, so open connections and TLS sessions are kept
        // in the share; otherwise each request would start with a new handshake.
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // libcurl refuses to free a share that is in use. No easy handle can still use it here,
    // because each job holds the client until its handle is gone.
    ~CurlClient() override { curl_share_cleanup(m_share); }

    HostResolver& resolver() override { return *m_options.resolver; }
    HttpClientOptions const& options() const override { return m_options; }

    asio::awaitable<Result<std::unique_ptr<HttpResponse>>> send(HttpRequest const& request,
        std::optional<std::chrono::milliseconds> head_timeout) override
    {
        // Everything libcurl needs is copied out of the request here, ahead of the first wait. The
        // link is added afterwards, because the Transfer needs this coroutine's executor.
        auto job_result = prepare(request, nullptr);
        auto executor = co_await asio::this_coro::executor;
        // From here on, leaving the coroutine in any way drops this reference, which cuts off a
        // thread already started.
        auto transfer = std::make_shared<Transfer>(executor);
        if (job_result)
            (*job_result)->link = transfer->link;
        auto job = CO_TRY(std::move(job_result));
        if (!TransferThreads::instance().start(std::move(job)))
            co_return std::unexpected(transport_error(ErrorKind::io, "cannot start a transfer"));

        // The head timeout limits only this wait. The connect and total timeouts set on the handle
        // run beside it and arrive as an end event.
        auto event = co_await receive(transfer, head_timeout);
        if (!event) {
            transfer->link->abandon();
            co_return std::unexpected(transport_error(ErrorKind::timeout, "no response head in time"));
        }
        // The response takes a share in the transfer, which therefore outlives this coroutine and
        // goes on delivering the body.
        if (auto* head = std::get_if<Head>(&*event))
            co_return std::unique_ptr<HttpResponse>(std::make_unique<CurlResponse>(transfer, *head));
        // An end in place of the head is a failure, since run_transfer sends a head before a
        // successful end.
        if (auto* end = std::get_if<End>(&*event))
            co_return std::unexpected(end_error(*end));
        co_return std::unexpected(transport_error(ErrorKind::io, "body before response head"));
    }

private:
    // Each kind of shared data has a mutex of its own, and the remainder keeps the index inside
    // the array. Shared and exclusive access are not told apart. Unlock must pick the mutex by the
    // same formula.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        static_cast<CurlClient*>(user)->m_locks[data % 8].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user)
    {
        static_cast<CurlClient*>(user)->m_locks[data % 8].unlock();
    }

    // Turns a request into a job ready to start. On failure it returns an error and the unfinished
    // job is destroyed, handles included.
    Result<std::unique_ptr<TransferJob>> prepare(HttpRequest const& request, std::shared_ptr<Transfer> const& transfer)
    {
        auto job = std::make_unique<TransferJob>();
        if (transfer)
            job->link = transfer->link;
        // Needs the client to be owned by a shared_ptr, which HttpClient::create sees to.
        job->client_keepalive = shared_from_this();
        job->easy.reset(curl_easy_init());
        if (!job->easy)
            return std::unexpected(transport_error(ErrorKind::io, "cannot create a transfer"));
        job->url = request.url;
        job->body = request.body;
        CURL* easy = job->easy.get();

        curl_easy_setopt(easy, CURLOPT_URL, job->url.c_str());
        // Schemes outside this list fail inside libcurl, so the https-only option holds for
        // whatever URL the request carries.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, m_options.https_only ? "https" : "http,https");
        if (m_options.no_proxy)
            curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        // A 3xx answer goes to the caller as an ordinary response. Following it could lead to a
        // host that was never validated and has no pinned address.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for its time-outs, which would not work with transfers
        // on several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_SHARE, m_share);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, job->error_buffer);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connect_timeout.count()));
        auto total = request.total_timeout.value_or(m_options.total_timeout);
        // Counts from the start of the transfer to the last body byte, so a long stream needs a
        // larger limit in its request.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
        // libcurl takes whole seconds here: 90000 ms becomes 90, and 400 ms would become 0 and is
        // raised to 1. The keepalive interval below is treated the same way.
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(1, m_options.pool_idle_timeout.count() / 1000)));
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        auto keepalive = static_cast<long>(std::max<std::int64_t>(1, m_options.tcp_keepalive.count() / 1000));
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keepalive);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keepalive);
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
        // The callbacks get a plain pointer to the job. It stays valid as ownership moves to the
        // thread, because the job itself does not move.
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, job.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, job.get());
        // libcurl calls the progress callback only when this is switched off, and on_progress is
        // needed to stop abandoned transfers.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, job.get());

        // A GET ignores both the body and the multipart parts of the request.
        if (request.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (!request.multipart.empty()) {
            job->mime.reset(curl_mime_init(easy));
            for (auto const& part : request.multipart) {
                curl_mimepart* added = curl_mime_addpart(job->mime.get());
                if (added == nullptr)
                    return std::unexpected(transport_error(ErrorKind::io, "cannot build a multipart body"));
                curl_mime_name(added, part.name.c_str());
                // The explicit size lets a part contain zero bytes.
                curl_mime_data(added, part.data.data(), part.data.size());
                if (part.file_name)
                    curl_mime_filename(added, part.file_name->c_str());
                if (part.content_type)
                    curl_mime_type(added, part.content_type->c_str());
            }
            curl_easy_setopt(easy, CURLOPT_MIMEPOST, job->mime.get());
            // The form option has already made this a POST; this one changes only the method word
            // that is sent.
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            // Only the pointer is stored, so it must refer to the job's copy and not to the
            // caller's request. The explicit size lets the body contain zero bytes.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, job->body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job->body.size()));
        }

        curl_slist* headers = nullptr;
        for (auto const& [name, value] : request.headers) {
            // A line break would end the header and let the rest pass as another one, and a colon
            // in the name would move the point where name and value divide. The whole request is
            // refused and nothing is sent.
            if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
                return std::unexpected(transport_error(ErrorKind::invalid_argument, "header name or value with a line break"));
            headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
        }
        // libcurl would add "Expect: 100-continue" to large bodies; the peers here do not need the round trip.
        headers = curl_slist_append(headers, "Expect:");
        // libcurl keeps using this list during the transfer and does not copy it, so the job owns
        // it.
        job->headers.reset(headers);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

        // Gives libcurl the answer to the host lookup in advance, so it does not ask DNS again and
        // get other addresses than the ones that were checked. The URL is unchanged, so TLS names
        // and the Host header stay those of the host.
        if (!request.pinned_addresses.empty()) {
            std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
            char* host = nullptr;
            char* port = nullptr;
            char* scheme = nullptr;
            if (curl_url_set(url.get(), CURLUPART_URL, job->url.c_str(), 0) == CURLUE_OK
                && curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK
                && curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
                std::string port_text;
                // The entry applies only to the port the transfer will use. The flag fills in the
                // scheme's default, 443 for https, when the URL names none.
                if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
                    port_text = port;
                std::string addresses;
                for (auto const& address : request.pinned_addresses) {
                    if (!addresses.empty())
                        addresses += ',';
                    // The entry has the form host:port:first,second. An IPv6 address needs
                    // brackets because its own colons would be read as separators.
                    addresses += address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
                }
                job->resolve.reset(curl_slist_append(nullptr, fmt::format("{}:{}:{}", host, port_text, addresses).c_str()));
                curl_easy_setopt(easy, CURLOPT_RESOLVE, job->resolve.get());
            }
            // curl_free accepts null, so parts that were not fetched need no test.
            curl_free(host);
            curl_free(port);
            curl_free(scheme);
        }
        if (m_options.test.connect_to_loopback_port) {
            // The empty host and port before the two colons match every connection.
            job->connect_to.reset(curl_slist_append(nullptr, fmt::format("::127.0.0.1:{}", *m_options.test.connect_to_loopback_port).c_str()));
            curl_easy_setopt(easy, CURLOPT_CONNECT_TO, job->connect_to.get());
        }
        if (m_options.test.extra_ca_file)
            curl_easy_setopt(easy, CURLOPT_CAINFO, m_options.test.extra_ca_file->c_str());
        return job;
    }

    HttpClientOptions m_options;
    CURLSH* m_share { nullptr };
    std::array<std::mutex, 8> m_locks;
};

} // namespace

asio::awaitable<Result<std::string>> HttpResponse::read_body(std::size_t limit, std::chrono::milliseconds idle_timeout,
    OverBudget over_budget, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    using Clock = std::chrono::steady_clock;
    std::string body;
    // The error is built without the transport prefix, so is_http_client_error does not count a
    // passed deadline as a transport error.
    auto past_deadline = [&]() -> Result<std::string> {
        if (over_budget == OverBudget::truncate)
            return body;
        return std::unexpected(Error("response body not complete by the request deadline", ErrorKind::timeout));
    };
    for (;;) {
        auto wait = idle_timeout;
        if (deadline) {
            auto now = Clock::now();
            if (now >= *deadline)
                co_return past_deadline();
            // Rounded up: with 0.4 ms left the wait is 1 ms and not 0. A wait cut to the deadline
            // therefore ends at or after it, which the test following the read depends on.
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
        }
        auto chunk = co_await next_chunk(wait);
        // The same error kind can mean a quiet peer or a passed deadline. The clock decides:
        // before the deadline it is an idle timeout and fails even under truncate.
        if (!chunk && chunk.error().is(ErrorKind::timeout) && deadline && Clock::now() >= *deadline)
            co_return past_deadline();
        if (!chunk)
            co_return std::unexpected(std::move(chunk).error());
        if (!*chunk)
            co_return body;
        // A body of exactly the limit passes. With a limit of 10 and 8 bytes held, a chunk of 2 is
        // kept whole, while a chunk of 5 fails or adds only its first 2 bytes. The body never
        // exceeds the limit, so the subtraction below cannot wrap.
        if (body.size() + (*chunk)->size() > limit) {
            if (over_budget == OverBudget::fail)
                co_return std::unexpected(Error(fmt::format("response body exceeds {} bytes", limit), ErrorKind::too_large));
            body.append(**chunk, 0, limit - body.size());
            co_return body;
        }
        body += **chunk;
    }
}

std::string const& HttpResponse::content_type() const
{
    // Static, because the caller gets a reference that must outlive the call.
    static std::string const none;
    return none;
}

std::string status_line(HttpResponse const& response)
{
    if (response.reason().empty())
        return std::to_string(response.status());
    return fmt::format("{} {}", response.status(), response.reason());
}

std::shared_ptr<HttpClient> HttpClient::create(HttpClientOptions options)
{
    // The shared_ptr is required: sending calls shared_from_this on the client.
    return std::make_shared<CurlClient>(std::move(options));
}

bool is_http_client_error(Error const& error) { return error.root_cause().starts_with(HttpClient::error_prefix); }

asio::thread_pool& blocking_pool()
{
    // Created on first use with four threads, so a fifth blocking task waits until one of them is
    // free.
    static asio::thread_pool pool(4);
    return pool;
}

asio::awaitable<Result<ValidatedEndpoint>> validate_endpoint(HttpClient& client, std::string const& endpoint,
    std::string const& private_exempt_url)
{
    // The lambda refers to this coroutine's parameters, which stay in its suspended frame while
    // the pool works. The client and both strings belong to the caller, who must keep them alive
    // until the result is there.
    auto validate = [&]() -> asio::awaitable<Result<ValidatedEndpoint>> {
        co_return validated_endpoint_url(endpoint, client.resolver(), private_exempt_url);
    };
    auto& pool = blocking_pool();
    co_return co_await asio::co_spawn(pool, validate, asio::use_awaitable);
}

} // namespace palavo::llm::client
