"""python3 -m ostrana station: a local web page that flashes many controllers at once, a tile per
port, and keeps a record of every update. Each update is one `ostrana flash --json` process."""

from __future__ import annotations

import argparse
import asyncio
import importlib.util
import os
import secrets
import signal
import socket
import sys

DEFAULT_HTTP_PORT = 8470


def parse_args(argv):
    p = argparse.ArgumentParser(prog="python3 -m ostrana station",
                                description="Serves a local web page that flashes the controllers on this "
                                            "machine's serial ports, a tile per port, and records every update.")
    p.add_argument("--images", required=True, metavar="DIR",
                   help="the folder of the loader and firmware images to choose from (nothing outside it is read)")
    p.add_argument("--listen", default="127.0.0.1", metavar="HOST",
                   help="the address to listen on (default 127.0.0.1; any other needs the token)")
    p.add_argument("--http-port", type=int, default=DEFAULT_HTTP_PORT, metavar="N",
                   help="the HTTP port (default %d; 0: any free one)" % DEFAULT_HTTP_PORT)
    p.add_argument("--record", metavar="FILE|postgresql://...",
                   help="the record: an SQLite file (default station.sqlite in the user's data folder: "
                        "~/.local/share/ostrana, %%LOCALAPPDATA%%\\ostrana) or a PostgreSQL URL shared by "
                        "the stations of a line")
    p.add_argument("--name", default=socket.gethostname(), metavar="STATION",
                   help="this station's name in the record (default: the host name)")
    p.add_argument("--cli", metavar="PATH", help="the ostrana program (default: $OSTRANA_CLI, the one beside the "
                                                 "library, or ostrana on PATH)")
    p.add_argument("--library", metavar="PATH", help="the library the ostrana program loads")
    p.add_argument("--token", metavar="TOKEN",
                   help="the token the page asks for (default off the loopback: a random one, printed)")
    p.add_argument("--allow-host", action="append", default=[], metavar="NAME",
                   help="another name the page is opened by (a DNS name of this machine); repeatable")
    p.add_argument("--auto", action="store_true",
                   help="start a port's update when its adapter appears (also switched on the page)")
    p.add_argument("--ports", metavar="5,6,7,8",
                   help="only these ports (COM numbers, devices or --port names); default every port listed")
    p.add_argument("--reply-wait", choices=("end", "full"), help="passed to ostrana flash")
    p.add_argument("--answer-timeout", type=float, metavar="S", help="passed to ostrana flash")
    p.add_argument("--no-sectors-g-j", action="store_true", help="passed to ostrana flash")
    p.add_argument("--traces", metavar="DIR",
                   help="where the wire traces of failed updates are kept (Linux; default station-traces "
                        "beside the record file, or in the current folder with PostgreSQL)")
    return p.parse_args(argv)


def flash_options(args) -> list:
    out = []
    if args.library:
        out += ["--library", args.library]
    if args.reply_wait:
        out += ["--reply-wait", args.reply_wait]
    if args.answer_timeout is not None:
        out += ["--answer-timeout", "%g" % args.answer_timeout]
    if args.no_sectors_g_j:
        out.append("--no-sectors-g-j")
    return out


def _bound_socket(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    if os.name != "nt":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(128)
    sock.setblocking(False)
    return sock


def _shown_host(host: str) -> str:
    from .guard import is_any_address
    if is_any_address(host):
        return socket.gethostname()
    return "[%s]" % host if ":" in host else host


async def serve(args) -> int:
    from aiohttp import web

    from .app import Station, make_app
    from .guard import Guard, needs_token, station_names
    from .images import ImageFolder, ImageRefused
    from .programs import ProgramFailed, find_cli
    from .record import Record, RecordError, default_record_path, is_database_url
    from .runner import Runner

    if args.token is not None and len(args.token) < 8:
        print("station: --token needs at least 8 characters (leave it out for a random one)", file=sys.stderr)
        return 2
    if args.answer_timeout is not None:
        from ..library import check_answer_timeout
        try:
            check_answer_timeout(args.answer_timeout)
        except ValueError:
            print("station: --answer-timeout is at least 5 s (0 waits for ever), as for ostrana flash",
                  file=sys.stderr)
            return 2
    try:
        cli = find_cli(args.cli, args.library)
        folder = ImageFolder(args.images, cli, args.library)
    except (ProgramFailed, ImageRefused) as e:
        print("station: %s" % e, file=sys.stderr)
        return 2
    record_where = args.record or default_record_path()
    traces = args.traces
    if traces is None:
        base = os.getcwd() if is_database_url(record_where) else os.path.dirname(os.path.abspath(record_where))
        traces = os.path.join(base, "station-traces")
    token = args.token
    if token is None and needs_token(args.listen):
        token = secrets.token_urlsafe(16)
    only = [p.strip() for p in args.ports.split(",") if p.strip()] if args.ports else None

    try:
        record = Record(record_where, args.name)
    except (RecordError, ValueError) as e:
        print("station: %s" % e, file=sys.stderr)
        folder.close()
        return 2
    guard = Guard(listen=args.listen, names=station_names(args.listen, args.allow_host), token=token)
    station = None

    def changed():
        if station is not None:
            station.touch()

    runner = Runner(cli=cli, record=record, only_ports=only, traces_dir=traces,
                    flash_options=flash_options(args), on_change=changed)
    station = Station(name=args.name, runner=runner, record=record, folder=folder, guard=guard)
    runner.auto = args.auto
    app = make_app(station)
    web_runner = web.AppRunner(app, handle_signals=False, access_log=None)
    await web_runner.setup()
    try:
        sock = _bound_socket(args.listen, args.http_port)
    except OSError as e:
        print("station: cannot listen on %s port %d: %s (choose another with --http-port)"
              % (args.listen, args.http_port, e), file=sys.stderr)
        await web_runner.cleanup()
        record.close()
        folder.close()
        return 2
    guard.port = sock.getsockname()[1]
    await runner.refresh_ports()
    runner.start_polling()
    await web.SockSite(web_runner, sock).start()
    print("station: http://%s:%d/" % (_shown_host(args.listen), guard.port))
    if token is not None:
        print("token: %s" % token)
    sys.stdout.flush()

    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        try:
            loop.add_signal_handler(sig, done.set)
        except (NotImplementedError, AttributeError, RuntimeError):
            pass  # Windows: Ctrl-C arrives as KeyboardInterrupt, which cancels this task
    if hasattr(signal, "SIGBREAK"):
        # Windows: Ctrl-Break in the station's console would end Python on the spot, leaving the
        # updates unrecorded; it ends the station as Ctrl-C does.
        signal.signal(signal.SIGBREAK, lambda *_: loop.call_soon_threadsafe(done.set))
    try:
        await done.wait()
    finally:
        # Every update is stopped by its own stop and recorded before the station goes.
        await runner.close()
        station.close()
        await web_runner.cleanup()
        record.close()
        folder.close()
    return 0


def main(argv) -> int:
    args = parse_args(argv)
    if importlib.util.find_spec("aiohttp") is None:
        print("station: the station needs aiohttp (Debian: apt-get install python3-aiohttp; Windows: "
              "py -m pip install aiohttp)", file=sys.stderr)
        return 2
    try:
        return asyncio.run(serve(args))
    except KeyboardInterrupt:
        return 0
