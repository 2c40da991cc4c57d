// Resolution of a configured model reference to the bundle directory the
// engine loads: the models directory, configured paths and the Hugging Face
// hub cache.
#include <palavo/models/catalog.h>

#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/whisper/bundle.h>

#include <algorithm>
#include <cctype>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::models {

namespace {

constexpr std::string_view log_target = "palavo::models";

// The error_code overload reports a failed lookup as false instead of throwing, so a path that
// cannot be examined counts as absent.
bool exists_no_error(fs::path const& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

// A symbolic link to a directory counts as a directory here, because is_directory follows links.
bool is_dir_no_error(fs::path const& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Keeps unset apart from blank: no value gives nullopt, while a value of two spaces gives an empty
// string. Callers therefore still have to test for empty.
std::optional<std::string> env_trimmed(std::string_view name)
{
    auto value = env_utf8(name);
    if (!value)
        return std::nullopt;
    return std::string(trim(*value));
}

// An empty HOME counts as unset. Otherwise joining ".cache" to it would give a path relative to
// the working directory.
std::optional<fs::path> home()
{
    if (auto value = env_utf8("HOME"); value && !value->empty())
        return fs::path(*value);
    return std::nullopt;
}

// A failed read yields the clock's epoch value instead of an exception, so one unreadable entry
// does not stop a scan of snapshots.
fs::file_time_type modified_or_epoch(fs::path const& path)
{
    std::error_code ec;
    auto time = fs::last_write_time(path, ec);
    return ec ? fs::file_time_type {} : time;
}

// One of the two names is enough. The check follows symbolic links, which matters in the hub
// cache, where snapshot files are usually links to stored blobs.
bool has_weight_file(fs::path const& dir)
{
    std::error_code ec;
    return fs::is_regular_file(dir / "weights.safetensors", ec) || fs::is_regular_file(dir / "model.safetensors", ec);
}

} // namespace

// A catalog test compares this text in full, so a change of wording has to be made there too.
std::string_view const runtime_model_unavailable_message
    = "Unquantized Whisper runtime model not available.\n"
      "No build embeds Whisper; set PALAVO_MODEL_PATH to a model bundle,\n"
      "configure LOCAL_MODEL, or warm the Hugging Face cache.\n"
      "\n"
      "Quantized q8 models are intentionally refused.\n"
      "\n"
      "Download with the library's palavo_download_whisper_model (a GUI shell's download),\n"
      "or make a test bundle with random weights: palavo-whisper-bundle-gen --out DIR --preset tiny-test";

// Keeps only whether validation succeeded and drops the validator's error. Code that has to
// explain a refusal must call the validator itself.
bool is_complete_whisper_model_dir(fs::path const& dir)
{
    return whisper::validate_whisper_model_bundle(dir).has_value();
}

// Looks exactly one level down: bundle files lying loose in the root do not count, and a missing
// root gives false.
bool models_root_contains_complete_whisper_model(fs::path const& dir)
{
    auto const entries = folder_entries(dir);
    return std::any_of(entries.begin(), entries.end(),
        [](fs::directory_entry const& entry) { return is_dir_no_error(entry.path()) && is_complete_whisper_model_dir(entry.path()); });
}

// With HOME=/home/u, "~/models" becomes /home/u/models. Dropping two characters removes the slash
// as well, since joining a path that starts with a slash would discard the home part. A lone "~",
// a "~name/..." form, or any text when HOME is unset comes back unchanged.
fs::path expand_home_path(std::string_view text)
{
    if (text.starts_with("~/"))
        if (auto dir = home())
            return *dir / text.substr(2);
    return fs::path(text);
}

// Has no failure result: when the path cannot be resolved, for instance because it does not exist,
// the caller gets its own path back and a warning is logged.
fs::path canonicalize_or_self(fs::path const& path)
{
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) {
        log::warn(log_target, "canonicalize failed for {} ({}); using non-canonical path", path.string(), ec.message());
        return path;
    }
    return canonical;
}

// Picks the models directory in a fixed order: the configured one, then the first candidate
// holding a complete bundle, then the folder under the home directory. The configured one only has
// to exist, so an empty directory is accepted and hides the later choices.
Result<ModelManager> ModelManager::create()
{
    if (auto configured = env_trimmed("PALAVO_MODELS_DIR")) {
        auto dir = expand_home_path(*configured);
        if (!configured->empty() && exists_no_error(dir))
            return ModelManager(dir);
    }
    std::error_code ec;
    // The link names the running executable whatever the working directory is. If it cannot be
    // read, creation fails here and the home folder is not tried.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return err(Error::from_errno("Failed to get executable path", ec.value()));
    if (!exe.has_parent_path())
        return err("Failed to get executable directory");
    auto const exe_dir = exe.parent_path();
    struct Candidate {
        fs::path path;
        std::string_view context;
    };
    // The first two entries hang off the executable, the third off the working directory. For
    // /opt/app/bin/tool they are /opt/app/Resources/models and /opt/models, then ../../models from
    // wherever the process runs.
    Candidate const candidates[] = {
        { exe_dir / "../Resources/models", "Failed to canonicalize bundled models path" },
        { exe_dir / "../../models", "Failed to canonicalize dev models path" },
        { fs::path("../../models"), "Failed to canonicalize local models path" },
    };
    for (auto const& candidate : candidates) {
        if (!models_root_contains_complete_whisper_model(candidate.path))
            continue;
        // Resolving now removes the ".." parts and fixes the relative candidate to an absolute
        // path, so a later change of working directory cannot move it.
        auto canonical = fs::canonical(candidate.path, ec);
        if (ec)
            return err(Error::from_errno(candidate.path.string(), ec.value()).context(std::string(candidate.context)));
        return ModelManager(canonical);
    }
    // This folder may not exist yet, which list_models treats as an empty list. Without HOME it
    // lies under the working directory.
    return ModelManager(home().value_or(fs::path(".")) / ".palavo/models");
}

Result<std::vector<std::string>> ModelManager::list_models() const
{
    std::vector<std::string> names;
    if (!exists_no_error(m_models_dir))
        return names;
    std::error_code ec;
    fs::directory_iterator it(m_models_dir, ec);
    if (ec)
        return err(Error::from_errno(m_models_dir.string(), ec.value()).context("Failed to read models directory"));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return err(
                Error::from_errno(m_models_dir.string(), ec.value()).context("Failed to read models directory entry"));
        auto const& path = it->path();
        auto name = path.filename().string();
        // A folder whose name is not valid UTF-8 is left out even if its bundle is complete.
        if (!is_valid_utf8(name))
            continue;
        if (is_dir_no_error(path) && is_complete_whisper_model_dir(path))
            names.push_back(std::move(name));
    }
    // A failed increment turns the iterator into the end iterator, which looks like a normal
    // finish. This check tells the two apart, so a partial list is not returned as a full one.
    if (ec)
        return err(Error::from_errno(m_models_dir.string(), ec.value()).context("Failed to read models directory entry"));
    // Directory iteration has no defined order, so sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// A relative name is always placed under the models directory, even if the working directory has
// an entry of that name. Joining an absolute path replaces the left side, so a missing absolute
// path also comes back as given.
fs::path ModelManager::get_model_path(std::string const& name) const
{
    fs::path path(name);
    if (path.is_absolute() && exists_no_error(path))
        return path;
    return m_models_dir / name;
}

// Unlike get_model_path, an existing relative path wins over the models directory: with ./mine
// present, "mine" gives its canonical path. The result is not checked to be a bundle, or even to
// exist; callers do that.
fs::path ModelManager::resolve_model_reference(std::string const& reference) const
{
    fs::path path(reference);
    if (!reference.empty() && exists_no_error(path))
        return canonicalize_or_self(path);
    return m_models_dir / reference;
}

std::vector<fs::path> cache_bases()
{
    std::vector<fs::path> bases;
    for (auto name : { "PALAVO_HF_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_HUB_CACHE" })
        if (auto value = env_utf8(name))
            bases.emplace_back(*value);
    // HF_HOME names the parent of the hub cache, so "hub" is appended, while the variables above
    // name the cache itself.
    if (auto value = env_utf8("HF_HOME"))
        bases.push_back(fs::path(*value) / "hub");
    if (auto dir = home()) {
        bases.push_back(*dir / ".cache" / "huggingface" / "hub");
        bases.push_back(*dir / ".palavo" / "embeddings");
        bases.push_back(*dir / ".palavo" / "embeddings" / "hub");
    }
    // Sorting brings equal paths together so that unique can drop them. It also means the bases
    // are searched in path order, not in the order the variables were read.
    std::sort(bases.begin(), bases.end());
    bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
    return bases;
}

// Turns folder names back into repository ids: "models--openai--whisper-small" loses its
// 8-character prefix and becomes "openai/whisper-small". A base that is missing or unreadable ends
// the loop quietly with whatever was collected.
std::vector<std::pair<std::string, fs::path>> hub_entries(fs::path const& base)
{
    std::vector<std::pair<std::string, fs::path>> entries;
    std::error_code ec;
    fs::directory_iterator it(base, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.starts_with("models--"))
            entries.emplace_back(replace_all(name.substr(8), "--", "/"), it->path());
    }
    return entries;
}

std::optional<fs::path> find_snapshot_in_base_matching(fs::path const& base, std::string_view repo,
    std::function<bool(fs::path const&)> const& test)
{
    auto entry = base / ("models--" + replace_all(std::string(repo), "/", "--"));
    // The exact folder name is tried first. Only if it is absent are the entries scanned for an id
    // that differs in ASCII case, and the first such entry is taken.
    if (!exists_no_error(entry)) {
        std::optional<fs::path> found;
        for (auto& [id, path] : hub_entries(base)) {
            if (iequals_ascii(id, repo)) {
                found = std::move(path);
                break;
            }
        }
        if (!found)
            return std::nullopt;
        entry = *found;
    }
    std::vector<std::pair<fs::file_time_type, fs::path>> snapshots;
    std::error_code ec;
    fs::directory_iterator it(entry / "snapshots", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (is_dir_no_error(it->path()))
            snapshots.emplace_back(modified_or_epoch(it->path()), it->path());
    // Newest first; equal times: the smaller path first.
    std::sort(snapshots.begin(), snapshots.end(), [](auto const& a, auto const& b) {
        if (a.first != b.first)
            return a.first > b.first;
        return a.second < b.second;
    });
    // Because the list is sorted before testing, the test runs only until the newest acceptable
    // snapshot is found.
    for (auto const& [time, path] : snapshots)
        if (test(path))
            return path;
    return std::nullopt;
}

// Accepts a repository id, known by its slash, or the default model id, which is mapped to its
// repository. Any other bare name gives nullopt without touching the cache.
std::optional<fs::path> hf_snapshot_for_model(std::string_view reference)
{
    auto trimmed = trim(reference);
    std::string repo;
    if (trimmed.find('/') != std::string_view::npos)
        repo = std::string(trimmed);
    else if (trimmed == default_model_id)
        repo = std::string(default_model_repo);
    else
        return std::nullopt;
    // The cheap file checks come first, so full validation runs only on folders that have the
    // expected files.
    auto const complete = [](fs::path const& dir) {
        std::error_code ec;
        for (auto name : { "config.json", "tokenizer.json", "mel_filters.npz" })
            if (!fs::exists(dir / name, ec))
                return false;
        return has_weight_file(dir) && is_complete_whisper_model_dir(dir);
    };
    // The first base with a complete snapshot wins, even if a later base holds a newer one.
    for (auto const& base : cache_bases())
        if (auto found = find_snapshot_in_base_matching(base, repo, complete))
            return found;
    return std::nullopt;
}

// Asks only for a weight file, not a complete bundle, so its answer can differ from
// hf_snapshot_for_model. Ties differ too: of "aaa" and "bbb" with equal times this picks "bbb",
// the other search tries "aaa" first.
std::optional<fs::path> whisper_cache_snapshots(fs::path const& hub_entry)
{
    std::optional<std::pair<fs::file_time_type, fs::path>> best;
    std::error_code ec;
    fs::directory_iterator it(hub_entry / "snapshots", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto const& path = it->path();
        if (!is_dir_no_error(path) || !has_weight_file(path))
            continue;
        auto time = modified_or_epoch(path);
        // The latest time wins; equal times: the greater path.
        if (!best || time > best->first || (time == best->first && path > best->second))
            best.emplace(time, path);
    }
    if (!best)
        return std::nullopt;
    return best->second;
}

// Tries PALAVO_MODEL_PATH, then the reference, then the default model. Each step is decided by
// bundle completeness, and a step that fails passes on to the next, so a reference that cannot be
// resolved may yield the default model rather than an error.
Result<fs::path> resolve_runtime_whisper_model_path(std::optional<std::string_view> reference)
{
    if (auto configured = env_trimmed("PALAVO_MODEL_PATH"); configured && !configured->empty()) {
        fs::path path(*configured);
        if (is_complete_whisper_model_dir(path))
            return canonicalize_or_self(path);
    }
    // Created only after the environment path was tried, so a complete PALAVO_MODEL_PATH works
    // even when no models directory can be determined.
    auto manager = TRY(ModelManager::create());
    if (reference) {
        auto trimmed = std::string(trim(*reference));
        if (!trimmed.empty()) {
            auto path = manager.resolve_model_reference(trimmed);
            if (is_complete_whisper_model_dir(path))
                return path;
            if (auto snapshot = hf_snapshot_for_model(trimmed))
                return *snapshot;
        }
    }
    auto default_dir = manager.models_dir() / default_model_id;
    if (is_complete_whisper_model_dir(default_dir))
        return default_dir;
    if (auto snapshot = hf_snapshot_for_model(default_model_id))
        return *snapshot;
    // The message is passed as an argument, so its text is not read as a format string.
    return err(ErrorKind::not_found, "{}", runtime_model_unavailable_message);
}

} // namespace palavo::models
