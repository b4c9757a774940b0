"""Runs Python tests as `python3 -m unittest` does (same arguments), with a time limit for each
test of its own: a test that hangs fails within minutes, named, and its clean-ups (unmounting a
FUSE drive, ending a server) still run, instead of the whole module being killed at CTest's
limit with nothing said about which test hung.

A test case class may set TIME_LIMIT (seconds) where its runs take longer by design; the limit
counts from the test's setUp to its last clean-up.
"""
import os
import signal
import unittest

DEFAULT_SECONDS = int(os.environ.get("TROVIK_TEST_TIME_LIMIT", "300"))


class TimeLimitedResult(unittest.TextTestResult):
    def startTest(self, test):
        super().startTest(test)
        seconds = getattr(test, "TIME_LIMIT", DEFAULT_SECONDS)

        def expire(signum, frame):
            raise TimeoutError("%s passed its time limit of %d s" % (test.id(), seconds))

        signal.signal(signal.SIGALRM, expire)
        signal.alarm(seconds)

    def stopTest(self, test):
        signal.alarm(0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        super().stopTest(test)


class TimeLimitedRunner(unittest.TextTestRunner):
    resultclass = TimeLimitedResult


if __name__ == "__main__":
    unittest.main(module=None, testRunner=TimeLimitedRunner)
