#!/usr/bin/env python3
"""Finds the code shapes GCC 12 miscompiles, so a new one fails the tests.

  check_gcc12_shapes.py <source root>   (exit status 1 and one line per site)

1. A temporary or a defaulted argument inside a `co_await` expression: GCC 12
   destroys it twice. Every argument of an awaited call is a named value (or
   `std::move` of one, a constant, a completion token).
2. `TRY` inside a braced initializer: its `return` leaves the members already
   built undestroyed. Each field is read into a named value first.
"""
import os
import re
import sys

SKIP_DIRS = {"build", ".git", "tests", "bench", "third_party", "fixtures"}
EXTENSIONS = (".cpp", ".h", ".hpp", ".inc")
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")

# Calls whose results own nothing, so a copy destroyed twice does no harm.
TRIVIAL_CALLS = {
    "std::move", "std::forward", "std::ref", "std::cref", "std::as_const",
    "asio::as_tuple", "boost::asio::as_tuple", "asio::redirect_error", "boost::asio::redirect_error",
    "asio::buffer", "boost::asio::buffer", "asio::dynamic_buffer", "boost::asio::dynamic_buffer",
    "asio::bind_executor", "boost::asio::bind_executor", "asio::experimental::as_single",
    "static_cast", "std::chrono::milliseconds", "std::chrono::seconds", "std::chrono::microseconds",
    "std::chrono::nanoseconds", "std::chrono::duration_cast", "std::span", "std::string_view",
    "sizeof", "std::size", "std::min", "std::max", "std::clamp", "std::get",
    # Palavo's own: a duration, a count, or a reference to something that outlives the call.
    "remaining", "channel_autoseal_secs", "table_of", "blocking_pool", "client::blocking_pool",
    "boost::asio::bind_cancellation_slot", "boost::asio::cancellation_slot",
}


def strip(text):
    """Comments become spaces; string and character literals keep their quotes
    and lose their contents (raw strings included); line breaks stay."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == '"' and i > 0 and text[i - 1] == "R" and not (i > 1 and (text[i - 2].isalnum() or text[i - 2] == "_")):
            m = re.match(r'"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:end - 1]) + '"')
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")  # a digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


OPEN, CLOSE = "([{", ")]}"


def match_forward(code, i):
    """Index just past the bracket closing the one at `i`."""
    depth = 0
    for j in range(i, len(code)):
        if code[j] in OPEN:
            depth += 1
        elif code[j] in CLOSE:
            depth -= 1
            if depth == 0:
                return j + 1
    return len(code)


def scan(code, i, step, stop):
    """From `i` towards `step` (+1 or -1): the index where `stop(c, j)` holds at
    bracket depth 0, or of the bracket that encloses `i` on that side; -1 or
    len(code) when neither comes."""
    inward, outward = (OPEN, CLOSE) if step > 0 else (CLOSE, OPEN)
    depth = 0
    j = i
    while 0 <= j < len(code):
        c = code[j]
        if c in inward:
            depth += 1
        elif c in outward:
            if depth == 0:
                return j
            depth -= 1
        elif depth == 0 and stop(c, j):
            return j
        j += step
    return j


def awaited_end(code, i):
    """Where the expression after `co_await` at `i` ends."""
    def ends(c, j):
        return c in ";,?:" and not code.startswith("::", j) and not code.startswith("::", j - 1)
    return scan(code, i, 1, ends)


def split_top(text, sep):
    parts, depth, start = [], 0, 0
    j = 0
    while j < len(text):
        c = text[j]
        if c in OPEN:
            depth += 1
        elif c in CLOSE:
            depth -= 1
        elif depth == 0 and text.startswith(sep, j):
            parts.append(text[start:j])
            start = j + len(sep)
            j += len(sep)
            continue
        j += 1
    parts.append(text[start:])
    return parts


def unparen(text):
    text = text.strip()
    while text.startswith("(") and match_forward(text, 0) == len(text):
        text = text[1:-1].strip()
    return text


def calls(operand):
    """(callee, argument text) of each call in a postfix chain `a.b(x).c(y)`."""
    found = []
    j = 0
    while j < len(operand):
        c = operand[j]
        if c == "(":
            end = match_forward(operand, j)
            head = re.search(r"([A-Za-z_][A-Za-z0-9_:]*)\s*(<[^()]*>)?\s*$", operand[:j])
            found.append((head.group(1) if head else "", operand[j + 1:end - 1]))
            j = end
        elif c in "[{":
            j = match_forward(operand, j)
        else:
            j += 1
    return found


def argument_problem(arg):
    a = arg.strip()
    if not a:
        return None
    if a.startswith("["):
        return "a lambda"
    if "?" in "".join(split_top(a, "\x00")) and any("?" in p for p in _top_chars(a)):
        return "a conditional operator"
    if a.startswith("{") or re.match(r"^[A-Za-z_][A-Za-z0-9_:<>, ]*\s*\{", a):
        return "a braced temporary"
    if a.startswith('"'):
        return None  # a literal binds to a view or a pointer as often as to a string
    m = re.match(r"^([A-Za-z_][A-Za-z0-9_:]*)\s*(<[^()]*>)?\s*\(", a)
    if m and match_forward(a, m.end() - 1) == len(a):
        name = m.group(1)
        if name in TRIVIAL_CALLS or name.split("::")[-1] in ("move", "forward"):
            inner = a[m.end():-1]
            for part in split_top(inner, ","):
                problem = argument_problem(part)
                if problem:
                    return problem
            return None
        return f"the result of {name}(…)"
    return None


def _top_chars(text):
    depth, out = 0, []
    for c in text:
        if c in OPEN:
            depth += 1
        elif c in CLOSE:
            depth -= 1
        elif depth == 0:
            out.append(c)
    return ["".join(out)]


def line_of(code, i):
    return code.count("\n", 0, i) + 1


def awaited_defaults(codes):
    """Names of coroutines (returning an awaitable) with defaulted parameters,
    and how many parameters they take without the defaults."""
    found = {}
    pattern = re.compile(r"awaitable\s*<[^;{]*?>\s+(?:[A-Za-z_][A-Za-z0-9_]*::)*([A-Za-z_][A-Za-z0-9_]*)\s*\(")
    for code in codes:
        for m in pattern.finditer(code):
            end = match_forward(code, m.end() - 1)
            params = [p for p in split_top(code[m.end():end - 1], ",") if p.strip()]
            defaults = [p.split("=", 1)[1].strip() if "=" in p else None for p in params]
            if any(d is not None for d in defaults):
                found[m.group(1)] = defaults
    return found


def builds_an_object(default):
    """Whether a default argument builds something that owns memory: a braced
    value or a call (a literal, std::nullopt, a constant or a duration does not)."""
    if default.startswith("{") or default.endswith("}"):
        return True
    m = re.match(r"^([A-Za-z_][A-Za-z0-9_:]*)\s*\(", default)
    return bool(m) and not m.group(1).startswith("std::chrono::")


def check_co_await(path, code, defaults, problems):
    for m in re.finditer(r"\bco_await\b", code):
        start = m.end()
        end = awaited_end(code, start)
        expression = unparen(code[start:end])
        for operand in split_top(expression, "||"):
            for part in split_top(unparen(operand), "&&"):
                part = unparen(part)
                for callee, args in calls(part):
                    if callee in TRIVIAL_CALLS:
                        continue
                    given = [a for a in split_top(args, ",") if a.strip()]
                    for arg in given:
                        problem = argument_problem(arg)
                        if problem:
                            problems.append(f"{path}:{line_of(code, start)}: {problem} inside a co_await expression; name it first")
                    short = callee.split("::")[-1].split(".")[-1]
                    omitted = defaults.get(short, [])[len(given):]
                    if omitted and all(d is not None for d in omitted) and any(builds_an_object(d) for d in omitted):
                        problems.append(f"{path}:{line_of(code, start)}: a defaulted argument of {short} inside a co_await expression; pass it by name")


def braced_init_open(code, i):
    """Whether the `{` at `i` opens a braced initializer, not a block."""
    j = i - 1
    while j >= 0 and code[j] in " \t\n":
        j -= 1
    if j < 0:
        return False
    c = code[j]
    if c in "=,(>[" or c == "{" and braced_init_open(code, j):
        return True
    if c.isalnum() or c == "_":
        word = re.search(r"[A-Za-z0-9_]+$", code[:j + 1]).group(0)
        return word not in ("else", "do", "try", "const", "noexcept", "override", "final", "mutable") and not word[0].isdigit()
    if c == "{":
        return False
    return False


def enclosing_open(code, i):
    """Index of the bracket that encloses position `i`, or -1 at statement level."""
    found = scan(code, i - 1, -1, lambda c, j: c == ";")
    return found if found >= 0 and code[found] in OPEN else -1


def built_before(code, brace, i):
    """Whether an element of the braced initializer at `brace` precedes `i`."""
    return any(c == "," for c in _top_chars(code[brace + 1:i])[0])


def check_try(path, code, problems):
    # A TRY may return only while nothing of an initializer around it is built.
    for m in re.finditer(r"\bTRY(?:_CONTEXT)?\s*\(", code):
        at = m.start()
        while True:
            bracket = enclosing_open(code, at)
            if bracket < 0 or code[bracket] == "{" and not braced_init_open(code, bracket):
                break
            if code[bracket] == "{" and built_before(code, bracket, at):
                problems.append(f"{path}:{line_of(code, m.start())}: TRY after a built member of a braced initializer; read the field into a named value first")
                break
            at = bracket


def find_problems(codes):
    """(path, line, problem, the site's source line) for every site."""
    defaults = awaited_defaults(code for code, _ in codes.values())
    found = []
    for path, (code, text) in codes.items():
        problems = []
        check_co_await(path, code, defaults, problems)
        check_try(path, code, problems)
        lines = text.split("\n")
        for problem in problems:
            where, _, what = problem.partition(": ")
            line = int(where.rsplit(":", 1)[1])
            found.append((path, line, what, lines[line - 1].strip()))
    return found


# Each case: source text, and the problems it must show (in order).
SELF_TEST = [
    ("auto a = co_await f(x, std::move(y), asio::use_awaitable);", []),
    ("auto a = co_await f(g(x));", ["the result of g(…) inside a co_await expression; name it first"]),
    ("auto a = co_await f([&] { return 1; });", ["a lambda inside a co_await expression; name it first"]),
    ("auto a = co_await f(Options { .x = 1 });", ["a braced temporary inside a co_await expression; name it first"]),
    ("auto a = co_await f(ok ? x : y);", ["a conditional operator inside a co_await expression; name it first"]),
    ("auto a = co_await (f(x) || g(std::string(\"z\")));", ["the result of std::string(…) inside a co_await expression; name it first"]),
    ("asio::awaitable<int> h(int a, Options b = {});\nauto c = co_await h(1);", ["a defaulted argument of h inside a co_await expression; pass it by name"]),
    ("asio::awaitable<int> h(int a, Deps b = default_deps());\nauto c = co_await h(1);", ["a defaulted argument of h inside a co_await expression; pass it by name"]),
    ("asio::awaitable<int> h(int a, Options b = {});\nauto c = co_await h(1, options);", []),
    ("asio::awaitable<int> h(int a, bool b = false, std::chrono::seconds c = std::chrono::seconds(8));\nauto c = co_await h(1);", []),
    ("// co_await f(g(x));\nauto s = \"co_await f(g(x))\";", []),
    ("return Record { TRY(a), TRY(b) };", ["TRY after a built member of a braced initializer; read the field into a named value first"]),
    ("return Record { TRY(a) };", []),
    ("out.push_back({ name, f(TRY(b)) });", ["TRY after a built member of a braced initializer; read the field into a named value first"]),
    ("if (x) { auto a = TRY(f()); }", []),
    ("auto v = std::pair { TRY(a), TRY(b) };", ["TRY after a built member of a braced initializer; read the field into a named value first"]),
]


def self_test():
    failures = 0
    for index, (text, expected) in enumerate(SELF_TEST):
        got = [what for _, _, what, _ in find_problems({"case.cpp": (strip(text), text)})]
        if got != expected:
            failures += 1
            print(f"self-test case {index}: {text!r}\n  want {expected}\n  got  {got}")
    return 1 if failures else 0


def main():
    args = sys.argv[1:]
    if args == ["--self-test"]:
        return self_test()
    root = args[0] if args else "."
    known_path = args[1] if len(args) > 1 else None
    files = []
    for folder, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        files += [os.path.join(folder, n) for n in sorted(names) if n.endswith(EXTENSIONS)]
    codes = {}
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as handle:
            text = handle.read()
        codes[os.path.relpath(path, root)] = (strip(text), text)
    # Sites found before this check existed, each named by its file, problem
    # and source line; the list only shrinks (an entry no longer found fails
    # too, so it is taken out when its site is mended).
    known = set()
    if known_path:
        with open(known_path, encoding="utf-8") as handle:
            known = {line.rstrip("\n") for line in handle if line.strip() and not line.startswith("#")}
    report = []
    seen = set()
    for path, line, what, source in find_problems(codes):
        key = f"{path} | {what} | {source}"
        seen.add(key)
        if key not in known:
            report.append(f"{path}:{line}: {what}")
    for key in sorted(known - seen):
        report.append(f"{known_path}: no longer found, remove: {key}")
    for line in report:
        print(line)
    return 1 if report else 0


if __name__ == "__main__":
    sys.exit(main())
