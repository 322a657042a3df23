#!/usr/bin/env python3
"""The host declarations of declarations/ against the library.

    declarations_test.py static --source DIR
    declarations_test.py run --lang csharp|pascal --source DIR --library libostrana.so --sim ostrana-sim
                             --work DIR [--compiler mcs|fpc] [--runtime mono]

static: each declaration file (C#, VB.NET, VBA/VB6, Pascal) declares exactly the exported
names, each with the argument count of its prototype in include/ostrana.h, in every branch
of the file (cdecl and stdcall, VBA7 and VB6); the VBA one only through Declare.
run: compiles the language's declarations with its smallest update loop and runs it against
the library and the simulator: a whole flash (exit 0, "state 5, result 1", the simulator's
flash holding exactly the firmware's blocks), a controller that does not echo the "A"
(exit 1, "state -1, result -4") and a COM port with nothing behind it (exit 1,
"state 1, result -2"). Last line "declarations: <lang> ok (3 cases)".
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tools", "imagetool"))
import export_list  # noqa: E402
from flash_cells import cells_of_blocks, cells_of_dump  # noqa: E402

NAMES, ALIASES = export_list.read()


def header_arity(source):
    with open(os.path.join(source, "include", "ostrana.h"), encoding="utf-8") as f:
        header = f.read()
    arity = {}
    for name, params in re.findall(r"\bOSTRANA_CALL\s+(\w+)\s*\(([^)]*)\)", header):
        arity[name] = 0 if params.strip() == "void" else len(params.split(","))
    return arity


def pascal_count(params):
    if not params:
        return 0
    return sum(len(group.split(":")[0].split(",")) for group in params.split(";"))


def count_args(params):
    return 0 if not params.strip() else len(params.split(","))


def declared(path, source):
    """{branch: {exported name: argument count}} of one declaration file."""
    text = open(os.path.join(source, path), encoding="utf-8").read()
    if path.endswith(".cs"):
        return {"C#": {m[0]: count_args(m[1])
                       for m in re.findall(r"public static extern int (\w+)\(([^)]*)\);", text)}}
    if path.endswith(".vb"):
        return {"VB.NET": {m[0]: count_args(m[1])
                           for m in re.findall(r"Public Function \[?(\w+)\]?\(((?:[^()]|\(\))*)\) As Integer\s*\n\s*End Function",
                                               text)}}
    if path.endswith(".bas"):
        branches = re.split(r"^#Else$", text, flags=re.M)
        found = {}
        for label, part in zip(("VBA7", "VB6"), branches):
            pattern = r'Declare (?:PtrSafe )?Function (\w+) Lib "ostrana\.dll"(?: Alias "(\w+)")? \(([^)]*)\)'
            found[label] = {(m[1] or m[0]): count_args(m[2]) for m in re.findall(pattern, part)}
        return found
    if path.endswith(".pas"):
        found = {}
        for convention in ("cdecl", "stdcall"):
            pattern = r"function (\w+)(?:\(([^)]*)\))?: LongInt; %s; external OstranaLibrary;" % convention
            found[convention] = {m[0]: pascal_count(m[1]) for m in re.findall(pattern, text)}
        return found
    raise SystemExit("declarations_test: no reader for " + path)


FILES = ["declarations/csharp/Ostrana.cs", "declarations/vbnet/Ostrana.vb", "declarations/vba/Ostrana.bas",
         "declarations/pascal/ostrana.pas"]


def static(args):
    arity = header_arity(args.source)
    problems = []
    if sorted(arity) != NAMES:
        problems.append("include/ostrana.h does not declare exactly the export list")
    for path in FILES:
        for branch, functions in declared(path, args.source).items():
            where = f"{path} ({branch})"
            for name in sorted(set(NAMES) - set(functions)):
                problems.append(f"{where}: {name} is not declared")
            for name in sorted(set(functions) - set(NAMES)):
                problems.append(f"{where}: {name} is not an export")
            for name in sorted(set(functions) & set(NAMES)):
                if functions[name] != arity.get(name):
                    problems.append(f"{where}: {name} takes {functions[name]} arguments, the header {arity.get(name)}")
    bas = open(os.path.join(args.source, "declarations/vba/Ostrana.bas"), encoding="utf-8").read()
    if re.search(r"\bCDecl\b", bas):
        problems.append("declarations/vba/Ostrana.bas: CDecl (Declare calls stdcall only)")
    for p in problems:
        print("FAIL:", p)
    if problems:
        return 1
    print(f"declarations: {len(FILES)} files declare the {len(NAMES)} exports as the header does")
    return 0


def build(args, work):
    decl = os.path.join(args.source, "declarations", args.lang)
    if args.lang == "csharp":
        exe = os.path.join(work, "FlashExample.exe")
        command = [args.compiler or "mcs", "-out:" + exe, os.path.join(decl, "Ostrana.cs"),
                   os.path.join(decl, "FlashExample.cs")]
        runner = [args.runtime or "mono", exe]
    else:
        exe = os.path.join(work, "flash_example")
        command = [args.compiler or "fpc", "-FE" + work, "-Fl" + os.path.dirname(args.library),
                   os.path.join(decl, "flash_example.pas")]
        runner = [exe]
    if not shutil.which(command[0]) or not shutil.which(runner[0] if args.lang == "csharp" else command[0]):
        raise SystemExit(f"declarations_test: {command[0]} or {runner[0]} is missing "
                         "(scripts/install-deps.sh installs mono-mcs, mono-runtime and fp-compiler)")
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    if done.returncode != 0:
        raise SystemExit(f"declarations_test: {' '.join(command)} failed:\n{done.stdout.decode(errors='replace')}")
    return runner


def run_case(args, runner, work, label, sim_options, expect_code, expect_line):
    import ostrana_image
    com_dir = tempfile.mkdtemp(prefix="com-", dir=work)
    flash_out = os.path.join(com_dir, "flash.txt")
    sim = None
    if sim_options is not None:
        sim = subprocess.Popen([args.sim, "--pty", "--link", os.path.join(com_dir, "COM3"), "--flash-out", flash_out,
                                *sim_options], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    problems = []
    try:
        if sim and not sim.stdout.readline().startswith("ready "):
            return [f"{label}: the simulator did not come up"]
        library_dir = os.path.dirname(os.path.abspath(args.library))
        env = dict(os.environ, OSTRANA_COM_DIR=com_dir,
                   LD_LIBRARY_PATH=library_dir + os.pathsep + os.environ.get("LD_LIBRARY_PATH", ""))
        done = subprocess.run(runner + ["3", os.path.join(args.source, "samples", "loader.hex"),
                                        os.path.join(args.source, "samples", "firmware.hex")],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=env, timeout=240)
    finally:
        if sim:
            sim.terminate()
            sim.wait(10)
    out = done.stdout.decode(errors="replace").strip().split("\n")
    if done.returncode != expect_code or out[-1] != expect_line:
        problems.append(f"{label}: exit {done.returncode} and {out[-1]!r}, expected exit {expect_code} and "
                        f"{expect_line!r}")
    if expect_code == 0 and not problems:
        _, blocks = ostrana_image.read_image(os.path.join(args.source, "samples", "firmware.hex"))
        with open(flash_out) as f:
            if cells_of_dump(f.read()) != cells_of_blocks(blocks):
                problems.append(f"{label}: the simulator's flash is not the firmware image")
    if not problems:
        print(f"{label}: {out[-1]} (exit {done.returncode})")
    return problems


def run(args):
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix=args.lang + "-", dir=args.work)
    runner = build(args, work)
    cases = [("a whole flash", [], 0, "state 5, result 1"),
             ('no echo of the "A"', ["--no-a-echo"], 1, "state -1, result -4"),
             ("a COM port with nothing behind it", None, 1, "state 1, result -2")]
    problems = []
    for label, sim_options, code, line in cases:
        problems += run_case(args, runner, work, label, sim_options, code, line)
    for p in problems:
        print("FAIL:", p)
    if problems:
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print(f"declarations: {args.lang} ok ({len(cases)} cases)")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("static")
    r = sub.add_parser("run")
    for p in (s, r):
        p.add_argument("--source", default=ROOT)
    r.add_argument("--lang", choices=("csharp", "pascal"), required=True)
    r.add_argument("--library", required=True, help="the built libostrana.so")
    r.add_argument("--sim", required=True)
    r.add_argument("--work", required=True)
    r.add_argument("--compiler")
    r.add_argument("--runtime")
    args = parser.parse_args()
    return static(args) if args.mode == "static" else run(args)


if __name__ == "__main__":
    sys.exit(main())
