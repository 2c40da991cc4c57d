/*
 * Decides whether a text goes to the agent, is pasted, held, deferred or only archived, and names
 * the reason. resolve_delivery_route makes the choice from the facts in DeliveryRouteInput alone.
 * looks_executable and observe_paste_target work out facts of that kind: the first judges text
 * line by line from word lists and shell symbols, the second looks at the frontmost app. The
 * remaining functions turn a decision into a log line or a notice, and paste_hold_notice depends
 * on the exact reason strings chosen by the resolver.
 */
#include <palavo/controller/delivery_route.h>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/os/accessibility.h>
#include <palavo/os/selection.h>

#include <array>
#include <optional>
#include <fmt/format.h>
#include <vector>

namespace palavo::controller {

namespace {

constexpr std::string_view log_target = "palavo::delivery";

// One of these at the start of a line is enough, whatever follows and in upper or lower case. The
// size is written out, so it has to change together with the list.
constexpr std::array<std::string_view, 91> strong_commands = {
    "sudo", "su", "doas", "rm", "rmdir", "mv", "cp", "ln", "chmod", "chown", "chgrp", "dd", "mkfs", "diskutil", "launchctl",
    "killall", "pkill", "curl", "wget", "ssh", "scp", "sftp", "rsync", "git", "gh", "brew", "npm", "npx", "pnpm", "yarn",
    "bun", "deno", "node", "pip", "pip3", "pipx", "uv", "uvx", "python", "python3", "ruby", "perl", "cargo", "rustup",
    "rustc", "docker", "podman", "kubectl", "helm", "terraform", "bash", "sh", "zsh", "fish", "eval", "exec", "osascript",
    "xattr", "codesign", "spctl", "csrutil", "nvram", "sqlite3", "psql", "mysql", "systemctl", "apt", "apt-get", "dnf",
    "yum", "tmux", "zellij", "ls", "cd", "mkdir", "grep", "rg", "sed", "awk", "tar", "unzip", "crontab", "shred", "xargs",
    "nohup", "chsh", "pbcopy", "pbpaste", "ps", "du", "df",
};

// Also ordinary words: they need an argument that looks like one.
constexpr std::array<std::string_view, 36> ambiguous_commands = {
    "make", "find", "open", "kill", "cat", "echo", "export", "source", "set", "unset", "test", "touch", "top", "less",
    "more", "head", "tail", "sort", "cut", "date", "which", "man", "say", "type", "go", "defaults", "alias", "history",
    "clear", "exit", "time", "watch", "tee", "diff", "file", "who",
};

// The space belongs to each prefix, so "$5 each" is not taken for a prompt.
constexpr std::array<std::string_view, 4> prompt_prefixes = { "$ ", "% ", "\xe2\x9d\xaf ", "\xe2\x9e\x9c " };
// These count anywhere in a line, also inside a word or quotes.
constexpr std::array<std::string_view, 7> shell_constructs = { "$(", "${", "&&", "||", "<(", ">>", "2>&1" };

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Tells "open notes.txt" or "kill 123" from prose such as "open door". The argument must not be
// empty, since its first character is read; the callers pass words split at whitespace.
bool argument_looks_like_one(std::string_view arg)
{
    char const first = arg.front();
    if (first == '-' || first == '/' || first == '~' || first == '.' || first == '$' || first == '"' || first == '\'')
        return true;
    if (arg.find_first_of("=*/") != std::string_view::npos)
        return true;
    // Closing punctuation is removed before the search for a dot, so "door." at the end of a
    // sentence does not pass for a file name, while "notes.txt." still does.
    std::string_view trimmed = arg;
    while (!trimmed.empty() && std::string_view(".,!?:;").find(trimmed.back()) != std::string_view::npos)
        trimmed.remove_suffix(1);
    if (trimmed.find('.') != std::string_view::npos)
        return true;
    // What remains counts only if it is all digits, as in a process number. The untrimmed word is
    // tested, so "5." does not count.
    for (char c : arg)
        if (!is_ascii_digit(c))
            return false;
    return true;
}

// Each `>` is tried, with or without space after it. "x > /tmp/a" matches, while "a > b" does not,
// because the target must start like a path.
bool redirects_to_path(std::string_view line)
{
    for (std::size_t i = line.find('>'); i != std::string_view::npos; i = line.find('>', i + 1)) {
        std::size_t j = i + 1;
        while (j < line.size() && is_space(line[j]))
            ++j;
        if (j < line.size() && (line[j] == '/' || line[j] == '~' || line[j] == '.'))
            return true;
    }
    return false;
}

bool line_qualifies(std::string_view line)
{
    // A prompt settles the matter: any text after it counts, whether or not it starts with a known
    // command.
    for (auto prefix : prompt_prefixes)
        if (line.starts_with(prefix))
            return !trim(line.substr(prefix.size())).empty();
    auto const words = split_ascii_whitespace(line);
    if (starts_with_command(words))
        return true;
    for (auto construct : shell_constructs)
        if (line.find(construct) != std::string_view::npos)
            return true;
    if (has_shell_construct(line))
        return true;
    // A single pipe or semicolon also occurs in prose, so here a known command has to come right
    // after it.
    if (command_follows(line, '|') || command_follows(line, ';'))
        return true;
    return redirects_to_path(line);
}

} // namespace

std::string_view as_str(DeliveryIntent intent)
{
    switch (intent) {
    case DeliveryIntent::AgentVoice: return "agent_voice";
    case DeliveryIntent::OrientDictation: return "orient_dictation";
    case DeliveryIntent::OrientFormat: return "orient_format";
    case DeliveryIntent::NotesOnly: return "notes_only";
    case DeliveryIntent::OverlayToAgent: return "overlay_to_agent";
    case DeliveryIntent::OverlayInsert: return "overlay_insert";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new enumerator is not handled.
    return "orient_dictation";
}

std::string_view as_str(DeliveryRoute route)
{
    switch (route) {
    case DeliveryRoute::AgentComposer: return "agent_composer";
    case DeliveryRoute::ClipboardPaste: return "clipboard_paste";
    case DeliveryRoute::DeferredInsert: return "deferred_insert";
    case DeliveryRoute::ArchiveOnly: return "archive_only";
    case DeliveryRoute::ClipboardHold: return "clipboard_hold";
    }
    return "archive_only";
}

namespace {

// What stops any paste: into this app itself, into a secure field, or of
// text that looks executable into a terminal.
std::optional<DeliveryDecision> paste_refused(DeliveryRouteInput const& in)
{
    // Tested first, so a secure field inside this app is also reported as a paste into itself.
    // That case is deferred, while the two below are held and so get a notice from
    // paste_hold_notice.
    if (in.paste_into_self)
        return DeliveryDecision { "refuse_paste_into_self", DeliveryRoute::DeferredInsert };
    if (in.field == FocusedInputField::Secure)
        return DeliveryDecision { "hold_secure_field", DeliveryRoute::ClipboardHold };
    if (in.looks_executable && in.terminal)
        return DeliveryDecision { "hold_executable", DeliveryRoute::ClipboardHold };
    return std::nullopt;
}

} // namespace

// The first rule that matches wins, so the order is part of the behaviour. Missing text or speech
// comes before any intent, even an explicit one.
DeliveryDecision resolve_delivery_route(DeliveryIntent intent, DeliveryRouteInput const& in)
{
    using R = DeliveryRoute;
    if (!in.has_text || in.no_speech)
        return { "empty_or_no_speech", R::ArchiveOnly };
    switch (intent) {
    case DeliveryIntent::AgentVoice: return { "assistive_first_class", R::AgentComposer };
    case DeliveryIntent::NotesOnly: return { "notes_save_only", R::ArchiveOnly };
    case DeliveryIntent::OverlayToAgent: return { "explicit_to_agent", R::AgentComposer };
    // An explicit insert ignores the paste mode, the live session and whether a text field was
    // seen, but not the refusals.
    case DeliveryIntent::OverlayInsert:
        if (auto refused = paste_refused(in))
            return *refused;
        return { "explicit_insert", R::ClipboardPaste };
    case DeliveryIntent::OrientDictation:
    case DeliveryIntent::OrientFormat:
        break;
    }
    // From here on only the two dictation intents are left. These three cases archive the text
    // before the paste target is considered.
    if (in.paste_mode == config::PasteMode::Off)
        return { "paste_mode_off", R::ArchiveOnly };
    if (in.live_stream_session)
        return { "live_stream_session", R::ArchiveOnly };
    if (in.quality_commit_pending)
        return { "quality_commit_pending", R::ArchiveOnly };
    if (auto refused = paste_refused(in))
        return *refused;
    // Comfort pastes even where no text field was observed. It comes after the refusals, so a
    // secure field does not get this far.
    if (in.paste_mode == config::PasteMode::Comfort)
        return { "paste_comfort", R::ClipboardPaste };
    switch (in.field) {
    case FocusedInputField::Text: return { "paste_safe", R::ClipboardPaste };
    case FocusedInputField::NotText: return { "hold_no_text_field", R::ClipboardHold };
    // Secure was already turned away by paste_refused; it is listed to keep the switch complete.
    case FocusedInputField::Secure:
    case FocusedInputField::Unobserved: break;
    }
    return { "hold_field_unobserved", R::ClipboardHold };
}

// Gives one line such as "delivery_route: intent=notes_only route=archive_only
// reason=notes_save_only target=-", where the dash stands for no target.
std::string format_delivery_route_line(DeliveryIntent intent, DeliveryDecision const& decision, std::optional<std::string_view> target)
{
    return fmt::format("delivery_route: intent={} route={} reason={} target={}", as_str(intent), as_str(decision.route),
        decision.reason, target ? *target : std::string_view("-"));
}

bool word_in(std::span<std::string_view const> list, std::string_view word)
{
    for (auto candidate : list)
        if (iequals_ascii(candidate, word))
            return true;
    return false;
}

// The name before `=` may hold letters, digits and underscores but not start with a digit. "FOO=1"
// and "FOO=" pass; "=1", "1A=2" and "a-b=c" do not.
bool is_env_assignment(std::string_view word)
{
    auto const eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0 || is_ascii_digit(word.front()))
        return false;
    for (char c : word.substr(0, eq))
        if (!is_word_char(c))
            return false;
    return true;
}

// Leading assignments are skipped, so "FOO=1 git push" is judged by "git". An ambiguous word also
// needs a fitting argument: "make -j4" counts, while "make sense" and "make" alone do not.
bool starts_with_command(std::span<std::string_view const> words)
{
    std::size_t i = 0;
    while (i < words.size() && is_env_assignment(words[i]))
        ++i;
    if (i == words.size())
        return false;
    if (word_in(strong_commands, words[i]))
        return true;
    if (!word_in(ambiguous_commands, words[i]) || i + 1 == words.size())
        return false;
    return argument_looks_like_one(words[i + 1]);
}

// Checks the first word of each piece behind a separator; the text before the first one is left to
// starts_with_command. Ambiguous words need no argument here, so "x | sort" counts.
bool command_follows(std::string_view line, char separator)
{
    std::size_t pos = line.find(separator);
    while (pos != std::string_view::npos) {
        std::size_t const next = line.find(separator, pos + 1);
        auto const piece = line.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
        auto const words = split_ascii_whitespace(piece);
        // Two separators in a row leave an empty piece, which has no first word to read.
        if (!words.empty() && (word_in(strong_commands, words.front()) || word_in(ambiguous_commands, words.front())))
            return true;
        pos = next;
    }
    return false;
}

// Every backtick switches between outside and inside, and only the pieces inside are tested. In
// "run `git status`" the second piece counts. After an unclosed backtick the rest of the line is
// treated as inside.
bool has_shell_construct(std::string_view line)
{
    std::size_t start = 0;
    bool quoted = false;
    for (;;) {
        std::size_t const tick = line.find('`', start);
        auto const piece = line.substr(start, tick == std::string_view::npos ? std::string_view::npos : tick - start);
        if (quoted && starts_with_command(split_ascii_whitespace(piece)))
            return true;
        if (tick == std::string_view::npos)
            return false;
        quoted = !quoted;
        start = tick + 1;
    }
}

// One qualifying line is enough to mark the whole text.
bool looks_executable(std::string_view text)
{
    std::size_t start = 0;
    // Equality is allowed because a final newline puts `start` at the size; substr then gives an
    // empty line, which is passed over.
    while (start <= text.size()) {
        std::size_t const end = text.find('\n', start);
        auto const line = trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!line.empty() && line_qualifies(line))
            return true;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return false;
}

// The fallback name is used only if the frontmost app is unknown, blank or this app itself. The
// field then stays Unobserved, because the focus would not belong to the app named by the
// fallback.
PasteTarget observe_paste_target(os::Desktop& desktop, std::optional<std::string_view> fallback, FocusedFieldReader const& focused_field)
{
    auto const front = os::current_frontmost_app_name(desktop);
    if (front && !trim(*front).empty() && !os::is_palavo_app(*front))
        return { os::is_terminal_app(*front), focused_field ? focused_field() : FocusedInputField::Unobserved };
    return { fallback && os::is_terminal_app(*fallback), FocusedInputField::Unobserved };
}

// Only held pastes get a notice. The reasons are matched as text, so renaming one in the resolver
// without changing it here would lead to the general message at the end.
std::optional<std::string_view> paste_hold_notice(DeliveryDecision const& decision)
{
    if (decision.route != DeliveryRoute::ClipboardHold)
        return std::nullopt;
    if (decision.reason == "hold_executable")
        return "Held: this looks like a shell command. It is waiting in Deferred Paste.";
    if (decision.reason == "hold_secure_field")
        return "Held: a password field has focus. It is waiting in Deferred Paste.";
    if (decision.reason == "hold_no_text_field")
        return "Held: no text field had focus. It is waiting in Deferred Paste.";
    return "Held: Palavo could not confirm a text field. It is waiting in Deferred Paste.";
}

// The log gets a fixed text; the message itself goes only into the desktop notification.
void announce_paste_hold(os::Desktop& desktop, std::string_view message)
{
    log::info(log_target, "paste held in deferred buffer");
    desktop.notify("Palavo deferred the paste", message);
}

} // namespace palavo::controller
