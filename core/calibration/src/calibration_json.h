// JSON forms of the calibration records. Laid out by a writer of their own so
// that floats come out as the shortest text that reads back to the same 32-bit
// value (the digest covers that text); read through a strict parser that
// refuses duplicate keys.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <palavo/base/json.h>

#include <palavo/calibration/calibration_file.h>

namespace palavo::calibration::json {

enum class Layout : bool { compact, indented };

// Shortest round-trip text of a 32-bit float; integral values keep ".0",
// magnitudes far from 1 use an exponent ("1e-7", "1.5e20"); non-finite is "null".
std::string format_f32(float value);

// The writer the described records are written through (see json_record.h).
class Writer {
public:
    explicit Writer(Layout layout)
        : m_layout(layout)
    {
    }
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view name);
    // Array elements: call before writing each element.
    void element() { separator(); }
    void string(std::string_view text);
    void unsigned_integer(std::uint64_t value);
    void float32(float value);
    void null() { m_out += "null"; }
    std::string take() { return std::move(m_out); }

private:
    void open(char bracket);
    void close(char bracket);
    void separator();
    void newline();

    Layout m_layout;
    std::string m_out;
    std::vector<bool> m_first;
};

void write_artifact(Writer& out, EnergyCalibrationArtifact const& artifact);

// Parses one document through the strict reader of base (a repeated key, text
// after the value, nesting or size past the bound are refused). Floats are
// read from their text as 32-bit values (and stored widened, exactly).
std::expected<palavo::json::Json, std::string> parse_strict(std::string_view bytes);

std::expected<EnergyCalibrationArtifact, std::string> read_artifact(palavo::json::Json const& value);

} // namespace palavo::calibration::json
