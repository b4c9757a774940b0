"""The Linux packages as a user gets them: the .deb's fields and files, lintian's verdict, the
debug symbols apart, a real install and removal with dpkg, the man page as man renders it (and
that it says what README.md says), the .tar.gz, SHA256SUMS, and `cmake --install`, which must
lay out the same files."""

import gzip
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest
from pathlib import Path

from helpers import (LINUX_BUILD, ROOT, USAGE_FIRST_LINE, elf_has_interpreter, expected_versions,
                     package)

VERSION, DEB_VERSION = expected_versions()
DEB = f"trovik_{DEB_VERSION}_amd64.deb"
DBGSYM = f"trovik-dbgsym_{DEB_VERSION}_amd64.ddeb"
TGZ = f"trovik-{VERSION}-linux-x86_64.tar.gz"

# Relative to the prefix: /usr in the .deb, the top folder in the .tar.gz, --prefix for install.
FILES = {"bin/trovik", "share/man/man1/trovik.1.gz", "share/doc/trovik/README.md",
         "share/doc/trovik/copyright", "share/doc/trovik/changelog.gz"}
# Only the .deb: what lintian reads.
OVERRIDES = "share/lintian/overrides/trovik"


def deb_files(deb):
    """{path below /usr: bytes} of the regular files in the .deb's data."""
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["dpkg-deb", "-x", deb, tmp], check=True)
        usr = Path(tmp, "usr")
        return {p.relative_to(usr).as_posix(): p.read_bytes() for p in usr.rglob("*") if p.is_file()}


def run_usage(binary):
    r = subprocess.run([binary], capture_output=True, text=True, timeout=60)
    return r.returncode, (r.stdout.splitlines() or [""])[0]


def render_man(path, width=100):
    r = subprocess.run(["man", "--warnings", "-l", str(path)], capture_output=True, text=True,
                       env=dict(os.environ, LC_ALL="C", MANWIDTH=str(width), MANPAGER="cat", PAGER="cat"))
    return r


def flat(text):
    return " ".join(text.split())


def readme_messages():
    """The message column of README.md's table of messages."""
    section = ROOT.joinpath("README.md").read_text().split("## Output", 1)[1].split("\n#", 1)[0]
    messages = []
    for row in section.splitlines():
        cells = [c.strip() for c in row.strip().strip("|").split("|")]
        if len(cells) == 3 and cells[1] in ("TRACE", "INFO", "WARN", "ERROR"):
            messages.append(re.match(r"`([^`]+)`", cells[2]).group(1))
    return messages


class DebTest(unittest.TestCase):
    def setUp(self):
        self.deb = package(DEB)

    def field(self, name):
        r = subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True, check=True)
        return r.stdout.rstrip("\n")

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "trovik")
        self.assertEqual(self.field("Version"), DEB_VERSION)
        self.assertEqual(self.field("Architecture"), "amd64")
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
        self.assertEqual(self.field("Section"), "utils")
        for name in ("Depends", "Pre-Depends", "Recommends"):
            self.assertEqual(self.field(name), "", name)
        synopsis, *extended = self.field("Description").split("\n")
        self.assertIn("find files by name", synopsis)
        self.assertGreater(len(extended), 2)
        self.assertTrue(all(line.startswith(" ") for line in extended), extended)
        subprocess.run(["dpkg", "--validate-version", DEB_VERSION], check=True)

    def test_files_modes_and_owners(self):
        r = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True, check=True)
        entries = {}
        for line in r.stdout.splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            entries[path.removeprefix("./").rstrip("/")] = (mode, owner)
        files = {p.removeprefix("usr/"): m for p, m in entries.items() if not m[0].startswith("d")}
        self.assertEqual(set(files), FILES | {OVERRIDES})
        self.assertEqual(files["bin/trovik"], ("-rwxr-xr-x", "root/root"))
        for path in FILES - {"bin/trovik"} | {OVERRIDES}:
            self.assertEqual(files[path], ("-rw-r--r--", "root/root"), path)
        for path, (mode, owner) in entries.items():
            if mode.startswith("d"):
                self.assertEqual((mode, owner), ("drwxr-xr-x", "root/root"), path)

    def test_binary_is_static_and_docs_are_the_sources(self):
        files = deb_files(self.deb)
        self.assertFalse(elf_has_interpreter(files["bin/trovik"]), "the binary needs a dynamic loader")
        self.assertEqual(files["share/doc/trovik/README.md"], ROOT.joinpath("README.md").read_bytes())
        self.assertEqual(files["share/doc/trovik/copyright"],
                         ROOT.joinpath("packaging/debian/copyright").read_bytes())
        page = gzip.decompress(files["share/man/man1/trovik.1.gz"]).decode()
        title = next(line for line in page.splitlines() if line.startswith(".TH "))
        self.assertRegex(title, rf'^\.TH TROVIK 1 "\d{{4}}-\d\d-\d\d" "Trovik {re.escape(VERSION)}" ')
        self.assertNotIn("@TROVIK", page)
        # The changelog's top entry is this version, by a maintainer with an address.
        changelog = gzip.decompress(files["share/doc/trovik/changelog.gz"]).decode()
        self.assertTrue(changelog.startswith(f"trovik ({DEB_VERSION}) "), changelog)
        self.assertRegex(changelog, r"\n -- [^<>\n]+ <[^@\s]+@[^>\s]+>  \w{3}, \d{2} \w{3} \d{4} ")
        self.assertNotIn("@TROVIK", changelog)

    def test_copyright_names_what_is_linked_in(self):
        text = ROOT.joinpath("packaging/debian/copyright").read_text()
        stanzas = [dict(re.findall(r"(?m)^([A-Za-z-]+): ?(.*)$", s)) for s in text.split("\n\n")]
        self.assertTrue(stanzas[0]["Format"].endswith("/copyright-format/1.0/"))
        used = {s["License"] for s in stanzas if "Files" in s}
        # Every licence a Files stanza names has its text in a stanza of its own.
        defined = {s["License"] for s in stanzas if "Files" not in s and "License" in s}
        self.assertEqual(used - defined, set())
        self.assertEqual(used, {"Expat", "BSD-3-clause-Cambridge-with-binary-exemption",
                                "GPL-3+-with-GCC-runtime-exception", "LGPL-2.1+"})

    def test_stripped_with_the_symbols_in_the_dbgsym_package(self):
        binary = deb_files(self.deb)["bin/trovik"]
        with tempfile.TemporaryDirectory() as tmp:
            exe = Path(tmp, "trovik")
            exe.write_bytes(binary)
            sections = subprocess.run(["readelf", "-S", "-W", exe], capture_output=True, text=True,
                                      check=True).stdout
            self.assertNotIn(".symtab", sections)
            self.assertNotIn(".debug_info", sections)
            self.assertIn(".gnu_debuglink", sections)
            notes = subprocess.run(["readelf", "-n", exe], capture_output=True, text=True).stdout
            build_id = re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)
            subprocess.run(["dpkg-deb", "-x", package(DBGSYM), tmp], check=True)
            debug = Path(tmp, f"usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug")
            self.assertTrue(debug.is_file(), "no debug file under the binary's build id")
            # The debug file describes this binary: it holds the functions' names.
            symbols = subprocess.run(["nm", "-C", debug], capture_output=True, text=True).stdout
            self.assertIn("trovik::Program::Main", symbols)
        r = subprocess.run(["dpkg-deb", "-f", package(DBGSYM), "Package", "Depends", "Build-Ids"],
                           capture_output=True, text=True, check=True)
        self.assertEqual(r.stdout.split("\n")[:3], ["Package: trovik-dbgsym",
                                                     f"Depends: trovik (= {DEB_VERSION})",
                                                     f"Build-Ids: {build_id}"])

    @unittest.skipUnless(shutil.which("lintian"), "needs lintian")
    def test_lintian_passes(self):
        # As Debian's tooling runs it: any error or warning fails (overridden tags do not).
        r = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([l for l in r.stdout.splitlines() if re.match(r"[EWIPX]: ", l)], [], r.stdout)
        # The one override, with its reason, which lintian prints (N: lines) before the tag (O:).
        r = subprocess.run(["lintian", "--show-overrides", self.deb], capture_output=True, text=True)
        overridden = [l for l in r.stdout.splitlines() if l.startswith("O: ")]
        self.assertEqual(overridden, ["O: trovik: statically-linked-binary [usr/bin/trovik]"])
        self.assertIn("static on purpose", r.stdout)

    @unittest.skipUnless(os.geteuid() == 0, "dpkg -i needs root")
    def test_install_run_and_remove(self):
        status = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "trovik"], capture_output=True, text=True)
        if "installed" in status.stdout.split():
            self.skipTest("a trovik package is already installed on this machine")
        self.addCleanup(subprocess.run, ["dpkg", "--purge", "trovik"], capture_output=True)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")

        r = subprocess.run(["dpkg", "-i", self.deb], capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        status = subprocess.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", "trovik"],
                                capture_output=True, text=True, check=True).stdout
        self.assertEqual(status, f"install ok installed {DEB_VERSION}")
        code, first = run_usage("/usr/bin/trovik")
        self.assertEqual(code, 0)
        self.assertIn(USAGE_FIRST_LINE, first)
        # man finds the page by name, where it looks for section 1.
        where = subprocess.run(["man", "-w", "trovik"], capture_output=True, text=True)
        self.assertEqual(where.stdout.strip(), "/usr/share/man/man1/trovik.1.gz", where.stderr)
        self.assertIn("EXIT STATUS", render_man("/usr/share/man/man1/trovik.1.gz").stdout)

        r = subprocess.run(["dpkg", "-r", "trovik"], capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for path in FILES | {OVERRIDES}:
            self.assertFalse(Path("/usr", path).exists(), path)
        self.assertFalse(Path("/usr/share/doc/trovik").exists())
        status = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "trovik"], capture_output=True, text=True)
        self.assertNotIn("installed", status.stdout.split())


class ManPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        page = deb_files(package(DEB))["share/man/man1/trovik.1.gz"]
        cls.tmp = tempfile.TemporaryDirectory()
        cls.path = Path(cls.tmp.name, "trovik.1.gz")
        cls.path.write_bytes(page)
        cls.rendered = render_man(cls.path)
        cls.text = flat(cls.rendered.stdout)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_renders_without_warnings(self):
        self.assertEqual(self.rendered.returncode, 0, self.rendered.stderr)
        self.assertEqual(self.rendered.stderr, "")
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES"):
            self.assertRegex(self.rendered.stdout, rf"(?m)^{heading}$")
        self.assertIn(f"Trovik {VERSION}", self.rendered.stdout.splitlines()[-1])

    def test_the_checkouts_page_reads_without_the_build(self):
        # `man -l packaging/trovik.1`, as the README tells: no placeholder, no warning.
        source = ROOT / "packaging" / "trovik.1"
        self.assertNotIn("@", source.read_text().split(".SH NAME", 1)[0])
        r = render_man(source)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        # The same page as the packaged one but for the footer's version and date.
        self.assertEqual(r.stdout.splitlines()[:-1], self.rendered.stdout.splitlines()[:-1])
        self.assertIn("EXIT STATUS", r.stdout)
        self.assertIn("`man -l packaging/trovik.1`", ROOT.joinpath("README.md").read_text())

    def test_every_message_of_the_readme(self):
        messages = readme_messages()
        self.assertGreater(len(messages), 10)
        for message in messages:
            self.assertIn(flat(message), self.text)

    def test_exit_statuses_limits_and_examples(self):
        section = self.rendered.stdout.split("\nEXIT STATUS\n", 1)[1].split("\nEXAMPLES\n", 1)[0]
        self.assertEqual(re.findall(r"(?m)^ +([0-9]) ", section), ["0", "1", "2"])
        self.assertIn("burst of at most 10 lines, then about 10 lines a second", self.text)
        for example in (r"^file\.ext$", r"(?i)\.jpe?g$", r"^[^.]+$"):
            self.assertIn(f"trovik '{example}'", self.text)
        for words in ("PCRE2", "--network", "/proc/self/mountinfo", "GetLogicalDrives", "SIGPIPE"):
            self.assertIn(words, self.text)

    def test_no_hyphenation_at_narrow_widths(self):
        # Patterns and messages are literal text: a hyphen added at a line end would change them.
        narrow = render_man(self.path, width=60).stdout
        self.assertEqual(re.findall(r"[a-z]-\n", narrow), [])


class TarballTest(unittest.TestCase):
    def test_files_match_the_deb_and_the_binary_runs(self):
        top = TGZ.removesuffix(".tar.gz")
        with tarfile.open(package(TGZ)) as tar, tempfile.TemporaryDirectory() as tmp:
            members = {m.name: m for m in tar.getmembers()}
            self.assertTrue(all(n == top or n.startswith(top + "/") for n in members), list(members))
            files = {n.removeprefix(top + "/"): m for n, m in members.items() if m.isfile()}
            self.assertEqual(set(files), FILES)
            self.assertEqual(files["bin/trovik"].mode & 0o777, 0o755)
            self.assertEqual({(m.uname, m.gname, m.uid, m.gid) for m in members.values()},
                             {("root", "root", 0, 0)})
            self.assertEqual(list(members), sorted(members), "members out of name order")
            contents = {p: tar.extractfile(m).read() for p, m in files.items()}
            deb = deb_files(package(DEB))
            del deb[OVERRIDES]
            self.assertEqual(contents, deb)
            binary = Path(tmp, "trovik")
            binary.write_bytes(contents["bin/trovik"])
            binary.chmod(0o755)
            code, first = run_usage(binary)
            self.assertEqual(code, 0)
            self.assertIn(USAGE_FIRST_LINE, first)


class ChecksumsTest(unittest.TestCase):
    def test_sha256sums_lists_every_package_and_checks(self):
        sums = package("SHA256SUMS")
        listed = [line.split("  ", 1)[1] for line in sums.read_text().splitlines()]
        built = sorted(p.name for p in sums.parent.iterdir() if p.name != "SHA256SUMS")
        self.assertEqual(sorted(listed), built)
        self.assertIn(DEB, listed)
        # The README's own command.
        r = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=sums.parent, capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class InstallTest(unittest.TestCase):
    def test_cmake_install_lays_out_the_same_files(self):
        with tempfile.TemporaryDirectory() as prefix:
            r = subprocess.run(["cmake", "--install", LINUX_BUILD, "--prefix", prefix],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            root = Path(prefix)
            installed = {p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file()}
            self.assertEqual(installed, FILES)
            deb = deb_files(package(DEB))
            for path in FILES - {"bin/trovik"}:  # the packages' copy is stripped
                self.assertEqual(root.joinpath(path).read_bytes(), deb[path], path)
            self.assertTrue(os.access(root / "bin" / "trovik", os.X_OK))
            code, first = run_usage(root / "bin" / "trovik")
            self.assertEqual((code, USAGE_FIRST_LINE in first), (0, True), first)


if __name__ == "__main__":
    unittest.main()
