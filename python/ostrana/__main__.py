"""python3 -m ostrana --version: the binding's version.
python3 -m ostrana flash --port PORT [--baud B] [--answer-timeout S] [--reply-wait end|full]
    [--no-sectors-g-j] -- LOADER FIRMWARE: one update,
reported as JSON lines (the process that flash_many() runs for each port).
python3 -m ostrana station --images DIR [...]: the flashing station's web page (--help)."""

import argparse
import sys

from . import __version__


def main(argv) -> int:
    if argv in (["--version"], ["-V"]):
        print("ostrana (Python) %s" % __version__)
        return 0
    if argv[:1] == ["flash"]:
        parser = argparse.ArgumentParser(prog="python3 -m ostrana flash")
        parser.add_argument("--port", required=True)
        parser.add_argument("--baud")
        parser.add_argument("--answer-timeout", type=float, default=60)
        parser.add_argument("--reply-wait", choices=("end", "full"), default="end")
        parser.add_argument("--no-sectors-g-j", action="store_true",
                            help="the part has no flash sectors G to J: a refused erase of one passes")
        parser.add_argument("loader")
        parser.add_argument("firmware")
        args = parser.parse_args(argv[1:])
        from .many import run_flash_process
        return run_flash_process(args.port, args.loader, args.firmware, args.baud, args.answer_timeout,
                                 args.reply_wait, args.no_sectors_g_j)
    if argv[:1] == ["station"]:
        from .station import main as station_main
        return station_main(argv[1:])
    print("usage: python3 -m ostrana --version\n"
          "       python3 -m ostrana flash --port PORT [--baud B] [--answer-timeout S] [--reply-wait end|full]\n"
          "                                [--no-sectors-g-j] -- LOADER FIRMWARE\n"
          "       python3 -m ostrana station --images DIR [--listen HOST] [--http-port N] ... (see --help)",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
