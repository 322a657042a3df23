// The host's words for every state and result, its exit codes, and the pieces without a port.
#include <gtest/gtest.h>

#include "args.h"
#include "child_process.h"
#include "erase_end.h"
#include "file_digest.h"
#include "json.h"
#include "ostrana.h"
#include "parent_tie.h"
#include "port_list.h"
#include "port_match.h"
#include "port_problem.h"
#include "port_spec.h"
#include "progress.h"
#include "report_protocol.h"
#include "term_log.h"
#include "term_text.h"
#include "watchdog.h"
#include "words.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <set>

using namespace cli;

namespace {
// A text shorter than head compares unequal, so no length check is needed here.
bool starts_with(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }
// The length check comes first because the subtraction is unsigned: with a longer tail it would
// wrap, and compare would throw for a start past the end.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

// The sentences themselves are the vocabulary list's; what the command adds to them is checked here.
TEST(Words, EveryStateHasItsOwnWords) {
    // Collects the sentences already met; insert reports false for a repeat, which is how two
    // states with the same words are caught.
    std::set<std::string> seen;
    for (const auto& s : vocabulary::states) {
        const std::string words = state_words(s.state);
        EXPECT_EQ(words, s.words) << s.state;
        EXPECT_TRUE(seen.insert(words).second) << "two states share \"" << words << "\"";
        const int phase = phase_of(s.state);
        // A positive state without a phase number skips the prefix check, since it has no phase to
        // name.
        if (s.state > 0 && phase > 0) {
            EXPECT_TRUE(starts_with(words, "phase " + std::to_string(phase) + ": ")) << words;
        }
        if (s.state < 0) {
            EXPECT_TRUE(starts_with(words, "phase " + std::to_string(phase) + " failed: ")) << words;
        }
    }
    // With four phases this is 2 * 4 + 2 = 10. The count also fails if a state is missing from the
    // list, which the loop alone could not notice.
    EXPECT_EQ(seen.size(), 2u * vocabulary::phase_count + 2);  // idle, done, each phase and its failure
    // 6 and -5 lie just past the two ends of the state range; they must still give a readable text
    // with the number in it.
    for (int unknown : {6, -5}) EXPECT_EQ(state_words(unknown), "unknown state " + std::to_string(unknown));
}

TEST(Words, EveryResultHasItsOwnWords) {
    std::set<std::string> seen;
    for (const auto& r : vocabulary::results) {
        EXPECT_EQ(result_words(r.result), r.words) << r.result;
        EXPECT_TRUE(seen.insert(r.words).second) << "two results share \"" << r.words << "\"";
    }
    // -3 is a gap between results in use and 2 lies just above the highest, so a lookup that
    // assumes an unbroken range would fail here.
    for (int unknown : {-3, 2}) EXPECT_EQ(result_words(unknown), "unknown result " + std::to_string(unknown));
}

TEST(Words, FinalLinesAndExitCodes) {
    EXPECT_EQ(final_message(OSTRANA_STATE_DONE, OSTRANA_RESULT_DONE), "update complete");
    EXPECT_EQ(exit_code_for(OSTRANA_STATE_DONE, OSTRANA_RESULT_DONE), exit_ok);
    for (int phase = 1; phase <= vocabulary::phase_count; ++phase) {
        // A failed state is the negated phase number, so phase 3 fails as state -3.
        const int failed = -phase;
        const std::string n = std::to_string(phase);
        // a stop by the host names its phase and is not the phase's failure
        EXPECT_EQ(final_message(failed, OSTRANA_RESULT_STOPPED), "stopped by the host in phase " + n + " (-7)");
        EXPECT_EQ(exit_code_for(failed, OSTRANA_RESULT_STOPPED), exit_stopped);
        // a phase's failure: its number, the result's own sentence and code, the phase's exit code
        for (int result : {OSTRANA_RESULT_NO_A_ECHO, OSTRANA_RESULT_BAD_ECHO, OSTRANA_RESULT_BLOCK}) {
            const std::string line = final_message(failed, result);
            EXPECT_TRUE(starts_with(line, "phase " + n + " failed: ")) << line;
            EXPECT_TRUE(ends_with(line, result_words(result) + " (" + std::to_string(result) + ")")) << line;
            // The phases' exit codes are consecutive: phase 3 gives exit_phase1 + 2, which must
            // equal exit_phase3. Inserting a code between them breaks this sum.
            EXPECT_EQ(exit_code_for(failed, result), exit_phase1 + phase - 1) << line;
        }
    }
    // a phase that ends with no result says what went unanswered
    EXPECT_EQ(final_message(OSTRANA_STATE_IDENTIFY_FAILED, OSTRANA_RESULT_NONE),
              "phase 2 failed: the loader did not identify itself as \"C:0105\" in 5 tries");
    // Without a result the exit code still follows from the state alone.
    EXPECT_EQ(exit_code_for(OSTRANA_STATE_IDENTIFY_FAILED, OSTRANA_RESULT_NONE), exit_phase2);
    EXPECT_EQ(final_message(OSTRANA_STATE_ERASE_FAILED, OSTRANA_RESULT_NONE),
              "phase 3 failed: the erase of a flash sector was not answered \"OK\"");
    EXPECT_EQ(exit_code_for(OSTRANA_STATE_ERASE_FAILED, OSTRANA_RESULT_NONE), exit_phase3);
    // the results that end an update before its phases: their own exit codes
    const std::string refused = final_message(OSTRANA_STATE_LOADER_FAILED, OSTRANA_RESULT_FILE);
    // The result's sentence leads and no phase is named, although the state is the loader's
    // failure: the result takes precedence over the state here.
    EXPECT_TRUE(starts_with(refused, result_words(OSTRANA_RESULT_FILE) + ": ")) << refused;
    EXPECT_TRUE(ends_with(refused, " (-1)")) << refused;
    EXPECT_EQ(exit_code_for(OSTRANA_STATE_LOADER_FAILED, OSTRANA_RESULT_FILE), exit_file);
    EXPECT_EQ(final_message(OSTRANA_STATE_LOADER, OSTRANA_RESULT_PORT), "the port is not open (-2)");
    // The state is still the running loader phase, not a final one, so the exit code has to come
    // from the result.
    EXPECT_EQ(exit_code_for(OSTRANA_STATE_LOADER, OSTRANA_RESULT_PORT), exit_library);
    // a pair the library never gives is told as it came
    EXPECT_EQ(final_message(OSTRANA_STATE_DONE, OSTRANA_RESULT_NONE),
              "the update ended in state 5 (the update is complete) with result 0 (no result)");
    EXPECT_EQ(exit_code_for(OSTRANA_STATE_DONE, OSTRANA_RESULT_NONE), exit_library);
}

TEST(Words, FinalStates) {
    for (int s : {5, -1, -2, -3, -4}) EXPECT_TRUE(is_final_state(s)) << s;
    // -5 and 6 are unknown states and count as not final, so a test for "negative or at least 5"
    // would be too wide.
    for (int s : {0, 1, 2, 3, 4, -5, 6}) EXPECT_FALSE(is_final_state(s)) << s;
    // The sign is ignored when naming a phase, so a failed state can be passed as it is; a number
    // past the last phase gives an empty string, not a null pointer.
    EXPECT_STREQ(phase_name(-3), "erase");
    EXPECT_STREQ(phase_name(4), "program");
    EXPECT_STREQ(phase_name(5), "");
}

TEST(Progress, LineShowsBytesWhereTheImageSizeIsKnown) {
    // The first total belongs to phase 1 and the second to phase 4; the erase line shows no bytes
    // even though both totals are known.
    ByteTotals t{1594, 4132};
    // Bytes are worked out from the percentage: 59 % of 1594 is 940.46, shown as 940. The last
    // argument is the bar width, and 0 leaves the bar out.
    EXPECT_EQ(progress_line(1, 59, 1.05, t, 0), "phase 1/4 loader    59%  940/1594 bytes  1.1 s");
    // A bar of 10 cells at 60 % has 6 filled.
    EXPECT_EQ(progress_line(3, 60, 2.2, t, 10), "phase 3/4 erase    [######----]  60%  2.2 s");
    EXPECT_EQ(progress_line(4, 100, 0, t, 4), "phase 4/4 program  [####] 100%  4132/4132 bytes  0.0 s");
    // 150 is held to 100, and totals of zero mean the size is unknown, so the byte count is left
    // out instead of showing 0/0.
    EXPECT_EQ(progress_line(4, 150, 0, ByteTotals{}, 0), "phase 4/4 program  100%  0.0 s");
}

TEST(Progress, ReportLinesRoundTrip) {
    ReportLine p = parse_report_line(report_progress_line(3, 42, 1.25));
    EXPECT_EQ(p.kind, ReportLine::Kind::progress);
    EXPECT_EQ(p.state, 3);
    EXPECT_EQ(p.value, 42);
    EXPECT_DOUBLE_EQ(p.seconds, 1.25);
    FinalReport ended;
    ended.state = -3;
    ended.result = -8;
    ended.seconds = 0.5;
    ended.progress = 90;
    ended.erase_step_seen = -1;
    ReportLine f = parse_report_line(report_final_line(ended));
    EXPECT_EQ(f.kind, ReportLine::Kind::final_line);
    EXPECT_EQ(f.state, -3);
    EXPECT_EQ(f.value, -8);
    EXPECT_EQ(f.progress, 90);
    EXPECT_EQ(f.erase_step, -1);
    ended.erase_step_seen = 80;
    EXPECT_EQ(parse_report_line(report_final_line(ended)).erase_step, 80);
    ReportLine short_final = parse_report_line("@final 5 1 300");  // without the progress and the erase step
    EXPECT_EQ(short_final.kind, ReportLine::Kind::final_line);
    EXPECT_EQ(short_final.erase_step, -1);
    ReportLine m = parse_report_line("ostrana flash: cannot open COM3");
    EXPECT_EQ(m.kind, ReportLine::Kind::message);
    EXPECT_EQ(m.text, "ostrana flash: cannot open COM3");
    EXPECT_EQ(parse_report_line("@progress 1 x").kind, ReportLine::Kind::message);
}

TEST(TermText, EscapesAndHex) {
    std::vector<unsigned char> out;
    std::string why;
    // After the compiler has halved the backslashes, the text is CS\r\x00\\\n and yields six
    // bytes. One of them is zero, which is why the output is a byte vector and not a C string.
    ASSERT_TRUE(unescape_text("CS\\r\\x00\\\\\\n", out, why));
    EXPECT_EQ(out, (std::vector<unsigned char>{'C', 'S', 0x0D, 0x00, '\\', 0x0A}));
    // In turn: a backslash with nothing after it, an unknown escape, a single hex digit, and a
    // non-hex digit.
    for (const char* bad : {"A\\", "\\q", "\\x4", "\\xG0"}) EXPECT_FALSE(unescape_text(bad, out, why)) << bad;
    // The same vector is passed again without being cleared; the exact comparison below shows that
    // the parser replaces old contents instead of appending.
    ASSERT_TRUE(parse_hex_bytes(" 41 0d  FF", out, why));
    EXPECT_EQ(out, (std::vector<unsigned char>{0x41, 0x0D, 0xFF}));
    // Bytes need exactly two digits each and blanks between them: run-together pairs are refused,
    // not split, and a comma is no separator.
    for (const char* bad : {"4", "410D", "41 0G", "41,0D"}) EXPECT_FALSE(parse_hex_bytes(bad, out, why)) << bad;
    const unsigned char reply[] = {'O', 'K', 0x0D, 0x0A, '>', 0x01, '"'};
    // The length argument stops the dump after five bytes, so the control byte and the quote are
    // seen only by the next check.
    EXPECT_EQ(hex_text(reply, 5), "4F 4B 0D 0A 3E");
    EXPECT_EQ(escaped_text(reply, sizeof reply), "OK\\r\\n>\\x01\\\"");
}

// A session's log in the session's own time: the echo of one command, the next command and its
// reply came within one quiet read; the reply must be stamped when it came, after the command.
TEST(TermLog, EachArrivalIsStampedWhenItComesAndASendEndsTheRun) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    double now = 0;
    {
        TermLog log(file, [&now] { return now; });
        std::string wire;
        auto line = [&wire](const unsigned char* data, int n) {
            wire.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
            return n == 3 ? 2 : n;  // the third send: the line took only two of the bytes
        };
        auto at = [&](double t, const char* bytes) {
            now = t;
            for (const char* c = bytes; *c; ++c) log.arrived(static_cast<unsigned char>(*c));
        };
        at(1.000, "A");  // an echo
        at(1.004, "\r");
        now = 1.200;
        EXPECT_EQ(log.send(reinterpret_cast<const unsigned char*>("V\r"), 2, line), 2);
        at(1.210, "1.0");  // its reply, the line never quiet for a read's time-out
        at(1.219, "\r");
        at(1.300, ">");                  // after a pause: an arrival of its own
        at(1.350, "0123456789abcdefg");  // more than an entry holds
        log.quiet();
        now = 2.000;
        EXPECT_EQ(log.send(reinterpret_cast<const unsigned char*>("XYZ"), 3, line), 2);
        now = 2.500;
        EXPECT_EQ(
            log.send(reinterpret_cast<const unsigned char*>("Q"), 1, [](const unsigned char*, int) { return -1; }), -1);
        log.quiet();
        EXPECT_EQ(wire, "V\rXYZ");
    }
    std::rewind(file);
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, file)) text += buf;
    std::fclose(file);
    EXPECT_EQ(text,
              "1.000 < 41 0D  \"A\\r\"\n"
              "1.200 > 56 0D  \"V\\r\"\n"
              "1.210 < 31 2E 30 0D  \"1.0\\r\"\n"
              "1.300 < 3E  \">\"\n"
              "1.350 < 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  \"0123456789abcdef\"\n"
              "1.350 < 67  \"g\"\n"
              "2.000 > 58 59  \"XY\"\n");
}

// A child tied to its parent in both orders of events: the parent ends after the tie (the child is
// signalled) or before it (the child must see that itself: no signal will ever come).
TEST(ParentTie, AChildEndsWithItsParentEvenOneThatEndedBeforeTheTie) {
    for (bool parent_ends_first : {false, true}) {
        SCOPED_TRACE(parent_ends_first ? "the parent ended before the tie" : "the parent ends after the tie");
        int report[2], tied[2];
        ASSERT_EQ(pipe(report), 0);
        ASSERT_EQ(pipe(tied), 0);
        pid_t middle = fork();
        ASSERT_GE(middle, 0);
        if (middle == 0) {
            const long parent = static_cast<long>(getpid());
            if (fork() == 0) {
                alarm(20);  // never outlives a failed case for long
                if (parent_ends_first)
                    while (static_cast<long>(getppid()) == parent) usleep(1000);
                const char answer = end_with_parent(parent) ? 'T' : 'F';
                (void)!write(report[1], &answer, 1);
                close(tied[1]);
                if (answer == 'T') pause();  // until the parent's end signals us
                _exit(0);
            }
            close(tied[1]);
            char c;
            if (!parent_ends_first) (void)!read(tied[0], &c, 1);  // ends once the child is tied
            _exit(0);
        }
        close(report[1]);
        close(tied[0]);
        close(tied[1]);
        waitpid(middle, nullptr, 0);
        char answer = 0;
        ASSERT_EQ(read(report[0], &answer, 1), 1);
        EXPECT_EQ(answer, parent_ends_first ? 'F' : 'T');
        // the child's end closes the pipe
        pollfd p{report[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "the child lives on";
        EXPECT_EQ(read(report[0], &answer, 1), 0);
        close(report[0]);
    }
}

// Everything a child wrote, read as the callers read it: without waiting, polling for more.
std::string output_of(cli::ChildProcess& child) {
    std::string out;
    char buf[64];
    int got;
    while ((got = child.read_some(buf, sizeof buf)) >= 0) {
        if (got == 0) child.wait_output(1000);
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// What the demo, the simulator and several ports rely on: the output through one pipe (or ours
// for stderr), the exit code, the codes of a program that cannot run, and the end of a child
// asked to stop.
TEST(ChildProcess, OutputExitCodesAndTheEndOfAChild) {
    struct Case {
        std::vector<std::string> args;
        bool merge_stderr;
        std::string output;
        int exit_code;
    };
    const Case cases[] = {
        {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, true, "out\nerr\n", 3},
        {{"/bin/sh", "-c", "echo out; exit 0"}, false, "out\n", 0},
        {{"/nonexistent/program"}, true, "cannot run /nonexistent/program\n", 2},
        {{"/nonexistent/program"}, false, "", 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        cli::ChildOptions options;
        options.merge_stderr = c.merge_stderr;
        cli::ChildProcess child;
        std::string why;
        ASSERT_TRUE(child.start(c.args, why, options)) << why;
        EXPECT_EQ(output_of(child), c.output);
        EXPECT_EQ(child.wait(), c.exit_code);
        EXPECT_FALSE(child.signalled());
    }
    cli::ChildProcess stays;
    std::string why;
    ASSERT_TRUE(stays.start({"/bin/sh", "-c", "trap 'exit 5' TERM; echo up; while :; do sleep 0.05; done"}, why));
    char buf[8];
    while (stays.read_some(buf, sizeof buf) == 0) stays.wait_output(1000);  // its trap is set
    EXPECT_EQ(stays.terminate(10000), 5);
    cli::ChildProcess deaf;
    ASSERT_TRUE(deaf.start({"/bin/sh", "-c", "trap '' TERM; echo up; while :; do sleep 0.05; done"}, why));
    while (deaf.read_some(buf, sizeof buf) == 0) deaf.wait_output(1000);
    EXPECT_EQ(deaf.terminate(200), -1);  // killed after its grace
}

TEST(Args, OptionsValuesAndPositionals) {
    const char* argv[] = {"flash", "--port=1", "--baud", "9600", "a.hex", "--", "--b.hex"};
    Args a;
    // Parsing starts at index 1, past the command name. "--" ends the options, so "--b.hex" after
    // it is a positional despite its dashes.
    ASSERT_TRUE(a.parse(7, const_cast<char**>(argv), 1, {{"--port", true}, {"--baud", true}}));
    EXPECT_EQ(a.get("--port"), "1");
    EXPECT_EQ(a.get("--baud"), "9600");
    EXPECT_EQ(a.positionals(), (std::vector<std::string>{"a.hex", "--b.hex"}));
    const char* twice[] = {"x", "--port", "1", "--port", "2"};
    Args b;
    // A repeated option is refused rather than letting the last value win.
    EXPECT_FALSE(b.parse(5, const_cast<char**>(twice), 1, {{"--port", true}}));
    const char* missing[] = {"x", "--port"};
    Args c;
    EXPECT_FALSE(c.parse(2, const_cast<char**>(missing), 1, {{"--port", true}}));
    // short forms land under the long name, with the value apart or attached
    const char* shorts[] = {"x", "-p", "3", "-b19200", "-q", "a.hex"};
    // The fourth field of an option's description is its short form. Lookups afterwards use the
    // long name alone, so callers need not know which form was typed.
    Args d;
    ASSERT_TRUE(
        d.parse(6, const_cast<char**>(shorts), 1,
                {{"--port", true, false, "-p"}, {"--baud", true, false, "-b"}, {"--quiet", false, false, "-q"}}))
        << d.error();
    EXPECT_EQ(d.get("--port"), "3");
    EXPECT_EQ(d.get("--baud"), "19200");
    EXPECT_TRUE(d.has("--quiet"));
    EXPECT_EQ(d.positionals(), (std::vector<std::string>{"a.hex"}));
    // flags clustered, the last of a cluster may take the value
    const char* clustered[] = {"x", "-qvp4"};
    Args f;
    // Read from the left: q and v take no value, then p does, so the rest of the word, "4",
    // becomes the port.
    ASSERT_TRUE(
        f.parse(2, const_cast<char**>(clustered), 1,
                {{"--port", true, false, "-p"}, {"--quiet", false, false, "-q"}, {"--verbose", false, false, "-v"}}))
        << f.error();
    EXPECT_TRUE(f.has("--quiet") && f.has("--verbose"));
    EXPECT_EQ(f.get("--port"), "4");
    const char* cluster_twice[] = {"x", "-qq"};
    Args g;
    // The rule against repeats holds inside a cluster too.
    EXPECT_FALSE(g.parse(2, const_cast<char**>(cluster_twice), 1, {{"--quiet", false, false, "-q"}}));
    const char* unknown_short[] = {"x", "-z"};
    Args e;
    EXPECT_FALSE(e.parse(2, const_cast<char**>(unknown_short), 1, {{"--port", true, false, "-p"}}));
    double s = 0;
    EXPECT_TRUE(parse_seconds("0.5", 100, s));
    EXPECT_DOUBLE_EQ(s, 0.5);
    // Only plain decimals up to the given maximum pass: a sign, an exponent, a lone point and an
    // empty text are refused, and 101 exceeds the limit of 100.
    for (const char* bad : {"", ".", "1.2.3", "-1", "1e3", "101"}) EXPECT_FALSE(parse_seconds(bad, 100, s)) << bad;
    long n = 0;
    // Both bounds are inclusive, so 255 passes and 256 does not; trailing text after the digits is
    // refused.
    EXPECT_TRUE(parse_int("255", 1, 255, n));
    EXPECT_FALSE(parse_int("256", 1, 255, n));
    EXPECT_FALSE(parse_int("-1", 1, 255, n));
    EXPECT_FALSE(parse_int("1x", 1, 255, n));
}

TEST(Words, AdviceForEachFailure) {
    // The member has is a fragment the advice must contain. An empty one is found in any text, so
    // those rows test nothing but whether the warning about erased flash appears.
    struct Case {
        int state, result, progress;
        bool stalled;
        const char* has;
        bool erased;
    };
    // The warning is expected from phase 3 on, because flash may already be erased by then;
    // stopping in phase 1 leaves the old contents in place. Result -7 alone does not tell a host's
    // stop from a stall, hence the separate stalled flag.
    const Case cases[] = {
        {-1, -4, 0, false, "ROM boot mode", false},
        {-1, -5, 30, false, "line noise or a wrong line rate", false},
        {-2, 0, 0, false, "did not identify itself", false},
        {-3, 0, 40, false, "refused its erase", true},
        {-4, -6, 35, false, "at 35 % of the firmware; if it repeats there, the image may not fit", true},
        {-3, -7, 40, true, "stopped answering", true},
        {-1, -7, 10, false, "", false},
        {-4, -7, 10, false, "", true},
    };
    for (const auto& c : cases) {
        std::string a = advice_for(c.state, c.result, c.progress, c.stalled);
        EXPECT_NE(a.find(c.has), std::string::npos) << a;
        // Checked in both directions: a missing warning and a needless one both fail.
        EXPECT_EQ(a.find("left erased") != std::string::npos, c.erased) << a;
    }
    EXPECT_EQ(advice_for(5, 1, 100), "");
    // a line gone: its own words and advice, whatever result the phase ended with
    EXPECT_EQ(final_message(-1, -5, line_gone_reason),
              "the line went away during phase 1 (adapter unplugged or the controller lost power?) (-5)");
    // Result -5 would normally bring the line noise advice. The reason text overrides it, since
    // noise is the wrong lead when the device is gone.
    std::string gone = advice_for_outcome(-1, -5, 30, line_gone_reason);
    EXPECT_NE(gone.find("the device went away"), std::string::npos) << gone;
    EXPECT_EQ(gone.find("line noise"), std::string::npos) << gone;
    // Losing the line changes the advice but must not drop the erased warning in phase 4.
    EXPECT_NE(advice_for_outcome(-4, -7, 30, line_gone_reason).find("left erased"), std::string::npos);
    // An empty reason means nothing special happened, and the outcome form then gives the same
    // text as the plain one.
    EXPECT_EQ(advice_for_outcome(-4, -6, 35, ""), advice_for(-4, -6, 35, false));
    // Phase 3 gives 4 + 2 = 6. The same state and result without the stall flag give 8, the code
    // for a host's stop.
    EXPECT_EQ(exit_code_for(-3, -7, true), 6);  // a watchdog stop is a failure of its phase
    EXPECT_EQ(exit_code_for(-3, -7, false), 8);
    EXPECT_EQ(final_message(-3, -7, "no answer to the erase of sector C for 60 s"),
              "phase 3 failed: no answer to the erase of sector C for 60 s (stopped, -7)");
}

// An erase that ended early: the sector from the step the update ended at (result -8), or, where
// the early end passed, from the last erase step polled before phase 4 began.
TEST(Words, AnEraseThatEndedEarlyIsTold) {
    struct Case {
        int state, result, progress, erase_step_seen;
        bool passes;
        char sector;
        bool certain;
        const char* line;
        const char* unerased;
    };
    const Case cases[] = {
        {-3, -8, 85, -1, false, 'G', true,
         "phase 3 failed: sector G did not answer its erase \"OK\": sectors G to J are not erased (-8)",
         "[\"G\",\"H\",\"I\",\"J\"]"},
        {-3, -8, 95, -1, false, 'I', true,
         "phase 3 failed: sector I did not answer its erase \"OK\": sectors I and J are not erased (-8)",
         "[\"I\",\"J\"]"},
        {-3, -8, 97, -1, false, 'J', true,
         "phase 3 failed: sector J did not answer its erase \"OK\": sector J is not erased (-8)", "[\"J\"]"},
        // passed: phase 4 began while G's step was the last seen (a refusal comes at once, an erase
        // takes its time: H refused, most likely)
        {5, 1, 100, 85, true, 'H', false,
         "update complete; the erase seems to have ended at sector H (--no-sectors-g-j): sectors H to J may "
         "not be erased",
         "[\"H\",\"I\",\"J\"]"},
        {5, 1, 100, 80, true, 'G', false, nullptr, "[\"G\",\"H\",\"I\",\"J\"]"},
        {5, 1, 100, 40, true, 'G', false, nullptr, "[\"G\",\"H\",\"I\",\"J\"]"},
        {-4, -6, 20, 95, true, 'J', false, nullptr, "[\"J\"]"},
        // J's step seen last: its refusal and its "OK" look alike; nothing is claimed
        {5, 1, 100, 97, true, 0, false, "update complete", "[]"},
        // the same steps where a refusal would have failed the update: a sound erase seen coarsely
        {5, 1, 100, 80, false, 0, false, "update complete", "[]"},
        {-4, -6, 30, 90, false, 0, false, nullptr, "[]"},
        {-3, 0, 40, -1, true, 0, false, nullptr, "[]"},
    };
    for (const auto& c : cases) {
        FinalReport r;
        r.state = c.state;
        r.result = c.result;
        r.progress = c.progress;
        r.erase_step_seen = c.erase_step_seen;
        r.early_end_passes = c.passes;
        const EraseEnd end = erase_end_of(r);
        EXPECT_EQ(end.sector, c.sector) << c.progress << " " << c.erase_step_seen;
        EXPECT_EQ(end.certain, c.certain);
        if (c.line) {
            EXPECT_EQ(outcome_message(r), c.line);
        }
        if (!c.sector) {
            EXPECT_EQ(outcome_message(r), final_message(c.state, c.result));
        }
        JsonObject o;
        add_erase_end(o, r);
        const std::string at = c.sector ? std::string("\"") + c.sector + "\"" : "null";
        EXPECT_EQ(o.text(), "{\"erase_ended_at\":" + at + ",\"unerased_sectors\":" + c.unerased +
                                ",\"no_sectors_g_j\":" + (c.passes ? "true" : "false") + "}");
    }
    EXPECT_EQ(exit_code_for(-3, -8), 6);
    const std::string advice = advice_for(-3, -8, 90);
    EXPECT_NE(advice.find("--no-sectors-g-j"), std::string::npos) << advice;
    EXPECT_NE(advice.find("left erased"), std::string::npos) << advice;
}

// The published test vectors, across the padding's edges (55, 56 and 64 bytes of message in a block).
TEST(FileDigest, Sha256OfKnownMessages) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sha256_hex(reinterpret_cast<const unsigned char*>(c.first.data()), c.first.size()), c.second)
            << c.first.size() << " bytes";
    EXPECT_FALSE(digest_of_file("/nonexistent/loader.hex").read);
}

TEST(PortProblem, PermissionAdviceFitsTheOwnership) {
    // a group that may read and write: join it
    std::string dialout = permission_problem("/dev/ttyUSB0", 020660, "root", "dialout");
    // The mode passed in includes the character device type, 020000; only the permission bits,
    // 0660, are shown.
    EXPECT_NE(dialout.find("(0660 root:dialout)"), std::string::npos) << dialout;
    EXPECT_NE(dialout.find("sudo usermod -aG dialout $USER"), std::string::npos) << dialout;
    // only the owner, or root's own group: a udev rule or the owner, never "join root"
    for (auto owned :
         {std::make_pair(020600u, "root"), std::make_pair(020660u, "root"), std::make_pair(020640u, "uucp")}) {
        // Joining the group fails to help in each case: 0600 gives the group nothing, 0660 would
        // mean joining root, and 0640 lets the group read but not write.
        std::string a = permission_problem("/dev/ttyACM1", owned.first, "root", owned.second);
        EXPECT_EQ(a.find("usermod"), std::string::npos) << a;
        EXPECT_NE(a.find("udev rule"), std::string::npos) << a;
        // A udev rule matches the kernel's name, so the /dev/ part has to be removed from the
        // path.
        EXPECT_NE(a.find("KERNEL==\"ttyACM1\""), std::string::npos) << a;
        EXPECT_NE(a.find("run as its owner 'root'"), std::string::npos) << a;
    }
}

TEST(Words, CountsInTheirNumber) {
    // Only a count of exactly 1 is singular; zero takes the plural. In a phrase the ending goes on
    // the last word.
    EXPECT_EQ(counted(1, "byte"), "1 byte");
    EXPECT_EQ(counted(0, "block"), "0 blocks");
    EXPECT_EQ(counted(4132, "data byte"), "4132 data bytes");
}

TEST(Json, QuotesAndObjects) {
    EXPECT_EQ(json_quote("a\"b\\c\n\x01\xc3\xa9"), "\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\"");
    EXPECT_EQ(JsonObject().text(), "{}");
    // Members keep the order in which they were added, and fractions get three decimals. A string
    // literal converts to bool more readily than to std::string, so the quoted "x" also guards
    // against add choosing the wrong overload.
    EXPECT_EQ(JsonObject().add("event", "x").add("n", 3).add("ok", true).add_null("none").add("s", 1.5).text(),
              "{\"event\":\"x\",\"n\":3,\"ok\":true,\"none\":null,\"s\":1.500}");
}

namespace {

// A throwaway directory standing in for /sys, /dev and a COM directory, removed with the object.
// Paths are relative to root. Parent directories must be made with dir() first, since neither
// writing a file nor making a link creates them.
struct FakeTree {
    std::string root;
    FakeTree() {
        // A writable array, because mkdtemp overwrites the X's in place.
        char pattern[] = "/tmp/ostrana-ports-XXXXXX";
        root = mkdtemp(pattern);
    }
    ~FakeTree() { std::system(("rm -rf " + root).c_str()); }
    void dir(const std::string& p) { std::system(("mkdir -p " + root + "/" + p).c_str()); }
    // Ends the text with a newline, as sysfs attributes do, so the reading code has to strip it.
    void file(const std::string& p, const std::string& text) { std::ofstream(root + "/" + p) << text << "\n"; }
    // The target is stored as given and need not exist, which lets a test make a dangling link; a
    // relative one is resolved from the link's own directory.
    void link(const std::string& target, const std::string& p) { symlink(target.c_str(), (root + "/" + p).c_str()); }
};

}  // namespace

TEST(PortList, WindowsInstanceIdsGiveTheUsbIdentity) {
    struct Case {
        const char* id;
        const char* vendor;
        const char* product;
        const char* serial;
    };
    // The FTDI bus form adds a port letter to the serial, so A50285BIA must come back as A50285BI.
    // An instance part containing & is made up by Windows and is no serial. Hex digits are given
    // in lower case: 067B becomes 067b.
    for (const Case& c : {Case{"USB\\VID_0403&PID_6001\\A50285BI", "0403", "6001", "A50285BI"},
                          Case{"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "0403", "6001", "A50285BI"},
                          Case{"USB\\VID_067B&PID_2303\\5&2A3B4C5D&0&1", "067b", "2303", ""},  // made up
                          Case{"ACPI\\PNP0501\\1", "", "", ""}}) {
        // A fresh port for each id, so fields left empty by one case cannot hold values from the
        // one before.
        SerialPort p;
        read_instance_id(c.id, p);
        EXPECT_EQ(p.vendor_id, c.vendor) << c.id;
        EXPECT_EQ(p.product_id, c.product) << c.id;
        EXPECT_EQ(p.serial, c.serial) << c.id;
    }
}

// A CDC-ACM port of a composite device has its serial number on the parent node only.
TEST(PortList, CompositeInterfacesTakeTheSerialNumberOfTheirParent) {
    struct Case {
        const char* id;
        const char* parent;
        const char* serial;
    };
    for (const Case& c :
         {Case{"USB\\VID_2341&PID_8036&MI_00\\6&3A1F2C4B&0&0000", "USB\\VID_2341&PID_8036\\8573531", "8573531"},
          // the parent's own id made up: no serial number
          Case{"USB\\VID_2341&PID_8036&MI_00\\6&3A1F2C4B&0&0000", "USB\\VID_2341&PID_8036\\5&1C2D3E4F&0&2", ""},
          // a parent of another vendor or product is not this device (a hub)
          Case{"USB\\VID_2341&PID_8036&MI_00\\6&3A1F2C4B&0&0000", "USB\\VID_1A40&PID_0101\\HUB1", ""},
          // a device that is no composite keeps its own id's answer
          Case{"USB\\VID_067B&PID_2303\\5&2A3B4C5D&0&1", "USB\\VID_067B&PID_2303\\OTHER", ""},
          Case{"USB\\VID_0403&PID_6001\\A50285BI", "USB\\ROOT_HUB30\\4&1&0", "A50285BI"},
          Case{"USB\\VID_2341&PID_8036&MI_00\\6&3A1F2C4B&0&0000", "", ""}}) {
        SerialPort p;
        read_instance_ids(c.id, c.parent, p);
        EXPECT_EQ(p.serial, c.serial) << c.id << " under " << c.parent;
    }
}

TEST(PortList, FindsUartsAndUsbAdaptersWithTheirNames) {
    FakeTree t;
    // sysfs: ttyS0 has a UART (type 4), ttyS1 none (type 0); an FTDI adapter behind ttyUSB0
    t.dir("sys/class/tty/ttyS0");
    t.file("sys/class/tty/ttyS0/type", "4");
    t.dir("sys/class/tty/ttyS1");
    t.file("sys/class/tty/ttyS1/type", "0");
    // The tty sits below the interface 1-1:1.0, while the identity files lie one level up, on the
    // device 1-1. The lister must climb from the device link to find them.
    t.dir("sys/devices/usb1/1-1/1-1:1.0/ttyUSB0");
    for (auto kv :
         {std::make_pair("idVendor", "0403"), std::make_pair("idProduct", "6001"), std::make_pair("serial", "A50285BI"),
          std::make_pair("manufacturer", "FTDI"), std::make_pair("product", "FT232R USB UART")})
        t.file(std::string("sys/devices/usb1/1-1/") + kv.first, kv.second);
    t.dir("sys/class/tty/ttyUSB0");
    t.link(t.root + "/sys/devices/usb1/1-1/1-1:1.0", "sys/class/tty/ttyUSB0/device");
    t.dir("sys/class/tty/tty0");  // a console, not a serial port
    t.dir("dev/serial/by-id");
    // Plain empty files stand in for the device nodes, so listing must work without opening a port
    // or checking the node's type.
    for (const char* d : {"dev/ttyS0", "dev/ttyS1", "dev/ttyUSB0", "dev/tty0"}) t.file(d, "");
    t.link("../../ttyUSB0", "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    // a COM directory: COM3 is the adapter, COM7 dangles
    t.dir("com");
    t.link(t.root + "/dev/ttyUSB0", "com/COM3");
    t.link(t.root + "/dev/ttyUSB9", "com/COM7");

    // An empty third root means there is no COM directory. Two ports remain of four nodes: ttyS1
    // has no UART and tty0 is a console.
    PortRoots plain{t.root + "/sys", t.root + "/dev", ""};
    auto ports = list_serial_ports(plain);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].device, t.root + "/dev/ttyS0");
    EXPECT_EQ(ports[0].com, 1);  // without a COM directory COM n is ttyS<n-1>
    EXPECT_EQ(ports[0].kind, "uart");
    // 0 means no COM number: without a link the USB adapter cannot be addressed as COM n.
    EXPECT_EQ(ports[1].com, 0);
    EXPECT_EQ(ports[1].kind, "usb");
    EXPECT_EQ(ports[1].vendor_id, "0403");
    EXPECT_EQ(ports[1].product_id, "6001");
    EXPECT_EQ(ports[1].serial, "A50285BI");
    EXPECT_EQ(ports[1].product, "FT232R USB UART");
    EXPECT_EQ(ports[1].by_id, t.root + "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");

    PortRoots with_dir{t.root + "/sys", t.root + "/dev", t.root + "/com"};
    ports = list_serial_ports(with_dir);
    // Three, not four: the adapter is reported once, under COM3, and not again as ttyUSB0.
    // Numbered ports come first in rising order, before those without a number.
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].com, 3);
    EXPECT_EQ(ports[0].kind, "usb");
    EXPECT_EQ(ports[0].com_link, t.root + "/com/COM3");
    EXPECT_EQ(ports[1].com, 7);
    // A link whose target is gone is still listed and marked, so the user can see why COM7 does
    // not work.
    EXPECT_TRUE(ports[1].dangling);
    EXPECT_EQ(ports[2].com, 0);  // with a COM directory, ttyS0 is COM n only through a link
    EXPECT_EQ(ports[2].kind, "uart");

    // A short name is looked up among the by-id links as well as directly under the device root.
    EXPECT_EQ(device_for_name("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", plain),
              t.root + "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    EXPECT_EQ(device_for_name("ttyUSB0", plain), t.root + "/dev/ttyUSB0");
    // A name that leads to no serial port gives an empty string. That includes tty0, whose node
    // does exist in the tree.
    EXPECT_EQ(device_for_name("ttyUSB1", plain), "");
    EXPECT_EQ(device_for_name("tty0", plain), "");
}

namespace {

// A USB serial adapter in the fake tree: its descriptors on the device, ttys on its interfaces.
void add_adapter(FakeTree& t, const std::string& bus, const std::string& vid, const std::string& pid,
                 const std::string& serial, const std::vector<std::string>& ttys) {
    const std::string dev = "sys/devices/usb1/" + bus;
    t.dir(dev);
    for (auto kv :
         {std::make_pair("idVendor", vid), std::make_pair("idProduct", pid), std::make_pair("serial", serial)})
        t.file(dev + "/" + kv.first, kv.second);
    for (size_t i = 0; i < ttys.size(); ++i) {
        // Builds names such as 1-3:1.1, the second interface of the device on 1-3; a multi-port
        // adapter is several interfaces under one device.
        const std::string interface = dev + "/" + bus + ":1." + std::to_string(i);
        t.dir(interface + "/" + ttys[i]);
        t.dir("sys/class/tty/" + ttys[i]);
        t.link(t.root + "/" + interface, "sys/class/tty/" + ttys[i] + "/device");
        t.file("dev/" + ttys[i], "");
        // The relative target climbs from dev/serial/by-id back to dev. The caller must have made
        // that directory, or the link is not created.
        t.link("../../" + ttys[i], "dev/serial/by-id/usb-Maker_" + serial + "-if0" + std::to_string(i) + "-port0");
    }
}

}  // namespace

TEST(PortMatch, ChoosesAnAdapterBySerialOrIdsAndRefusesAmbiguity) {
    FakeTree t;
    t.dir("dev/serial/by-id");
    add_adapter(t, "1-1", "0403", "6001", "A1", {"ttyUSB0"});
    add_adapter(t, "1-2", "0403", "6001", "B2", {"ttyUSB1"});
    add_adapter(t, "1-3", "0403", "6011", "Q4", {"ttyUSB2", "ttyUSB3"});  // one adapter, two ports
    add_adapter(t, "1-4", "067b", "2303", "", {"ttyUSB4"});
    const auto ports = list_serial_ports(PortRoots{t.root + "/sys", t.root + "/dev", ""});
    ASSERT_EQ(ports.size(), 5u);
    // Turns both outcomes into one string: the device path, or "refused: " with the reason, when
    // the match returns a negative index.
    auto device_of = [&](const std::string& name) {
        std::string why;
        int at = match_usb_port(name, ports, why);
        return at < 0 ? "refused: " + why : ports[static_cast<size_t>(at)].device;
    };
    EXPECT_EQ(device_of("usb-serial:B2"), t.root + "/dev/ttyUSB1");
    EXPECT_EQ(device_of("usb:067B:2303"), t.root + "/dev/ttyUSB4");  // hex digits in either case
    struct Refusal {
        const char* name;
        std::vector<std::string> has;
    };
    // An ambiguous name is refused with what would settle it: two adapters are told apart by
    // serial, while the two ports of Q4 share theirs and are told apart by by-id name. The last
    // three are malformed names, answered with the expected form.
    const Refusal refusals[] = {
        {"usb:0403:6001", {"matches 2 ports", "serial A1", "serial B2", "usb-serial:SERIAL"}},
        {"usb-serial:Q4", {"matches 2 ports", "usb-Maker_Q4-if00-port0", "usb-Maker_Q4-if01-port0"}},
        {"usb-serial:ZZ", {"no USB serial adapter with that serial number"}},
        {"usb:0403", {"usb:VID:PID, four hex digits each"}},
        {"usb:0403:60011", {"four hex digits"}},
        {"usb-serial:", {"give the adapter's serial number"}},
    };
    for (const auto& r : refusals) {
        std::string got = device_of(r.name);
        EXPECT_EQ(got.rfind("refused: ", 0), 0u) << r.name << " -> " << got;
        for (const auto& words : r.has) EXPECT_NE(got.find(words), std::string::npos) << r.name << " -> " << got;
    }
    EXPECT_FALSE(is_usb_port_name("/dev/ttyUSB0"));
    EXPECT_FALSE(is_usb_port_name("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"));  // a by-id name

    // what a script is given to choose by: the serial when unique, else the by-id name
    bool stable = false;
    // Indexed by the number in ttyUSBn, so the checks below do not depend on the order of the
    // listing.
    const SerialPort* by_device[5] = {};
    for (const auto& p : ports)
        for (int k = 0; k < 5; ++k)
            if (p.device == t.root + "/dev/ttyUSB" + std::to_string(k)) by_device[k] = &p;
    for (auto* p : by_device) ASSERT_NE(p, nullptr);
    EXPECT_EQ(port_argument(*by_device[0], ports, stable), "usb-serial:A1");
    EXPECT_TRUE(stable);
    // Q4 matches two ports, so its serial would be refused as ambiguous; the by-id name includes
    // the interface and picks one.
    EXPECT_EQ(port_argument(*by_device[3], ports, stable), "usb-Maker_Q4-if01-port0");
    EXPECT_TRUE(stable);
    // An empty serial cannot be used to choose by, so this adapter also falls back to its by-id
    // name.
    EXPECT_EQ(port_argument(*by_device[4], ports, stable), "usb-Maker_-if00-port0");
}

// The --port words by the rules of both systems, against one fake machine: what the commands
// accept on Linux and on Windows is decided here, not in the commands.
TEST(PortSpecs, ReadsPortListsByTheRulesOfEachSystem) {
    FakeTree t;
    t.dir("dev/serial/by-id");
    add_adapter(t, "1-1", "0403", "6001", "A1", {"ttyUSB0"});
    add_adapter(t, "1-2", "0403", "6001", "B2", {"ttyUSB1"});
    t.dir("com");
    t.link(t.root + "/dev/ttyUSB1", "com/COM4");  // B2 has a COM number, A1 none
    const PortRoots roots{t.root + "/sys", t.root + "/dev", t.root + "/com"};
    PortSystem posix;
    posix.device_paths = true;
    posix.over_nine_advice = "give the device path instead";
    PortSystem w32;
    w32.over_nine_advice = "renumber it";
    const std::string dev = t.root + "/dev/";
    struct Case {
        const PortSystem* system;
        std::string text;
        std::vector<std::pair<int, std::string>> ports;  // COM number and device of each; none: refused
        std::string why;                                 // the refusal
    };
    const Case cases[] = {
        {&posix, "3", {{3, ""}}, ""},
        {&w32, " com9 , 2", {{9, ""}, {2, ""}}, ""},
        {&posix, "ttyUSB0", {{1, dev + "ttyUSB0"}}, ""},
        {&posix, "usb-Maker_A1-if00-port0", {{1, dev + "serial/by-id/usb-Maker_A1-if00-port0"}}, ""},
        {&posix, "/some/where", {{1, "/some/where"}}, ""},
        {&posix, "usb-serial:A1", {{1, dev + "ttyUSB0"}}, ""},
        {&w32, "usb-serial:B2", {{4, ""}}, ""},
        {&posix, "COM12", {}, "port COM12: the library opens COM1 to COM9 only; give the device path instead"},
        {&w32, "12", {}, "port 12: the library opens COM1 to COM9 only; renumber it"},
        {&w32, "usb-serial:A1", {}, "port usb-serial:A1 is " + dev + "ttyUSB0: the library opens COM1 to COM9 only"},
        {&w32, "ttyUSB0", {}, "port ttyUSB0: give a COM number (1 to 9), usb-serial:SERIAL or usb:VID:PID"},
        {&posix, "tty0", {}, "port 'tty0': give a COM number (1 to 9), a device path such as /dev/ttyUSB0, a name of"},
        {&posix, "usb-serial:ZZ", {}, "port 'usb-serial:ZZ': no USB serial adapter with that serial number"},
        {&posix, "5,,6", {}, "--port '5,,6': an empty item in the list"},
        {&posix, "3, COM3", {}, "--port names the same port twice: 3 and COM3"},
        {&posix, "ttyUSB0," + dev + "ttyUSB0", {}, "--port names the same port twice: ttyUSB0 and " + dev + "ttyUSB0"},
        {&posix, "usb-serial:A1, ttyUSB0", {}, "--port names the same port twice: usb-serial:A1 and ttyUSB0"},
    };
    for (const Case& c : cases) {
        const std::string which = (c.system == &posix ? "posix: " : "w32: ") + c.text;
        std::vector<PortSpec> got;
        std::string why;
        const bool ok = parse_port_list(c.text, *c.system, roots, got, why);
        EXPECT_EQ(ok, !c.ports.empty()) << which << " -> " << why;
        if (!ok) {
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << which << " -> " << why;
            continue;
        }
        ASSERT_EQ(got.size(), c.ports.size()) << which;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].com, c.ports[i].first) << which;
            EXPECT_EQ(got[i].device, c.ports[i].second) << which;
        }
    }
}
