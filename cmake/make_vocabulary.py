"""The update's vocabulary (src/api/vocabulary.list): read, checked, and written as the C++ header
of the tools' tables and as the Python package's codes module.

    make_vocabulary.py [--list LIST] [--header OUT.h] [--python OUT.py] [--check-python FILE]

The build runs it at configure time (cmake/vocabulary.cmake) for the header; python/ostrana/codes.py
is committed, and --check-python (the test "vocabulary") fails when it is not what the list makes.
Only the standard library: it runs with the system's python3 before anything is built.
"""

import argparse
import os
import re
import sys
from dataclasses import dataclass, field
from typing import Dict, List, Optional

DEFAULT_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "api", "vocabulary.list")
MADE_FROM = "Made from src/api/vocabulary.list by cmake/make_vocabulary.py; edit the list, not this file."

# The fields each kind of record takes, and those it must have.
FIELDS = {
    "phase": ((), ()),
    "state": (("token", "words", "exit", "unanswered", "advice"), ("token", "words")),
    "result": (("token", "words", "final", "exit", "advice"), ("token", "words")),
    "exit": (("help",), ("help",)),
}


class VocabularyError(ValueError):
    pass


@dataclass
class Entry:
    kind: str
    name: str
    value: int
    line: int
    fields: Dict[str, str] = field(default_factory=dict)

    def get(self, name: str) -> str:
        return self.fields.get(name, "")


@dataclass
class Vocabulary:
    phases: List[Entry]
    states: List[Entry]
    results: List[Entry]
    exits: List[Entry]

    def exit_code(self, name: str) -> str:
        """The C++ name of the exit code of that name, or no_exit_code for none ("")."""
        return "exit_" + name if name else "no_exit_code"

    def final_words(self, result: Entry) -> str:
        return result.get("final") or result.get("words")


def read(path: str = DEFAULT_LIST) -> Vocabulary:
    """The list's records, checked; VocabularyError names the line of the first fault."""
    entries: List[Entry] = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for number, raw in enumerate(lines, start=1):
        where = "%s:%d" % (path, number)
        if not raw.strip() or raw.lstrip().startswith("#"):
            continue
        if raw[0].isspace():
            m = re.fullmatch(r"\s+([a-z]+) (\S.*)", raw)
            if not m:
                raise VocabularyError("%s: a field is 'name text': %r" % (where, raw))
            if not entries:
                raise VocabularyError("%s: a field before any record" % where)
            entry = entries[-1]
            allowed, _ = FIELDS[entry.kind]
            name, text = m.group(1), m.group(2).rstrip()
            if name not in allowed:
                raise VocabularyError("%s: a %s has no field %r (it takes %s)"
                                      % (where, entry.kind, name, ", ".join(allowed) or "none"))
            if name in entry.fields:
                raise VocabularyError("%s: %s %s has the field %r twice" % (where, entry.kind, entry.name, name))
            entry.fields[name] = text
            continue
        m = re.fullmatch(r"(phase|state|result|exit) (\S+) (\S+)\s*", raw)
        if not m:
            raise VocabularyError("%s: a record is 'phase NUMBER NAME', 'state NAME VALUE', "
                                  "'result NAME VALUE' or 'exit NAME VALUE': %r" % (where, raw))
        kind, first, second = m.groups()
        number_text, name = (first, second) if kind == "phase" else (second, first)
        pattern = r"[a-z][a-z0-9_]*" if kind in ("phase", "exit") else r"[A-Z][A-Z0-9_]*"
        if not re.fullmatch(pattern, name):
            raise VocabularyError("%s: %r is not a name of a %s" % (where, name, kind))
        if not re.fullmatch(r"-?[0-9]+", number_text):
            raise VocabularyError("%s: %r is not a number" % (where, number_text))
        entries.append(Entry(kind, name, int(number_text), number))

    vocabulary = Vocabulary(*([e for e in entries if e.kind == kind] for kind in ("phase", "state", "result", "exit")))
    _check(path, vocabulary)
    return vocabulary


def _check(path: str, v: Vocabulary) -> None:
    for kind, group in (("phase", v.phases), ("state", v.states), ("result", v.results), ("exit", v.exits)):
        if not group:
            raise VocabularyError("%s: no %s" % (path, kind))
        for attribute in ("name", "value"):
            seen = {}
            for e in group:
                key = getattr(e, attribute)
                if key in seen:
                    raise VocabularyError("%s:%d: the %s %s %s is also on line %d"
                                          % (path, e.line, kind, attribute, key, seen[key]))
                seen[key] = e.line
        _, required = FIELDS[kind]
        for e in group:
            for name in required:
                if name not in e.fields:
                    raise VocabularyError("%s:%d: %s %s has no %s" % (path, e.line, kind, e.name, name))
    if [p.value for p in v.phases] != list(range(1, len(v.phases) + 1)):
        raise VocabularyError("%s: the phases are numbered 1, 2, ... in order" % path)
    exit_names = {e.name for e in v.exits}
    for e in v.states + v.results:
        if e.get("exit") and e.get("exit") not in exit_names:
            raise VocabularyError("%s:%d: %s %s exits with %r, which is no exit code of the list"
                                  % (path, e.line, e.kind, e.name, e.get("exit")))
    # The running and failed state of each phase are n and -n (the tools' phase_of relies on it).
    values = {s.value for s in v.states}
    for p in v.phases:
        if p.value not in values or -p.value not in values:
            raise VocabularyError("%s: phase %d has no state %d and %d" % (path, p.value, p.value, -p.value))


def _c_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _py_string(text: str) -> str:
    if '"' in text and "'" not in text:
        return "'" + text.replace("\\", "\\\\") + "'"
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def header(v: Vocabulary) -> str:
    """The C++ header: the tables of the tools, checked against include/ostrana.h."""
    out = ["// The update's vocabulary. " + MADE_FROM,
           "#pragma once",
           "",
           '#include "ostrana.h"',
           "",
           "namespace vocabulary {",
           "",
           "constexpr int phase_count = %d;" % len(v.phases),
           "// The short word of phase n is phase_names[n - 1].",
           "inline constexpr const char* phase_names[phase_count] = {%s};"
           % ", ".join(_c_string(p.name) for p in v.phases),
           "",
           "// The exit codes of the ostrana command, and their lines in --help.",
           ]
    out += ["constexpr int exit_%s = %d;" % (e.name, e.value) for e in v.exits]
    out += ["",
            "struct ExitCodeWords {",
            "    int code;",
            "    const char* help;",
            "};",
            "inline constexpr ExitCodeWords exit_codes[] = {"]
    out += ["    {exit_%s, %s}," % (e.name, _c_string(e.get("help"))) for e in v.exits]
    out += ["};",
            "",
            "// Empty words and no_exit_code where the list gives none.",
            "constexpr int no_exit_code = -1;",
            "struct StateWords {",
            "    int state;",
            "    const char* token;",
            "    const char* words;",
            "    int exit_code;           // when an update ends in this state",
            "    const char* unanswered;  // the end's sentence when it ends here with no result",
            "    const char* advice;      // the advice then",
            "};",
            "inline constexpr StateWords states[] = {"]
    out += ["    {OSTRANA_STATE_%s, %s, %s, %s, %s, %s}," % (
        s.name, _c_string(s.get("token")), _c_string(s.get("words")), v.exit_code(s.get("exit")),
        _c_string(s.get("unanswered")), _c_string(s.get("advice"))) for s in v.states]
    out += ["};",
            "",
            "struct ResultWords {",
            "    int result;",
            "    const char* token;",
            "    const char* words;",
            "    const char* final_words;  // the end's sentence",
            "    int exit_code;            // of an update that ends with this result",
            "    const char* advice;       // {progress} stands for the last percentage",
            "};",
            "inline constexpr ResultWords results[] = {"]
    out += ["    {OSTRANA_RESULT_%s, %s, %s, %s, %s, %s}," % (
        r.name, _c_string(r.get("token")), _c_string(r.get("words")), _c_string(v.final_words(r)),
        v.exit_code(r.get("exit")), _c_string(r.get("advice"))) for r in v.results]
    out += ["};",
            "",
            "// The entry of a state or a result, or nullptr for a value the list does not hold.",
            "constexpr const StateWords* state_entry(int state) {",
            "    for (const StateWords& s : states)",
            "        if (s.state == state) return &s;",
            "    return nullptr;",
            "}",
            "constexpr const ResultWords* result_entry(int result) {",
            "    for (const ResultWords& r : results)",
            "        if (r.result == result) return &r;",
            "    return nullptr;",
            "}",
            "",
            "// The documented interface, written by hand, defines the same codes.",
            ]
    for kind, group in (("STATE", v.states), ("RESULT", v.results)):
        for e in group:
            out.append('static_assert(OSTRANA_%s_%s == %d, "include/ostrana.h and src/api/vocabulary.list '
                       'disagree on OSTRANA_%s_%s");' % (kind, e.name, e.value, kind, e.name))
    out += ["", "}  // namespace vocabulary", ""]
    return "\n".join(out)


def python_module(v: Vocabulary) -> str:
    """python/ostrana/codes.py."""
    out = ['"""The update\'s states and results, with their words.',
           "",
           MADE_FROM,
           '"""',
           "",
           "import enum",
           "",
           "# The number of phases: the states 1..PHASE_COUNT run one, -1..-PHASE_COUNT are its failure.",
           "PHASE_COUNT = %d" % len(v.phases),
           "",
           "",
           "class State(enum.IntEnum):"]
    out += ["    %s = %d" % (s.name, s.value) for s in v.states]
    out += ["",
            "    def describe(self):",
            "        return _STATE_WORDS[self]",
            "",
            "    @property",
            "    def is_final(self):",
            "        return self == State.DONE or self < 0",
            "",
            "    @property",
            "    def phase(self):",
            '        """1..PHASE_COUNT for the states of a phase (running or failed), else 0."""',
            "        return abs(int(self)) if 1 <= abs(int(self)) <= PHASE_COUNT else 0",
            "",
            "",
            "_STATE_WORDS = {"]
    out += ["    State.%s: %s," % (s.name, _py_string(s.get("words"))) for s in v.states]
    out += ["}",
            "",
            "",
            "class Result(enum.IntEnum):"]
    out += ["    %s = %d" % (r.name, r.value) for r in v.results]
    out += ["",
            "    def describe(self):",
            "        return _RESULT_WORDS[self]",
            "",
            "",
            "_RESULT_WORDS = {"]
    out += ["    Result.%s: %s," % (r.name, _py_string(v.final_words(r))) for r in v.results]
    out += ["}",
            "",
            "",
            "def as_state(value):",
            '    """The State of a raw value, or the int itself when the library gave an unknown one."""',
            "    try:",
            "        return State(value)",
            "    except ValueError:",
            "        return value",
            "",
            "",
            "def as_result(value):",
            "    try:",
            "        return Result(value)",
            "    except ValueError:",
            "        return value",
            "",
            "",
            "def words(code):",
            '    return code.describe() if hasattr(code, "describe") else "unknown code %d" % code',
            ""]
    return "\n".join(out)


def _write_if_changed(path: str, text: str) -> None:
    """Leaves an unchanged file alone, so that nothing that includes it is rebuilt."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--list", default=DEFAULT_LIST)
    parser.add_argument("--header", help="write the C++ header here")
    parser.add_argument("--python", help="write the Python codes module here")
    parser.add_argument("--check-python", help="fail when this codes module is not what the list makes")
    args = parser.parse_args(argv)
    try:
        v = read(args.list)
    except (OSError, VocabularyError) as e:
        print("make_vocabulary: %s" % e, file=sys.stderr)
        return 1
    if args.header:
        _write_if_changed(args.header, header(v))
    if args.python:
        _write_if_changed(args.python, python_module(v))
    if args.check_python:
        with open(args.check_python, encoding="utf-8") as f:
            if f.read() != python_module(v):
                print("make_vocabulary: %s is not what %s makes; make it again with:\n"
                      "  python3 cmake/make_vocabulary.py --python python/ostrana/codes.py"
                      % (args.check_python, args.list), file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
