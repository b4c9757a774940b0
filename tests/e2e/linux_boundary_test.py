"""What the tree cannot steer on Linux: a directory swapped for a link while the walk runs, mounts
hidden under other mounts, and entries whose kind the file system does not tell."""
import os
import subprocess
import time
import unittest

from linux_harness import (FixtureCase, FuseCase, Run, build_helper, check_confined,
                           confine_arguments, environment, run)

# openat2 fails as on kernels before 5.6, so the component-by-component open is the one under test.
WITHOUT_OPENAT2 = {"openat2": "ENOSYS"}


class SwapCase(FixtureCase):
    """Walks the fixture while pairs of names under race/ are swapped again and again."""

    def walk_while_swapping(self, pairs, confine=None, runs=12, mounts=(), launch=None):
        """Runs the tool runs times (through launch, else in a box) while each pair of names in
        race/ is swapped; returns the runs and the number of failed listings seen."""
        launch = launch or (lambda: run(self.fixture, "", confine=confine, timeout=30,
                                        mounts=mounts))
        swapper = subprocess.Popen([build_helper("exchange_loop"), self.path("race"), "60",
                                    self.path("stop-swapping"), *(n for p in pairs for n in p)],
                                   stdout=subprocess.PIPE)
        results = []
        try:
            time.sleep(0.05)
            for _ in range(runs):
                # A walk that escapes runs away into the whole box: 30 s is far beyond any
                # walk of this fixture.
                results.append(launch())
                self.assertEqual(results[-1].status, 0, results[-1].stderr)
        finally:
            open(self.path("stop-swapping"), "w").close()
            swaps = int(swapper.communicate(timeout=30)[0])
            os.remove(self.path("stop-swapping"))
        self.assertGreater(swaps, 0)
        return results, sum(r.summary()[1] for r in results)


class SwappedForALinkTest(SwapCase):
    PAIRS = 16

    def setUp(self):
        super().setUp()
        # race/dN is a folder with one file; race/lN a link to the sandbox's root. A second mount
        # holds a file that only an escape through a link could reach under another path.
        self.allowed = {"/mnt/t/elsewhere.txt"}
        for n in range(self.PAIRS):
            self.file("race/d%d/in-%d.txt" % (n, n))
            os.symlink("/", self.path("race/l%d" % n))
            for name in ("d%d" % n, "l%d" % n):
                self.allowed |= {"/race/" + name, "/race/%s/in-%d.txt" % (name, n)}
        self.directory("mnt/t")

    def escapes(self, confine=None):
        results, errors = self.walk_while_swapping(
            [("d%d" % n, "l%d" % n) for n in range(self.PAIRS)], confine=confine,
            mounts=[("--tmpfs", "/mnt/t"), ("--symlink", "x", "/mnt/t/elsewhere.txt")])
        found = set().union(*(r.found_files() for r in results))
        return sorted(found - self.allowed)[:5], errors

    def test_a_directory_that_became_a_link_is_never_followed(self):
        escapes, errors = self.escapes()
        self.assertEqual(escapes, [])
        self.assertGreater(errors, 0)  # a folder that became a link failed its listing

    def test_never_followed_where_the_system_lacks_openat2(self):
        self.assertEqual(self.escapes(confine=dict(fail=WITHOUT_OPENAT2))[0], [])


class InnerComponentSwapTest(SwapCase):
    """A folder swapped for a link, or for a folder holding a mount, while the walk is below it:
    the swapped name is then an inner component of the paths opened. With few descriptors
    nothing below the root keeps one, so every open resolves its whole path from the root; with
    fewer still, not even the root's children keep one, and the swapped name is resolved by
    every open below it; at the floor (three to spare) not even the root keeps one, and each
    open is one open of its whole path from the root's."""
    PAIRS = 8
    FEW_DESCRIPTORS = 64
    FEWEST_DESCRIPTORS = 12
    FLOOR_SPARE = 3

    def setUp(self):
        super().setUp()
        # race/dN/sub and race/dN/sub/deep hold files. race/lN is a relative link to decoy,
        # which has the same folders (an open resolving beneath the root would follow a
        # relative link and refuse only an absolute one). race/mN/sub is a mount point.
        self.allowed = {"/decoy/sub/decoy-1.txt", "/decoy/sub/deep/decoy-2.txt"}
        for path in self.allowed:
            self.file(path[1:])
        for n in range(self.PAIRS):
            self.file("race/d%d/sub/deep/in-%d.txt" % (n, n))
            self.file("race/d%d/sub/s-%d.txt" % (n, n))
            os.symlink("../decoy", self.path("race/l%d" % n))
            self.directory("race/m%d/sub" % n)
            for name in ("d%d" % n, "l%d" % n, "m%d" % n):
                self.allowed |= {"/race/" + name, "/race/%s/sub/deep/in-%d.txt" % (name, n),
                                 "/race/%s/sub/s-%d.txt" % (name, n)}

    def test_no_open_follows_a_link_in_an_inner_component(self):
        pairs = [("d%d" % n, "l%d" % n) for n in range(self.PAIRS)]
        held = run(self.fixture, "^$", confine=dict(inherit=0)).confined["held"]
        for nofile in [self.FEW_DESCRIPTORS, self.FEWEST_DESCRIPTORS, held + self.FLOOR_SPARE]:
            for fail in [{}, WITHOUT_OPENAT2]:
                with self.subTest(openat2=not fail, nofile=nofile):
                    results, _ = self.walk_while_swapping(
                        pairs, dict(nofile=nofile, fail=fail), 16)
                    found = set().union(*(r.found_files() for r in results))
                    self.assertEqual(sorted(found - self.allowed)[:5], [])

    def test_no_open_crosses_into_a_mount_below_a_swapped_folder(self):
        # The mount moves with its folder: after a swap it sits where the mount table, read at
        # the start, knows no mount, and only the open can refuse it. The mounts are made once,
        # before any swap, in a mount namespace of their own, and the tool runs there under
        # chroot: bwrap would make or remount them through paths that a swap changes under it.
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")
        script = 'mount --bind . . && cd "$PWD" && mount -t proc proc proc && ' + "".join(
            "mount -t tmpfs t race/m%d/sub && : >race/m%d/sub/on-mount-%d.txt && " % (n, n, n)
            for n in range(self.PAIRS))
        holder = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                   script + "echo ready && exec sleep 600"],
                                  cwd=self.fixture, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait, 30)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "ready\n")
        pairs = [("d%d" % n, "m%d" % n) for n in range(self.PAIRS)]
        held = self.run_inside(holder.pid, dict(inherit=0)).confined["held"]
        for limit in [{}, dict(nofile=self.FEW_DESCRIPTORS), dict(nofile=held + self.FLOOR_SPARE)]:
            for fail in [{}, WITHOUT_OPENAT2]:
                with self.subTest(openat2=not fail, nofile=limit.get("nofile")):
                    confine = dict(limit, fail=fail) if limit or fail else None
                    results, _ = self.walk_while_swapping(pairs, runs=16, launch=lambda: (
                        self.run_inside(holder.pid, confine)))
                    found = [f for r in results for f in r.found_files()]
                    self.assertTrue(any("/on-mount-" in f for f in found))
                    for result in results:
                        self.assertEqual(len(result.roots()), 1 + self.PAIRS)
                        # A mount's file is found once, by the walk of the mount itself,
                        # wherever the swaps had moved it when the run started.
                        on_mount = [f for f in result.found_files() if "/on-mount-" in f]
                        self.assertEqual(sorted({os.path.dirname(f) for f in on_mount} -
                                                set(result.roots())), [])
                        self.assertEqual(len(on_mount), len(set(map(os.path.basename, on_mount))))
                        others = set(result.found_files()) - set(on_mount)
                        self.assertEqual(sorted(others - self.allowed)[:5], [])

    def run_inside(self, pid, confine):
        """Runs the tool on the fixture as its root, in the mount namespace of process pid, under
        confine's conditions (see linux_harness.run) when given."""
        launcher = []
        if confine is not None:
            launcher = ["/proc/self/fd/6", *confine_arguments(confine), "--"]
        command = ["nsenter", "--mount=/proc/%d/ns/mnt" % pid, "chroot", self.fixture, *launcher,
                   "/proc/self/fd/5", ""]
        result = Run(subprocess.run(["bash", "-c", '"$@" 5<"$TROVIK_BIN" 6<"$TROVIK_CONFINE"',
                                     "bash", *command],
                                    capture_output=True, timeout=30, env=environment()))
        check_confined(confine, result)
        return result


class HiddenMountTest(FixtureCase):
    def test_a_mount_hidden_under_another_is_no_boundary_and_no_root(self):
        # proc on /a/b, then a tmpfs over /a whose own b holds a file; likewise a tmpfs on /c/d
        # covered by a tmpfs on /c. Only what a path reaches counts.
        result = run(self.fixture, r"\.txt$", mounts=[
            ("--proc", "/a/b"), ("--tmpfs", "/a"), ("--dir", "/a/b"),
            ("--symlink", "x", "/a/b/under-proc.txt"),
            ("--tmpfs", "/c/d"), ("--symlink", "x", "/c/d/hidden.txt"), ("--tmpfs", "/c"),
            ("--dir", "/c/d"), ("--symlink", "x", "/c/d/seen.txt")])
        self.assertEqual(result.status, 0)
        self.assertEqual(result.found_files(), ["/a/b/under-proc.txt", "/c/d/seen.txt"])
        self.assertEqual(result.summary(), (2, 0))
        roots = [t for t in result.texts() if t.startswith("Detected root directory")]
        self.assertEqual(roots, ["Detected root directory '/'", "Detected root directory '/a'",
                                 "Detected root directory '/c'"])

    def test_a_visible_mount_below_a_root_is_still_left_to_its_own_walk(self):
        self.file("top.txt")
        result = run(self.fixture, r"\.txt$", confine=dict(fail=WITHOUT_OPENAT2), mounts=[
            ("--tmpfs", "/m"), ("--symlink", "x", "/m/on-m.txt")])
        self.assertEqual(result.found_files(), ["/m/on-m.txt", "/top.txt"])
        self.assertEqual(result.summary(), (2, 0))


class UntypedEntryTest(FuseCase):
    def setUp(self):
        super().setUp()
        self.mount = self.mount_fuse(self.fuse_helper("untyped_fs"), None)

    def test_an_entry_of_unknown_kind_fails_alone_and_is_never_a_file(self):
        # Every entry comes with d_type unknown; "broken" is a folder that cannot be looked up.
        # It is taken for a folder whose listing fails, counted twice and named by itself; its
        # siblings are walked as usual.
        self.directory("f")
        result = run(self.fixture, "", mounts=[("--bind", self.mount, "/f")])
        self.assertEqual(result.status, 0)
        self.assertEqual(result.found_files(), ["/f/plain.txt", "/f/sub/deep.txt"])
        self.assertEqual(result.summary(), (2, 2))
        # The live log may drop some of them; none that is written names another folder.
        failed = {t for t in result.texts("ERROR") if t.startswith("ProcessDirectory:")}
        self.assertLessEqual(failed, {"ProcessDirectory: ERR_NO_ACCESS /f/broken"})

    def test_entries_of_unknown_kind_that_can_be_looked_up_are_sorted_by_it(self):
        self.directory("f")
        result = run(self.fixture, "", mounts=[("--bind", os.path.join(self.mount, "sub"), "/f")])
        self.assertEqual(result.found_files(), ["/f/deep.txt"])
        self.assertEqual(result.summary(), (1, 0))


class NetworkDriveTest(FuseCase):
    def test_a_network_file_system_is_walked_only_with_the_switch(self):
        # One FUSE file system twice, typed fuse.sshfs (a network kind) and fuse.untyped (a
        # local one), each holding one file.
        server = self.fuse_helper("untyped_fs")
        mounts = []
        for subtype in ["sshfs", "untyped"]:
            self.directory(subtype)
            mounts.append(("--bind", os.path.join(self.mount_fuse(server, None, subtype), "sub"),
                           "/" + subtype))
        for args, walked in [((), ["/untyped"]), (("-n",), ["/sshfs", "/untyped"]),
                             (("--NETWORK",), ["/sshfs", "/untyped"])]:
            with self.subTest(args=args):
                result = run(self.fixture, "", *args, mounts=mounts)
                self.assertEqual(result.roots(), ["/"] + walked)
                self.assertEqual(result.found_files(), [w + "/deep.txt" for w in walked])
                self.assertEqual(result.summary(), (len(walked), 0))


if __name__ == "__main__":
    unittest.main()
