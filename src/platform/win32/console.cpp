// Standard output on Windows: WriteFile of text encoded for the console's output code page,
// whether the handle is a console, a file or a pipe; colours by console attribute; Ctrl+C and
// Ctrl+Break seen by a console control handler that lets the default one end the process.
#include "platform/console.h"

#include <string>

#include "platform/system_error.h"
#include "platform/win32/utf8.h"
#include "platform/win32/windows.h"

namespace trovik::platform {

namespace win32 {

namespace {

// The code point at text[i], with i moved past a surrogate pair; U+FFFD for a lone surrogate.
char32_t NextCodePoint(std::wstring_view text, std::size_t& i) {
  char32_t c = static_cast<char16_t>(text[i]);
  if (c < 0xD800 || c > 0xDFFF) return c;
  if (c <= 0xDBFF && i + 1 < text.size()) {
    char32_t low = static_cast<char16_t>(text[i + 1]);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      ++i;
      return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return 0xFFFD;
}

void AppendCodePoint(char32_t c, std::string& out) {
  auto byte = [&out](char32_t value) { out.push_back(static_cast<char>(value)); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | (c >> 6));
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    byte(0xE0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else {
    byte(0xF0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3F));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
}

}  // namespace

void AppendUtf8(std::wstring_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) AppendCodePoint(NextCodePoint(text, i), out);
}

}  // namespace win32

namespace console {

namespace {

constexpr UINT kUtf8CodePage = 65001;

// Decided at the first write and kept for the life of the process; callers serialise.
struct Output {
  bool decided = false;
  HANDLE handle = nullptr;  // null: every write is discarded
  UINT codePage = 0;
  bool console = false;  // a console handle, not a file or a pipe
};
Output output;

// The attributes read at the first colour change, before it; callers serialise.
struct Starting {
  bool known = false;
  WORD attributes = 0;
};
Starting starting;

void (*onInterrupt)() = nullptr;  // set before the handler is installed

BOOL WINAPI ControlHandler(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) onInterrupt();
  // Not handled: the next handler, the default one, ends the process as without this one.
  return FALSE;
}

bool IsDiskFull(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

Output& Decide() {
  if (!output.decided) {
    output.decided = true;
    HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    // A full disk refuses even the empty write, yet the handle is there: that failure belongs
    // to the writes, which report it, rather than silencing the run as if there were no output.
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
        (WriteFile(handle, "", 0, &written, nullptr) || IsDiskFull(GetLastError()))) {
      output.handle = handle;
      // 0 when there is no console: as a code page, 0 is the ANSI one.
      output.codePage = GetConsoleOutputCP();
      DWORD mode = 0;
      output.console = GetConsoleMode(handle, &mode) != 0;
    }
  }
  return output;
}

std::string Encode(NativeView text, UINT codePage) {
  std::string bytes;
  if (text.empty()) return bytes;
  if (codePage == kUtf8CodePage) {
    win32::AppendUtf8(text, bytes);
    return bytes;
  }
  int length = static_cast<int>(text.size());
  int size = WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) throw SystemError(GetLastError(), "cannot encode for the console's code page");
  bytes.resize(static_cast<std::size_t>(size));
  WideCharToMultiByte(codePage, 0, text.data(), length, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

bool ReaderHasGone(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

}  // namespace

void SetForegroundColor(std::uint8_t color) {
  if (GetStdHandle(STD_OUTPUT_HANDLE) == INVALID_HANDLE_VALUE) return;
  // Standard output may be redirected while standard error or input is still the console.
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) &&
      !GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) &&
      !GetConsoleScreenBufferInfo(GetStdHandle(STD_INPUT_HANDLE), &info)) {
    DWORD error = GetLastError();
    if (error == ERROR_INVALID_HANDLE) return;  // no console at all
    throw SystemError(error, "cannot read the console's attributes");
  }
  if (!starting.known) starting = {true, info.wAttributes};
  // The console's background would hide this foreground (bright white on a black-on-white
  // console): the console's own starting foreground shows the text instead.
  if (color == ((info.wAttributes >> 4) & 0x0F)) color = starting.attributes & 0x0F;
  WORD attributes = static_cast<WORD>((info.wAttributes & 0xFFF0) | color);
  // Fails on a redirected standard output, which then gets no colour: that is intended.
  SetConsoleTextAttribute(GetStdHandle(STD_OUTPUT_HANDLE), attributes);
}

void ResetForegroundColor() {
  constexpr std::uint8_t kBrightWhite = 15;
  SetForegroundColor(kBrightWhite);
}

void RestoreStartingColors() {
  HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!starting.known || handle == INVALID_HANDLE_VALUE) return;
  // Fails, as every colour change did, where standard output is not the console.
  SetConsoleTextAttribute(handle, starting.attributes);
}

void OnInterrupt(void (*interrupted)()) {
  onInterrupt = interrupted;
  SetConsoleCtrlHandler(ControlHandler, TRUE);
}

void Write(NativeView text) {
  Output& out = Decide();
  if (out.handle == nullptr) return;
  std::string bytes = Encode(text, out.codePage);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    constexpr std::size_t kMaxChunk = 1u << 30;
    DWORD chunk = static_cast<DWORD>(left < kMaxChunk ? left : kMaxChunk);
    DWORD written = 0;
    if (!WriteFile(out.handle, data, chunk, &written, nullptr)) {
      DWORD error = GetLastError();
      if (ReaderHasGone(error)) return;  // the line is lost, not failed
      throw SystemError(error, "cannot write to standard output");
    }
    // A success that takes nothing would loop for ever.
    if (written == 0) throw SystemError(ERROR_WRITE_FAULT, "standard output takes no bytes");
    data += written;
    left -= written;
  }
}

bool IsTerminal() { return Decide().console; }

void AppendForTerminal(NativeView text, NativeString& out) {
  for (wchar_t unit : text) {
    // Every code point that HiddenOnTerminal names is one unit; surrogates never qualify.
    out.push_back(HiddenOnTerminal(static_cast<char16_t>(unit)) ? L'?' : unit);
  }
}

}  // namespace console

}  // namespace trovik::platform
