"""The command line of the Linux binary: arguments, usage text, pattern errors, exit status."""
import re
import unittest

from linux_harness import USAGE, FixtureCase, run


class CommandLineTest(FixtureCase):
    def setUp(self):
        super().setUp()
        self.file("notes/readme.txt")
        self.file("has--network-in-name")

    def assertUsageAfterOneError(self, result, error):
        first, _, rest = result.text.partition("\n")
        self.assertRegex(first, r"^\d\d:\d\d:\d\d(\.\d{7})? \[ERROR\] ")
        self.assertEqual(first.split(" [ERROR] ", 1)[1], error)
        self.assertEqual(rest, USAGE)  # whole, unstamped, LF-ended, nothing after it

    def test_no_argument_reports_and_prints_usage(self):
        result = run(self.fixture)
        self.assertEqual(result.status, 0)
        self.assertUsageAfterOneError(result, "Please provide a regex pattern to match filenames against")

    def test_unknown_second_argument(self):
        # Only the 26 ASCII letters fold: not a dotless or dotted I, nor the Kelvin sign.
        for argument in ["--net", "-network", "/n", "-n ", "", "--networks", "\u2014n",
                         "-\u0131", "-\u0130", "--networ\u212a"]:
            with self.subTest(argument=argument):
                result = run(self.fixture, "txt", argument)
                self.assertEqual(result.status, 0)
                self.assertUsageAfterOneError(result, "Unknown argument '" + argument + "'")

    def test_invalid_pattern_is_reported_before_the_second_argument(self):
        for pattern, offset in [("a(b", 3), ("[", 1), ("(?<=a+)b", 0)]:
            with self.subTest(pattern=pattern):
                result = run(self.fixture, pattern, "--bogus")
                self.assertEqual(result.status, 2)
                first = result.lines[0].split(" [ERROR] ", 1)[1]
                self.assertRegex(first, r"^Invalid regex pattern '" + re.escape(pattern)
                                 + r"': .+ at offset " + str(offset) + "$")
                self.assertEqual(result.text.partition("\n")[2], USAGE)
                self.assertNotIn("Unknown argument", result.text)
                self.assertNotIn("Detected root directory", result.text)

    def test_pattern_that_is_not_utf8_is_invalid(self):
        result = run(self.fixture, b"a\xff".decode("utf-8", "surrogateescape"))
        self.assertEqual(result.status, 2)
        self.assertIn("Invalid regex pattern", result.lines[0])

    def test_network_switch_accepted_in_any_ascii_case_with_its_warning(self):
        for switch in ["--network", "--NETWORK", "-n", "-N"]:
            with self.subTest(switch=switch):
                result = run(self.fixture, "readme", switch, "ignored", "also ignored")
                self.assertEqual(result.status, 0)
                warning = result.lines[0].split(" [WARN] ", 1)[1]
                self.assertEqual(warning, "Including network drives!")
                self.assertEqual(result.lines[1:3], [
                    "Note: scanning network drives can produce excessive network traffic",
                    "and overload servers. Use with caution."])
                self.assertEqual(result.found_files(), ["/notes/readme.txt"])

    def test_lone_network_switch_is_a_pattern(self):
        result = run(self.fixture, "--network")
        self.assertEqual(result.status, 0)
        self.assertEqual(result.texts("WARN"), [])
        self.assertEqual(result.found_files(), ["/has--network-in-name"])

    def test_summary_lines_and_exit_status(self):
        result = run(self.fixture, "^readme")
        self.assertEqual(result.status, 0)
        self.assertEqual(result.texts()[-4:], [
            "Processed '2' files", "Encountered '0' errors!",
            "Found file '/notes/readme.txt'", "Done!"])
        self.assertEqual([level for level, _ in result.messages()[-4:]], ["INFO", "ERROR", "INFO", "INFO"])
        # Matching is case-sensitive and the empty pattern matches every name.
        self.assertEqual(run(self.fixture, "^README").found_files(), [])
        self.assertEqual(run(self.fixture, "").found_files(), ["/has--network-in-name", "/notes/readme.txt"])

    def test_pattern_the_jit_does_not_compile_finds_the_same_files(self):
        # (*NO_JIT): the JIT makes no code for it, so the interpreter must run it.
        for pattern in ["^readme", "(?i)NETWORK", ""]:
            with self.subTest(pattern=pattern):
                expected = run(self.fixture, pattern)
                result = run(self.fixture, "(*NO_JIT)" + pattern)
                self.assertEqual(result.status, 0)
                self.assertEqual(result.summary(), (2, 0))
                self.assertEqual(result.found_files(), expected.found_files())
                self.assertNotEqual(result.found_files(), [])

    def test_long_and_odd_arguments(self):
        # Beyond what the engine compiles: reported like any invalid pattern, whole.
        long_pattern = "x" * 100000
        result = run(self.fixture, long_pattern)
        self.assertEqual(result.status, 2)
        self.assertEqual(result.lines[0].split(" [ERROR] ", 1)[1],
                         "Invalid regex pattern '" + long_pattern + "': regular expression is too large at offset 100000")
        result = run(self.fixture, "(?:x|readme)" + "x?" * 20000)
        self.assertEqual(result.status, 0)
        self.assertEqual(result.found_files(), ["/notes/readme.txt"])
        result = run(self.fixture, "^readme\\.txt$|\n")
        self.assertEqual(result.status, 0)
        self.assertEqual(result.found_files(), ["/notes/readme.txt"])

    def test_unreadable_mount_table_stops_before_the_walk(self):
        result = run(self.fixture, "txt", proc=False)  # no /proc, so no mount table
        self.assertEqual(result.status, 2)
        self.assertEqual(len(result.lines), 1)
        self.assertRegex(result.lines[0], r"\[ERROR\] Unable to read the drives of this machine: .*mountinfo")


if __name__ == "__main__":
    unittest.main()
