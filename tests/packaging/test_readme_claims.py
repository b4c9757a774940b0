"""What README.md and the man page tell a first-time user, checked against the Linux binary: the
synopsis and the usage text's own wording, the first argument always being the pattern, the exit
statuses of the argument errors, the invalid-pattern offset in bytes and what "Processed" counts.
The scripting commands are run as the README shows them by tests/e2e/linux_scripting_test.py."""

import os
import socket
import subprocess
import sys
import unittest
from pathlib import Path

from helpers import LINUX_BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("TROVIK_BIN", str(LINUX_BUILD / "trovik"))
import linux_harness  # noqa: E402  (reads TROVIK_BIN when imported)

README = ROOT.joinpath("README.md").read_text()


def readme_section(title):
    return README.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


class SynopsisTest(unittest.TestCase):
    def test_readme_man_page_and_usage_text_agree(self):
        usage = readme_section("Usage")
        self.assertRegex(usage, r"\ntrovik +REGEX \[--network\|-n\] ")
        self.assertRegex(usage, r"\nTrovik\.exe +REGEX \[--network\|-n\] ")
        page = ROOT.joinpath("packaging/trovik.1").read_text()
        synopsis = page.split(".SH SYNOPSIS\n", 1)[1].split(".SH", 1)[0]
        self.assertEqual(synopsis.count(".I regex\n.RB [ \\-\\-network | \\-n ]"), 2, synopsis)
        # What the README says of the program's own usage text is what the binary writes.
        self.assertIn("names `Trovik.exe` and\nwrites the pattern as `[regex]`", usage)
        first = subprocess.run([linux_harness.BINARY], capture_output=True, text=True).stdout
        self.assertEqual(first.split("\n")[1], "Usage: Trovik.exe [regex] [--network|-n]")


class ArgumentsTest(linux_harness.FixtureCase):
    def test_first_argument_is_always_the_pattern(self):
        for name in ("x--help.txt", "y-h.txt", "z--version.txt", "w--network.txt", "report.pdf"):
            self.file(f"data/{name}")
        usage = readme_section("Usage")
        # (arguments, files found, an ERROR line, a WARN line); each is a command the README shows.
        cases = [
            (["--help"], ["/data/x--help.txt"], None, False),
            (["-h"], ["/data/x--help.txt", "/data/y-h.txt"], None, False),  # "-h" is in "--help"
            (["--version"], ["/data/z--version.txt"], None, False),
            (["--network"], ["/data/w--network.txt"], None, False),
            (["-n", "pdf"], [], "Unknown argument 'pdf'", False),
            (["pdf", "-n"], ["/data/report.pdf"], None, True),
        ]
        for args, found, error, warned in cases:
            with self.subTest(args=args):
                self.assertIn("trovik " + " ".join(args), usage)
                r = linux_harness.run(self.fixture, *args)
                self.assertEqual(r.status, 0)
                self.assertEqual(sorted(r.found_files()), found)
                errors = [m for m in r.texts("ERROR") if not m.startswith("Encountered")]
                self.assertEqual(errors, [error] if error else [])
                self.assertEqual(any(m.startswith("Including network drives!")
                                     for m in r.texts("WARN")), warned)

    def test_exit_statuses_and_offset(self):
        # (arguments, status, the first line's message); the README's exit status table.
        cases = [
            ([], 0, "Please provide a regex pattern to match filenames against"),
            (["x", "--net"], 0, "Unknown argument '--net'"),
            (["("], 2, "Invalid regex pattern '(': missing closing parenthesis at offset 1"),
            # The offset counts bytes on Linux: é is two.
            (["é("], 2, "Invalid regex pattern 'é(': missing closing parenthesis at offset 3"),
        ]
        for args, status, first in cases:
            with self.subTest(args=args):
                r = linux_harness.run(self.fixture, *args)
                self.assertEqual(r.status, status)
                self.assertEqual(r.lines[0].split(" ", 2)[2], first)
                self.assertEqual(r.lines[1], "Usage: Trovik.exe [regex] [--network|-n]")
        self.assertIn("trovik 'é('` reports offset 3 on Linux", README)


class CountsTest(linux_harness.FixtureCase):
    def test_processed_counts_every_entry_that_is_not_a_directory(self):
        data = Path(self.directory("data"))
        (data / "file").write_bytes(b"x")
        (data / "link").symlink_to("file")
        (data / "dangling").symlink_to("nowhere")
        os.mkfifo(data / "fifo")
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(str(data / "socket"))
        names = ["dangling", "fifo", "file", "link", "socket"]
        if os.geteuid() == 0:
            os.mknod(data / "null", 0o600 | 0o020000, os.makedev(1, 3))
            names.append("null")
        r = linux_harness.run(self.fixture, "")
        self.assertEqual(r.summary(), (len(names), 0))
        self.assertEqual(sorted(r.found_files()), sorted(f"/data/{n}" for n in names))
        self.assertIn("symbolic links, FIFOs, sockets, device nodes", README)


if __name__ == "__main__":
    unittest.main()
