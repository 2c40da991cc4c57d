/*
 * Exercises model lookup, the option list, status and model folder management against real folders
 * and environment variables. Most tests build a temporary tree, copy whole or partial bundles into
 * it, and compare the paths or texts that come back. Tests that copy bundles start with
 * PALAVO_REQUIRE_MEL_FILTERS. Since the code under test reads the environment and disk on each
 * call, a test can change either between two calls and expect a new answer.
 */
#include <palavo/models/catalog.h>

#include "models_fixture.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace palavo::models {
namespace {

using ::testing::HasSubstr;
using namespace test;

// Call this after the folder has been filled: creating files in a directory updates its
// modification time and would undo the age set here.
void set_age(fs::path const& dir, std::chrono::hours age)
{
    fs::last_write_time(dir, fs::file_time_type::clock::now() - age);
}

TEST(ModelCatalog, AConfiguredModelsDirectoryIsUsedEvenWhenEmpty)
{
    IsolatedModels env;
    auto manager = ModelManager::create();
    ASSERT_TRUE(manager) << manager.error().to_string();
    EXPECT_EQ(manager->models_dir(), env.models);
    EXPECT_TRUE(manager->list_models().value().empty());

    // A configured directory that does not exist is passed over.
    pt::ScopedEnv missing("PALAVO_MODELS_DIR", (env.root / "nowhere").string());
    // The second call reads the variable again. Only inequality is checked, because the directory
    // chosen instead depends on what lies around the test executable and on HOME.
    manager = ModelManager::create();
    ASSERT_TRUE(manager);
    EXPECT_NE(manager->models_dir(), env.root / "nowhere");
}

// Sets up a conflict between age and completeness, the two things that decide which snapshot is
// used.
TEST(ModelCatalog, AnIncompleteNewerSnapshotLosesToAnOlderCompleteOne)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    IsolatedModels env;
    auto older = env.snapshot("openai/whisper-small", "aaa-old");
    auto newer = env.snapshot("openai/whisper-small", "bbb-new");
    copy_bundle(older);
    // Leaves out tokenizer.json and mel_filters.npz, so this snapshot has weights but fails the
    // completeness check.
    copy_bundle(newer, { "config.json", "weights.safetensors" });
    // The ages of 48 hours and 1 hour make the order certain; two folders written moments apart
    // could otherwise have nearly equal times.
    set_age(older, std::chrono::hours(48));
    set_age(newer, std::chrono::hours(1));

    EXPECT_EQ(hf_snapshot_for_model("openai/whisper-small"), older);
    // The spaces are trimmed first. The folder name built from the mixed-case id then has no exact
    // match on a case-sensitive file system, so the scan of hub entries has to find it.
    EXPECT_EQ(hf_snapshot_for_model(" OpenAI/Whisper-Small "), older) << "the repository matches ignoring case";
    EXPECT_EQ(resolve_runtime_whisper_model_path("openai/whisper-small").value(), older);
    // Only a repository id or the default name is looked up in the cache.
    EXPECT_EQ(hf_snapshot_for_model("whisper-small"), std::nullopt);
    // The catalog offers the newest snapshot that has weights, usable or not.
    EXPECT_EQ(whisper_cache_snapshots(env.hub / "models--openai--whisper-small"), newer);

    // Without a complete snapshot the reference falls back to the default model.
    fs::remove_all(older);
    // The incomplete snapshot is still there, but neither it nor the models directory offers a
    // complete bundle, so resolution ends in an error.
    EXPECT_FALSE(resolve_runtime_whisper_model_path("openai/whisper-small"));
    copy_bundle(env.models / "whisper-large-v3-turbo");
    // The same call now succeeds with a different model than the one asked for, since a complete
    // default bundle exists.
    EXPECT_EQ(resolve_runtime_whisper_model_path("openai/whisper-small").value(),
        env.models / "whisper-large-v3-turbo");
}

// The folder is built up step by step, so each check differs from the one before by a single
// addition.
TEST(ModelCatalog, AModelsRootCountsOnlyWithACompleteBundleInAFolder)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    IsolatedModels env;
    auto const root = env.root / "bundled";
    EXPECT_FALSE(models_root_contains_complete_whisper_model(root)) << "a missing root";
    // Puts the bundle files directly in the root. They stay there for the later checks, which
    // shows that they neither count nor get in the way.
    copy_bundle(root);
    EXPECT_FALSE(models_root_contains_complete_whisper_model(root)) << "bundle files loose in the root";
    copy_bundle(root / "incomplete", { "config.json", "weights.safetensors" });
    EXPECT_FALSE(models_root_contains_complete_whisper_model(root)) << "only an incomplete bundle";
    copy_bundle(root / "whisper-small");
    EXPECT_TRUE(models_root_contains_complete_whisper_model(root));
    // A root that is a plain file gives false instead of an error or an exception.
    EXPECT_FALSE(models_root_contains_complete_whisper_model(root / "whisper-small" / "config.json")) << "a file";
}

// With no reference and nothing on disk, each lookup step falls through to the final error.
// Comparing the whole string also proves that to_string adds no prefix or context.
TEST(ModelCatalog, NothingFoundGivesTheWholeMessage)
{
    IsolatedModels env;
    auto resolved = resolve_runtime_whisper_model_path(std::nullopt);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().to_string(),
        "Unquantized Whisper runtime model not available.\n"
        "No build embeds Whisper; set PALAVO_MODEL_PATH to a model bundle,\n"
        "configure LOCAL_MODEL, or warm the Hugging Face cache.\n"
        "\n"
        "Quantized q8 models are intentionally refused.\n"
        "\n"
        "Download with the library's palavo_download_whisper_model (a GUI shell's download),\n"
        "or make a test bundle with random weights: palavo-whisper-bundle-gen --out DIR --preset tiny-test");
}

// Three complete bundles exist at once, so each result shows which step won rather than which
// bundle happened to be there.
TEST(ModelCatalog, ResolutionOrder)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    IsolatedModels env;
    copy_bundle(env.models / "whisper-large-v3-turbo");
    copy_bundle(env.models / "mine");
    copy_bundle(env.root / "elsewhere");
    EXPECT_EQ(resolve_runtime_whisper_model_path(std::nullopt).value(), env.models / "whisper-large-v3-turbo");
    EXPECT_EQ(resolve_runtime_whisper_model_path(" mine ").value(), env.models / "mine");
    // An existing path given as reference is returned in canonical form, so the expected value
    // must be too; the temporary folder may itself lie behind a link. Names found under the models
    // directory are joined without resolving, hence the plain paths above.
    EXPECT_EQ(resolve_runtime_whisper_model_path((env.root / "elsewhere").string()).value(),
        fs::canonical(env.root / "elsewhere"));
    // An incomplete PALAVO_MODEL_PATH is passed over; a complete one wins.
    pt::ScopedEnv incomplete("PALAVO_MODEL_PATH", env.home.string());
    EXPECT_EQ(resolve_runtime_whisper_model_path(" mine ").value(), env.models / "mine");
    // Replaces the value set just above while both objects are alive. The added spaces check that
    // the variable is trimmed before use.
    pt::ScopedEnv complete("PALAVO_MODEL_PATH", " " + (env.root / "elsewhere").string() + " ");
    EXPECT_EQ(resolve_runtime_whisper_model_path(" mine ").value(), fs::canonical(env.root / "elsewhere"));
}

// Mixes usable, broken and unrelated folders from the models directory and the cache to pin down
// which are listed, in what order and under which source.
TEST(ModelCatalog, OptionsListEachBundleOnceWithItsFirstSource)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    IsolatedModels env;
    copy_bundle(env.models / "whisper-large-v3-turbo");
    copy_bundle(env.models / "whisper-broken", { "config.json" });
    copy_bundle(env.models / "custom", { "config.json" }); // mentions n_mels
    // A folder with a config.json that is not about a speech model; it must not appear among the
    // options.
    fs::create_directories(env.models / "notes");
    pt::write_file(env.models / "notes" / "config.json", "{\"kind\": \"notebook\"}");
    copy_bundle(env.snapshot("mlx-community/whisper-tiny", "r1"));
    // A complete bundle in the cache that the expected list nevertheless leaves out, so being
    // usable is not enough to be offered from there.
    copy_bundle(env.snapshot("someone/other-model", "r1"));
    // The same bundle again as PALAVO_MODEL_PATH: listed once, as models_dir.
    pt::ScopedEnv model_path("PALAVO_MODEL_PATH", (env.models / "whisper-large-v3-turbo").string());

    auto options = whisper_model_options(std::nullopt);
    std::vector<std::string> ids;
    for (auto const& option : options)
        ids.push_back(option.id);
    // ElementsAre fixes both order and content: the active model, the other usable one, then the
    // two unusable ones. An extra entry such as "notes" would fail it. The indexes used below rely
    // on this order.
    EXPECT_THAT(ids, ::testing::ElementsAre("whisper-large-v3-turbo", "mlx-community/whisper-tiny", "custom",
                         "whisper-broken"));
    auto const& active = options.at(0);
    EXPECT_EQ(active.source, "models_dir");
    EXPECT_TRUE(active.active);
    EXPECT_TRUE(active.usable);
    EXPECT_EQ(active.label, "Large v3 Turbo \u00b7 FP16");
    EXPECT_EQ(active.reason, std::nullopt);
    auto const& cached = options.at(1);
    EXPECT_EQ(cached.source, "hf_cache");
    EXPECT_FALSE(cached.active);
    EXPECT_EQ(cached.label, "Tiny \u00b7 FP16");
    auto const& broken = options.at(3);
    EXPECT_FALSE(broken.usable);
    ASSERT_TRUE(broken.reason);
    EXPECT_FALSE(broken.reason->empty());
    EXPECT_EQ(broken.reason->find(':'), std::string::npos);
    EXPECT_EQ(broken.label, "Broken");
}

// Labels are computed from the id and the usable flag alone, so this test needs no folders or
// bundles.
TEST(ModelCatalog, OptionLabels)
{
    struct Case {
        std::string_view id;
        bool usable;
        std::string_view label;
    };
    // The owner and a leading "whisper-" are dropped, and the parts split at "-" or "_" are
    // capitalized. "v3" keeps its small letter because a digit follows, while "vx" becomes "Vx".
    // In "distil-whisper-v2" the word is not at the start and stays. When nothing would remain, as
    // with "whisper-" or "a/--", the whole id is shown. Usable models get the FP16 suffix.
    Case const cases[] = {
        { "mlx-community/whisper-large-v3-turbo", true, "Large v3 Turbo \u00b7 FP16" },
        { "whisper-small_en", false, "Small En" },
        { "distil-whisper-v2", false, "Distil Whisper v2" },
        { "openai/whisper-base-2024", false, "Base 2024" },
        { "whisper-vx", false, "Vx" },
        { "whisper-", false, "whisper-" },
        { "a/--", true, "a/-- \u00b7 FP16" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(whisper_option_label(c.id, c.usable), c.label) << c.id;
}

// Checks status before and after the default bundle appears, using the same environment for both
// calls.
TEST(ModelCatalog, StatusOfTheDefaultModel)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    IsolatedModels env;
    auto status = whisper_model_status();
    EXPECT_FALSE(status.available);
    EXPECT_EQ(status.path, std::nullopt);
    EXPECT_EQ(status.models_dir, env.models.string());

    auto const dir = env.models / "whisper-large-v3-turbo";
    copy_bundle(dir);
    // The leftover is written beside a complete bundle before the status call. Asking for the
    // status is expected to delete it, so the query has an effect on disk.
    pt::write_file(dir / "tokenizer.json.partial", "stale");
    status = whisper_model_status();
    EXPECT_TRUE(status.available);
    EXPECT_FALSE(status.embedded);
    EXPECT_EQ(status.path, dir.string());
    EXPECT_FALSE(fs::exists(dir / "tokenizer.json.partial")) << "stale partial files of a complete bundle go";

    pt::ScopedEnv under_home("PALAVO_MODELS_DIR", (env.home / ".palavo/models").string());
    fs::create_directories(env.home / ".palavo/models");
    // A models directory under the home folder is shown with "~", whereas the first status above
    // gave the full path of a directory outside it.
    EXPECT_EQ(whisper_model_status().models_dir, "~/.palavo/models");
}

// The cases run from names rejected outright, through a missing entry and a plain file, to the
// active model and real removals. Order matters: the link has to be removed while its target still
// exists.
TEST(ModelDirectories, RemovalRefusesNamesOutsideAndTheActiveModel)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    pt::TempDir data;
    auto const models = data / "models";
    copy_bundle(models / "real");
    fs::create_directory_symlink(models / "real", models / "link");
    pt::write_file(models / "file", "x");
    // These include parent steps, nested paths, an absolute path and the empty name. Each must
    // fail with the same message, before the question of whether the entry exists comes up.
    for (std::string_view name : { "../x", "a/b", "", ".", "..", "/etc" }) {
        auto removed = remove_model_directory(data.path(), name, std::nullopt);
        ASSERT_FALSE(removed) << name;
        EXPECT_EQ(removed.error().message(), "model name must identify one directory") << name;
    }
    auto missing = remove_model_directory(data.path(), "gone", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message(), HasSubstr("is missing"));
    EXPECT_EQ(remove_model_directory(data.path(), "file", std::nullopt).error().message(), "model is not a directory");

    // The entry is called "link" but the active path is "real", so the refusal must come from
    // comparing the resolved folders, not the names.
    auto active = remove_model_directory(data.path(), "link", models / "real");
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error().message(), "the active model cannot be removed");
    EXPECT_TRUE(fs::exists(models / "link"));

    // Not active: the link goes and its target stays.
    ASSERT_TRUE(remove_model_directory(data.path(), "link", std::nullopt));
    // symlink_status looks at the link itself. A plain exists call follows links and would also
    // report false for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(models / "link")));
    EXPECT_TRUE(fs::exists(models / "real" / "config.json"));
    ASSERT_TRUE(remove_model_directory(data.path(), "real", std::nullopt));
    EXPECT_FALSE(fs::exists(models / "real"));
}

// Covers one folder of each kind: active, usable copy, broken, and two empty ones whose names lead
// to different checks.
TEST(ModelDirectories, ListingWithStatusesSizesAndSharedTokenizers)
{
    PALAVO_REQUIRE_MEL_FILTERS();
    pt::TempDir data;
    auto const models = data / "models";
    EXPECT_TRUE(inspect_model_directories(data.path(), std::nullopt).value().empty()) << "no models directory";
    copy_bundle(models / "b-copy");
    copy_bundle(models / "a-active");
    copy_bundle(models / "c-broken", { "config.json" });
    fs::create_directories(models / "csm-1b");
    fs::create_directories(models / "moshiko-q8");
    pt::write_file(models / "stray.txt", "not a model");

    auto rows = inspect_model_directories(data.path(), models / "a-active");
    ASSERT_TRUE(rows) << rows.error().to_string();
    // Five folders give five rows and the stray file gives none. ASSERT stops the test here if the
    // count is wrong, before rows are read by index.
    ASSERT_EQ(rows->size(), 5u);
    auto const& active = rows->at(0);
    EXPECT_EQ(active.name, "a-active");
    EXPECT_EQ(active.status, "active");
    EXPECT_EQ(active.detail, "Selected by the runtime");
    EXPECT_GT(active.bytes_on_disk, 0u);
    auto const& copy = rows->at(1);
    EXPECT_EQ(copy.status, "usable");
    EXPECT_EQ(copy.detail, "Runtime loader accepts this bundle");
    // Both bundles come from the same source and so share a tokenizer, and each row names the
    // other. The broken folder received only config.json, so it has no partner.
    EXPECT_EQ(copy.duplicate_tokenizer_with, "a-active");
    EXPECT_EQ(active.duplicate_tokenizer_with, "b-copy");
    auto const& broken = rows->at(2);
    EXPECT_EQ(broken.status, "broken");
    EXPECT_EQ(broken.duplicate_tokenizer_with, std::nullopt);
    EXPECT_EQ(rows->at(3).name, "csm-1b");
    // Both remaining folders are empty, yet the details differ: the name decides which kind of
    // model is expected and so what is reported missing.
    EXPECT_EQ(rows->at(3).detail, "Mimi codec weights are missing");
    EXPECT_EQ(rows->at(4).name, "moshiko-q8");
    EXPECT_THAT(rows->at(4).detail, HasSubstr("Moshi model not found at: "));
}

} // namespace
} // namespace palavo::models
