"""Which images these are, as the tools' final reports name them: each file's size and SHA-256."""

import hashlib


def file_identity(loader, firmware):
    """{"loader_bytes": N, "loader_sha256": hex, "firmware_bytes": ..., "firmware_sha256": ...}."""
    fields = {}
    for role, path in (("loader", loader), ("firmware", firmware)):
        with open(path, "rb") as f:
            data = f.read()
        fields.update({role + "_bytes": len(data), role + "_sha256": hashlib.sha256(data).hexdigest()})
    return fields
