"""Python binding of the Ostrana library (ctypes; nothing to compile).

    import ostrana
    with ostrana.Library() as lib:          # path argument, else $OSTRANA_LIBRARY, else the default
        lib.flash(5, "loader.hex", "firmware.hex",
                  callback=lambda state, progress: print(state.describe(), progress))

    # several controllers at once, one process per port
    ostrana.flash_many([5, 6, 7], "loader.hex", "firmware.hex",
                       callback=lambda port, state, progress: print(port, state.describe(), progress))

flash() returns when the update completed and raises ostrana.UpdateError otherwise, saying what
failed (the image file and why, the port device and why, a watchdog stop, a line that went away).
The library holds one port and one update per process: a second Library() at work in the same
process raises BusyError; flash_many() runs one process per port. On Linux, COM n is
$OSTRANA_COM_DIR/COM<n> when that is set, else /dev/ttyS<n-1>; a device path is mapped for you.
On Windows the DLL that matches the interpreter's width is loaded (win32/ or win64/).
"""

# The project's version; a test holds it equal to the library's.
__version__ = "1.0.0"

from .codes import Result, State  # noqa: E402
from .library import (FUNCTIONS, MIN_ANSWER_TIMEOUT, RATES, BusyError, Library, UpdateError,  # noqa: E402
                      check_rate)
from .loading import OstranaError, default_library_name, library_path, pe_bits  # noqa: E402
from .many import FlashManyError, flash_many  # noqa: E402
from .outcome import FlashOutcome  # noqa: E402

__all__ = ["State", "Result", "Library", "UpdateError", "BusyError", "OstranaError", "flash_many",
           "FlashOutcome", "FlashManyError", "FUNCTIONS", "RATES", "MIN_ANSWER_TIMEOUT", "check_rate",
           "default_library_name", "library_path", "pe_bits", "__version__"]
