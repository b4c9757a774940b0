"""The scripting commands that README.md shows, read from it and run as written on awkward names
in a UTF-8 locale: each recipe that takes the list of matches out of the output keeps every name
without a line break, byte for byte, and passes on no line that a name forged; the forms that
hand the list on give each name to the command as one argument; the check for names with line
breaks counts them exactly; the command for names that are not UTF-8 lists exactly those. The man
page shows the same commands."""
import os
import re
import shlex
import unittest
from pathlib import Path
from unittest import mock

from linux_harness import FixtureCase, run

ROOT = Path(__file__).resolve().parents[2]

# Names a script must keep: spaces, quotes, a leading dash, bytes that are not UTF-8, a tab, a
# backslash, text that looks like the tool's own, a folder as awkward as the names.
KEPT = [b"plain.pdf", b"with space.pdf", b"it's.pdf", b'say "hi".pdf', b"-rf.pdf", b"caf\xe9.pdf",
        b"\xff\xfe.pdf", "\u00fcn\u00ef.pdf".encode(), b"tab\there.pdf", b"back\\slash.pdf",
        b"Found file 'x'.pdf", b"-d 'q' \xe9/-n.pdf"]
# Blanks at the end of a name, which only a list of every file holds ('' matches them).
BLANK_ENDED = [b"ends in a space ", b"ends in a tab\t"]


def is_utf8(name):
    try:
        name.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


NOT_UTF8 = [name for name in KEPT + BLANK_ENDED if not is_utf8(name)]
# A line break: the part after it forges a line of the list; the part before it, ending in a
# quote, passes as the path of another file (the README says so).
FORGER = b"a\n00:00:01 [INFO] Found file '..'\n.pdf"
CUT = b"report'\nx.pdf"
CUT_PATH = b"/data/report"
# The command the README hands the list to, and one in its place that shows each argument whole.
HANDED_TO = "ls -ld"
RECORDER = "printf '%s\\0'"


def section(text, start, end):
    return text.split(start, 1)[1].split(end, 1)[0]


def commands_of(lines):
    return [(shlex.split(m.group(1))[0], m.group(2))
            for m in (re.fullmatch(r"trovik ('[^']*') (\|.*)", line) for line in lines) if m]


def readme_commands():
    """(pattern, shell text after it) of each `trovik '...' | ...` line of the scripting section,
    in order."""
    block = section(ROOT.joinpath("README.md").read_text(), "\n## Scripting with the output\n",
                    "\n## ")
    return commands_of(block.split("\n"))


def man_page_commands():
    """The same from the man page's examples in SCRIPTING, with roff's escapes undone."""
    block = section(ROOT.joinpath("packaging/trovik.1").read_text(), "\n.SH SCRIPTING\n", "\n.SH ")
    lines = "".join(re.findall(r"^\.EX\n((?:.*\n)*?)\.EE$", block, re.M)).split("\n")
    return commands_of(line.replace("\\(aq", "'").replace("\\-", "-").replace("\\e", "\\")
                       for line in lines)


class ScriptingTest(FixtureCase):
    def setUp(self):
        super().setUp()
        commands = readme_commands()
        self.recipes = [rest for pattern, rest in commands
                        if pattern == "\\.pdf$" and HANDED_TO not in rest]
        self.hand_on = [rest for pattern, rest in commands
                        if pattern == "\\.pdf$" and HANDED_TO in rest]
        self.checks = [rest for pattern, rest in commands if pattern == "\\n"]
        self.not_utf8 = [rest for pattern, rest in commands if pattern == ""]
        self.assertEqual([len(self.recipes), len(self.hand_on), len(self.checks),
                          len(self.not_utf8)], [2, 2, 1, 1], commands)
        self.assertEqual(len(commands), 6, commands)
        self.data = os.path.join(os.fsencode(self.fixture), b"data")
        for name in KEPT + BLANK_ENDED + [FORGER, CUT, b"other.txt"]:
            path = os.path.join(self.data, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"x")

    def run_in_utf8(self, pattern, suffix):
        # The user's usual locale, in which grep and sed without LC_ALL=C skip lines that are not
        # UTF-8.
        with mock.patch.dict(os.environ, {"LC_ALL": "C.UTF-8"}):
            result = run(self.fixture, pattern, shell_suffix=suffix)
        self.assertEqual(result.status, 0, result.stderr)
        return result

    def test_recipes_keep_every_name_and_no_forged_line(self):
        expected = sorted([b"/data/" + name for name in KEPT] + [CUT_PATH])
        for recipe in self.recipes:
            with self.subTest(recipe=recipe):
                paths = self.run_in_utf8("\\.pdf$", recipe).raw.split(b"\n")
                self.assertEqual(paths.pop(), b"")
                self.assertEqual(sorted(paths), expected)
        # What a recipe must refuse is there to be taken: a whole line that reads as a match.
        self.assertIn(b"\n00:00:01 [INFO] Found file '..'\n", run(self.fixture, "\\.pdf$").raw)

    def test_forms_that_hand_the_list_on_pass_each_name_as_one_argument(self):
        # Every file, so that names with blanks at their end are in the list too.
        expected = sorted([b"/data/" + name for name in KEPT + BLANK_ENDED + [b"other.txt"]] +
                          [CUT_PATH])
        for form in self.hand_on:
            with self.subTest(form=form):
                recorded = self.run_in_utf8("", form.replace(HANDED_TO, RECORDER)).raw
                self.assertEqual(recorded[-1:], b"\0")
                self.assertEqual(sorted(recorded[:-1].split(b"\0")), expected)

    def test_check_counts_the_names_that_hold_a_line_break(self):
        self.assertEqual(self.run_in_utf8("\\n", self.checks[0]).raw, b"2\n")
        for name in (FORGER, CUT):
            os.remove(os.path.join(self.data, name))
        self.assertEqual(self.run_in_utf8("\\n", self.checks[0]).raw, b"0\n")

    def test_names_that_are_not_utf8_are_listed_and_no_other(self):
        listed = self.run_in_utf8("", self.not_utf8[0]).raw.split(b"\n")
        self.assertEqual(listed.pop(), b"")
        self.assertEqual(sorted(listed), sorted(b"/data/" + name for name in NOT_UTF8))
        self.assertEqual(len(listed), 3)  # two names and a folder

    def test_man_page_shows_the_readmes_commands(self):
        self.assertEqual(man_page_commands(), readme_commands())


if __name__ == "__main__":
    unittest.main()
