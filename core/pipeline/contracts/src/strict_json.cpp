/*
 * Reads JSON in two passes: a SAX walk that looks for repeated keys, which an ordinary parse would
 * merge silently, then the parse that builds the value. The other helpers name a value's type for
 * error texts and turn a float into the double that prints with few digits.
 */
#include "strict_json.h"

#include <charconv>
#include <cmath>
#include <set>
#include <vector>

namespace palavo::pipeline::json_detail {

namespace {

// Walks the document and remembers the keys of every open object.
class DuplicateKeyCheck final : public nlohmann::json_sax<Json> {
public:
    std::string duplicate;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, string_t const&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override
    {
        m_keys.emplace_back();
        return true;
    }
    bool key(string_t& key) override
    {
        // Each open object has its own set, so `{"a":{"a":1}}` passes while `{"a":1,"a":2}` stops
        // here; returning false ends the walk.
        if (!m_keys.back().insert(key).second) {
            duplicate = key;
            return false;
        }
        return true;
    }
    bool end_object() override
    {
        m_keys.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }

private:
    std::vector<std::set<std::string>> m_keys;
};

} // namespace

Result<Json> parse_strict(std::string_view text)
{
    DuplicateKeyCheck check;
    // The final false drops the end-of-input check, so `{} x` passes this walk and is refused by
    // the full parse below.
    bool ok = Json::sax_parse(text, &check, nlohmann::detail::input_format_t::json, false);
    // Tested before syntax: `{"a":1,"a":2` reports the duplicate, because the walk stops at the
    // second key.
    if (!check.duplicate.empty())
        return err(ErrorKind::invalid_argument, "duplicate field `{}`", check.duplicate);
    auto value = Json::parse(text, nullptr, false);
    if (!ok || value.is_discarded())
        return err(ErrorKind::invalid_argument, "invalid JSON");
    return value;
}

std::string_view type_name(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    default: return "value";
    }
}

Json float_value(float value)
{
    // JSON has no NaN or infinity, so these become null.
    if (!std::isfinite(value))
        return nullptr;
    char buffer[64];
    // to_chars gives the shortest digits that identify the float; reading them as a double turns
    // 0.1f into 0.1.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    double widened = value;
    if (ec == std::errc {})
        std::from_chars(buffer, end, widened);
    return widened;
}

} // namespace palavo::pipeline::json_detail
