// What the X server of the private display knows of a program's windows
// (kept apart: Xlib's macros clash with GoogleTest's names).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tvf::test {

// The WM_CLASS parts (instance, class) of the mapped top-level windows of the
// process `pid` on $DISPLAY.
std::vector<std::pair<std::string, std::string>> windowClassesOf(pid_t pid);

}  // namespace tvf::test
