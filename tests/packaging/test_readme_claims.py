"""What README.md and the man page tell a first-time user, checked against the Linux binary: the
synopsis and the usage text's own wording, the first argument always being the pattern, the exit
statuses of the argument errors, the invalid-pattern offset in bytes, what "Processed" counts, the
step limit a pattern may set itself, the ways to end a process that a held FUSE request keeps
after "Done!", and where the pages in the man page's SEE ALSO come from.
The scripting commands are run as the README shows them by tests/e2e/linux_scripting_test.py."""

import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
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


class StepLimitTest(linux_harness.FixtureCase):
    def setUp(self):
        super().setUp()
        usage = readme_section("Usage")
        command = re.search(r"^trovik ('\(\*LIMIT_MATCH=\d+\)[^']*')", usage, re.M)
        self.limited = shlex.split(command.group(1))[0]
        self.limit = re.match(r"\(\*LIMIT_MATCH=\d+\)", self.limited).group(0)
        self.assertIn(".BR \"%s\" :" % self.limit, ROOT.joinpath("packaging/trovik.1").read_text())

    def test_a_name_that_reaches_the_limit_fails_alone(self):
        # Three names the engine gives up on only at its own largest limit, after seconds each,
        # and one it decides (no match) within far fewer steps than that, but not within the
        # README's limit: each is one failure, and the siblings are examined and matched.
        undecided = ["a" * 40 + c for c in "bcd"] + ["a" * 28 + "!"]
        for name in undecided + ["aaaa", "ok.txt"]:
            self.file("d/" + name)
        r = linux_harness.run(self.fixture, self.limited)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.summary(), (6, 4))
        self.assertEqual(r.found_files(), ["/d/aaaa"])
        failed = [m for m in r.texts("ERROR") if m.startswith("ProcessDirectory:")]
        self.assertEqual(set(failed), {"ProcessDirectory: ERR_NO_ACCESS /d"})

    def test_ordinary_patterns_on_long_names_never_reach_the_limit(self):
        # The README's patterns and the tests' usual ones, on names of 255 bytes: the answers are
        # those without the limit, and nothing fails.
        names = ["x" * 251 + ".pdf", "\u00e9" * 127 + "x", "a" * 255,
                 "report-" + "9" * 244 + ".pdf", "IMG_" + "0" * 247 + ".JPG",
                 "invoice-" + "-" * 247, "\u00c9T\u00c9" + "." * 250, "file.ext", "report-17.pdf"]
        for name in names:
            self.file("d/" + name)
        patterns = [r"^file\.ext$", r"(?i)\.jpe?g$", r"^[^.]+$", "invoice", "",
                    r"^report-[0-9]+\.pdf$", r"\.pdf$", r"\n", "(?i)\u00e9t\u00e9", r"^(a+)+$",
                    r"\.txt$|^content$", r"^f(o+)\d{2,}\.txt$"]
        for pattern in patterns:
            with self.subTest(pattern=pattern):
                plain = linux_harness.run(self.fixture, pattern)
                limited = linux_harness.run(self.fixture, self.limit + pattern)
                self.assertEqual(plain.summary(), (len(names), 0))
                self.assertEqual(limited.summary(), (len(names), 0))
                self.assertEqual(limited.found_files(), plain.found_files())


class LingeringTest(unittest.TestCase):
    """Each way the README gives to end a process that a held FUSE request keeps after "Done!",
    run as written on a drive of the tests' own that holds a listing for good, in a mount
    namespace without the control file system (as in many containers)."""

    SHORT_BOUND = LINUX_BUILD / "tests" / "trovik_short_bound"
    CONNECTIONS = "/sys/fs/fuse/connections"

    def setUp(self):
        if os.geteuid() != 0 or not linux_harness.fuse_available() or not shutil.which("unshare"):
            self.skipTest("needs root, FUSE and unshare")
        if not self.SHORT_BOUND.exists():
            self.skipTest("the short-bound build is missing")
        bullet = readme_section("When a drive stops answering").split(
            "- **The process may linger after `Done!`.**", 1)[1].split("\n\n## ", 1)[0]
        # The commands with a place for the mount, the daemon or the connection, and the mount of
        # the control file system.
        spans = re.findall(r"`([^`]+)`", re.sub(r"\n *", " ", bullet))
        self.commands = {c.split()[0]: c for c in spans
                         if c.split()[0] in ("kill", "umount", "mount", "echo") and
                         (re.search(r"\b(MOUNT|PID)\b|/N/", c) or c.startswith("mount -t "))}
        self.assertEqual(sorted(self.commands), ["echo", "kill", "mount", "umount"], self.commands)

    def namespace(self):
        """A process in a private mount namespace of its own, with the control file system
        unmounted there; every command of the test runs in it."""
        holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                   "umount %s 2>/dev/null; exec sleep 600" % self.CONNECTIONS])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        deadline = time.monotonic() + 10
        enter = ["nsenter", "--mount=/proc/%d/ns/mnt" % holder.pid, "--"]
        while subprocess.run(enter + ["sh", "-c", "! grep -q ' %s ' /proc/self/mountinfo" %
                                      self.CONNECTIONS]).returncode != 0:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        return enter

    def lingering_run(self, enter):
        """A run that has written "Done!" and stays, one of its listings held by the drive at /f;
        returns the run's process, the mount's path and the daemon's process."""
        fixture = tempfile.mkdtemp(prefix="trovik-linger-")
        self.addCleanup(shutil.rmtree, fixture, True)
        os.chmod(fixture, 0o755)
        for folder in ("proc", "f"):
            os.mkdir(os.path.join(fixture, folder))
        mount = os.path.join(fixture, "f")
        hang_fs = linux_harness.build_helper("hang_fs", *linux_harness.fuse_flags())
        daemon = subprocess.Popen(enter + [hang_fs, "--hang", "readdir:/a", mount, "a/x.txt"],
                                  stdout=subprocess.DEVNULL)
        self.addCleanup(self.release, enter, daemon, mount)
        deadline = time.monotonic() + 10
        while self.device(enter, mount) is None:
            self.assertLess(time.monotonic(), deadline, "hang_fs did not mount")
            time.sleep(0.02)
        run = subprocess.Popen(enter + linux_harness.command(fixture, r"\.txt$"),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               env=dict(os.environ, TROVIK_BIN=str(self.SHORT_BOUND)))
        self.addCleanup(self.end_run, run, enter, daemon, mount)
        lines = []
        for line in run.stdout:
            lines.append(line)
            if line.endswith(b" [INFO] Done!\n"):
                break
        self.assertTrue(lines and lines[-1].endswith(b"Done!\n"), lines)
        with self.assertRaises(subprocess.TimeoutExpired):
            run.wait(timeout=1)  # it lingers: the premise of every remedy
        return run, mount, daemon

    def device(self, enter, mount):
        table = subprocess.run(enter + ["cat", "/proc/self/mountinfo"], capture_output=True,
                               text=True).stdout
        for line in table.splitlines():
            fields = line.split()
            if fields[4] == mount:
                return fields[2]
        return None

    def end_run(self, run, enter, daemon, mount):
        self.release(enter, daemon, mount)
        run.stdout.close()
        run.wait(timeout=60)

    def release(self, enter, daemon, mount):
        """Whatever a remedy left: the connection aborted, the daemon ended, the mount gone."""
        device = self.device(enter, mount)
        if device is not None:
            abort = "mount -t fusectl fusectl {0} 2>/dev/null; echo 1 > {0}/{1}/abort".format(
                self.CONNECTIONS, device.split(":")[1])
            subprocess.run(enter + ["sh", "-c", abort], stderr=subprocess.DEVNULL)
        daemon.kill()
        daemon.wait(timeout=30)
        if self.device(enter, mount) is not None:
            subprocess.run(enter + ["umount", "-l", mount])

    def test_each_way_ends_the_process_at_once(self):
        for way in ("kill", "umount", "mount"):
            with self.subTest(way=way):
                enter = self.namespace()
                run, mount, daemon = self.lingering_run(enter)
                minor = self.device(enter, mount).split(":")[1]
                script = self.commands[way]
                if way == "mount":
                    script += "; " + self.commands["echo"]
                script = script.replace("MOUNT", mount).replace("PID", str(daemon.pid)).replace(
                    "/N/", "/%s/" % minor)
                try:
                    subprocess.run(enter + ["sh", "-c", script], stderr=subprocess.DEVNULL)
                    self.assertEqual(run.wait(timeout=30), 0)
                finally:
                    self.doCleanups()


class SeeAlsoTest(unittest.TestCase):
    def test_each_page_comes_with_every_system_or_its_package_is_named(self):
        page = ROOT.joinpath("packaging/trovik.1").read_text()
        see_also = page.split(".SH SEE ALSO\n", 1)[1].split("\n.SH", 1)[0]
        named = re.findall(r"^\.BR (\S+) \((\d)\)", see_also, re.M)
        self.assertIn(("pcre2pattern", "3"), named)
        for name, section in named:
            with self.subTest(page=name):
                where = subprocess.run(["man", "-w", "%s.%s" % (name, section)],
                                       capture_output=True, text=True)
                if where.returncode != 0:
                    self.skipTest("%s(%s) is not installed here" % (name, section))
                owner = subprocess.run(["dpkg", "-S", where.stdout.strip()], capture_output=True,
                                       text=True, check=True).stdout.split(":")[0]
                essential = subprocess.run(["dpkg-query", "-W", "-f=${Essential}", owner],
                                           capture_output=True, text=True, check=True).stdout
                if essential != "yes":
                    self.assertIn(owner.replace("-", "\\-"), see_also)


if __name__ == "__main__":
    unittest.main()
