#include "json_util.h"

#include <set>
#include <vector>

namespace palavo::llm::account {

namespace {
constexpr int max_depth = 64;
}

std::string scrub_parser_message(std::string_view what)
{
    auto cut = what.find("; last read:");
    if (cut != std::string_view::npos)
        what = what.substr(0, cut);
    return std::string(what);
}

Result<Json> parse_json_text(std::string_view text, Duplicates duplicates)
{
    struct TooDeep { };
    struct Repeated {
        std::string key;
    };
    std::vector<std::set<std::string>> keys;
    Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth > max_depth)
            throw TooDeep {};
        if (duplicates == Duplicates::allow)
            return true;
        switch (event) {
        case Json::parse_event_t::object_start:
            keys.emplace_back();
            break;
        case Json::parse_event_t::key:
            if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
                throw Repeated { parsed.get<std::string>() };
            break;
        case Json::parse_event_t::object_end:
            if (!keys.empty())
                keys.pop_back();
            break;
        default:
            break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), callback);
    } catch (Json::exception const& error) {
        return err(ErrorKind::corrupt, "{}", scrub_parser_message(error.what()));
    } catch (TooDeep const&) {
        return err(ErrorKind::corrupt, "JSON nesting exceeds {} levels", max_depth);
    } catch (Repeated const& repeated) {
        return err(ErrorKind::corrupt, "duplicate field `{}`", repeated.key);
    }
}

Result<std::optional<std::string>> optional_string(Json const& object, std::string_view key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::string>();
    if (!found->is_string())
        return err(ErrorKind::corrupt, "invalid type for `{}`: expected a string", key);
    return std::optional<std::string>(found->get<std::string>());
}

Result<std::string> required_string(Json const& object, std::string_view key)
{
    auto found = object.find(key);
    if (found == object.end())
        return err(ErrorKind::corrupt, "missing field `{}`", key);
    if (!found->is_string())
        return err(ErrorKind::corrupt, "invalid type for `{}`: expected a string", key);
    return found->get<std::string>();
}

Result<std::optional<std::int64_t>> optional_integer(Json const& object, std::string_view key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::int64_t>();
    if (found->is_number_integer())
        return std::optional<std::int64_t>(found->get<std::int64_t>());
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return err(ErrorKind::corrupt, "invalid value for `{}`: out of range", key);
        return std::optional<std::int64_t>(static_cast<std::int64_t>(value));
    }
    return err(ErrorKind::corrupt, "invalid type for `{}`: expected an integer", key);
}

} // namespace palavo::llm::account
