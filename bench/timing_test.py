#!/usr/bin/env python3
"""The bench timer's promises that are not about speed: the timeout stops the whole command, and
a run's status and output come back.    python3 bench/timing_test.py"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import timing  # noqa: E402


def alive(pid):
    """True while pid runs; a zombie waiting for its new parent to reap it counts as gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class TimingTest(unittest.TestCase):
    def test_the_timeout_kills_the_command_with_its_children(self):
        # The shell's child would keep a drive's walk going after the shell is gone.
        with self.assertRaises(subprocess.TimeoutExpired) as caught:
            timing.run(["sh", "-c", "sleep 20 >/dev/null & echo $!; wait"], timeout=0.3,
                       capture=True)
        pid = int(caught.exception.output)
        for _ in range(100):
            if not alive(pid):
                break
            time.sleep(0.01)
        self.assertFalse(alive(pid), "the command's child outlived the timeout")

    def test_status_and_output(self):
        for command, check, raises, status, out in [
            ("echo found; exit 0", True, None, 0, b"found\n"),
            ("echo half; exit 3", False, None, 3, b"half\n"),
            ("echo half; exit 3", True, subprocess.CalledProcessError, 3, b"half\n"),
            ("kill -9 $$", True, subprocess.CalledProcessError, -9, b""),
        ]:
            with self.subTest(command=command, check=check):
                if raises:
                    with self.assertRaises(raises) as caught:
                        timing.run(["sh", "-c", command], timeout=60, check=check, capture=True)
                    got = (caught.exception.returncode, caught.exception.output)
                else:
                    result = timing.run(["sh", "-c", command], timeout=60, check=check,
                                        capture=True)
                    got = (result.returncode, result.stdout)
                    self.assertGreater(result.seconds, 0)
                self.assertEqual(got, (status, out))


if __name__ == "__main__":
    unittest.main()
