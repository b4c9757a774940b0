// The one way the Windows layer includes <windows.h>: lean, and without the min/max macros that
// break std::min and std::numeric_limits<>::max. CMake defines both already; this keeps a file
// compiled by other means from pulling in the full header.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>
