// Standard output on POSIX: bytes as they are, colours as ANSI sequences on a terminal only.
#include "platform/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/system_error.h"

namespace trovik::platform::console {

namespace {

enum class Output { Unknown, Discard, Plain, Terminal };

Output output = Output::Unknown;  // decided at the first write; callers serialise

Output Decide() {
  if (output == Output::Unknown) {
    // A descriptor that cannot be written at all (opened for reading only, say) means there is
    // no output; any other error (a full disk) belongs to the writes and is reported by them.
    if (write(STDOUT_FILENO, "", 0) < 0 && (errno == EBADF || errno == EINVAL)) {
      output = Output::Discard;
    } else {
      output = isatty(STDOUT_FILENO) ? Output::Terminal : Output::Plain;
    }
  }
  return output;
}

void WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = write(STDOUT_FILENO, data, size);
    if (written >= 0) {
      data += written;
      size -= static_cast<std::size_t>(written);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{STDOUT_FILENO, POLLOUT, 0};
      poll(&ready, 1, -1);
      continue;
    }
    if (errno == EPIPE) return;  // the reader went away: the line is lost, not failed
    throw SystemError(static_cast<std::uint32_t>(errno), "write to standard output");
  }
}

// On a terminal a name must not be able to drive it: control characters other than LF and TAB,
// C0, DEL and C1 (UTF-8 C2 80 to C2 9F) alike, are shown as '?'.
std::string ForTerminal(NativeView text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      shown.push_back('?');
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      shown.push_back('?');
      ++i;
    } else {
      shown.push_back(static_cast<char>(c));
    }
  }
  return shown;
}

}  // namespace

void SetForegroundColor(std::uint8_t color) {
  if (Decide() != Output::Terminal) return;
  // 15 is the colour after every line: back to the terminal's own default.
  if (color == 15) {
    WriteAll("\x1b[0m", 4);
    return;
  }
  int ansi = ((color & 4) ? 1 : 0) | ((color & 2) ? 2 : 0) | ((color & 1) ? 4 : 0);
  std::string sequence = "\x1b[" + std::to_string(((color & 8) ? 90 : 30) + ansi) + "m";
  WriteAll(sequence.data(), sequence.size());
}

void Write(NativeView text) {
  switch (Decide()) {
    case Output::Terminal: {
      std::string shown = ForTerminal(text);
      WriteAll(shown.data(), shown.size());
      return;
    }
    case Output::Plain:
      WriteAll(text.data(), text.size());
      return;
    default:
      return;
  }
}

}  // namespace trovik::platform::console
