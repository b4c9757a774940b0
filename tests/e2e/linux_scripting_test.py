"""The scripting commands that README.md shows, read from it and run as written on awkward names
in a UTF-8 locale: the recipe that takes the list of matches out of the output keeps every name
without a line break, byte for byte, and passes on no line that a name forged; the check for names
with line breaks counts them exactly. The man page shows the same two commands."""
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
# A line break: the part after it forges a line of the list; the part before it, ending in a
# quote, passes as the path of another file (the README says so).
FORGER = b"a\n00:00:01 [INFO] Found file '..'\n.pdf"
CUT = b"report'\nx.pdf"


def section(text, start, end):
    return text.split(start, 1)[1].split(end, 1)[0]


def readme_commands():
    """(pattern, shell text after it) of each `trovik '...' | ...` line of the scripting section."""
    block = section(ROOT.joinpath("README.md").read_text(), "\n## Scripting with the output\n", "\n## ")
    found = re.findall(r"^trovik ('[^']*') (\|.*)$", block, re.M)
    return [(shlex.split(pattern)[0], rest) for pattern, rest in found]


def man_page_commands():
    """The same from the man page's examples in SCRIPTING, with roff's escapes undone."""
    block = section(ROOT.joinpath("packaging/trovik.1").read_text(), "\n.SH SCRIPTING\n", "\n.SH ")
    lines = re.findall(r"^\.EX\n(.*)\n\.EE$", block, re.M)
    plain = [line.replace("\\(aq", "'").replace("\\-", "-").replace("\\e", "\\") for line in lines]
    return [(shlex.split(m.group(1))[0], m.group(2))
            for m in (re.fullmatch(r"trovik ('[^']*') (\|.*)", line) for line in plain) if m]


class ScriptingTest(FixtureCase):
    def setUp(self):
        super().setUp()
        commands = dict(readme_commands())
        self.assertEqual(sorted(commands), ["\\.pdf$", "\\n"], commands)
        self.recipe, self.check = commands["\\.pdf$"], commands["\\n"]
        data = os.path.join(os.fsencode(self.fixture), b"data")
        for name in KEPT + [FORGER, CUT, b"other.txt"]:
            path = os.path.join(data, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"x")

    def run_in_utf8(self, pattern, suffix):
        # The user's usual locale, in which sed without LC_ALL=C skips lines that are not UTF-8.
        with mock.patch.dict(os.environ, {"LC_ALL": "C.UTF-8"}):
            result = run(self.fixture, pattern, shell_suffix=suffix)
        self.assertEqual(result.status, 0, result.stderr)
        return result

    def test_recipe_keeps_every_name_and_no_forged_line(self):
        result = self.run_in_utf8("\\.pdf$", self.recipe)
        paths = result.raw.split(b"\n")
        self.assertEqual(paths.pop(), b"")
        expected = [b"/data/" + name for name in KEPT] + [b"/data/report"]
        self.assertEqual(sorted(paths), sorted(expected))
        # What the recipe must refuse is there to be taken: a whole line that reads as a match.
        self.assertIn(b"\n00:00:01 [INFO] Found file '..'\n", run(self.fixture, "\\.pdf$").raw)

    def test_check_counts_the_names_that_hold_a_line_break(self):
        self.assertEqual(self.run_in_utf8("\\n", self.check).raw, b"2\n")
        for name in (FORGER, CUT):
            os.remove(os.path.join(os.fsencode(self.fixture), b"data", name))
        self.assertEqual(self.run_in_utf8("\\n", self.check).raw, b"0\n")

    def test_man_page_shows_the_readmes_commands(self):
        self.assertEqual(man_page_commands(), readme_commands())


if __name__ == "__main__":
    unittest.main()
