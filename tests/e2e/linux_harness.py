"""Runs the Linux binary on fixture drives: a mount namespace (bwrap) whose root is the fixture.

The binary is handed in as an open descriptor and executed through /proc/self/fd, so nothing of
it appears in the fixture. Extra drives are further mounts: a tmpfs is a RAM disk, a bind of a
folder a fixed drive.
"""
import os
import random
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import log_lines

BINARY = os.environ.get("TROVIK_BIN", "")
HELPERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "helpers")
STAMP = re.compile(r"^(?:(\d+)\.)?(\d\d):(\d\d):(\d\d)(?:\.(\d{7}))? ")

# The usage text is written whole, then the line end (LF on Linux).
USAGE = log_lines.USAGE + "\n"


class Run(log_lines.LogOutput):
    def __init__(self, completed):
        self.status = completed.returncode
        self.raw = completed.stdout
        self.text = completed.stdout.decode("utf-8", "surrogateescape")
        stderr = completed.stderr.decode("utf-8", "replace")
        self.confined, self.stderr = parse_confined(stderr)
        self.lines = self.text.split("\n")
        if self.lines and self.lines[-1] == "":
            self.lines.pop()
        super().__init__(self.lines)


# What a test may ask of the tool alone (see helpers/confine.c), and the launcher's option for it.
CONFINE_OPTIONS = {"nofile": "--nofile", "address_space_kib": "--as", "stack_bytes": "--stack",
                   "user": "--user", "nproc": "--nproc", "cpus": "--cpus",
                   "inherit": "--inherit"}


def confine_arguments(confine):
    arguments = []
    for key, value in confine.items():
        if key == "address_space_kib":
            arguments += ["--as", str(value * 1024)]
        elif key in CONFINE_OPTIONS:
            arguments += [CONFINE_OPTIONS[key], str(value)]
        elif key == "fail":
            for call, error in value.items():
                arguments += ["--fail", "%s=%s" % (call, error)]
        elif key == "count":
            for call in value:
                arguments += ["--count", call]
        elif key == "record_writes":
            arguments += ["--record-writes"] if value else []
        elif key == "record_paths":
            arguments += ["--record-paths"] if value else []
        elif key == "peak_threads":
            arguments += ["--peak-threads"] if value else []
        else:
            raise ValueError("cannot confine the tool by " + key)
    return arguments


def parse_confined(stderr):
    """Splits the launcher's report (its "confine: " lines) from the tool's own standard error:
    returns the report as a dict (None without a launcher) and the rest of the text."""
    report, rest = {}, []
    for line in stderr.splitlines(keepends=True):
        if not line.startswith("confine: ") or line.startswith("confine: fatal"):
            rest.append(line)
            continue
        key, *values = line.split()[1:]
        if key in ("nofile", "as", "stack", "nproc"):
            report[key] = tuple(v if v == "unlimited" else int(v) for v in values)
        elif key == "uid":
            report[key] = tuple(int(v) for v in values)
        elif key == "cpus":
            report[key] = cpu_set(values[0])
        elif key in ("calls", "failed"):
            report.setdefault(key, {})[values[0]] = int(values[1])
        elif key == "write":
            report.setdefault("writes", []).append(bytes.fromhex(values[0] if values else ""))
        elif key == "path":
            path = bytes.fromhex(values[1] if len(values) > 1 else "")
            report.setdefault("paths", []).append(
                (values[0], path.decode("utf-8", "surrogateescape")))
        elif key in ("peak-kib", "peak-threads", "held", "spare"):
            report[key.replace("-", "_")] = int(values[0])
    return (report or None), "".join(rest)


def cpu_set(text):
    """The CPUs of a list such as 0-2,5."""
    cpus = set()
    for part in str(text).split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def check_confined(confine, result):
    """Fails unless every condition asked for reached the tool, as its own /proc entry shows."""
    if confine is None:
        return
    confined = result.confined
    if confined is None or "nofile" not in confined:
        raise AssertionError("the tool did not run confined: " + result.stderr[-2000:])
    expected = {"nofile": ("nofile", lambda n: (n, n)),
                "address_space_kib": ("as", lambda k: (k * 1024, k * 1024)),
                "stack_bytes": ("stack", lambda n: (n, n)),
                "nproc": ("nproc", lambda n: (n, n)),
                "user": ("uid", lambda u: (u, u)),
                "cpus": ("cpus", cpu_set)}
    for key, value in confine.items():
        if key in expected:
            field, shown = expected[key]
            if confined.get(field) != shown(value):
                raise AssertionError("%s=%r did not reach the tool: its /proc shows %r" %
                                     (key, value, confined.get(field)))
        elif key == "inherit":
            if confined.get("held", -1) < value:
                raise AssertionError("the tool was handed %r descriptors, not %d or more" %
                                     (confined.get("held"), value))
        elif key == "peak_threads":
            if value and "peak_threads" not in confined:
                raise AssertionError("the launcher sampled no threads of the tool")
        elif key == "fail":
            unanswered = [call for call in value if not confined.get("failed", {}).get(call)]
            if unanswered:
                raise AssertionError("the tool made no %s call that failed" % unanswered)


def lone_user():
    """A user id that owns no process here. A process limit counts every process of its user on
    the machine, so a test that runs the tool under one must not share its user with a test that
    runs beside it (nobody would be shared by every such test)."""
    owners = set()
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/status" % pid) as status:
                for line in status:
                    if line.startswith("Uid:"):
                        owners.update(int(uid) for uid in line.split()[1:])
                        break
        except (OSError, ValueError):
            pass
    while True:
        uid = random.randrange(100000, 1 << 30)
        if uid not in owners:
            return uid


def seconds(line):
    m = STAMP.match(line)
    days, h, mi, s, frac = m.groups()
    return int(days or 0) * 86400 + int(h) * 3600 + int(mi) * 60 + int(s) + int(frac or 0) / 1e7


def command(fixture, *args, mounts=(), unprivileged=False, proc=True, shell_suffix="",
            confine=None):
    """The bash command line that runs the binary (given as $TROVIK_BIN) on fixture; see run."""
    command = ["bwrap", "--die-with-parent", "--bind", fixture, "/"]
    if proc:
        command += ["--proc", "/proc"]
    for mount in mounts:
        command += list(mount)
    if unprivileged:
        # Without capabilities root is bound by permission bits like any user.
        command += ["--cap-drop", "ALL"]
    descriptors = ' 5<"$TROVIK_BIN" '
    if confine is not None:
        if not proc:
            raise ValueError("the launcher reads what reached the tool from /proc")
        command += ["/proc/self/fd/6", *confine_arguments(confine), "--"]
        descriptors += '6<"$TROVIK_CONFINE" '
    if proc:
        command += ["/proc/self/fd/5", *args]
    else:
        command += ["--ro-bind", BINARY, "/.trovik", "/.trovik", *args]
    script = '"$@"' + descriptors + shell_suffix + '; exit ${PIPESTATUS[0]}'
    return ["bash", "-c", script, "bash", *command]


def environment(**extra):
    """The harness's environment for a command line of command()."""
    env = dict(os.environ, TROVIK_BIN=BINARY, TROVIK_CONFINE=confine_launcher())
    env.update(extra)
    return env


def confine_launcher():
    return build_helper("confine", "-static")


def run(fixture, *args, mounts=(), unprivileged=False, proc=True, shell_suffix="", confine=None,
        timeout=120):
    """Runs the binary with fixture as its only fixed drive; mounts are extra bwrap options.

    shell_suffix is shell text after the command (a pipe or a redirection, say); the status is the
    tool's own even behind a pipe. confine asks for conditions on the tool alone, inside the box
    (CONFINE_OPTIONS, inherit=N more descriptors open at the start, fail={syscall: errno},
    count=[syscall], record_writes=True, record_paths=True); the result's confined holds what
    reached it ("held": the descriptors the tool started with; "spare": how many more it could
    open then), and every condition asked for is checked to have reached it.
    """
    completed = subprocess.run(
        command(fixture, *args, mounts=mounts, unprivileged=unprivileged, proc=proc,
                shell_suffix=shell_suffix, confine=confine),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, env=environment())
    result = Run(completed)
    check_confined(confine, result)
    return result


class FixtureCase(unittest.TestCase):
    """A test case with a fresh fixture folder (with the mount point for /proc) per test."""

    def setUp(self):
        if not BINARY:
            self.skipTest("TROVIK_BIN is not set")
        self.fixture = tempfile.mkdtemp(prefix="trovik-e2e-")
        os.chmod(self.fixture, 0o755)
        os.mkdir(os.path.join(self.fixture, "proc"))
        self.addCleanup(self._remove)

    def _remove(self):
        # The tools cope with trees deeper than a path may be long.
        subprocess.run(["chmod", "-R", "u+rwx", self.fixture], stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", self.fixture])

    def path(self, relative):
        return os.path.join(self.fixture, relative)

    def file(self, relative, content=b"x"):
        full = self.path(relative)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)
        return full

    def chain(self, depth, name, leaf):
        """A chain of depth nested folders, each with a file named leaf; deeper than a path may be
        long, so it is made relative to each new folder."""
        fd = os.open(self.fixture, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for _ in range(depth):
                os.mkdir(name, dir_fd=fd)
                child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = child
                os.close(os.open(leaf, os.O_CREAT | os.O_WRONLY, dir_fd=fd))
        finally:
            os.close(fd)

    def directory(self, relative):
        full = self.path(relative)
        os.makedirs(full, exist_ok=True)
        return full


def build_helper(source, *flags):
    """Compiles the C program source (a path, or a name in helpers/ without .c) once per test
    run into a temporary folder; returns the binary's path."""
    folder = build_helper.folder = getattr(build_helper, "folder", None) or tempfile.mkdtemp(
        prefix="trovik-helpers-")
    if os.sep not in source:
        source = os.path.join(HELPERS, source + ".c")
    binary = os.path.join(folder, os.path.splitext(os.path.basename(source))[0])
    if not os.path.exists(binary):
        subprocess.run(["cc", "-O2", "-Wall", "-o", binary, source, *flags], check=True)
    return binary


def fuse_available():
    return os.path.exists("/dev/fuse") and shutil.which("fusermount3") is not None


def fuse_flags():
    return subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], capture_output=True,
                          text=True, check=True).stdout.split()


class FuseCase(FixtureCase):
    """A fixture case that can mount FUSE file systems of its own; skipped without FUSE."""

    def setUp(self):
        super().setUp()
        if not fuse_available():
            self.skipTest("FUSE is not available")

    def fuse_helper(self, source):
        return build_helper(source, *fuse_flags())

    def mount_fuse(self, *command):
        """Starts a FUSE server, command with the mount point in place of None; returns the
        mount point once mounted. Unmounted when the test ends."""
        mount = tempfile.mkdtemp(prefix="trovik-fuse-")
        server = subprocess.Popen([mount if part is None else part for part in command])
        self.addCleanup(self._unmount, mount, server)
        deadline = time.monotonic() + 10
        while not os.path.ismount(mount):
            self.assertLess(time.monotonic(), deadline, "the FUSE file system did not mount")
            self.assertIsNone(server.poll(), "the FUSE server ended")
            time.sleep(0.02)
        return mount

    def _unmount(self, mount, server):
        if subprocess.run(["fusermount3", "-u", mount]).returncode != 0 and os.path.ismount(mount):
            subprocess.run(["fusermount3", "-u", "-z", mount])
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(timeout=10)
        os.rmdir(mount)
