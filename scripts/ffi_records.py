#!/usr/bin/env python3
"""Writes bridge/include/palavo/ffi_records.h: the wire layout of every record
and enumeration of the exported surface, read from the bridge's own wire
declarations (Record<T>, Enum<T>, plain enumerations), so a shell can be
written from the headers alone.

  ffi_records.py <source root>           rewrite the header
  ffi_records.py <source root> --check   exit 1 when the header is not current
"""
import os
import re
import sys

SOURCES = ("bridge/src", "app/runtime/include")
# Where the enumerations that the surface re-exports under a Pl name live.
ENUM_SOURCES = ("core/config/include", "app/agent/mcp/include", "core/contracts/pipeline/include",
                "app/presentation/bus/include", "core/contracts/ledger_records/include", "app/controller/include",
                "app/controller/take_stop/include")
# Where the records that the surface re-exports under a Pl name live.
RECORD_SOURCES = ("app/presentation/include", "app/presentation/receipts/include", "core/contracts/pipeline/include",
                  "core/quality/include", "core/agent/include", "core/stt/whisper/models/include",
                  "core/calibration/include", "app/presentation/bus/include", "app/controller/include",
                  "app/agent/mcp/include")
OUTPUT = "bridge/include/palavo/ffi_records.h"

SCALARS = {
    "std::string": "string", "bool": "boolean", "float": "f32", "double": "f64",
    "std::uint8_t": "u8", "std::int8_t": "i8", "std::uint16_t": "u16", "std::int16_t": "i16",
    "std::uint32_t": "u32", "std::int32_t": "i32", "std::uint64_t": "u64", "std::int64_t": "i64",
    "uint8_t": "u8", "int8_t": "i8", "uint16_t": "u16", "int16_t": "i16", "uint32_t": "u32",
    "int32_t": "i32", "uint64_t": "u64", "int64_t": "i64", "std::size_t": "u64",
}


def strip_comments(text):
    """Comments and preprocessor lines (with their continuations) removed; a
    one-parameter struct macro is expanded where it is used."""
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    macros = {}
    for m in re.finditer(r"^[ \t]*#define[ \t]+([A-Z_0-9]+)\((\w+)\)((?:[^\n]*\\\n)*[^\n]*)", text, re.M):
        body = m.group(3).replace("\\\n", " ")
        if re.search(r"\bstruct\s+" + m.group(2) + r"\b", body):
            macros[m.group(1)] = (m.group(2), body)
    text = re.sub(r"^[ \t]*#[^\n]*(?:\\\n[^\n]*)*", "", text, flags=re.M)
    for name, (param, body) in macros.items():
        text = re.sub(r"\b" + name + r"\((\w+)\)", lambda m: re.sub(r"\b" + param + r"\b", m.group(1), body), text)
    return text


def matching(text, i, open_c="{", close_c="}"):
    depth = 0
    for j in range(i, len(text)):
        if text[j] == open_c:
            depth += 1
        elif text[j] == close_c:
            depth -= 1
            if depth == 0:
                return j
    return len(text) - 1


def split_top(text, sep=","):
    parts, depth, start = [], 0, 0
    for j, c in enumerate(text):
        if c in "<({[":
            depth += 1
        elif c in ">)}]":
            depth -= 1
        elif c == sep and depth == 0:
            parts.append(text[start:j])
            start = j + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


class Scan:
    def __init__(self):
        self.members = {}   # struct name (qualified with its parents) -> [(type, name)]
        self.aliases = {}   # qualified alias -> type text
        self.records = {}   # type -> [field names]
        self.enums = set()  # types with Enum<T> (variant `value`)
        self.plain = {}     # enum name -> [enumerators]
        self.enums_elsewhere = {}  # enum name outside the bridge -> [enumerators]
        self.top_aliases = {}  # Pl name -> aliased type text
        self.records_elsewhere = {}  # struct name outside the bridge -> [(type, name)]
        self.pl_names = {}  # struct name outside the bridge -> the Pl name that re-exports it

    def structs(self, text, prefix=""):
        for m in re.finditer(r"\b(?:struct|class)\s+(Pl[A-Za-z0-9_]*|[A-Z][A-Za-z0-9_]*)\s*(?:final\s*)?(?::[^{;]*)?\{", text):
            if prefix == "" and self._inside_other(text, m.start()):
                continue
            name = prefix + m.group(1)
            end = matching(text, m.end() - 1)
            body = text[m.end():end]
            self.members[name] = self._members(body)
            for a in re.finditer(r"\busing\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*([^;]+);", self._top(body)):
                self.aliases[name + "::" + a.group(1)] = a.group(2).strip()
            self.structs_nested(body, name + "::")

    def structs_nested(self, body, prefix):
        top_level = self._top_spans(body)
        for m in re.finditer(r"\b(?:struct|class)\s+([A-Za-z_][A-Za-z0-9_]*)\s*(?::[^{;]*)?\{", body):
            if not any(a <= m.start() < b for a, b in top_level):
                continue
            name = prefix + m.group(1)
            end = matching(body, m.end() - 1)
            inner = body[m.end():end]
            self.members[name] = self._members(inner)

    @staticmethod
    def _inside_other(text, i):
        depth = 0
        for c in text[:i]:
            if c == "{":
                depth += 1
            elif c == "}":
                depth -= 1
        # namespace braces count too; a struct at namespace scope sits at the
        # depth of its namespaces, which never hold a struct body of ours.
        ns = len(re.findall(r"\bnamespace\s+[A-Za-z0-9_:]*\s*\{", text[:i]))
        return depth > ns

    @staticmethod
    def _top_spans(body):
        spans, depth, start = [], 0, 0
        for j, c in enumerate(body):
            if c == "{":
                if depth == 0:
                    spans.append((start, j + 1))
                depth += 1
            elif c == "}":
                depth -= 1
                if depth == 0:
                    start = j + 1
        spans.append((start, len(body)))
        return spans

    def _top(self, body):
        return "".join(body[a:b] for a, b in self._top_spans(body))

    def _members(self, body):
        out = []
        top = re.sub(r"^\s*[A-Z][A-Z0-9_]*\([^;]*?\)\s*$", "", self._top(body), flags=re.M)
        for stmt in top.split(";"):
            stmt = " ".join(stmt.split())
            if not stmt or "(" in stmt.split("{")[0] and "operator" in stmt:
                continue
            if re.match(r"^(using|static|friend|public|private|protected|template|typedef|enum|struct|class)\b", stmt):
                continue
            stmt = re.sub(r"^(public|private|protected)\s*:\s*", "", stmt)
            stmt = re.sub(r"\s*(=.*|\{.*)$", "", stmt)
            m = re.match(r"^(.+?[>\w:\*&])\s+([A-Za-z_][A-Za-z0-9_]*)$", stmt)
            if m and "(" not in m.group(1):
                out.append((m.group(1).strip(), m.group(2)))
        return out

    def declarations(self, text):
        for m in re.finditer(r"struct\s+Record<\s*([A-Za-z0-9_:]+)\s*>\s*\{", text):
            end = matching(text, m.end() - 1)
            body = text[m.end():end]
            fields = re.findall(r"&[A-Za-z0-9_:]*::([A-Za-z_][A-Za-z0-9_]*)", body)
            self.records[m.group(1)] = fields
        for m in re.finditer(r"\bPALAVO_WIRE_RECORD\(\s*([A-Za-z0-9_:]+)\s*,", text):
            end = matching(text, text.index("(", m.start()), "(", ")")
            self.records[m.group(1)] = re.findall(r"&[A-Za-z0-9_:]*::([A-Za-z_][A-Za-z0-9_]*)", text[m.end():end])
        for m in re.finditer(r"PALAVO_ONE_FIELD_RECORD\(\s*([A-Za-z0-9_:]+)\s*,\s*([A-Za-z_0-9]+)\s*\)", text):
            self.records[m.group(1)] = [m.group(2)]
        for m in re.finditer(r"struct\s+Enum<\s*([A-Za-z0-9_:]+)\s*>", text):
            self.enums.add(m.group(1))
        for m in re.finditer(r"enum\s+class\s+(Pl[A-Za-z0-9_]*)\s*(?::\s*[A-Za-z0-9_:]+)?\s*\{([^}]*)\}", text):
            self.plain[m.group(1)] = [e.split("=")[0].strip() for e in m.group(2).split(",") if e.strip()]
        for m in re.finditer(r"^using\s+(Pl[A-Za-z0-9_]*)\s*=\s*([^;]+);", text, re.M):
            self.top_aliases[m.group(1)] = m.group(2).strip()

    def foreign_enums(self, text):
        structs = [(m.group(1), m.end() - 1) for m in re.finditer(r"\bstruct\s+([A-Z][A-Za-z0-9_]*)\s*(?:final\s*)?\{", text)]
        for m in re.finditer(r"enum\s+class\s+([A-Za-z0-9_]+)\s*(?::\s*[A-Za-z0-9_:]+(?:\s+[A-Za-z0-9_:]+)?)?\s*\{([^}]*)\}", text):
            values = [e.split("=")[0].strip() for e in m.group(2).split(",") if e.strip()]
            self.enums_elsewhere[m.group(1)] = values
            # A nested enumeration is also known as Record::Name, which tells
            # apart the many nested `Kind`s.
            for outer, brace in structs:
                if brace < m.start() < matching(text, brace):
                    self.enums_elsewhere[outer + "::" + m.group(1)] = values

    def foreign_records(self, text):
        for m in re.finditer(r"\bstruct\s+([A-Z][A-Za-z0-9_]*)\s*(?:final\s*)?\{", text):
            if self._inside_other(text, m.start()):
                continue
            end = matching(text, m.end() - 1)
            self.records_elsewhere.setdefault(m.group(1), self._members(text[m.end():end]))

    def alias_records(self):
        """Pl names that alias a record defined elsewhere take its members (a
        variant's alternative names the Pl alias, not a record of its own)."""
        alternatives = set(self.aliases.values())
        for name, target in self.top_aliases.items():
            short = target.split("::")[-1]
            known = name in self.records or name in alternatives
            if known and name not in self.members and short in self.records_elsewhere:
                self.members[name] = self.records_elsewhere[short]
                self.pl_names[short] = name

    def alias_enums(self):
        """Pl names that alias an enumeration defined elsewhere become plain enumerations."""
        for name, target in self.top_aliases.items():
            m = re.match(r"^PlainEnum<\s*[A-Za-z0-9_:]+\s*,\s*(\d+)\s*,", target)
            if m:
                values = self.enums_elsewhere.get(name[2:])
                if values and len(values) == int(m.group(1)):
                    self.plain[name] = values
                continue
            nested = "::".join(target.split("::")[-2:])
            short = target.split("::")[-1]
            if nested in self.enums_elsewhere and name not in self.plain:
                self.plain[name] = self.enums_elsewhere[nested]
            elif short in self.enums_elsewhere and name not in self.plain:
                self.plain[name] = self.enums_elsewhere[short]
            # A member of a re-exported record names the enumeration by its own name.
            if short in self.enums_elsewhere:
                self.pl_names.setdefault(short, name)


def resolve(scan, name):
    """A struct's qualified name for a type or alias text."""
    name = name.replace("palavo::bridge::", "").replace("palavo::runtime::", "").replace("runtime::", "")
    if name in scan.aliases:
        return resolve(scan, scan.aliases[name])
    return name


def wire(scan, type_text):
    t = " ".join(type_text.replace("const", "").split())
    t = t.replace("palavo::bridge::", "").replace("palavo::runtime::", "").replace("runtime::", "")
    if t in SCALARS:
        return SCALARS[t]
    m = re.match(r"^std::vector<\s*(.+)\s*>$", t)
    if m:
        inner = m.group(1).strip()
        return "bytes" if inner in ("std::uint8_t", "uint8_t") else f"sequence<{wire(scan, inner)}>"
    m = re.match(r"^std::optional<\s*(.+)\s*>$", t)
    if m:
        return f"optional<{wire(scan, m.group(1))}>"
    if re.match(r"^std::map<\s*std::string\s*,\s*std::string\s*>$", t):
        return "map<string, string>"
    m = re.match(r"^std::shared_ptr<\s*(.+)\s*>$", t)
    if m:
        return f"{m.group(1).split('::')[-1]} (object handle, u64)"
    m = re.match(r"^PlainEnum<\s*([A-Za-z0-9_:]+)\s*,", t)
    if m:
        return m.group(1).split("::")[-1]
    if t.split("::")[-1] in scan.pl_names:
        return scan.pl_names[t.split("::")[-1]]
    return t.split("::")[-1] if t.startswith("Pl") or "::Pl" in t else t


def variant_of(scan, name):
    for kind, member in scan.members.get(name, []):
        m = re.match(r"^std::variant<(.+)>$", kind)
        if member == "value" and m:
            return split_top(m.group(1))
    return None


def describe(scan, name, qualified):
    lines = []
    if name in scan.plain:
        values = ", ".join(f"{i + 1} {v}" for i, v in enumerate(scan.plain[name]))
        return [f"{name}: i32 index: {values}."]
    alternatives = variant_of(scan, qualified)
    if alternatives is not None:
        lines.append(f"{name}: i32 index, then the variant's fields:")
        for i, alt in enumerate(alternatives):
            nested = alt if "::" in alt else qualified + "::" + alt
            alt_name = resolve(scan, nested)
            label = alt.split("::")[-1]
            if alt_name.startswith("Unit<"):
                lines.append(f"  {i + 1} {label}")
                continue
            fields = record_fields(scan, nested) if nested in scan.records else record_fields(scan, alt_name)
            lines.append(f"  {i + 1} {label}" + (f": {fields}" if fields else ""))
        return lines
    fields = record_fields(scan, qualified)
    return [f"{name}: {fields}." if fields else f"{name}: no fields."]


def record_fields(scan, qualified):
    names = scan.records.get(qualified)
    if names is None:
        short = qualified.split("::")[-1]
        names = next((v for k, v in scan.records.items() if k.split("::")[-1] == short), None)
    members = dict((n, t) for t, n in scan.members.get(resolve(scan, qualified), []))
    if not members:
        short = qualified.split("::")[-1]
        for key, value in scan.members.items():
            if key.split("::")[-1] == short:
                members = dict((n, t) for t, n in value)
                break
    if names is None:
        return ""
    return ", ".join(f"{n} {wire(scan, members[n])}" if n in members else n for n in names)


def headers(root, bases):
    """The text of every header below `bases`, comments stripped, in a stable order."""
    for base in bases:
        for folder, _, files in sorted(os.walk(os.path.join(root, base))):
            for file in sorted(files):
                if file.endswith(".h"):
                    with open(os.path.join(folder, file), encoding="utf-8") as handle:
                        yield strip_comments(handle.read())


def generate(root):
    scan = Scan()
    for text in headers(root, SOURCES):
        scan.structs(text)
        scan.declarations(text)
    for text in headers(root, ENUM_SOURCES):
        scan.foreign_enums(text)
    for text in headers(root, RECORD_SOURCES):
        scan.foreign_records(text)
    scan.alias_enums()
    scan.alias_records()
    names = set()
    for qualified in list(scan.records) + sorted(scan.enums) + sorted(scan.plain):
        top = qualified.split("::")[0]
        if top.startswith("Pl") and "::" not in qualified:
            names.add(top)
    # A record's alternatives (PlError::Agent and the like) appear under their enumeration.
    out = [
        "/* Wire layouts of the records and enumerations of libpalavo_ffi, written by",
        " * scripts/ffi_records.py from the library's own wire declarations; do not edit.",
        " *",
        " * A record is its fields in this order with nothing between them; an",
        " * enumeration is its signed 32-bit index (from 1), then that variant's fields.",
        " * Integers are big-endian; string: i32 length then UTF-8; bytes and",
        " * sequence<T>: i32 count then the elements; optional<T>: one byte 0 absent,",
        " * 1 then the value; map<string, string>: i32 count then key and value pairs;",
        " * an object: its handle as u64. As a direct argument or result a string is",
        " * a buffer of just its bytes and any other compound value its encoding.",
        " */",
        "#ifndef PALAVO_FFI_RECORDS_H",
        "#define PALAVO_FFI_RECORDS_H",
        "",
        "/*",
    ]
    for name in sorted(names):
        for line in describe(scan, name, name):
            out.append((" * " + line).rstrip())
    out += [" */", "", "#endif", ""]
    return "\n".join(out)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    text = generate(root)
    path = os.path.join(root, OUTPUT)
    if "--check" in sys.argv[2:]:
        current = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
        if current != text:
            print(f"{OUTPUT} is not current: run scripts/ffi_records.py {root}")
            return 1
        return 0
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
