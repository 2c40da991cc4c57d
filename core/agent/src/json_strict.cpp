/*
 * Parses one JSON text into a value while following the parser's events, so that a key repeated
 * within one object, or containers nested past the bound, end the parse at once. Such refusals and
 * the library's own errors both come back as `corrupt`.
 */
#include "json_strict.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace palavo::agent::detail {

namespace {

struct Refusal {
    std::string message;
};

} // namespace

Result<nlohmann::json> parse_json_strict(std::string_view text, std::size_t max_depth)
{
    using Json = nlohmann::json;
    // One frame per open container: the keys seen so far for an object.
    std::vector<std::optional<std::set<std::string>>> frames;
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            // Checked before the push: with a bound of 64 the 64th open container is accepted and
            // the 65th refused.
            if (frames.size() >= max_depth)
                throw Refusal { fmt::format("JSON nesting exceeds {} levels", max_depth) };
            if (event == Json::parse_event_t::object_start)
                frames.emplace_back(std::set<std::string>());
            else
                frames.emplace_back();
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            frames.pop_back();
            break;
        case Json::parse_event_t::key: {
            auto const& key = parsed.get_ref<std::string const&>();
            // Keys occur only directly inside an object, so the top frame holds a set here; an
            // equal key in a nested or sibling object lands in another frame.
            if (!frames.back()->insert(key).second)
                throw Refusal { fmt::format("duplicate key \"{}\"", key) };
            break;
        }
        case Json::parse_event_t::value:
            break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), callback);
    } catch (Refusal const& refusal) {
        return err(ErrorKind::corrupt, "{}", refusal.message);
    } catch (Json::exception const& error) {
        return err(ErrorKind::corrupt, "{}", error.what());
    }
}

} // namespace palavo::agent::detail
