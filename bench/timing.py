"""Times one run of a command by a blocking wait on its end, for the bench scripts.

subprocess.run(..., timeout=...) waits by polling, with sleeps that grow to 50 ms, so a run's
time came out rounded up to the next poll (`sleep 0.07` measured 0.115 s). Here the clock is
read just before the spawn and again when a blocking waitid() returns on the child's exit; the
timeout has a timer thread of its own, which kills the child's process group, so nothing on the
timing path sleeps or polls.

    seconds = timing.run(["sh", "-c", command], timeout=600).seconds
"""
import collections
import os
import signal
import subprocess
import threading
import time

Run = collections.namedtuple("Run", "seconds returncode stdout")


def run(argv, timeout=None, check=True, capture=False, **popen_args):
    """Runs argv to its end, stdin and stdout on /dev/null unless given (capture=True: stdout
    read into Run.stdout). Returns Run(seconds, returncode, stdout). The child leads a process
    group of its own; at the timeout the whole group is killed and TimeoutExpired raised, so a
    hung drive cannot hang the caller. With check, a status other than 0 raises
    CalledProcessError."""
    popen_args.setdefault("stdin", subprocess.DEVNULL)
    popen_args.setdefault("stdout", subprocess.DEVNULL)
    if capture:
        popen_args["stdout"] = subprocess.PIPE
    lock = threading.Lock()
    state = {"ended": False, "killed": False}
    start = time.perf_counter()
    child = subprocess.Popen(argv, process_group=0, **popen_args)

    def kill():
        with lock:  # never once the child is reaped: its number could belong to another by then
            if not state["ended"]:
                state["killed"] = True
                os.killpg(child.pid, signal.SIGKILL)

    timer = threading.Timer(timeout, kill) if timeout is not None else None
    out = None
    seen_end = False
    try:
        if timer:
            timer.start()
        if capture:
            out = child.stdout.read()
        # WNOWAIT leaves the child a zombie, which holds its number and group until the timer
        # is out of the way; the time is read as soon as the exit is seen.
        os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
        seconds = time.perf_counter() - start
        seen_end = True
    finally:
        if timer:
            timer.cancel()
        with lock:
            if not seen_end and not state["killed"]:
                os.killpg(child.pid, signal.SIGKILL)  # interrupted: the command goes too
            state["ended"] = True
        if capture:
            child.stdout.close()
        child.wait()
    if state["killed"]:
        raise subprocess.TimeoutExpired(argv, timeout, output=out)
    if check and child.returncode != 0:
        raise subprocess.CalledProcessError(child.returncode, argv, output=out)
    return Run(seconds, child.returncode, out)
