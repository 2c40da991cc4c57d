/*
 * Gathers a recogniser's changing hypotheses and its final results into one transcript. The newest
 * partial sits in a single slot; when the next one looks like a new phrase rather than a
 * rewording, the old one is frozen, that is, appended to the finals, before the slot is
 * overwritten. Text and segments change together under one lock, and a snapshot joins the finals
 * and the pending partial without altering either. The rest is self-tests that check these rules
 * on made-up segments and on a table of phrase pairs, returning 0 for a pass.
 */
#include <palavo/stt_bridge/accumulator.h>

#include <palavo/base/space_joined.h>
#include <palavo/base/unicode.h>
#include <palavo/stt_bridge/file_recognition.h>
#include <palavo/stt_bridge/segments.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace palavo::stt_bridge {

// Once `previous` is non-blank and `next` does not contain it, some reason is returned whatever
// the lengths. The length limits below therefore choose only the label for the diagnostic, not
// whether the text is kept.
std::optional<std::string> phrase_retention_reason(std::string_view previous, std::string_view next)
{
    auto p = trim(previous);
    auto n = trim(next);
    if (p.empty())
        return std::nullopt;
    // The match may be anywhere and is byte for byte: "Ten" to "Ten plan" is growth and loses
    // nothing, while "Ten" to "ten plan" counts as a loss.
    if (n.find(p) != std::string::npos)
        return std::nullopt;
    if (n.empty())
        return "empty_collapse_retained";
    auto p_len = grapheme_count(p);
    auto n_len = grapheme_count(n);
    // Lengths are graphemes, not bytes. 47 to 12 gives 36 < 47, a restart; 40 to 20 gives 60,
    // which is not below 40, so it goes on to the next limit and becomes a revision.
    if (3 * n_len < p_len)
        return "restart_retained";
    if (n_len > 15)
        return "revision_retained";
    // Here `next` has at most 15 graphemes: 30 to 12 got past the first limit (36 >= 30) and is a
    // restart, while 14 to 10 ends as a revision.
    if (p_len > 24)
        return "restart_retained";
    return "revision_retained";
}

namespace {

// Times are narrowed to float before comparing, here and in the two tests below, so that they
// agree on which times are equal. A segment whose start and end round to the same float has no
// length and is refused.
bool usable(BridgeSegment const& segment)
{
    auto start = static_cast<float>(segment.start_ts);
    auto end = static_cast<float>(segment.end_ts);
    return !trim(segment.text).empty() && std::isfinite(start) && std::isfinite(end) && start >= 0 && start < end;
}

std::string utc_now_text()
{
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    gmtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

} // namespace

// True when the two first segments overlap in time, a sign that the new partial rewrites the same
// speech. Missing or unusable timing gives false, which lets store_partial freeze on its text
// rule.
bool partials_share_onset(std::vector<BridgeSegment> const& previous, std::vector<BridgeSegment> const& next)
{
    if (previous.empty() || next.empty())
        return false;
    auto const& a = previous.front();
    auto const& b = next.front();
    if (trim(a.text).empty() || trim(b.text).empty())
        return false;
    float as = static_cast<float>(a.start_ts), ae = static_cast<float>(a.end_ts);
    float bs = static_cast<float>(b.start_ts), be = static_cast<float>(b.end_ts);
    if (!std::isfinite(as) || !std::isfinite(ae) || !std::isfinite(bs) || !std::isfinite(be))
        return false;
    if (as < 0 || bs < 0 || !(as < ae) || !(bs < be))
        return false;
    return bs < ae && as < be;
}

// True when every old segment ends no later than the new partial's first one starts. A single
// unusable old segment gives false, since its end proves nothing; later segments of `next` are not
// looked at.
bool partials_are_disjoint(std::vector<BridgeSegment> const& previous, std::vector<BridgeSegment> const& next)
{
    if (next.empty() || !usable(next.front()) || previous.empty())
        return false;
    float next_start = static_cast<float>(next.front().start_ts);
    for (auto const& segment : previous) {
        if (!usable(segment) || !(static_cast<float>(segment.end_ts) <= next_start))
            return false;
    }
    return true;
}

PhraseAccumulator::PhraseAccumulator(double time_offset)
    : m_time_offset(time_offset)
{
}

// Returns the phrase it froze, if any. A reason alone is not enough: "Ten stary plan" followed by
// "Ten" at the same 0.0 to 0.5 has one (3 x 3 < 14), but the shared onset marks a correction, so
// the old text is dropped.
std::optional<FrozenPhrase> PhraseAccumulator::store_partial(std::string_view text, std::vector<BridgeSegment> segments)
{
    std::lock_guard guard(m_lock);
    auto t = trim(text);
    std::optional<FrozenPhrase> frozen;
    if (!m_partial_text.empty()) {
        std::optional<std::string> reason;
        // Timing is asked first because text cannot tell a repeated word from an unchanged
        // hypothesis: "Ten" at 0.0 to 0.5 and then "Ten" at 1.0 to 1.5 are two occurrences, yet
        // the text rule finds no reason.
        if (partials_are_disjoint(m_partial_segments, segments))
            reason = "disjoint_pcm_restart";
        else
            reason = phrase_retention_reason(m_partial_text, t);
        if (reason && !partials_share_onset(m_partial_segments, segments)) {
            frozen = FrozenPhrase { m_partial_text, m_partial_segments };
            m_finals.push_back(m_partial_text);
            m_final_segments.insert(m_final_segments.end(), m_partial_segments.begin(), m_partial_segments.end());
            write_diagnostic(fmt::format("INFO apple_lifecycle: freeze ts={} prev_chars={} next_chars={} reason={}",
                utc_now_text(), grapheme_count(m_partial_text), grapheme_count(t), *reason));
        }
    }
    m_partial_text = std::move(t);
    m_partial_segments = std::move(segments);
    return frozen;
}

// Overwrites the slot without ever freezing, so any number of revisions adds no finals.
void PhraseAccumulator::store_streaming_partial(std::string_view text, std::vector<BridgeSegment> segments)
{
    std::lock_guard guard(m_lock);
    m_partial_text = trim(text);
    m_partial_segments = std::move(segments);
}

// The slot is cleared even when the final is blank. If it kept its text, the next store_partial
// could freeze words the final already holds, and snapshots would show them twice.
void PhraseAccumulator::commit_final(std::string_view text, std::vector<BridgeSegment> segments)
{
    std::lock_guard guard(m_lock);
    auto t = trim(text);
    if (!t.empty()) {
        m_finals.push_back(std::move(t));
        m_final_segments.insert(m_final_segments.end(), segments.begin(), segments.end());
    }
    m_partial_text.clear();
    m_partial_segments.clear();
}

// Keeps a hypothesis that no final has replaced. A second call finds the slot empty and returns
// nothing, so the phrase is not added twice.
std::optional<FrozenPhrase> PhraseAccumulator::promote_pending_partial()
{
    std::lock_guard guard(m_lock);
    if (m_partial_text.empty())
        return std::nullopt;
    FrozenPhrase phrase { std::move(m_partial_text), std::move(m_partial_segments) };
    m_finals.push_back(phrase.text);
    m_final_segments.insert(m_final_segments.end(), phrase.segments.begin(), phrase.segments.end());
    // A moved-from string or vector has unspecified content, and the emptiness tests in the other
    // methods rely on a truly empty slot.
    m_partial_text.clear();
    m_partial_segments.clear();
    return phrase;
}

TranscriptionPayload PhraseAccumulator::snapshot_payload() const
{
    std::lock_guard guard(m_lock);
    auto text = space_joined(m_finals, std::identity {});
    auto segments = m_final_segments;
    if (!m_partial_text.empty()) {
        // The separator goes in only after a final, so a lone partial gets no leading space.
        if (!m_finals.empty())
            text += ' ';
        text += m_partial_text;
        segments.insert(segments.end(), m_partial_segments.begin(), m_partial_segments.end());
    }
    TranscriptionPayload payload;
    payload.text = trim(text);
    payload.segments = normalize_segments(std::move(segments));
    payload.backend = SttBackend::sf_speech_recognizer;
    return payload;
}

namespace {

BridgeSegment seg(std::string text, double start, double end)
{
    return BridgeSegment { std::move(text), start, end, std::nullopt };
}

} // namespace

int run_partial_revision_self_test()
{
    auto failed = [](std::string_view name) {
        write_diagnostic(fmt::format("partial_revision_self_test FAIL {}", name));
        return 1;
    };
    auto failed_line = [](std::string_view line) {
        write_diagnostic(line);
        return 1;
    };

    {
        PhraseAccumulator live;
        char const* texts[] = { "Sam pokła", "Sam poukładać", "Sam nie mamy" };
        for (int i = 0; i < 3; ++i) {
            live.store_streaming_partial(texts[i], { seg(texts[i], i, i + 0.5) });
            if (live.snapshot_payload().text != texts[i])
                return failed_line("partial_revision_self_test FAIL live revisions never append synthetic finals");
        }
    }
    for (std::string next : { "Ten poprawiony plan", "Ten" }) {
        PhraseAccumulator accumulator;
        accumulator.store_partial("Ten stary plan", { seg("Ten", 0.0, 0.5) });
        if (accumulator.store_partial(next, { seg("Ten", 0.0, 0.5) }))
            return failed("same onset");
        if (accumulator.snapshot_payload().text != next)
            return failed("superseded text gone");
    }
    {
        PhraseAccumulator accumulator;
        for (int i = 0; i < 5; ++i) {
            bool froze = accumulator.store_partial("Ten", { seg("Ten", i, i + 0.5) }).has_value();
            // The first store finds an empty slot, so only stores 1 to 4 freeze; four finals and
            // the pending partial make the five words checked below.
            if (froze != (i >= 1))
                return failed(fmt::format("disjoint occurrence {}", i));
        }
        if (accumulator.snapshot_payload().text != "Ten Ten Ten Ten Ten")
            return failed("five synthetic occurrences");
    }
    {
        std::vector<BridgeSegment> previous { seg("Ten", 0.0, 0.5) };
        for (auto const& x : { seg("Ten", 0.0, 0.0), seg("Ten", NAN, 0.5), seg("Ten", -0.1, 0.5), seg("", 0.0, 0.5) }) {
            // The valid segment at 1.0 to 2.0 must not rescue the list: only the first segment
            // decides the onset.
            std::vector<BridgeSegment> next { x, seg("Ten", 1.0, 2.0) };
            if (partials_share_onset(previous, next))
                return failed_line("partial_revision_self_test FAIL invalid first onset");
            if (partials_are_disjoint(previous, next))
                return failed_line("partial_revision_self_test FAIL invalid first disjoint");
            if (partials_are_disjoint({ previous[0], x }, { seg("Ten", 3.0, 4.0) }))
                return failed_line("partial_revision_self_test FAIL invalid prior tail");
        }
    }
    {
        // Both 1.00000004 and 1.00000005 round to 1.0 as floats, so the segments touch: 1.0 <= 1.0
        // makes them disjoint, and 1.0 < 1.0 fails, so they do not overlap.
        std::vector<BridgeSegment> a { seg("Ten", 0.0, 1.00000004) };
        std::vector<BridgeSegment> b { seg("Ten", 1.00000005, 2.0) };
        if (!partials_are_disjoint(a, b))
            return failed("Float touching");
        if (partials_share_onset(a, b))
            return failed("Float no overlap");
    }
    {
        PhraseAccumulator accumulator;
        accumulator.store_partial("Ten", { seg("Ten", 0.0, 0.5) });
        accumulator.commit_final("Ten", { seg("Ten", 0.0, 0.5) });
        if (accumulator.store_partial("Ten", { seg("Ten", 1.0, 1.5) }))
            return failed("no double freeze");
        if (accumulator.snapshot_payload().text != "Ten Ten")
            return failed("two final/partial occurrences");
    }
    {
        PhraseAccumulator accumulator;
        accumulator.store_partial("Ten", { seg("Ten", 0.0, 0.5) });
        auto frozen = accumulator.store_partial("", {});
        if (!frozen || frozen->text != "Ten")
            return failed("empty collapse retains prior");
        if (accumulator.snapshot_payload().text != "Ten")
            return failed("empty collapse snapshot");
    }
    write_diagnostic("partial_revision_self_test PASS offline_cases=14 live_revision_observations=3 five_occurrences=synthetic");
    return 0;
}

// A row is an id, "true" or "false", the previous text and the next text, split by tabs. Returns 1
// when a verdict differs from the expected one and 2 when the table itself is malformed or
// incomplete.
int run_phrase_restart_vectors(std::string_view content)
{
    static constexpr std::string_view required[] = {
        "measured_restart_47_to_12",
        "measured_revision_95_to_79",
        "missed_collapse_40_to_20",
        "shared_opener_sentence_restart",
        "shared_opener_spoken_variant",
    };
    std::set<std::string> seen;
    std::size_t pos = 0;
    // With `<=`, content that ends in a newline gives one last empty line, which is skipped; `pos`
    // then passes the size and the loop ends.
    while (pos <= content.size()) {
        auto end = content.find('\n', pos);
        if (end == std::string_view::npos)
            end = content.size();
        auto line = content.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line.starts_with("#"))
            continue;
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        for (;;) {
            auto tab = line.find('\t', start);
            // Empty fields are kept, so a row ending in a tab still has four fields, the last
            // being an empty next text.
            fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
            if (tab == std::string_view::npos)
                break;
            start = tab + 1;
        }
        if (fields.size() != 4 || (fields[1] != "true" && fields[1] != "false")) {
            write_diagnostic(fmt::format("phrase_restart_self_test malformed_vector={}", line));
            return 2;
        }
        auto id = std::string(fields[0]);
        bool expected = fields[1] == "true";
        seen.insert(id);
        auto prev_chars = grapheme_count(fields[2]);
        auto next_chars = grapheme_count(fields[3]);
        if (id == "missed_collapse_40_to_20" && (prev_chars != 40 || next_chars != 20)) {
            write_diagnostic("phrase_restart_self_test invalid_40_to_20_lengths");
            return 2;
        }
        bool actual = phrase_retention_reason(fields[2], fields[3]).has_value();
        if (actual != expected) {
            write_diagnostic(fmt::format("phrase_restart_self_test FAIL id={} expected={} actual={} prev_chars={} next_chars={}",
                id, expected, actual, prev_chars, next_chars));
            return 1;
        }
    }
    // Without this check, a table that had lost its key rows would pass simply by testing less.
    std::string missing;
    for (auto id : required) {
        if (!seen.contains(std::string(id)))
            missing += (missing.empty() ? "" : ",") + std::string(id);
    }
    if (!missing.empty()) {
        write_diagnostic(fmt::format("phrase_restart_self_test missing={}", missing));
        return 2;
    }
    write_diagnostic("phrase_restart_self_test PASS");
    return 0;
}

int run_phrase_restart_vector_self_test()
{
    if (run_file_result_self_test() != 0)
        return 1;
    if (run_partial_revision_self_test() != 0)
        return 1;
    // The path is relative, so the test has to be started from the directory that holds `tests`.
    std::ifstream file("tests/fixtures/phrase_restart_vectors.tsv", std::ios::binary);
    if (!file) {
        write_diagnostic(fmt::format("phrase_restart_self_test fixture_error=cannot open tests/fixtures/phrase_restart_vectors.tsv: {}",
            std::strerror(errno)));
        return 2;
    }
    // The fixture is a short table; a bound keeps a wrong file from filling memory.
    std::string content;
    content.resize(1 << 20);
    file.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(file.gcount()));
    // The read sets eof only if the file ends before the buffer is full, so no eof means at least
    // 1048576 bytes.
    if (!file.eof()) {
        write_diagnostic("phrase_restart_self_test fixture_error=fixture exceeds 1048576 bytes");
        return 2;
    }
    if (!is_valid_utf8(content)) {
        write_diagnostic("phrase_restart_self_test fixture_error=fixture is not valid UTF-8");
        return 2;
    }
    return run_phrase_restart_vectors(content);
}

} // namespace palavo::stt_bridge
