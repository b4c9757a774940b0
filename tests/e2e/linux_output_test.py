"""Standard output faults: a closed pipe, a full disk, a closed descriptor, a terminal."""
import os
import pty
import re
import subprocess
import unittest

from linux_harness import BINARY, FixtureCase, run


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
        time_it = "/usr/bin/time -f 'peak %M' -o /dev/stderr"
        fast = run(self.fixture, "txt", shell_prefix=time_it, shell_suffix="| cat >/dev/null")
        slow = run(self.fixture, "txt", shell_prefix=time_it, shell_suffix="| (sleep 3; cat >/dev/null)")
        self.assertEqual(slow.status, 0)
        peaks = [int(re.search(r"peak (\d+)", r.stderr).group(1)) for r in (fast, slow)]
        self.assertLess(peaks[1], peaks[0] + 4 * 1024)

    def test_terminal_gets_colours_and_no_raw_control_characters(self):
        self.file("ring\x07\x1b[2J.log")
        with open(BINARY, "rb") as binary:
            leader, follower = pty.openpty()
            command = ["bwrap", "--bind", self.fixture, "/", "--proc", "/proc", "/proc/self/fd/5", r"\.log$"]
            process = subprocess.Popen(
                ["bash", "-c", 'exec "$@" 5<"$TROVIK_BIN"', "bash", *command],
                stdout=follower, stderr=subprocess.PIPE, env=dict(os.environ, TROVIK_BIN=BINARY))
            os.close(follower)
            output = b""
            while True:
                try:
                    chunk = os.read(leader, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                output += chunk
            process.wait(timeout=60)
            os.close(leader)
        text = output.decode("utf-8", "replace")
        self.assertIn("Found file '/ring??[2J.log'", text)
        self.assertIn("\x1b[91m", text)  # ERROR in bright red
        self.assertIn("\x1b[94m", text)  # INFO in bright blue
        self.assertTrue(text.endswith("Done!\r\n\x1b[0m"))  # the terminal left as it was


if __name__ == "__main__":
    unittest.main()
