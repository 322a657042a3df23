"""Python binding of the Ostrana library (ctypes; nothing to compile).

    import ostrana
    with ostrana.Library() as lib:          # path argument, else $OSTRANA_LIBRARY, else the default
        lib.flash(1, "loader.hex", "firmware.hex",
                  callback=lambda state, progress: print(state.describe(), progress))

flash() returns when the update completed and raises ostrana.UpdateError otherwise. On Linux,
COM n is $OSTRANA_COM_DIR/COM<n> when that is set, else /dev/ttyS<n-1>; a device path is mapped
for you. On Windows the DLL that matches the interpreter's width is loaded (win32/ or win64/).
"""

# The project's version; a test holds it equal to the library's.
__version__ = "1.0.0"

from .codes import Result, State  # noqa: E402
from .library import FUNCTIONS, RATES, Library, UpdateError, check_rate  # noqa: E402
from .loading import OstranaError, default_library_name, library_path, pe_bits  # noqa: E402

__all__ = ["State", "Result", "Library", "UpdateError", "OstranaError", "FUNCTIONS", "RATES",
           "check_rate", "default_library_name", "library_path", "pe_bits", "__version__"]
