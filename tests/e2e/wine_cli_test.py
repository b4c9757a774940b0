"""The command line of the Windows exe under Wine: the wide command line, usage text, argument
errors and the network switch, with CR LF line ends."""
import unittest

from log_lines import USAGE
from wine_harness import WineCase


class CommandLineTest(WineCase):
    DRIVES = {"d": "d"}

    @classmethod
    def make_fixture(cls):
        cls.file("d/notes/readme.txt")
        cls.file("d/\u03a9mega.txt")  # not in the ANSI code page: only the wide command line has it

    def assertUsageAfterOneError(self, run, error):
        self.assertTrue(run.ended, "output does not end in CR LF")
        self.assertEqual(len(run.records), 2, run.records)
        self.assertEqual(run.messages()[0], ("ERROR", error))
        self.assertEqual(run.records[1], USAGE)  # whole, unstamped, LF inside, then CR LF

    def test_no_argument_reports_and_prints_usage(self):
        run = self.run_exe()
        self.assertEqual(run.status, 0)
        self.assertUsageAfterOneError(
            run, "Please provide a regex pattern to match filenames against")

    def test_unknown_second_argument_as_the_command_line_gave_it(self):
        for argument in ["--net", "-network", "/n", "", "two words", 'a "quoted\\" one']:
            with self.subTest(argument=argument):
                run = self.run_exe("txt", argument)
                self.assertEqual(run.status, 0)
                self.assertUsageAfterOneError(run, "Unknown argument '" + argument + "'")

    def test_invalid_pattern_is_reported_before_the_second_argument(self):
        run = self.run_exe("a(b", "--bogus")
        self.assertEqual(run.status, 2)
        self.assertEqual(len(run.records), 2, run.records)
        level, message = run.messages()[0]
        self.assertEqual(level, "ERROR")
        self.assertRegex(message, r"^Invalid regex pattern 'a\(b': .+ at offset 3$")
        self.assertEqual(run.records[1], USAGE)

    def test_network_switch_warns_in_three_lines_and_ignores_what_follows(self):
        run = self.run_exe("^readme", "-N", "ignored", "--bogus")
        self.assertEqual(run.status, 0)
        self.assertEqual(run.messages()[0], ("WARN", "Including network drives!\n"
                         "Note: scanning network drives can produce excessive network traffic\n"
                         "and overload servers. Use with caution."))
        self.assertEqual(run.found_files(), ["D:\\notes\\readme.txt"])

    def test_pattern_comes_from_the_wide_command_line(self):
        run = self.run_exe("^\u03a9")
        self.assertEqual(run.status, 0)
        self.assertEqual(run.summary(), (3 - 1, 0))
        self.assertEqual(len(run.found_files()), 1)

    def test_pattern_the_jit_does_not_compile_finds_the_same_files(self):
        run = self.run_exe("(*NO_JIT)(?i)TXT$")
        self.assertEqual(run.status, 0)
        self.assertEqual(run.summary(), (2, 0))
        self.assertEqual(len(run.found_files()), 2)
        self.assertIn("D:\\notes\\readme.txt", run.found_files())

    def test_summary_closes_every_run(self):
        run = self.run_exe("^readme")
        self.assertEqual(run.status, 0)
        self.assertTrue(run.ended)
        self.assertEqual(run.messages()[-4:], [
            ("INFO", "Processed '2' files"), ("ERROR", "Encountered '0' errors!"),
            ("INFO", "Found file 'D:\\notes\\readme.txt'"), ("INFO", "Done!")])
        for record in run.records:
            self.assertRegex(record, r"^\d\d:\d\d:\d\d(\.\d{7})? \[(TRACE|INFO|WARN|ERROR)\] ")


if __name__ == "__main__":
    unittest.main()
