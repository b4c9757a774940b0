"""Standard output of the Windows exe under Wine: redirected, it is plain text in the ANSI code
page with CR LF line ends; a reader that went away or a missing handle does not fail the run; on
a console, names cannot disguise themselves, no text is written in its background's colour, and
the console gets its own colours back at the end of a run and after Ctrl+C or Ctrl+Break."""
import os
import pty
import re
import shutil
import subprocess
import tempfile
import unittest

from log_lines import USAGE, read_until_closed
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


class ConsoleOutputTest(WineCase):
    """Wine gives a program whose standard handles are a terminal a console of its own, and
    draws that console on the terminal: console handles, as a Windows console window has."""

    DRIVES = {"d": "d"}
    # A name, and as the console must show it.
    NAMES = [
        ("invoice\u202ecod.log", "invoice?cod.log"),  # right-to-left override
        ("c1\u009b31m\u0085.log", "c1?31m?.log"),  # C1 controls
        ("\u2066x\u2069\u202a.log", "?x??.log"),  # isolates, embedding
        ("\u200e\u200f\u061c\u2028.log", "????.log"),  # marks, line separator
        ("\u011b\u00e9.log", "\u011b\u00e9.log"),  # letters stay
    ]

    @classmethod
    def make_fixture(cls):
        for name, _ in cls.NAMES:
            cls.file("d/" + name)
        # The exe runs from the drive itself: the prefix has no drive that maps the Linux root.
        shutil.copy(EXE, cls.path("d/trovik-under-test.exe"))

    def on_console(self, *args, before="", after=""):
        """What the terminal receives from a run in code page 65001 (UTF-8), which lets every
        character through to the terminal; before and after: cmd commands around the run."""
        env = dict(self.prefix.env, TERM="xterm")
        command = ("chcp 65001 >nul & " + before + "D:\\trovik-under-test.exe " + " ".join(args) +
                   after)
        leader, follower = pty.openpty()
        process = subprocess.Popen(["wine", "cmd", "/c", command], env=env, stdin=follower,
                                   stdout=follower, stderr=follower, cwd=self.path("d"))
        os.close(follower)
        shown = read_until_closed(leader)
        process.wait(timeout=120)
        os.close(leader)
        return shown.decode("utf-8", "replace")

    def test_names_cannot_disguise_themselves_on_a_console(self):
        shown = self.on_console("log$")
        for name, on_screen in self.NAMES:
            with self.subTest(name=name):
                self.assertIn("Found file 'D:\\" + on_screen + "'", shown)
        for hidden in "\u202e\u009b\u0085\u2066\u2069\u202a\u200e\u200f\u061c\u2028":
            self.assertNotIn(hidden, shown)

    def test_each_level_in_its_colour_on_the_users_background_and_the_console_given_back(self):
        # Black on white (F0): Wine draws the console on the terminal with SGR sequences.
        shown = self.on_console("log$", "-n", before="color F0 & ", after=" & echo after-the-run")
        expected = [("[WARN] Including network drives!", "33"),  # dark yellow
                    ("[INFO] Detected root directory", "94"),  # bright blue
                    ("[TRACE] ProcessDirectory:", "90"),  # dark grey
                    ("[ERROR] Encountered", "91"),  # bright red
                    ("[INFO] Done!", "94"),
                    # The console as it was before the run, not white on white (FF).
                    ("after-the-run", "30")]
        for text, foreground in expected:
            with self.subTest(text=text):
                self.assertEqual(colours_at(shown, text), (foreground, "107"))

    def test_the_network_warning_keeps_its_line_breaks_on_a_console(self):
        shown = self.on_console("log$", "-n")
        # Between the lines only what the terminal needs to end one and start the next.
        self.assertRegex(shown, r"Including network drives!(\x1b\[[0-9;?]*[A-Za-z]|\r)*\n"
                                r"(\x1b\[[0-9;?]*[A-Za-z]|\r)*Note: scanning network drives")


class InterruptTest(WineCase):
    """Ctrl+C and Ctrl+Break on a console, during the walk and during the list after it, each
    pressed by helpers/console_ctrl.c once the console shows a text: the run ends at once, as the
    key ends a program with no handler of its own, and leaves the console in its own attributes
    rather than bright white (0F on 07, FF on F0, where typed text is white on white)."""

    DRIVES = {"d": "d"}
    FILES = 20000  # a walk of some 0.2 s under Wine, and a list that takes seconds on a console
    HELPER = os.environ.get("TROVIK_CONSOLE_CTRL_EXE", "")

    @classmethod
    def make_fixture(cls):
        if not cls.HELPER:
            raise unittest.SkipTest("TROVIK_CONSOLE_CTRL_EXE is not set")
        for folder in range(cls.FILES // 100):
            os.makedirs(cls.path("d/%03d" % folder))
            for i in range(100):
                open(cls.path("d/%03d/%05d.txt" % (folder, folder * 100 + i)), "wb").close()
        shutil.copy(EXE, cls.path("d/trovik-under-test.exe"))
        shutil.copy(cls.HELPER, cls.path("d/console_ctrl.exe"))

    def press(self, attributes, key, when, command):
        """What the terminal is shown when console_ctrl sets attributes, runs command and presses
        key (c or break) once the console shows when; and the (status, attributes) it reports."""
        shown, report = through_console_ctrl(self, attributes, key, when, command)
        return shown, report.group(1), report.group(2)

    def test_the_key_ends_the_run_at_once_and_gives_the_console_its_colours_back(self):
        # What each key gives a program that installs no handler: the status to expect.
        default = {key: self.press("07", key, "idle", "D:\\console_ctrl.exe idle")[1]
                   for key in ("c", "break")}
        cases = [("[TRACE]", "F0", "c"), ("[TRACE]", "07", "break"),
                 ("Found file", "07", "c"), ("Found file", "F0", "break")]
        for when, attributes, key in cases:
            with self.subTest(when=when, attributes=attributes, key=key):
                shown, status, left = self.press(attributes, key, when,
                                                 "D:\\trovik-under-test.exe txt$")
                self.assertEqual(left, attributes)
                self.assertEqual(status, default[key])
                self.assertNotIn("Done!", shown)
                if when == "[TRACE]":
                    self.assertNotIn("Processed '", shown)  # no summary


class UsageColourTest(WineCase):
    """The ERROR line of an argument error and the usage text after it, read back from the
    console's cells once the run has ended (helpers/console_ctrl.c, with no key): on any
    console's background every character stays visible, as the line's reset to bright white would
    not leave it on a black-on-white console (FF)."""

    DRIVES = {"d": "d"}
    HELPER = os.environ.get("TROVIK_CONSOLE_CTRL_EXE", "")

    @classmethod
    def make_fixture(cls):
        if not cls.HELPER:
            raise unittest.SkipTest("TROVIK_CONSOLE_CTRL_EXE is not set")
        os.makedirs(cls.path("d"))
        shutil.copy(EXE, cls.path("d/trovik-under-test.exe"))
        shutil.copy(cls.HELPER, cls.path("d/console_ctrl.exe"))

    def test_the_usage_text_and_its_error_line_are_visible_on_any_background(self):
        # The console's attributes, the arguments, and the attributes of the ERROR line's cells
        # and of the usage text's: bright red and bright white where the background lets them
        # show, the console's own foreground where it is their colour.
        cases = [("07", "", "0C", "0F"),
                 ("F0", "", "FC", "F0"),
                 ("F0", " x bogus", "FC", "F0"),
                 ("C0", " x bogus", "C0", "CF")]  # a bright red background
        for attributes, arguments, error, usage in cases:
            with self.subTest(attributes=attributes, arguments=arguments):
                shown, report = through_console_ctrl(
                    self, attributes, "none", "[ERROR]", "D:\\trovik-under-test.exe" + arguments)
                self.assertEqual(report.group(1), "00000000")
                self.assertEqual(report.group(2), attributes)  # given back at the end
                runs = [run.split("*") for run in report.group(3).split(",") if run]
                for cell, _ in runs:
                    self.assertNotEqual(cell[0], cell[1], report.group(0))
                self.assertEqual([cell for cell, _ in runs], [error, usage], report.group(0))
                # Every character of the usage text was read back, none left out.
                self.assertEqual(int(runs[1][1]), len("".join(USAGE.split())))


def through_console_ctrl(case, attributes, event, text, command):
    """What the terminal is shown when console_ctrl (copied to D:) runs command on a console of
    attributes, with event (c, break or none) for text; and the match of its report line:
    status, attributes and, with none, the runs of the cells' attributes."""
    leader, follower = pty.openpty()
    process = subprocess.Popen(
        ["wine", "D:\\console_ctrl.exe", attributes, event, text, command],
        env=dict(case.prefix.env, TERM="xterm"), stdin=follower, stdout=follower,
        stderr=follower, cwd=case.path("d"))
    os.close(follower)
    shown = read_until_closed(leader).decode("utf-8", "replace")
    process.wait(timeout=120)
    os.close(leader)
    case.assertEqual(process.returncode, 0, shown[-2000:])
    report = re.search(r"status=([0-9A-F]{8}) attributes=([0-9A-F]{2})(?: cells=([0-9A-F*,]*))?",
                       shown)
    case.assertIsNotNone(report, shown[-2000:])
    return shown, report


def colours_at(shown, text):
    """The foreground and background SGR codes in effect where the terminal is first shown
    text, from the sequences before it (None where none was set)."""
    foreground = background = None
    at = shown.index(text)
    for match in re.finditer(r"\x1b\[([0-9;]*)m", shown[:at]):
        for code in (match.group(1) or "0").split(";"):
            number = int(code or 0)
            if number == 0:
                foreground = background = None
            elif 30 <= number <= 37 or 90 <= number <= 97:
                foreground = code
            elif 40 <= number <= 47 or 100 <= number <= 107:
                background = code
    return foreground, background


if __name__ == "__main__":
    unittest.main()
