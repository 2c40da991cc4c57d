/* palavo-shell-host: loads libpalavo_ffi with dlopen, as a GUI shell does, and
 * drives one scenario of the exported surface through its C calls only:
 * statuses are checked, every handle and buffer is given back, callbacks
 * arrive on library threads.
 *
 *   palavo-shell-host <libpalavo_ffi.so> <scenario> [expected worker count]
 *
 * Exit status 0 when the scenario held; otherwise a message on stderr. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <palavo/ffi.h>

/* Set once by main before any scenario runs; symbol looks every export up in it. */
static void* lib;
/* The scenario's temporary directory. Main creates it and exports it as HOME, and balance_at_exit
   deletes it. */
static char home[4096];
/* The forked child of the install-lock scenario while it lives, otherwise 0. It lets fail end a
   child that would stay blocked on its pipe. */
static pid_t installer_pid;

/* Ends the whole process at once, from whichever thread calls it, library callbacks included.
   _exit skips the exit handlers, so balance_at_exit does not run and cannot replace this message
   with its own. */
static void fail(char const* format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "palavo-shell-host: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    if (installer_pid > 0)
        kill(installer_pid, SIGKILL);
    _exit(1);
}

/* The condition is evaluated once, so a call with side effects may stand in it; the message
   arguments are evaluated on failure alone. The do-while makes it one statement, which an unbraced
   if or for can take. */
#define CHECK(condition, ...)   \
    do {                        \
        if (!(condition))       \
            fail(__VA_ARGS__);  \
    } while (0)

/* Looks the name up on every call and ends the process when the library does not export it, so
   callers need not test the pointer. */
static void* symbol(char const* name)
{
    void* found = dlsym(lib, name);
    CHECK(found, "missing symbol %s", name);
    return found;
}
/* The token is both the symbol's name and the text that is looked up. The type is a plain cast:
   nothing checks it against the library, so it has to match the exported signature exactly. */
#define FN(type, name) ((type)symbol(#name))

/* Signatures of the exports. A synchronous call takes a status as its last argument and reports
   failure there; its return value counts when the code is 0. */
typedef PalavoBuffer (*BufferCall)(PalavoCallStatus*);
typedef void (*BufferFree)(PalavoBuffer, PalavoCallStatus*);
typedef PalavoBuffer (*BufferFromBytes)(uint8_t const*, uint64_t, PalavoCallStatus*);
typedef uint64_t (*HandleCall)(PalavoCallStatus*);
typedef void (*HandleVoidCall)(uint64_t, PalavoCallStatus*);
/* Starting an asynchronous call gives just a future handle and takes no status. Errors, those for
   bad arguments included, come out when the future is completed. */
typedef uint64_t (*AsyncCall)(void);
typedef uint64_t (*AsyncMethod)(uint64_t);
/* The last argument is handed back to the continuation unchanged; this program passes the address
   of a Waiter through it. */
typedef void (*Poll)(uint64_t, PalavoFutureContinuation, uint64_t);
typedef void (*FutureCall)(uint64_t);

/* Gives a buffer back to the library that allocated it; free() would be wrong here. Its bytes must
   not be read afterwards, so readers copy what they need first. */
static void free_buffer(PalavoBuffer buffer)
{
    PalavoCallStatus status = { 0 };
    FN(BufferFree, palavo_buffer_free)(buffer, &status);
    CHECK(status.code == 0, "buffer free failed");
}

/* Makes a library-owned buffer to pass as an argument. Ownership goes with the call: no caller
   here frees such a buffer afterwards, not even when the call is refused. */
static PalavoBuffer string_buffer(char const* text, size_t len)
{
    PalavoCallStatus status = { 0 };
    PalavoBuffer buffer = FN(BufferFromBytes, palavo_buffer_from_bytes)((uint8_t const*)text, len, &status);
    CHECK(status.code == 0, "buffer from bytes failed");
    return buffer;
}

/* --- a small reader of the serialised form --- */

typedef struct {
    /* Borrowed bytes. The reader frees nothing, so the buffer behind it must stay alive until the
       last field has been read. */
    uint8_t const* data;
    size_t len;
    /* The offset of the next unread byte. It stays at or below len, because both read functions
       check before they advance. */
    size_t at;
} Reader;

/* Reads a big-endian number of up to eight bytes. The bytes 00 00 01 02 give 0, 0, 1 and then 1 *
   256 + 2 = 258. Flags, enum values, counts and string lengths are all read through it. */
static uint64_t read_be(Reader* r, size_t size)
{
    CHECK(r->at + size <= r->len, "buffer ends early");
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value = (value << 8) | r->data[r->at + i];
    r->at += size;
    return value;
}

/* A string field into `out` (NUL-terminated, cut to `size`). */
static void read_string(Reader* r, char* out, size_t size)
{
    /* The length is read as signed, so a prefix with its top bit set turns negative and is refused
       instead of being taken for a huge size. */
    int32_t len = (int32_t)read_be(r, 4);
    CHECK(len >= 0 && r->at + (size_t)len <= r->len, "bad string length");
    size_t keep = (size_t)len < size - 1 ? (size_t)len : size - 1;
    memcpy(out, r->data + r->at, keep);
    out[keep] = 0;
    /* Advances by the full length even when the copy was cut. A name of 40 bytes read into 32
       keeps 31 of them, and the next field still starts in the right place. */
    r->at += (size_t)len;
}

typedef struct {
    char state[32];
    uint32_t worker_count;
    /* How many entries of names are filled; stopped_names does the same for stopped. The arrays
       hold 32 names of at most 31 characters. */
    int worker_names;
    char names[32][32];
    int stopped_names;
    char stopped[32][32];
    uint64_t active_tasks;
} Snapshot;

/* Takes the fields in the order in which they were written, so the order of these reads is the
   format. It consumes the buffer: the caller must not free it again. */
static Snapshot parse_snapshot(PalavoBuffer buffer)
{
    Snapshot s;
    memset(&s, 0, sizeof s);
    Reader r = { buffer.data, (size_t)buffer.len, 0 };
    read_string(&r, s.state, sizeof s.state);
    s.worker_count = (uint32_t)read_be(&r, 4);
    s.worker_names = (int)read_be(&r, 4);
    /* Checked before the loop, since a larger count would write past the 32 name slots. */
    CHECK(s.worker_names >= 0 && s.worker_names <= 32, "too many worker names");
    for (int i = 0; i < s.worker_names; ++i)
        read_string(&r, s.names[i], sizeof s.names[i]);
    s.stopped_names = (int)read_be(&r, 4);
    CHECK(s.stopped_names >= 0 && s.stopped_names <= 32, "too many stopped names");
    for (int i = 0; i < s.stopped_names; ++i)
        read_string(&r, s.stopped[i], sizeof s.stopped[i]);
    s.active_tasks = read_be(&r, 8);
    /* The record must end exactly here. A field added on the library's side shows up as left-over
       bytes. */
    CHECK(r.at == r.len, "junk after snapshot");
    free_buffer(buffer);
    return s;
}

typedef struct {
    /* The number of the PlError case, 1 to 6. It stays 0 when the status carried no PlError. */
    int variant;
    char message[1024];
} ErrorValue;

/* A status: code 1 carries a PlError with a message; code 2 the text. */
static ErrorValue take_error(PalavoCallStatus* status)
{
    /* Zeroed first, which also ends the message with a NUL in the branch that copies raw bytes. */
    ErrorValue e;
    memset(&e, 0, sizeof e);
    if (status->code == PALAVO_CALL_ERROR) {
        Reader r = { status->error_buf.data, (size_t)status->error_buf.len, 0 };
        e.variant = (int)read_be(&r, 4);
        CHECK(e.variant >= 1 && e.variant <= 6, "unexpected PlError variant %d", e.variant);
        read_string(&r, e.message, sizeof e.message);
    } else if (status->code == PALAVO_CALL_UNEXPECTED_ERROR) {
        /* An unexpected error is bare text without a variant or a length prefix, so it is copied
           directly and cut to 1023 bytes. */
        size_t keep = status->error_buf.len < sizeof e.message - 1 ? (size_t)status->error_buf.len : sizeof e.message - 1;
        memcpy(e.message, status->error_buf.data, keep);
    }
    /* Freed for every status code; config_write relies on that and calls this after a success too.
       The buffer is gone afterwards, so a status must be passed here once per call. */
    free_buffer(status->error_buf);
    status->error_buf.data = NULL;
    return e;
}

/* For calls that may fail: the status is left to the caller, and on an error the snapshot is all
   zeros with an empty state. Whoever gets an error has to pass the status to take_error, which
   frees the message. */
static Snapshot call_snapshot(char const* name, PalavoCallStatus* status)
{
    BufferCall call = (BufferCall)symbol(name);
    /* Callers pass an uninitialised status, so the code has to start at 0. */
    memset(status, 0, sizeof *status);
    PalavoBuffer buffer = call(status);
    Snapshot empty;
    memset(&empty, 0, sizeof empty);
    return status->code == 0 ? parse_snapshot(buffer) : empty;
}

/* For calls that have to succeed. On an error it ends the process with the library's own message.
   It can run on a library thread too, as the shutdown from a continuation does. */
static Snapshot must_snapshot(char const* name)
{
    PalavoCallStatus status;
    Snapshot s = call_snapshot(name, &status);
    if (status.code != 0) {
        ErrorValue e = take_error(&status);
        fail("%s failed: %s", name, e.message);
    }
    return s;
}

/* --- futures --- */

typedef struct {
    /* Guards ready and on_poller_thread, which the polling thread and the continuation's thread
       share. */
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    /* 0 while the continuation is awaited, 1 when the future is ready, 2 when it has to be polled
       again. */
    int ready;
    pthread_t poller;
    /* Set once and kept over later polls, so a single continuation on the polling thread is enough
       to be noticed. */
    int on_poller_thread;
} Waiter;

/* Wakes the thread that polled. data is the address of its Waiter, which lives on that thread's
   stack, so this may run just once for each poll. */
static void continuation(uint64_t data, int8_t poll_result)
{
    Waiter* w = (Waiter*)(uintptr_t)data;
    pthread_mutex_lock(&w->mutex);
    if (pthread_equal(pthread_self(), w->poller))
        w->on_poller_thread = 1;
    w->ready = poll_result == PALAVO_FUTURE_READY ? 1 : 2;
    /* Signalled with the mutex still held. The waiter cannot leave its wait and drop the Waiter
       from its stack before the unlock. */
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->mutex);
}

static void continuation_ignored(uint64_t data, int8_t poll_result)
{
    (void)data;
    (void)poll_result;
}

/* Polls until ready with `on_poll` (which ends by calling continuation);
 * returns whether the continuation came from a library thread. */
static int await_future_with(char const* suffix, uint64_t future, PalavoFutureContinuation on_poll)
{
    /* The export is chosen by the future's result type: the suffix "i8" gives
       palavo_future_poll_i8. A wrong suffix that exists would poll through the wrong function, so
       it must match the call that made the future. */
    char name[64];
    snprintf(name, sizeof name, "palavo_future_poll_%s", suffix);
    Poll poll = (Poll)symbol(name);
    Waiter w;
    pthread_mutex_init(&w.mutex, NULL);
    pthread_cond_init(&w.cond, NULL);
    w.on_poller_thread = 0;
    /* Remembered so that the continuation can tell whether it was called back on this very thread. */
    w.poller = pthread_self();
    int library_thread = 1;
    for (;;) {
        /* Reset before the poll, because the continuation may run before poll returns; resetting
           afterwards would wipe out its answer and wait forever. */
        w.ready = 0;
        poll(future, on_poll, (uint64_t)(uintptr_t)&w);
        pthread_mutex_lock(&w.mutex);
        /* The loop covers both a continuation that has already run, where no wait is needed, and a
           wake-up without a signal. */
        while (w.ready == 0)
            pthread_cond_wait(&w.cond, &w.mutex);
        int ready = w.ready;
        if (w.on_poller_thread)
            library_thread = 0;
        pthread_mutex_unlock(&w.mutex);
        /* Any other value means that the future was woken but has no result yet, so it is polled
           again with the same Waiter. */
        if (ready == 1)
            break;
    }
    pthread_mutex_destroy(&w.mutex);
    pthread_cond_destroy(&w.cond);
    return library_thread;
}

static int await_future(char const* suffix, uint64_t future) { return await_future_with(suffix, future, continuation); }

/* Takes the result of a future that has reported ready. The status is cleared first so that an
   earlier error code cannot be mistaken for this one, and the returned value counts only when the
   code is 0. */
static int8_t complete_i8(uint64_t future, PalavoCallStatus* status)
{
    typedef int8_t (*Complete)(uint64_t, PalavoCallStatus*);
    memset(status, 0, sizeof *status);
    return FN(Complete, palavo_future_complete_i8)(future, status);
}

/* Awaits, completes and frees a boolean future; its status code. */
static int settle_i8(uint64_t future)
{
    /* The order is the life of a future: ready, completed, its error buffer given back, then
       freed. Completion is separate from the free, so the handle has to be freed after an error as
       well. */
    await_future("i8", future);
    PalavoCallStatus status;
    complete_i8(future, &status);
    if (status.code != PALAVO_CALL_SUCCESS)
        take_error(&status);
    FN(FutureCall, palavo_future_free_i8)(future);
    return status.code;
}

/* The same for futures whose result is an object handle. A handle received this way belongs to the
   caller, who frees it. */
static uint64_t complete_u64(uint64_t future, PalavoCallStatus* status)
{
    typedef uint64_t (*Complete)(uint64_t, PalavoCallStatus*);
    memset(status, 0, sizeof *status);
    return FN(Complete, palavo_future_complete_u64)(future, status);
}

/* --- scenarios --- */

static void expect_workers(int expected)
{
    /* Starting a runtime that already runs returns its snapshot, so this also serves as a check in
       the middle of a scenario. */
    Snapshot s = must_snapshot("palavo_start_application_runtime");
    CHECK(strcmp(s.state, "running") == 0, "state %s", s.state);
    CHECK((int)s.worker_count == expected, "worker_count %u, want %d", s.worker_count, expected);
    CHECK(s.worker_names == expected, "%d worker names, want %d", s.worker_names, expected);
    /* "palavo-app-worker-1" .. in ascending string order */
    for (int n = 1; n <= expected; ++n) {
        char want[32];
        snprintf(want, sizeof want, "palavo-app-worker-%d", n);
        int found = 0;
        for (int i = 0; i < s.worker_names; ++i)
            found |= strcmp(s.names[i], want) == 0;
        CHECK(found, "missing %s", want);
    }
}

/* The expected count comes from the command line, because the setting that decides it is made by
   whoever starts this program. */
static int scenario_workers(int expected)
{
    expect_workers(expected);
    /* A blocking job (the storage check) adds no listed worker. */
    uint64_t future = FN(AsyncCall, palavo_prepare_transcript_storage)();
    await_future("i8", future);
    PalavoCallStatus status;
    complete_i8(future, &status);
    /* Whether the storage check succeeds does not matter here; it is run to bring a blocking
       thread into being. The error still has to be taken to free its buffer. */
    if (status.code != 0)
        take_error(&status);
    FN(FutureCall, palavo_future_free_i8)(future);
    Snapshot s = must_snapshot("palavo_application_runtime_snapshot");
    CHECK(s.worker_names == expected, "a blocking thread was listed");
    must_snapshot("palavo_shutdown_application_runtime");
    return 0;
}

/* Returns a static buffer that each call fills with the same text. The forked installer and the
   parent agree on the path because home is set before the fork. */
static char const* lock_path(void)
{
    static char path[4200];
    snprintf(path, sizeof path, "%s/.palavo/install-runtime.lock", home);
    return path;
}

static int scenario_install_lock(void)
{
    char dir[4200];
    snprintf(dir, sizeof dir, "%s/.palavo", home);
    mkdir(dir, 0700);
    /* Two pipes keep the processes in step: the child writes to ready once it holds the lock, then
       blocks on release until the parent has seen the refused start. */
    int ready[2], release[2];
    CHECK(pipe(ready) == 0 && pipe(release) == 0, "pipe");
    pid_t installer = fork();
    if (installer == 0) {
        /* From here on the child plays the installer. It leaves through _exit alone, because exit
           would run the inherited handler and delete the home that the parent is still using. */
        int fd = open(lock_path(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            _exit(2);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(2);
        if (read(release[0], &byte, 1) < 0)
            _exit(2);
        _exit(0);
    }
    /* Kept from now on, so that a failed check does not leave the child blocked on its pipe. */
    installer_pid = installer;
    char byte;
    /* Blocks until the lock is held. A start attempted earlier could win the race and succeed. */
    CHECK(read(ready[0], &byte, 1) == 1, "installer did not lock");

    PalavoCallStatus status;
    call_snapshot("palavo_start_application_runtime", &status);
    CHECK(status.code == PALAVO_CALL_ERROR, "start while installing: status %d", status.code);
    ErrorValue e = take_error(&status);
    CHECK(e.variant == 6, "variant %d", e.variant);
    /* The compared 56 characters end with the space after the colon. What follows is the cause,
       which is left open. */
    CHECK(strncmp(e.message, "application runtime cannot overlap Palavo installation: ", 56) == 0, "message %s", e.message);
    /* A refused start must leave the runtime as if it had never been tried, or the start further
       down could not succeed. */
    Snapshot s = must_snapshot("palavo_application_runtime_snapshot");
    CHECK(strcmp(s.state, "not_started") == 0, "state %s", s.state);

    CHECK(write(release[1], &byte, 1) == 1, "release installer");
    int code = 0;
    /* The lock goes when the child exits and its descriptor closes, so the start has to wait for
       the child's end. */
    waitpid(installer, &code, 0);
    /* The child has been reaped and its number may be given to another process, so fail must no
       longer signal it. */
    installer_pid = 0;
    must_snapshot("palavo_start_application_runtime");
    /* The second start must report the running runtime and not an error. */
    s = must_snapshot("palavo_start_application_runtime");
    CHECK(strcmp(s.state, "running") == 0, "second start %s", s.state);

    /* One shared lease, held: an installer's exclusive try fails. */
    int fd = open(lock_path(), O_RDWR);
    /* flock belongs to the open file, not to the process. A fresh open therefore conflicts with
       the library's lease even inside this process, and LOCK_NB turns the conflict into a failure
       instead of a wait. */
    CHECK(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0, "the runtime holds no lease");
    must_snapshot("palavo_shutdown_application_runtime");
    /* The same descriptor succeeds now, which shows that shutdown itself gave the lease up and not
       the end of the process. */
    CHECK(flock(fd, LOCK_EX | LOCK_NB) == 0, "the lease outlived shutdown");
    close(fd);
    return 0;
}

static int scenario_shutdown(void)
{
    expect_workers(4);
    /* An operation that never ran holds no root task. */
    uint64_t unpolled = FN(AsyncCall, palavo_prepare_transcript_storage)();
    /* Freed without a poll. The work starts at the first poll, so the count of active tasks must
       still be 0. */
    FN(FutureCall, palavo_future_free_i8)(unpolled);
    Snapshot running = must_snapshot("palavo_application_runtime_snapshot");
    CHECK(running.active_tasks == 0, "an unpolled future spawned a task");

    Snapshot stopped = must_snapshot("palavo_shutdown_application_runtime");
    CHECK(strcmp(stopped.state, "stopped") == 0, "state %s", stopped.state);
    /* Every worker that was started has to be reported as stopped, here all four. */
    CHECK(stopped.stopped_names == stopped.worker_names && stopped.worker_names == 4, "stopped %d of %d", stopped.stopped_names,
        stopped.worker_names);
    /* Both lists are expected in the same order, so they can be compared entry by entry. */
    for (int i = 0; i < stopped.worker_names; ++i)
        CHECK(strcmp(stopped.names[i], stopped.stopped[i]) == 0, "stopped names differ");

    PalavoCallStatus status;
    call_snapshot("palavo_start_application_runtime", &status);
    /* The start was meant to fail: variant 6 with this text is the runtime's answer after a
       shutdown, and the process gets no second runtime. */
    ErrorValue e = take_error(&status);
    CHECK(e.variant == 6 && strcmp(e.message, "application runtime cannot restart after shutdown") == 0, "restart: %s", e.message);

    /* An asynchronous call still returns a future after the shutdown. The refusal arrives when it
       is completed, with the same variant and text as the synchronous start. */
    uint64_t future = FN(AsyncCall, palavo_prepare_transcript_storage)();
    await_future("i8", future);
    complete_i8(future, &status);
    e = take_error(&status);
    CHECK(e.variant == 6 && strcmp(e.message, "application runtime cannot restart after shutdown") == 0, "first poll: %s", e.message);
    FN(FutureCall, palavo_future_free_i8)(future);

    /* Repeating the shutdown is allowed and answers with the stopped state. */
    stopped = must_snapshot("palavo_shutdown_application_runtime");
    CHECK(strcmp(stopped.state, "stopped") == 0, "second shutdown %s", stopped.state);
    return 0;
}

/* The runtime started first, as a shell's first call: its own log lines (a
 * refused worker-count setting, the start) reach standard error. */
static int scenario_start_logs(void)
{
    char path[4200];
    snprintf(path, sizeof path, "%s/stderr.log", home);
    /* A second descriptor for the real standard error, needed to put it back below. */
    int saved = dup(STDERR_FILENO);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    /* Replaces descriptor 2 for the whole process, so whatever the library writes to standard
       error lands in the file. */
    CHECK(saved >= 0 && fd >= 0 && dup2(fd, STDERR_FILENO) == STDERR_FILENO, "redirect stderr");
    close(fd);
    Snapshot s = must_snapshot("palavo_start_application_runtime");
    /* Restored before the results are checked, so that a failure message reaches the real standard
       error and not the file. */
    CHECK(dup2(saved, STDERR_FILENO) == STDERR_FILENO, "restore stderr");
    close(saved);
    /* The setting was refused, so the count falls back to 4, the same as without any setting. */
    CHECK(s.worker_count == 4, "worker_count %u", s.worker_count);

    static char logged[65536];
    /* Opened anew to read from the start of the file; the writing descriptor would stand at its
       end. */
    fd = open(path, O_RDONLY | O_CLOEXEC);
    CHECK(fd >= 0, "open %s", path);
    ssize_t got = read(fd, logged, sizeof logged - 1);
    close(fd);
    CHECK(got >= 0, "read %s", path);
    logged[got] = 0;
    /* The value "abc" comes from the environment that the caller prepares; nothing in this program
       sets it. */
    CHECK(strstr(logged, "invalid application runtime worker count") && strstr(logged, "value=\"abc\""),
        "no worker-count warning in: %s", logged);
    CHECK(strstr(logged, "Palavo application runtime started"), "no start line in: %s", logged);
    must_snapshot("palavo_shutdown_application_runtime");
    return 0;
}

/* Shutdown from a continuation, which runs on a library thread: for the
 * storage check, the blocking-pool thread that ran it. */
static Snapshot stopped_in_continuation;

static void shutdown_in_continuation(uint64_t data, int8_t poll_result)
{
    /* Shuts down just on the ready call. The thread it runs on belongs to the library, so the
       shutdown must finish without waiting for the very thread that called it. */
    if (poll_result == PALAVO_FUTURE_READY)
        stopped_in_continuation = must_snapshot("palavo_shutdown_application_runtime");
    /* Called last: it wakes the polling thread, which then reads the stored snapshot. The mutex
       inside makes the write visible there. */
    continuation(data, poll_result);
}

static int scenario_shutdown_from_continuation(void)
{
    expect_workers(4);
    uint64_t future = FN(AsyncCall, palavo_prepare_transcript_storage)();
    /* The result is 1 only when no continuation ran on this thread. Otherwise the shutdown would
       not have happened on a library thread and the scenario would test something else. */
    CHECK(await_future_with("i8", future, shutdown_in_continuation), "the continuation ran on the polling thread");
    Snapshot const* stopped = &stopped_in_continuation;
    CHECK(strcmp(stopped->state, "stopped") == 0, "state %s", stopped->state);
    CHECK(stopped->stopped_names == 4 && stopped->worker_names == 4, "stopped %d of %d", stopped->stopped_names,
        stopped->worker_names);
    /* Freed without being completed, and after the runtime has stopped; a handle can be given back
       at any point of its life. */
    FN(FutureCall, palavo_future_free_i8)(future);
    return 0;
}

/* A stale copy of a freed handle reaches nothing issued after it. */
static int scenario_stale_handles(void)
{
    must_snapshot("palavo_start_application_runtime");
    uint64_t stale = FN(AsyncCall, palavo_prepare_transcript_storage)();
    FN(FutureCall, palavo_future_free_i8)(stale);
    uint64_t live = FN(AsyncCall, palavo_prepare_transcript_storage)();
    /* The stale handle is freed again while a newer future lives. If handle values were reused,
       this would free the live one and the settle below would fail. */
    FN(FutureCall, palavo_future_free_i8)(stale);
    int code = settle_i8(live);
    CHECK(code == PALAVO_CALL_SUCCESS, "the live future after a stale free completed with %d", code);

    PalavoCallStatus status = { 0 };
    uint64_t first = FN(HandleCall, palavo_palavonotes_new)(&status);
    CHECK(status.code == 0, "notes new");
    FN(HandleVoidCall, palavo_palavonotes_free)(first, &status);
    CHECK(status.code == 0, "notes free");
    uint64_t second = FN(HandleCall, palavo_palavonotes_new)(&status);
    CHECK(status.code == 0, "second notes new");
    /* Object handles behave differently from futures here: their free has a status, so a stale
       handle is answered with an error. The future's free above has none and simply does nothing. */
    FN(HandleVoidCall, palavo_palavonotes_free)(first, &status);
    CHECK(status.code == PALAVO_CALL_UNEXPECTED_ERROR, "a stale free of notes: status %d", status.code);
    ErrorValue e = take_error(&status);
    CHECK(strstr(e.message, "unknown object handle") != NULL, "stale free: %s", e.message);
    typedef PalavoBuffer (*NotesDir)(uint64_t, PalavoCallStatus*);
    /* The second object must still answer after the stale free, and its own free must succeed. */
    PalavoBuffer dir = FN(NotesDir, palavo_palavonotes_notes_dir)(second, &status);
    CHECK(status.code == 0, "the live notes handle after a stale free: status %d", status.code);
    free_buffer(dir);
    FN(HandleVoidCall, palavo_palavonotes_free)(second, &status);
    CHECK(status.code == 0, "free the live notes handle");
    must_snapshot("palavo_shutdown_application_runtime");
    return 0;
}

static int scenario_arguments(void)
{
    typedef void (*Configure)(PalavoBuffer, PalavoBuffer, PalavoCallStatus*);
    Configure configure = FN(Configure, palavo_configure_embedded_runtime);
    PalavoCallStatus status;

    memset(&status, 0, sizeof status);
    /* C3 opens a two-byte UTF-8 sequence and 28 cannot continue it. The call has to fail while
       converting its arguments, before any configuration takes place. */
    configure(string_buffer("\xC3\x28", 2), string_buffer("s", 1), &status);
    CHECK(status.code == PALAVO_CALL_UNEXPECTED_ERROR, "bad UTF-8 status %d", status.code);
    ErrorValue e = take_error(&status);
    CHECK(strcmp(e.message, "Failed to convert arg 'data_directory':\ninvalid UTF-8 in string") == 0, "text %s", e.message);

    memset(&status, 0, sizeof status);
    /* Valid text but not an absolute path: this is refused by the function itself, so it arrives
       as a PlError and not as an unexpected error. */
    configure(string_buffer("rel", 3), string_buffer("s", 1), &status);
    e = take_error(&status);
    CHECK(e.variant == 1 && strcmp(e.message, "host data directory must be absolute") == 0, "relative: %s", e.message);

    char data[4200];
    snprintf(data, sizeof data, "%s/host", home);
    /* Configuring twice with the same values must be accepted both times; a shell may repeat the
       call. */
    for (int i = 0; i < 2; ++i) {
        memset(&status, 0, sizeof status);
        configure(string_buffer(data, strlen(data)), string_buffer("s", 1), &status);
        CHECK(status.code == 0, "same identity refused");
    }
    memset(&status, 0, sizeof status);
    /* The first identity stays in force for the life of the process, so a different directory is
       refused. That is why the two bad calls above come before the good one. */
    configure(string_buffer("/elsewhere", 10), string_buffer("s", 1), &status);
    e = take_error(&status);
    CHECK(e.variant == 1 && strcmp(e.message, "engine runtime identity is already initialized for another host") == 0, "other: %s",
        e.message);

    /* A method on a handle the library never issued is refused, not followed. */
    typedef PalavoBuffer (*RootDirectory)(uint64_t, PalavoCallStatus*);
    memset(&status, 0, sizeof status);
    /* An invented handle has to be looked up and reported as an error, not used as an address. */
    FN(RootDirectory, palavo_plaudioreadlease_root_directory)(12345, &status);
    CHECK(status.code == PALAVO_CALL_UNEXPECTED_ERROR, "unknown handle status %d", status.code);
    take_error(&status);

    /* The contract version and every checksum agree with this header. */
    typedef uint32_t (*Version)(void);
    CHECK(FN(Version, palavo_ffi_contract_version)() == PALAVO_FFI_CONTRACT_VERSION, "contract version");
    typedef uint16_t (*Checksum)(void);
/* Compares the checksum that the loaded library reports with the constant compiled in from the
   header. A difference means that the two disagree about the operation's signature. */
#define CHECK_SUM(sym, constant) CHECK(FN(Checksum, palavo_checksum_##sym)() == constant, "checksum of " #sym)
    CHECK_SUM(start_application_runtime, PALAVO_CHECKSUM_START_APPLICATION_RUNTIME);
    CHECK_SUM(shutdown_application_runtime, PALAVO_CHECKSUM_SHUTDOWN_APPLICATION_RUNTIME);
    CHECK_SUM(application_runtime_snapshot, PALAVO_CHECKSUM_APPLICATION_RUNTIME_SNAPSHOT);
    CHECK_SUM(configure_embedded_runtime, PALAVO_CHECKSUM_CONFIGURE_EMBEDDED_RUNTIME);
    CHECK_SUM(prepare_transcript_storage, PALAVO_CHECKSUM_PREPARE_TRANSCRIPT_STORAGE);
    CHECK_SUM(agent_conversation_bus_path, PALAVO_CHECKSUM_AGENT_CONVERSATION_BUS_PATH);
    CHECK_SUM(palavohotkeys_new, PALAVO_CHECKSUM_PALAVOHOTKEYS_NEW);
    CHECK_SUM(palavohotkeys_set_on_device_formatter, PALAVO_CHECKSUM_PALAVOHOTKEYS_SET_ON_DEVICE_FORMATTER);
    CHECK_SUM(palavohotkeys_acquire_audio_read_lease, PALAVO_CHECKSUM_PALAVOHOTKEYS_ACQUIRE_AUDIO_READ_LEASE);
    CHECK_SUM(plaudioreadlease_root_directory, PALAVO_CHECKSUM_PLAUDIOREADLEASE_ROOT_DIRECTORY);
    CHECK_SUM(plaudioreadlease_release, PALAVO_CHECKSUM_PLAUDIOREADLEASE_RELEASE);
    CHECK_SUM(plondeviceformatter_format, PALAVO_CHECKSUM_PLONDEVICEFORMATTER_FORMAT);
    /* Every operation at once, straight from the header's list. */
    int listed = 0;
/* The header's list applies this macro to each operation with nothing in between, which is why the
   semicolons are part of it. The counter shows that the list was expanded and not empty. */
#define CHECK_LISTED(sym, constant) CHECK_SUM(sym, constant); ++listed;
    PALAVO_FFI_CHECKSUMS(CHECK_LISTED)
#undef CHECK_LISTED
    CHECK(listed > 250, "only %d checksums listed", listed);
#undef CHECK_SUM
    return 0;
}

/* One thread's share of the concurrent poll. The main thread fills in future before it starts the
   thread, and it reads the other fields after joining it, so no lock is needed. */
typedef struct {
    uint64_t future;
    int library_thread;
    int code;
} PollJob;

/* Takes one future through its whole life on a host thread: wait, complete, free. The code is
   stored before take_error, which gives the message buffer back. */
static void* poll_one(void* arg)
{
    PollJob* job = (PollJob*)arg;
    job->library_thread = await_future("i8", job->future);
    PalavoCallStatus status;
    complete_i8(job->future, &status);
    job->code = status.code;
    if (status.code != 0)
        take_error(&status);
    FN(FutureCall, palavo_future_free_i8)(job->future);
    return NULL;
}

static int scenario_futures(void)
{
    must_snapshot("palavo_start_application_runtime");
    /* cancel, then complete: status 3 */
    uint64_t future = FN(AsyncCall, palavo_prepare_transcript_storage)();
    /* Cancelled before its first poll. The future can still be awaited and completed, and it
       reports the cancelled code instead of a value. */
    FN(FutureCall, palavo_future_cancel_i8)(future);
    int code = settle_i8(future);
    CHECK(code == PALAVO_CALL_CANCELLED, "cancelled future completed with %d", code);

    /* 64 host threads poll at once; every continuation comes from a library thread. */
    enum { threads = 64 };
    PollJob jobs[threads];
    pthread_t ids[threads];
    /* All futures are started here and polled over there, which also shows that a handle may move
       between threads. */
    for (int i = 0; i < threads; ++i) {
        jobs[i].future = FN(AsyncCall, palavo_prepare_transcript_storage)();
        CHECK(pthread_create(&ids[i], NULL, poll_one, &jobs[i]) == 0, "thread");
    }
    for (int i = 0; i < threads; ++i) {
        /* The join comes first: a job's fields are written by its thread. */
        pthread_join(ids[i], NULL);
        CHECK(jobs[i].code == 0, "future %d completed with %d", i, jobs[i].code);
    }
    Snapshot s = must_snapshot("palavo_application_runtime_snapshot");
    CHECK(s.active_tasks == 0, "%llu tasks left", (unsigned long long)s.active_tasks);

    /* Futures freed right after their first poll: their root tasks end (aborted or
     * finished) and the count goes back to zero. */
    for (int i = 0; i < 16; ++i) {
        uint64_t started = FN(AsyncCall, palavo_prepare_transcript_storage)();
        /* Polled with a continuation that ignores its data. It may still be called after this loop
           has gone on, when a Waiter on the stack would no longer be valid. */
        FN(Poll, palavo_future_poll_i8)(started, continuation_ignored, 0);
        FN(FutureCall, palavo_future_free_i8)(started);
    }
    /* The tasks end on the library's threads some time after the free, so the count is polled:
       30000 tries of at least 1 ms each before giving up. */
    for (int tries = 0;; ++tries) {
        s = must_snapshot("palavo_application_runtime_snapshot");
        if (s.active_tasks == 0)
            break;
        CHECK(tries < 30000, "%llu tasks left after freeing", (unsigned long long)s.active_tasks);
        usleep(1000);
    }
    must_snapshot("palavo_shutdown_application_runtime");
    return 0;
}

static int scenario_storage(void)
{
    /* The bus is a symbolic link: refused, naming the bus. */
    char bus[4200], target[4200];
    /* Both paths lie in the private home: the link is what the library is told to use, the target
       is an ordinary file. */
    snprintf(bus, sizeof bus, "%s/bus.jsonl", home);
    snprintf(target, sizeof target, "%s/target", home);
    int fd = open(target, O_WRONLY | O_CREAT, 0600);
    close(fd);
    CHECK(symlink(target, bus) == 0, "symlink");
    /* Set in this process's own environment, which the library reads because it is loaded into it. */
    setenv("PALAVO_TRANSCRIPT_BUS_PATH", bus, 1);

    PalavoCallStatus status;
    memset(&status, 0, sizeof status);
    PalavoBuffer path = FN(BufferCall, palavo_agent_conversation_bus_path)(&status);
    /* The query returns the configured path as it stands and does not object to the link. The
       buffer has no terminating NUL, so its length is compared before its bytes. */
    CHECK(status.code == 0 && path.len == strlen(bus) && memcmp(path.data, bus, path.len) == 0, "bus path");
    free_buffer(path);

    uint64_t future = FN(AsyncCall, palavo_prepare_transcript_storage)();
    await_future("i8", future);
    complete_i8(future, &status);
    ErrorValue e = take_error(&status);
    char want[8400];
    snprintf(want, sizeof want, "Transcript storage unavailable: Transcript storage is not a regular file: %s", bus);
    /* Variant 3 with the path in the text. The whole message is compared, so the user is told
       which file is meant. */
    CHECK(e.variant == 3 && strcmp(e.message, want) == 0, "storage: %d %s", e.variant, e.message);
    FN(FutureCall, palavo_future_free_i8)(future);

    /* Only the link is removed, and the target file stays. With no bus at all the check must
       succeed and report 0, which means nothing was recovered. */
    unlink(bus);
    future = FN(AsyncCall, palavo_prepare_transcript_storage)();
    await_future("i8", future);
    int8_t recovered = complete_i8(future, &status);
    CHECK(status.code == 0 && recovered == 0, "no storage: %d %d", status.code, recovered);
    FN(FutureCall, palavo_future_free_i8)(future);

    /* A bus whose manifest records another file on the same device: refused, naming the bus. */
    fd = open(bus, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0 && write(fd, "{\"a\":1}\n", 8) == 8, "write bus");
    close(fd);
    struct stat st;
    CHECK(stat(bus, &st) == 0, "stat bus");
    /* The next inode number on the same device: the manifest then names a file other than the bus,
       which is the mismatch under test. */
    unsigned long long const dev = (unsigned long long)st.st_dev, ino = (unsigned long long)st.st_ino + 1;
    char manifest[4300], text[12000];
    snprintf(manifest, sizeof manifest, "%s.generations.json", bus);
    /* The manifest claims one active segment of length 8, the size of the line just written, so
       the length agrees and the inode is what differs. */
    int const length = snprintf(text, sizeof text,
        "{\"schema\":\"palavo.bus-generations.v1\",\"root\":\"%s\",\"stream_id\":\"7d1c0a4e-0000-4000-8000-000000000001\","
        "\"stream_inode\":%llu,\"stream_dev\":%llu,\"stream_birthtime\":null,\"segments\":[],\"active\":{\"id\":"
        "\"7d1c0a4e-0000-4000-8000-000000000002\",\"path\":\"%s\",\"start\":0,\"length\":8,\"dev\":%llu,\"ino\":%llu,"
        "\"day\":null,\"compressed\":false,\"sha256\":null,\"superseded\":null},\"pending\":null}",
        bus, ino, dev, bus, dev, ino);
    fd = open(manifest, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0 && write(fd, text, (size_t)length) == length, "write manifest");
    close(fd);
    future = FN(AsyncCall, palavo_prepare_transcript_storage)();
    await_future("i8", future);
    complete_i8(future, &status);
    e = take_error(&status);
    snprintf(want, sizeof want, "Transcript storage unavailable: %s: unverified bus storage linkage", bus);
    /* Compares just the beginning of the message; the library may add details after it. */
    CHECK(e.variant == 3 && strncmp(e.message, want, strlen(want)) == 0, "mismatched storage: %d %s", e.variant, e.message);
    FN(FutureCall, palavo_future_free_i8)(future);
    /* A shell stops the runtime before it quits. */
    must_snapshot("palavo_shutdown_application_runtime");
    return 0;
}

/* The shell's formatter: counts handles handed out and given back. */
static atomic_int formatter_handles = 0;
/* Must equal formatter_handles when the program exits; balance_at_exit compares the two. */
static atomic_int formatter_freed = 0;
/* Counts the frees made through the second table, which shows which of the two registered tables
   the library uses. */
static atomic_int second_table_used = 0;

static void formatter_free(uint64_t handle)
{
    (void)handle;
    atomic_fetch_add(&formatter_freed, 1);
}
/* Differs from formatter_free just in counting itself, so the two tables can be told apart. */
static void formatter_free_second(uint64_t handle)
{
    (void)handle;
    atomic_fetch_add(&second_table_used, 1);
    atomic_fetch_add(&formatter_freed, 1);
}
/* A clone is one more reference that the library must free later, so it counts as handed out. The
   handle's value stays the same because nothing is stored behind it. */
static uint64_t formatter_clone(uint64_t handle)
{
    atomic_fetch_add(&formatter_handles, 1);
    return handle;
}
static void formatter_format(uint64_t handle, PalavoBuffer instructions, PalavoBuffer user_message, PalavoBuffer* out,
    PalavoCallStatus* status)
{
    (void)handle;
    (void)out;
    /* Both texts were handed over with the call, so they are freed here; the output buffer is left
       as it came. */
    free_buffer(instructions);
    free_buffer(user_message);
    status->code = PALAVO_CALL_SUCCESS;
}
/* Filled by position: free, clone, format. The order has to follow the struct in the header. */
static PalavoVTablePlOnDeviceFormatter const first_table = { formatter_free, formatter_clone, formatter_format };
static PalavoVTablePlOnDeviceFormatter const second_table = { formatter_free_second, formatter_clone, formatter_format };

static int remove_entry(char const* path, struct stat const* st, int flag, struct FTW* ftw)
{
    (void)st;
    (void)flag;
    (void)ftw;
    /* remove takes files and empty directories alike. Returning 0 keeps the walk going even when
       one entry could not be deleted. */
    remove(path);
    return 0;
}

static void balance_at_exit(void)
{
    /* FTW_DEPTH visits a directory after its contents, when it is empty and can be removed.
       FTW_PHYS does not follow symbolic links, so a link in the home is removed and not what it
       points to. */
    nftw(home, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    /* In a scenario without a formatter both counts are 0 and this passes. */
    if (atomic_load(&formatter_handles) != atomic_load(&formatter_freed)) {
        fprintf(stderr, "palavo-shell-host: %d formatter handles, %d freed\n", atomic_load(&formatter_handles),
            atomic_load(&formatter_freed));
        /* The scenario has already returned its status, so _exit replaces it with 1. Calling exit
           again from an exit handler is undefined. */
        _exit(1);
    }
}

static int directory_locked_elsewhere(char const* dir)
{
    /* A new open is a new lock owner, so the attempt conflicts with a lock that the library holds
       in this same process. */
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    CHECK(fd >= 0, "open %s", dir);
    int free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    /* Closing also drops a lock the attempt did get, so the probe leaves the directory as it found
       it. */
    close(fd);
    return !free;
}

/* A PalavoHotkeys handle; the scenario fails when none is made. */
static uint64_t new_hotkeys(void)
{
    PalavoCallStatus status = { 0 };
    uint64_t hotkeys = FN(HandleCall, palavo_palavohotkeys_new)(&status);
    CHECK(status.code == 0 && hotkeys != 0, "PalavoHotkeys new");
    return hotkeys;
}

static int scenario_hotkeys(void)
{
    char data[4200];
    snprintf(data, sizeof data, "%s/data", home);
    mkdir(data, 0700);
    /* Set before the handle is made, so that the library works in this directory and the lock test
       below looks at the same one. */
    setenv("PALAVO_DATA_DIR", data, 1);

    PalavoCallStatus status = { 0 };
    uint64_t hotkeys = new_hotkeys();

    typedef void (*Init)(PalavoVTablePlOnDeviceFormatter const*);
    typedef void (*SetFormatter)(uint64_t, uint64_t, PalavoCallStatus*);
    FN(Init, palavo_callback_init_plondeviceformatter)(&first_table);
    /* Registering again replaces the first table. Handles given out from here on are freed through
       the second one. */
    FN(Init, palavo_callback_init_plondeviceformatter)(&second_table);
    /* The handles 1 and 3 are odd, as callback handles have to be. Each counts as one reference
       handed to the library. */
    for (uint64_t handle = 1; handle <= 3; handle += 2) {
        atomic_fetch_add(&formatter_handles, 1);
        FN(SetFormatter, palavo_palavohotkeys_set_on_device_formatter)(hotkeys, handle, &status);
        CHECK(status.code == 0, "set formatter");
    }
    /* Setting handle 3 pushed out handle 1, and that single free must have gone through the table
       registered last. */
    CHECK(atomic_load(&second_table_used) == 1, "the replaced formatter was not freed through the second table");

    /* The audio read lease. */
    uint64_t future = FN(AsyncMethod, palavo_palavohotkeys_acquire_audio_read_lease)(hotkeys);
    await_future("u64", future);
    uint64_t lease = complete_u64(future, &status);
    if (status.code != 0) {
        ErrorValue e = take_error(&status);
        fail("lease: %s", e.message);
    }
    FN(FutureCall, palavo_future_free_u64)(future);

    typedef PalavoBuffer (*RootDirectory)(uint64_t, PalavoCallStatus*);
    PalavoBuffer root = FN(RootDirectory, palavo_plaudioreadlease_root_directory)(lease, &status);
    CHECK(status.code == 0 && root.len > 0, "root directory");
    free_buffer(root);

    /* The lease is a lock on the data directory itself, so it can be observed from outside through
       flock. */
    CHECK(directory_locked_elsewhere(data), "the lease does not hold the data directory");
    FN(HandleVoidCall, palavo_plaudioreadlease_release)(lease, &status);
    /* Releasing twice must do nothing the second time. The lock has to be gone before the handle
       is freed, which the next check shows. */
    FN(HandleVoidCall, palavo_plaudioreadlease_release)(lease, &status);
    CHECK(status.code == 0, "second release");
    CHECK(!directory_locked_elsewhere(data), "released lease still holds");
    FN(HandleVoidCall, palavo_plaudioreadlease_free)(lease, &status);

    future = FN(AsyncMethod, palavo_palavohotkeys_acquire_audio_read_lease)(hotkeys);
    await_future("u64", future);
    lease = complete_u64(future, &status);
    CHECK(status.code == 0, "second lease");
    FN(FutureCall, palavo_future_free_u64)(future);
    CHECK(directory_locked_elsewhere(data), "second lease not held");
    /* This time without a release: freeing the handle must drop the lock too, or a shell that
       forgets the release would keep the directory locked. */
    FN(HandleVoidCall, palavo_plaudioreadlease_free)(lease, &status);
    CHECK(!directory_locked_elsewhere(data), "freed lease still holds");

    /* Formatter 3 is still set at this point. It has to be given back by the time the process
       exits, or the balance there does not come out even. */
    FN(HandleVoidCall, palavo_palavohotkeys_free)(hotkeys, &status);
    CHECK(status.code == 0, "free hotkeys");
    must_snapshot("palavo_shutdown_application_runtime");
    return 0;
}

/* --- PalavoConfig --- */

typedef void (*ConfigTwoStrings)(uint64_t, PalavoBuffer, PalavoBuffer, PalavoCallStatus*);
typedef void (*ConfigFlag)(uint64_t, int8_t, PalavoCallStatus*);
typedef PalavoBuffer (*ConfigBufferCall)(uint64_t, PalavoCallStatus*);
typedef PalavoBuffer (*LaneCall)(PalavoBuffer, PalavoCallStatus*);
typedef uint16_t (*ChecksumCall)(void);

/* Calls a method without arguments on any object handle and ends the process on an error; the
   notes and hotkeys scenarios use it too. The returned buffer belongs to the caller. */
static PalavoBuffer config_call(uint64_t handle, char const* name)
{
    PalavoCallStatus status = { 0 };
    PalavoBuffer out = ((ConfigBufferCall)symbol(name))(handle, &status);
    if (status.code != 0) {
        ErrorValue e = take_error(&status);
        fail("%s failed: %s", name, e.message);
    }
    return out;
}

/* Writes one setting and reports the outcome in variant: 0 for success, the PlError number for a
   refusal, -1 for any other status. Callers can therefore check for 0 without looking at a status. */
static ErrorValue config_write(uint64_t handle, char const* key, char const* value)
{
    PalavoCallStatus status = { 0 };
    FN(ConfigTwoStrings, palavo_palavoconfig_update_config)(handle, string_buffer(key, strlen(key)),
        string_buffer(value, strlen(value)), &status);
    ErrorValue e = take_error(&status);
    /* status.code is still valid here, because take_error frees the message and leaves the code
       alone. */
    e.variant = status.code == 0 ? 0 : (status.code == PALAVO_CALL_ERROR ? e.variant : -1);
    return e;
}

/* An enum travels as a four-byte big-endian number, so lane 2 is sent as 00 00 00 02. The argument
   is a bare value without any length prefix. */
static PalavoBuffer lane_arg(int32_t index)
{
    uint8_t bytes[4] = { (uint8_t)(index >> 24), (uint8_t)(index >> 16), (uint8_t)(index >> 8), (uint8_t)index };
    return string_buffer((char const*)bytes, 4);
}

static int scenario_config(void)
{
/* The same comparison as in the arguments scenario, here for a few operations of this object. */
#define CHECK_SUM(symbol_name, expected) \
    CHECK(FN(ChecksumCall, palavo_checksum_##symbol_name)() == (expected), "checksum of " #symbol_name)
    CHECK_SUM(palavoconfig_load_settings, PALAVO_CHECKSUM_PALAVOCONFIG_LOAD_SETTINGS);
    CHECK_SUM(palavoconfig_update_config, PALAVO_CHECKSUM_PALAVOCONFIG_UPDATE_CONFIG);
    CHECK_SUM(runtime_llm_lane, PALAVO_CHECKSUM_RUNTIME_LLM_LANE);
#undef CHECK_SUM

    PalavoCallStatus status = { 0 };
    uint64_t config = FN(HandleCall, palavo_palavoconfig_new)(&status);
    CHECK(status.code == 0 && config != 0, "PalavoConfig.new");

    /* The data directory follows HOME; nothing is written by reading. */
    PalavoBuffer dir = config_call(config, "palavo_palavoconfig_config_dir");
    /* The buffer has no terminating NUL, so the length is checked before the comparison reads that
       many bytes. */
    CHECK(dir.len > strlen(home) && memcmp(dir.data, home, strlen(home)) == 0, "config_dir is under HOME");
    free_buffer(dir);
    PalavoBuffer settings = config_call(config, "palavo_palavoconfig_load_settings");
    CHECK(settings.len > 78, "settings record too short");
    free_buffer(settings);

    /* Refused writes arrive as the Config variant with the router's text. */
    ErrorValue refused = config_write(config, "LLM_MODEL", "gpt");
    CHECK(refused.variant == 2 && strcmp(refused.message, "removed: models live on lanes") == 0, "LLM_MODEL: %s",
        refused.message);
    refused = config_write(config, "LLM_FORMATTING_PROVIDER", "x");
    CHECK(refused.variant == 2 && strcmp(refused.message, "unknown provider: x") == 0, "provider: %s", refused.message);
    /* This write has to be accepted, because the tray record below is expected to show it. */
    CHECK(config_write(config, "PASTE_MODE", "comfort").variant == 0, "PASTE_MODE write");

    /* The tray subset reads the write back: show_dock_icon, overlay, paste mode, auto paste. */
    PalavoBuffer toggles = config_call(config, "palavo_palavoconfig_tray_toggles");
    Reader r = { toggles.data, (size_t)toggles.len, 0 };
    /* Two flags of one byte each are passed over; the record has to be read in order to reach the
       paste mode. */
    read_be(&r, 1);
    read_be(&r, 1);
    CHECK(read_be(&r, 4) == 2, "paste mode is Comfort");
    CHECK(read_be(&r, 1) == 1, "automatic paste on");
    char level[32];
    read_string(&r, level, sizeof level);
    CHECK(strcmp(level, "correction") == 0, "formatting level %s", level);
    free_buffer(toggles);

    /* A flag outside 0/1 is refused before the method runs. */
    memset(&status, 0, sizeof status);
    /* A boolean travels as one byte, and 7 is neither of its values. The argument name in the
       message shows that the conversion refused it. */
    FN(ConfigFlag, palavo_palavoconfig_set_notes_mode)(config, 7, &status);
    CHECK(status.code == PALAVO_CALL_UNEXPECTED_ERROR, "bad flag accepted");
    ErrorValue bad = take_error(&status);
    CHECK(strstr(bad.message, "Failed to convert arg 'enabled'") != NULL, "flag error: %s", bad.message);

    memset(&status, 0, sizeof status);
    /* Account names are checked before a key is stored, so an unknown one leaves no entry behind. */
    FN(ConfigTwoStrings, palavo_palavoconfig_set_api_key)(config, string_buffer("UNKNOWN", 7), string_buffer("k", 1), &status);
    ErrorValue account = take_error(&status);
    CHECK(strcmp(account.message, "unknown keychain account: UNKNOWN") == 0, "account: %s", account.message);

    PalavoBuffer accounts = config_call(config, "palavo_palavoconfig_service_key_accounts");
    Reader a = { accounts.data, (size_t)accounts.len, 0 };
    CHECK(read_be(&a, 4) == 1, "one service account");
    char name[32];
    read_string(&a, name, sizeof name);
    /* The list has to end right after its single entry. */
    CHECK(strcmp(name, "GITHUB_TOKEN") == 0 && a.at == a.len, "service account %s", name);
    free_buffer(accounts);

    memset(&status, 0, sizeof status);
    PalavoBuffer lane = FN(LaneCall, palavo_runtime_llm_lane)(lane_arg(1), &status);
    CHECK(status.code == 0, "runtime_llm_lane");
    Reader l = { lane.data, (size_t)lane.len, 0 };
    /* The record repeats the lane that was asked for as its first field. */
    CHECK(read_be(&l, 4) == 1, "formatting lane");
    free_buffer(lane);
    memset(&status, 0, sizeof status);
    /* Lane 3 does not exist. The number is refused while the argument is converted, hence an
       unexpected error that names the value. */
    FN(LaneCall, palavo_runtime_llm_lane)(lane_arg(3), &status);
    CHECK(status.code == PALAVO_CALL_UNEXPECTED_ERROR, "lane 3 accepted");
    ErrorValue lane_error = take_error(&status);
    CHECK(strstr(lane_error.message, "Invalid PlLlmLane enum value: 3") != NULL, "lane error: %s", lane_error.message);

    memset(&status, 0, sizeof status);
    FN(HandleVoidCall, palavo_palavoconfig_free)(config, &status);
    CHECK(status.code == 0, "free config");
    memset(&status, 0, sizeof status);
    /* The handle was freed just above. A second free is answered with an error status and must not
       touch freed memory. */
    FN(HandleVoidCall, palavo_palavoconfig_free)(config, &status);
    CHECK(status.code == PALAVO_CALL_UNEXPECTED_ERROR, "double free accepted");
    take_error(&status);
    return 0;
}

/* --- quality and threads --- */

typedef struct {
    /* Collects the serialised form of a record argument. The size is fixed, and both put functions
       check the room before they write. */
    uint8_t bytes[4096];
    /* The bytes used so far. Setting it to 0 starts a new record in the same buffer. */
    size_t len;
} Writer;

/* The counterpart of read_be. For 258 in four bytes the shifts are 24, 16, 8 and 0, which gives 00
   00 01 02. */
static void put_be(Writer* w, uint64_t value, size_t size)
{
    CHECK(w->len + size <= sizeof w->bytes, "writer full");
    for (size_t i = 0; i < size; ++i)
        w->bytes[w->len++] = (uint8_t)(value >> (8 * (size - 1 - i)));
}

/* A string inside a record: a four-byte length, then the bytes without a NUL. "abc" takes seven
   bytes. */
static void put_string(Writer* w, char const* text)
{
    size_t len = strlen(text);
    put_be(w, len, 4);
    /* put_be has checked the room for the length alone, so the text needs a check of its own. */
    CHECK(w->len + len <= sizeof w->bytes, "writer full");
    memcpy(w->bytes + w->len, text, len);
    w->len += len;
}

/* For a string that is itself the whole argument: the buffer's length says where it ends, so there
   is no prefix. Strings inside a record go through put_string instead. */
static PalavoBuffer text_buffer(char const* text) { return string_buffer(text, strlen(text)); }

/* A PlOverlayCorrectionInput of an "edit" of `delivered` (also the raw text)
 * into `edited`, with no provenance, measures or flags. */
static void put_correction(Writer* w, char const* delivered, char const* edited, char const* level)
{
    /* Written twice because the raw and the delivered text are the same here. The order of these
       calls is the record's field order. */
    put_string(w, delivered);
    put_string(w, delivered);
    put_string(w, edited);
    put_string(w, "edit");
    put_string(w, level);
    /* The three single zero bytes stand for absent optional fields, and the four-byte zero is the
       count of an empty list. */
    put_be(w, 0, 1);
    put_be(w, 0, 1);
    put_be(w, 0, 1);
    put_be(w, 0, 4);
}

/* A top-level string result: its bytes, NUL-terminated into `out`. */
static void take_text(PalavoBuffer buffer, char* out, size_t size)
{
    /* Consumes the buffer. A text that does not fit is cut, and the result ends with a NUL in
       either case. */
    size_t keep = buffer.len < size - 1 ? (size_t)buffer.len : size - 1;
    memcpy(out, buffer.data, keep);
    out[keep] = 0;
    free_buffer(buffer);
}

static int scenario_quality_threads(void)
{
    char data[4200];
    snprintf(data, sizeof data, "%s/data", home);
    mkdir(data, 0700);
    /* The directory is named before the library is first used, so the records and threads land
       under the private home. */
    setenv("PALAVO_DATA_DIR", data, 1);

    typedef uint16_t (*Checksum)(void);
#define CHECK_SUM(sym, constant) CHECK(FN(Checksum, palavo_checksum_##sym)() == constant, "checksum of " #sym)
    CHECK_SUM(quality_diff_spans, PALAVO_CHECKSUM_QUALITY_DIFF_SPANS);
    CHECK_SUM(commit_overlay_quality_record, PALAVO_CHECKSUM_COMMIT_OVERLAY_QUALITY_RECORD);
    CHECK_SUM(quality_recent_listing, PALAVO_CHECKSUM_QUALITY_RECENT_LISTING);
    CHECK_SUM(palavothreads_new, PALAVO_CHECKSUM_PALAVOTHREADS_NEW);
    CHECK_SUM(palavothreads_export_thread_markdown, PALAVO_CHECKSUM_PALAVOTHREADS_EXPORT_THREAD_MARKDOWN);
    CHECK_SUM(save_pasted_attachment, PALAVO_CHECKSUM_SAVE_PASTED_ATTACHMENT);
#undef CHECK_SUM

    PalavoCallStatus status = { 0 };
    typedef PalavoBuffer (*TwoBuffers)(PalavoBuffer, PalavoBuffer, PalavoCallStatus*);
    typedef PalavoBuffer (*OneBuffer)(PalavoBuffer, PalavoCallStatus*);
    typedef PalavoBuffer (*U64Call)(uint64_t, PalavoCallStatus*);

    /* Equal texts: an empty sequence. */
    PalavoBuffer spans = FN(TwoBuffers, palavo_quality_diff_spans)(text_buffer("ship it"), text_buffer("ship it"), &status);
    /* A list with no entries is its four-byte count alone. */
    CHECK(status.code == 0 && spans.len == 4, "diff spans of equal texts");
    Reader r = { spans.data, (size_t)spans.len, 0 };
    CHECK(read_be(&r, 4) == 0, "equal texts gave spans");
    free_buffer(spans);

    /* An unknown formatting level: a Quality error and nothing stored. */
    Writer w = { .len = 0 };
    put_correction(&w, "a b", "a c", "loud");
    PalavoBuffer result = FN(OneBuffer, palavo_commit_overlay_quality_record)(string_buffer((char const*)w.bytes, w.len), &status);
    /* The level is refused when the record is committed, and the listing further down proves that
       nothing was stored. */
    CHECK(status.code == PALAVO_CALL_ERROR, "unknown level accepted");
    ErrorValue e = take_error(&status);
    /* The 23 characters end with the space after the colon; the reason after it is left open. */
    CHECK(e.variant == 5 && strncmp(e.message, "quality commit failed: ", 23) == 0, "commit error %d %s", e.variant, e.message);

    /* A well-formed commit, then the listing counts it. */
    w.len = 0;
    put_correction(&w, "call jon", "call John", "correction");
    result = FN(OneBuffer, palavo_commit_overlay_quality_record)(string_buffer((char const*)w.bytes, w.len), &status);
    if (status.code != 0) {
        e = take_error(&status);
        fail("commit: %s", e.message);
    }
    free_buffer(result);
    /* Asks for up to 5 records. Only the second commit may appear, so both numbers read from the
       listing must be 1. */
    PalavoBuffer listing = FN(U64Call, palavo_quality_recent_listing)(5, &status);
    CHECK(status.code == 0, "listing");
    r = (Reader) { listing.data, (size_t)listing.len, 0 };
    CHECK(read_be(&r, 4) == 1, "one record listed");
    /* The total is the record's last eight bytes, so a reader is set to begin at len - 8 instead
       of walking through every field. The length test in front keeps that subtraction from
       wrapping below zero. */
    CHECK(listing.len >= 16 && read_be(&(Reader) { listing.data, (size_t)listing.len, (size_t)listing.len - 8 }, 8) == 1,
        "total corrections");
    free_buffer(listing);

    /* PalavoThreads: an empty store, an unknown rename, a missing history file. */
    uint64_t threads = FN(HandleCall, palavo_palavothreads_new)(&status);
    CHECK(status.code == 0 && threads != 0, "PalavoThreads new");
    typedef PalavoBuffer (*MethodBuffer)(uint64_t, PalavoBuffer, PalavoCallStatus*);
    typedef PalavoBuffer (*MethodNoArg)(uint64_t, PalavoCallStatus*);
    typedef int8_t (*MethodTwoBool)(uint64_t, PalavoBuffer, PalavoBuffer, PalavoCallStatus*);

    char id[128];
    take_text(FN(MethodNoArg, palavo_palavothreads_generate_thread_id)(threads, &status), id, sizeof id);
    CHECK(status.code == 0 && strncmp(id, "t_", 2) == 0, "generated id %s", id);
    /* A single zero byte is an absent optional argument: the list is asked for without a filter
       value. */
    PalavoBuffer none = string_buffer("\0", 1);
    PalavoBuffer rows = FN(MethodBuffer, palavo_palavothreads_list_threads)(threads, none, &status);
    CHECK(status.code == 0 && rows.len == 4, "list of an empty store");
    free_buffer(rows);
    /* The id is well formed, but no thread has it. That is no error: the call succeeds and answers
       0. */
    int8_t renamed = FN(MethodTwoBool, palavo_palavothreads_rename_thread)(threads, text_buffer(id), text_buffer("x"), &status);
    CHECK(status.code == 0 && renamed == 0, "rename of an unknown thread");
    char missing[4300];
    snprintf(missing, sizeof missing, "%s/nothing.txt", data);
    FN(MethodBuffer, palavo_palavothreads_read_history_text)(threads, text_buffer(missing), &status);
    CHECK(status.code == PALAVO_CALL_ERROR, "missing history file read");
    e = take_error(&status);
    CHECK(e.variant == 2, "missing history file: variant %d", e.variant);

    /* Pasted attachments: refused empty, stored once 0600. */
    Writer bytes = { .len = 0 };
    /* Attachment bytes travel inside a record with a length prefix, so an empty attachment is four
       zero bytes. */
    put_be(&bytes, 0, 4);
    FN(TwoBuffers, palavo_save_pasted_attachment)(string_buffer((char const*)bytes.bytes, bytes.len), text_buffer("n.txt"), &status);
    CHECK(status.code == PALAVO_CALL_ERROR, "empty attachment accepted");
    e = take_error(&status);
    CHECK(e.variant == 3 && strcmp(e.message, "Pasted attachment must contain 1..=50 MiB of data") == 0, "empty attachment: %s", e.message);
    bytes.len = 0;
    /* A byte string has the same form as a text string, a length and then the bytes, so put_string
       can write it. */
    put_string(&bytes, "abc");
    char first[4300], second[4300];
    take_text(FN(TwoBuffers, palavo_save_pasted_attachment)(string_buffer((char const*)bytes.bytes, bytes.len), text_buffer("n.txt"), &status),
        first, sizeof first);
    CHECK(status.code == 0, "attachment");
    take_text(FN(TwoBuffers, palavo_save_pasted_attachment)(string_buffer((char const*)bytes.bytes, bytes.len), text_buffer("n.txt"), &status),
        second, sizeof second);
    /* Storing the same bytes under the same name again must give back the first path and not a
       second file. */
    CHECK(status.code == 0 && strcmp(first, second) == 0, "same bytes stored twice: %s %s", first, second);
    struct stat info;
    /* The mask keeps the permission bits: read and write for the owner, nothing for others. */
    CHECK(stat(first, &info) == 0 && (info.st_mode & 0777) == 0600, "attachment mode");

    FN(HandleVoidCall, palavo_palavothreads_free)(threads, &status);
    CHECK(status.code == 0, "free threads");
    FN(HandleVoidCall, palavo_palavothreads_free)(threads, &status);
    CHECK(status.code == PALAVO_CALL_UNEXPECTED_ERROR, "second free accepted");
    take_error(&status);
    return 0;
}

/* The agent surface: its checksums agree with this header and its callback
 * tables register. */
static void agent_free(uint64_t handle) { (void)handle; }
/* Gives the same handle back, since the handles in these scenarios are plain numbers with nothing
   to count. */
static uint64_t agent_clone(uint64_t handle) { return handle; }

static int scenario_agent_surface(void)
{
    typedef uint16_t (*Checksum)(void);
#define CHECK_SUM(sym, constant) CHECK(FN(Checksum, palavo_checksum_##sym)() == constant, "checksum of " #sym)
    CHECK_SUM(plagentdeliverylistener_on_turn_started, PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_TURN_STARTED);
    CHECK_SUM(plagentdeliverylistener_on_text_delta, PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_TEXT_DELTA);
    CHECK_SUM(plagentdeliverylistener_on_text_done, PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_TEXT_DONE);
    CHECK_SUM(plagentdeliverylistener_on_reasoning_delta, PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_REASONING_DELTA);
    CHECK_SUM(plagentdeliverylistener_on_tool_executing, PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_TOOL_EXECUTING);
    CHECK_SUM(plagentdeliverylistener_on_tool_result, PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_TOOL_RESULT);
    CHECK_SUM(plagentdeliverylistener_on_done, PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_DONE);
    CHECK_SUM(plagentdeliverylistener_on_error, PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_ERROR);
    CHECK_SUM(plagentdeliverylistener_on_cancelled, PALAVO_CHECKSUM_PLAGENTDELIVERYLISTENER_ON_CANCELLED);
    CHECK_SUM(pldocumenttoolhost_is_active, PALAVO_CHECKSUM_PLDOCUMENTTOOLHOST_IS_ACTIVE);
    CHECK_SUM(pldocumenttoolhost_execute, PALAVO_CHECKSUM_PLDOCUMENTTOOLHOST_EXECUTE);
#undef CHECK_SUM

    /* Static, because registration passes a pointer. The callbacks that are not named are null,
       and this scenario starts no turn that could call them. */
    static PalavoVTablePlAgentDeliveryListener const delivery = { .free = agent_free, .clone = agent_clone };
    typedef void (*InitDelivery)(PalavoVTablePlAgentDeliveryListener const*);
    FN(InitDelivery, palavo_callback_init_plagentdeliverylistener)(&delivery);
    static PalavoVTablePlDocumentToolHost const host = { .free = agent_free, .clone = agent_clone };
    typedef void (*InitHost)(PalavoVTablePlDocumentToolHost const*);
    FN(InitHost, palavo_callback_init_pldocumenttoolhost)(&host);
    return 0;
}

/* --- typed agent turns --- */

static atomic_int turn_listener_calls = 0;
/* How often the library has given the turn listener back; it should end at one. */
static atomic_int turn_listener_freed = 0;

static void turn_listener_free(uint64_t handle)
{
    (void)handle;
    atomic_fetch_add(&turn_listener_freed, 1);
}
/* Serves each callback that carries one text, the error included, as the scenario just needs to
   know whether anything was called. The text is owned here and has to be freed. */
static void turn_text(uint64_t handle, PalavoBuffer text, void* out, PalavoCallStatus* status)
{
    (void)handle;
    (void)out;
    (void)status;
    atomic_fetch_add(&turn_listener_calls, 1);
    free_buffer(text);
}
static void turn_done(uint64_t handle, void* out, PalavoCallStatus* status)
{
    (void)handle;
    (void)out;
    (void)status;
    atomic_fetch_add(&turn_listener_calls, 1);
}

/* Registered before the first turn is started. Callbacks without an entry stay null. */
static PalavoVTablePlAgentListener const turn_listener = {
    .free = turn_listener_free,
    .clone = agent_clone,
    .on_text_delta = turn_text,
    .on_text_done = turn_text,
    .on_reasoning_delta = turn_text,
    .on_done = turn_done,
    .on_error = turn_text,
};

/* The last argument is the listener's handle; the buffers before it are consumed by the call. */
typedef uint64_t (*AgentStreamWithAttachments)(uint64_t, PalavoBuffer, PalavoBuffer, PalavoBuffer, uint64_t);
typedef uint64_t (*AgentTitle)(uint64_t, PalavoBuffer);
typedef int8_t (*AgentStringBool)(uint64_t, PalavoBuffer, PalavoCallStatus*);
typedef int8_t (*AgentResolve)(uint64_t, PalavoBuffer, PalavoBuffer, PalavoBuffer, int8_t, int8_t, PalavoCallStatus*);
typedef PalavoBuffer (*AgentStringBuffer)(uint64_t, PalavoBuffer, PalavoCallStatus*);
typedef void (*AgentSendLog)(uint64_t, PalavoBuffer, uint64_t, PalavoBuffer, int8_t, PalavoCallStatus*);
/* --- settings surface: notes, bindings, Whisper models, spoken replies --- */

static pthread_t settings_main_thread;
static atomic_int download_completions;
/* Counts calls that arrive on the shell's own thread; it must stay 0, since the shell's thread
   would be blocked by them. */
static atomic_int download_on_main_thread;
static atomic_int download_listener_freed;
/* What the cancel poll answers. It is atomic because the scenario changes it while the polls come
   from library threads. */
static atomic_int download_cancel_answer;
static char download_completed_path[4096];

/* The handle itself is not checked, so frees of both listeners used in the scenario add up in one
   counter. */
static void download_free(uint64_t handle)
{
    (void)handle;
    atomic_fetch_add(&download_listener_freed, 1);
}
static uint64_t download_clone(uint64_t handle) { return handle; }
static void download_on_progress(uint64_t handle, PalavoBuffer file, uint64_t done, int64_t total, void* out,
    PalavoCallStatus* status)
{
    (void)handle, (void)done, (void)total, (void)out, (void)status;
    if (pthread_equal(pthread_self(), settings_main_thread))
        atomic_fetch_add(&download_on_main_thread, 1);
    free_buffer(file);
}
static void download_on_complete(uint64_t handle, PalavoBuffer path, void* out, PalavoCallStatus* status)
{
    (void)handle, (void)out, (void)status;
    if (pthread_equal(pthread_self(), settings_main_thread))
        atomic_fetch_add(&download_on_main_thread, 1);
    size_t keep = path.len < sizeof download_completed_path - 1 ? (size_t)path.len : sizeof download_completed_path - 1;
    /* The path is stored before the completion is counted, so whoever sees the count can read the
       path. */
    memcpy(download_completed_path, path.data, keep);
    download_completed_path[keep] = 0;
    atomic_fetch_add(&download_completions, 1);
    free_buffer(path);
}
static void download_is_cancelled(uint64_t handle, int8_t* out, PalavoCallStatus* status)
{
    (void)handle, (void)status;
    /* Polls are held to the same rule as the reports: they have to come from a library thread. */
    if (pthread_equal(pthread_self(), settings_main_thread))
        atomic_fetch_add(&download_on_main_thread, 1);
    *out = (int8_t)atomic_load(&download_cancel_answer);
}

/* The same steps as complete_i8, for futures whose result is a buffer. The buffer belongs to the
   caller when the code is 0. */
static PalavoBuffer complete_buffer(uint64_t future, PalavoCallStatus* status)
{
    typedef PalavoBuffer (*Complete)(uint64_t, PalavoCallStatus*);
    memset(status, 0, sizeof *status);
    return FN(Complete, palavo_future_complete_buffer)(future, status);
}

static int scenario_agent_turns(void)
{
#define CHECK_SUM(sym, constant) CHECK(FN(ChecksumCall, palavo_checksum_##sym)() == constant, "checksum of " #sym)
    CHECK_SUM(plagentlistener_on_text_delta, PALAVO_CHECKSUM_PLAGENTLISTENER_ON_TEXT_DELTA);
    CHECK_SUM(plagentlistener_on_tool_approval_requested, PALAVO_CHECKSUM_PLAGENTLISTENER_ON_TOOL_APPROVAL_REQUESTED);
    CHECK_SUM(plagentlistener_on_error, PALAVO_CHECKSUM_PLAGENTLISTENER_ON_ERROR);
    CHECK_SUM(palavoagent_new, PALAVO_CHECKSUM_PALAVOAGENT_NEW);
    CHECK_SUM(palavoagent_stream_reply, PALAVO_CHECKSUM_PALAVOAGENT_STREAM_REPLY);
    CHECK_SUM(palavoagent_stream_reply_with_attachments, PALAVO_CHECKSUM_PALAVOAGENT_STREAM_REPLY_WITH_ATTACHMENTS);
    CHECK_SUM(palavoagent_stream_document, PALAVO_CHECKSUM_PALAVOAGENT_STREAM_DOCUMENT);
    CHECK_SUM(palavoagent_stream_document_with_attachments, PALAVO_CHECKSUM_PALAVOAGENT_STREAM_DOCUMENT_WITH_ATTACHMENTS);
    CHECK_SUM(palavoagent_stream_workspace, PALAVO_CHECKSUM_PALAVOAGENT_STREAM_WORKSPACE);
    CHECK_SUM(palavoagent_stream_workspace_with_attachments, PALAVO_CHECKSUM_PALAVOAGENT_STREAM_WORKSPACE_WITH_ATTACHMENTS);
    CHECK_SUM(palavoagent_stream_max_consultation, PALAVO_CHECKSUM_PALAVOAGENT_STREAM_MAX_CONSULTATION);
    CHECK_SUM(palavoagent_generate_thread_title, PALAVO_CHECKSUM_PALAVOAGENT_GENERATE_THREAD_TITLE);
    CHECK_SUM(palavoagent_cancel_turn, PALAVO_CHECKSUM_PALAVOAGENT_CANCEL_TURN);
    CHECK_SUM(palavoagent_availability, PALAVO_CHECKSUM_PALAVOAGENT_AVAILABILITY);
    CHECK_SUM(palavoagent_is_available, PALAVO_CHECKSUM_PALAVOAGENT_IS_AVAILABLE);
    CHECK_SUM(palavoagent_record_composer_send, PALAVO_CHECKSUM_PALAVOAGENT_RECORD_COMPOSER_SEND);
    CHECK_SUM(palavoagent_resolve_tool_approval, PALAVO_CHECKSUM_PALAVOAGENT_RESOLVE_TOOL_APPROVAL);
    CHECK_SUM(palavoagent_pending_tool_approvals, PALAVO_CHECKSUM_PALAVOAGENT_PENDING_TOOL_APPROVALS);
#undef CHECK_SUM

    typedef void (*InitListener)(PalavoVTablePlAgentListener const*);
    FN(InitListener, palavo_callback_init_plagentlistener)(&turn_listener);
    PalavoCallStatus status = { 0 };
    uint64_t agent = FN(HandleCall, palavo_palavoagent_new)(&status);
    CHECK(status.code == 0 && agent != 0, "PalavoAgent.new");

    /* Nothing runs and nothing is pending. */
    memset(&status, 0, sizeof status);
    /* Cancelling where no turn runs is not an error: the call succeeds and answers 0. */
    CHECK(FN(AgentStringBool, palavo_palavoagent_cancel_turn)(agent, text_buffer("t_none"), &status) == 0 && status.code == 0,
        "cancel with no turn");
    memset(&status, 0, sizeof status);
    PalavoBuffer pending = FN(AgentStringBuffer, palavo_palavoagent_pending_tool_approvals)(agent, text_buffer("t_none"), &status);
    CHECK(status.code == 0, "pending approvals");
    Reader p = { pending.data, (size_t)pending.len, 0 };
    CHECK(read_be(&p, 4) == 0 && p.at == p.len, "no pending approvals");
    free_buffer(pending);
    memset(&status, 0, sizeof status);
    /* An approval that nobody asked for is not an error either; the answer 0 says that nothing was
       resolved. */
    CHECK(FN(AgentResolve, palavo_palavoagent_resolve_tool_approval)(agent, text_buffer("s"), text_buffer("t_none"),
              text_buffer("call_unknown"), 1, 0, &status) == 0 && status.code == 0,
        "unknown approval resolved");
    memset(&status, 0, sizeof status);
    /* The first flag is 7. The message has to name the argument, which shows that the refusal
       happened before the approval was looked up. */
    FN(AgentResolve, palavo_palavoagent_resolve_tool_approval)(agent, text_buffer("s"), text_buffer("t"), text_buffer("c"), 7, 0,
        &status);
    CHECK(status.code == PALAVO_CALL_UNEXPECTED_ERROR, "a flag of 7 accepted");
    ErrorValue flag = take_error(&status);
    CHECK(strstr(flag.message, "Failed to convert arg 'approved'") != NULL, "flag error: %s", flag.message);

    /* The availability record: a flag and the reason text. */
    memset(&status, 0, sizeof status);
    PalavoBuffer available = FN(ConfigBufferCall, palavo_palavoagent_availability)(agent, &status);
    CHECK(status.code == 0, "availability");
    Reader a = { available.data, (size_t)available.len, 0 };
    int is_available = (int)read_be(&a, 1);
    char detail[512];
    read_string(&a, detail, sizeof detail);
    /* The two fields depend on each other: available means an empty text, unavailable needs a
       reason. The scenario accepts both, as the machine it runs on decides. */
    CHECK(a.at == a.len && (is_available ? detail[0] == 0 : detail[0] != 0), "availability record");
    free_buffer(available);
    memset(&status, 0, sizeof status);
    typedef int8_t (*AgentBool)(uint64_t, PalavoCallStatus*);
    CHECK(FN(AgentBool, palavo_palavoagent_is_available)(agent, &status) == is_available, "is_available agrees");

    memset(&status, 0, sizeof status);
    FN(AgentSendLog, palavo_palavoagent_record_composer_send)(agent, text_buffer("Enter"), 12, text_buffer("t_none"), 0, &status);
    CHECK(status.code == 0, "record_composer_send");

    /* 17 images are refused before anything is sent; the listener hears nothing. */
    Writer w = { .len = 0 };
    /* A list is its count followed by its entries. The paths need not exist, because the number is
       refused first. */
    put_be(&w, 17, 4);
    for (int i = 0; i < 17; ++i)
        put_string(&w, "/tmp/none.png");
    /* The listener handle 1 passes to the library with this call and has to come back through
       turn_listener_free. */
    uint64_t future = FN(AgentStreamWithAttachments, palavo_palavoagent_stream_reply_with_attachments)(agent, text_buffer("look"),
        text_buffer("t_images"), string_buffer((char const*)w.bytes, w.len), 1);
    CHECK(await_future("buffer", future), "continuation on a library thread");
    complete_buffer(future, &status);
    CHECK(status.code == PALAVO_CALL_ERROR, "17 images completed with %d", status.code);
    ErrorValue refused = take_error(&status);
    CHECK(refused.variant == 1 && strcmp(refused.message, "Too many images (17). Attach at most 16 per message.") == 0,
        "17 images: %s", refused.message);
    FN(FutureCall, palavo_future_free_buffer)(future);
    /* The refusal is reported by the future alone and not through the listener's error callback. */
    CHECK(atomic_load(&turn_listener_calls) == 0, "listener called");
    /* The root task gives the listener back as it ends. */
    for (int tries = 0; atomic_load(&turn_listener_freed) == 0; ++tries) {
        /* Gives up after 30000 tries of at least 1 ms; the free happens on a library thread and
           may come after the completion. */
        CHECK(tries < 30000, "listener reference never given back");
        usleep(1000);
    }
    /* Once and no more: a second free would be a reference that was never handed out. */
    CHECK(atomic_load(&turn_listener_freed) == 1, "listener reference given back %d times", atomic_load(&turn_listener_freed));

    /* A blank conversation has no title, without any request. */
    future = FN(AgentTitle, palavo_palavoagent_generate_thread_title)(agent, text_buffer("   "));
    await_future("buffer", future);
    PalavoBuffer title = complete_buffer(future, &status);
    /* One zero byte is an absent optional string. */
    CHECK(status.code == 0 && title.len == 1 && title.data[0] == 0, "blank title");
    free_buffer(title);
    FN(FutureCall, palavo_future_free_buffer)(future);

    memset(&status, 0, sizeof status);
    FN(HandleVoidCall, palavo_palavoagent_free)(agent, &status);
    CHECK(status.code == 0, "PalavoAgent.free");
    return 0;
}

/* A one-reply-per-connection HTTP server on 127.0.0.1 that answers every
 * request with the same Anthropic Messages event stream and keeps the bodies. */
typedef struct {
    /* The listening socket. Shutting it down makes accept fail, which is how the server thread is
       told to end. */
    int listener;
    int port;
    /* Counts every request, while bodies keeps just the first four, each cut to 16383 bytes. */
    int requests;
    char bodies[4][16384];
} LoopbackLane;

/* The text comes in two pieces, "Hel" and "lo", so a listener must hear two deltas and the turn
   must return "Hello". A blank line ends each event. */
static char const lane_stream[] =
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\n\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
    "data: {\"type\":\"message_stop\"}\n\n";

static void* serve_lane(void* arg)
{
    /* Serves one connection after another on a single thread. The lane lives on the scenario's
       stack, so the scenario joins this thread before it returns. */
    LoopbackLane* lane = (LoopbackLane*)arg;
    for (;;) {
        int peer = accept(lane->listener, NULL, NULL);
        if (peer < 0)
            return NULL;
        char request[32768];
        size_t got = 0;
        /* -1 until the header has been read; a request without a length counts as one with an
           empty body. */
        long body_length = -1;
        char* body = NULL;
        /* A request may arrive in several pieces. Reading goes on until the header is complete and
           the announced body is there, or until the peer closes or the buffer is full. */
        while (got < sizeof request - 1) {
            ssize_t n = read(peer, request + got, sizeof request - 1 - got);
            if (n <= 0)
                break;
            got += (size_t)n;
            /* Ended with a NUL after each read, because the searches below are string functions. */
            request[got] = 0;
            char* end = strstr(request, "\r\n\r\n");
            if (!end)
                continue;
            body = end + 4;
            if (body_length < 0) {
                /* The name is matched without regard to case, as HTTP header names are. The 17
                   skips the line break, "content-length" and the colon: 2 + 14 + 1. */
                char* field = strcasestr(request, "\r\ncontent-length:");
                body_length = field ? strtol(field + 17, NULL, 10) : 0;
            }
            /* The bytes after the blank line are compared with the announced length. With 100
               announced and 60 received, the loop reads on. */
            if ((long)(request + got - body) >= body_length)
                break;
        }
        int index = lane->requests;
        if (index < 4 && body)
            snprintf(lane->bodies[index], sizeof lane->bodies[index], "%s", body);
        /* Counted after the body has been stored and before the answer is sent, so a turn that has
           finished finds its request recorded. */
        lane->requests = index + 1;
        char head[256];
        /* The announced length leaves out the NUL that sizeof counts for the string constant. */
        int head_len = snprintf(head, sizeof head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
            sizeof lane_stream - 1);
        if (write(peer, head, (size_t)head_len) < 0 || write(peer, lane_stream, sizeof lane_stream - 1) < 0)
            fprintf(stderr, "palavo-shell-host: lane write failed\n");
        close(peer);
    }
}

typedef struct {
    /* The callbacks run on library threads and the scenario reads on its own, so every access
       takes this mutex. */
    pthread_mutex_t mutex;
    char calls[16][128];
    int count;
} TurnCalls;
static TurnCalls turn_calls = { PTHREAD_MUTEX_INITIALIZER, { { 0 } }, 0 };

/* Records a call as its kind, a colon and the text, such as "delta:Hel". Calls after the sixteenth
   are dropped from the record, but their buffers are freed all the same. */
static void note_call(char const* kind, PalavoBuffer text)
{
    pthread_mutex_lock(&turn_calls.mutex);
    if (turn_calls.count < 16) {
        /* The text has no terminating NUL, so its length goes into the format. A null buffer
           stands for a call without text. */
        int len = text.data ? (int)text.len : 0;
        snprintf(turn_calls.calls[turn_calls.count++], 128, "%s:%.*s", kind, len, text.data ? (char const*)text.data : "");
    }
    pthread_mutex_unlock(&turn_calls.mutex);
    if (text.data)
        free_buffer(text);
}
static void lane_delta(uint64_t h, PalavoBuffer t, void* o, PalavoCallStatus* s) { (void)h; (void)o; (void)s; note_call("delta", t); }
static void lane_text_done(uint64_t h, PalavoBuffer t, void* o, PalavoCallStatus* s) { (void)h; (void)o; (void)s; note_call("text_done", t); }
static void lane_error(uint64_t h, PalavoBuffer t, void* o, PalavoCallStatus* s) { (void)h; (void)o; (void)s; note_call("error", t); }
static void lane_done(uint64_t h, void* o, PalavoCallStatus* s)
{
    (void)h;
    (void)o;
    (void)s;
    /* This callback carries no text, so the entry is "done:" and there is nothing to free. */
    PalavoBuffer none = { 0, 0, NULL };
    note_call("done", none);
}

static PalavoVTablePlAgentListener const lane_listener = {
    .free = agent_free,
    .clone = agent_clone,
    .on_text_delta = lane_delta,
    .on_text_done = lane_text_done,
    .on_reasoning_delta = lane_delta,
    .on_done = lane_done,
    .on_error = lane_error,
};

typedef PalavoBuffer (*ConfigRecordCall)(uint64_t, PalavoBuffer, PalavoCallStatus*);
typedef void (*ConfigLaneProvider)(uint64_t, PalavoBuffer, PalavoBuffer, PalavoCallStatus*);
typedef uint64_t (*AgentStream)(uint64_t, PalavoBuffer, PalavoBuffer, uint64_t);

/* A reply turn on an assistive lane served from 127.0.0.1: the events reach the
 * listener in order, the final text is returned and the next turn's request
 * carries the first exchange. */
static int scenario_agent_lane(void)
{
    LoopbackLane lane;
    /* Zeroes the port as well as the request count; the port is filled in once the system has
       chosen one. */
    memset(&lane, 0, sizeof lane);
    lane.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CHECK(lane.listener >= 0, "socket");
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(bind(lane.listener, (struct sockaddr*)&address, sizeof address) == 0, "bind");
    CHECK(listen(lane.listener, 4) == 0, "listen");
    socklen_t size = sizeof address;
    /* The address was bound with port 0, so the system picked a free port. This reads back which
       one. */
    CHECK(getsockname(lane.listener, (struct sockaddr*)&address, &size) == 0, "getsockname");
    lane.port = ntohs(address.sin_port);
    pthread_t server;
    /* Started before the lane is configured, so a request finds somebody who accepts it. */
    CHECK(pthread_create(&server, NULL, serve_lane, &lane) == 0, "server thread");

    /* The lane, as the settings window would set it up. */
    PalavoCallStatus status = { 0 };
    uint64_t config = FN(HandleCall, palavo_palavoconfig_new)(&status);
    CHECK(status.code == 0, "PalavoConfig.new");
    char endpoint[128];
    snprintf(endpoint, sizeof endpoint, "http://127.0.0.1:%d/v1/messages", lane.port);
    /* The draft's fields in order: display name, protocol, endpoint and an optional key, whose
       presence byte is the 1 before it. */
    Writer draft = { .len = 0 };
    put_string(&draft, "Loopback");
    put_string(&draft, "anthropic-messages");
    put_string(&draft, endpoint);
    put_be(&draft, 1, 1);
    put_string(&draft, "sk-shell-host");
    memset(&status, 0, sizeof status);
    PalavoBuffer option = FN(ConfigRecordCall, palavo_palavoconfig_add_custom_provider)(config,
        string_buffer((char const*)draft.bytes, draft.len), &status);
    if (status.code != 0) {
        ErrorValue e = take_error(&status);
        fail("add_custom_provider: %s", e.message);
    }
    Reader o = { option.data, (size_t)option.len, 0 };
    char provider_id[128];
    /* The id is the first field of the returned record and the only one needed, so the rest is
       left unread. */
    read_string(&o, provider_id, sizeof provider_id);
    free_buffer(option);
    memset(&status, 0, sizeof status);
    /* Lane 2 is the assistive lane, whose model is set right after it. */
    FN(ConfigLaneProvider, palavo_palavoconfig_set_lane_provider)(config, lane_arg(2), text_buffer(provider_id), &status);
    if (status.code != 0) {
        ErrorValue e = take_error(&status);
        fail("set_lane_provider: %s", e.message);
    }
    ErrorValue model = config_write(config, "LLM_ASSISTIVE_MODEL", "claude-test");
    CHECK(model.variant == 0, "model: %s", model.message);
    memset(&status, 0, sizeof status);
    /* The settings object is closed before the agent is made, so the agent has to get the lane
       from what was stored. */
    FN(HandleVoidCall, palavo_palavoconfig_free)(config, &status);

    typedef void (*InitListener)(PalavoVTablePlAgentListener const*);
    FN(InitListener, palavo_callback_init_plagentlistener)(&lane_listener);
    memset(&status, 0, sizeof status);
    uint64_t agent = FN(HandleCall, palavo_palavoagent_new)(&status);
    CHECK(status.code == 0, "PalavoAgent.new");

    char const* questions[2] = { "first question", "second question" };
    for (int turn = 0; turn < 2; ++turn) {
        pthread_mutex_lock(&turn_calls.mutex);
        /* Each turn is checked on its own, so the record is emptied before the turn starts. */
        turn_calls.count = 0;
        pthread_mutex_unlock(&turn_calls.mutex);
        /* Both turns use the same thread id, which is what makes the second one continue the
           first. */
        uint64_t future = FN(AgentStream, palavo_palavoagent_stream_reply)(agent, text_buffer(questions[turn]),
            text_buffer("t_shell_lane"), 1);
        await_future("buffer", future);
        PalavoBuffer text = complete_buffer(future, &status);
        if (status.code != 0) {
            ErrorValue e = take_error(&status);
            fail("turn %d: %s", turn, e.message);
        }
        char answer[64];
        take_text(text, answer, sizeof answer);
        CHECK(strcmp(answer, "Hello") == 0, "final text %s", answer);
        FN(FutureCall, palavo_future_free_buffer)(future);
        char const* expected[4] = { "delta:Hel", "delta:lo", "text_done:Hello", "done:" };
        pthread_mutex_lock(&turn_calls.mutex);
        /* The count is checked without waiting: the callbacks of a turn must be done by the time
           its future is ready. */
        CHECK(turn_calls.count == 4, "%d listener calls", turn_calls.count);
        for (int i = 0; i < 4; ++i)
            CHECK(strcmp(turn_calls.calls[i], expected[i]) == 0, "call %d: %s", i, turn_calls.calls[i]);
        pthread_mutex_unlock(&turn_calls.mutex);
    }
    /* One request for each turn, with no retry and no extra call for a title. */
    CHECK(lane.requests == 2, "%d requests", lane.requests);
    CHECK(strstr(lane.bodies[0], "first question") != NULL, "first request: %s", lane.bodies[0]);
    /* The second request must hold the first question, the answer it got and the new question. */
    CHECK(strstr(lane.bodies[1], "first question") != NULL && strstr(lane.bodies[1], "Hello") != NULL
            && strstr(lane.bodies[1], "second question") != NULL,
        "the second request lacks the first exchange: %s", lane.bodies[1]);

    memset(&status, 0, sizeof status);
    FN(HandleVoidCall, palavo_palavoagent_free)(agent, &status);
    /* shutdown wakes the thread that is blocked in accept; closing the descriptor alone need not
       do so. The join then ends before lane leaves the stack. */
    shutdown(lane.listener, SHUT_RDWR);
    close(lane.listener);
    pthread_join(server, NULL);
    return 0;
}

static PalavoBuffer enum_arg(int32_t index) { return lane_arg(index); }

/* An optional string result: 0 none, 1 some (copied into `out`). */
static int read_optional_string(PalavoBuffer buffer, char* out, size_t size)
{
    /* Consumes the buffer. out becomes an empty string when there is no value, so it can be read
       in either case. */
    Reader r = { buffer.data, (size_t)buffer.len, 0 };
    int some = (int)read_be(&r, 1);
    out[0] = 0;
    if (some)
        read_string(&r, out, size);
    CHECK(r.at == r.len, "junk after an optional string");
    free_buffer(buffer);
    return some;
}

static void expect_error(PalavoCallStatus* status, int variant, char const* message, char const* what)
{
    /* Requires a PlError, not an unexpected error, and frees it through take_error. With a null
       message just the variant is compared. */
    CHECK(status->code == PALAVO_CALL_ERROR, "%s: status %d", what, status->code);
    ErrorValue e = take_error(status);
    CHECK(e.variant == variant, "%s: variant %d", what, e.variant);
    CHECK(message == NULL || strcmp(e.message, message) == 0, "%s: %s", what, e.message);
}

static int scenario_settings(char const* bundle_tool)
{
#define CHECK_SUM(symbol_name, expected) \
    CHECK(FN(ChecksumCall, palavo_checksum_##symbol_name)() == (expected), "checksum of " #symbol_name)
    CHECK_SUM(speak_text, PALAVO_CHECKSUM_SPEAK_TEXT);
    CHECK_SUM(stop_speaking, PALAVO_CHECKSUM_STOP_SPEAKING);
    CHECK_SUM(speech_availability, PALAVO_CHECKSUM_SPEECH_AVAILABILITY);
    CHECK_SUM(whisper_model_catalog, PALAVO_CHECKSUM_WHISPER_MODEL_CATALOG);
    CHECK_SUM(whisper_model_status, PALAVO_CHECKSUM_WHISPER_MODEL_STATUS);
    CHECK_SUM(download_whisper_model, PALAVO_CHECKSUM_DOWNLOAD_WHISPER_MODEL);
    CHECK_SUM(set_local_whisper_model, PALAVO_CHECKSUM_SET_LOCAL_WHISPER_MODEL);
    CHECK_SUM(model_directories, PALAVO_CHECKSUM_MODEL_DIRECTORIES);
    CHECK_SUM(remove_model_directory, PALAVO_CHECKSUM_REMOVE_MODEL_DIRECTORY);
    CHECK_SUM(palavohotkeys_get_mode_bindings, PALAVO_CHECKSUM_PALAVOHOTKEYS_GET_MODE_BINDINGS);
    CHECK_SUM(palavohotkeys_set_mode_binding, PALAVO_CHECKSUM_PALAVOHOTKEYS_SET_MODE_BINDING);
    CHECK_SUM(palavohotkeys_validate_bindings, PALAVO_CHECKSUM_PALAVOHOTKEYS_VALIDATE_BINDINGS);
    CHECK_SUM(palavohotkeys_available_bindings, PALAVO_CHECKSUM_PALAVOHOTKEYS_AVAILABLE_BINDINGS);
    CHECK_SUM(palavohotkeys_reset_bindings_to_defaults, PALAVO_CHECKSUM_PALAVOHOTKEYS_RESET_BINDINGS_TO_DEFAULTS);
    CHECK_SUM(available_bindings_for_mode, PALAVO_CHECKSUM_AVAILABLE_BINDINGS_FOR_MODE);
    CHECK_SUM(palavonotes_new, PALAVO_CHECKSUM_PALAVONOTES_NEW);
    CHECK_SUM(palavonotes_notes_dir, PALAVO_CHECKSUM_PALAVONOTES_NOTES_DIR);
    CHECK_SUM(palavonotes_today_note_path, PALAVO_CHECKSUM_PALAVONOTES_TODAY_NOTE_PATH);
    CHECK_SUM(palavonotes_save_text, PALAVO_CHECKSUM_PALAVONOTES_SAVE_TEXT);
    CHECK_SUM(palavonotes_save_selection, PALAVO_CHECKSUM_PALAVONOTES_SAVE_SELECTION);
    CHECK_SUM(plwhisperdownloadlistener_on_progress, PALAVO_CHECKSUM_PLWHISPERDOWNLOADLISTENER_ON_PROGRESS);
    CHECK_SUM(plwhisperdownloadlistener_on_complete, PALAVO_CHECKSUM_PLWHISPERDOWNLOADLISTENER_ON_COMPLETE);
    CHECK_SUM(plwhisperdownloadlistener_is_cancelled, PALAVO_CHECKSUM_PLWHISPERDOWNLOADLISTENER_IS_CANCELLED);
#undef CHECK_SUM
    /* Noted before any listener is registered, because the download callbacks compare their own
       thread with it. */
    settings_main_thread = pthread_self();
    char data[4200], models[4300], notes_dir[4300];
    snprintf(data, sizeof data, "%s/data", home);
    snprintf(models, sizeof models, "%s/models", data);
    mkdir(data, 0700);
    mkdir(models, 0700);
    setenv("PALAVO_DATA_DIR", data, 1);
    /* The models directory and the cache are both pointed into the private home, so a model
       installed on this machine can neither be found nor changed. */
    setenv("PALAVO_MODELS_DIR", models, 1);
    setenv("PALAVO_HF_CACHE", home, 1);
    /* These would override the selection or move the notes, so values inherited from the caller
       are removed. */
    unsetenv("LOCAL_MODEL");
    unsetenv("PALAVO_MODEL_PATH");
    unsetenv("PALAVO_NOTES_DIR");
    PalavoCallStatus status = { 0 };

    /* Notes: a blank text saves nothing; a text lands in today's note. */
    typedef PalavoBuffer (*NotesText)(uint64_t, PalavoBuffer, PalavoCallStatus*);
    uint64_t notes = FN(HandleCall, palavo_palavonotes_new)(&status);
    CHECK(status.code == 0 && notes != 0, "PalavoNotes new");
    char text[4300], today[4300];
    PalavoBuffer got = FN(NotesText, palavo_palavonotes_save_text)(notes, string_buffer("   ", 3), &status);
    /* Blank text is no error: the call succeeds and returns no path. */
    CHECK(status.code == 0 && read_optional_string(got, text, sizeof text) == 0, "blank note saved");
    got = config_call(notes, "palavo_palavonotes_today_note_path");
    /* The buffer has no terminating NUL, so its length is given to the format. */
    snprintf(today, sizeof today, "%.*s", (int)got.len, (char const*)got.data);
    free_buffer(got);
    /* Asking for the path must not create the file. */
    CHECK(access(today, F_OK) != 0, "today's note exists before the first note");
    got = FN(NotesText, palavo_palavonotes_save_text)(notes, string_buffer("shell note", 10), &status);
    CHECK(status.code == 0 && read_optional_string(got, text, sizeof text) == 1, "note not saved");
    /* The saved path has to be the one that was announced before, and the file has to be there
       now. */
    CHECK(strcmp(text, today) == 0 && access(today, F_OK) == 0, "note saved to %s", text);
    got = config_call(notes, "palavo_palavonotes_notes_dir");
    snprintf(notes_dir, sizeof notes_dir, "%.*s", (int)got.len, (char const*)got.data);
    free_buffer(got);
    CHECK(strncmp(today, notes_dir, strlen(notes_dir)) == 0, "note %s outside %s", today, notes_dir);
    FN(HandleVoidCall, palavo_palavonotes_free)(notes, &status);
    CHECK(status.code == 0, "free notes");

    /* Bindings: three modes, nine gestures, an unreachable gesture refused. */
    uint64_t hotkeys = FN(HandleCall, palavo_palavohotkeys_new)(&status);
    CHECK(status.code == 0, "PalavoHotkeys new");
    got = config_call(hotkeys, "palavo_palavohotkeys_get_mode_bindings");
    Reader r = { got.data, (size_t)got.len, 0 };
    CHECK(read_be(&r, 4) == 3, "three mode bindings");
    char label[256];
    /* The mode's number is passed over; its label follows. */
    read_be(&r, 4);
    read_string(&r, label, sizeof label);
    CHECK(strcmp(label, "Dictation") == 0, "first mode %s", label);
    free_buffer(got);
    got = config_call(hotkeys, "palavo_palavohotkeys_available_bindings");
    r = (Reader) { got.data, (size_t)got.len, 0 };
    CHECK(read_be(&r, 4) == 9, "nine gestures");
    CHECK(read_be(&r, 4) == 1, "Disabled first");
    read_string(&r, label, sizeof label);
    CHECK(strcmp(label, "Disabled") == 0, "first gesture %s", label);
    free_buffer(got);
    typedef void (*SetBinding)(uint64_t, PalavoBuffer, PalavoBuffer, PalavoCallStatus*);
    /* Mode 2 with gesture 2 has to be refused. The variant is checked and the wording is left
       open. */
    FN(SetBinding, palavo_palavohotkeys_set_mode_binding)(hotkeys, enum_arg(2), enum_arg(2), &status);
    expect_error(&status, 2, NULL, "Formatting on Hold Fn");
    FN(HandleVoidCall, palavo_palavohotkeys_free)(hotkeys, &status);

    /* Models: a stray directory name is refused; a complete bundle completes at once. */
    typedef void (*NameCall)(PalavoBuffer, PalavoCallStatus*);
    /* A name that leads out of the models directory is refused as a name, before anything is
       deleted. */
    FN(NameCall, palavo_remove_model_directory)(string_buffer("../x", 4), &status);
    expect_error(&status, 3, "model name must identify one directory", "remove ../x");
    free_buffer(FN(BufferCall, palavo_whisper_model_catalog)(&status));
    CHECK(status.code == 0, "catalog");

    /* Static, since registration passes a pointer that the library uses for later downloads. */
    static PalavoVTablePlWhisperDownloadListener const listener = { .free = download_free, .clone = download_clone,
        .on_progress = download_on_progress, .on_complete = download_on_complete, .is_cancelled = download_is_cancelled };
    typedef void (*InitListener)(PalavoVTablePlWhisperDownloadListener const*);
    FN(InitListener, palavo_callback_init_plwhisperdownloadlistener)(&listener);
    typedef uint64_t (*Download)(uint64_t);

    /* Not on disk, cancelled at the first poll: nothing is fetched. */
    atomic_store(&download_cancel_answer, 1);
    uint64_t future = FN(Download, palavo_download_whisper_model)(1);
    await_future("buffer", future);
    (void)complete_buffer(future, &status);
    /* The download was told to cancel before it began, so its future completes with this error and
       not with the cancelled status. */
    expect_error(&status, 3, "Whisper model download cancelled", "cancelled download");
    FN(FutureCall, palavo_future_free_buffer)(future);

    char target[4400], command[9000];
    /* The directory has the name of the downloader's default model, so the bundle made here counts
       as already downloaded. */
    snprintf(target, sizeof target, "%s/whisper-large-v3-turbo", models);
    /* Run through the shell, hence the quotes around both paths. The tool comes from the command
       line or is found through PATH. */
    snprintf(command, sizeof command, "'%s' --out '%s' --preset tiny-test > /dev/null", bundle_tool, target);
    CHECK(system(command) == 0, "bundle tool failed");
    atomic_store(&download_cancel_answer, 0);
    /* The second listener is handle 3, since callback handles have to be odd. */
    future = FN(Download, palavo_download_whisper_model)(3);
    await_future("buffer", future);
    got = complete_buffer(future, &status);
    if (status.code != 0) {
        ErrorValue e = take_error(&status);
        fail("download: %s", e.message);
    }
    r = (Reader) { got.data, (size_t)got.len, 0 };
    /* The status record begins with its available flag. */
    CHECK(read_be(&r, 1) == 1, "status not available");
    free_buffer(got);
    FN(FutureCall, palavo_future_free_buffer)(future);
    /* Counts both downloads together: the cancelled one must not have reported a completion. */
    CHECK(atomic_load(&download_completions) == 1, "%d completions", atomic_load(&download_completions));
    CHECK(strstr(download_completed_path, "whisper-large-v3-turbo") != NULL, "completed at %s", download_completed_path);
    CHECK(atomic_load(&download_on_main_thread) == 0, "listener called on the shell's thread");
    /* The last reference may go with the task's frame on a library thread, just after completion. */
    for (int i = 0; i < 20000 && atomic_load(&download_listener_freed) < 2; ++i)
        usleep(1000);
    /* One free for each of the two listeners, the cancelled download's included. */
    CHECK(atomic_load(&download_listener_freed) == 2, "%d listeners freed", atomic_load(&download_listener_freed));

    /* Spoken replies without speech settings: a stop is harmless, availability names the reason. */
    typedef void (*StatusCall)(PalavoCallStatus*);
    FN(StatusCall, palavo_stop_speaking)(&status);
    CHECK(status.code == 0, "stop_speaking");
    got = FN(BufferCall, palavo_speech_availability)(&status);
    /* With no speech settings in the private home an explanation must be present, not an empty
       text. */
    CHECK(status.code == 0 && read_optional_string(got, text, sizeof text) == 1 && text[0] != 0, "speech availability");

    must_snapshot("palavo_shutdown_application_runtime");
    return 0;
}

/* --- hotkey runtime, listener slots and tray status --- */

static atomic_int approvals_changed = 0;
/* The tray callback adds to this last, after the two values below are stored, so a reader that
   sees the new count finds them up to date. */
static atomic_int tray_payloads = 0;
static atomic_ullong last_tray_generation = 0;
static atomic_int last_tray_kind = 0;

static void listener_free(uint64_t handle) { (void)handle; }
static uint64_t listener_clone(uint64_t handle) { return handle; }
static void on_max_approvals_changed(uint64_t handle, void* out, PalavoCallStatus* status)
{
    (void)handle;
    (void)out;
    (void)status;
    atomic_fetch_add(&approvals_changed, 1);
}
static void on_tray_status(uint64_t handle, PalavoBuffer payload, void* out, PalavoCallStatus* status)
{
    (void)handle;
    (void)out;
    (void)status;
    /* The payload is 25 bytes: four numbers of four bytes, one flag and an eight-byte generation.
       The fields in between are read to get past them and to check the length. */
    Reader r = { payload.data, (size_t)payload.len, 0 };
    int kind = (int)read_be(&r, 4);
    (void)read_be(&r, 4); /* tone */
    (void)read_be(&r, 4); /* indicator mode */
    (void)read_be(&r, 1); /* assistive */
    (void)read_be(&r, 4); /* voice */
    atomic_store(&last_tray_generation, read_be(&r, 8));
    atomic_store(&last_tray_kind, kind);
    CHECK(r.at == r.len, "junk after the tray payload");
    free_buffer(payload);
    atomic_fetch_add(&tray_payloads, 1);
}

static int scenario_hotkey_runtime(void)
{
    typedef uint16_t (*Checksum)(void);
#define CHECK_SUM(sym, constant) CHECK(FN(Checksum, palavo_checksum_##sym)() == constant, "checksum of " #sym)
    CHECK_SUM(palavohotkeys_start, PALAVO_CHECKSUM_PALAVOHOTKEYS_START);
    CHECK_SUM(palavohotkeys_set_listener, PALAVO_CHECKSUM_PALAVOHOTKEYS_SET_LISTENER);
    CHECK_SUM(palavohotkeys_reserve_idle_restart, PALAVO_CHECKSUM_PALAVOHOTKEYS_RESERVE_IDLE_RESTART);
    CHECK_SUM(set_agent_chooser_capture, PALAVO_CHECKSUM_SET_AGENT_CHOOSER_CAPTURE);
    CHECK_SUM(palavotraystatus_current_status, PALAVO_CHECKSUM_PALAVOTRAYSTATUS_CURRENT_STATUS);
    CHECK_SUM(pltranscriptionlistener_on_transcript_projection, PALAVO_CHECKSUM_PLTRANSCRIPTIONLISTENER_ON_TRANSCRIPT_PROJECTION);
    CHECK_SUM(pltraystatuslistener_on_tray_status, PALAVO_CHECKSUM_PLTRAYSTATUSLISTENER_ON_TRAY_STATUS);
#undef CHECK_SUM
    /* No display: the event tap cannot be created, deterministically. */
    unsetenv("DISPLAY");
    setenv("PALAVO_AUDIO_HOST", "virtual", 1);

    static PalavoVTablePlTranscriptionListener const transcription = { .free = listener_free, .clone = listener_clone };
    static PalavoVTablePlAppActionListener const actions
        = { .free = listener_free, .clone = listener_clone, .on_max_approvals_changed = on_max_approvals_changed };
    static PalavoVTablePlTrayStatusListener const tray_table
        = { .free = listener_free, .clone = listener_clone, .on_tray_status = on_tray_status };
    typedef void (*InitTranscription)(PalavoVTablePlTranscriptionListener const*);
    typedef void (*InitActions)(PalavoVTablePlAppActionListener const*);
    typedef void (*InitTray)(PalavoVTablePlTrayStatusListener const*);
    /* The three tables are registered before any object is given a listener, because a listener
       handle is just a number that the table gives meaning to. */
    FN(InitTranscription, palavo_callback_init_pltranscriptionlistener)(&transcription);
    FN(InitActions, palavo_callback_init_plappactionlistener)(&actions);
    FN(InitTray, palavo_callback_init_pltraystatuslistener)(&tray_table);

    typedef void (*SetListener)(uint64_t, uint64_t, PalavoCallStatus*);
    typedef int8_t (*BoolMethod)(uint64_t, PalavoCallStatus*);
    typedef PalavoBuffer (*BufferMethod)(uint64_t, PalavoCallStatus*);
    typedef void (*SetCapture)(int8_t, PalavoCallStatus*);
    PalavoCallStatus status = { 0 };

    uint64_t tray = FN(HandleCall, palavo_palavotraystatus_new)(&status);
    CHECK(status.code == 0 && tray != 0, "PalavoTrayStatus new");
    FN(SetListener, palavo_palavotraystatus_set_listener)(tray, 1, &status);
    CHECK(status.code == 0, "tray set_listener");
    /* Checked directly after the call, without a wait: the current status is reported before
       set_listener returns. Generation 0 means that nothing has changed yet. */
    CHECK(atomic_load(&tray_payloads) == 1 && atomic_load(&last_tray_generation) == 0, "set_listener states the current status once");
    PalavoBuffer current = FN(BufferMethod, palavo_palavotraystatus_current_status)(tray, &status);
    /* The same 25 bytes as the payload that the listener receives. */
    CHECK(status.code == 0 && current.len == 4 + 4 + 4 + 1 + 4 + 8, "current_status");
    free_buffer(current);

    uint64_t hotkeys = new_hotkeys();
    FN(SetListener, palavo_palavohotkeys_set_app_action_listener)(hotkeys, 3, &status);
    /* As with the tray, the listener has been told by the time the call returns. */
    CHECK(status.code == 0 && atomic_load(&approvals_changed) == 1, "set_app_action_listener tells the listener once");
    FN(SetListener, palavo_palavohotkeys_set_listener)(hotkeys, 5, &status);
    CHECK(status.code == 0, "set_listener");
    /* 6 is refused because it is even; the odd handles 3 and 5 were accepted. */
    FN(SetListener, palavo_palavohotkeys_set_listener)(hotkeys, 6, &status);
    CHECK(status.code == 2, "an even listener handle is refused");
    take_error(&status);

    PalavoBuffer dir = FN(BufferMethod, palavo_palavohotkeys_idle_restart_directory)(hotkeys, &status);
    CHECK(status.code == 0 && dir.len > 16, "idle_restart_directory");
    /* The compared name, slash included, has 16 characters. The length test before it keeps the
       pointer from moving in front of the buffer. */
    CHECK(memcmp(dir.data + dir.len - 16, "/restart-if-idle", 16) == 0, "restart directory name");
    free_buffer(dir);
    CHECK(FN(BoolMethod, palavo_palavohotkeys_reserve_idle_restart)(hotkeys, &status) == 0 && status.code == 0,
        "no controller: no idle restart");

    /* Without a display the start has to fail. The error comes out at completion, and the future
       is ready and must be freed like any other. */
    uint64_t future = FN(AsyncMethod, palavo_palavohotkeys_start)(hotkeys);
    await_future("void", future);
    typedef void (*CompleteVoid)(uint64_t, PalavoCallStatus*);
    memset(&status, 0, sizeof status);
    FN(CompleteVoid, palavo_future_complete_void)(future, &status);
    CHECK(status.code == PALAVO_CALL_ERROR, "start without a display must fail");
    ErrorValue e = take_error(&status);
    CHECK(e.variant == 3 && e.message[0] != 0, "start fails as Recording with the manager's text (variant %d: %s)", e.variant, e.message);
    FN(FutureCall, palavo_future_free_void)(future);
    /* A failed start must leave nothing half started behind. */
    CHECK(FN(BoolMethod, palavo_palavohotkeys_is_active)(hotkeys, &status) == 0, "no manager after a failed start");

    FN(SetCapture, palavo_set_agent_chooser_capture)(1, &status);
    CHECK(status.code == 0, "set_agent_chooser_capture");
    /* Switched off again, because the capture is a setting of the process and not of the handle. */
    FN(SetCapture, palavo_set_agent_chooser_capture)(0, &status);

    FN(HandleVoidCall, palavo_palavohotkeys_free)(hotkeys, &status);
    FN(HandleVoidCall, palavo_palavotraystatus_free)(tray, &status);
    must_snapshot("palavo_shutdown_application_runtime");
    return 0;
}

/* --- capture surface --- */

/* Completes a buffer future, failing the scenario on an error. */
static PalavoBuffer await_buffer(uint64_t future, PalavoCallStatus* status)
{
    /* Waits, completes and frees the future. The status is left for the caller to check: an error
       message stays in it and is valid after the future is gone. The returned buffer counts when
       the code is 0. */
    typedef PalavoBuffer (*Complete)(uint64_t, PalavoCallStatus*);
    await_future("buffer", future);
    memset(status, 0, sizeof *status);
    PalavoBuffer out = FN(Complete, palavo_future_complete_buffer)(future, status);
    FN(FutureCall, palavo_future_free_buffer)(future);
    return out;
}

/* For boolean futures that must succeed. The value is read before the future is freed. */
static int8_t await_bool(uint64_t future)
{
    PalavoCallStatus status = { 0 };
    await_future("i8", future);
    int8_t value = complete_i8(future, &status);
    CHECK(status.code == 0, "boolean future failed");
    FN(FutureCall, palavo_future_free_i8)(future);
    return value;
}

/* A length-prefixed string field (a record of one string field too). */
static PalavoBuffer string_field(char const* text)
{
    /* "capture-1" has nine characters and becomes 00 00 00 09 followed by them, 13 bytes in all.
       The shifts 24, 16, 8 and 0 put the highest byte first. */
    uint8_t bytes[512];
    size_t len = strlen(text);
    CHECK(len + 4 <= sizeof bytes, "field too long");
    for (int i = 0; i < 4; ++i)
        bytes[i] = (uint8_t)(len >> (24 - 8 * i));
    memcpy(bytes + 4, text, len);
    return string_buffer((char const*)bytes, len + 4);
}

/* The data directory `data`, the virtual microphone and no display. */
static void use_virtual_desk(char const* data)
{
    /* Call it before the first object is created, so that the library finds these settings when it
       looks for them. */
    setenv("PALAVO_DATA_DIR", data, 1);
    setenv("PALAVO_AUDIO_HOST", "virtual", 1);
    unsetenv("DISPLAY");
}

/* A data directory under the scenario's home, the virtual microphone, no
   display, and a PalavoHotkeys handle. */
static uint64_t virtual_desk_hotkeys(void)
{
    char data[4200];
    snprintf(data, sizeof data, "%s/data", home);
    mkdir(data, 0700);
    use_virtual_desk(data);
    return new_hotkeys();
}

static int scenario_capture(void)
{
    typedef uint16_t (*Checksum)(void);
#define CHECK_SUM(sym, constant) CHECK(FN(Checksum, palavo_checksum_##sym)() == constant, "checksum of " #sym)
    CHECK_SUM(palavohotkeys_start_recording, PALAVO_CHECKSUM_PALAVOHOTKEYS_START_RECORDING);
    CHECK_SUM(palavohotkeys_stop_composer_turn_recording, PALAVO_CHECKSUM_PALAVOHOTKEYS_STOP_COMPOSER_TURN_RECORDING);
    CHECK_SUM(palavohotkeys_word_audio_clip, PALAVO_CHECKSUM_PALAVOHOTKEYS_WORD_AUDIO_CLIP);
    CHECK_SUM(palavohotkeys_admission_readiness, PALAVO_CHECKSUM_PALAVOHOTKEYS_ADMISSION_READINESS);
    CHECK_SUM(audio_input_snapshot, PALAVO_CHECKSUM_AUDIO_INPUT_SNAPSHOT);
    CHECK_SUM(request_mic_permission, PALAVO_CHECKSUM_REQUEST_MIC_PERMISSION);
#undef CHECK_SUM
    PalavoCallStatus status = { 0 };
    /* The handle alone builds no recording controller, which is the state that the first group of
       checks is about. */
    uint64_t hotkeys = virtual_desk_hotkeys();

    /* Queries and stops before any take: false, ok, NoLiveCapture. */
    CHECK(await_bool(FN(AsyncMethod, palavo_palavohotkeys_is_recording)(hotkeys)) == 0, "is_recording before any take");
    CHECK(await_bool(FN(AsyncMethod, palavo_palavohotkeys_note_sleep_wake)(hotkeys)) == 0, "note_sleep_wake before any take");
    uint64_t future = FN(AsyncMethod, palavo_palavohotkeys_stop_recording)(hotkeys);
    await_future("void", future);
    typedef void (*CompleteVoid)(uint64_t, PalavoCallStatus*);
    /* Stopping when nothing was started succeeds and does nothing. */
    FN(CompleteVoid, palavo_future_complete_void)(future, &status);
    CHECK(status.code == 0, "stop_recording without a controller");
    FN(FutureCall, palavo_future_free_void)(future);

    typedef uint64_t (*BufferArgMethod)(uint64_t, PalavoBuffer);
    future = FN(BufferArgMethod, palavo_palavohotkeys_stop_composer_turn_recording)(hotkeys, string_field("capture-1"));
    PalavoBuffer stop = await_buffer(future, &status);
    /* The outcome is four bytes, an enum value with no details after it. */
    CHECK(status.code == 0 && stop.len == 4, "stop_composer_turn_recording");
    Reader r = { stop.data, (size_t)stop.len, 0 };
    CHECK(read_be(&r, 4) == 3, "NoLiveCapture before any controller");
    free_buffer(stop);

    /* File side: safe refusals of unknown takes. */
    typedef uint64_t (*TwoBufferMethod)(uint64_t, PalavoBuffer, PalavoBuffer);
    /* The id is checked first: the message speaks of the take and not of the path. */
    future = FN(TwoBufferMethod, palavo_palavohotkeys_transcribe_take)(hotkeys, text_buffer("abcdefg"), text_buffer("/tmp/x.wav"));
    PalavoBuffer none = await_buffer(future, &status);
    (void)none;
    CHECK(status.code == PALAVO_CALL_ERROR, "transcribe_take of a bad id fails");
    ErrorValue e = take_error(&status);
    CHECK(e.variant == 3 && strcmp(e.message, "take abcdefg audio is unavailable") == 0, "bad id: %s", e.message);

    typedef PalavoBuffer (*PathMethod)(uint64_t, PalavoBuffer, PalavoCallStatus*);
    PalavoBuffer path = FN(PathMethod, palavo_palavohotkeys_session_audio_path)(hotkeys, text_buffer("no-such-take"), &status);
    /* An unknown take is no error for a path query, which answers with an absent value; asking for
       its audio below is one. */
    CHECK(status.code == 0 && path.len == 1 && path.data[0] == 0, "session_audio_path of an unknown take is none");
    free_buffer(path);
    typedef PalavoBuffer (*ClipMethod)(uint64_t, PalavoBuffer, uint64_t, uint64_t, uint64_t, uint32_t, PalavoCallStatus*);
    FN(ClipMethod, palavo_palavohotkeys_word_audio_clip)(hotkeys, text_buffer("no-such-take"), 1, 0, 100, 10, &status);
    CHECK(status.code == PALAVO_CALL_ERROR, "word_audio_clip of an unknown take fails");
    e = take_error(&status);
    CHECK(strcmp(e.message, "no retained audio for session no-such-take") == 0, "clip: %s", e.message);

    /* Devices and permission on the virtual host. */
    PalavoBuffer snapshot = FN(BufferCall, palavo_audio_input_snapshot)(&status);
    CHECK(status.code == 0 && snapshot.len > 4, "audio_input_snapshot");
    free_buffer(snapshot);
    typedef int8_t (*BoolCall)(PalavoCallStatus*);
    /* The answer itself depends on the host and is not looked at; the query just has to succeed. */
    FN(BoolCall, palavo_mic_permission_granted)(&status);
    CHECK(status.code == 0, "mic_permission_granted");

    /* Readiness is a read: it builds no controller. */
    future = FN(AsyncMethod, palavo_palavohotkeys_admission_readiness)(hotkeys);
    PalavoBuffer readiness = await_buffer(future, &status);
    CHECK(status.code == 0 && readiness.len > 1, "admission_readiness");
    free_buffer(readiness);
    /* Asked once more, because the readiness query must not have started anything. */
    CHECK(await_bool(FN(AsyncMethod, palavo_palavohotkeys_is_recording)(hotkeys)) == 0, "still nothing recording");

    FN(HandleVoidCall, palavo_palavohotkeys_free)(hotkeys, &status);
    must_snapshot("palavo_shutdown_application_runtime");
    return 0;
}

/* --- dictation: the shell's side of a whole take on a real desktop --- */

/* The test on the other end of standard input and output owns the X server,
 * the buses and the target application; this side only loads the library,
 * starts the hotkeys and reports what the listener hears, one line each. */
static void say(char const* format, ...)
{
    /* Callbacks speak from several threads. The lock keeps each line whole, and the flush sends it
       at once, as output to a pipe would otherwise stay in the buffer while the test waits for it. */
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    va_list args;
    va_start(args, format);
    pthread_mutex_lock(&lock);
    vprintf(format, args);
    putchar('\n');
    fflush(stdout);
    pthread_mutex_unlock(&lock);
    va_end(args);
}
static void heard_preparing(uint64_t h, void* o, PalavoCallStatus* s) { (void)h; (void)o; (void)s; say("event preparing"); }
static void heard_started(uint64_t h, void* o, PalavoCallStatus* s) { (void)h; (void)o; (void)s; say("event started"); }
static void heard_stopped(uint64_t h, void* o, PalavoCallStatus* s) { (void)h; (void)o; (void)s; say("event stopped"); }
static void heard_finalising(uint64_t h, void* o, PalavoCallStatus* s) { (void)h; (void)o; (void)s; say("event finalising"); }
/* For events whose content the test does not need. The buffer still belongs to this side and is
   freed. */
static void heard_buffer(uint64_t h, PalavoBuffer b, void* o, PalavoCallStatus* s)
{
    (void)h;
    (void)o;
    (void)s;
    free_buffer(b);
}
static void heard_finalised(uint64_t h, PalavoBuffer id, PalavoBuffer summary, void* o, PalavoCallStatus* s)
{
    (void)h;
    (void)o;
    (void)s;
    /* Printed before the buffer is freed; the length goes into the format because there is no
       terminating NUL. */
    say("event finalised %.*s", (int)id.len, (char const*)id.data);
    free_buffer(id);
    free_buffer(summary);
}
static void heard_flag(uint64_t h, int8_t v, void* o, PalavoCallStatus* s) { (void)h; (void)v; (void)o; (void)s; }
static void heard_level(uint64_t h, float v, void* o, PalavoCallStatus* s) { (void)h; (void)v; (void)o; (void)s; }
/* Also registered for a take without speech, so the test sees both as an error line. */
static void heard_error(uint64_t h, PalavoBuffer message, void* o, PalavoCallStatus* s)
{
    (void)h;
    (void)o;
    (void)s;
    say("event error %.*s", (int)message.len, (char const*)message.data);
    free_buffer(message);
}

/* `given_data`: a data directory the test prepared (a calibration stored by an
 * earlier run), else one under the private home. */
static int scenario_dictation(char const* given_data)
{
    char data[4200];
    if (given_data)
        snprintf(data, sizeof data, "%s", given_data);
    else
        snprintf(data, sizeof data, "%s/data", home);
    /* The result is not checked, since a directory prepared by the test already exists. */
    mkdir(data, 0700);
    setenv("PALAVO_DATA_DIR", data, 1);

    static PalavoVTablePlTranscriptionListener const listener = {
        .free = listener_free,
        .clone = listener_clone,
        .on_recording_preparing = heard_preparing,
        .on_recording_started = heard_started,
        .on_recording_stopped = heard_stopped,
        .on_recording_finalising = heard_finalising,
        .on_transcript_projection = heard_buffer,
        .on_presentation_status = heard_buffer,
        .on_compact_projection = heard_buffer,
        .on_session_finalised = heard_finalised,
        .on_vad_active = heard_flag,
        .on_audio_level = heard_level,
        .on_no_speech = heard_error,
        .on_error = heard_error,
    };
    typedef void (*InitTranscription)(PalavoVTablePlTranscriptionListener const*);
    typedef void (*SetListener)(uint64_t, uint64_t, PalavoCallStatus*);
    typedef void (*CompleteVoid)(uint64_t, PalavoCallStatus*);
    FN(InitTranscription, palavo_callback_init_pltranscriptionlistener)(&listener);
    PalavoCallStatus status = { 0 };
    uint64_t hotkeys = new_hotkeys();
    /* The listener is in place before the hotkeys start, so no event of the first take can be
       missed. */
    FN(SetListener, palavo_palavohotkeys_set_listener)(hotkeys, 1, &status);
    CHECK(status.code == 0, "set_listener");

    uint64_t future = FN(AsyncMethod, palavo_palavohotkeys_start)(hotkeys);
    await_future("void", future);
    FN(CompleteVoid, palavo_future_complete_void)(future, &status);
    if (status.code != 0) {
        ErrorValue e = take_error(&status);
        fail("start: %s", e.message);
    }
    FN(FutureCall, palavo_future_free_void)(future);
    /* The home holds the transcript bus, whatever the data directory. */
    say("ready %s %s", data, home);

    /* The test says when the take is over and checked. */
    char line[256];
    /* Any other line is ignored. The loop ends at the end of input too, so this process does not
       stay behind when the test goes away. */
    while (fgets(line, sizeof line, stdin) && strncmp(line, "quit", 4) != 0) {
    }
    FN(HandleVoidCall, palavo_palavohotkeys_free)(hotkeys, &status);
    CHECK(status.code == 0, "free hotkeys");
    must_snapshot("palavo_shutdown_application_runtime");
    say("done");
    return 0;
}

/* --- a take recorded through the production session --- */

/* What the take's listener saw; the callbacks come from runtime workers. */
static pthread_mutex_t take_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Broadcast whenever one of the values below changes, including when a problem is told. */
static pthread_cond_t take_changed = PTHREAD_COND_INITIALIZER;
static int take_started;
static int take_projections;
static int take_finalised;
static char take_session[256];
static char take_problem[1024];
static char take_rendered[2048];

static void take_note(int* counter)
{
    /* Each counter goes up under the lock, and the broadcast lets the waiter look at its own
       condition again. */
    pthread_mutex_lock(&take_mutex);
    ++*counter;
    pthread_cond_broadcast(&take_changed);
    pthread_mutex_unlock(&take_mutex);
}
/* Keeps the first text told into `out` (the buffer is consumed either way). */
static void keep_first_text(PalavoBuffer text, char* out, size_t size)
{
    pthread_mutex_lock(&take_mutex);
    /* An empty out means that nothing has been kept yet, so the first failure stays visible when
       later ones follow from it. */
    if (out[0] == 0)
        take_text(text, out, size);
    else
        free_buffer(text);
    pthread_cond_broadcast(&take_changed);
    pthread_mutex_unlock(&take_mutex);
}
static void take_on_started(uint64_t handle, void* out, PalavoCallStatus* status)
{
    (void)handle;
    (void)out;
    (void)status;
    take_note(&take_started);
}
/* Keeps the latest text the take's projection renders. */
static void take_on_projection(uint64_t handle, PalavoBuffer event, void* out, PalavoCallStatus* status)
{
    (void)handle;
    (void)out;
    (void)status;
    /* The fields before the wanted one have no index, so each is read in its order to reach the
       rendered text; field is scratch space that they overwrite. */
    char field[256];
    static char rendered[sizeof take_rendered];
    Reader r = { event.data, (size_t)event.len, 0 };
    read_string(&r, field, sizeof field); /* schema */
    (void)read_be(&r, 8);                 /* sequence */
    for (int i = 0; i < 3; ++i)           /* emitted_at, session_id, mode */
        read_string(&r, field, sizeof field);
    (void)read_be(&r, 8); /* reducer revision */
    read_string(&r, field, sizeof field); /* reducer action */
    read_string(&r, field, sizeof field); /* occurrence session */
    for (int i = 0; i < 4; ++i)           /* epoch, sample start and end, document index */
        (void)read_be(&r, 8);
    read_string(&r, field, sizeof field); /* label */
    read_string(&r, rendered, sizeof rendered);
    free_buffer(event);
    pthread_mutex_lock(&take_mutex);
    /* An empty projection does not erase a text that was already heard. The copy is made under the
       lock that the scenario takes to read it. */
    if (rendered[0] != 0)
        memcpy(take_rendered, rendered, sizeof take_rendered);
    pthread_mutex_unlock(&take_mutex);
    /* Counted after the text is stored, so a waiter that is woken by the count finds it. */
    take_note(&take_projections);
}
static void take_on_finalised(uint64_t handle, PalavoBuffer session_id, PalavoBuffer summary, void* out, PalavoCallStatus* status)
{
    (void)handle;
    (void)out;
    (void)status;
    /* The id is kept before the take counts as finalised; the scenario reads it as soon as it sees
       the count. */
    keep_first_text(session_id, take_session, sizeof take_session);
    free_buffer(summary);
    take_note(&take_finalised);
}
/* A failure or a take without speech ends the scenario with its text. */
static void take_on_problem(uint64_t handle, PalavoBuffer text, void* out, PalavoCallStatus* status)
{
    (void)handle;
    (void)out;
    (void)status;
    /* No counter goes up here. keep_first_text wakes the waiters, and take_wait gives up when it
       sees the text. */
    keep_first_text(text, take_problem, sizeof take_problem);
}

static int take_finalising;
static int take_stopped;
static void take_on_finalising(uint64_t handle, void* out, PalavoCallStatus* status)
{
    (void)handle;
    (void)out;
    (void)status;
    take_note(&take_finalising);
}
static void take_on_stopped(uint64_t handle, void* out, PalavoCallStatus* status)
{
    (void)handle;
    (void)out;
    (void)status;
    take_note(&take_stopped);
}

/* The take's listener on `hotkeys`. */
static void listen_to_take(uint64_t hotkeys)
{
    /* Used by each scenario that records a take. Callbacks that are not named stay null. */
    static PalavoVTablePlTranscriptionListener const table = { .free = listener_free,
        .clone = listener_clone,
        .on_recording_started = take_on_started,
        .on_recording_stopped = take_on_stopped,
        .on_recording_finalising = take_on_finalising,
        .on_transcript_projection = take_on_projection,
        .on_session_finalised = take_on_finalised,
        .on_no_speech = take_on_problem,
        .on_error = take_on_problem };
    typedef void (*InitTranscription)(PalavoVTablePlTranscriptionListener const*);
    FN(InitTranscription, palavo_callback_init_pltranscriptionlistener)(&table);
    typedef void (*SetListener)(uint64_t, uint64_t, PalavoCallStatus*);
    PalavoCallStatus status = { 0 };
    FN(SetListener, palavo_palavohotkeys_set_listener)(hotkeys, 7, &status);
    CHECK(status.code == 0, "set_listener");
}

/* Waits (bounded) until `*counter` reaches `at_least` or a problem is told. */
static void take_wait(int const* counter, int at_least, int seconds, char const* what)
{
    /* The deadline is absolute and on the real-time clock, which is the one that a condition
       variable with default attributes measures by. */
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    pthread_mutex_lock(&take_mutex);
    int timed_out = 0;
    /* Ends on any of three events: the count, a problem or the deadline. A wake-up for another
       counter goes round again with the same deadline. */
    while (*counter < at_least && take_problem[0] == 0 && !timed_out)
        timed_out = pthread_cond_timedwait(&take_changed, &take_mutex, &deadline) != 0;
    /* Decided by the counter alone, so a count that was reached still passes when a problem was
       told at the same time. */
    int reached = *counter >= at_least;
    pthread_mutex_unlock(&take_mutex);
    CHECK(reached, "%s: %s", what, take_problem[0] ? take_problem : "timed out");
}

static void await_void_ok(uint64_t future, char const* what)
{
    /* For futures without a result that have to succeed; what names the step in the failure
       message. */
    typedef void (*CompleteVoid)(uint64_t, PalavoCallStatus*);
    PalavoCallStatus status = { 0 };
    await_future("void", future);
    FN(CompleteVoid, palavo_future_complete_void)(future, &status);
    if (status.code != 0) {
        ErrorValue e = take_error(&status);
        fail("%s: %s", what, e.message);
    }
    FN(FutureCall, palavo_future_free_void)(future);
}

/* Records one take from the Test Mic into `data` (PALAVO_TEST_MIC_WAV and the
 * recogniser come from the caller) and prints its session id. */
static int scenario_recorded_take(char const* data)
{
    use_virtual_desk(data);

    PalavoCallStatus status = { 0 };
    uint64_t hotkeys = new_hotkeys();
    /* The listener is set before the recording starts, or the started event could be missed and
       the wait below would run out. */
    listen_to_take(hotkeys);

    await_void_ok(FN(AsyncMethod, palavo_palavohotkeys_start_recording)(hotkeys), "start_recording");
    take_wait(&take_started, 1, 120, "recording started");
    /* The first projection means the recogniser has heard the take; the stop's
     * grace keeps the rest of the phrase. */
    take_wait(&take_projections, 1, 120, "a transcript projection");
    await_void_ok(FN(AsyncMethod, palavo_palavohotkeys_stop_recording)(hotkeys), "stop_recording");
    take_wait(&take_finalised, 1, 120, "session finalised");
    /* An id is needed to find the files of the take below. */
    CHECK(take_session[0] != 0, "finalised without a session id");

    char path[8192];
    struct stat st;
    /* The retention receipt is published when the take's last reader lets go,
     * just after the finalisation. */
    char const* kept[] = { ".wav", ".audio-retention.json", ".replay-card.json" };
    for (size_t i = 0; i < sizeof kept / sizeof kept[0]; ++i) {
        /* The files of a take share its session id and differ in their endings. */
        snprintf(path, sizeof path, "%s/sessions/%s%s", data, take_session, kept[i]);
        int present = 0;
        /* Each file gets up to 6000 tries 10 ms apart, at least a minute. */
        for (int tries = 0; tries < 6000 && !present; ++tries) {
            /* lstat looks at the entry itself, so a symbolic link would not pass as the regular
               file asked for below. */
            present = lstat(path, &st) == 0;
            if (!present)
                usleep(10000);
        }
        CHECK(present && S_ISREG(st.st_mode), "the take left no %s", path);
    }
    /* A late projection may still rewrite the text: read it under the lock. */
    static char rendered[sizeof take_rendered];
    pthread_mutex_lock(&take_mutex);
    memcpy(rendered, take_rendered, sizeof rendered);
    pthread_mutex_unlock(&take_mutex);
    /* Two lines for the calling test: the session id, then the text. */
    printf("%s\n%s\n", take_session, rendered);
    FN(HandleVoidCall, palavo_palavohotkeys_free)(hotkeys, &status);
    must_snapshot("palavo_shutdown_application_runtime");
    return 0;
}

/* --- a take whose recogniser does not answer until the scenario lets it
 * (PALAVO_APPLE_STT_BRIDGE names unanswering_recogniser.sh): the shell stops
 * or shuts down while it waits --- */

/* Starts a take on the Test Mic through start_recording; its hotkeys handle.
 * Without the recording the scenario is skipped (exit 77). */
static uint64_t start_unanswered_take(void)
{
    char const* wav = getenv("PALAVO_TEST_MIC_WAV");
    if (!wav || access(wav, R_OK) != 0) {
        fprintf(stderr, "palavo-shell-host: no recording at PALAVO_TEST_MIC_WAV; skipping\n");
        /* exit and not _exit, so that the handler removes the private home on this path too. */
        exit(77);
    }
    uint64_t hotkeys = virtual_desk_hotkeys();
    listen_to_take(hotkeys);
    await_void_ok(FN(AsyncMethod, palavo_palavohotkeys_start_recording)(hotkeys), "start_recording");
    /* The recording has to run before a scenario stops it, or there would be no take to wait for. */
    take_wait(&take_started, 1, 120, "recording started");
    return hotkeys;
}

/* Lets the unanswering recogniser go: it answers once it has read all. */
static void release_recogniser(void)
{
    char path[4200];
    snprintf(path, sizeof path, "%s/release-recogniser", home);
    /* The file's existence is the signal, so it stays empty. O_EXCL makes a second release fail,
       which would mean that the recogniser was let go too early. */
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    CHECK(fd >= 0, "create %s", path);
    close(fd);
}

/* Waits (bounded) until the listener hears the recording stopped: the take
 * is over, whatever it delivered. */
static void take_wait_stopped(char const* what)
{
    /* Unlike take_wait this does not give up when a problem is told: a take that ended with an
       error is over as well. */
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 120;
    pthread_mutex_lock(&take_mutex);
    int timed_out = 0;
    while (take_stopped == 0 && !timed_out)
        timed_out = pthread_cond_timedwait(&take_changed, &take_mutex, &deadline) != 0;
    pthread_mutex_unlock(&take_mutex);
    CHECK(!timed_out, "%s: the recording never stopped", what);
}

static void expect_running(char const* when)
{
    Snapshot s = must_snapshot("palavo_application_runtime_snapshot");
    CHECK(strcmp(s.state, "running") == 0, "%s: state %s", when, s.state);
}

/* Shutdown while the take waits for its words: the settlement runs out of
 * time, the shell hears why, and the runtime keeps running; once the
 * recogniser has answered and the take is over, shutdown goes through. */
static int scenario_unsettled_shutdown(void)
{
    /* Recording goes on from here while the recogniser holds its answer back, so the take cannot
       be settled. */
    uint64_t hotkeys = start_unanswered_take();
    PalavoCallStatus status;
    /* Blocks for the ten seconds that the message names and must then fail instead of dropping the
       take. */
    Snapshot none = call_snapshot("palavo_shutdown_application_runtime", &status);
    (void)none;
    CHECK(status.code == PALAVO_CALL_ERROR, "shutdown during an unsettled take: status %d", status.code);
    ErrorValue e = take_error(&status);
    CHECK(e.variant == 3 && strcmp(e.message, "application shutdown timed out after 10.0s while stopping recording") == 0,
        "shutdown: %d %s", e.variant, e.message);
    /* The refused shutdown must not have stopped anything, since the take still needs the workers
       to finish. */
    expect_running("after the refused shutdown");

    release_recogniser();
    take_wait_stopped("the take after the recogniser answered");
    FN(HandleVoidCall, palavo_palavohotkeys_free)(hotkeys, &status);
    CHECK(status.code == 0, "free hotkeys");
    /* The same call that was refused above goes through now that no take is open. */
    Snapshot stopped = must_snapshot("palavo_shutdown_application_runtime");
    CHECK(strcmp(stopped.state, "stopped") == 0, "second shutdown: state %s", stopped.state);
    return 0;
}

/* Counts the calls for the stop future, which should stay at 0 for the whole scenario. */
static atomic_int stop_polled;
static void stop_continuation(uint64_t data, int8_t poll_result)
{
    (void)data;
    (void)poll_result;
    atomic_fetch_add(&stop_polled, 1);
}

/* The shell frees its stop future while the stop waits for the words: the
 * wait is abandoned, the runtime runs on, and the stop itself goes on: once
 * the recogniser answers, the take delivers its words and is finalised. */
static int scenario_freed_stop_future(void)
{
    uint64_t hotkeys = start_unanswered_take();
    uint64_t future = FN(AsyncMethod, palavo_palavohotkeys_stop_recording)(hotkeys);
    /* Polled once and not awaited: awaiting would block until the recogniser answers, and that
       happens further down. */
    FN(Poll, palavo_future_poll_void)(future, stop_continuation, 0);
    /* Shows that the stop is under way. Freeing the future earlier could drop it before it had
       begun. */
    take_wait(&take_finalising, 1, 120, "the take finalising");
    CHECK(atomic_load(&stop_polled) == 0, "the stop finished without the words");
    FN(FutureCall, palavo_future_free_void)(future);
    expect_running("after the freed stop");

    release_recogniser();
    take_wait_stopped("the take after its stop future was freed");
    /* The take is over by now, so a continuation that was still registered would have been called. */
    CHECK(atomic_load(&stop_polled) == 0, "a freed future called its continuation");
    pthread_mutex_lock(&take_mutex);
    /* Both conditions are read under the lock, and the checks follow after it has been released. */
    int finalised = take_finalised == 1 && take_session[0] != 0;
    /* The words that the recogniser script is expected to answer with. */
    int heard = strcmp(take_rendered, "ask not") == 0;
    pthread_mutex_unlock(&take_mutex);
    CHECK(finalised, "the take was not finalised after its stop future was freed");
    CHECK(heard, "the take delivered \"%s\", not the recogniser's words", take_rendered);
    PalavoCallStatus status = { 0 };
    FN(HandleVoidCall, palavo_palavohotkeys_free)(hotkeys, &status);
    CHECK(status.code == 0, "free hotkeys");
    Snapshot stopped = must_snapshot("palavo_shutdown_application_runtime");
    CHECK(strcmp(stopped.state, "stopped") == 0, "shutdown: state %s", stopped.state);
    return 0;
}

/* --- overlay surface --- */

static int scenario_overlay(void)
{
    typedef uint16_t (*Checksum)(void);
#define CHECK_SUM(sym, constant) CHECK(FN(Checksum, palavo_checksum_##sym)() == constant, "checksum of " #sym)
    CHECK_SUM(palavohotkeys_paste_text, PALAVO_CHECKSUM_PALAVOHOTKEYS_PASTE_TEXT);
    CHECK_SUM(palavohotkeys_commit_formatter_revision_at_level, PALAVO_CHECKSUM_PALAVOHOTKEYS_COMMIT_FORMATTER_REVISION_AT_LEVEL);
    CHECK_SUM(palavohotkeys_document_versions, PALAVO_CHECKSUM_PALAVOHOTKEYS_DOCUMENT_VERSIONS);
    CHECK_SUM(palavohotkeys_resolve_max_tool_approval, PALAVO_CHECKSUM_PALAVOHOTKEYS_RESOLVE_MAX_TOOL_APPROVAL);
    CHECK_SUM(palavohotkeys_begin_new_max_consultation, PALAVO_CHECKSUM_PALAVOHOTKEYS_BEGIN_NEW_MAX_CONSULTATION);
    CHECK_SUM(palavohotkeys_prepare_max_consultation, PALAVO_CHECKSUM_PALAVOHOTKEYS_PREPARE_MAX_CONSULTATION);
#undef CHECK_SUM
    PalavoCallStatus status = { 0 };
    uint64_t hotkeys = virtual_desk_hotkeys();

    /* Reads before any controller: no target, zero versions, no approval. */
    PalavoBuffer target = await_buffer(FN(AsyncMethod, palavo_palavohotkeys_paste_target_app_name)(hotkeys), &status);
    CHECK(status.code == 0 && target.len == 1 && target.data[0] == 0, "paste_target_app_name is none");
    free_buffer(target);
    typedef uint64_t (*BufferArgMethod)(uint64_t, PalavoBuffer);
    PalavoBuffer versions = await_buffer(FN(BufferArgMethod, palavo_palavohotkeys_document_versions)(hotkeys, text_buffer("take-0001")), &status);
    /* 21 bytes that are all zero: every version and flag still has its initial value. */
    CHECK(status.code == 0 && versions.len == 21, "document_versions before any take");
    for (uint64_t i = 0; i < versions.len; ++i)
        CHECK(versions.data[i] == 0, "document_versions is all zeros");
    free_buffer(versions);
    typedef uint64_t (*ResolveMethod)(uint64_t, PalavoBuffer, PalavoBuffer, PalavoBuffer, int8_t, int8_t);
    /* Without a controller nobody can have asked, so the answer is 0 and not an error. */
    CHECK(await_bool(FN(ResolveMethod, palavo_palavohotkeys_resolve_max_tool_approval)(hotkeys, text_buffer("s"), text_buffer("t"),
              text_buffer("c"), 1, 0)) == 0, "resolve without a controller");

    /* An unknown level fails before any task runs. */
    uint8_t level[16] = { 1, 0, 0, 0, 5, 'b', 'o', 'g', 'u', 's' };
    typedef uint64_t (*LevelMethod)(uint64_t, PalavoBuffer, uint64_t, PalavoBuffer);
    uint64_t future = FN(LevelMethod, palavo_palavohotkeys_commit_formatter_revision_at_level)(hotkeys, text_buffer("take-0001"), 0,
        string_buffer((char const*)level, 10));
    PalavoBuffer none = await_buffer(future, &status);
    (void)none;
    CHECK(status.code == PALAVO_CALL_ERROR, "level bogus fails");
    ErrorValue e = take_error(&status);
    /* The 24 characters name the setting; the text after them is left open. */
    CHECK(e.variant == 3 && strncmp(e.message, "unknown FORMATTING_LEVEL", 24) == 0, "level: %s", e.message);

    /* A toggle never builds the controller. */
    typedef uint64_t (*DigitMethod)(uint64_t, uint8_t);
    future = FN(DigitMethod, palavo_palavohotkeys_toggle_agent_channel)(hotkeys, 3);
    await_future("void", future);
    typedef void (*CompleteVoid)(uint64_t, PalavoCallStatus*);
    FN(CompleteVoid, palavo_future_complete_void)(future, &status);
    CHECK(status.code == PALAVO_CALL_ERROR, "toggle without a controller fails");
    FN(FutureCall, palavo_future_free_void)(future);
    /* Taken after the future was freed, since the status owns the message. */
    e = take_error(&status);
    CHECK(strcmp(e.message, "channel toggle unavailable: recording controller not started yet") == 0, "toggle: %s", e.message);

    /* Nor does a Vez reset. */
    PalavoBuffer fresh = await_buffer(FN(AsyncMethod, palavo_palavohotkeys_begin_new_max_consultation)(hotkeys), &status);
    (void)fresh;
    CHECK(status.code == PALAVO_CALL_ERROR, "Vez reset without a controller fails");
    e = take_error(&status);
    CHECK(strcmp(e.message, "no recording controller for Vez consultation reset") == 0, "reset: %s", e.message);

    FN(HandleVoidCall, palavo_palavohotkeys_free)(hotkeys, &status);
    must_snapshot("palavo_shutdown_application_runtime");
    return 0;
}

/* --- the seal ledger turned on in the settings of a given data directory, then
 * a guided calibration that stores the Test Mic's profile there --- */

static int scenario_seal_ledger_calibration(char const* data)
{
    /* The directory belongs to the caller and remains after this process, which is what lets a
       later run use the profile stored in it. */
    use_virtual_desk(data);
    PalavoCallStatus status = { 0 };
    uint64_t config = FN(HandleCall, palavo_palavoconfig_new)(&status);
    CHECK(status.code == 0 && config != 0, "PalavoConfig.new");
    ErrorValue written = config_write(config, "PALAVO_SEAL_LEDGER_ENABLED", "true");
    CHECK(written.variant == 0, "PALAVO_SEAL_LEDGER_ENABLED: %s", written.message);
    /* Closed before the hotkeys object is made, so the calibration runs with the setting already
       written. */
    FN(HandleVoidCall, palavo_palavoconfig_free)(config, &status);
    CHECK(status.code == 0, "free config");

    uint64_t hotkeys = new_hotkeys();
    typedef uint64_t (*SecondsMethod)(uint64_t, uint32_t);
    /* Calibrates for 4 seconds on the virtual microphone. The report itself is not needed; the
       stored profile is the result. */
    PalavoBuffer report = await_buffer(FN(SecondsMethod, palavo_palavohotkeys_calibrate_energy)(hotkeys, 4), &status);
    if (status.code != 0) {
        ErrorValue e = take_error(&status);
        fail("calibrate_energy: variant %d %s", (int)e.variant, e.message);
    }
    free_buffer(report);
    /* The line that tells the calling test that the profile is stored. */
    printf("calibrated\n");
    FN(HandleVoidCall, palavo_palavohotkeys_free)(hotkeys, &status);
    must_snapshot("palavo_shutdown_application_runtime");
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: palavo-shell-host <libpalavo_ffi.so> <scenario> [workers]\n");
        return 2;
    }
    /* A private home: the install interlock and data live under it. */
    char pattern[] = "/tmp/palavo-shell-host-XXXXXX";
    /* mkdtemp replaces the X characters in place, which is why pattern is an array and not a
       string constant. */
    CHECK(mkdtemp(pattern) != NULL, "mkdtemp");
    snprintf(home, sizeof home, "%s", pattern);
    /* The environment is prepared before the library is loaded, so that code that runs while it
       loads sees the private home as well. */
    setenv("HOME", home, 1);
    unsetenv("PALAVO_DATA_DIR");
    unsetenv("PALAVO_TRANSCRIPT_BUS_PATH");
    setenv("XDG_STATE_HOME", home, 1);
    /* Registered once home is set, because the handler deletes that directory. Handlers run in
       reverse order, so those that the library adds while loading come before this one. */
    atexit(balance_at_exit);

    /* RTLD_NOW resolves the library's references here, so a missing one fails at the load and not
       in the middle of a scenario. RTLD_LOCAL keeps its symbols out of the global scope; they are
       reached through the handle. */
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    CHECK(lib, "dlopen %s: %s", argv[1], dlerror());

    char const* scenario = argv[2];
    /* The scenario's return value becomes the exit status. Returning from main also runs the exit
       handler, which removes the home and can still turn a success into a failure. */
    if (strcmp(scenario, "workers") == 0)
        return scenario_workers(argc > 3 ? atoi(argv[3]) : 4);
    if (strcmp(scenario, "install-lock") == 0)
        return scenario_install_lock();
    if (strcmp(scenario, "shutdown") == 0)
        return scenario_shutdown();
    if (strcmp(scenario, "arguments") == 0)
        return scenario_arguments();
    if (strcmp(scenario, "start-logs") == 0)
        return scenario_start_logs();
    if (strcmp(scenario, "shutdown-from-continuation") == 0)
        return scenario_shutdown_from_continuation();
    if (strcmp(scenario, "stale-handles") == 0)
        return scenario_stale_handles();
    if (strcmp(scenario, "futures") == 0)
        return scenario_futures();
    if (strcmp(scenario, "storage") == 0)
        return scenario_storage();
    if (strcmp(scenario, "hotkeys") == 0)
        return scenario_hotkeys();
    if (strcmp(scenario, "config") == 0)
        return scenario_config();
    if (strcmp(scenario, "agent-surface") == 0)
        return scenario_agent_surface();
    if (strcmp(scenario, "agent-lane") == 0)
        return scenario_agent_lane();
    if (strcmp(scenario, "agent-turns") == 0)
        return scenario_agent_turns();
    if (strcmp(scenario, "quality-threads") == 0)
        return scenario_quality_threads();
    if (strcmp(scenario, "settings") == 0)
        return scenario_settings(argc > 3 ? argv[3] : "palavo-whisper-bundle-gen");
    if (strcmp(scenario, "hotkey-runtime") == 0)
        return scenario_hotkey_runtime();
    if (strcmp(scenario, "capture") == 0)
        return scenario_capture();
    if (strcmp(scenario, "dictation") == 0)
        return scenario_dictation(argc > 3 ? argv[3] : NULL);
    /* The data directory is required here. Without it the name falls through to the
       unknown-scenario message at the end. */
    if (strcmp(scenario, "recorded-take") == 0 && argc > 3)
        return scenario_recorded_take(argv[3]);
    if (strcmp(scenario, "unsettled-shutdown") == 0)
        return scenario_unsettled_shutdown();
    if (strcmp(scenario, "freed-stop-future") == 0)
        return scenario_freed_stop_future();
    if (strcmp(scenario, "overlay") == 0)
        return scenario_overlay();
    if (strcmp(scenario, "seal-ledger-calibration") == 0 && argc > 3)
        return scenario_seal_ledger_calibration(argv[3]);
    /* Exits with 1 and does not come back; the return after it completes the function for the
       compiler. */
    fail("unknown scenario %s", scenario);
    return 2;
}
