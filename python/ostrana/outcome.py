"""How an update ended, as the host can tell it: FlashOutcome, and how far the erase got.

A refused erase of sector G, H, I or J ends the erase. The binding has the library fail the update
then (result ERASE_ENDED, its progress left at that sector's step) unless the caller says the part
has no such sectors (no_sectors_g_j=True); then the erase ends there as a success, and all the host
sees is that phase 4 began before the next sector's step was polled."""

import hashlib
import os
from typing import Dict, List, Optional, Tuple

from .codes import Result, State, as_result, as_state

# The phase-3 step of each of the last four sectors (a failed reply leaves the progress there).
LATE_SECTOR_STEPS = ((85, "G"), (90, "H"), (95, "I"), (97, "J"))


def sector_of_step(progress: int) -> Optional[str]:
    """The sector whose erase the phase-3 step stands for (85 G, 90 H, 95 I, 97 J), else None."""
    for step, sector in LATE_SECTOR_STEPS:
        if step == progress:
            return sector
    return None


def unerased_from(sector: Optional[str]) -> List[str]:
    """The sectors from `sector` to J: ["H", "I", "J"] for "H"; [] for None."""
    return [s for _, s in LATE_SECTOR_STEPS if sector is not None and s >= sector]


def erase_end(state, result, progress: int, erase_step_seen: int, early_end_passes: bool
              ) -> Tuple[Optional[str], bool]:
    """(sector, certain): where the erase ended short of J, or (None, False).

    certain: the library said so (result ERASE_ENDED; the sector from the progress it ended at).
    Otherwise, where the early end passed: phase 4 began before the step after erase_step_seen (the
    highest phase-3 step polled) was seen. A refusal comes at once while an erase takes its time, so
    the sector last seen was likely erased and the next one refused (or the next erases were each
    quicker than a poll). J's step seen last tells nothing: its refusal and its "OK" look alike."""
    if result == Result.ERASE_ENDED:
        return sector_of_step(progress), True
    if not early_end_passes or erase_step_seen < 0 or erase_step_seen >= LATE_SECTOR_STEPS[-1][0]:
        return None, False
    for step, sector in LATE_SECTOR_STEPS:
        if step > erase_step_seen:
            return sector, False
    return None, False


def _sectors_words(sector: str) -> str:
    if sector == "J":
        return "sector J"
    if sector == "I":
        return "sectors I and J"
    return "sectors %s to J" % sector


def erase_end_words(sector: Optional[str], certain: bool) -> str:
    """The erase's end in a sentence ("" when it did not end early)."""
    if sector is None:
        return ""
    if certain:
        return 'sector %s did not answer its erase "OK": %s %s not erased' % (
            sector, _sectors_words(sector), "is" if sector == "J" else "are")
    return ("the erase seems to have ended at sector %s (no_sectors_g_j): %s may not be erased"
            % (sector, _sectors_words(sector)))


IDENTITY_FIELDS = ("loader_bytes", "loader_sha256", "firmware_bytes", "firmware_sha256")


def image_identity(loader, firmware) -> Dict[str, object]:
    """Which images these are: each file's size and SHA-256 (as sha256sum gives it), so that a
    production record says which image went onto which controller; None for a file not read."""
    fields: Dict[str, object] = {}
    for role, path in (("loader", loader), ("firmware", firmware)):
        digest, size = hashlib.sha256(), 0
        try:
            with open(os.fspath(path), "rb") as f:
                for chunk in iter(lambda: f.read(1 << 16), b""):
                    digest.update(chunk)
                    size += len(chunk)
            fields.update({role + "_bytes": size, role + "_sha256": digest.hexdigest()})
        except OSError:
            fields.update({role + "_bytes": None, role + "_sha256": None})
    return fields


class FlashOutcome:
    """How the update on one port ended: .port, .ok, .state, .result, .message (the words of the
    UpdateError, or what is worth knowing of a completed update, else "") and .details (the error's
    attributes, e.g. device, port_reason, file, file_reason, timed_out, line_gone).

    .erase_ended_at is the sector ("G" to "J") at which the erase ended short of J, or None;
    .unerased_sectors the sectors from it to J. With no_sectors_g_j=False an early end fails the
    update (result ERASE_ENDED) and these are certain; with no_sectors_g_j=True (.no_sectors_g_j)
    the update goes on, and they tell where the erase seems to have ended, from the steps polled.
    .loader_bytes, .loader_sha256, .firmware_bytes and .firmware_sha256 say which images these
    are (None when the update did not get as far as reading them)."""

    def __init__(self, port, ok: bool, state, result, message: str = "", details: Optional[dict] = None,
                 erase_ended_at: Optional[str] = None, no_sectors_g_j: bool = False,
                 images: Optional[dict] = None):
        self.port = port
        self.ok = ok
        self.state = as_state(state)
        self.result = as_result(result)
        self.message = message
        self.details = details or {}
        self.erase_ended_at = erase_ended_at
        self.unerased_sectors = unerased_from(erase_ended_at)
        self.no_sectors_g_j = no_sectors_g_j
        for name in IDENTITY_FIELDS:
            setattr(self, name, (images or {}).get(name))

    def __repr__(self) -> str:
        return "FlashOutcome(%r, ok=%r, state=%r, result=%r, message=%r, erase_ended_at=%r)" % (
            self.port, self.ok, int(self.state), int(self.result), self.message, self.erase_ended_at)


def completed(port, erase_step_seen: int, no_sectors_g_j: bool, images: dict) -> FlashOutcome:
    """The outcome of an update that completed, with where its erase seems to have ended."""
    sector, _ = erase_end(State.DONE, Result.DONE, 100, erase_step_seen, no_sectors_g_j)
    return FlashOutcome(port, True, State.DONE, Result.DONE, erase_end_words(sector, False), None, sector,
                        no_sectors_g_j, images)
