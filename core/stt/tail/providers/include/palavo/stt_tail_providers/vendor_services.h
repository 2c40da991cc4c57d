// What the remote tail provider needs from the language-model services: the
// model to name in an upload and the credential of a built-in speech vendor.
// Narrow on purpose, so that tests can answer both.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <palavo/base/error.h>
#include <palavo/speech/speech.h>
#include <palavo/stt_endpoints/stt_endpoint.h>

namespace palavo::stt {

class SpeechVendorServices {
public:
    virtual ~SpeechVendorServices() = default;

    // The model an upload names: none for the xAI API; else the explicit
    // model when given and not blank; else "gpt-4o-mini-transcribe" for the
    // OpenAI API and "mlx-community/whisper-large-v3-mlx" for any other host.
    virtual std::optional<std::string> stt_model(std::string_view endpoint,
        std::optional<std::string> explicit_model) const
        = 0;

    // The credential a built-in vendor's endpoint takes as a bearer token,
    // given the lane's configured key (possibly empty), or why there is none.
    virtual boost::asio::awaitable<Result<std::string>> resolve_vendor_auth(SpeechVendor vendor,
        std::string configured_key) const
        = 0;
};

// The services of cloud speech: its model rule, and its vendor credential (a
// signed-in account's token where the vendor takes one, else the configured
// key, else the vendor's account key in the credential bundle). `deps` reach
// the accounts and the credential bundle; the process's when default.
std::shared_ptr<SpeechVendorServices const> speech_vendor_services(llm::speech::SpeechDeps deps);
// The process's services: speech_vendor_services with the process's deps.
std::shared_ptr<SpeechVendorServices const> default_speech_vendor_services();

} // namespace palavo::stt
