"""A Wine COM port linked to a pty whose far end a function of the test serves, for the Windows
test programs that need a line but no controller."""

import contextlib
import os
import select
import threading


def drain(master, stop):
    """Takes every byte and answers nothing."""
    while not stop.is_set():
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                os.read(master, 65536)
            except OSError:
                pass


@contextlib.contextmanager
def linked_pty(prefix, com, serve=drain, *serve_args):
    """COM `com` of the prefix linked to a new pty for the with-block; serve(master, stop, *serve_args)
    runs in a thread meanwhile. The link and both ends are gone afterwards."""
    link = os.path.join(prefix, "dosdevices", f"com{com}")
    master, slave = os.openpty()
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.ttyname(slave), link)
    stop = threading.Event()
    server = threading.Thread(target=serve, args=(master, stop) + serve_args, daemon=True)
    server.start()
    try:
        yield
    finally:
        stop.set()
        server.join(5)
        os.remove(link)
        os.close(slave)
        os.close(master)
