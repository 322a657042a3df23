"""The update's states and results, with their words.

Made from src/api/vocabulary.list by cmake/make_vocabulary.py; edit the list, not this file.
"""

import enum

# The number of phases: the states 1..PHASE_COUNT run one, -1..-PHASE_COUNT are its failure.
PHASE_COUNT = 4


class State(enum.IntEnum):
    IDLE = 0
    LOADER = 1
    IDENTIFY = 2
    ERASE = 3
    PROGRAM = 4
    DONE = 5
    LOADER_FAILED = -1
    IDENTIFY_FAILED = -2
    ERASE_FAILED = -3
    PROGRAM_FAILED = -4

    def describe(self):
        return _STATE_WORDS[self]

    @property
    def is_final(self):
        return self == State.DONE or self < 0

    @property
    def phase(self):
        """1..PHASE_COUNT for the states of a phase (running or failed), else 0."""
        return abs(int(self)) if 1 <= abs(int(self)) <= PHASE_COUNT else 0


_STATE_WORDS = {
    State.IDLE: "idle: no update has run",
    State.LOADER: "phase 1: sending the loader to the ROM boot loader",
    State.IDENTIFY: "phase 2: identifying the loader",
    State.ERASE: "phase 3: erasing the flash sectors",
    State.PROGRAM: "phase 4: programming the firmware",
    State.DONE: "the update is complete",
    State.LOADER_FAILED: "phase 1 failed: the loader did not get through",
    State.IDENTIFY_FAILED: "phase 2 failed: the loader was not identified",
    State.ERASE_FAILED: "phase 3 failed: the flash was not erased",
    State.PROGRAM_FAILED: "phase 4 failed: the firmware was not programmed",
}


class Result(enum.IntEnum):
    DONE = 1
    NONE = 0
    FILE = -1
    PORT = -2
    NO_A_ECHO = -4
    BAD_ECHO = -5
    BLOCK = -6
    STOPPED = -7
    ERASE_ENDED = -8
    STRAY = -9
    ODD_REPLY = -10

    def describe(self):
        return _RESULT_WORDS[self]


_RESULT_WORDS = {
    Result.DONE: "the update completed",
    Result.NONE: "no result",
    Result.FILE: "an image was refused before anything was sent: it cannot be opened or is not a whole image",
    Result.PORT: "the port is not open",
    Result.NO_A_ECHO: 'the ROM boot loader did not echo the opening "A"',
    Result.BAD_ECHO: "a loader byte came back wrong",
    Result.BLOCK: 'a data block was refused, or "WD" was not answered "OK"',
    Result.STOPPED: "stopped by the host",
    Result.ERASE_ENDED: 'a sector from G to J did not answer its erase "OK": it and the sectors after it are not erased',
    Result.STRAY: "the loader sent bytes where no reply was due",
    Result.ODD_REPLY: "a reply was unlike this loader's earlier replies of its kind",
}


def as_state(value):
    """The State of a raw value, or the int itself when the library gave an unknown one."""
    try:
        return State(value)
    except ValueError:
        return value


def as_result(value):
    try:
        return Result(value)
    except ValueError:
        return value


def words(code):
    return code.describe() if hasattr(code, "describe") else "unknown code %d" % code
