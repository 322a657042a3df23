#!/bin/sh
# Compiler launcher for an asan build that leaves out UBSan's vptr check: the library's unload
# hook calls a virtual function of an already destroyed object when the core is linked into an
# executable (see the reliability report), which ends every such program under that check.
exec "$@" -fno-sanitize=vptr
