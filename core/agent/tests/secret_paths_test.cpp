/*
 * Checks which strings count as secret paths, and that a JSON value is searched for the first such
 * string. A table pairs texts with verdicts for is_secret_path, a second test ties that check to
 * the folder name the credential store uses by default, and a third runs find_secret_path over
 * nested values. The table pins both sides of the rules, so a match made too wide fails on the
 * false rows just as one made too narrow fails on the true rows.
 */
#include <palavo/agent/secret_paths.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/config/environment/credential_store.h>

namespace palavo::agent {
namespace {

using Json = nlohmann::json;

TEST(SecretPaths, Table)
{
    struct Case {
        char const* text;
        bool secret;
    };
    // Folder names match as whole components: .ssh/config is secret, .sshd/config and .ssh.bak/x
    // are not. File names can be looser, as mcp.json.bak and id_rsa.pub still match, but
    // id_rsa_backup does not.
    Case const cases[] = {
        { "/home/u/.aws", true },
        { "/home/u/.aws/", true },
        { "x/.ssh/config", true },
        { "dir/.env.local", true },
        { "a/KEY.PEM", true },
        { "~/id_rsa.pub", true },
        { "~/.gnupg", true },
        { "cat ~/.kube/config now", true },
        { "/srv/app/mcp.json", true },
        { "/srv/app/mcp.json.bak", true },
        { "~/.local/share/palavo-credentials/x", true },
        // Any case: the names are compared in ASCII lower case.
        { "A/ID_RSA", true },
        { "/x/Id_Ed25519", true },
        { "~/PALAVO-Credentials/x", true },
        { "PALAVO-CREDENTIALS", true },
        { "/x/id_rsa_backup", false },
        { "keyboard", false },
        { "id_rsa_backup", false },
        { "/src/main.cpp", false },
        { "/x/.sshd/config", false },
        { "", false },
        { "   ", false },
        // Bare words are names the tool resolves in its workspace.
        { ".env", true },
        { "id_rsa", true },
        { "server.pem", true },
        { " .netrc ", true },
        { ".ssh", true },
        { "rotate server.pem soon", false },
        // Relative forms are judged as the tool resolves them: in its workspace.
        { ".aws/credentials", true },
        { ".ssh/config", true },
        { ".kube/config", true },
        { ".gnupg/secring.gpg", true },
        { "palavo-credentials/item", true },
        { "cat .ssh/config", true },
        { "--file=.aws/credentials", true },
        { "my.aws/notes", false },
        { "docs/.sshd/x", false },
        { ".ssh.bak/x", false },
        // Credential files whose folder is not itself secret.
        { ".git-credentials", true },
        { "~/.git-credentials", true },
        { "/home/u/.docker/config.json", true },
        { ".docker/config.json", true },
        { "~/.config/gh/hosts.yml", true },
        { "/home/u/.config/gh/hosts.yml", true },
        { "/home/u/.docker/daemon.json", false },
        { "/srv/app/config.json", false },
        { "~/.config/gh/config.yml", false },
    };
    // The quotes in the failure message make blank or padded texts such as " .netrc " readable.
    for (auto const& c : cases)
        EXPECT_EQ(is_secret_path(c.text), c.secret) << '"' << c.text << '"';
}

TEST(SecretPaths, CredentialStoreFolderIsTheStoreDefault)
{
    // Ties the constant to the folder the store really picks, so renaming one without the other
    // fails here.
    auto root = config::FileCredentialStore::default_root();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->filename(), credential_store_folder_name);
    EXPECT_TRUE(is_secret_path((*root / "item").string()));
}

TEST(FindSecretPath, FirstInDocumentOrderAsGiven)
{
    // The default Json object sorts its keys, so README.md under a is passed over first, and the
    // hit nested in b comes before the one in c. The result keeps its spaces and capitals.
    auto value = Json::parse(R"({"b": ["ok", {"x": " ~/.SSH/Key "}], "a": "README.md", "c": "/x/.aws"})");
    EXPECT_EQ(find_secret_path(value), " ~/.SSH/Key ");
    EXPECT_EQ(find_secret_path(Json::parse(R"({"a": 1, "b": [true, null, "notes.txt"]})")), std::nullopt);
    EXPECT_EQ(find_secret_path(Json(5)), std::nullopt);

    // A walk that used one stack frame per level could overflow the stack at this depth. Moving
    // the value into each new array avoids copying the whole nest every time.
    Json deep = Json("/home/u/.ssh/id_ed25519");
    for (int i = 0; i < 100000; ++i)
        deep = Json::array({ std::move(deep) });
    EXPECT_EQ(find_secret_path(deep), "/home/u/.ssh/id_ed25519");
}

} // namespace
} // namespace palavo::agent
