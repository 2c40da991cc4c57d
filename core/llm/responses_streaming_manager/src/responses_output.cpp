/*
 * Turns a decoded answer into plain text and reasoning. parse_responses_response builds typed
 * items from the JSON text, and extract_output_channels flattens such items into the two channels,
 * also for the payload of a completion event in a stream. Nothing here keeps state between calls.
 */
#include <palavo/llm_streaming/responses_output.h>

#include "json_read.h"

#include <palavo/base/text.h>

namespace palavo::llm {

std::optional<std::string_view> part_text(ResponsesContentPart const& part)
{
    // Both branches are lvalues, so this binds to the part itself and the returned view is valid
    // as long as the part is. A blank text is not replaced by the summary: text "  " with summary
    // "x" gives nullopt.
    auto const& source = part.text ? part.text : part.summary;
    if (!source)
        return std::nullopt;
    auto trimmed = trim(*source);
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

OutputChannels extract_output_channels(std::vector<ResponsesOutputItem> const& items)
{
    // Parts are joined exactly as delivered and the whole is trimmed once:
    // trimming each part would glue "Hello " and "world" into "Helloworld".
    std::string text;
    std::string reasoning;
    for (auto const& item : items) {
        if (!item.content)
            continue;
        bool const message = item.type == "message";
        bool const reasoning_item = item.type == "reasoning";
        for (auto const& part : *item.content) {
            auto const& raw = part.text ? part.text : part.summary;
            if (!raw)
                continue;
            if ((part.type == "output_text" || part.type == "text") && message)
                text += *raw;
            else if (part.type == "reasoning_summary_text" && (message || reasoning_item))
                reasoning += *raw;
        }
    }
    OutputChannels out;
    out.text = std::string(trim(text));
    auto trimmed_reasoning = trim(reasoning);
    if (!trimmed_reasoning.empty())
        out.reasoning = std::string(trimmed_reasoning);
    return out;
}

Result<ResponsesResponse> parse_responses_response(std::string_view json)
{
    auto value = json_read::parse(json);
    if (value.is_discarded() || !value.is_object())
        return err(ErrorKind::corrupt, "response is not a JSON object");
    auto output = value.find("output");
    // An empty array passes and gives an answer without items; only a missing or non-array value
    // is an error.
    if (output == value.end() || !output->is_array())
        return err(ErrorKind::corrupt, "missing field `output`");
    ResponsesResponse out;
    out.id = json_read::optional_string(value, "id");
    out.output = json_read::output_items(*output);
    return out;
}

} // namespace palavo::llm
