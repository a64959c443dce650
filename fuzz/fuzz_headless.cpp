#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_targets.h"
#include "shell/headless/headless_shell.h"

namespace tvf::fuzz {

void headlessLine(const uint8_t* data, size_t size) {
    // No delegate: the line is read, checked and answered with an error or
    // ignored, as before the program has started.
    static int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    HeadlessShell shell(nullptr, -1, devNull);
    shell.handleLine(std::string(reinterpret_cast<const char*>(data), size));
}

}  // namespace tvf::fuzz
