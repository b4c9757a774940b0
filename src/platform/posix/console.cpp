// Standard output on POSIX: bytes as they are, colours as ANSI sequences on a terminal only
// (and there only where the environment does not ask for none).
#include "platform/console.h"

#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/system_error.h"

namespace trovik::platform::console {

namespace {

enum class Output { Unknown, Discard, Plain, Terminal };

// Decided at the first write; callers serialise.
Output output = Output::Unknown;
bool colours = false;

// The conventions terminal programs share: NO_COLOR set to anything but the empty text, or a
// terminal that calls itself dumb, asks for no colour sequences.
bool ColoursWanted() {
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor != nullptr && noColor[0] != '\0') return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

Output Decide() {
  if (output == Output::Unknown) {
    // A descriptor that cannot be written at all (opened for reading only, say) means there is
    // no output; any other error (a full disk) belongs to the writes and is reported by them.
    if (write(STDOUT_FILENO, "", 0) < 0 && (errno == EBADF || errno == EINVAL)) {
      output = Output::Discard;
    } else if (isatty(STDOUT_FILENO)) {
      output = Output::Terminal;
      colours = ColoursWanted();
    } else {
      output = Output::Plain;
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

// The length of the valid UTF-8 sequence that starts at text[i] (shortest form, no surrogate,
// at most U+10FFFF), with its code point; 0 where none starts there.
std::size_t Utf8SequenceAt(NativeView text, std::size_t i, char32_t& codePoint) {
  auto unit = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  unsigned char lead = unit(i);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < length || unit(i + 1) < low || unit(i + 1) > high) return 0;
  char32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if (k > 1 && (unit(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (unit(i + k) & 0x3F);
  }
  codePoint = c;
  return length;
}

// The signal that ends the run, handed from its handler to the thread that ends it.
sem_t interruptPosted;
volatile sig_atomic_t interruptSignal = 0;

extern "C" void OnEndingSignal(int signal) {
  if (interruptSignal == 0) interruptSignal = signal;
  // A second one ends the process at once, should the first find the terminal not taking output.
  ::signal(signal, SIG_DFL);
  sem_post(&interruptPosted);
}

}  // namespace

void SetForegroundColor(std::uint8_t color) {
  if (Decide() != Output::Terminal || !colours) return;
  int ansi = ((color & 4) ? 1 : 0) | ((color & 2) ? 2 : 0) | ((color & 1) ? 4 : 0);
  std::string sequence = "\x1b[" + std::to_string(((color & 8) ? 90 : 30) + ansi) + "m";
  WriteAll(sequence.data(), sequence.size());
}

void ResetForegroundColor() {
  if (Decide() == Output::Terminal && colours) WriteAll("\x1b[0m", 4);
}

void RestoreStartingColors() {}

void OnInterrupt(void (*interrupted)()) {
  // Only a terminal keeps a colour that a cut line leaves behind.
  if (!isatty(STDOUT_FILENO) || sem_init(&interruptPosted, 0, 0) != 0) return;
  // What must run (a lock, a write) is not for a signal handler: a thread of its own runs it.
  std::thread([interrupted] {
    while (sem_wait(&interruptPosted) != 0) {
    }
    interrupted();
    // Where the line being written did not end in time, the terminal keeps no colour of it.
    if (output == Output::Terminal && colours && write(STDOUT_FILENO, "\x1b[0m", 4) < 0) {
    }
    int signal = interruptSignal;
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);  // the process ends by its signal, as its parent expects of Ctrl+C
  }).detach();
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current = {};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction handler = {};
    handler.sa_handler = OnEndingSignal;
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    sigaction(signal, &handler, nullptr);
  }
}

void Write(NativeView text) {
  if (Decide() != Output::Discard) WriteAll(text.data(), text.size());
}

bool IsTerminal() { return Decide() == Output::Terminal; }

void AppendForTerminal(NativeView text, NativeString& out) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t length = Utf8SequenceAt(text, i, c);
    if (length == 0) {
      // A terminal would take 0x80-0x9F for C1 controls and drop most others, so that one name
      // looked like another: each stray byte is shown, as '?'.
      out.push_back('?');
      ++i;
      continue;
    }
    if (HiddenOnTerminal(c)) {
      out.push_back('?');
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
}

}  // namespace trovik::platform::console
