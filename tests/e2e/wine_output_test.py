"""Standard output of the Windows exe under Wine: redirected, it is plain text in the ANSI code
page with CR LF line ends; a reader that went away or a missing handle does not fail the run."""
import os
import subprocess
import tempfile
import unittest

from wine_harness import EXE, WineCase


class RedirectedOutputTest(WineCase):
    DRIVES = {"d": "d"}

    @classmethod
    def make_fixture(cls):
        for name in ["caf\u00e9.txt", "\u65e5\u672c\u8a9e.txt", "plain.txt"]:
            cls.file("d/" + name)
        for i in range(200):  # enough lines to fill a pipe's buffer
            cls.file("d/many/file-%03d.txt" % i)

    def test_a_file_gets_plain_lines_in_the_ansi_code_page(self):
        with tempfile.TemporaryFile() as out:
            run = self.run_exe("^(caf|\u65e5|plain)", stdout=out)
            out.seek(0)
            raw = out.read()
        self.assertEqual(run.status, 0)
        self.assertRegex(raw[:9], rb"^\d\d:\d\d:\d\d[. ]")  # no byte-order mark
        self.assertTrue(raw.endswith(b"\r\n"))
        self.assertEqual(raw.count(b"\n"), raw.count(b"\r\n"))
        self.assertNotIn(b"\x1b", raw)  # no colour of any kind
        # Code page 1252: one byte for the e with acute, the default character for what it lacks.
        self.assertIn(b"[INFO] Found file 'D:\\caf\xe9.txt'\r\n", raw)
        self.assertIn(b"[INFO] Found file 'D:\\???.txt'\r\n", raw)
        self.assertIn(b"[INFO] Found file 'D:\\plain.txt'\r\n", raw)

    def test_a_reader_that_closed_the_pipe_does_not_fail_the_run(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            run = self.run_exe("", stdout=writer)
        finally:
            os.close(writer)
        self.assertEqual(run.status, 0)

    def test_a_full_disk_gives_status_one_and_the_walk_still_ends(self):
        with open("/dev/full", "wb") as full:
            run = self.run_exe("txt$", stdout=full)
        self.assertEqual(run.status, 1)

    def test_without_standard_output_the_run_ends_normally(self):
        completed = subprocess.run(["wine", EXE, "txt$"], env=self.prefix.env,
                                   preexec_fn=lambda: os.close(1), stderr=subprocess.DEVNULL,
                                   timeout=120)
        self.assertEqual(completed.returncode, 0)


if __name__ == "__main__":
    unittest.main()
