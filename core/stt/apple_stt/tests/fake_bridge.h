// Points the client at the stand-in bridge for one test.
#pragma once

#include <optional>
#include <string>

#include <palavo/testing/testing.h>

namespace palavo::apple_stt::testing {

inline std::string fake_bridge_path()
{
    return (palavo::testing::binary_dir() / "bin" / "palavo_fake_stt_bridge").string();
}

inline std::string real_bridge_path()
{
    return (palavo::testing::binary_dir() / "bin" / "palavo-stt-bridge").string();
}

// Member order matters: log is built from dir, so dir has to be declared before it. The bridge
// process takes its mode and replies from the environment it is started with, so the object must
// exist before the bridge is spawned.
struct FakeBridge {
    palavo::testing::TempDir dir;
    palavo::testing::ScopedEnv program { "PALAVO_APPLE_STT_BRIDGE", fake_bridge_path() };
    palavo::testing::ScopedEnv mode;
    palavo::testing::ScopedEnv reply;
    palavo::testing::ScopedEnv after;
    palavo::testing::ScopedEnv log { "PALAVO_FAKE_BRIDGE_LOG", (dir / "log").string() };

    explicit FakeBridge(std::string const& mode_name, std::string const& reply_text = {}, std::string const& after_text = {})
        : mode("PALAVO_FAKE_BRIDGE_MODE", mode_name)
        , reply("PALAVO_FAKE_BRIDGE_REPLY", reply_text)
        , after("PALAVO_FAKE_BRIDGE_AFTER", after_text)
    {
    }

    // Returns an empty string when the fake has written no log, as when it was not started or ran
    // in early-exit mode. Repeated runs under one object add to the same log.
    std::string logged() const
    {
        auto path = dir / "log";
        return std::filesystem::exists(path) ? palavo::testing::read_file(path) : std::string();
    }
};

} // namespace palavo::apple_stt::testing
