"""A host that loads the library with ctypes (so that ThreadSanitizer's exit check runs before the
library's unload hook), lets an update and the exercise end, polls once, and exits: every ended
worker must have been joined by then, or ThreadSanitizer reports a thread leak and the exit
status is not 0.
    ended_worker_joined.py LIBRARY"""

import ctypes
import sys
import time

lib = ctypes.CDLL(sys.argv[1])
if lib.start_update(b"/nonexistent-loader.hex", b"/nonexistent-firmware.hex") != 0:
    sys.exit("the update did not start")
deadline = time.monotonic() + 30
while lib.error() != -2:  # no port open: it ends at once in state 1 with result -2
    if time.monotonic() > deadline:
        sys.exit("the update did not end")
    time.sleep(0.01)
if lib.start_test() != 0:
    sys.exit("the exercise did not start")
lib.stop_test()
while lib.init_dll() != 0:  # refused until the exercise thread has ended
    if time.monotonic() > deadline:
        sys.exit("the exercise did not end")
    time.sleep(0.01)
time.sleep(0.1)  # both threads have surely returned
lib.update_state()  # what a host polls
print("both workers ended")
