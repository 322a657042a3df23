"""Ports as the binding takes them, and why a device cannot be used, in the host's words."""

import errno
import os
import shutil
import stat
import tempfile
from typing import Optional, Tuple, Union

from .loading import is_windows

PortLike = Union[int, str, "os.PathLike[str]"]

# The library opens COM 1 to 9 (open_comx refuses a larger number); any other device is reached
# by its path (Linux).
MAX_COM = 9


def _com_digits(text: str) -> Optional[str]:
    """The digits after COM in "COMn" or "\\\\.\\COMn", else None (ASCII digits only)."""
    name = text[4:] if text.startswith("\\\\.\\") else text
    if name[:3].upper() != "COM":
        return None
    return name[3:]


def com_number(port: PortLike) -> Tuple[Optional[int], Optional[str]]:
    """(number, None) for a COM number or "COMn"; (None, device path) for a device path (Linux).

    ValueError for COM 0, a number past 9, a negative or non-integer number, "COM" with anything
    but digits after it, an empty name, or a list of ports in one text ("1,2"); TypeError for what
    is no port at all."""
    if isinstance(port, bool) or isinstance(port, float):
        raise ValueError("port must be a COM number 1 to %d, \"COMn\" or a device path, not %r" % (MAX_COM, port))
    if isinstance(port, int):
        return _checked_number(port, port), None
    if not isinstance(port, (str, os.PathLike)):
        raise TypeError("port must be a COM number, \"COMn\" or a device path, not %r" % (port,))
    text = os.fspath(port)
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if not text.strip():
        raise ValueError("the port is empty: give a COM number 1 to %d, \"COMn\" or a device path" % MAX_COM)
    if "," in text:
        raise ValueError("%r names several ports: give one port here (flash_many() takes a list of them)" % text)
    digits = _com_digits(text)
    if digits is not None and (is_windows() or _looks_numeric(digits)):
        if not (digits.isascii() and digits.isdigit()):
            raise ValueError("%r is no port: COM takes a number 1 to %d (COM5)" % (text, MAX_COM))
        return _checked_number(int(digits), text), None
    if is_windows():
        raise ValueError("on Windows a port is a number or COMn, not %r" % text)
    return None, text


def _looks_numeric(text: str) -> bool:
    """A number meant after COM ("5", "-1", "1.5", "12" in other scripts); else a device's name."""
    return bool(text) and all(c.isdigit() or c in "+-. " for c in text)


def _checked_number(number: int, given: object) -> int:
    if not 1 <= number <= MAX_COM:
        raise ValueError("%r is no port: the library opens COM 1 to %d; %s" % (
            given, MAX_COM,
            "give the adapter a free number from 1 to 9 in the Device Manager: Ports (COM & LPT), "
            "the port's Properties, Port Settings, Advanced, COM Port Number" if is_windows()
            else "give a higher port by its device path"))
    return number


def port_identity(port: PortLike) -> str:
    """What a port reaches, so that one device under two names is caught: the device path with its
    links resolved (COM n through the library's COM mapping), or "COMn" on Windows."""
    number, device = com_number(port)
    if is_windows():
        return "COM%d" % number
    return os.path.realpath(device_of(number, device))


def linux_com_path(number: int) -> str:
    """The device the library opens for COM n on Linux."""
    # the library's own rule, restated: the package is installed alone and cannot import the tests' helper
    folder = os.environ.get("OSTRANA_COM_DIR")
    return os.path.join(folder, "COM%d" % number) if folder else "/dev/ttyS%d" % (number - 1)


def device_of(number: Optional[int], device: Optional[str]) -> str:
    if device is not None:
        return device
    return "\\\\.\\COM%d" % number if is_windows() else linux_com_path(number)


class PortMapping:
    """A device path made reachable as COM 1 through a private $OSTRANA_COM_DIR, for the open."""

    def __init__(self, device: str):
        self.device = device
        self.dir = None

    def __enter__(self) -> int:
        self.dir = tempfile.mkdtemp(prefix="ostrana-port-")
        os.symlink(os.path.realpath(self.device), os.path.join(self.dir, "COM1"))
        self.saved = os.environ.get("OSTRANA_COM_DIR")
        os.environ["OSTRANA_COM_DIR"] = self.dir  # the library reads it when it opens a port
        return 1

    def __exit__(self, *exc) -> None:
        if self.saved is None:
            os.environ.pop("OSTRANA_COM_DIR", None)
        else:
            os.environ["OSTRANA_COM_DIR"] = self.saved
        shutil.rmtree(self.dir, ignore_errors=True)  # the open port does not need its link


def _group_name(gid: int) -> str:
    try:
        import grp
        return grp.getgrgid(gid).gr_name
    except (ImportError, KeyError):
        return str(gid)


def _permission_advice(path: str, st: os.stat_result) -> str:
    group = _group_name(st.st_gid)
    if st.st_gid == 0 or not st.st_mode & stat.S_IRWXG:
        # no group to join: the owner alone may use it
        return ("%s: permission denied; only its owner may open it: give your user access with a udev rule "
                "(GROUP=\"dialout\", MODE=\"0660\") or run as the owner" % path)
    return ("%s: permission denied; the device belongs to the group '%s': join it (sudo usermod -aG %s $USER) "
            "and log in again" % (path, group, group))


def port_problem(path: str) -> str:
    """Why the device at path cannot be opened: no such device, a dangling link, permission and the
    group to join, held by another program, not a tty. Never empty."""
    if is_windows():
        return _windows_port_problem(path)
    try:
        os.lstat(path)
    except OSError:
        return "%s: no such device ('ostrana ports' lists the serial devices of this machine)" % path
    try:
        st = os.stat(path)
    except OSError:
        try:
            target = os.readlink(path)
        except OSError:
            target = "?"
        return "%s is a link to %s, which does not exist (a dangling link: is the adapter plugged in?)" % (path, target)
    if stat.S_ISDIR(st.st_mode):
        return "%s is a directory, not a serial device" % path
    if not stat.S_ISCHR(st.st_mode):
        return "%s is not a serial device (not a character device)" % path
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno in (errno.EACCES, errno.EPERM):
            return _permission_advice(path, st)
        if e.errno == errno.EBUSY:
            return "%s is held by another program (opened exclusively): close it and try again" % path
        if e.errno in (errno.ENXIO, errno.ENODEV, errno.EIO):
            return "%s: the device does not answer (%s; is the adapter plugged in?)" % (path, os.strerror(e.errno))
        return "%s cannot be opened: %s" % (path, os.strerror(e.errno))
    try:
        if not os.isatty(fd):
            return "%s is not a tty (not a serial line)" % path
        import fcntl
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return "%s is held by another program (locked): close it and try again" % path
        fcntl.flock(fd, fcntl.LOCK_UN)
        return "%s opens now; it was busy or went away a moment ago: try again" % path
    finally:
        os.close(fd)


def _windows_port_problem(path: str) -> str:
    import ctypes
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.CreateFileW.restype = ctypes.c_void_p
    handle = kernel32.CreateFileW(path, 0xC0000000, 0, None, 3, 0, None)  # read and write, open existing
    if handle not in (None, ctypes.c_void_p(-1).value):
        kernel32.CloseHandle(ctypes.c_void_p(handle))
        return "%s opens now; it was busy or went away a moment ago: try again" % path
    code = ctypes.get_last_error()
    if code in (2, 3):
        return "%s: no such port ('ostrana ports' lists the COM ports of this machine)" % path
    if code in (5, 32):
        return "%s is held by another program: close it (a terminal program, another flash) and try again" % path
    return "%s cannot be opened (Windows error %d)" % (path, code)


def line_gone(path: str) -> Optional[str]:
    """How the line at path went away (its node gone, a dangling link, a hang-up or an I/O
    error), or None when the device is there and answers to the system."""
    if is_windows():
        problem = _windows_port_problem(path)
        return "the port is gone" if "no such port" in problem else None
    try:
        os.stat(path)
    except FileNotFoundError:
        return "the device node is gone" if not os.path.islink(path) else "its link dangles"
    except OSError as e:
        return "the device does not answer (%s)" % os.strerror(e.errno)
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno in (errno.ENXIO, errno.ENODEV, errno.EIO, errno.ENOENT):
            return "the device does not answer (%s)" % os.strerror(e.errno)
        return None  # held, or no permission: there all the same
    try:
        import select
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        for _, events in poller.poll(0):
            if events & (select.POLLHUP | select.POLLERR | select.POLLNVAL):
                return "the line hung up"
        return None
    finally:
        os.close(fd)
