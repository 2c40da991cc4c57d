// The model picker's catalog, the default model's status, the listing of the
// models directory and the removal of one model directory.
#include <palavo/models/catalog.h>
#include <palavo/models/download.h>

#include <palavo/base/code_points.h>
#include <palavo/base/env.h>
#include <palavo/base/fd.h>
#include <palavo/base/file_digest.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/whisper/bundle.h>

#include <palavo/conversation/moshi_config.h>

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::models {

namespace {

// Counted in code points rather than bytes, so a cut reason does not end in the middle of a
// multi-byte character.
constexpr std::size_t reason_limit = 160;

bool contains_ignore_case(std::string_view text, std::string_view needle)
{
    return ascii_lower(text).find(ascii_lower(needle)) != std::string::npos;
}

// Looks at the entry itself without following it, so a link counts even when it dangles or points
// at a file. Plain files, such as the download lock kept beside the models, are skipped.
bool is_dir_or_link(fs::path const& path)
{
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    return !ec && (fs::is_directory(status) || fs::is_symlink(status));
}

// Turns a validation error into one short line for the picker. A mention of "quantized" at any
// depth of the chain wins over the top message, because the outer context may hide that cause.
std::string unusable_reason(Error const& error)
{
    for (auto const& message : error.chain())
        if (message.find("quantized") != std::string::npos)
            return "Quantized weights are not supported by the local engine";
    // Keeps the top message up to its first colon, so "bad config: missing field" becomes "bad
    // config". Without a colon find gives npos and the whole message stays.
    std::string_view top = error.message();
    top = top.substr(0, top.find(':'));
    auto reason = std::string(code_point_prefix(trim(top), reason_limit));
    return reason.empty() ? std::string("invalid Whisper model bundle") : reason;
}

// An incomplete models-directory entry is offered only when it looks like Whisper.
bool looks_like_whisper(fs::path const& dir, std::string const& name)
{
    if (contains_ignore_case(name, "whisper"))
        return true;
    // Read when the name alone does not settle it. A missing, unreadable or oversized config
    // counts as not Whisper, which keeps unrelated directories out of the picker.
    auto config = whisper::read_bounded_metadata_file(dir / "config.json", whisper::config_read_limit, "config.json");
    if (!config)
        return false;
    return config->find("\"n_mels\"") != std::string::npos || contains_ignore_case(*config, "whisper");
}

// Collects picker rows and drops repeats. Both active and the keys in seen are canonical paths, so
// one directory reached through a link and directly yields one row. The first push of a directory
// wins, which makes the order of the caller's pushes decide the id and source shown.
struct OptionBuilder {
    std::optional<fs::path> active;
    std::set<fs::path> seen;
    std::vector<WhisperModelOption> options;

    void push(std::string id, fs::path const& path, std::string_view source)
    {
        auto canonical = canonicalize_or_self(path);
        if (!seen.insert(canonical).second)
            return;
        // A bundle that fails validation is still listed, with usable false and a reason, so the
        // picker can explain why it cannot be chosen.
        auto validation = whisper::validate_whisper_model_bundle(canonical);
        WhisperModelOption option;
        option.usable = validation.has_value();
        if (!validation)
            option.reason = unusable_reason(validation.error());
        option.active = active && canonical == *active;
        // The label must be built before the next statement moves id away.
        option.label = whisper_option_label(id, option.usable);
        option.id = std::move(id);
        option.path = canonical.string();
        option.source = std::string(source);
        options.push_back(std::move(option));
    }
};

// Links are refused by O_NOFOLLOW, and O_NONBLOCK keeps the open from hanging on a FIFO until the
// regular-file check can reject it.
Result<std::string> hash_file(fs::path const& path)
{
    auto fd = TRY(open_file(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    TRY(require_regular_file(fd.get(), path.string()));
    return sha256_hex_of_fd(fd.get(), path.string(), 1 << 20);
}

// Matches exact message texts, so rewording them where they are raised would turn a "refused" row
// into a "broken" one in inspect_model_directories.
bool chain_marks_quantized(Error const& error)
{
    for (auto const& message : error.chain())
        if (message == "quantized Whisper config is unsupported"
            || message.starts_with("quantized Whisper companion tensor refused:"))
            return true;
    return false;
}

// Picks the check by directory name. The two q8 names are validated through a config rooted at
// models_dir, not at entry, and names without a case of their own are treated as Whisper bundles.
Result<void> validate_entry(fs::path const& models_dir, fs::path const& entry, std::string const& name)
{
    if (name == "moshiko-q8" || name == "moshika-q8") {
        // The engine's own file layout, rooted at this models directory.
        auto const config = name == "moshiko-q8" ? conversation::MoshiConfig::defaults_in(models_dir)
                                                 : conversation::MoshiConfig::moshika_in(models_dir);
        return config.validate();
    }
    // The presence of the codec file is the whole test here; its content is not read. A failed
    // lookup also reads as missing.
    if (name == "csm-1b") {
        std::error_code ec;
        if (!fs::exists(entry / "mimi.safetensors", ec))
            return err(ErrorKind::not_found, "Mimi codec weights are missing");
        return {};
    }
    return whisper::validate_whisper_model_bundle(entry);
}

} // namespace

// Builds the display name from the last path part of the id. For "org/whisper-large-v3_turbo" the
// tail is "large-v3_turbo", the words are large, v3 and turbo, and the label is "Large v3 Turbo",
// with the FP16 suffix added when usable.
std::string whisper_option_label(std::string_view id, bool usable)
{
    std::string_view tail = id;
    if (auto slash = tail.rfind('/'); slash != std::string_view::npos)
        tail = tail.substr(slash + 1);
    if (tail.starts_with("whisper-"))
        tail = tail.substr(8);
    std::vector<std::string> words;
    std::string current;
    for (char c : tail) {
        // Doubled or leading separators produce no empty word, which the word[0] access below
        // relies on.
        if (c == '-' || c == '_') {
            if (!current.empty())
                words.push_back(std::exchange(current, {}));
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        words.push_back(std::move(current));
    auto const all_digits = [](std::string_view w) {
        return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return std::isdigit((unsigned char)c); });
    };
    std::string label;
    for (auto& word : words) {
        // Numbers and version marks keep their case: "3" and "v3" stay as they are, while "v"
        // alone becomes "V" and "v3x" becomes "V3x".
        bool const keep = all_digits(word) || (word.size() > 1 && word[0] == 'v' && all_digits(word.substr(1)));
        if (!keep)
            word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        if (!label.empty())
            label += ' ';
        label += word;
    }
    // An id such as "whisper-" leaves no words once the prefix is cut, so the full id is shown
    // instead of a blank label.
    if (label.empty())
        label = std::string(id);
    if (usable)
        label += " \u00b7 FP16";
    return label;
}

// Gathers candidates from the models directory, the hub caches, the configured reference and the
// environment, in that order. Since OptionBuilder keeps the first sighting, a directory found by
// several routes is credited to the earliest. When no active model resolves, no row is marked
// active.
std::vector<WhisperModelOption> whisper_model_options(std::optional<std::string_view> reference)
{
    OptionBuilder builder;
    if (auto active = resolve_runtime_whisper_model_path(reference))
        builder.active = canonicalize_or_self(*active);

    // Without a manager the models directory and the configured reference are skipped, but cache
    // and environment entries are still offered.
    auto manager = ModelManager::create();
    if (manager) {
        std::vector<fs::path> entries;
        std::error_code ec;
        fs::directory_iterator it(manager->models_dir(), ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec))
            if (is_dir_or_link(it->path()))
                entries.push_back(it->path());
        // Directory order is unspecified. Sorting makes it predictable which name survives when
        // two entries lead to the same directory.
        std::sort(entries.begin(), entries.end());
        for (auto const& entry : entries) {
            auto name = entry.filename().string();
            if (is_complete_whisper_model_dir(entry) || looks_like_whisper(entry, name))
                builder.push(name, entry, "models_dir");
        }
    }

    // Bases are searched in the order given, and a repo name met in an earlier base hides the same
    // name in later ones.
    std::set<std::string> seen_repos;
    for (auto const& base : cache_bases()) {
        auto repos = hub_entries(base);
        std::erase_if(repos, [](auto const& entry) { return !contains_ignore_case(entry.first, "whisper"); });
        std::sort(repos.begin(), repos.end());
        for (auto const& [repo, entry] : repos) {
            if (seen_repos.contains(repo))
                continue;
            seen_repos.insert(repo);
            if (auto snapshot = whisper_cache_snapshots(entry))
                builder.push(repo, *snapshot, "hf_cache");
        }
    }

    // A reference that does not resolve to an existing directory adds no row. The environment path
    // below has no such test, so a wrong value there appears as an unusable row with its reason.
    if (reference && manager) {
        auto trimmed = std::string(trim(*reference));
        if (!trimmed.empty()) {
            auto resolved = manager->resolve_model_reference(trimmed);
            std::error_code ec;
            if (fs::is_directory(resolved, ec))
                builder.push(std::string(*reference), resolved, "configured_path");
        }
    }
    if (auto raw = env_utf8("PALAVO_MODEL_PATH")) {
        auto trimmed = trim(*raw);
        if (!trimmed.empty())
            builder.push(*raw, expand_home_path(trimmed), "env_override");
    }

    auto options = std::move(builder.options);
    // Active first, then usable, then by id. The stable sort leaves rows with equal ids in the
    // order the sources were searched.
    std::stable_sort(options.begin(), options.end(), [](WhisperModelOption const& a, WhisperModelOption const& b) {
        if (a.active != b.active)
            return a.active;
        if (a.usable != b.usable)
            return a.usable;
        return a.id < b.id;
    });
    return options;
}

WhisperModelStatus whisper_model_status()
{
    WhisperModelStatus status;
    auto manager = ModelManager::create();
    if (manager) {
        auto const dir = manager->models_dir() / default_model_id;
        // Leftover partials are cleared once the directory is complete. In an incomplete one they
        // may belong to a download that is still writing.
        if (is_complete_whisper_model_dir(dir))
            remove_partial_files(dir);
    }
    if (auto path = resolve_runtime_whisper_model_path(std::nullopt))
        status.path = path->string();
    if (manager) {
        auto const& dir = manager->models_dir();
        auto home = env_utf8("HOME");
        // With a home of /home/u, /home/u/.palavo/models is shown as ~/.palavo/models. For
        // /srv/models the relative form starts with "..", so the full path is shown.
        auto relative = home && !home->empty() ? dir.lexically_relative(fs::path(*home)) : fs::path();
        if (!relative.empty() && *relative.begin() != "..")
            status.models_dir = "~/" + relative.string();
        else
            status.models_dir = dir.string();
    } else {
        status.models_dir = "~/.palavo/models";
    }
    status.embedded = false; // no build of this system embeds a model
    status.available = status.path.has_value() || status.embedded;
    return status;
}

// Recursive allocated size, including the directories' own blocks. lstat means a link counts for
// itself and not for its target, which also keeps link cycles from recursing.
Result<std::uint64_t> disk_bytes(fs::path const& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno_error(fmt::format("stat {}", path.string()), errno);
    // st_blocks counts 512-byte units whatever the filesystem's block size, so 8 blocks are 4096
    // bytes. Sparse files count for what they occupy, not for their length.
    std::uint64_t total = std::uint64_t(st.st_blocks) * 512u;
    if (!S_ISDIR(st.st_mode))
        return total;
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec)
        return err(Error::from_errno(fmt::format("read {}", path.string()), ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return err(Error::from_errno(fmt::format("read {}", path.string()), ec.value()));
        total += TRY(disk_bytes(it->path()));
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be looked for here; otherwise a partial total would pass as complete.
    if (ec)
        return err(Error::from_errno(fmt::format("read {}", path.string()), ec.value()));
    return total;
}

// Builds one row per directory or link under data_dir/models. A missing models directory gives an
// empty list; other read errors fail the call, as does a size that cannot be measured.
Result<std::vector<ModelDirectoryInfo>> inspect_model_directories(fs::path const& data_dir,
    std::optional<fs::path> const& active)
{
    auto const models_dir = data_dir / "models";
    std::vector<ModelDirectoryInfo> rows;
    std::error_code ec;
    fs::directory_iterator it(models_dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory)
            return rows;
        return err(Error::from_errno(fmt::format("read {}", models_dir.string()), ec.value()));
    }
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return err(Error::from_errno(fmt::format("read {}", models_dir.string()), ec.value()));
        if (is_dir_or_link(it->path()))
            entries.push_back(it->path());
    }
    if (ec)
        return err(Error::from_errno(fmt::format("read {}", models_dir.string()), ec.value()));
    std::sort(entries.begin(), entries.end());

    // An active path that cannot be resolved leaves this empty, and then no row is marked active.
    std::optional<fs::path> active_canonical;
    if (active) {
        auto c = fs::canonical(*active, ec);
        if (!ec)
            active_canonical = c;
    }
    // row is an index into rows, so rows must keep its order until the duplicate pass is done.
    struct Tokenizer {
        std::size_t row;
        std::uint64_t size;
        std::string digest;
    };
    std::vector<Tokenizer> tokenizers;
    for (auto const& entry : entries) {
        ModelDirectoryInfo row;
        row.name = entry.filename().string();
        auto const canonical = fs::canonical(entry, ec);
        bool const is_active = !ec && active_canonical && canonical == *active_canonical;
        auto validation = validate_entry(models_dir, entry, row.name);
        if (is_active) {
            row.status = "active";
            row.detail = "Selected by the runtime";
        } else if (!validation) {
            row.status = chain_marks_quantized(validation.error()) ? "refused" : "broken";
            row.detail = validation.error().to_string();
        } else {
            row.status = "usable";
            row.detail = "Runtime loader accepts this bundle";
        }
        // Linked directories are not searched for tokenizers, so a link and its target in the same
        // listing are not reported as duplicates of each other.
        if (fs::is_directory(fs::symlink_status(entry, ec))) {
            fs::directory_iterator files(entry, ec);
            for (; !ec && files != fs::directory_iterator(); files.increment(ec)) {
                auto const& file = files->path();
                if (!file.filename().string().starts_with("tokenizer") || !fs::is_regular_file(fs::symlink_status(file, ec)))
                    continue;
                auto digest = hash_file(file);
                std::error_code size_ec;
                auto size = fs::file_size(file, size_ec);
                // rows.size() is the index this entry's row gets when it is pushed further down. A
                // file that cannot be hashed or sized is left out of the comparison without
                // failing the listing.
                if (digest && !size_ec)
                    tokenizers.push_back({ rows.size(), size, std::move(*digest) });
            }
        }
        row.bytes_on_disk = TRY(disk_bytes(entry));
        rows.push_back(std::move(row));
    }
    // Compares each pair once and names both sides. A row holds one name and later pairs overwrite
    // it: with rows 0, 1 and 2 identical, 0 and 1 end up naming 2, and 2 names 1.
    for (std::size_t i = 0; i < tokenizers.size(); ++i)
        for (std::size_t j = i + 1; j < tokenizers.size(); ++j) {
            auto const& a = tokenizers[i];
            auto const& b = tokenizers[j];
            if (a.row == b.row || a.size != b.size || a.digest != b.digest)
                continue;
            rows[a.row].duplicate_tokenizer_with = rows[b.row].name;
            rows[b.row].duplicate_tokenizer_with = rows[a.row].name;
        }
    // Sorting has to come after the duplicate pass, because the tokenizer records refer to rows by
    // position.
    std::sort(rows.begin(), rows.end(), [](auto const& a, auto const& b) { return a.name < b.name; });
    return rows;
}

Result<void> remove_model_directory(fs::path const& data_dir, std::string_view name,
    std::optional<fs::path> const& active)
{
    // The name must be a single path component, or the join below could leave the models
    // directory. An embedded NUL would cut the path short in the C calls.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos
        || name.find('\0') != std::string_view::npos)
        return err(ErrorKind::invalid_argument, "model name must identify one directory");
    auto const path = data_dir / "models" / std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return err(Error::from_errno(fmt::format("stat {}", path.string()), errno)
                .context(fmt::format("model directory {} is missing", path.string())));
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
        return err(ErrorKind::invalid_argument, "model is not a directory");
    // Compares resolved paths, so a link that leads to the active model is refused too. A path
    // that does not resolve, such as a dangling link, cannot match and goes on to removal.
    if (active) {
        std::error_code a_ec, p_ec;
        auto a = fs::canonical(*active, a_ec);
        auto p = fs::canonical(path, p_ec);
        if (!a_ec && !p_ec && a == p)
            return err(ErrorKind::invalid_argument, "the active model cannot be removed");
    }
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) {
        // The link goes; what it points at stays.
        if (::unlink(path.c_str()) != 0)
            return errno_error(fmt::format("remove {}", path.string()), errno);
        return {};
    }
    // remove_all deletes links found inside the tree without touching their targets.
    fs::remove_all(path, ec);
    if (ec)
        return err(Error::from_errno(fmt::format("remove {}", path.string()), ec.value()));
    return {};
}

} // namespace palavo::models
