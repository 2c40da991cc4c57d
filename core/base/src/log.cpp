#include <palavo/base/enum_names.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/thread.h>
#include <palavo/base/time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

namespace palavo::log {

namespace {

constexpr std::string_view level_names[] = { "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF" };

} // namespace

std::string_view level_name(Level level) { return enum_name(level_names, level, "?"); }

// Any case, and "warning" beside "warn".
std::optional<Level> parse_level(std::string_view text)
{
    if (iequals_ascii(text, "warning"))
        return Level::warn;
    return enum_named<Level>(level_names, text, iequals_ascii);
}

namespace {

bool valid_target(std::string_view target)
{
    if (target.empty())
        return false;
    return std::all_of(target.begin(), target.end(),
        [](char c) { return std::isalnum((unsigned char)c) || c == '_' || c == ':' || c == '-' || c == '.'; });
}

bool target_matches(std::string_view prefix, std::string_view target)
{
    if (!target.starts_with(prefix))
        return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

} // namespace

std::optional<Filter> Filter::parse(std::string_view expression)
{
    Filter filter;
    filter.m_expression = std::string(expression);
    std::string_view rest = expression;
    bool any = false;
    while (true) {
        auto comma = rest.find(',');
        auto part = trim(rest.substr(0, comma));
        if (!part.empty()) {
            any = true;
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                if (auto level = parse_level(part)) {
                    if (filter.m_default)
                        return std::nullopt;
                    filter.m_default = level;
                } else {
                    return std::nullopt;
                }
            } else {
                auto target = trim(part.substr(0, eq));
                auto level = parse_level(trim(part.substr(eq + 1)));
                if (!level || !valid_target(target))
                    return std::nullopt;
                filter.m_directives.push_back({ std::string(target), *level });
            }
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    if (!any)
        return std::nullopt;
    // Longest target first, so the most specific directive wins.
    std::stable_sort(filter.m_directives.begin(), filter.m_directives.end(),
        [](Directive const& a, Directive const& b) { return a.target.size() > b.target.size(); });
    return filter;
}

bool Filter::enabled(Level level, std::string_view target) const
{
    if (level == Level::off)
        return false;
    for (auto const& directive : m_directives) {
        if (target_matches(directive.target, target))
            return directive.level != Level::off && level >= directive.level;
    }
    if (m_default)
        return *m_default != Level::off && level >= *m_default;
    return false;
}

namespace {

struct Installation {
    Filter filter;
    std::vector<std::shared_ptr<Writer>> writers;
};

std::atomic<Installation*> g_installation { nullptr };
std::mutex g_install_mutex;

} // namespace

bool install(Filter filter, std::vector<std::shared_ptr<Writer>> writers)
{
    std::lock_guard lock(g_install_mutex);
    if (g_installation.load())
        return false;
    // Never freed: events may be emitted from any thread until the process ends.
    g_installation.store(new Installation { std::move(filter), std::move(writers) });
    return true;
}

bool installed() { return g_installation.load() != nullptr; }

bool enabled(Level level, std::string_view target)
{
    auto* installation = g_installation.load(std::memory_order_acquire);
    return installation && installation->filter.enabled(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message, std::size_t* level_begin, std::size_t* level_end)
{
    auto thread = current_thread_name().value_or("<unnamed>");
    auto stamp = format_rfc3339_us(std::chrono::system_clock::now());
    auto name = level_name(level);
    std::string line = stamp;
    line += ' ';
    if (name.size() < 5)
        line.append(5 - name.size(), ' ');
    if (level_begin)
        *level_begin = line.size();
    line += name;
    if (level_end)
        *level_end = line.size();
    line += fmt::format(" {} ThreadId({}) {}: {}", thread, current_thread_id(), target, message);
    return line;
}

std::string escaped(std::string_view text)
{
    auto needs_escape = [](std::string_view s, std::size_t i) -> std::size_t {
        auto c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return 1;
        // NEL (U+0085) and the line and paragraph separators (U+2028, U+2029).
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9f)
            return 2;
        if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80
            && (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9))
            return 3;
        return 0;
    };
    std::size_t i = 0;
    while (i < text.size() && needs_escape(text, i) == 0)
        ++i;
    if (i == text.size())
        return std::string(text);
    std::string out(text.substr(0, i));
    out.reserve(text.size() + 16);
    while (i < text.size()) {
        auto length = needs_escape(text, i);
        if (length == 0) {
            out.push_back(text[i++]);
            continue;
        }
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (length == 1)
            out += fmt::format("\\x{:02x}", c);
        else if (length == 2)
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
        else
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
        i += length;
    }
    return out;
}

void emit(Level level, std::string_view target, std::string_view message)
{
    emit_report(level, target, escaped(message));
}

void emit_report(Level level, std::string_view target, std::string_view message)
{
    auto* installation = g_installation.load(std::memory_order_acquire);
    if (!installation)
        return;
    std::size_t begin = 0, end = 0;
    auto line = format_line(level, target, message, &begin, &end);
    for (auto const& writer : installation->writers)
        writer->write(level, line, begin, end);
}

} // namespace palavo::log
