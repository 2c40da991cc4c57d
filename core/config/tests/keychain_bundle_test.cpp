/*
 * Exercises the service that keeps all credentials together in one stored item, the bundle. The
 * codec tests fix its text form; the service tests follow keys through saving, deleting, caching,
 * seeding and relocation, counting store calls to prove when the cache answered. Fixture joins the
 * service to an in-memory store, a clock moved by hand and a switch for the disabled mode, so the
 * five-second windows are tested without waiting. Its destructor searches the captured log for the
 * secret values after each test that uses it.
 */
#include <palavo/base/crypto.h>
#include <palavo/base/log.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/testing/testing.h>

#include <palavo/testing/log_capture.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config_test_names.h"

using Op = MemoryCredentialStore::Operation;
using namespace std::chrono_literals;

namespace {

constexpr char const* service_name = "com.tamberlin.palavo";
// Secret values of these tests; no log line may ever carry one of them.
constexpr char const* secret_a = "sk-cred-alpha-7f3e";
constexpr char const* secret_b = "sk-cred-bravo-91c2";
constexpr char const* secret_c = "sk-cred-charlie-5d0a";

using palavo::testing::log_capture;

// Searches the captured log lines for the three secrets. The failure message leaves the value out,
// so the test output does not print it either.
void expect_no_secret_logged()
{
    auto capture = log_capture();
    for (auto secret : { secret_a, secret_b, secret_c })
        EXPECT_FALSE(capture->mentions(secret)) << "a log line carries a secret";
}

// The service and everything it depends on, under the control of one test. Its callbacks hold a
// pointer to this object, so a copy would still read the clock and the switch of the original.
struct Fixture {
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    // Stands still until a test moves it, which allows steps as exact as 4999 ms and then 1 ms.
    KeychainBundleService::TimePoint clock {};
    bool off { false };
    // Declared after the store because members are initialised in order of declaration and the
    // options take the store's pointer at once. The clock and the switch are read anew at each
    // call, so a test can change them midway.
    KeychainBundleService service { KeychainBundleService::Options {
        .store = store,
        .service = [] { return std::string(service_name); },
        .disabled = [this] { return off; },
        .now = [this] { return clock; },
    } };

    // Calls log_capture before the test body runs, so that the lines the destructor looks through
    // include those of the whole test.
    Fixture() { log_capture(); }
    ~Fixture() { expect_no_secret_logged(); }

    // Writes behind the service's back, like another process would: the service's cache does not
    // notice. Such a put is not counted as AddOrReplace, so call counts reflect the service alone.
    void put_bundle(std::map<std::string, std::string> keys, std::uint8_t version = 1)
    {
        store->put(service_name, keychain_bundle_account, *encode_bundle_value(KeychainBundle { version, std::move(keys) }));
    }
    // Reads what is really in the store, bypassing the cache. An absent item gives nullopt; a
    // present one must be decodable, since the result is dereferenced.
    std::optional<KeychainBundle> stored_bundle() const
    {
        auto value = store->value(service_name, keychain_bundle_account);
        if (!value)
            return std::nullopt;
        return *decode_bundle_value(*value);
    }
};

} // namespace

// The stored value.

TEST(KeychainBundleCodec, EncodesCompactSortedJsonBehindB64)
{
    // The keys are listed out of order on purpose. The map sorts them, so equal bundles give equal
    // text whatever the order of insertion.
    KeychainBundle bundle { 1, { { "STT_FILE_API_KEY", secret_b }, { "LLM_OPENAI_API_KEY", secret_a } } };
    auto json = bundle_json_text(bundle);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, fmt::format(R"({{"version":1,"keys":{{"LLM_OPENAI_API_KEY":"{}","STT_FILE_API_KEY":"{}"}}}})", secret_a, secret_b));
    auto value = encode_bundle_value(bundle);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "b64:" + palavo::base64_encode(*json));
    EXPECT_EQ(decode_bundle_value(*value), bundle);
}

TEST(KeychainBundleCodec, ReadsBareJsonKeepsTheVersionAndIgnoresExtraFields)
{
    // Input may come without the b64: prefix. The unknown field is dropped when written back,
    // while version 3 survives. Blanks in a value also survive here; trimming happens later, when
    // a key is read for use.
    auto bundle = decode_bundle_value(R"({"version":3,"extra":true,"keys":{"GITHUB_TOKEN":" spaced "}})");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->version, 3);
    EXPECT_EQ(bundle->keys.at("GITHUB_TOKEN"), " spaced ");
    // Written back with the version it had.
    EXPECT_EQ(bundle_json_text(*bundle), R"({"version":3,"keys":{"GITHUB_TOKEN":" spaced "}})");
}

TEST(KeychainBundleCodec, EveryUndecodableValueGivesTheOneFixedError)
{
    auto valid = std::string(R"({"version":1,"keys":{"A":"sk-cred-alpha-7f3e"}})");
    auto unpadded = palavo::base64_encode(valid);
    // The JSON is 47 bytes long, which leaves a remainder of 2 when divided by 3, so its base64
    // form ends in one '='. Removing it makes a value that a lenient decoder would accept but this
    // one must refuse.
    while (unpadded.ends_with('='))
        unpadded.pop_back();
    auto noncanonical = palavo::base64_encode("ab"); // "YWI=": flip the unused low bits
    noncanonical[2] = 'J';
    // The values fail at different stages: missing fields, a version of 256 that is one more than
    // eight bits hold, a wrong value type, a list as the root, cut-off JSON, bad base64, and bytes
    // that are not UTF-8, both bare and inside decoded text.
    for (std::string const& value : {
             std::string(R"({"keys":{}})"),
             std::string(R"({"version":1})"),
             std::string(R"({"version":256,"keys":{}})"),
             std::string(R"({"version":1,"keys":{"A":5}})"),
             std::string(R"([1,2])"),
             std::string(R"({"version":1,"keys":{"A":"sk-cred-alpha-7f3e")"),
             "b64:" + unpadded,
             "b64:" + noncanonical,
             std::string("b64:!!!!"),
             std::string("\xff\xfe"),
             "b64:" + palavo::base64_encode("{\"version\":1,\"keys\":{\"A\":\"\xff\"}}"),
         }) {
        auto decoded = decode_bundle_value(value);
        ASSERT_FALSE(decoded) << value;
        // The error says nothing about the cause. Several inputs contain a secret, and quoting the
        // text or the place of failure could carry it into a log.
        EXPECT_EQ(decoded.error().to_string(), "Keychain bundle cannot be decoded");
    }
}

TEST(KeychainBundleCodec, AccountsAndSecrets)
{
    EXPECT_EQ(known_accounts().size(), 7u);
    EXPECT_EQ(known_accounts().front(), "LLM_CORVANE_API_KEY");
    EXPECT_EQ(known_accounts().back(), "GITHUB_TOKEN");
    EXPECT_TRUE(is_known_account("STT_LIVE_API_KEY"));
    // Custom provider accounts are recognised by prefix and suffix, with a non-empty part required
    // between them: MY_PROXY passes, while the name with nothing in between does not. STT_API_KEY
    // is not a known account, although a bundle may still hold it as a source for relocation.
    EXPECT_TRUE(is_known_account("LLM_CUSTOM_MY_PROXY_API_KEY"));
    EXPECT_FALSE(is_known_account("STT_API_KEY"));
    EXPECT_FALSE(is_known_account("LLM_CUSTOM__API_KEY"));
    // Trims surrounding white space, line breaks included, and treats what is then empty as no
    // secret at all.
    EXPECT_EQ(non_empty_secret(" x \n"), std::optional<std::string>("x"));
    EXPECT_EQ(non_empty_secret(" \t"), std::nullopt);
    EXPECT_EQ(non_empty_secret(std::nullopt), std::nullopt);
}

TEST(KeychainBundle, DisabledModeFollowsTheEnvironmentOnEveryCall)
{
    {
        // The presence of the variable counts, not its content: even an empty value switches the
        // mode on.
        ScopedEnv off("PALAVO_DISABLE_KEYCHAIN", "");
        EXPECT_TRUE(is_test_env());
    }
    // Unset again first, so that the next result can be put down to the other variable alone.
    ScopedEnv clear("PALAVO_DISABLE_KEYCHAIN", std::nullopt);
    EXPECT_FALSE(is_test_env());
    ScopedEnv xctest("XCTestSessionIdentifier", "1");
    EXPECT_TRUE(is_test_env());
}

// Writes and deletes.

TEST(KeychainBundle, SavingOneKeyLeavesOnePrivateEncodedFile)
{
    TempDir temp;
    auto root = temp / "palavo-credentials";
    KeychainBundleService service({ .store = std::make_shared<FileCredentialStore>(root),
        .service = [] { return std::string(service_name); },
        .disabled = [] { return false; } });
    log_capture();

    ASSERT_TRUE(service.save_key("LLM_OPENAI_API_KEY", secret_a));

    // Lists everything in the directory, so a temporary file left over from the save would make
    // the count 2.
    std::vector<fs::path> files(fs::directory_iterator(root), fs::directory_iterator {});
    ASSERT_EQ(files.size(), 1u);
    // The file name is made of the service name, an @ and the bundle account.
    EXPECT_EQ(files[0].filename(), "com.tamberlin.palavo@palavo_keychain_bundle_v1");
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto json = fmt::format(R"({{"version":1,"keys":{{"LLM_OPENAI_API_KEY":"{}"}}}})", secret_a);
    EXPECT_EQ(palavo::testing::read_file(files[0]), "b64:" + palavo::base64_encode(json));

    // A second process (a fresh service) reads it back; a bare JSON value too.
    KeychainBundleService reader({ .store = std::make_shared<FileCredentialStore>(root),
        .service = [] { return std::string(service_name); },
        .disabled = [] { return false; } });
    // The launch environment takes precedence over the bundle, so a variable set on the
    // developer's machine would hide what is read from the file.
    ScopedEnv env("LLM_OPENAI_API_KEY", std::nullopt);
    EXPECT_EQ(reader.runtime_key("LLM_OPENAI_API_KEY"), std::optional<std::string>(secret_a));
    palavo::testing::write_file(files[0], json);
    EXPECT_TRUE(reader.refresh_bundle());
    // Another fresh service is needed because the reader has just loaded the bundle: within five
    // seconds its refresh answers from the cache and would not see the rewritten file.
    KeychainBundleService bare({ .store = std::make_shared<FileCredentialStore>(root),
        .service = [] { return std::string(service_name); },
        .disabled = [] { return false; } });
    EXPECT_EQ(bare.runtime_key("LLM_OPENAI_API_KEY"), std::optional<std::string>(secret_a));

    // Removing the last key deletes the item's file but keeps the directory.
    ASSERT_TRUE(service.delete_key("LLM_OPENAI_API_KEY"));
    EXPECT_TRUE(fs::is_empty(root));
    expect_no_secret_logged();
}

TEST(KeychainBundle, DeletingTheLastAccountRemovesTheItemAndAnAbsentOneWritesNothing)
{
    Fixture f;
    f.put_bundle({ { "GITHUB_TOKEN", secret_a }, { "STT_LIVE_API_KEY", secret_b } });

    // Deleting an account that the bundle does not hold succeeds without any write to the store.
    ASSERT_TRUE(f.service.delete_key("LLM_XAI_API_KEY"));
    EXPECT_EQ(f.store->calls(Op::AddOrReplace), 0u);
    EXPECT_EQ(f.store->calls(Op::Remove), 0u);

    ASSERT_TRUE(f.service.delete_key("GITHUB_TOKEN"));
    EXPECT_EQ(f.stored_bundle()->keys, (std::map<std::string, std::string> { { "STT_LIVE_API_KEY", secret_b } }));

    // No bundle with an empty key list is left behind: when the last account goes, the item itself
    // is removed.
    ASSERT_TRUE(f.service.delete_key("STT_LIVE_API_KEY"));
    EXPECT_EQ(f.store->item_count(), 0u);
    EXPECT_EQ(f.service.read_bundle_cache(), std::nullopt);
    // Authoritative-missing: an ordinary read within 5 s answers from the cache.
    auto gets = f.store->calls(Op::Get);
    EXPECT_EQ(f.service.runtime_key("STT_LIVE_API_KEY"), std::nullopt);
    EXPECT_EQ(f.store->calls(Op::Get), gets);
}

TEST(KeychainBundle, ItemVanishingBeforeTheDeleteStillSucceeds)
{
    Fixture f;
    f.put_bundle({ { "GITHUB_TOKEN", secret_a } });
    // Loads the cache first, so that the service still believes in the item after it has been
    // removed from under it. The goal of the delete is then already met, and it reports success.
    ASSERT_TRUE(f.service.ensure_bundle_loaded());
    f.store->remove(service_name, keychain_bundle_account);
    EXPECT_TRUE(f.service.delete_key("GITHUB_TOKEN"));

    f.put_bundle({ { "GITHUB_TOKEN", secret_a } });
    // The cache still records the item as missing after the delete above, so it is filled by hand
    // to make the next delete get as far as the store.
    f.service.write_bundle_cache(KeychainBundle { 1, { { "GITHUB_TOKEN", secret_a } } });
    f.store->fail(Op::Remove, palavo::Error("store is locked"));
    auto failed = f.service.delete_key("GITHUB_TOKEN");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Failed to delete Keychain bundle: store is locked");
}

TEST(KeychainBundle, AFailedWriteLeavesTheCacheMatchingTheStore)
{
    Fixture f;
    f.put_bundle({ { "GITHUB_TOKEN", secret_a } });
    ASSERT_TRUE(f.service.ensure_bundle_loaded());
    // The revision must stay put when a save fails. The cache is changed only after the store has
    // accepted the new bundle; otherwise readers would see secret_b while the store still held
    // secret_a.
    auto revision = f.service.bundle_revision();
    f.store->fail(Op::AddOrReplace, palavo::Error("disk full"));

    auto saved = f.service.save_key("GITHUB_TOKEN", secret_b);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), "Failed to save Keychain bundle: disk full");
    EXPECT_EQ(f.service.cached_bundle_secret("GITHUB_TOKEN"), std::optional<std::string>(secret_a));
    EXPECT_EQ(f.service.bundle_revision(), revision);
}

// Reads, the cache and the retry window.

TEST(KeychainBundle, AnUndecodableStoreIsRetriedOnlyAfterFiveSeconds)
{
    Fixture f;
    // The secret stands unencoded behind the prefix, so any message that echoed the stored text
    // would be caught by the log check.
    f.store->put(service_name, keychain_bundle_account, std::string("b64:") + secret_a);
    auto revision = f.service.bundle_revision();

    auto first = f.service.ensure_bundle_loaded();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().to_string(), "Keychain bundle cannot be decoded");
    // Even a failed load raises the revision by one, since the known state has changed.
    EXPECT_EQ(f.service.bundle_revision(), revision + 1);
    EXPECT_EQ(f.store->calls(Op::Get), 1u);

    // 4.9 s is still inside the window. Three refreshes, a read and a save are all answered from
    // the remembered failure, so the Get count stays at 1.
    f.clock += 4900ms;
    for (int i = 0; i < 3; ++i) {
        auto again = f.service.refresh_bundle();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().to_string(), "Keychain bundle cannot be decoded");
    }
    EXPECT_EQ(f.service.runtime_key("GITHUB_TOKEN"), std::nullopt);
    // Saving rewrites the whole bundle. If the present one could not be read, writing would lose
    // whatever keys it held, so the save is refused.
    EXPECT_FALSE(f.service.save_key("GITHUB_TOKEN", secret_b));
    EXPECT_EQ(f.store->calls(Op::Get), 1u);
    EXPECT_EQ(f.store->calls(Op::AddOrReplace), 0u);

    // Brings the total to exactly 5000 ms, which already counts as expired, so the next read goes
    // to the store.
    f.clock += 100ms;
    f.put_bundle({ { "GITHUB_TOKEN", secret_b } });
    EXPECT_EQ(f.service.runtime_key("GITHUB_TOKEN"), std::optional<std::string>(secret_b));
    EXPECT_EQ(f.store->calls(Op::Get), 2u);
}

TEST(KeychainBundle, StoreFailuresAreChainedUnderTheAccessMessage)
{
    Fixture f;
    f.store->fail(Op::Get, palavo::Error("open credential item x: Permission denied"));
    auto failed = f.service.ensure_bundle_loaded();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Keychain bundle access is unavailable: open credential item x: Permission denied");
    // load_bundle turns the failure into nullopt and logs it, for callers that can go on without a
    // bundle; ensure_bundle_loaded hands the error to its caller.
    EXPECT_EQ(f.service.load_bundle(), std::nullopt);
    EXPECT_TRUE(log_capture()->mentions("Keychain bundle unavailable: Keychain bundle access is unavailable"));
}

TEST(KeychainBundle, CachedBundleIsTrustedAndForcedReadsAreFreshForFiveSeconds)
{
    Fixture f;
    f.put_bundle({ { "GITHUB_TOKEN", secret_a } });
    ScopedEnv env("GITHUB_TOKEN", std::nullopt);
    EXPECT_EQ(f.service.cached_runtime_key("GITHUB_TOKEN"), std::nullopt); // never reads the store
    EXPECT_EQ(f.store->calls(Op::Get), 0u);
    EXPECT_EQ(f.service.runtime_key("GITHUB_TOKEN"), std::optional<std::string>(secret_a));
    EXPECT_TRUE(f.service.key_present("GITHUB_TOKEN"));

    f.put_bundle({ { "GITHUB_TOKEN", secret_b } });
    // At 4999 ms the refresh still keeps the cached secret_a although the store holds secret_b.
    // One millisecond later the same call reads again.
    f.clock += 4999ms;
    ASSERT_TRUE(f.service.refresh_bundle());
    EXPECT_EQ(f.service.runtime_key("GITHUB_TOKEN"), std::optional<std::string>(secret_a));
    f.clock += 1ms;
    ASSERT_TRUE(f.service.refresh_bundle());
    EXPECT_EQ(f.service.runtime_key("GITHUB_TOKEN"), std::optional<std::string>(secret_b));
    EXPECT_EQ(f.store->calls(Op::Get), 2u);
    // An ordinary read does not expire a bundle that was found: after an hour the Get count is
    // still 2. A change made by another process becomes visible through refresh_bundle.
    f.clock += 1h;
    EXPECT_EQ(f.service.runtime_key("GITHUB_TOKEN"), std::optional<std::string>(secret_b));
    EXPECT_EQ(f.store->calls(Op::Get), 2u);
}

TEST(KeychainBundle, AMissingItemIsRecheckedAtMostEveryFiveSeconds)
{
    Fixture f;
    ScopedEnv env("GITHUB_TOKEN", std::nullopt);
    EXPECT_EQ(f.service.runtime_key("GITHUB_TOKEN"), std::nullopt);
    // Unlike a bundle that was found, a missing one is looked up again by ordinary reads once five
    // seconds are over: at 3 s the cache answers, at 5 s the store does.
    f.clock += 3s;
    EXPECT_EQ(f.service.runtime_key("GITHUB_TOKEN"), std::nullopt);
    EXPECT_EQ(f.store->calls(Op::Get), 1u);
    f.clock += 2s;
    f.put_bundle({ { "GITHUB_TOKEN", secret_a } });
    EXPECT_EQ(f.service.runtime_key("GITHUB_TOKEN"), std::optional<std::string>(secret_a));
    EXPECT_EQ(f.store->calls(Op::Get), 2u);
}

TEST(KeychainBundle, RuntimeKeyPrecedence)
{
    // One row of the precedence table. An env of nullopt unsets the variable, and a stored value
    // of nullopt leaves the store without a bundle.
    struct Case {
        char const* name;
        std::optional<std::string> env;
        std::optional<std::string> stored;
        bool seed_first;
        std::optional<std::string> expected;
    };
    std::string const account = "LLM_ANTHROPIC_API_KEY";
    // The first non-blank value wins, the environment before the bundle, and it is trimmed. For
    // example, " \t " in the environment is passed over, and a stored "   " gives no key either.
    for (auto const& c : std::vector<Case> {
             { "explicit environment wins", std::string(" ") + secret_a + "\n", secret_b, false, secret_a },
             { "bundle when the environment is unset", std::nullopt, secret_b, false, secret_b },
             { "blank environment counts as unset", std::string(" \t "), secret_b, false, secret_b },
             { "stored secret is trimmed", std::nullopt, std::string("  ") + secret_b + " ", false, secret_b },
             { "blank stored secret is none", std::nullopt, std::string("   "), false, std::nullopt },
             { "nothing anywhere", std::nullopt, std::nullopt, false, std::nullopt },
         }) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ScopedEnv env(account, c.env);
        if (c.stored)
            f.put_bundle({ { account, *c.stored } });
        EXPECT_EQ(f.service.runtime_key(account), c.expected);
        // key_present must agree with runtime_key, so a blank stored value counts as absent.
        EXPECT_EQ(f.service.key_present(account), c.expected.has_value());
    }
}

TEST(KeychainBundle, CustomProviderAccountsComeOnlyFromTheBundle)
{
    Fixture f;
    ScopedEnv env("LLM_CUSTOM_MY_PROXY_API_KEY", secret_a);
    // Even though the variable is set, it is not consulted for a custom provider account; the key
    // shows up only after it is saved to the bundle.
    EXPECT_EQ(f.service.explicit_env_for("LLM_CUSTOM_MY_PROXY_API_KEY"), std::nullopt);
    EXPECT_EQ(f.service.runtime_key("LLM_CUSTOM_MY_PROXY_API_KEY"), std::nullopt);
    ASSERT_TRUE(f.service.save_key("LLM_CUSTOM_MY_PROXY_API_KEY", secret_b));
    EXPECT_EQ(f.service.runtime_key("LLM_CUSTOM_MY_PROXY_API_KEY"), std::optional<std::string>(secret_b));
}

// Seeding.

TEST(KeychainBundle, SeedingFillsOnlyUnsetAccountsInsideTheProcessAndOnlyOnce)
{
    Fixture f;
    ScopedEnv openai("LLM_OPENAI_API_KEY", std::nullopt);
    // Set but empty. For seeding this counts as set, so the bundle's value is not filled in, and
    // env_value returns the empty text.
    ScopedEnv xai("LLM_XAI_API_KEY", "");
    ScopedEnv github("GITHUB_TOKEN", secret_c);
    ScopedEnv custom("LLM_CUSTOM_P_API_KEY", std::nullopt);
    f.put_bundle({ { "LLM_OPENAI_API_KEY", secret_a }, { "LLM_XAI_API_KEY", secret_b }, { "GITHUB_TOKEN", secret_b },
        { "LLM_CUSTOM_P_API_KEY", secret_b } });

    // A call without a bundle must not use up the single seeding, or the populate call that
    // follows would fill nothing.
    f.service.seed_bundle_env(std::nullopt, true); // no bundle yet: the one seeding is still to come
    f.service.populate_env_from_keychain(true);

    // One of four accounts is seeded: the xAI and GitHub variables are set already, and custom
    // provider accounts are left out.
    EXPECT_EQ(f.service.process_env_seeds(), (std::map<std::string, std::string> { { "LLM_OPENAI_API_KEY", secret_a } }));
    EXPECT_EQ(f.service.env_value("LLM_OPENAI_API_KEY"), std::optional<std::string>(secret_a));
    // Seeds live inside the service, not in the real environment, which is why getenv finds
    // nothing and child processes do not inherit them.
    EXPECT_EQ(std::getenv("LLM_OPENAI_API_KEY"), nullptr);
    EXPECT_EQ(f.service.env_value("LLM_XAI_API_KEY"), std::optional<std::string>(""));
    EXPECT_EQ(f.service.env_value("LLM_CUSTOM_P_API_KEY"), std::nullopt);
    // The launch environment still wins where it was set.
    EXPECT_EQ(f.service.runtime_key("GITHUB_TOKEN"), std::optional<std::string>(secret_c));

    // A seeded value is never explicit: a key saved after seeding shows at once.
    EXPECT_EQ(f.service.explicit_env_for("LLM_OPENAI_API_KEY"), std::nullopt);
    ASSERT_TRUE(f.service.save_key("LLM_OPENAI_API_KEY", secret_c));
    EXPECT_EQ(f.service.runtime_key("LLM_OPENAI_API_KEY"), std::optional<std::string>(secret_c));

    ASSERT_TRUE(f.service.delete_key("GITHUB_TOKEN"));
    ::unsetenv("GITHUB_TOKEN");
    f.service.seed_bundle_env(f.service.read_bundle_cache(), true);
    EXPECT_EQ(f.service.process_env_seeds().size(), 1u);
}

TEST(KeychainBundle, AChildProcessInheritsNoSecret)
{
    Fixture f;
    ScopedEnv openai("LLM_OPENAI_API_KEY", std::nullopt);
    ScopedEnv github("GITHUB_TOKEN", std::nullopt);
    f.put_bundle({ { "LLM_OPENAI_API_KEY", secret_a }, { "GITHUB_TOKEN", secret_b } });
    f.service.populate_env_from_keychain(true);
    ASSERT_EQ(f.service.runtime_key("GITHUB_TOKEN"), std::optional<std::string>(secret_b));

    f.off = true; // the disabled mode's saves also stay in the process
    ASSERT_TRUE(f.service.save_key("STT_FILE_API_KEY", secret_c));
    ASSERT_EQ(f.service.runtime_key("STT_FILE_API_KEY"), std::optional<std::string>(secret_c));

    auto child = palavo::testing::run_process({ "/usr/bin/env" });
    ASSERT_EQ(child.status, 0);
    // Output must be present, or the searches below would pass without having looked at anything.
    EXPECT_FALSE(child.out.empty());
    for (auto secret : { secret_a, secret_b, secret_c })
        EXPECT_EQ(child.out.find(secret), std::string::npos) << "child environment carries a secret";
}

// Relocations.

TEST(KeychainBundle, FanOutCopiesToNewTargetsAndRemovesTheSource)
{
    std::vector<std::string> const stt_targets { "STT_FILE_API_KEY", "STT_LIVE_API_KEY" };
    {
        Fixture f;
        f.put_bundle({ { "STT_API_KEY", secret_a }, { "STT_LIVE_API_KEY", secret_b } });
        // The count covers changes, not targets: one copy to the file account and one removal of
        // the source. The live account already has a secret of its own, which is kept.
        EXPECT_EQ(f.service.fan_out_key("STT_API_KEY", stt_targets), 2u);
        EXPECT_EQ(f.stored_bundle()->keys,
            (std::map<std::string, std::string> { { "STT_FILE_API_KEY", secret_a }, { "STT_LIVE_API_KEY", secret_b } }));
    }
    {
        Fixture f;
        f.put_bundle({ { "STT_API_KEY", secret_a } });
        // A source that is also a target would be deleted after being copied onto itself, so the
        // request changes nothing. The same holds for an empty target list and an absent source.
        std::vector<std::string> const with_source { "STT_FILE_API_KEY", "STT_API_KEY" };
        EXPECT_EQ(f.service.fan_out_key("STT_API_KEY", with_source), 0u);
        EXPECT_EQ(f.service.fan_out_key("STT_API_KEY", {}), 0u);
        EXPECT_EQ(f.service.fan_out_key("GITHUB_TOKEN", stt_targets), 0u);
        EXPECT_EQ(f.stored_bundle()->keys.size(), 1u);
        EXPECT_EQ(f.store->calls(Op::AddOrReplace), 0u);
    }
    {
        Fixture f;
        f.put_bundle({ { "STT_API_KEY", secret_a } });
        // When the write fails, the result is 0 and the source key stays in the cache, so the move
        // can be tried again later.
        f.store->fail(Op::AddOrReplace, palavo::Error("refused"));
        EXPECT_EQ(f.service.fan_out_key("STT_API_KEY", stt_targets), 0u);
        EXPECT_EQ(f.service.cached_bundle_secret("STT_API_KEY"), std::optional<std::string>(secret_a));
        EXPECT_TRUE(log_capture()->mentions("STT key fan-out failed; source retained"));
    }
    {
        // Populating splits the legacy speech key on the way.
        Fixture f;
        ScopedEnv file("STT_FILE_API_KEY", std::nullopt);
        f.put_bundle({ { "STT_API_KEY", secret_a } });
        // With false the legacy key is still split into the file and live accounts, but no seeds
        // are made.
        f.service.populate_env_from_keychain(false);
        EXPECT_EQ(f.stored_bundle()->keys.size(), 2u);
        EXPECT_EQ(f.service.runtime_key("STT_FILE_API_KEY"), std::optional<std::string>(secret_a));
        EXPECT_TRUE(f.service.process_env_seeds().empty());
    }
}

TEST(KeychainBundle, KeyMoves)
{
    struct Case {
        char const* name;
        std::map<std::string, std::string> before;
        std::vector<KeyMove> moves;
        // Each added and each removed key counts as one change. A plain move gives 2, and a target
        // that already holds the same secret gives 1 for removing the source. In the ordered case
        // the second move finds the secret put there by the first: 2 + 1 = 3.
        std::size_t changes;
        std::map<std::string, std::string> after;
    };
    for (auto const& c : std::vector<Case> {
             { "moved", { { "LLM_API_KEY", secret_a } }, { { "LLM_API_KEY", "LLM_OPENAI_API_KEY" } }, 2,
                 { { "LLM_OPENAI_API_KEY", secret_a } } },
             { "same secret already there", { { "LLM_API_KEY", secret_a }, { "LLM_OPENAI_API_KEY", secret_a } },
                 { { "LLM_API_KEY", "LLM_OPENAI_API_KEY" } }, 1, { { "LLM_OPENAI_API_KEY", secret_a } } },
             { "different secret retained", { { "LLM_API_KEY", secret_a }, { "LLM_OPENAI_API_KEY", secret_b } },
                 { { "LLM_API_KEY", "LLM_OPENAI_API_KEY" } }, 0,
                 { { "LLM_API_KEY", secret_a }, { "LLM_OPENAI_API_KEY", secret_b } } },
             { "absent source skipped", { { "GITHUB_TOKEN", secret_a } }, { { "LLM_API_KEY", "LLM_OPENAI_API_KEY" } }, 0,
                 { { "GITHUB_TOKEN", secret_a } } },
             { "moves in order", { { "LLM_FORMATTING_API_KEY", secret_a }, { "LLM_API_KEY", secret_a } },
                 { { "LLM_FORMATTING_API_KEY", "LLM_XAI_API_KEY" }, { "LLM_API_KEY", "LLM_XAI_API_KEY" } }, 3,
                 { { "LLM_XAI_API_KEY", secret_a } } },
         }) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.put_bundle(c.before);
        auto changes = f.service.apply_key_moves(c.moves);
        ASSERT_TRUE(changes);
        EXPECT_EQ(*changes, c.changes);
        EXPECT_EQ(f.stored_bundle()->keys, c.after);
        // The whole list of moves is written at once, and nothing is written when no move changes
        // the bundle.
        EXPECT_EQ(f.store->calls(Op::AddOrReplace), c.changes > 0 ? 1u : 0u);
        EXPECT_EQ(f.service.read_bundle_cache()->keys, c.after);
    }

    Fixture missing;
    std::vector<KeyMove> const moves { { "LLM_API_KEY", "LLM_OPENAI_API_KEY" } };
    // With no stored item there is nothing to relocate: the result is 0 instead of an error, and
    // the cache then holds a default bundle.
    EXPECT_EQ(missing.service.apply_key_moves(moves), 0u);
    EXPECT_EQ(missing.service.read_bundle_cache(), KeychainBundle {});
    // The disabled mode must give an error here. A result of 0 would look as if there had been
    // nothing to move, and the caller could drop its pending moves.
    missing.off = true;
    auto refused = missing.service.apply_key_moves(moves);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Keychain disabled; relocation must remain pending");
}

// The disabled mode.

TEST(KeychainBundle, DisabledModeNeverTouchesTheStore)
{
    Fixture f;
    f.off = true;
    // The store does hold a key, so the empty result below proves that it was not consulted.
    f.put_bundle({ { "GITHUB_TOKEN", secret_a } });
    ScopedEnv github("GITHUB_TOKEN", std::nullopt);
    ScopedEnv xai("LLM_XAI_API_KEY", std::nullopt);
    auto revision = f.service.bundle_revision();

    EXPECT_EQ(f.service.runtime_key("GITHUB_TOKEN"), std::nullopt);
    EXPECT_TRUE(f.service.ensure_bundle_loaded());
    EXPECT_TRUE(f.service.refresh_bundle());
    f.service.populate_env_from_keychain(true);

    // Saves and deletes work in this mode too, but their values live only in the service's memory;
    // the revision still rises so that readers can notice.
    ASSERT_TRUE(f.service.save_key("LLM_CUSTOM_P_API_KEY", secret_b));
    EXPECT_EQ(f.service.runtime_key("LLM_CUSTOM_P_API_KEY"), std::optional<std::string>(secret_b));
    ASSERT_TRUE(f.service.save_key("LLM_XAI_API_KEY", secret_c));
    EXPECT_EQ(f.service.runtime_key("LLM_XAI_API_KEY"), std::optional<std::string>(secret_c));
    EXPECT_EQ(std::getenv("LLM_XAI_API_KEY"), nullptr);
    ASSERT_TRUE(f.service.delete_key("LLM_CUSTOM_P_API_KEY"));
    EXPECT_EQ(f.service.runtime_key("LLM_CUSTOM_P_API_KEY"), std::nullopt);
    ASSERT_TRUE(f.service.delete_key("LLM_XAI_API_KEY"));
    EXPECT_EQ(f.service.runtime_key("LLM_XAI_API_KEY"), std::nullopt);
    EXPECT_GT(f.service.bundle_revision(), revision);

    // The sum of the three counters must be zero; the put at the top does not count.
    EXPECT_EQ(f.store->calls(Op::Get) + f.store->calls(Op::AddOrReplace) + f.store->calls(Op::Remove), 0u);
}

TEST(KeychainBundle, ProcessServiceUsesTheHostsServiceAndIsOffUnderTheTestRunner)
{
    // The runtime host is decided once per process: an earlier test of this
    // program must not have decided it already.
    if (auto status = palavo::testing::rerun_in_fresh_process()) {
        EXPECT_EQ(*status, 0);
        return;
    }
    // Each half runs in its own child, because the first already settles the runtime host for its
    // process and the second has to configure a different one.
    EXPECT_EQ(run_in_child([] {
        TempDir temp;
        ScopedEnv xdg("XDG_DATA_HOME", temp.path().string());
        ScopedEnv off("PALAVO_DISABLE_KEYCHAIN", "1");
        EXPECT_EQ(credential_service(), "com.tamberlin.palavo");
        EXPECT_TRUE(save_key("GITHUB_TOKEN", secret_a));
        EXPECT_FALSE(fs::exists(temp / "palavo-credentials"));
        EXPECT_EQ(runtime_key("GITHUB_TOKEN"), std::optional<std::string>(secret_a));
        EXPECT_EQ(std::getenv("GITHUB_TOKEN"), nullptr);

        ::unsetenv("PALAVO_DISABLE_KEYCHAIN");
        // The same process-wide service now reaches the file store, since the mode is looked up at
        // each call and not fixed when the service is created.
        EXPECT_TRUE(save_key("LLM_XAI_API_KEY", secret_b));
        EXPECT_TRUE(fs::exists(temp / "palavo-credentials/com.tamberlin.palavo@palavo_keychain_bundle_v1"));
        expect_no_secret_logged();
        // Expectations that fail in a child are not known to the parent, so they are passed on as
        // the exit status.
        return ::testing::Test::HasFailure() ? 1 : 0;
    }), 0);
    EXPECT_EQ(run_in_child([] {
        auto host = RuntimeHost::create("/tmp/palavo-host", "org.example.host");
        EXPECT_TRUE(host && runtime_host::configure(*host));
        EXPECT_EQ(credential_service(), "org.example.host");
        return ::testing::Test::HasFailure() ? 1 : 0;
    }), 0);
}

TEST(KeychainBundleRecord, KeyOfIsTheStoredValueOrNone)
{
    // Lookup is exact: case matters and blanks are kept. A stored empty text is returned as such,
    // which keeps it apart from an account that is absent.
    KeychainBundle bundle { 1, { { "OPENAI_API_KEY", " sk-1 " }, { "EMPTY", "" } } };
    EXPECT_EQ(bundle.key_of("OPENAI_API_KEY"), std::optional<std::string>(" sk-1 "));
    EXPECT_EQ(bundle.key_of("EMPTY"), std::optional<std::string>(""));
    EXPECT_EQ(bundle.key_of("openai_api_key"), std::nullopt);
    EXPECT_EQ(KeychainBundle {}.key_of(""), std::nullopt);
}
