// Standard output, as the logger and the usage text use it.
#pragma once

#include <cstdint>

#include "platform/native.h"

namespace trovik::platform::console {

// Sets the foreground colour (Windows console attribute bits: blue 1, green 2, red 4,
// intensity 8) of what is written next, where standard output is a console or terminal; does
// nothing otherwise. On Windows a colour equal to the console's background, which would hide
// the text, is replaced by the foreground the console had before the first change. Throws
// SystemError where the console's attributes cannot be read for a reason other than there being no
// console.
void SetForegroundColor(std::uint8_t color);

// Ends a coloured line, under the same conditions: on Windows the fixed colour 15 (bright
// white), which every line leaves behind whatever the console showed before it (on a bright
// white background, the console's starting foreground, as SetForegroundColor replaces any
// colour the background hides); on a terminal, the terminal's own default.
void ResetForegroundColor();

// Gives the console back as the process found it, for the end of the run: on Windows the
// attributes it had before the first colour change (a black-on-white console must not be left
// white on white); on a terminal nothing, as every line already ends with its default. Does
// nothing where no colour was ever changed. Callers serialise it with the colour changes.
void RestoreStartingColors();

// Has Ctrl+C and Ctrl+Break on a Windows console run interrupted first (the logger's, which
// gives the console back as the run found it), on the thread that the console starts for the
// key; when it returns, the process ends as those keys end a program without a handler of its
// own (at once, with the default handler's status). On POSIX, where standard output is a
// terminal, SIGINT, SIGTERM and SIGHUP (unless ignored) do the same on a thread of this
// function's, and the process then ends by the signal it got; a second signal ends it at once.
// Elsewhere nothing is installed. Call once, before the threads of the walk start.
void OnInterrupt(void (*interrupted)());

// Writes text to standard output, encoded for it, before returning (nothing is held back).
// The first call decides whether standard output is usable at all; if not, this and every
// later write are discarded silently. A reader that has closed the pipe counts as success.
// Throws SystemError on any other write failure. Callers serialise writes themselves.
// The text is written as it is given: showing values safely on a terminal is the caller's part
// (AppendForTerminal).
void Write(NativeView text);

// Whether standard output is a terminal (on Windows: a console handle). Decided together with
// the usability of standard output, by this call or the first Write, whichever comes first, and
// kept for the life of the process. Callers serialise it with Write.
bool IsTerminal();

// Whether a terminal must be shown c as '?': every control character but TAB (C0 with CR and LF,
// DEL, C1), the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069) and the line and paragraph separators (U+2028, U+2029). A name holding one of them
// could otherwise drive the terminal, start a line that looks like the tool's own, or show its
// characters in another order than they are stored.
constexpr bool HiddenOnTerminal(char32_t c) {
  return (c < 0x20 && c != U'\t') || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E ||
         c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Appends text to out as a terminal is shown a value (a name, a path, an argument): each
// character that HiddenOnTerminal names becomes one '?'. On POSIX, where names are bytes, so
// does each byte that is not part of a valid UTF-8 sequence (a terminal may take 0x80 to 0x9F
// for a C1 control, 0x9B starts a control sequence, and it drops most other stray bytes, which
// makes caf\xE9 look like caf). On Windows a lone surrogate stays as it is (the encoding deals
// with it). Everything else is appended unchanged. Safe from any thread.
void AppendForTerminal(NativeView text, NativeString& out);

}  // namespace trovik::platform::console
