#!/usr/bin/env python3
"""Makes the bash completion and the man page of ostrana from the program's own help texts.

    make_shell_docs.py --program PATH/ostrana --completion OUT.bash --man OUT.1 --version V

Each command's options are read from 'ostrana COMMAND --help', so the completion and the
page cannot drift from what the program takes.
"""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import help_man  # noqa: E402


def help_of(program, *args):
    return subprocess.run([program, *args], capture_output=True, text=True, check=True).stdout


def commands_of(top_help):
    block = top_help.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in block.splitlines() if line.startswith("  ")]


def options_of(text):
    found = []
    for m in re.finditer(r"^  (?:(-\w), )?(--[a-z][\w-]*)", text, re.M):
        for name in (m.group(1), m.group(2)):
            if name and name not in found:
                found.append(name)
    return found


def completion(commands, options):
    cases = "\n".join(f'        {c}) opts="{" ".join(options[c] + ["--help"])}" ;;' for c in commands)
    return f'''# bash completion of ostrana, made from its help texts
_ostrana() {{
    local cur prev cmd opts w i
    # bash breaks words at a colon: a usb-serial:SERIAL or usb:VID:PID name comes in pieces,
    # joined again here so that cur and prev are whole names
    local -a words=()
    for ((i = 0; i <= COMP_CWORD; i++)); do
        w="${{COMP_WORDS[i]}}"
        if [ "${{#words[@]}}" -gt 0 ] && [[ "$w" == :* || "${{words[-1]}}" == *: ]]; then
            words[-1]+="$w"
        else
            words+=("$w")
        fi
    done
    cur="${{words[-1]}}"
    prev="${{words[-2]:-}}"
    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W "{" ".join(commands)} help --help --version" -- "$cur"))
        return
    fi
    cmd="${{COMP_WORDS[1]}}"
    case "$prev" in
        -p|--port)
            COMPREPLY=($(compgen -W "$(ostrana ports --names 2>/dev/null)" -- "$cur"))
            # bash puts a reply in place of what follows the last colon only
            if [[ "$cur" == *:* && "$COMP_WORDBREAKS" == *:* ]]; then
                for i in "${{!COMPREPLY[@]}}"; do COMPREPLY[i]="${{COMPREPLY[i]#"${{cur%"${{cur##*:}}"}}"}}"; done
            fi
            return ;;
        -b|--baud) COMPREPLY=($(compgen -W "9600 19200 38400" -- "$cur")); return ;;
        --library|--trace|--sim|--samples) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac
    case "$cmd" in
{cases}
        help) COMPREPLY=($(compgen -W "{" ".join(commands)}" -- "$cur")); return ;;
        *) opts="" ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}}
complete -o filenames -F _ostrana ostrana
'''


def man_page(version, top_help, helps):
    return help_man.man_page(
        "ostrana", "update the firmware of a motion controller over a serial line", version, top_help, helps,
        synopsis=[".SH SYNOPSIS", ".B ostrana", "\\fICOMMAND\\fR [\\fIOPTIONS\\fR]"],
        trailer=[".SH ENVIRONMENT", ".TP", "OSTRANA_PORT, OSTRANA_BAUD",
                 "defaults of \\-\\-port and \\-\\-baud", ".TP", "OSTRANA_ANSWER_TIMEOUT, OSTRANA_REPLY_WAIT",
                 "defaults of \\-\\-answer\\-timeout and \\-\\-reply\\-wait", ".TP", "OSTRANA_LIBRARY",
                 "the library to load", ".TP", "OSTRANA_COM_DIR",
                 "(Linux) a directory of COM<n> links that the library opens as COM n"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--completion", required=True)
    parser.add_argument("--man", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    top = help_of(args.program, "--help")
    commands = commands_of(top)
    helps = {c: help_of(args.program, c, "--help") for c in commands}
    with open(args.completion, "w") as f:
        f.write(completion(commands, {c: options_of(helps[c]) for c in commands}))
    with open(args.man, "w") as f:
        f.write(man_page(args.version, top, helps))


if __name__ == "__main__":
    main()
