"""A FUSE mount of helpers/hang_fs.c that holds chosen requests forever, and its safe release.

A held request is waited for by the kernel without interruption: the caller cannot be killed,
and anything that lists the machine (any other developer's search) stops at the mount. Every
HangMount therefore registers its release with the test before it mounts: the connection is
aborted (every held and later request fails at once), the mount is unmounted and the daemon
ended, also when the test fails or times out. Nothing here touches the mount itself: its
device number comes from the mount table, not from a stat that a held getattr would hold.
"""
import os
import subprocess
import tempfile
import threading
import time

from linux_harness import build_helper, fuse_flags


def mount_device(path):
    """(major, minor) of the mount at path from /proc/self/mountinfo, or None."""
    with open("/proc/self/mountinfo") as table:
        for line in table:
            fields = line.split()
            if fields[4] == path:
                major, minor = fields[2].split(":")
                return int(major), int(minor)
    return None


class HangMount:
    """hang_fs at path (a fresh folder by default): entries as hang_fs takes them ("a/b.txt",
    "c/"), hangs as "OP:PATH" or "OP:PATH@N", slow as "OP:PATH=MS", fail as "OP:PATH=ERRNO",
    subtype the mount's fuse.* kind. Released by the test's cleanup, which it registers first."""

    def __init__(self, test, entries, hangs=(), subtype="hang", path=None, slow=(), fail=()):
        if path is None:
            path = tempfile.mkdtemp(prefix="trovik-hang-")
        else:
            os.makedirs(path, exist_ok=True)
        self.path = path
        self.released = False
        self.device = None
        self.held = []  # "OP PATH" of each request held so far
        self._changed = threading.Condition()
        command = [build_helper("hang_fs", *fuse_flags()), "--subtype", subtype]
        for flag, rules in (("--hang", hangs), ("--slow", slow), ("--fail", fail)):
            for rule in rules:
                command += [flag, rule]
        test.addCleanup(self.release)
        self.server = subprocess.Popen(command + [self.path, *entries], stdout=subprocess.PIPE,
                                       text=True)
        threading.Thread(target=self._read_held, daemon=True).start()
        deadline = time.monotonic() + 10
        while self.device is None:
            if time.monotonic() > deadline or self.server.poll() is not None:
                raise AssertionError("hang_fs did not mount at " + self.path)
            time.sleep(0.02)
            self.device = mount_device(self.path)

    def _read_held(self):
        for line in self.server.stdout:
            with self._changed:
                self.held.append(line.strip().removeprefix("held "))
                self._changed.notify_all()

    def wait_held(self, count=1, timeout=30):
        """Waits until count requests are held; returns what is held."""
        with self._changed:
            self._changed.wait_for(lambda: len(self.held) >= count, timeout)
            return list(self.held)

    def release(self):
        """Aborts the connection, ends the daemon and unmounts; once, whoever calls first."""
        if self.released:
            return
        self.released = True
        # The connection is aborted first, so that neither the unmount nor a process of the
        # test still in a held request waits for the daemon: by the control file where the
        # fusectl file system is mounted, and in any case by ending the daemon, whose closed
        # device the kernel takes as an abort of the connection.
        if self.device is not None:
            try:
                with open("/sys/fs/fuse/connections/%d/abort" % self.device[1], "w") as abort:
                    abort.write("1")
            except OSError:
                pass  # fusectl is not mounted, or the connection is gone already
        self.server.kill()
        self.server.wait(timeout=30)
        if mount_device(self.path) is not None:
            if subprocess.run(["fusermount3", "-u", self.path],
                              stderr=subprocess.DEVNULL).returncode != 0:
                subprocess.run(["fusermount3", "-uz", self.path], stderr=subprocess.DEVNULL)
        os.rmdir(self.path)
