#!/usr/bin/env python3
"""Checks the Windows release archive.

    package_check.py contents --zip Z --win32-build DIR --win64-build DIR --win32-stdcall-build DIR
                              --source DIR
    package_check.py wine --zip Z --bits 32|64 --version V --cc MINGW_GCC --dlltool MINGW_DLLTOOL
                          --source DIR --sim ostrana-sim [--com N] [--stdcall]

contents: exactly the files of the layout below, each DLL and program of its folder's width,
the DLLs the very ones the builds made and tested, the shared files the sources'.

wine (needs WINEPREFIX of that width: run it through wine_env.py): unpacks the archive, and
from the unpacked tree runs win<bits>\\ostrana.exe --version; a C program linked with the
archive's import library and one linked with an import library made from ostrana.def (as the
archive's README shows), each beside the DLL; and a flash into the simulator, in which
ostrana.exe loads the DLL beside it. Last line "package under Wine: ok (<bits>-bit)". With
--stdcall (32-bit) the same for win32-stdcall\, the hosts built with OSTRANA_STDCALL against its
import library and one dlltool -k made from ostrana-stdcall.def; the last line then ends
"(32-bit, stdcall)".
"""

import argparse
import filecmp
import os
import re
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from pe_width import pe_bits  # noqa: E402

BINARIES = ("ostrana.dll", "libostrana.dll.a", "ostrana.exe")
SHARED = {  # archive path: source path ("{win64}": the 64-bit build, whose configure step made it)
    "include/ostrana.h": "include/ostrana.h",
    "ostrana.def": "{win64}/generated/ostrana.def",
    "ostrana-stdcall.def": "{win64}/generated/ostrana-stdcall.def",
    "LICENSE": "LICENSE",
    "README.txt": "docs/README-windows.txt",  # with CR LF line ends
    "samples/loader.hex": "samples/loader.hex",
    "samples/firmware.hex": "samples/firmware.hex",
}
CRLF_FILES = {"README.txt", "declarations/vba/Ostrana.bas", "declarations/labview.txt"}
# The Python package, file for file as in the source tree (the station's page files too).
PACKAGE = os.path.join(HERE, "..", "..", "python")
SHARED.update({name: name for name in
               (os.path.relpath(os.path.join(d, f), os.path.join(PACKAGE, "..")).replace(os.sep, "/")
                for d, _, files in os.walk(os.path.join(PACKAGE, "ostrana")) for f in files
                if f.endswith((".py", ".html", ".css", ".js")))})
# The host declarations, file for file as in the source tree.
SHARED.update({os.path.relpath(os.path.join(d, f), os.path.join(HERE, "..", "..")).replace(os.sep, "/"):
               os.path.relpath(os.path.join(d, f), os.path.join(HERE, "..", "..")).replace(os.sep, "/")
               for d, _, files in os.walk(os.path.join(HERE, "..", "..", "declarations")) for f in files
               if f.endswith((".cs", ".vb", ".pas", ".bas")) or f == "labview.txt"})
# The binaries' folders and their widths.
FOLDERS = {"win32": 32, "win64": 64, "win32-stdcall": 32}
LAYOUT = set(SHARED) | {f"{folder}/{name}" for folder in FOLDERS for name in BINARIES}


def top_folder(names):
    tops = {n.split("/", 1)[0] for n in names}
    if len(tops) != 1:
        raise SystemExit(f"package_check: the archive has {len(tops)} top folders, expected one")
    return tops.pop()


def unpack(zip_path, into):
    if not os.path.isfile(zip_path):
        raise SystemExit(f"package_check: {zip_path} does not exist (cmake --build <windows64 build> "
                         "--target package)")
    with zipfile.ZipFile(zip_path) as z:
        top = top_folder(z.namelist())
        z.extractall(into)
    return os.path.join(into, top)


def contents(args):
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        root = unpack(args.zip, tmp)
        found = {os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")
                 for d, _, files in os.walk(root) for f in files}
        problems += [f"missing {n}" for n in sorted(LAYOUT - found)]
        problems += [f"unexpected {n}" for n in sorted(found - LAYOUT)]
        builds = {"win32": args.win32_build, "win64": args.win64_build, "win32-stdcall": args.win32_stdcall_build}
        for folder, build in builds.items():
            bits = FOLDERS[folder]
            for name in ("ostrana.dll", "ostrana.exe"):
                path = os.path.join(root, folder, name)
                if os.path.isfile(path) and pe_bits(path) != bits:
                    problems.append(f"{folder}/{name} is a {pe_bits(path)}-bit file")
            shipped = os.path.join(root, folder, "ostrana.dll")
            built = os.path.join(build, "src", "ostrana.dll")
            if os.path.isfile(shipped) and not filecmp.cmp(shipped, built, shallow=False):
                problems.append(f"{folder}/ostrana.dll is not the DLL of {build}")
        for name, source in SHARED.items():
            path = os.path.join(root, name)
            origin = source.replace("{win64}", args.win64_build) if source.startswith("{win64}") \
                else os.path.join(args.source, source)
            if not os.path.isfile(path):
                continue
            if name in CRLF_FILES:
                with open(path, "rb") as f, open(origin, "rb") as g:
                    shipped, text = f.read(), g.read()
                if shipped.replace(b"\r\n", b"").count(b"\n") or shipped.replace(b"\r\n", b"").count(b"\r"):
                    problems.append(f"{name} has lines that do not end in CR LF")
                if shipped != text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"):
                    problems.append(f"{name} differs from {source}")
            elif not filecmp.cmp(path, origin, shallow=False):
                problems.append(f"{name} differs from {source}")
        top = os.path.basename(root)
    for p in problems:
        print(f"FAIL: {p}")
    if problems:
        return 1
    print(f"package contents: ok ({top}: {len(LAYOUT)} files, win32 and win32-stdcall 32-bit, win64 64-bit)")
    return 0


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(command, problems, what, env=None, cwd=None):
    """Runs command; its stdout and stderr as text (CR LF made LF), or None when it failed."""
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, cwd=cwd, timeout=300)
    out = proc.stdout.decode(errors="replace").replace("\r\n", "\n")
    err = proc.stderr.decode(errors="replace").replace("\r\n", "\n")
    if proc.returncode != 0:
        problems.append(f"{what}: exit {proc.returncode}\n{out}{err}")
        return None
    return out, err


def wine(args, problems):
    if not os.environ.get("WINEPREFIX"):
        raise SystemExit("package_check: WINEPREFIX is not set (run through wine_env.py)")
    with tempfile.TemporaryDirectory() as tmp:
        root = unpack(args.zip, tmp)
        name = "win32-stdcall" if args.stdcall else f"win{args.bits}"
        folder = os.path.join(root, name)
        exe = os.path.join(folder, "ostrana.exe")

        result = run(["wine", exe, "--version"], problems, "ostrana.exe --version")
        if result and result[0].strip() != f"ostrana {args.version}":
            problems.append(f"ostrana.exe --version printed {result[0]!r}, expected 'ostrana {args.version}'")
        elif result:
            print(f"{name}\\ostrana.exe --version: {result[0].strip()}")

        # The images checked by the unpacked program, as a flash would check them first.
        samples = os.path.join(root, "samples")  # the archive's own
        result = run(["wine", exe, "check", wine_path(os.path.join(samples, "loader.hex")),
                      wine_path(os.path.join(samples, "firmware.hex"))], problems, "ostrana.exe check")
        if result and "firmware" not in result[0]:
            problems.append(f"ostrana.exe check printed {result[0]!r}")
        elif result:
            print(f"{name}\\ostrana.exe check: both sample images pass")

        # A C host built against the archive, the two ways its README names.
        own_lib = os.path.join(tmp, "from-def.dll.a")
        def_name = "ostrana-stdcall.def" if args.stdcall else "ostrana.def"
        # -k: the stdcall symbols (_open_comx@4) import the plain names the DLL exports.
        kill_at = ["-k"] if args.stdcall else []
        run([args.dlltool] + kill_at + ["-d", os.path.join(root, def_name), "-D", "ostrana.dll", "-l", own_lib],
            problems, f"dlltool from {def_name}")
        convention = ["-DOSTRANA_STDCALL"] if args.stdcall else []
        consumer = os.path.join(args.source, "tests", "install", "consumer", "main.c")
        for number, (label, import_lib) in enumerate(
                (("the archive's import library", os.path.join(folder, "libostrana.dll.a")),
                 (f"an import library made from {def_name}", own_lib))):
            host = os.path.join(folder, f"consumer{number}.exe")
            if not run([args.cc] + convention + ["-I", os.path.join(root, "include"), consumer, import_lib, "-o", host],
                       problems, f"linking with {label}"):
                continue
            result = run(["wine", host], problems, f"a host linked with {label}")
            if result and result[0].strip() != "consumer: ok":
                problems.append(f"a host linked with {label} printed {result[0]!r}")
            elif result:
                print(f"a C host linked with {label}: ok")

        # A flash, the program finding its DLL beside it: Wine's loader log names the DLL loaded.
        env = dict(os.environ, WINEDEBUG="-all,+loaddll")
        env.pop("OSTRANA_LIBRARY", None)
        result = run([sys.executable, os.path.join(HERE, "cli_wine.py"), "--exe", exe,
                      "--sim", args.sim, "--bits", str(args.bits), "--com", str(args.com),
                      "--loader", os.path.join(samples, "loader.hex"),
                      "--firmware", os.path.join(samples, "firmware.hex")],
                     problems, "a flash by the unpacked ostrana.exe", env=env)
        if result:
            flashed = [line for line in result[0].split("\n") if line.startswith("cli under Wine:")]
            # The log writes each backslash twice.
            loaded = [path.replace("\\\\", "\\")
                      for path in re.findall(r'Loaded L"([^"]*ostrana\.dll)"', result[0], re.I)]
            want = wine_path(os.path.join(folder, "ostrana.dll"))
            if not flashed:
                problems.append("the flash printed no result line")
            if [path.lower() for path in loaded] != [want.lower()]:
                problems.append(f"ostrana.exe loaded {loaded}, expected only {want}")
            else:
                print(f"{flashed[0]}, with the DLL beside the program")
    for p in problems:
        print(f"FAIL: {p}")
    if problems:
        return 1
    print(f"package under Wine: ok ({args.bits}-bit{', stdcall' if args.stdcall else ''})")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    c = sub.add_parser("contents")
    w = sub.add_parser("wine")
    for p in (c, w):
        p.add_argument("--zip", required=True)
        p.add_argument("--source", required=True, help="the source tree")
    c.add_argument("--win32-build", required=True)
    c.add_argument("--win64-build", required=True)
    c.add_argument("--win32-stdcall-build", required=True)
    w.add_argument("--bits", type=int, choices=(32, 64), required=True)
    w.add_argument("--version", required=True, help="the project's version")
    w.add_argument("--cc", required=True, help="the mingw-w64 C compiler of that width")
    w.add_argument("--dlltool", required=True, help="the mingw-w64 dlltool of that width")
    w.add_argument("--sim", required=True)
    w.add_argument("--com", type=int, default=6)
    w.add_argument("--stdcall", action="store_true", help="check win32-stdcall\\ (with --bits 32)")
    args = parser.parse_args()
    return contents(args) if args.mode == "contents" else wine(args, [])


if __name__ == "__main__":
    sys.exit(main())
