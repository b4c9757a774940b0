"""Reading the tool's output, the same on both builds: stamped log lines and the usage text."""
import os
import re
from pathlib import Path

LINE = re.compile(r"^(?:\d+\.)?\d\d:\d\d:\d\d(?:\.\d{7})? \[(TRACE|INFO|WARN|ERROR)\] (.*)$", re.S)

# Without the line end, which is the build's own (CR LF on Windows, LF on Linux). The one copy
# lives in tests/usage.txt, which the unit tests read too; the file's own final LF is not part of
# the text.
USAGE = (Path(__file__).resolve().parent.parent / "usage.txt").read_text(encoding="ascii")
USAGE = USAGE.removesuffix("\n")


class LogOutput:
    """The records of one run (log lines, or the usage text) and what they say."""

    def __init__(self, records):
        self.records = records

    def messages(self, level=None):
        """(level, message) of every stamped record, in order."""
        found = []
        for record in self.records:
            m = LINE.match(record)
            if m and (level is None or m.group(1) == level):
                found.append((m.group(1), m.group(2)))
        return found

    def texts(self, level=None):
        return [message for _, message in self.messages(level)]

    def found_files(self):
        prefix = "Found file '"
        return sorted(m[len(prefix):-1] for m in self.texts("INFO") if m.startswith(prefix))

    def roots(self):
        prefix = "Detected root directory '"
        return [m[len(prefix):-1] for m in self.texts("INFO") if m.startswith(prefix)]

    def summary(self):
        """(files processed, errors) from the summary lines."""
        processed = errors = None
        for message in self.texts():
            m = re.fullmatch(r"Processed '(\d+)' files", message)
            if m:
                processed = int(m.group(1))
            m = re.fullmatch(r"Encountered '(\d+)' errors!", message)
            if m:
                errors = int(m.group(1))
        return processed, errors


def read_until_closed(fd):
    """Everything a pty's leader end gives until its follower side is closed (EIO or EOF)."""
    output = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
    return output
