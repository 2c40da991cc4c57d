// The command-line definition of `palavo` and its parse: every command, option,
// value name, default, constraint and help text, declared once for the parser.
//
//   auto parsed = parse_command_line({ "palavo", "replay", "T", "--runs", "3" });
//   if (!parsed.command) { print parsed.out / parsed.err; exit(parsed.exit_code); }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/cli/command.h>

namespace palavo::cli {

inline constexpr std::string_view program_name = "palavo";
inline constexpr std::string_view program_version = "0.18.0";
inline constexpr std::string_view program_about = "Local speech-to-text — the same pipeline the palavo app delivers";

// A command line that ends before any command runs (help, version or a usage
// error) carries its texts and exit status instead of a command.
struct ParseOutcome {
    std::optional<Command> command;
    int exit_code { 0 };
    std::string out;
    std::string err;
};

// `args` are the process arguments, the program path first; usage lines name
// the program by the path's file name.
ParseOutcome parse_command_line(std::vector<std::string> const& args);

} // namespace palavo::cli
