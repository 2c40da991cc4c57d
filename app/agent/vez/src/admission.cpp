/*
 * Derives a turn's stream options from a settings snapshot and condenses what its provider depends
 * on into a fingerprint string. Callers get the options first, since the fingerprint covers the
 * instructions and token limit in them. Two separate digests feed the result, so a changed key or
 * account id leaves the first number as it was. The order of the feeds is part of the value:
 * moving one changes the fingerprint.
 */
#include <palavo/agent/vez/admission.h>

#include <cstring>

#include <fmt/format.h>

#include <palavo/account_auth/account_tokens.h>
#include <palavo/agent/providers/provider_factory.h>
#include <palavo/base/crypto.h>

namespace palavo::agent::vez {

namespace {

// Every value is framed so that neighbours cannot run into each other, and an
// optional value carries a presence marker first: absent and empty differ.
class Digest {
public:
    void text(std::string_view value)
    {
        // The length goes first: "ab", "c" feeds 2 ab 1 c, while "a", "bc" feeds 1 a 2 bc.
        number(value.size());
        m_hash.update(value);
    }
    void number(std::uint64_t value)
    {
        char bytes[8];
        // Lowest byte first whatever the machine's byte order: 258 becomes 02 01 and six zero
        // bytes.
        for (int i = 0; i < 8; ++i)
            bytes[i] = char((value >> (8 * i)) & 0xff);
        m_hash.update(std::string_view(bytes, 8));
    }
    // The explicit length 1 matters: built from the bare literal, the view of a zero byte would be
    // empty.
    void flag(bool value) { m_hash.update(value ? std::string_view("\x01", 1) : std::string_view("\x00", 1)); }
    template<typename T, typename Feed>
    void optional(std::optional<T> const& value, Feed feed)
    {
        flag(value.has_value());
        if (value)
            feed(*value);
    }
    std::uint64_t finish() const { return m_hash.finish(); }

private:
    SipHash13 m_hash { 0, 0 };
};

} // namespace

Result<StreamOptions> vez_stream_options(config::RuntimeSettingsSnapshot const& snapshot)
{
    if (snapshot.formatting_policy != config::FormattingPolicy::Vez)
        return err("Vez consultation is not selected");
    // The reason is passed as an argument, so braces in it are not read as format fields.
    if (auto reason = providers::max_unavailable_reason(snapshot))
        return err("{}", *reason);
    return providers::agent_stream_options(snapshot, snapshot.config.ai_assistive_max_tokens, true);
}

AccountIdLookup process_account_ids()
{
    return [](llm::ProviderKind kind) { return llm::account::account_id(llm::account::AccountDeps::process(), kind); };
}

std::string consultation_fingerprint(config::RuntimeSettingsSnapshot const& snapshot, StreamOptions const& options,
    AccountIdLookup const& account_ids)
{
    auto const& lane = snapshot.assistive_lane;
    Digest configuration;
    configuration.text(lane.provider.provider.as_string());
    configuration.text(lane.provider.wire == llm::WireFamily::AnthropicMessages ? "messages" : "responses");
    configuration.text(lane.endpoint());
    configuration.text(lane.model);
    configuration.text(lane.credential.key_account);
    configuration.flag(lane.account_auth);
    configuration.optional(options.instructions, [&](std::string const& v) { configuration.text(v); });
    configuration.optional(options.max_output_tokens, [&](std::uint32_t v) { configuration.number(v); });
    configuration.number(std::uint64_t(snapshot.formatter.attempt_timeout.count()));
    configuration.number(std::uint64_t(snapshot.formatter.inter_chunk_timeout.count()));

    Digest secrets;
    secrets.optional(lane.credential.request_api_key(), [&](std::string const& v) { secrets.text(v); });
    // With a vendor but no known account a zero marker is fed; without a vendor nothing is.
    if (auto vendor = lane.vendor())
        secrets.optional(account_ids ? account_ids(*vendor) : std::nullopt, [&](std::string const& v) { secrets.text(v); });
    return fmt::format("agent:{:016x}:{:016x}", configuration.finish(), secrets.finish());
}

} // namespace palavo::agent::vez
