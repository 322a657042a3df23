"""Where the library is found, and whether a Windows DLL fits this interpreter.

On Linux the library installed with this package comes before the system's: the package of a
prefix (cmake --install, <prefix>/lib/python3/dist-packages) or of a virtual environment
(<venv>/lib/python3.X/site-packages) looks in that prefix's library folders first.

Windows ships two DLLs, both named ostrana.dll: the 32-bit one in a win32 folder and the 64-bit
one in a win64 folder (of the release archive, or beside this package). A process loads only the
DLL of its own width, so the one that fits is chosen by the machine type in its PE header.
"""

import ctypes
import os
import struct
import sys
import sysconfig
from typing import List, Optional

PE_MACHINE_I386 = 0x014C
PE_MACHINE_AMD64 = 0x8664
_MACHINE_BITS = {PE_MACHINE_I386: 32, PE_MACHINE_AMD64: 64}


class OstranaError(OSError):
    """The library cannot be found or loaded, or lacks a function."""


def is_windows(platform=None) -> bool:
    """True on Windows (sys.platform, or the platform given)."""
    return (platform or sys.platform).startswith(("win", "cygwin"))


def interpreter_bits() -> int:
    """32 or 64: the width of this interpreter."""
    return ctypes.sizeof(ctypes.c_void_p) * 8


def default_library_name(platform=None) -> str:
    """The library's file name on the system: ostrana.dll or libostrana.so.1."""
    return "ostrana.dll" if is_windows(platform) else "libostrana.so.1"


def pe_bits(path) -> Optional[int]:
    """32 or 64 for a PE file of the x86 family, None when path is no such file."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if len(head) < 64 or head[:2] != b"MZ":
                return None
            (offset,) = struct.unpack_from("<I", head, 0x3C)
            f.seek(offset)
            pe = f.read(6)
    except OSError:
        return None
    if len(pe) < 6 or pe[:4] != b"PE\0\0":
        return None
    (machine,) = struct.unpack_from("<H", pe, 4)
    return _MACHINE_BITS.get(machine)


def windows_candidates(package_dir, bits):
    """The DLL paths looked at, best first: the folder of this width beside the package and one
    level up (a release archive holds python/, win32/ and win64/ side by side), then beside it."""
    folder = "win%d" % bits
    up = os.path.dirname(package_dir)
    return [
        os.path.join(package_dir, folder, "ostrana.dll"),
        os.path.join(up, folder, "ostrana.dll"),
        os.path.join(os.path.dirname(up), folder, "ostrana.dll"),
        os.path.join(package_dir, "ostrana.dll"),
        os.path.join(up, "ostrana.dll"),
    ]


def choose_windows_dll(package_dir, bits, explicit=None):
    """The path of an ostrana.dll of `bits` width; OstranaError naming every path tried."""
    tried = []
    candidates = [explicit] if explicit else windows_candidates(package_dir, bits)
    for path in candidates:
        found = pe_bits(path)
        if found == bits:
            return path
        if found is not None:
            tried.append("%s (a %d-bit DLL)" % (path, found))
        elif os.path.exists(path):
            tried.append("%s (not a Windows DLL)" % path)
        else:
            tried.append("%s (not there)" % path)
    raise OstranaError(
        "this Python is %d-bit and needs the %d-bit ostrana.dll (from the win%d folder); looked at:\n  %s\n"
        "give its path to Library(path) or set OSTRANA_LIBRARY"
        % (bits, bits, bits, "\n  ".join(tried)))


def library_path(path=None, platform=None, bits=None, package_dir=None) -> str:
    """What to load: the path given, else $OSTRANA_LIBRARY, else the default for the system. On
    Windows every choice is checked to fit the interpreter's width."""
    chosen = path or os.environ.get("OSTRANA_LIBRARY") or None
    if not is_windows(platform):
        return chosen or default_library_name(platform)
    bits = bits or interpreter_bits()
    package_dir = package_dir or os.path.dirname(os.path.abspath(__file__))
    return choose_windows_dll(package_dir, bits, explicit=chosen)


def prefix_of_package(package_dir) -> Optional[str]:
    """The prefix a package folder is installed under: <prefix>/lib*/python3*/.../<package>; None
    when it is in no such place (a source tree)."""
    parts = os.path.abspath(package_dir).split(os.sep)
    for k in range(len(parts) - 2, 0, -1):
        if parts[k].startswith("lib") and parts[k + 1].startswith("python3"):
            return os.sep.join(parts[:k]) or os.sep
    return None


def installed_candidates(package_dir, prefixes, multiarch=None) -> List[str]:
    """The paths of libostrana.so.1 looked at before the system's search, best first: beside the
    package, then each prefix's library folders (lib/<multiarch>, lib, lib64)."""
    name = default_library_name("linux")
    paths = [os.path.join(package_dir, name)]
    for prefix in prefixes:
        folders = (["lib/" + multiarch] if multiarch else []) + ["lib", "lib64"]
        paths += [os.path.join(prefix, folder, name) for folder in folders]
    unique = []
    for path in paths:
        if path not in unique:
            unique.append(path)
    return unique


def library_names(path=None, platform=None) -> List[str]:
    """What Library() tries to load, in order: the path given, else $OSTRANA_LIBRARY (only that);
    on Windows the DLL that fits; on Linux the library installed with this package (beside it,
    or in the library folders of its prefix or of this virtual environment), then the system's
    libostrana.so.1 and libostrana.so."""
    if path or os.environ.get("OSTRANA_LIBRARY") or is_windows(platform):
        return [library_path(path, platform)]
    package_dir = os.path.dirname(os.path.abspath(__file__))
    prefixes = [p for p in (prefix_of_package(package_dir), sys.prefix) if p]
    found = [c for c in installed_candidates(package_dir, prefixes, sysconfig.get_config_var("MULTIARCH"))
             if os.path.exists(c)]
    return found + [default_library_name(platform), "libostrana.so"]
