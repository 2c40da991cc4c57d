/*
 * Checks where the process looks for its settings, environment file, data and bridge directories,
 * how a configured host takes over those lookups, and how existing data moves under the churn
 * directory. The lookup tests prepare a CleanEnv first and pass a lambda to run_in_child, because
 * a single lookup or configure call affects later ones in the same process. The migration test
 * works on explicit paths and needs no child.
 */
#include <palavo/config/runtime/paths.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include "config_test_names.h"

namespace {

// Path lookups decide the process-wide host cell, so every test that looks at
// paths runs in a fresh child.
struct CleanEnv {
    // Members are initialised in declaration order, so the directory must come first: the HOME
    // override reads its path. Destruction runs the other way, so the directory outlives the
    // overrides.
    TempDir home;
    ScopedEnv h { "HOME", home.path().string() };
    ScopedEnv d { "PALAVO_DATA_DIR", std::nullopt };
    ScopedEnv e { "PALAVO_ENV_PATH", std::nullopt };
    ScopedEnv b { "PALAVO_AGENT_BRIDGE_HOME", std::nullopt };
};

} // namespace

TEST(Paths, DefaultsFollowHomeAndCreateNothing)
{
    CleanEnv env;
    auto home = env.home.path();
    EXPECT_EQ(run_in_child([&] {
        EXPECT_EQ(settings_path(), home / "Library/Application Support/Palavo/settings.json");
        EXPECT_EQ(env_path(), home / ".palavo/.env");
        EXPECT_EQ(config_dir(), home / ".palavo");
        EXPECT_EQ(churn_dir(), home / ".palavo/data.noindex");
        EXPECT_EQ(bridge_home(), home / ".palavo/agent-bridge");
        // Runs after the five lookups, so it shows that computing a path leaves the disk
        // untouched.
        EXPECT_TRUE(fs::is_empty(home));
        return 0;
    }), 0);
}

TEST(Paths, DataDirVariableIsExpandedForConfigButLiteralForSettings)
{
    CleanEnv env;
    auto home = env.home.path();
    fs::create_directories(home / "real");
    // The link tells the two lookups apart: config_dir() resolves it to real, while settings_dir()
    // keeps the path as configured.
    fs::create_directory_symlink(home / "real", home / "link");
    EXPECT_EQ(run_in_child([&] {
        {
            // The target does not exist, so the tilde must be expanded without help from the file
            // system. Each block scopes its own override, keeping the cases independent.
            ScopedEnv d("PALAVO_DATA_DIR", "~/missing/data");
            EXPECT_EQ(config_dir(), home / "missing/data");
            EXPECT_EQ(settings_dir(), fs::path("~/missing/data"));
        }
        {
            ScopedEnv d("PALAVO_DATA_DIR", (home / "link").string());
            EXPECT_EQ(config_dir(), home / "real");
            EXPECT_EQ(settings_dir(), home / "link");
        }
        {
            ScopedEnv e("PALAVO_ENV_PATH", "~/elsewhere/.env");
            EXPECT_EQ(env_path(), home / "elsewhere/.env");
        }
        {
            // Surrounding blanks have to go before the tilde is expanded, since the tilde counts
            // only at the start.
            ScopedEnv b("PALAVO_AGENT_BRIDGE_HOME", "  ~/bridge  ");
            EXPECT_EQ(bridge_home(), home / "bridge");
        }
        return 0;
    }), 0);
}

TEST(Paths, DataDirLosesTrailingSeparatorsWhereverItIsConfigured)
{
    CleanEnv env;
    auto home = env.home.path();
    fs::create_directories(home / "real");
    struct Case {
        std::string value;
        fs::path root;
    } cases[] = {
        { (home / "missing").string() + "/", home / "missing" },
        { (home / "missing").string() + "///", home / "missing" },
        { (home / "real").string() + "/", home / "real" },
        { "/", "/" },
    };
    EXPECT_EQ(run_in_child([&] {
        // A path with a trailing slash compares unequal to one without, so these checks notice a
        // leftover separator. The "/" case shows that stripping must stop at the file system root.
        for (auto const& c : cases) {
            ScopedEnv d("PALAVO_DATA_DIR", c.value);
            // A root without a leaf cannot be opened by name below its parent.
            EXPECT_EQ(config_dir(), c.root) << c.value;
            EXPECT_EQ(settings_dir(), c.root) << c.value;
            EXPECT_EQ(env_path(), c.root / ".env") << c.value;
        }
        return 0;
    }), 0);
    EXPECT_EQ(RuntimeHost::create("/srv/palavo//", "service")->data_dir(), fs::path("/srv/palavo"));
}

TEST(RuntimeHost, ValidatesInOrder)
{
    // Both arguments are bad here, and the directory error is the one reported.
    auto relative = RuntimeHost::create("relative", "  ");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().message(), "host data directory must be absolute");
    auto blank = RuntimeHost::create("/data", "  ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "host Keychain service must not be empty");
    // Blanks matter only for the emptiness check; an accepted service name keeps them.
    EXPECT_EQ(RuntimeHost::create("/data", " svc ")->keychain_service(), " svc ");
}

TEST(RuntimeHost, DecidedOncePerProcess)
{
    // The runtime host is decided once per process: an earlier test of this
    // program must not have decided it already.
    if (auto status = palavo::testing::rerun_in_fresh_process()) {
        // A status means the body already ran in the other process, so this one only passes on the
        // result.
        EXPECT_EQ(*status, 0);
        return;
    }
    CleanEnv env;
    EXPECT_EQ(run_in_child([&] {
        auto host = RuntimeHost::create("/srv/palavo", "svc").value();
        EXPECT_TRUE(runtime_host::configure(host));
        // Configuring the same host again succeeds. A different directory or a different service
        // alone is refused, and the first host stays in force.
        EXPECT_TRUE(runtime_host::configure(host));
        auto other = runtime_host::configure(RuntimeHost::create("/srv/other", "svc").value());
        EXPECT_EQ(other.error().message(), "engine runtime identity is already initialized for another host");
        EXPECT_FALSE(runtime_host::configure(RuntimeHost::create("/srv/palavo", "svc2").value()));
        EXPECT_EQ(config_dir(), fs::path("/srv/palavo"));
        EXPECT_EQ(settings_dir(), fs::path("/srv/palavo"));
        EXPECT_EQ(env_path(), fs::path("/srv/palavo/.env"));
        return 0;
    }), 0);
    // Needs a second child, because the first has already settled on a host. Here a mere lookup
    // settles the process on having none, so a later configure fails.
    EXPECT_EQ(run_in_child([&] {
        (void)config_dir();
        EXPECT_FALSE(runtime_host::configure(RuntimeHost::create("/srv/palavo", "svc").value()));
        EXPECT_FALSE(runtime_host::selected());
        return 0;
    }), 0);
}

TEST(ChurnMigration, MovesOnceAndNeverOverwrites)
{
    TempDir root;
    auto data = root / "data";
    auto churn = data / "data.noindex";
    auto bridge = root / "bridge";
    fs::create_directories(data / "logs");
    palavo::testing::write_file(data / "logs/palavo.log", "old");
    fs::create_directories(bridge / "runtime");
    palavo::testing::write_file(bridge / "runtime/overlay-read-state.v1.json", "{}");
    fs::create_directories(churn);
    palavo::testing::write_file(churn / "overlay-delivery-cursor.v1.json", "{}");

    // Results come in a fixed order, which the indexes rely on. The cursor file was planted only
    // at its destination, hence AlreadyMigrated for the third entry.
    auto moves = migrate_churn_data(data, churn, bridge);
    ASSERT_EQ(moves.size(), 4u);
    EXPECT_EQ(moves[0].outcome, ChurnOutcomeKind::Moved);
    EXPECT_EQ(moves[0].from, data / "logs");
    EXPECT_EQ(moves[0].to, churn / "logs");
    EXPECT_EQ(moves[1].outcome, ChurnOutcomeKind::Absent);
    EXPECT_EQ(moves[2].outcome, ChurnOutcomeKind::AlreadyMigrated);
    EXPECT_EQ(moves[3].outcome, ChurnOutcomeKind::Moved);
    EXPECT_EQ(palavo::testing::read_file(churn / "logs/palavo.log"), "old");

    // Both places hold logs: nothing moves.
    fs::create_directories(data / "logs");
    // The first run left logs in the churn directory, so even an empty new source directory gives
    // BothPresent and stays in place.
    moves = migrate_churn_data(data, churn, bridge);
    EXPECT_EQ(moves[0].outcome, ChurnOutcomeKind::BothPresent);
    EXPECT_TRUE(fs::exists(data / "logs"));
    EXPECT_EQ(moves[3].outcome, ChurnOutcomeKind::AlreadyMigrated);
}
