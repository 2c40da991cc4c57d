// `palavo teach`: the learning triangle — live, Whisper and human transcripts
// compared word by word, printed as text and optionally as JSON and a page.
#pragma once

#include <filesystem>
#include <optional>

#include <palavo/base/error.h>
#include <palavo/cli/command.h>

namespace palavo::quality::teacher {
struct TeacherInputs;
}

namespace palavo::cli {

// A transcript file larger than this is refused.
inline constexpr std::size_t teach_read_limit = std::size_t { 16 } << 20;

Result<void> run_teach(Teach const& args);

// Runs the comparison and writes its outputs (text, then JSON with `json`,
// then the page at `html`); fails after the outputs when both live and
// Whisper hold no word.
Result<void> teacher_report(quality::teacher::TeacherInputs const& inputs, std::optional<std::filesystem::path> const& html, bool json);

} // namespace palavo::cli
