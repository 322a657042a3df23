"""The watchdog over an update, by the rule the command-line host applies.

The library waits for an erase or a write-data reply without limit, so the host stops an update
whose state and progress have stood still for longer than the library's own exchanges in that
step can take (every write at the port's write time-out, every read at its read time-out, so the
figure holds at every line rate and for every reply shape), plus the answer time-out.
"""

from typing import Iterable, List, Optional, Tuple

# The largest image the library takes (data bytes).
MAX_DATA_BYTES = 64 << 20
PREAMBLE_BYTES = 22
HEADER_BYTES = 6
CHUNK_BYTES = 128


def _write_ms(n: float) -> float:
    return 3 * n + 300


def _read_ms(n: float) -> float:
    return 10 * n + 500


ECHOED_BYTE_MS = _write_ms(1) + _read_ms(1)
DOWNLOAD_TAIL_MS = 10 * ECHOED_BYTE_MS + 2 * 1000  # the zero run and the two pauses
IDENTIFY_MS = 5 * (_write_ms(3) + _read_ms(9))
ERASE_COMMAND_MS = _write_ms(4) + _read_ms(5)
ADDRESS_MS = _write_ms(13) + _read_ms(15)


def _chunk_ms(n: int) -> float:
    return _write_ms(n + 6) + _read_ms(5) + _write_ms(3) + _read_ms(5)


DENSEST_BLOCK_BYTES = HEADER_BYTES + 2
DENSEST_BLOCK_MS = ADDRESS_MS + _chunk_ms(2)


def _percent(done: int, total: int) -> int:
    if done >= total:
        return 100
    return int(done / total * 100.0)


def _bytes_per_step(total: int) -> float:
    return total / 100.0 + 1


def block_layout(word_counts: Iterable[int]) -> List[Tuple[int, int]]:
    """(data start, data bytes) of each block of a whole boot table, from the blocks' word counts."""
    layout = []
    header = PREAMBLE_BYTES
    for words in word_counts:
        layout.append((header + HEADER_BYTES, 2 * words))
        header += HEADER_BYTES + 2 * words
    return layout


class StepPlan:
    """The longest time (s) of the library's exchanges while the update shows one state and
    progress. Without a block layout, the densest layout the firmware's size allows."""

    def __init__(self, loader_bytes: int = MAX_DATA_BYTES, firmware_bytes: int = MAX_DATA_BYTES,
                 blocks: Optional[Iterable[Tuple[int, int]]] = None):
        self.loader_bytes = loader_bytes
        self.firmware_bytes = firmware_bytes
        self._program_ms = None
        if blocks is not None:
            steps = [0.0] * 101
            for start, held in blocks:
                steps[_percent(start, firmware_bytes)] += ADDRESS_MS
                for offset in range(0, held, CHUNK_BYTES):
                    n = min(CHUNK_BYTES, held - offset)
                    steps[_percent(start + offset + n - 1, firmware_bytes)] += _chunk_ms(n)
            self._program_ms = steps

    def work_seconds(self, state: int, progress: int) -> float:
        if state == 1:
            ms = _bytes_per_step(self.loader_bytes) * ECHOED_BYTE_MS + DOWNLOAD_TAIL_MS + 1000
        elif state == 2:
            ms = IDENTIFY_MS
        elif state == 3:
            ms = ERASE_COMMAND_MS
        elif state == 4:
            if self._program_ms is None:
                ms = (_bytes_per_step(self.firmware_bytes) / DENSEST_BLOCK_BYTES + 2) * DENSEST_BLOCK_MS
            else:
                ms = self._program_ms[min(max(int(progress), 0), 100)]
        else:
            ms = 0.0
        return ms / 1000.0


def step_allowance(plan: StepPlan, state: int, progress: int, answer_timeout: float) -> float:
    """The time the watchdog allows a step: its work plus the answer time-out."""
    return answer_timeout + plan.work_seconds(state, progress)


class StallWatch:
    """Takes the state and progress seen at a time; true once they stood still for the step's
    allowance. answer_timeout 0 or None watches nothing."""

    def __init__(self, answer_timeout: Optional[float], plan: Optional[StepPlan] = None):
        self.limit = answer_timeout or 0
        self.plan = plan or StepPlan()
        self._seen = None
        self._since = 0.0

    def observe(self, state: int, progress: int, now: float) -> bool:
        if (state, progress) != self._seen:
            self._seen = (state, progress)
            self._since = now
            return False
        if self.limit <= 0:
            return False
        return now - self._since >= step_allowance(self.plan, state, progress, self.limit)
