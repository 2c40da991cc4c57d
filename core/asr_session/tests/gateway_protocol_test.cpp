/*
 * Checks the parts of the gateway client that need no socket, by comparing exact strings and
 * values. An endpoint and a credential become a GatewayConnection, a session config becomes
 * outgoing message text or a vendor URL, and incoming text goes through TovascoReceiveState, which
 * answers with an event, with nothing, or with an error. That state numbers events, utterances and
 * revisions across calls, so the order of adapt calls within a test decides the expected ids. Wire
 * texts are compared whole, so key order and spacing count as part of the protocol.
 */
#include <palavo/asr_session/cloud/gateway.h>

#include <palavo/testing/enum_names.h>

#include <gtest/gtest.h>

#include "cloud/gateway_internal.h"
#include "upgrade_statuses.h"

namespace palavo::asr_session {
namespace {

TEST(GatewayConnection, EndpointRules)
{
    struct Case {
        std::string_view endpoint;
        std::string_view credential;
        bool accepted;
    };
    Case const cases[] = {
        { "ws://localhost:8080/live", "", true },
        { "ws://127.0.0.1:8080/live", "", true },
        { "ws://[::1]:8080/live", "", true },
        { "ws://gw.example.com/live", "key-1234", false },
        { "ws://127.0.0.2/live", "", false },
        { "wss://gw.example.com/live", "key-1234", true },
        { "wss://gw.example.com/live", "  ", false },          // needs a key, blank
        { "wss://gw.example.com/live", "bad\nkey", false },    // no header value
        { "wss://user:pw@gw.example.com/live", "key-1234", false },
        { "wss://user@localhost/live", "", false },
        { "https://gw.example.com/live", "key-1234", false },
        { "not a url", "key", false },
        { "wss://api.x.ai/v1/stt", "", true },                 // a vendor's credential comes later
    };
    // The endpoint is printed on failure because several rows differ in the credential alone and
    // the loop has no index.
    for (auto const& c : cases)
        EXPECT_EQ(GatewayConnection::make(c.endpoint, c.credential).has_value(), c.accepted) << c.endpoint;
    // The table sees just accepted or refused; this pins the code a refused endpoint carries.
    EXPECT_EQ(GatewayConnection::make("ws://gw.example.com/live", "k").error(), AsrSessionError::protocol);
}

TEST(GatewayConnection, CredentialIsTrimmedAndModeFollowsTheHost)
{
    // Both arguments have outer blanks. Untrimmed, the key would go into a header value with them,
    // and the endpoint would not compare equal below.
    auto remote = GatewayConnection::make(" wss://gw.example.com/live ", " secret-key ");
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->credential(), "secret-key");
    EXPECT_EQ(remote->endpoint(), "wss://gw.example.com/live");
    EXPECT_EQ(remote->auth_mode(), stt::SttAuthMode::ApiKeyHeader);
    // The mode is not passed in: a loopback host without a key gives None, while the remote
    // gateway above gives the key header.
    EXPECT_EQ(GatewayConnection::make("ws://localhost/x", "")->auth_mode(), stt::SttAuthMode::None);
}

TEST(GatewayMessages, ExactWireTexts)
{
    GatewaySessionConfig config = GatewaySessionConfig::from_input({ "s1", "pl", 16000 });
    // The session id s1 does not appear in the set message; language and rate come from the
    // config.
    EXPECT_EQ(gateway_set_message(config),
        R"({"encoding":"pcm16","include_timestamps":true,"language":"pl","sample_rate":16000,"type":"set","vad":false,"vocabulary":"programming"})");
    config.language.reset();
    // Without a language the message still says pl, so the key is never missing from the set
    // message. The vendor URL below behaves differently and drops the parameter.
    EXPECT_NE(gateway_set_message(config).find(R"("language":"pl")"), std::string::npos);
    config.language = "x\"y";
    // A quote inside the value has to be escaped, otherwise it would end the JSON string early and
    // break the message.
    EXPECT_NE(gateway_set_message(config).find(R"("language":"x\"y")"), std::string::npos);
    // The length is given so that the string is built from exactly four bytes. Base64 turns 01 02
    // 03 into AQID and the lone 04 into BA==. The rate is the argument 48000, not the 16000 of the
    // config above.
    EXPECT_EQ(gateway_chunk_message(std::string("\x01\x02\x03\x04", 4), 48000),
        R"({"audio_base64":"AQIDBA==","encoding":"pcm16","sample_rate":48000,"type":"chunk"})");
    EXPECT_EQ(gateway_flush_message("pl-commit-1"), R"({"commit_id":"pl-commit-1","type":"flush"})");
    EXPECT_EQ(gateway_end_message("pl-commit-2"), R"({"commit_id":"pl-commit-2","type":"end"})");
    // Without a commit id the key is left out rather than sent as null or as an empty string.
    EXPECT_EQ(gateway_end_message(std::nullopt), R"({"type":"end"})");
    EXPECT_EQ(vendor_done_message(), R"({"type":"audio.done"})");
}

TEST(GatewayMessages, VendorUrl)
{
    GatewaySessionConfig config = GatewaySessionConfig::from_input({ "s1", "pl", 16000 });
    // The query already on the endpoint is replaced: old=1 is gone and the parameters come from
    // the config.
    EXPECT_EQ(xai_live_endpoint("wss://api.x.ai/v1/stt?old=1", config).value(),
        "wss://api.x.ai/v1/stt?encoding=pcm&sample_rate=16000&interim_results=true&language=pl");
    config.language.reset();
    EXPECT_EQ(xai_live_endpoint("wss://api.x.ai/v1/stt", config).value(),
        "wss://api.x.ai/v1/stt?encoding=pcm&sample_rate=16000&interim_results=true");
    // Two different failures: a URL that parses but names another path of the vendor is
    // unsupported, while text that is no URL is a protocol error.
    EXPECT_EQ(xai_live_endpoint("wss://api.x.ai/v1/realtime", config).error(), AsrSessionError::unsupported);
    EXPECT_EQ(xai_live_endpoint("::", config).error(), AsrSessionError::protocol);
    config.language = "pl&x=1";
    // The language is escaped before it joins the query. Pasted in raw, pl&x=1 would add a
    // parameter x of its own.
    EXPECT_EQ(xai_live_endpoint("wss://api.x.ai/v1/stt", config).value().find("&x=1"), std::string::npos);
}

TEST(GatewayMessages, UpgradeStatusClassification)
{
    // The transport tests run the same table through real refused upgrades, so a new row is
    // checked in both places.
    for (auto [status, code] : test::upgrade_statuses)
        EXPECT_EQ(classify_upgrade_status(status), code) << status;
}

// A native error event names its code as the wire writes it; any other word makes it no native event.
TEST(GatewayMessages, ErrorCodeNamesBothWays)
{
    // Turns a name into a code by way of a whole session.error message, since the parser takes
    // complete events. The doubled braces are fmt's way to write literal ones. The name goes in
    // unescaped, so it must not contain quotes or backslashes.
    auto native_code = [](std::string_view name) -> std::optional<GatewayErrorCode> {
        auto event = parse_native_gateway_event(
            fmt::format(R"({{"type":"session.error","event_id":"e","session_id":"s","code":"{}"}})", name));
        if (!event)
            return std::nullopt;
        return std::get<GatewayErrorEvent>(*event).code;
    };
    palavo::testing::expect_names_both_ways<GatewayErrorCode>({ { GatewayErrorCode::auth, "auth" },
                                                                { GatewayErrorCode::rate_limited, "rate_limited" },
                                                                { GatewayErrorCode::quota, "quota" },
                                                                { GatewayErrorCode::unsupported, "unsupported" },
                                                                { GatewayErrorCode::protocol, "protocol" },
                                                                { GatewayErrorCode::backpressure, "backpressure" },
                                                                { GatewayErrorCode::timeout, "timeout" },
                                                                { GatewayErrorCode::cancelled, "cancelled" } },
        [](auto code) { return as_wire(code); }, native_code);
    // The match is exact: a capital letter, a synonym and an empty name all fail. The word
    // transport is also refused, although AsrSessionError has a value of that name.
    for (auto name : { "Auth", "unauthorized", "", "transport" })
        EXPECT_FALSE(native_code(name)) << name;
    // Only a cast makes a code past the list; it is written as a protocol error.
    EXPECT_EQ(as_wire(static_cast<GatewayErrorCode>(200)), "protocol");
}

TEST(TovascoReceive, FallbackFinalTrimsTextAndTakesSegmentWords)
{
    // The second argument picks the dialect: false reads gateway messages, true those of the
    // vendor. The first is the session id given to events that bring none.
    TovascoReceiveState state("sess", false);
    auto event = state.adapt(R"({"type":"transcript.final","text":"  ala ma kota ",
        "segments":[{"words":[{"word":"ala","start_ms":0,"end_ms":200,"probability":0.5}]},
                    {"words":[{"word":"kota","start_ms":300.4,"end_ms":500}]}]})");
    // There are two layers to check: the outer one is empty on an error, the inner one when the
    // message is valid but yields no event.
    ASSERT_TRUE(event && *event);
    auto const& final = std::get<GatewayFinal>(**event);
    EXPECT_EQ(final.text, "ala ma kota");
    // The message has no ids, so the state makes them up: tovasco- with a running number, and
    // utterance and revision both starting at 1.
    EXPECT_EQ(final.event_id, "tovasco-1");
    EXPECT_EQ(final.session_id, "sess");
    EXPECT_EQ(final.utterance_id, 1u);
    EXPECT_EQ(final.revision, 1u);
    ASSERT_EQ(final.words.size(), 2u);
    EXPECT_EQ(final.words[0], (GatewayWord { "ala", 0, 200, 0.5f }));
    // The start of 300.4 becomes the whole millisecond 300, and a missing probability stays empty
    // instead of turning into 0.
    EXPECT_EQ(final.words[1], (GatewayWord { "kota", 300, 500, std::nullopt }));
    EXPECT_TRUE(final.words_readable);

    // The next utterance starts over at revision 1; an unreadable list drops every word.
    auto partial = state.adapt(R"({"type":"transcript","text":"dalej"})");
    // The final closed utterance 1, so this partial opens utterance 2. The event number does not
    // start over with it and goes on to 2.
    EXPECT_EQ(std::get<GatewayPartial>(**partial).utterance_id, 2u);
    EXPECT_EQ(std::get<GatewayPartial>(**partial).event_id, "tovasco-2");
    // The word b has no times. The readable word a from the first segment is dropped with it, and
    // words_readable tells this apart from a final that had no words.
    auto broken = state.adapt(R"({"type":"transcript.final","text":"x","segments":[{"words":[{"word":"a","start_ms":0,"end_ms":1}]},{"words":[{"word":"b"}]}]})");
    auto const& second = std::get<GatewayFinal>(**broken);
    // The partial before it took revision 1 of the same utterance.
    EXPECT_EQ(second.revision, 2u);
    EXPECT_TRUE(second.words.empty());
    EXPECT_FALSE(second.words_readable);
}

TEST(TovascoReceive, GatewayDialectTable)
{
    struct Case {
        std::string_view text;
        std::string_view expect; // "none", "protocol", "partial", "final", "error:{code}", "ended", "native"
    };
    // Unknown types give no event, so a newer gateway can add messages. A blank partial gives none
    // either. Error codes are mapped, for example payment_required to quota and forbidden to auth,
    // and a missing code counts as protocol. A message without a type, text that is not JSON and a
    // repeated key are errors.
    Case const cases[] = {
        { R"({"type":"ack"})", "none" },
        { R"({"type":"vad.sample","x":1})", "none" },
        { R"({"type":"something.new"})", "none" },
        { R"({"type":"transcript.partial","text":"   "})", "none" },
        { R"({"type":"transcript.partial","text":"hej"})", "partial" },
        { R"({"type":"error","code":"payment_required"})", "error:quota" },
        { R"({"type":"error","code":"forbidden"})", "error:auth" },
        { R"({"type":"error","code":"rate_limited"})", "error:rate_limited" },
        { R"({"type":"error","code":"timeout"})", "error:timeout" },
        { R"({"type":"error"})", "error:protocol" },
        { R"({"type":"stream.closed"})", "ended" },
        { R"({"type":"end"})", "ended" },
        { R"({"no_type":1})", "protocol" },
        { R"(not json)", "protocol" },
        { R"({"type":"ack","type":"ack"})", "protocol" },
        { R"({"type":"transcript.partial","event_id":"e1","session_id":"other","utterance_id":4,"revision":2,"text":"x"})", "native" },
        // An extra key makes it no native event: the fallback reads it (a partial of our utterance 1).
        { R"({"type":"transcript.partial","event_id":"e1","session_id":"other","utterance_id":4,"revision":2,"text":"x","extra":1})", "partial" },
        { R"({"type":"session.ended","session_id":"other"})", "native" },
        { R"({"type":"session.usage","event_id":"u","session_id":"s","audio_ms":1500,"billable_units":2})", "native" },
    };
    for (auto const& c : cases) {
        // A fresh state for each row keeps an end or a raised counter in one row from changing the
        // next.
        TovascoReceiveState state("sess", false);
        auto got = state.adapt(c.text);
        // Reduces the result to one word. Native and fallback partials share a type, so the
        // session id tells them apart: the native rows say other, while the fallback fills in
        // sess. The same holds for the ended event.
        std::string kind;
        if (!got)
            kind = std::string(as_token(got.error()));
        else if (!*got)
            kind = "none";
        else if (auto const* p = std::get_if<GatewayPartial>(&**got))
            kind = p->session_id == "other" ? "native" : "partial";
        else if (std::get_if<GatewayFinal>(&**got))
            kind = "final";
        else if (auto const* e = std::get_if<GatewayErrorEvent>(&**got))
            kind = "error:" + std::string(as_wire(e->code));
        else if (auto const* end = std::get_if<GatewaySessionEnded>(&**got))
            kind = end->session_id == "other" ? "native" : "ended";
        else
            kind = "native";
        EXPECT_EQ(kind, c.expect) << c.text;
    }
}

TEST(TovascoReceive, FinalWordBoundIsProtocol)
{
    std::string words = "[";
    // The loop runs up to and including the bound, which makes one word more than allowed.
    for (std::size_t i = 0; i <= max_final_words; ++i)
        words += std::string(i ? "," : "") + R"({"word":"a","start_ms":0,"end_ms":1})";
    words += "]";
    TovascoReceiveState state("sess", false);
    // The bound holds in both readings: this message has no ids and takes the fallback, the next
    // has all of them and is a native event.
    EXPECT_EQ(state.adapt(R"({"type":"transcript.final","text":"a","words":)" + words + "}").error(), AsrSessionError::protocol);
    EXPECT_EQ(state.adapt(R"({"type":"transcript.final","event_id":"e","session_id":"s","utterance_id":1,"revision":1,"text":"a","words":)" + words + "}").error(),
        AsrSessionError::protocol);
    // Trailing blanks are legal JSON, so the message would pass as an ack; its size alone makes it
    // fail.
    std::string big(max_inbound_message_bytes + 1, ' ');
    EXPECT_EQ(state.adapt(R"({"type":"ack"})" + big).error(), AsrSessionError::protocol);
}

TEST(TovascoReceive, VendorDialect)
{
    TovascoReceiveState state("sess", true);
    // The vendor's greeting is valid but carries nothing to report.
    EXPECT_FALSE(*state.adapt(R"({"type":"transcript.created"})"));
    // The vendor counts in seconds: start 0.5 becomes 500 ms, and the end is 0.5 + 1.25 = 1.75 s,
    // so 1750 ms. With speech_final false this stays a partial even though is_final is true.
    auto half = state.adapt(R"({"type":"transcript.partial","text":"hej","is_final":true,"speech_final":false,"start":0.5,"duration":1.25})");
    auto const& partial = std::get<GatewayPartial>(**half);
    EXPECT_EQ(partial.start_ms, 500u);
    EXPECT_EQ(partial.end_ms, 1750u);
    EXPECT_EQ(partial.revision, 1u);
    // Both flags together make a final, the second revision of the same utterance. A negative
    // start is dropped rather than converted to an unsigned number.
    auto whole = state.adapt(R"({"type":"transcript.partial","text":"hej tam","is_final":true,"speech_final":true,"start":-1})");
    auto const& final = std::get<GatewayFinal>(**whole);
    EXPECT_EQ(final.text, "hej tam");
    EXPECT_EQ(final.revision, 2u);
    EXPECT_FALSE(final.start_ms);
    EXPECT_TRUE(final.words.empty());
    // A final without a word list counts as readable with no words, unlike the broken list in the
    // fallback test.
    EXPECT_TRUE(final.words_readable);
    EXPECT_FALSE(final.commit_id);
    EXPECT_EQ(std::get<GatewayPartial>(**state.adapt(R"({"type":"transcript.partial","text":"x"})")).utterance_id, 2u);
    EXPECT_EQ(state.adapt(R"({"type":"error","message":"x"})").error(), AsrSessionError::protocol);
    // An unknown type is an error in this dialect, whereas the gateway dialect skips it.
    EXPECT_EQ(state.adapt(R"({"type":"hello"})").error(), AsrSessionError::protocol);
    EXPECT_EQ(state.adapt(R"({"type":"transcript.partial"})").error(), AsrSessionError::protocol);
    // The three refused messages must not have ended the session; transcript.done does.
    EXPECT_FALSE(state.ended());
    EXPECT_TRUE(std::holds_alternative<GatewaySessionEnded>(**state.adapt(R"({"type":"transcript.done"})")));
    EXPECT_TRUE(state.ended());
}

TEST(CloudSessionLimits, PreconnectCapacityAndValidation)
{
    CloudSessionLimits limits;
    EXPECT_EQ(limits.preconnect_capacity_samples(), 1'920'000u);
    limits.connect_timeout = std::chrono::milliseconds(1500);
    // 1500 ms gives 288'000, which is 192 samples for each millisecond. At that ratio the default
    // of 1'920'000 stands for 10'000 ms.
    EXPECT_EQ(limits.preconnect_capacity_samples(), 288'000u);
    limits.connect_timeout = std::chrono::milliseconds::max();
    // The product would overflow here. It has to stop at the largest value, since a wrapped one
    // could leave a tiny buffer.
    EXPECT_EQ(limits.preconnect_capacity_samples(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(CloudSessionLimits {}.validate());
    CloudSessionLimits zero;
    zero.signal_queue_capacity = 0;
    // A signal queue without room is refused up front, while the defaults pass.
    EXPECT_EQ(zero.validate().error(), AsrSessionError::protocol);
}

} // namespace
} // namespace palavo::asr_session
