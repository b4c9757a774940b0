// Standard output, as the logger and the usage text use it.
#pragma once

#include <cstdint>

#include "platform/native.h"

namespace trovik::platform::console {

// Sets the foreground colour (Windows console attribute bits: blue 1, green 2, red 4,
// intensity 8) of what is written next, where standard output is a console or terminal; does
// nothing otherwise. Throws SystemError where the console's attributes cannot be read for a
// reason other than there being no console.
void SetForegroundColor(std::uint8_t color);

// Writes text to standard output, encoded for it, before returning (nothing is held back).
// The first call decides whether standard output is usable at all; if not, this and every
// later write are discarded silently. A reader that has closed the pipe counts as success.
// Throws SystemError on any other write failure. Callers serialise writes themselves.
void Write(NativeView text);

}  // namespace trovik::platform::console
