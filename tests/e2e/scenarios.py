"""The end-to-end scenarios: the library (through its exports, driven by script_host) against
ostrana-sim. Each scenario names the simulator's fault options, the images, the host script and
what must hold afterwards: the host's results, the bytes on the wire, and the flash.

Script placeholders: {com} the COM number, {loader} / {firmware} the image paths, {missing} a
path that does not exist. A check gets r (the run: r.out, r.line(), r.wire, r.flash, the
images' data bytes) and t (t.eq, t.ok, t.wire_is, t.wire_prefix).
"""

import os
import random
import sys

import wire_model as wm
from wire_model import share

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import image_cases  # noqa: E402

# --- images -------------------------------------------------------------------------------

PER_LINE = 7  # short lines, so block headers straddle lines of the file


def _bytes(rng, n, must=b""):
    data = bytearray(rng.getrandbits(8) for _ in range(n))
    data[:len(must)] = must
    return bytes(data)


_rng = random.Random(0x0E2E)
# Every byte value matters on the line: zero, CR, LF, "A", XON / XOFF, STX / ETX, 0xFF.
_SPECIAL = bytes([0x00, 0x0D, 0x0A, 0x41, 0x11, 0x13, 0x02, 0x03, 0xFF, 0x80, 0x7F, 0x21, 0x01])

LOADER_BLOCKS = [
    (0x008000, _bytes(_rng, 300, _SPECIAL)),
    (0x008200, _bytes(_rng, 64)),
    (0x009000, _bytes(_rng, 8)),
]
LOADER_ENTRY = 0x008000
# data bytes of the loader image: preamble, block headers and data, the zero word count
LOADER_SIZE = 22 + sum(6 + len(d) for _, d in LOADER_BLOCKS) + 2

FIRMWARE_BLOCKS = [
    (0x3F4000, _bytes(_rng, 300, _SPECIAL)),  # sector B: chunks of 128, 128, 44
    (0x3F0000, _bytes(_rng, 128)),            # sector C: one full chunk
    (0x3E8000, _bytes(_rng, 2)),              # sector E: a single word
    (0x3F7FF6, _bytes(_rng, 4)),              # sector A: the entry point
    (0x3E0000, _bytes(_rng, 130)),            # sector G: 128 and 2
]
FIRMWARE_ENTRY = 0x3F7FF6


class Image:
    """An image file for a scenario; data is the boot table, raw the file's bytes."""

    def __init__(self, blocks, entry, trailing=b"", etx=True, per_line=PER_LINE):
        self.blocks = blocks
        self.entry = entry
        self.trailing = trailing
        self.etx = etx
        self.per_line = per_line

    def build(self, image_module):
        table = image_module.boot_table(self.blocks, self.entry)
        data = table + self.trailing
        raw = image_module.ascii_hex(data, self.per_line)
        if not self.etx:
            raw = raw[:-1]
        return table, data, raw


MISSING = None

LOADER = Image(LOADER_BLOCKS, LOADER_ENTRY)
FIRMWARE = Image(FIRMWARE_BLOCKS, FIRMWARE_ENTRY)


# --- common scripts and checks ------------------------------------------------------------

UPDATE = """
open_comx {com}
start_update {loader} {firmware}
wait_final 60000
error
error
update_state
update_progress
close_comx
"""


def steps_for(r, **kw):
    return wm.update_steps(r.loader_table, r.firmware_table or wm.EMPTY_TABLE, **kw)


def check_trace(r, t, line):
    """States only go forward (1..5, or to the failed state of the phase reached) and progress
    never goes back within a state."""
    trace = line.fields.get("trace", [])
    last = {}
    order = []
    for k, (s, p) in enumerate(trace):
        # The host reads the state and the progress one after the other, and the library resets
        # the progress just before it moves to the next state: a last sample of 0 in a state
        # that is about to change is that reset, not progress going back.
        reset_at_change = p == 0 and k + 1 < len(trace) and trace[k + 1][0] != s
        if s in last and not reset_at_change:
            t.ok(p >= last[s], "progress went back in state %d: %d after %d (trace %s)" % (s, p, last[s], trace))
        if not reset_at_change:
            last[s] = p
        if not order or order[-1] != s:
            order.append(s)
    positive = [s for s in order if s > 0]
    t.ok(positive == sorted(set(positive)), "states out of order: %s" % order)
    negative = [s for s in order if s < 0]
    t.ok(len(negative) <= 1 and (not negative or order[-1] == negative[0]),
         "a failed state that is not the last: %s" % order)
    if negative and positive:
        t.ok(-negative[0] >= positive[-1], "failed in phase %d after reaching phase %d" % (-negative[0], positive[-1]))
    for s, p in trace:
        if s == 3:
            t.ok(p in set(wm.ERASE_PROGRESS.values()) | {100}, "erase progress %d is none of its steps" % p)


def check_final(r, t, state, result, progress=None):
    final = r.line("wait_final")
    t.eq(final.fields.get("status"), "ok", "wait_final ended by a final state")
    t.eq(final.fields.get("state"), state, "final state")
    if progress is not None:
        t.eq(final.fields.get("progress"), progress, "final progress")
    errors = r.values("error")
    t.eq(errors[:1], [result], "error() after the update")
    if len(errors) > 1:
        t.eq(errors[1], 0, "error() read a second time (it clears)")
    check_trace(r, t, final)


def check_flash(r, t, blocks):
    t.ok(r.flash is not None, "the sim wrote a flash dump")
    if r.flash is None:
        return
    expected = wm.flash_of_blocks(blocks)
    if r.flash != expected:
        extra = sorted(set(r.flash) - set(expected))[:4]
        missing = sorted(set(expected) - set(r.flash))[:4]
        wrong = sorted(k for k in set(expected) & set(r.flash) if expected[k] != r.flash[k])[:4]
        t.fail("flash differs from the image: cells not expected %s, missing %s, wrong %s"
               % (["%06X.%d" % k for k in extra], ["%06X.%d" % k for k in missing],
                  ["%06X.%d" % k for k in wrong]))


# --- the scenarios ------------------------------------------------------------------------

SCENARIOS = []


def scenario(name, script, sim=(), loader=LOADER, firmware=FIRMWARE, timeout=90, slow=False, env=None):
    """env: variables set for the host (e.g. OSTRANA_REPLY_WAIT)."""
    def register(check):
        SCENARIOS.append(dict(name=name, script=script, sim=list(sim), loader=loader,
                              firmware=firmware, check=check, timeout=timeout, slow=slow, env=dict(env or {})))
        return check
    return register


# Full updates: all end in state 5 with the flash holding the firmware's blocks.

def _full_update(r, t, **steps_kw):
    check_final(r, t, 5, 1, 100)
    t.eq(r.values("update_state"), [5], "update_state after the end")
    t.eq(r.values("update_progress"), [100], "update_progress after the end")
    steps = steps_for(r, **steps_kw)
    t.wire_is(wm.wire(steps), steps)
    check_flash(r, t, FIRMWARE_BLOCKS)


@scenario("update.full", UPDATE)
def _(r, t):
    t.ok(_headers_straddle(r.loader_table) and _headers_straddle(r.firmware_table),
         "the images have block headers across lines of the file")
    _full_update(r, t)


@scenario("update.no_last_echo", UPDATE, sim=["--no-last-echo"])
def _(r, t):
    # the last loader byte's echo is not required
    _full_update(r, t)


@scenario("update.bad_echo_of_last_byte", UPDATE, sim=["--bad-echo-at", str(LOADER_SIZE)])
def _(r, t):
    t.eq(len(r.loader_table), LOADER_SIZE, "loader size the fault option assumes")
    _full_update(r, t)


@scenario("update.refused_efh", UPDATE, sim=["--refuse-erase", "H"])
def _(r, t):
    # a refused erase of G..J ends the erase as a success; the firmware avoids H, I and J
    _full_update(r, t, erase="ABCDEGH")


@scenario("update.four_bad_ids", UPDATE, sim=["--bad-id", "4"])
def _(r, t):
    _full_update(r, t, tries=5)


@scenario("update.firmware_bytes_after_table",
          UPDATE, firmware=Image(FIRMWARE_BLOCKS, FIRMWARE_ENTRY, trailing=bytes([2, 0, 0, 0, 0, 0x80, 1, 2, 3, 4])))
def _(r, t):
    # what follows the zero word count is not a block and is not sent
    _full_update(r, t)


@scenario("loader.bytes_after_table",
          UPDATE, loader=Image(LOADER_BLOCKS, LOADER_ENTRY, trailing=bytes([0x55, 0xAA, 0x01, 0x00])))
def _(r, t):
    # every data byte of the loader image goes out; the ROM has started the loader at the
    # table's end, and the loader does not echo what follows
    table = len(r.loader_table)
    check_final(r, t, -1, -5, share(table + 1, table + 4))
    t.wire_is(b"A" + bytes(r.loader_table) + b"\x55")


@scenario("update.short_replies", UPDATE, sim=["--short-replies"], timeout=120, slow=True)
def _(r, t):
    # replies shorter than asked are taken after each read's time-out
    _full_update(r, t)


@scenario("update.paced_38400", UPDATE, sim=["--baud", "38400"])
def _(r, t):
    # replies arrive spread over time, as on a real line
    _full_update(r, t)


# --cut-reply K counts the loader's replies: CS 1, EFA..EFJ 2..10, SA1 11, SD1 12, WD1 13.

@scenario("update.cut_identify_reply", UPDATE, sim=["--cut-reply", "1"])
def _(r, t):
    _full_update(r, t, tries=2)


@scenario("program.cut_address_reply", UPDATE, sim=["--cut-reply", "11"])
def _(r, t):
    # an address reply that is no repeat at all ("S") contradicts nothing: the update goes on
    _full_update(r, t)


@scenario("program.wrong_address_reply", UPDATE, sim=["--wrong-address", "2"])
def _(r, t):
    # the loader repeated another address: none of the block's data goes out
    steps = steps_for(r)
    check_final(r, t, -4, -6, wm.step(steps, "SA2").meta["progress"])
    t.wire_is(wm.wire(steps, "SA2"), steps)


@scenario("program.cut_frame_reply", UPDATE, sim=["--cut-reply", "12"])
def _(r, t):
    steps = steps_for(r)
    check_final(r, t, -4, -6, wm.step(steps, "WD1").meta["progress"])
    t.wire_is(wm.wire(steps, "WD1"), steps)


@scenario("erase.cut_efa_reply", UPDATE, sim=["--cut-reply", "2"])
def _(r, t):
    check_final(r, t, -3, 0, 0)
    steps = steps_for(r)
    t.wire_is(wm.wire(steps, "EFA"), steps)


# Phase 1 failures.

@scenario("loader.no_a_echo", UPDATE, sim=["--no-a-echo"])
def _(r, t):
    check_final(r, t, -1, -4, 0)
    t.wire_is(b"A")


def _echo_fault(option, k):
    @scenario("loader.%s_%d" % (option.strip("-").replace("-", "_"), k), UPDATE, sim=[option, str(k)])
    def _(r, t):
        total = len(r.loader_table)
        check_final(r, t, -1, -5, share(k, total))
        steps = steps_for(r)
        t.wire_is(wm.wire(steps, "L%d" % k), steps)


for _k in (1, 30, LOADER_SIZE - 1):
    _echo_fault("--bad-echo-at", _k)
_echo_fault("--no-echo-at", 200)


def _zero_echoes(k):
    # ends at a refused "EFA" to stay short: the zero run is what counts here
    @scenario("loader.zero_echoes_%d" % k, UPDATE, sim=["--zero-echoes", str(k), "--refuse-erase", "A"])
    def _(r, t):
        check_final(r, t, -3, 0, 0)
        steps = steps_for(r, zeros=wm.zeros_sent(k))
        t.wire_is(wm.wire(steps, "EFA"), steps)


for _k in (0, 3, 9):
    _zero_echoes(_k)


def _unusable_image(name, loader, firmware):
    @scenario(name, UPDATE, loader=loader, firmware=firmware)
    def _(r, t):
        # both images are read before anything is sent
        check_final(r, t, -1, -1, 0)
        t.wire_is(b"")


_unusable_image("image.loader_missing", MISSING, FIRMWARE)
_unusable_image("image.loader_without_etx", Image(LOADER_BLOCKS, LOADER_ENTRY, etx=False), FIRMWARE)
_unusable_image("image.firmware_missing", LOADER, MISSING)
_unusable_image("image.firmware_without_etx", LOADER, Image(FIRMWARE_BLOCKS, FIRMWARE_ENTRY, etx=False))


# The shared table of image cases (tests/support/image_cases.py): the library sends what the
# table says passes, and the simulator's flash then holds exactly the blocks the table gives;
# what the table refuses is refused before anything is sent.

class CaseImage:
    """An image file of the shared table, as the runner writes it."""

    def __init__(self, case):
        self.case = case

    def build(self, image_module):
        data = self.case.data if self.case.ok else b""
        return data, data, self.case.raw


def _shared_case(case):
    loader, firmware = image_cases.pair(case)

    @scenario("cases." + case.name, UPDATE, loader=CaseImage(loader), firmware=CaseImage(firmware))
    def _(r, t):
        if not case.ok:
            check_final(r, t, -1, -1, 0)
            t.wire_is(b"")
            return
        check_final(r, t, 5, 1, 100)
        steps = steps_for(r)
        t.wire_is(wm.wire(steps), steps)
        check_flash(r, t, firmware.blocks)


for _case in image_cases.CASES:
    _shared_case(_case)


# Phases 2 and 3.

@scenario("identify.five_bad_ids", UPDATE, sim=["--bad-id", "5"])
def _(r, t):
    check_final(r, t, -2, 0)
    steps = steps_for(r, tries=5)
    t.wire_is(wm.wire(steps, "CS5"), steps)


@scenario("erase.refused_efc", UPDATE.replace("close_comx", """
init_dll
update_state
update_progress
sendbyte 65
"""), sim=["--refuse-erase", "C"])
def _(r, t):
    check_final(r, t, -3, 0, 40)
    steps = steps_for(r)
    t.wire_is(wm.wire(steps, "EFC"), steps)
    # init_dll after the update: a fresh job, and the port released
    t.eq(r.values("init_dll"), [0], "init_dll after the update")
    t.eq(r.values("update_state"), [-3, 0], "state before and after init_dll")
    t.eq(r.values("update_progress"), [40, 0], "progress before and after init_dll")
    t.eq(r.values("sendbyte"), [-1], "sendbyte after init_dll (no port)")


# Phase 4 failures: the update ends at the refused chunk's "WD".

def _block_fault(option, k):
    @scenario("program.%s_%d" % (option.strip("-").replace("-", "_"), k), UPDATE, sim=[option, str(k)])
    def _(r, t):
        steps = steps_for(r)
        check_final(r, t, -4, -6, wm.step(steps, "WD%d" % k).meta["progress"])
        t.wire_is(wm.wire(steps, "WD%d" % k), steps)


_block_fault("--refuse-frame", 2)
_block_fault("--refuse-frame", 8)
_block_fault("--bad-wd", 1)
_block_fault("--bad-wd", 5)


# The port.

@scenario("port.closed", """
start_update {loader} {firmware}
sleep 400
update_state
update_progress
error
start_update (null) {firmware}
start_update {loader} {firmware}
sleep 400
update_state
error
""")
def _(r, t):
    t.eq(r.values("start_update"), [0, -1, 0], "start_update: taken, null path refused, taken again")
    t.eq(r.values("update_state"), [1, 1], "state with no port open")
    t.eq(r.values("update_progress"), [0], "progress with no port open")
    t.eq(r.values("error"), [-2, -2], "error() with no port open")
    t.wire_is(b"")


# A stop by the host in each phase: the state of that phase, negated, and result -7.

@scenario("stop.phase1", """
open_comx {com}
start_update {loader} {firmware}
wait_progress_at_least 20 20000
stop_update
wait_final 10000
error
""")
def _(r, t):
    final = r.line("wait_final")
    check_final(r, t, -1, -7)
    steps = steps_for(r)
    full = wm.wire(steps, "Z10")
    t.wire_prefix(full, steps)
    total = len(r.loader_table)
    sent = max(0, min(len(r.wire) - 1, total))
    t.ok(len(r.wire) >= 1 and r.wire[:1] == b"A", "the update began with A")
    # the bytes sent match the progress the library reports: nothing went out after the stop
    # but the byte under way (the zero run may follow a complete loader)
    t.eq(share(sent, total) if total else None, final.fields.get("progress"),
         "progress after the stop for %d loader bytes on the wire" % sent)
    t.ok(sent < total, "the stop came before the loader was complete (sent %d of %d)" % (sent, total))


@scenario("stop.phase2", """
open_comx {com}
start_update {loader} {firmware}
wait_state 2 20000
sleep 150
stop_update
wait_final 10000
error
""", sim=["--bad-id", "5", "--short-replies"])
def _(r, t):
    # each identification waits out its read time-out (590 ms): the stop lands in the first
    check_final(r, t, -2, -7)
    steps = steps_for(r, tries=5)
    t.wire_prefix(wm.wire(steps, "CS5"), steps)
    tries = r.wire.count(b"CS\r")
    t.ok(1 <= tries <= 2, "%d identifications sent; the stop came during the first" % tries)


# Each stop by the host during the wait for a silent erase ends the update -3/-7, the wire
# ending with that "EFC": stop_update, closing the port and reopening it.
for _name, _stop, _after in (("stop.phase3", "stop_update", ""),
                             ("stop.close_port_phase3", "close_comx", ""),
                             ("stop.reopen_phase3", "open_comx {com}", "close_comx\n")):
    def _stopped_in_the_erase(r, t, _stop=_stop):
        if _stop == "close_comx":
            t.ok(r.values("close_comx")[0] >= 0, "close_comx closed the open port")
        check_final(r, t, -3, -7, 40)
        steps = steps_for(r)
        t.wire_is(wm.wire(steps, "EFC"), steps)

    scenario(_name, f"""
open_comx {{com}}
start_update {{loader}} {{firmware}}
wait_state 3 20000
wait_progress_at_least 40 5000
sleep 300
{_stop}
wait_final 10000
error
{_after}""", sim=["--silent-erase", "C"])(_stopped_in_the_erase)


@scenario("stop.reopen_phase4", """
open_comx {com}
start_update {loader} {firmware}
wait_state 4 20000
sleep 2000
open_comx {com}
wait_final 10000
error
close_comx
""", sim=["--silent-wd", "2"])
def _(r, t):
    # reopening the port stops the update waiting for a write-data reply
    steps = steps_for(r)
    check_final(r, t, -4, -7, wm.step(steps, "WD2").meta["progress"])
    t.wire_is(wm.wire(steps, "WD2"), steps)


# The controller side vanishes (an adapter pulled out) as a command arrives, before its answer:
# the wait for that answer ends by itself, as the phase ends for a missing reply. The erase of
# the last sectors may fail; the block address that follows then fails the update.
GONE = """
open_comx {com}
start_update {loader} {firmware}
wait_final 10000
error
close_comx
"""
for _name, _at, _state, _result, _last in (("gone.phase1_a_echo", "rom A", -1, -4, None),
                                           ("gone.phase2_identify", "CS", -2, 0, "CS1"),
                                           ("gone.phase3_erase", "EFC", -3, 0, "EFC"),
                                           ("gone.phase3_last_erase", "EFH", -4, -6, "EFH"),
                                           ("gone.phase4_write_data", "WD", -4, -6, "WD1")):
    def _ended_by_itself(r, t, _state=_state, _result=_result, _last=_last):
        check_final(r, t, _state, _result)
        if _last is None:
            t.wire_is(b"A")
            return
        steps = steps_for(r)
        t.wire_is(wm.wire(steps, _last), steps)

    scenario(_name, GONE, sim=["--die-at-cmd", _at])(_ended_by_itself)


@scenario("busy.refusals_during_update", """
open_comx {com}
start_update {loader} {firmware}
wait_state 3 20000
wait_progress_at_least 40 5000
init_dll
update_progress
start_test
update_progress
start_update {loader} {firmware}
update_progress
update_state
stop_update
wait_final 10000
error
""", sim=["--silent-erase", "C"])
def _(r, t):
    # refused calls leave the update at work alone
    t.eq(r.values("init_dll"), [-1], "init_dll while the update waits")
    t.eq(r.values("start_test"), [-1], "start_test while an update is at work")
    t.eq(r.values("start_update"), [0, -1], "start_update while an update is at work")
    t.eq(r.values("update_progress"), [40, 40, 40], "progress after init_dll, start_test, start_update were refused")
    t.eq(r.values("update_state"), [3], "state after the refusals")
    check_final(r, t, -3, -7, 40)
    steps = steps_for(r)
    t.wire_is(wm.wire(steps, "EFC"), steps)


@scenario("stop.phase4", """
open_comx {com}
start_update {loader} {firmware}
wait_state 4 20000
sleep 2000
stop_update
wait_final 10000
error
""", sim=["--silent-wd", "2"])
def _(r, t):
    steps = steps_for(r)
    check_final(r, t, -4, -7, wm.step(steps, "WD2").meta["progress"])
    t.wire_is(wm.wire(steps, "WD2"), steps)


@scenario("stop.phase4_mid_stream", """
open_comx {com}
start_update {loader} {firmware}
wait_state 4 20000
sleep 900
stop_update
wait_final 10000
error
""")
def _(r, t):
    # the stop lands while a block's "SA" reply is read (650 ms each): the update ends after
    # that exchange, having taken the block's first data byte
    steps = steps_for(r)
    check_final(r, t, -4, -7)
    t.wire_prefix(wm.wire(steps), steps)
    last = wm.step_ending_at(steps, len(r.wire))
    progress = r.line("wait_final").fields.get("progress")
    t.ok(last is not None and last.label.startswith(("SA", "WD")) and last.label != steps[-1].label,
         "the wire ends after an SA or WD exchange before the end (%s)" % (last.label if last else "mid-step"))
    if last is not None and last.label.startswith("SA"):
        t.eq(progress, last.meta["progress"], "progress after a stop during %s" % last.label)
    elif last is not None and last.label.startswith("WD"):
        following = steps[steps.index(last) + 1:]
        nxt = next((s for s in following if s.label.startswith("SD")), None)
        t.ok(last.meta["progress"] <= progress and (nxt is None or progress <= nxt.meta["progress"]),
             "progress %d after a stop following %s" % (progress, last.label))


# Pass-through: the sim is the ROM boot loader, which echoes "A" and then every byte.

@scenario("passthrough.rom_echo", r"""
portscan {com}
portscan 250
open_comx {com}
sendbyte 0x141
readbyte
sendarray AA 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
readarray 18
sendstring \x11\x13\r\xFF
readstring 4
sendarray 03 00 00 00 00 80 0A 03
readarray 12
sendstring
sendbyte 0x55
sleep 150
flush
readbyte
sendbyte 0x7F
readbyte
set_baudrate 9600
set_baudrate 38400
open_comx 10
close_comx
close_comx
sendbyte 65
sendstring x
sendarray 01
readbyte
readarray 4
flush
""", timeout=60)
def _(r, t):
    t.eq(r.values("portscan"), [r.com, -1], "portscan: the sim's port, then a number with no port")
    t.eq(r.values("open_comx"), [0, -1], "open_comx: COM n, then 10")
    t.eq(r.values("sendbyte"), [0x41, 0x55, 0x7F, -1], "sendbyte returns the low byte sent (-1: no port)")
    t.eq(r.values("readbyte"), [0x41, -1, 0x7F, -1], "readbyte: the echo, none after a flush, the echo, no port")
    arrays = [l for l in r.out if l.cmd in ("readarray", "readstring")]
    t.eq([(l.value, l.data) for l in arrays],
         [(18, bytes([0xAA, 0x08]) + bytes(16)), (4, bytes([0x11, 0x13, 0x0D, 0xFF])),
          (8, bytes([3, 0, 0, 0, 0, 0x80, 0x0A, 0x03])), (-1, b"")],
         "readarray / readstring: the echoes (fewer than asked after the time-out), then no port")
    t.eq(r.values("sendarray"), [18, 8, -1], "sendarray counts")
    t.eq(r.values("sendstring"), [4, 0, -1], "sendstring counts (empty text: 0)")
    t.eq(r.values("set_baudrate"), [0, 0], "set_baudrate")
    t.eq(r.values("flush"), [0, 0], "flush")
    closes = r.values("close_comx")
    t.ok(len(closes) == 2 and closes[0] >= 0 and closes[1] == -1,
         "close_comx: closed (%s), then none open (-1)" % closes)
    t.wire_is(b"A" + bytes([0xAA, 0x08]) + bytes(16) + bytes([0x11, 0x13, 0x0D, 0xFF])
              + bytes([3, 0, 0, 0, 0, 0x80, 0x0A, 0x03]) + b"\x55\x7F")


@scenario("controllers.set_adr", """
open_comx {com}
set_adr 1
set_adr 2
set_adr 10
set_adr 0
set_adr 209
stop_all
""")
def _(r, t):
    t.eq(r.values("set_adr"), [0] * 5, "set_adr returns")
    t.eq(r.values("stop_all"), [0], "stop_all returns")
    t.wire_is(bytes([1, 0x30, 1, 0x31, 1, 0x39, 1, 0x2F, 1, 0x00, 0x21]))


# The exercise: whole passes, then the closing bytes, nothing after.

PASS = b"\x01\x30MR1000\r\x01\x31MR1000\r"
CLOSING = b"\x01\x30GH\r\x01\x31GH\r"
assert len(PASS) == 18 and len(CLOSING) == 10


def check_exercise_wire(t, wire, what="the exercise"):
    body = wire[:-len(CLOSING)] if len(wire) >= len(CLOSING) else b""
    passes = len(body) // len(PASS)
    t.ok(wire.endswith(CLOSING), "%s ends with the 10 closing bytes (last: %s)" % (what, wire[-12:].hex(" ")))
    t.ok(passes >= 1 and body == PASS * passes,
         "%s: whole 18-byte passes before the closing (%d bytes, %d passes)" % (what, len(body), passes))


@scenario("exercise.start_stop", """
open_comx {com}
start_test
start_test
update_progress
start_update {loader} {firmware}
init_dll
sleep 200
stop_test
sleep 300
start_test
sleep 100
stop_test
sleep 300
init_dll
""")
def _(r, t):
    t.eq(r.values("start_test"), [0, -1, 0], "start_test: started, refused while it runs, started again")
    t.eq(r.values("start_update"), [-1], "start_update during the exercise")
    t.eq(r.values("init_dll"), [-1, 0], "init_dll during the exercise, then after it")
    t.eq(r.values("update_progress"), [0], "progress during the exercise")
    # two runs, each whole passes and its closing bytes
    runs = r.wire.split(CLOSING)
    t.eq(len(runs), 3, "two closing sequences on the wire")
    t.eq(runs[-1:], [b""], "nothing after the last closing")
    for n, body in enumerate(runs[:2], 1):
        check_exercise_wire(t, body + CLOSING, "run %d" % n)


@scenario("exercise.stop_all_during_loop", """
open_comx {com}
start_test
sleep 150
stop_all
sleep 150
stop_test
sleep 300
""")
def _(r, t):
    t.eq(r.values("stop_all"), [0], "stop_all returns")
    t.eq(r.wire.count(b"\x21"), 1, "one stop-all byte on the wire")
    check_exercise_wire(t, r.wire.replace(b"\x21", b"", 1))


@scenario("exercise.clears_progress", UPDATE.replace("close_comx", "") + """
start_test
update_progress
sleep 100
stop_test
sleep 300
""", sim=["--refuse-erase", "C"])
def _(r, t):
    check_final(r, t, -3, 0, 40)
    t.eq(r.values("update_progress"), [40, 0], "progress: 40 after the erase failed at C, 0 after start_test")
    t.eq(r.values("start_test"), [0], "start_test after a finished update")
    steps = steps_for(r)
    head = wm.wire(steps, "EFC")
    t.wire_prefix(head, steps)
    check_exercise_wire(t, r.wire[len(head):])


def _headers_straddle(table):
    # block headers of 6 bytes at offsets start-6; one of them must cross a line of the file
    return any((start - 6) // PER_LINE != (start - 1) // PER_LINE for _, _, start in wm.table_blocks(table))


# --- reply shapes and the reply wait -------------------------------------------------------
# The loader reply shapes that decide whether a reply read to its end is safe, each run with
# the reply wait `full` (the library's default) and `end`: the same wire (the model's, so the
# same in both), the same results, the same flash. Small images: full waits 550 ms for each
# short reply.

SMALL_FIRMWARE_BLOCKS = [(0x3F4000, _bytes(_rng, 130, _SPECIAL))]  # chunks of 128 and 2
SMALL_FIRMWARE = Image(SMALL_FIRMWARE_BLOCKS, FIRMWARE_ENTRY)
SMALL_LOADER = Image([(0x008000, _bytes(_rng, 16))], LOADER_ENTRY)

REPLY_SHAPES = [
    ("full_prompt", []),
    ("ok_cr", ["--short-replies"]),
    ("last_byte_late", ["--late-last-ms", "100"]),
    ("adapter_packets", ["--short-replies", "--split-at", "2", "--split-ms", "16", "--latency-ms", "16"]),
    ("unsolicited_byte", ["--short-replies", "--unsolicited-ms", "100"]),
]


def _reply_shape_scenario(shape, options, wait):
    @scenario("reply_wait.%s.%s" % (wait, shape), UPDATE, sim=options, loader=SMALL_LOADER,
              firmware=SMALL_FIRMWARE, env={"OSTRANA_REPLY_WAIT": wait})
    def _(r, t):
        check_final(r, t, 5, 1, 100)
        steps = steps_for(r)
        t.wire_is(wm.wire(steps), steps)
        check_flash(r, t, SMALL_FIRMWARE_BLOCKS)


for _shape, _options in REPLY_SHAPES:
    for _wait in ("full", "end"):
        _reply_shape_scenario(_shape, _options, _wait)


# A stray ">" 10 ms after the reply to the erase of E, before G's reply: `full`'s read of E's
# reply takes it in and erases all nine sectors; `end` finds it at the head of G's reply and
# fails the erase there (G and the sectors after it not erased), where it once took a garbled
# reply for the end of the erase and reported success.
STRAY_AFTER_ERASE = ["--short-replies", "--stray-after-erase", "E", "--stray-ms", "10"]


@scenario("reply_wait.full.stray_after_erase", UPDATE, sim=STRAY_AFTER_ERASE, loader=SMALL_LOADER,
          firmware=SMALL_FIRMWARE, env={"OSTRANA_REPLY_WAIT": "full"})
def _(r, t):
    check_final(r, t, 5, 1, 100)
    steps = steps_for(r)
    t.wire_is(wm.wire(steps), steps)
    check_flash(r, t, SMALL_FIRMWARE_BLOCKS)


@scenario("reply_wait.end.stray_after_erase", UPDATE, sim=STRAY_AFTER_ERASE, loader=SMALL_LOADER,
          firmware=SMALL_FIRMWARE, env={"OSTRANA_REPLY_WAIT": "end"})
def _(r, t):
    check_final(r, t, -3, -8, 85)
    steps = steps_for(r)
    t.wire_is(wm.wire(steps, "EFG"), steps)
