/*
 * Turns text into speech samples through the OpenAI or xAI endpoint and keeps the raw PCM in a
 * disk cache. synthesize drives the whole path: it picks the vendor from the lane, reads the
 * options, resolves a credential, looks for a cached clip and otherwise posts the text piece by
 * piece and joins the replies. The cache key covers request, credential and endpoint, so these
 * must be settled before the lookup. speech_availability follows the same credential rules without
 * fetching a token or sending a request, so a change to those rules belongs in both places.
 */
#include <palavo/speech/speech.h>

#include <palavo/account_auth/access_token.h>
#include <palavo/base/crypto.h>
#include <palavo/base/env.h>
#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/llm_client/co_try.h>
#include <palavo/stt_endpoints/stt_endpoint.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace palavo::llm::speech {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "palavo::speech";
// 512 MiB; a larger cache file fails to read and its clip is fetched again.
constexpr std::size_t cache_read_limit = 512u << 20;

constexpr std::string_view openai_capability_message =
    "OpenAI account speech is not supported by this integration; Codex chat login does not establish public audio "
    "permissions, and no OpenAI API key is stored to fall back on.";

std::unexpected<SpeechError> fail(SpeechError::Kind kind, std::string payload = {})
{
    return std::unexpected(SpeechError(kind, std::move(payload)));
}

std::string json_string(std::string_view text)
{
    // Invalid UTF-8 becomes the replacement character; with the library's default handler dump
    // would throw.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The shortest text that reads back as the same f32, JSON-style ("1.25", "2.0").
std::string f32_text(float value)
{
    // Formats the float itself: widened to double first, 0.7 would print as 0.699999988079071.
    auto text = fmt::format("{}", value);
    // Whole values can print without a point, so 2 becomes 2.0; text with an exponent, as in
    // 1e-05, or nan and inf is left alone.
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

std::optional<std::string> env_value(EnvLookup const& env, std::string_view name)
{
    // A caller's lookup replaces the process environment entirely; a blank value counts as unset,
    // so the default applies.
    auto value = env ? env(name) : env_utf8(name);
    if (!value || is_blank(*value))
        return std::nullopt;
    return value;
}

// Unicode White_Space.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length in bytes and value of the UTF-8 character at `at` (an invalid byte counts as one character).
std::pair<std::size_t, char32_t> utf8_char(std::string_view text, std::size_t at)
{
    auto c = static_cast<unsigned char>(text[at]);
    // The top bits of the first byte give the length. For the bytes C3 A9 it is 2, the mask 0x7F
    // >> 2 keeps 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (at + length > text.size())
        return { 1, c };
    char32_t value = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(text[at + i]);
        // Falling back to one byte lets the scan in chunks advance over malformed text, and the
        // next byte is then read as a fresh start.
        if ((next & 0xC0) != 0x80)
            return { 1, c };
        value = (value << 6) | (next & 0x3F);
    }
    return { length, value };
}

} // namespace

std::string SpeechError::message() const
{
    switch (m_kind) {
    case Kind::Unsupported: return fmt::format("unavailable: {} has no speech endpoint", m_payload);
    case Kind::MissingCredentials: return fmt::format("unavailable: {}: no signed-in account and no API key", m_payload);
    case Kind::Account: return fmt::format("unavailable: {} account authentication failed; sign in again", m_payload);
    case Kind::Capability:
    case Kind::Invalid: return m_payload;
    case Kind::Http: return fmt::format("Speech endpoint returned HTTP {}", m_status);
    case Kind::Transport: return "Speech endpoint transport failed";
    }
    return m_payload;
}

// The list of supported vendors. Code that has passed it treats a vendor other than OpenAI as xAI,
// or the reverse, so a third entry here means revisiting those two-way branches.
SpeechResult<SpeechVendorPin> pins(ProviderKind vendor)
{
    switch (vendor) {
    case ProviderKind::OpenAiResponses: return SpeechVendorPin { "openai", "LLM_OPENAI_API_KEY", "https://api.openai.com/v1/audio/speech" };
    case ProviderKind::XaiResponses: return SpeechVendorPin { "xai", "LLM_XAI_API_KEY", "https://api.x.ai/v1/tts" };
    default: return fail(SpeechError::Kind::Unsupported, std::string(provider_kind::debug_name(vendor)));
    }
}

std::optional<ProviderKind> vendor_for_endpoint(std::string_view endpoint)
{
    auto vendor = stt::vendor_for_endpoint(endpoint);
    if (!vendor)
        return std::nullopt;
    return *vendor == stt::SpeechVendor::OpenAi ? ProviderKind::OpenAiResponses : ProviderKind::XaiResponses;
}

SpeechResult<SpeechOptions> SpeechOptions::for_vendor(ProviderKind vendor, EnvLookup const& env)
{
    TRY(pins(vendor));
    SpeechOptions options;
    options.vendor = vendor;
    if (vendor == ProviderKind::OpenAiResponses) {
        options.model = env_value(env, "SPEECH_TTS_MODEL_OPENAI").value_or("gpt-4o-mini-tts-2025-12-15");
        options.voice = env_value(env, "SPEECH_TTS_VOICE_OPENAI").value_or("cedar");
    } else {
        options.voice = env_value(env, "SPEECH_TTS_VOICE_XAI").value_or("eve");
    }
    auto speed = env_value(env, "SPEECH_TTS_SPEED").value_or("1.25");
    float parsed = 0.0f;
    auto [end, ec] = std::from_chars(speed.data(), speed.data() + speed.size(), parsed);
    // The whole string must be a number: 1.25x parses as 1.25 but leaves end short of the x, so it
    // is refused.
    if (ec != std::errc() || end != speed.data() + speed.size())
        return std::unexpected(SpeechError::invalid("SPEECH_TTS_SPEED must be a number"));
    options.speed = parsed;
    TRY(options.validate());
    return options;
}

std::size_t SpeechOptions::character_cap() const { return vendor == ProviderKind::XaiResponses ? 15000 : 4096; }

SpeechResult<void> SpeechOptions::validate() const
{
    bool xai = vendor == ProviderKind::XaiResponses;
    float low = xai ? 0.7f : 0.25f;
    float high = xai ? 1.5f : 4.0f;
    // Written as a negated range test so that NaN, which from_chars accepts, fails the comparisons
    // and is refused.
    if (!(speed >= low && speed <= high))
        return std::unexpected(SpeechError::invalid("SPEECH_TTS_SPEED outside vendor range (OpenAI 0.25–4; xAI 0.7–1.5)"));
    if (is_blank(voice))
        return std::unexpected(SpeechError::invalid("Speech voice is empty"));
    if (!xai && is_blank(model))
        return std::unexpected(SpeechError::invalid("Speech model is empty"));
    return {};
}

std::string SpeechOptions::request_body(std::string_view text) const
{
    if (vendor == ProviderKind::XaiResponses)
        return fmt::format(R"({{"language":"auto","output_format":{{"codec":"pcm","sample_rate":24000}},"speed":{},"text":{},"voice_id":{}}})",
            f32_text(speed), json_string(text), json_string(voice));
    return fmt::format(R"({{"input":{},"model":{},"response_format":"pcm","speed":{},"voice":{}}})", json_string(text),
        json_string(model), f32_text(speed), json_string(voice));
}

// Splits text into pieces of at most cap characters, which join back to the exact input. For "ab
// cd ef" and cap 4 the first scan ends after the c, but the cut goes back to just past the space,
// giving "ab ", "cd " and "ef".
std::vector<std::string> chunks(std::string_view text, std::size_t cap)
{
    std::vector<std::string> out;
    // With a cap of 0 no piece could take a byte and the loop would never end.
    if (cap == 0)
        return out;
    while (!text.empty()) {
        std::size_t at = 0;
        std::size_t count = 0;
        std::optional<std::size_t> after_space;
        while (at < text.size() && count < cap) {
            auto [length, value] = utf8_char(text, at);
            at += length;
            ++count;
            if (is_white_space(value))
                after_space = at;
        }
        if (at >= text.size()) {
            out.emplace_back(text);
            break;
        }
        // A word longer than the cap holds no white space, so it is cut at the cap, still between
        // characters.
        auto cut = after_space.value_or(at);
        out.emplace_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
    return out;
}

SpeechResult<std::vector<float>> decode_pcm(std::string_view bytes)
{
    if (bytes.empty() || bytes.size() % 2 != 0)
        return std::unexpected(SpeechError::invalid("Invalid PCM16 speech response"));
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto lo = static_cast<unsigned char>(bytes[2 * i]);
        auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
        // Little-endian signed samples: the bytes 00 40 make 0x4000, or 16384, and give 0.5; 00 80
        // gives -1.0.
        samples[i] = static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8))) / 32768.0f;
    }
    return samples;
}

// Hashes two records: first what is to be spoken and how, then that hash together with the
// credential's hash and the endpoint. Switching accounts or keys therefore misses the cache. The
// wording and field order of both records shape the key, so an edit to them leaves existing clips
// unreachable.
std::string authenticated_cache_key(SpeechOptions const& options, std::string_view text, SpeechAuth const& auth, std::string_view endpoint)
{
    auto request = fmt::format(R"({{"model":{},"sample_rate":24000,"speed":{},"text":{},"vendor":{},"voice":{}}})", json_string(options.model),
        f32_text(options.speed), json_string(text), json_string(provider_kind::debug_name(options.vendor)), json_string(options.voice));
    auto record = fmt::format(R"({{"audio":"{}","auth_source":"{}","credential":"{}","endpoint":{},"version":2}})", sha256_hex(request),
        auth.api_key ? "api_key" : "oauth", sha256_hex(auth.credential), json_string(endpoint));
    return sha256_hex(record);
}

std::optional<std::string> api_key(SpeechDeps const& deps, ProviderKind vendor, std::optional<std::string> explicit_key)
{
    // An explicit key wins over the keychain; a blank one counts as absent. Either is trimmed
    // before it is returned.
    if (explicit_key && !is_blank(*explicit_key))
        return std::string(trim(*explicit_key));
    auto pin = pins(vendor);
    if (!pin)
        return std::nullopt;
    auto stored = deps.accounts.keychain_service().runtime_key(pin->api_key_account);
    if (!stored || is_blank(*stored))
        return std::nullopt;
    return std::string(trim(*stored));
}

bool vendor_signed_in(SpeechDeps const& deps, ProviderKind vendor) { return account::account_status(deps.accounts, vendor).signed_in; }

SpeechResult<void> speech_capability(ProviderKind vendor, bool api_key)
{
    TRY(pins(vendor));
    if (vendor == ProviderKind::OpenAiResponses && !api_key)
        return fail(SpeechError::Kind::Capability, std::string(openai_capability_message));
    return {};
}

// Order matters: a signed-in xAI account uses its token and does not fall back to a key, whereas a
// signed-in OpenAI account uses a key alone. With no account signed in, a key is the one way
// through. The flag in the result is true for a key and false for a token, and both the cache key
// and the capability check depend on it.
asio::awaitable<SpeechResult<SpeechAuth>> resolve_vendor_auth(SpeechDeps deps, ProviderKind vendor, std::optional<std::string> explicit_key)
{
    auto pin = CO_TRY(pins(vendor));
    auto label = std::string(pin.label);
    if (vendor_signed_in(deps, vendor)) {
        if (vendor == ProviderKind::OpenAiResponses) {
            if (auto key = api_key(deps, vendor, explicit_key))
                co_return SpeechAuth { *key, true };
            co_return fail(SpeechError::Kind::Capability, std::string(openai_capability_message));
        }
        auto token = co_await account::access_token(deps.accounts, vendor);
        // A blank token is treated like a failed one, but only a failure carries a reason to log.
        if (!token || is_blank(*token)) {
            if (!token)
                log::warn(log_target, "Speech account token for {} unavailable: {}", label, token.error().message());
            co_return fail(SpeechError::Kind::Account, label);
        }
        co_return SpeechAuth { std::string(trim(*token)), false };
    }
    if (auto key = api_key(deps, vendor, explicit_key))
        co_return SpeechAuth { *key, true };
    co_return fail(SpeechError::Kind::MissingCredentials, label);
}

std::expected<ProviderKind, std::string> lane_vendor(config::RuntimeLlmLane const& lane)
{
    if (auto kind = lane.vendor(); kind && pins(*kind))
        return *kind;
    return std::unexpected(lane.provider_display_name());
}

// Returns the reason speech cannot run, or nothing when it can. An account token that cannot be
// obtained shows up only in synthesize, since none is fetched here.
std::optional<std::string> speech_availability(SpeechDeps const& deps, config::RuntimeLlmLane const& lane)
{
    auto vendor = lane_vendor(lane);
    if (!vendor)
        return SpeechError(SpeechError::Kind::Unsupported, vendor.error()).message();
    auto options = SpeechOptions::for_vendor(*vendor, deps.env);
    if (!options)
        return options.error().message();
    auto explicit_key = lane.credential.api_key;
    auto label = std::string(pins(*vendor)->label);
    if (vendor_signed_in(deps, *vendor)) {
        auto capability = speech_capability(*vendor, false);
        // A signed-in xAI account passes on capability alone; a signed-in OpenAI one needs a key
        // as well.
        if (capability || api_key(deps, *vendor, explicit_key))
            return std::nullopt;
        return capability.error().message();
    }
    if (api_key(deps, *vendor, explicit_key))
        return std::nullopt;
    return SpeechError(SpeechError::Kind::MissingCredentials, label).message();
}

namespace {

bool is_json_reply(client::HttpResponse const& response)
{
    auto const& type = response.content_type();
    constexpr std::string_view json = "application/json";
    if (type.size() < json.size())
        return false;
    // Compares only the start, ignoring case, so parameters such as a charset may follow.
    for (std::size_t i = 0; i < json.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(type[i])) != json[i])
            return false;
    return true;
}

std::filesystem::path default_cache_dir() { return config::config_dir() / "cache" / "tts"; }

// Writes the clip under a fresh temporary name and renames it over the
// cache file; the temporary never outlives a failure.
SpeechResult<void> write_cache_file(std::filesystem::path const& dir, std::string const& key, std::string_view pcm)
{
    auto temp = dir / (uuid_v4() + ".tmp");
    auto target = dir / (key + ".pcm");
    auto fail_write = [&] {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return std::unexpected(SpeechError::invalid("Cannot write speech cache"));
    };
    // O_EXCL and O_NOFOLLOW refuse a name that already exists or is a link, and mode 0600 keeps
    // the clip to its owner. If this open fails there is no temporary of ours to remove, hence the
    // plain return below.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(SpeechError::invalid("Cannot write speech cache"));
    UniqueFd file(fd);
    // The data is flushed before the rename, so a crash does not leave a half-written clip under
    // the final name.
    if (!write_all(file.get(), pcm) || ::fsync(file.get()) != 0)
        return fail_write();
    file.reset();
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail_write();
    return {};
}

// Keeps the cache under its limit: the oldest clips go first; the newest
// (just written) one stays.
void trim_cache(std::filesystem::path const& dir, std::uint64_t limit, std::string const& keep)
{
    struct Entry {
        std::filesystem::file_time_type time;
        std::uint64_t size;
        std::filesystem::path path;
    };
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    std::error_code ec;
    for (auto const& item : std::filesystem::directory_iterator(dir, ec)) {
        if (item.path().extension() != ".pcm" || !item.is_regular_file(ec))
            continue;
        auto size = item.file_size(ec);
        auto time = item.last_write_time(ec);
        if (ec)
            continue;
        // The kept clip counts towards the total too, so one larger than the limit pushes out the
        // others and the total still stays above it.
        total += size;
        entries.push_back({ time, size, item.path() });
    }
    // Age is the write time, and a cache hit does not refresh it, so a clip in frequent use can
    // still go first. With a limit of 100 and three clips of 40, removing the oldest leaves 80 and
    // the loop stops.
    std::sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) { return a.time < b.time; });
    for (auto const& entry : entries) {
        if (total <= limit)
            break;
        if (entry.path.filename() == keep)
            continue;
        if (std::filesystem::remove(entry.path, ec))
            total -= entry.size;
    }
}

} // namespace

// The parameters are taken by value so that the coroutine frame owns them across each suspension.
// The lambdas handed to the blocking pool borrow locals from this frame, so each must be awaited
// before those locals go.
asio::awaitable<SpeechResult<SpeechAudio>> synthesize(SpeechDeps deps, config::RuntimeLlmLane lane, std::string text)
{
    auto vendor_found = lane_vendor(lane);
    if (!vendor_found)
        co_return fail(SpeechError::Kind::Unsupported, vendor_found.error());
    auto vendor = *vendor_found;
    auto options = CO_TRY(SpeechOptions::for_vendor(vendor, deps.env));
    auto resolved = co_await resolve_vendor_auth(deps, vendor, lane.credential.api_key);
    auto auth = CO_TRY(std::move(resolved));
    CO_TRY(speech_capability(vendor, auth.api_key));
    auto pin = CO_TRY(pins(vendor));
    auto dir = deps.cache_dir.value_or(default_cache_dir());
    CO_TRY(options.validate());
    if (is_blank(auth.credential))
        co_return fail(SpeechError::Kind::MissingCredentials, std::string(pin.label));
    if (is_blank(text))
        co_return std::unexpected(SpeechError::invalid("No text to speak"));
    auto create_cache_dir = [&dir] {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        return !ec;
    };
    auto created = co_await client::on_blocking_pool(create_cache_dir);
    if (!created)
        co_return std::unexpected(SpeechError::invalid("Cannot create speech cache"));

    // Built from the resolved credential, so even a clip already in the cache cannot be replayed
    // without one.
    auto key = authenticated_cache_key(options, text, auth, pin.endpoint);
    auto cache_file = dir / (key + ".pcm");
    // An unreadable or malformed cache file is fetched again (and replaced).
    auto read_cached = [&cache_file]() -> std::optional<std::vector<float>> {
        auto bytes = read_file_bounded(cache_file, cache_read_limit, FollowLinks::no);
        if (!bytes)
            return std::nullopt;
        auto samples = decode_pcm(*bytes);
        if (!samples)
            return std::nullopt;
        return std::move(*samples);
    };
    auto cached = co_await client::on_blocking_pool(read_cached);
    // A hit has no HTTP status; true marks the samples as coming from the cache.
    if (cached)
        co_return SpeechAudio { std::move(*cached), std::nullopt, speech_sample_rate, true, auth.api_key };

    auto client_options = deps.http;
    client_options.total_timeout = std::chrono::seconds(180);
    client_options.connect_timeout = std::chrono::seconds(15);
    auto client = client::HttpClient::create(std::move(client_options));
    std::string pcm;
    std::optional<std::uint16_t> last_status;
    // Pieces are sent one after another because their audio is joined in order; the first failure
    // ends the call, and nothing is cached for the pieces already received.
    for (auto const& piece : chunks(text, options.character_cap())) {
        client::HttpRequest request;
        request.method = "POST";
        request.url = std::string(pin.endpoint);
        request.headers = { { "Authorization", "Bearer " + auth.credential }, { "Content-Type", "application/json" } };
        request.body = options.request_body(piece);
        auto sent = co_await client->send(request, std::nullopt);
        if (!sent) {
            log::warn(log_target, "Speech request to {} failed: {}", pin.label, sent.error().to_string());
            co_return fail(SpeechError::Kind::Transport);
        }
        auto& response = **sent;
        last_status = response.status();
        if (response.status() < 200 || response.status() > 299)
            co_return std::unexpected(SpeechError(SpeechError::Kind::Http, {}, response.status()));
        // The limit applies to each reply, not to the joined clip.
        auto body = co_await response.read_body(deps.reply_limit_bytes, std::chrono::seconds(180), client::OverBudget::fail);
        if (!body) {
            if (body.error().is(ErrorKind::too_large))
                co_return std::unexpected(SpeechError::invalid(fmt::format("Speech response exceeds its {} byte budget", deps.reply_limit_bytes)));
            co_return fail(SpeechError::Kind::Transport);
        }
        std::string bytes = std::move(*body);
        // xAI answers either with raw PCM or with a JSON object carrying Base64 audio.
        if (vendor == ProviderKind::XaiResponses && is_json_reply(response)) {
            auto json = nlohmann::json::parse(bytes, nullptr, false);
            if (json.is_discarded())
                co_return std::unexpected(SpeechError::invalid("Invalid xAI speech response"));
            auto audio = json.is_object() ? json.find("audio") : json.end();
            if (!json.is_object() || audio == json.end() || !audio->is_string())
                co_return std::unexpected(SpeechError::invalid("Missing xAI audio"));
            auto decoded = base64_decode(audio->get<std::string>());
            if (!decoded)
                co_return std::unexpected(SpeechError::invalid("Invalid xAI base64 audio"));
            bytes = std::move(*decoded);
        }
        // Checked piece by piece: two replies of odd length would join to an even total, pass the
        // final check and shift samples by a byte.
        CO_TRY(decode_pcm(bytes));
        pcm += bytes;
    }
    auto samples = CO_TRY(decode_pcm(pcm));
    auto write_cache = [&] {
        auto result = write_cache_file(dir, key, pcm);
        // Trimming waits for a successful write and names the new clip, so the call does not evict
        // what it just stored.
        if (result)
            trim_cache(dir, deps.cache_limit_bytes, key + ".pcm");
        return result;
    };
    // A write error becomes the error of the whole call.
    auto written = co_await client::on_blocking_pool(write_cache);
    CO_TRY(std::move(written));
    co_return SpeechAudio { std::move(samples), last_status, speech_sample_rate, false, auth.api_key };
}

} // namespace palavo::llm::speech
