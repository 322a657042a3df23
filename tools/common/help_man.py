#!/usr/bin/env python3
"""Makes a man page from a program's own --help texts (and those of its subcommands).

    help_man.py --name NAME --summary TEXT --version V --output OUT.1 [--sub CMD]... -- PROGRAM [ARG]...

PROGRAM [ARG]... is how the program is run (e.g. "python3 tool.py"); the page cannot drift from
what the program takes. roff() is shared with the ostrana page (tools/cli/make_shell_docs.py).
"""

import argparse
import subprocess


def roff(text):
    out = []
    for line in text.rstrip("\n").split("\n"):
        line = line.replace("\\", "\\e")
        if line.startswith((".", "'")):
            line = "\\&" + line
        out.append(line)
    return "\n".join(out)


def help_of(command, *args):
    return subprocess.run([*command, *args, "--help"], capture_output=True, text=True, check=True).stdout


def man_page(name, summary, version, top_help, helps, synopsis=(), trailer=()):
    """A manual page of a program's help texts; synopsis and trailer: roff lines of their own
    (a SYNOPSIS after the name, sections after the helps)."""
    parts = [f'.TH {name.upper()} 1 "" "ostrana {version}" "User Commands"',
             ".SH NAME", f"{name.replace('-', chr(92) + '-')} \\- {summary}", *synopsis,
             ".SH DESCRIPTION", ".nf", roff(top_help), ".fi"]
    for sub, text in helps.items():
        parts += [f".SH {sub.upper()}", ".nf", roff(text), ".fi"]
    parts += list(trailer)
    return "\n".join(parts) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--summary", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--sub", action="append", default=[])
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    page = man_page(args.name, args.summary, args.version, help_of(args.command),
                    {s: help_of(args.command, s) for s in args.sub})
    with open(args.output, "w") as f:
        f.write(page)


if __name__ == "__main__":
    main()
