/*
 * Serialises word evidence into one JSON object, converting each word in input order and letting
 * the caller's style decide how the result is dumped.
 */
#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/acoustic_ledger/word_trials.h>

namespace palavo::ledger {

std::string to_json(WordEvidenceInput const& value, JsonStyle style)
{
    json::Json object = json::Json::object();
    // An absent optional still writes its key, with a default-constructed Json as the value, so
    // the set of keys is the same for every input.
    object["producer_request"] = value.producer_request ? json::to_value(*value.producer_request) : json::Json();
    object["observation"] = json::to_value(value.observation);
    json::Json words = json::Json::array();
    for (auto const& word : value.words)
        words.push_back(json::to_value(word));
    object["words"] = std::move(words);
    object["backend"] = value.backend ? json::Json(*value.backend) : json::Json();
    object["finality"] = value.finality;
    object["timing"] = value.timing;
    object["trial"] = value.trial ? json::to_value(*value.trial) : json::Json();
    return json::dump(object, style);
}

} // namespace palavo::ledger
