#include "calibration_json.h"

#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include <palavo/base/json.h>

namespace palavo::calibration::json {

using nlohmann::json;

std::string format_f32(float value)
{
    if (!std::isfinite(value))
        return "null";
    if (value == 0.0f)
        return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, std::size_t(end - buffer));
    std::string out;
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    // text is "d[.ddd]e±XX": collect the digits and the decimal exponent.
    auto e_at = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_at))
        if (c != '.')
            digits += c;
    int exponent = 0;
    std::string_view exp_text = text.substr(e_at + 1);
    if (!exp_text.empty() && exp_text.front() == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    int const length = int(digits.size());
    int const k = exponent - (length - 1); // value = digits * 10^k
    int const point = length + k;          // digits before the decimal point
    if (k >= 0 && point <= 13) {
        out += digits;
        out.append(std::size_t(k), '0');
        out += ".0";
    } else if (point > 0 && point <= 13) {
        out += digits.substr(0, std::size_t(point));
        out += '.';
        out += digits.substr(std::size_t(point));
    } else if (point > -6 && point <= 0) {
        out += "0.";
        out.append(std::size_t(-point), '0');
        out += digits;
    } else {
        out += digits.front();
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", point - 1);
    }
    return out;
}

void Writer::newline()
{
    if (m_layout == Layout::compact)
        return;
    m_out += '\n';
    m_out.append(m_first.size() * 2, ' ');
}

void Writer::open(char bracket)
{
    m_out += bracket;
    m_first.push_back(true);
}

void Writer::close(char bracket)
{
    bool empty = m_first.back();
    m_first.pop_back();
    if (!empty)
        newline();
    m_out += bracket;
}

void Writer::separator()
{
    if (!m_first.back())
        m_out += ',';
    m_first.back() = false;
    newline();
}

void Writer::key(std::string_view name)
{
    separator();
    string(name);
    m_out += m_layout == Layout::compact ? ":" : ": ";
}

void Writer::string(std::string_view text)
{
    m_out += '"';
    for (char c : text) {
        switch (c) {
        case '"': m_out += "\\\""; break;
        case '\\': m_out += "\\\\"; break;
        case '\b': m_out += "\\b"; break;
        case '\f': m_out += "\\f"; break;
        case '\n': m_out += "\\n"; break;
        case '\r': m_out += "\\r"; break;
        case '\t': m_out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                m_out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
            else
                m_out += c;
        }
    }
    m_out += '"';
}

void Writer::unsigned_integer(std::uint64_t value) { m_out += fmt::format("{}", value); }

void Writer::float32(float value) { m_out += format_f32(value); }

namespace {

void write_profile(Writer& out, EnergyCalibrationProfile const& p)
{
    out.begin_object();
    out.key("version");
    out.string(p.version);
    out.key("measured_at_unix_ms");
    out.unsigned_integer(p.measured_at_unix_ms);

    out.key("capture_path");
    out.begin_object();
    out.key("device_name");
    out.string(p.capture_path.device_name);
    out.key("sample_rate");
    out.unsigned_integer(p.capture_path.sample_rate);
    out.key("channels");
    out.unsigned_integer(p.capture_path.channels);
    out.end_object();

    out.key("measurement");
    out.begin_object();
    out.key("source");
    out.string(p.measurement.source);
    out.key("sample_count");
    out.unsigned_integer(p.measurement.sample_count);
    out.key("active_speech_samples");
    out.unsigned_integer(p.measurement.active_speech_samples);
    out.key("active_speech_median_dbfs");
    out.float32(p.measurement.active_speech_median_dbfs);
    out.key("noise_floor_dbfs");
    if (p.measurement.noise_floor_dbfs)
        out.float32(*p.measurement.noise_floor_dbfs);
    else
        out.null();
    out.key("peak_dbfs");
    out.float32(p.measurement.peak_dbfs);
    out.end_object();

    out.key("derivation");
    out.begin_object();
    out.key("rule");
    out.string(p.derivation.rule);
    out.key("activity_margin_db");
    out.float32(p.derivation.activity_margin_db);
    out.key("min_region_ms");
    out.unsigned_integer(p.derivation.min_region_ms);
    out.key("min_valley_ms");
    out.unsigned_integer(p.derivation.min_valley_ms);
    out.end_object();

    out.key("floors");
    out.begin_object();
    out.key("existence_threshold_dbfs");
    out.float32(p.floors.existence_threshold_dbfs);
    out.end_object();

    out.key("validity");
    out.begin_object();
    out.key("policy");
    out.string(p.validity.policy);
    out.key("max_age_ms");
    out.unsigned_integer(p.validity.max_age_ms);
    out.key("capture_path_fingerprint");
    out.string(p.validity.capture_path_fingerprint);
    out.end_object();

    out.end_object();
}

// Builds a DOM from SAX events so that duplicate keys and raw float texts can be seen.
class StrictBuilder final : public nlohmann::json_sax<json> {
public:
    json root;
    std::string error;

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, string_t const& text) override
    {
        float narrow = 0.0f;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), narrow);
        if (ec != std::errc() || end != text.data() + text.size())
            narrow = float(value);
        return put(double(narrow));
    }
    bool string(string_t& value) override { return put(value); }
    bool binary(binary_t&) override
    {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& name) override
    {
        if (!m_keys.back().insert(name).second) {
            error = fmt::format("duplicate field `{}`", name);
            return false;
        }
        m_pending_key = name;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& ex) override
    {
        error = ex.what();
        return false;
    }

private:
    json* place(json value)
    {
        if (m_stack.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *m_stack.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[m_pending_key];
        slot = std::move(value);
        return &slot;
    }
    bool put(json value)
    {
        place(std::move(value));
        return true;
    }
    bool open(json value)
    {
        m_stack.push_back(place(std::move(value)));
        m_keys.emplace_back();
        return true;
    }
    bool close()
    {
        m_stack.pop_back();
        m_keys.pop_back();
        return true;
    }

    std::vector<json*> m_stack;
    std::vector<std::set<std::string>> m_keys;
    std::string m_pending_key;
};

using Reason = std::unexpected<std::string>;

std::expected<json const*, std::string> field(json const& object, char const* name)
{
    if (!object.is_object())
        return Reason("invalid type: expected an object");
    auto it = object.find(name);
    if (it == object.end())
        return Reason(fmt::format("missing field `{}`", name));
    return &*it;
}

#define FIELD(object, name) ({ auto _f = field(object, name); if (!_f) return Reason(std::move(_f).error()); *_f.value(); })

std::expected<std::uint64_t, std::string> as_u64(json const& value, char const* name, std::uint64_t max = UINT64_MAX)
{
    if (!value.is_number_unsigned())
        return Reason(fmt::format("invalid type for `{}`: expected an unsigned integer", name));
    auto number = value.get<std::uint64_t>();
    if (number > max)
        return Reason(fmt::format("`{}` out of range: {}", name, number));
    return number;
}

std::expected<float, std::string> as_f32(json const& value, char const* name)
{
    if (!value.is_number())
        return Reason(fmt::format("invalid type for `{}`: expected a number", name));
    auto number = palavo::json::narrow_f32(value.get<double>(), name);
    if (!number)
        return Reason(number.error().message());
    return *number;
}

std::expected<std::string, std::string> as_string(json const& value, char const* name)
{
    if (!value.is_string())
        return Reason(fmt::format("invalid type for `{}`: expected a string", name));
    return value.get<std::string>();
}

#define GET(expr) ({ auto _g = (expr); if (!_g) return Reason(std::move(_g).error()); std::move(_g).value(); })

std::expected<EnergyCalibrationProfile, std::string> read_profile(json const& value)
{
    EnergyCalibrationProfile p;
    if (!value.is_object())
        return Reason("invalid type for profile: expected an object");
    p.version = GET(as_string(FIELD(value, "version"), "version"));
    p.measured_at_unix_ms = GET(as_u64(FIELD(value, "measured_at_unix_ms"), "measured_at_unix_ms"));

    json const& path = FIELD(value, "capture_path");
    p.capture_path.device_name = GET(as_string(FIELD(path, "device_name"), "device_name"));
    p.capture_path.sample_rate = std::uint32_t(GET(as_u64(FIELD(path, "sample_rate"), "sample_rate", UINT32_MAX)));
    p.capture_path.channels = std::uint16_t(GET(as_u64(FIELD(path, "channels"), "channels", UINT16_MAX)));

    json const& m = FIELD(value, "measurement");
    p.measurement.source = GET(as_string(FIELD(m, "source"), "source"));
    p.measurement.sample_count = GET(as_u64(FIELD(m, "sample_count"), "sample_count"));
    p.measurement.active_speech_samples = GET(as_u64(FIELD(m, "active_speech_samples"), "active_speech_samples"));
    p.measurement.active_speech_median_dbfs = GET(as_f32(FIELD(m, "active_speech_median_dbfs"), "active_speech_median_dbfs"));
    if (auto noise = m.find("noise_floor_dbfs"); noise != m.end() && !noise->is_null())
        p.measurement.noise_floor_dbfs = GET(as_f32(*noise, "noise_floor_dbfs"));
    p.measurement.peak_dbfs = GET(as_f32(FIELD(m, "peak_dbfs"), "peak_dbfs"));

    json const& d = FIELD(value, "derivation");
    p.derivation.rule = GET(as_string(FIELD(d, "rule"), "rule"));
    p.derivation.activity_margin_db = GET(as_f32(FIELD(d, "activity_margin_db"), "activity_margin_db"));
    p.derivation.min_region_ms = std::uint32_t(GET(as_u64(FIELD(d, "min_region_ms"), "min_region_ms", UINT32_MAX)));
    p.derivation.min_valley_ms = std::uint32_t(GET(as_u64(FIELD(d, "min_valley_ms"), "min_valley_ms", UINT32_MAX)));

    json const& f = FIELD(value, "floors");
    p.floors.existence_threshold_dbfs = GET(as_f32(FIELD(f, "existence_threshold_dbfs"), "existence_threshold_dbfs"));

    json const& v = FIELD(value, "validity");
    p.validity.policy = GET(as_string(FIELD(v, "policy"), "policy"));
    p.validity.max_age_ms = GET(as_u64(FIELD(v, "max_age_ms"), "max_age_ms"));
    p.validity.capture_path_fingerprint = GET(as_string(FIELD(v, "capture_path_fingerprint"), "capture_path_fingerprint"));
    return p;
}

} // namespace

void write_artifact(Writer& out, EnergyCalibrationArtifact const& artifact)
{
    out.begin_object();
    out.key("schema");
    out.string(artifact.schema);
    out.key("updated_at_unix_ms");
    out.unsigned_integer(artifact.updated_at_unix_ms);
    out.key("profiles");
    out.begin_array();
    for (auto const& profile : artifact.profiles) {
        out.element();
        write_profile(out, profile);
    }
    out.end_array();
    out.key("digest");
    out.string(artifact.digest);
    out.end_object();
}

std::expected<json, std::string> parse_strict(std::string_view bytes)
{
    StrictBuilder builder;
    bool ok = false;
    try {
        ok = json::sax_parse(bytes.begin(), bytes.end(), &builder);
    } catch (std::exception const& ex) {
        return Reason(ex.what());
    }
    if (!ok)
        return Reason(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    return std::move(builder.root);
}

std::expected<EnergyCalibrationArtifact, std::string> read_artifact(json const& value)
{
    EnergyCalibrationArtifact artifact;
    if (!value.is_object())
        return Reason("invalid type: expected an object");
    artifact.schema = GET(as_string(FIELD(value, "schema"), "schema"));
    artifact.updated_at_unix_ms = GET(as_u64(FIELD(value, "updated_at_unix_ms"), "updated_at_unix_ms"));
    json const& profiles = FIELD(value, "profiles");
    if (!profiles.is_array())
        return Reason("invalid type for `profiles`: expected an array");
    for (json const& profile : profiles)
        artifact.profiles.push_back(GET(read_profile(profile)));
    artifact.digest = GET(as_string(FIELD(value, "digest"), "digest"));
    return artifact;
}

} // namespace palavo::calibration::json
