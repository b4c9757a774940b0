"""Standard output faults (a closed pipe, a full disk, a closed descriptor) and a terminal: its
colours, and names that must not drive it, forge a line or disguise themselves there."""
import os
import pty
import re
import signal
import subprocess
import time
import unittest

from linux_harness import FixtureCase, Run, check_confined, command, run
from linux_harness import environment as box_environment
from log_lines import read_until_closed


class OutputTest(FixtureCase):
    def setUp(self):
        super().setUp()
        for i in range(300):
            self.file("d%d/f%d.txt" % (i % 7, i))

    def test_closed_pipe_ends_quietly_after_the_whole_walk(self):
        result = run(self.fixture, "txt", shell_suffix="| head -1")
        self.assertEqual(result.status, 0)
        self.assertEqual(len(result.lines), 1)
        self.assertEqual(result.stderr, "")

    def test_full_disk_gives_status_one_without_a_crash(self):
        result = run(self.fixture, "txt", shell_suffix=">/dev/full")
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr, "")

    def test_closed_or_unwritable_standard_output_is_discarded(self):
        for suffix in [">&-", "1</dev/null"]:
            with self.subTest(suffix=suffix):
                result = run(self.fixture, "txt", shell_suffix=suffix)
                self.assertEqual(result.status, 0)
                self.assertEqual(result.stderr, "")

    def test_slow_reader_holds_the_walk_back_without_memory_growing(self):
        # Lines are handed to the system as they are logged: nothing queues up in the process.
        for i in range(3000):
            self.file("many/m%04d.txt" % i)
        fast = run(self.fixture, "txt", confine={}, shell_suffix="| cat >/dev/null")
        slow = run(self.fixture, "txt", confine={}, shell_suffix="| (sleep 3; cat >/dev/null)")
        self.assertEqual(slow.status, 0)
        peaks = [r.confined["peak_kib"] for r in (fast, slow)]
        self.assertLess(peaks[1], peaks[0] + 4 * 1024)

    def test_terminal_gets_colours_and_no_raw_control_characters(self):
        self.file("ring\x07\x1b[2J.log")
        text = on_terminal(self.fixture, r"\.log$").decode("utf-8", "replace")
        self.assertIn("Found file '/ring??[2J.log'", text)
        self.assertIn("\x1b[91m", text)  # ERROR in bright red
        self.assertIn("\x1b[94m", text)  # INFO in bright blue
        self.assertIn("\x1b[90m00:", text)  # TRACE in dark grey (the live log's first lines)
        self.assertTrue(text.endswith("Done!\r\n\x1b[0m"))  # the terminal left as it was

    # A name as stored, and as a terminal is shown it.
    HOSTILE_NAMES = [
        (b"a\n00:00:00 [INFO] Found file 'b.log", b"a?00:00:00 [INFO] Found file 'b.log"),
        (b"csi\x9b" b"31m.log", b"csi?31m.log"),  # raw C1 byte, not UTF-8
        (b"c1\xc2\x9b" b"31m\xc2\x85.log", b"c1?31m?.log"),  # C1 controls in UTF-8
        (b"invoice\xe2\x80\xae" b"cod.log", b"invoice?cod.log"),  # right-to-left override
        (b"\xe2\x81\xa6" b"x\xe2\x81\xa9\xe2\x80\xaa.log", b"?x??.log"),  # isolate, embedding
        (b"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x80\xa8.log", b"????.log"),  # marks, separator
        (b"\xc4\x9b\xc3\xa9.log", b"\xc4\x9b\xc3\xa9.log"),  # letters whose UTF-8 holds 0x9B
        (b"caf\xe9.log", b"caf?.log"),  # not UTF-8: a terminal would drop the byte
        (b"\xffREADME.log", b"?README.log"),
    ]

    def make_hostile_names(self):
        folder = os.path.join(os.fsencode(self.fixture), b"n")
        os.mkdir(folder)
        for name, _ in self.HOSTILE_NAMES:
            open(os.path.join(folder, name), "wb").close()

    def test_names_cannot_forge_a_line_or_disguise_themselves_on_a_terminal(self):
        self.make_hostile_names()
        shown = on_terminal(self.fixture, r"\.log$")
        for name, on_screen in self.HOSTILE_NAMES:
            with self.subTest(name=name):
                # The terminal turns each LF into CR LF: a forged line would start after one.
                self.assertIn(b"Found file '/n/" + on_screen + b"'\r\n", shown)
        self.assertNotIn(b"\r\n00:00:00 [INFO] Found file 'b.log", shown)
        self.assertNotIn(b"\x9b", shown.replace(b"\xc4\x9b", b""))
        self.assertNotIn("\u202e".encode(), shown)

    def test_arguments_in_messages_are_shown_like_names(self):
        shown = on_terminal(self.fixture, "txt", "-\n\x1b[2J")
        self.assertIn(b" [ERROR] Unknown argument '-??[2J'\r\n", shown)
        self.assertIn(b"Usage: Trovik.exe [regex] [--network|-n]\r\n", shown)

    def test_redirected_output_keeps_every_name_byte_for_byte(self):
        self.make_hostile_names()
        result = run(self.fixture, r"\.log$")
        self.assertEqual(result.status, 0)
        for name, _ in self.HOSTILE_NAMES:
            with self.subTest(name=name):
                self.assertIn(b" [INFO] Found file '/n/" + name + b"'\n", result.raw)

    def test_the_network_warning_keeps_its_line_breaks_on_a_terminal(self):
        shown = on_terminal(self.fixture, "txt", "-n")
        self.assertRegex(shown, rb"\x1b\[33m[0-9:.]+ \[WARN\] Including")  # dark yellow
        self.assertIn(b"Including network drives!\r\n"
                      b"Note: scanning network drives can produce excessive network traffic\r\n"
                      b"and overload servers. Use with caution.\r\n", shown)

    def test_the_list_reaches_a_file_in_large_writes_and_a_terminal_line_by_line(self):
        result = run(self.fixture, r"\.txt$", confine=dict(record_writes=True))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(len(result.found_files()), 300)
        per_write = found_lines_per_write(result.confined["writes"])
        self.assertLessEqual(len(per_write), 2, per_write)  # 300 lines of some 40 bytes
        self.assertEqual(sum(per_write), 300)
        _, confined = on_terminal(self.fixture, r"\.txt$", confine=dict(record_writes=True))
        self.assertEqual(found_lines_per_write(confined["writes"]), [1] * 300)

    def test_an_ending_signal_on_a_terminal_ends_the_line_and_leaves_no_colour(self):
        # The terminal takes nothing for a while once the list has begun, so the tool is held in
        # the middle of its output when the signal comes; then everything is read.
        for i in range(2000):
            self.file("m/%04d-%s.txt" % (i, "n" * 80))
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signal_number):
                leader, follower = pty.openpty()
                process = subprocess.Popen(command(self.fixture, r"\.txt$"), stdout=follower,
                                           stderr=subprocess.DEVNULL, env=box_environment(TERM="xterm"))
                os.close(follower)
                shown = b""
                while b"Found file" not in shown:
                    shown += os.read(leader, 4096)
                time.sleep(0.5)
                os.kill(youngest_descendant(process.pid), signal_number)
                shown += read_until_closed(leader)
                os.close(leader)
                self.assertEqual(process.wait(timeout=60), 128 + signal_number)
                self.assertNotIn(b"Done!", shown)
                self.assertTrue(shown.endswith(b"\x1b[0m"), shown[-200:])
                self.assertTrue(re.sub(rb"(\x1b\[0m)+$", b"", shown).endswith(b"\r\n"), shown[-200:])

    def test_no_color_and_a_dumb_terminal_turn_colours_off(self):
        self.file("ring\x07.log")
        cases = [({}, True), ({"NO_COLOR": "1"}, False), ({"NO_COLOR": ""}, True),
                 ({"TERM": "dumb"}, False), ({"TERM": "dumb", "NO_COLOR": "yes"}, False),
                 ({"TERM": "dumber"}, True)]
        for environment, coloured in cases:
            with self.subTest(environment=environment):
                shown = on_terminal(self.fixture, r"\.log$", environment=environment)
                self.assertEqual(b"\x1b[" in shown, coloured)
                self.assertEqual(b"\x1b[94m" in shown, coloured)
                self.assertIn(b"Found file '/ring?.log'\r\n", shown)  # still a terminal
                self.assertTrue(shown.endswith(b"Done!\r\n\x1b[0m" if coloured else b"Done!\r\n"))

    def test_lines_from_many_threads_reach_a_terminal_whole_and_one_at_a_time(self):
        # On a terminal a line is three writes (colour, line, reset) that only the console lock
        # keeps together. The walk's first burst of lines comes from as many threads as start
        # at once on a wide root, so a run shows an interleaving at most a few times: many runs.
        for i in range(64):
            self.file("w%02d/f.txt" % i)
        stamp = rb"(?:\d+\.)?\d\d:\d\d:\d\d(?:\.\d{7})?"
        record = re.compile(b"|".join(
            rb"\x1b\[" + colour + b"m" + stamp + rb" \[" + tag + rb"\] [^\x1b\r\n]*\r\n\x1b\[0m"
            for colour, tag in [(b"90", b"TRACE"), (b"94", b"INFO"), (b"33", b"WARN"),
                                (b"91", b"ERROR")]))
        malformed = []
        for _ in range(40):
            shown = on_terminal(self.fixture, r"\.none$")
            self.assertTrue(shown.endswith(b"Done!\r\n\x1b[0m"))
            malformed += [rest for rest in record.split(shown) if rest]
        self.assertEqual(malformed[:3], [])


def youngest_descendant(pid):
    """The last of the chain of processes that pid started (bash, bwrap, the tool)."""
    while True:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as children:
            started = children.read().split()
        if not started:
            return pid
        pid = int(started[-1])


def found_lines_per_write(writes):
    """For each write to standard output that carries a "Found file" line, how many it carries."""
    return [data.count(b"Found file") for data in writes if b"Found file" in data]


def on_terminal(fixture, *args, environment=None, confine=None):
    """What the binary writes with a pseudo-terminal as its standard output, with TERM=xterm and
    no NO_COLOR unless environment says otherwise (the terminal turns each LF into CR LF); with
    confine (see linux_harness.run), that and what reached the tool."""
    env = {k: v for k, v in box_environment().items() if k != "NO_COLOR"}
    env.update({"TERM": "xterm"}, **(environment or {}))
    leader, follower = pty.openpty()
    process = subprocess.Popen(command(fixture, *args, confine=confine), stdout=follower,
                               stderr=subprocess.PIPE, env=env)
    os.close(follower)
    output = read_until_closed(leader)
    stderr = process.communicate(timeout=60)[1]
    os.close(leader)
    if confine is None:
        return output
    result = Run(subprocess.CompletedProcess([], process.returncode, b"", stderr))
    check_confined(confine, result)
    return output, result.confined


if __name__ == "__main__":
    unittest.main()
