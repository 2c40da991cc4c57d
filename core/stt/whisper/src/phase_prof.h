/*
 * Adds up wall-clock time and call counts under string names and prints the totals to stderr when
 * the program exits. A Scope takes its start time on construction and, in its destructor, adds to
 * the shared table if on() is true by then.
 */
#pragma once
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
namespace prof {
struct Acc { double ns = 0; long calls = 0; };
/* The map is never deleted, so Printer's destructor can still read it during exit. */
inline std::map<std::string, Acc>& table() { static auto* t = new std::map<std::string, Acc>; return *t; }
inline const char*& phase() { static const char* p = "other"; return p; }
inline bool& on() { static bool b = false; return b; }
struct Printer { ~Printer() { for (auto& [k, v] : table()) std::fprintf(stderr, "%-28s %10.1f us/call-group calls=%ld\n", k.c_str(), v.ns / 1e3, v.calls); } };
inline Printer printer;
struct Scope { std::string name; std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  explicit Scope(std::string n) : name(std::move(n)) {}
  ~Scope() { if (!on()) return; auto& a = table()[name]; a.ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count(); a.calls++; } };
}
