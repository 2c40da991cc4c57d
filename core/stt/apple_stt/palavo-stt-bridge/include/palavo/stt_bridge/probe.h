// Locale matching, the "probe" and "request_auth" commands and the permission
// gate in front of the classic recogniser.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <palavo/stt_bridge/bridge.h>

namespace palavo::stt_bridge {

// "pl_PL" and " pl-pl" both give "pl-pl".
std::string locale_key(std::string_view identifier);
// The first locale with the same key, else the first with the same language.
std::optional<std::string> best_available_locale(std::string_view requested, std::vector<std::string> const& available);
bool contains_locale(std::vector<std::string> const& locales, std::string_view locale);
// PALAVO_APPLE_DICTATION_TRANSCRIBER is 1, true, yes or on (trimmed, any case).
bool dictation_transcriber_enabled();

BridgeResponse probe(BridgeContext& context, std::string const& locale, bool allow_download);
BridgeResponse probe_speech_transcriber(BridgeContext& context, std::string const& match, bool allow_download);
std::optional<BridgeResponse> probe_dictation_transcriber_if_armed(BridgeContext& context, std::string const& locale, bool allow_download);
BridgeResponse probe_dictation_transcriber(BridgeContext& context, std::string const& match, bool allow_download);
BridgeResponse probe_sf_speech(BridgeContext& context, std::string const& locale);
BridgeResponse request_speech_authorization_response(BridgeContext& context);

// Passes when Speech Recognition is authorised (asking when undetermined).
BridgeResult<void> ensure_speech_authorized_for_sf_speech(BridgeContext& context);
// The authorised, available SFSpeechRecognizer for `locale` that recognises on
// the device, or why there is none.
BridgeResult<std::unique_ptr<ClassicRecognizer>> on_device_sf_speech_recognizer(BridgeContext& context, std::string const& locale);

std::string current_auth_text(BridgeContext& context);

} // namespace palavo::stt_bridge
