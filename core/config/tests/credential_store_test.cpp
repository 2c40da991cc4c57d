#include <palavo/config/environment/credential_store.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config_test_names.h"

TEST(FileCredentialStore, WritesOnePrivateFilePerItemInAPrivateFolder)
{
    TempDir temp;
    auto root = temp.path() / "a/b/palavo-credentials";
    FileCredentialStore store(root);

    ASSERT_TRUE(store.add_or_replace("svc", "acct", "first"));
    ASSERT_TRUE(store.add_or_replace("svc", "acct", "second"));
    ASSERT_TRUE(store.add_or_replace("svc", "other", "x"));

    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(temp.path() / "a"), 0700u);
    EXPECT_EQ(names_in(root), (std::set<std::string> { "svc@acct", "svc@other" }));
    EXPECT_EQ(mode_of(root / "svc@acct"), 0600u);
    EXPECT_EQ(palavo::testing::read_file(root / "svc@acct"), "second");

    auto value = store.get("svc", "acct");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, std::optional<std::string>("second"));
    auto absent = store.get("svc", "none");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
}

TEST(FileCredentialStore, RemoveReportsItemNotFound)
{
    TempDir temp;
    FileCredentialStore store(temp / "creds");

    auto missing_folder = store.remove("svc", "acct");
    ASSERT_FALSE(missing_folder);
    EXPECT_TRUE(missing_folder.error().is_not_found());
    EXPECT_EQ(missing_folder.error().to_string(), "item not found");

    ASSERT_TRUE(store.add_or_replace("svc", "acct", "v"));
    ASSERT_TRUE(store.remove("svc", "acct"));
    EXPECT_TRUE(names_in(temp / "creds").empty());
    auto again = store.remove("svc", "acct");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is_not_found());
}

TEST(FileCredentialStore, ReadingCreatesNothing)
{
    TempDir temp;
    FileCredentialStore store(temp / "creds");
    auto value = store.get("svc", "acct");
    ASSERT_TRUE(value);
    EXPECT_FALSE(value->has_value());
    EXPECT_FALSE(fs::exists(temp / "creds"));
}

TEST(FileCredentialStore, NarrowsAWideFolderAndRefusesALinkedOne)
{
    TempDir temp;
    fs::create_directory(temp / "wide");
    ::chmod((temp / "wide").c_str(), 0755);
    FileCredentialStore wide(temp / "wide");
    ASSERT_TRUE(wide.add_or_replace("svc", "acct", "v"));
    EXPECT_EQ(mode_of(temp / "wide"), 0700u);

    fs::create_directory_symlink(temp / "wide", temp / "link");
    FileCredentialStore linked(temp / "link");
    EXPECT_FALSE(linked.get("svc", "acct"));
    EXPECT_FALSE(linked.add_or_replace("svc", "acct", "v"));
}

TEST(FileCredentialStore, ItemNamesNeverLeaveTheFolder)
{
    struct Case {
        std::string service;
        std::string account;
        std::string name;
    };
    for (auto const& c : std::vector<Case> {
             { "com.tamberlin.palavo", "palavo_keychain_bundle_v1", "com.tamberlin.palavo@palavo_keychain_bundle_v1" },
             { "../up", "a/b", "%2E.%2Fup@a%2Fb" },
             { ".", "..", "%2E@%2E." },
             { "host svc@x", "acct", "host%20svc%40x@acct" },
         })
        EXPECT_EQ(FileCredentialStore::item_file_name(c.service, c.account), c.name);

    auto long_name = FileCredentialStore::item_file_name(std::string(300, 's'), "acct");
    EXPECT_TRUE(long_name.starts_with("sha256-"));
    EXPECT_EQ(long_name.size(), 7u + 64u);

    TempDir temp;
    FileCredentialStore store(temp / "creds");
    ASSERT_TRUE(store.add_or_replace("../up", "a/b", "v"));
    EXPECT_EQ(names_in(temp / "creds"), (std::set<std::string> { "%2E.%2Fup@a%2Fb" }));
    EXPECT_EQ(names_in(temp.path()), (std::set<std::string> { "creds" }));
}

TEST(FileCredentialStore, DefaultRootFollowsXdgDataHomeElseHome)
{
    ScopedEnv xdg("XDG_DATA_HOME", "/xdg/data");
    EXPECT_EQ(*FileCredentialStore::default_root(), fs::path("/xdg/data/palavo-credentials"));
    ScopedEnv relative("XDG_DATA_HOME", "relative");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(*FileCredentialStore::default_root(), fs::path("/home/someone/.local/share/palavo-credentials"));
}

TEST(MemoryCredentialStore, ScriptedFailuresStartAfterTheGivenSuccesses)
{
    MemoryCredentialStore store;
    store.fail(MemoryCredentialStore::Operation::AddOrReplace, palavo::Error("refused"), 1);
    EXPECT_TRUE(store.add_or_replace("s", "a", "1"));
    EXPECT_FALSE(store.add_or_replace("s", "a", "2"));
    EXPECT_FALSE(store.add_or_replace("s", "a", "3"));
    EXPECT_EQ(store.value("s", "a"), std::optional<std::string>("1"));
    EXPECT_EQ(store.calls(MemoryCredentialStore::Operation::AddOrReplace), 3u);
    store.clear_failures();
    EXPECT_TRUE(store.add_or_replace("s", "a", "4"));
    EXPECT_TRUE(store.remove("s", "a"));
    EXPECT_TRUE(store.remove("s", "a").error().is_not_found());
}

TEST(FileCredentialStore, LabelsListTheirAccountsAndOldItemsStillRead)
{
    TempDir temp;
    auto root = temp.path() / "credentials";
    FileCredentialStore store(root);
    ASSERT_TRUE(store.add_or_replace("svc", "old", "unlabelled")); // written before labels existed
    ASSERT_TRUE(store.add_or_replace_labelled("svc", "a", "1", "ns"));
    ASSERT_TRUE(store.add_or_replace_labelled("svc", "b", "2", "ns"));
    ASSERT_TRUE(store.add_or_replace_labelled("svc", "c", "3", "other"));
    ASSERT_TRUE(store.add_or_replace_labelled("other-svc", "d", "4", "ns"));

    FileCredentialStore reopened(root);
    EXPECT_EQ(reopened.get("svc", "old").value(), std::optional<std::string>("unlabelled"));
    EXPECT_EQ(reopened.get("svc", "a").value(), std::optional<std::string>("1"));
    auto listed = reopened.accounts_with_label("svc", "ns", 10).value();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(reopened.accounts_with_label("svc", "ns", 1).value().size(), 1u);

    ASSERT_TRUE(reopened.remove("svc", "a"));
    EXPECT_EQ(reopened.accounts_with_label("svc", "ns", 10).value(), (std::vector<std::string> { "b" }));
    // A label left behind by a removal cut short names nothing.
    ASSERT_EQ(::unlink((root / FileCredentialStore::item_file_name("svc", "b")).c_str()), 0);
    EXPECT_TRUE(reopened.accounts_with_label("svc", "ns", 10).value().empty());
    for (auto const& name : names_in(root))
        EXPECT_EQ(mode_of(root / name), 0600u) << name;
    EXPECT_EQ(mode_of(root), 0700u);
}
