// Another program the desktop tests talk to (xclip, the GTK fixture).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/base/child.h>
#include <palavo/base/exec_pointers.h>
#include <palavo/base/fs.h>

namespace palavo::os {

// Another application: a program with its standard input and output piped.
class Peer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds bound { 20 };

    // `accessible`: the peer's toolkit joins the accessibility bus named by
    // AT_SPI_BUS_ADDRESS (and the session bus) of the test.
    // `environment_extra`: NAME=value pairs the peer also gets; `error_file`:
    // where its standard error goes (else this process's).
    explicit Peer(std::vector<std::string> args, std::optional<std::string> input = std::nullopt, bool accessible = false,
        std::vector<std::pair<std::string, std::string>> const& environment_extra = {}, std::string const& error_file = {})
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        MinimalChildEnvironment environment;
        environment.set("GDK_BACKEND", "x11");
        if (!accessible)
            environment.set("NO_AT_BRIDGE", "1");
        for (char const* name : { "AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS" })
            if (char const* value = std::getenv(name); accessible && value)
                environment.set(name, value);
        for (auto const& [name, value] : environment_extra)
            environment.set(name, value);
        int error = error_file.empty() ? -1 : ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        {
            std::vector<ChildHandover> handovers { { in[0], 0 }, { out[1], 1 } };
            if (error >= 0)
                handovers.push_back({ error, 2 });
            ChildFileActions actions(handovers);
            ChildSpawnAttributes attributes;
            auto argv = exec_pointers(args);
            if (::posix_spawnp(&m_pid, argv[0], actions.get(), attributes.get(), argv.data(), environment.get()) != 0)
                m_pid = -1;
        }
        ::close(in[0]);
        ::close(out[1]);
        if (error >= 0)
            ::close(error);
        m_in = in[1];
        m_out = out[0];
        if (input) {
            // Fed from a thread: a large input fills the pipe before the peer reads it.
            m_writer = std::thread([fd = m_in, data = std::move(*input)] {
                // A peer that stops reading ends the input early; the test sees what it got.
                auto const written = write_all(fd, data);
                (void)written;
                ::close(fd);
            });
            m_in = -1;
        }
    }
    ~Peer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            reap_child(m_pid);
        }
        if (m_writer.joinable())
            m_writer.join();
        if (m_in >= 0)
            ::close(m_in);
        if (m_out >= 0)
            ::close(m_out);
    }
    bool running() const { return m_pid > 0; }
    void write_line(std::string const& line)
    {
        // A peer that died must fail the test, not end it by SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        auto text = line + "\n";
        ASSERT_EQ(::write(m_in, text.data(), text.size()), ssize_t(text.size()));
    }
    std::optional<std::string> read_line()
    {
        auto deadline = Clock::now() + bound;
        for (;;) {
            if (auto end = m_buffer.find('\n'); end != std::string::npos) {
                auto line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            if (!fill(deadline))
                return std::nullopt;
        }
    }
    // Everything until the peer closes its output, and its exit status.
    std::pair<std::string, int> finish()
    {
        auto deadline = Clock::now() + bound;
        while (fill(deadline)) {
        }
        int status = reap_child(m_pid);
        m_pid = -1;
        return { std::move(m_buffer), WIFEXITED(status) ? WEXITSTATUS(status) : -1 };
    }
    nlohmann::json ask(std::string const& command)
    {
        write_line(command);
        auto line = read_line();
        return line ? nlohmann::json::parse(*line) : nlohmann::json();
    }

private:
    bool fill(Clock::time_point deadline)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd ready { m_out, POLLIN, 0 };
        if (::poll(&ready, 1, int(left)) <= 0)
            return false;
        char chunk[65536];
        auto got = ::read(m_out, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        m_buffer.append(chunk, std::size_t(got));
        return true;
    }

    pid_t m_pid { -1 };
    int m_in { -1 };
    int m_out { -1 };
    std::string m_buffer;
    std::thread m_writer;
};

// The GTK fixture (`script`, run by python3) on the current display, once it
// says its window is up; none when it ended or went quiet first. `accessible`
// as for `Peer`.
inline std::unique_ptr<Peer> start_gtk_target(std::string const& script, bool accessible = true)
{
    auto target = std::make_unique<Peer>(std::vector<std::string> { "/usr/bin/python3", script }, std::nullopt, accessible);
    while (auto line = target->read_line())
        if (line->find("ready") != std::string::npos)
            return target;
    return nullptr;
}

} // namespace palavo::os
