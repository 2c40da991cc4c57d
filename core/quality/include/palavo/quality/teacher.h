// The learning triangle: three transcripts of one speech — live, Whisper and
// optionally a human reference — compared word by word. Every live/Whisper
// disagreement becomes a "needs attention" span; with a human text the
// Whisper errors are counted, checked against where live was weak, and turned
// into lexicon hints (Whisper form → human form).
//
//   auto report = teacher::teach({ .live = live, .whisper = whisper, .human = human });
//   std::cout << teacher::render_text(report);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palavo::quality::teacher {

struct Token {
    std::string raw;  // the word as it stands between white space
    std::string norm; // edge punctuation removed, fully lower-cased; may be empty
};

// The comparison form of one word.
std::string normalize_token(std::string_view word);
// One token per piece between runs of Unicode white space.
std::vector<Token> tokenize(std::string_view text);

struct AlignOp {
    enum class Kind : unsigned char { Equal, LeftOnly, RightOnly, Substitute };
    Kind kind { Kind::Equal };
    std::size_t left { 0 };  // unused for RightOnly
    std::size_t right { 0 }; // unused for LeftOnly
    bool operator==(AlignOp const&) const = default;
};

// Longest-common-subsequence alignment on `norm` (ties drop the left token),
// then adjacent LeftOnly/RightOnly pairs merged into Substitute. The table
// holds 16-bit cells when the shorter list fits, else 32-bit ones.
std::vector<AlignOp> align_words(std::vector<Token> const& left, std::vector<Token> const& right);

enum class AttentionKind : unsigned char { LiveOnly, WhisperExcess, Disagreement, WhisperErrorAtLiveWeakness, LiveMissWhisperOk };
// "LiveOnly", … (the text and page name).
std::string_view kind_name(AttentionKind kind);
// "live_only", … (the JSON name).
std::string_view kind_json_name(AttentionKind kind);

struct AttentionSpan {
    AttentionKind kind { AttentionKind::LiveOnly };
    std::vector<std::string> live_tokens;
    std::vector<std::string> whisper_tokens;
    std::vector<std::string> human_tokens;
    std::string note;
};

struct LexiconHint {
    std::string from_whisper;
    std::string to_human;
    std::string reason;
};

struct TeacherReport {
    std::optional<std::string> label;
    std::size_t live_token_count { 0 };
    std::size_t whisper_token_count { 0 };
    std::optional<std::size_t> human_token_count;
    std::size_t equal_ops { 0 };
    std::vector<AttentionSpan> attention;
    std::vector<LexiconHint> lexicon_hints;
    std::optional<double> gap_hallucination_hit_rate;
    std::size_t whisper_errors_vs_human { 0 };
    std::size_t whisper_errors_at_live_weak { 0 };
    std::string thesis_summary;
};

struct TeacherInputs {
    std::string live;
    std::string whisper;
    std::optional<std::string> human;
    std::optional<std::string> label;
};

TeacherReport teach(TeacherInputs const& inputs);

// The fixture of `teach proof`: three versions of one Polish monologue.
TeacherInputs proof_inputs();

// The boxed text report, every line ended by a newline.
std::string render_text(TeacherReport const& report);
// Two-space indented JSON, without a final newline.
std::string render_json(TeacherReport const& report);
// The self-contained page; every inserted text is escaped.
std::string render_html(TeacherReport const& report);

} // namespace palavo::quality::teacher
