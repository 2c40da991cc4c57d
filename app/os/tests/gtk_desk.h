#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <palavo/os/desktop.h>
#include <palavo/os/selection.h>
#include <palavo/testing/session_bus.h>
#include <palavo/testing/testing.h>
#include <palavo/testing/xvfb.h>

#include "peer.h"

namespace palavo::os {

// The GTK fixture on a private X server, its toolkit on a private bus that
// serves as session and accessibility bus at once, its window in front.
class GtkDeskTest : public ::testing::Test {
protected:
    // Skips the test without Xvfb or dbus-daemon; otherwise starts the fixture
    // `script` and brings it to the front, failing fatally when it does not
    // come up. The caller's set-up goes on only when `desk_open()`.
    void open_desk(std::string const& script)
    {
        using namespace std::chrono_literals;
        if (!xvfb.available())
            GTEST_SKIP() << "Xvfb unavailable: " << xvfb.reason();
        if (!bus.available())
            GTEST_SKIP() << "dbus-daemon unavailable: " << bus.reason();
        a11y_env.emplace("AT_SPI_BUS_ADDRESS", bus.address());
        target = start_gtk_target(script);
        ASSERT_TRUE(target) << "the GTK fixture did not start";
        desktop = make_x11_desktop();
        ASSERT_TRUE(desktop->activate_app("PalavoTarget"));
        ASSERT_TRUE(wait_for_frontmost_app(*desktop, "PalavoTarget", 20000ms));
    }
    static bool desk_open() { return !IsSkipped() && !HasFatalFailure(); }

    palavo::testing::XvfbDisplay xvfb;
    palavo::testing::PrivateSessionBus bus;
    std::optional<palavo::testing::ScopedEnv> a11y_env;
    std::unique_ptr<Peer> target;
    std::shared_ptr<Desktop> desktop;
};

} // namespace palavo::os
