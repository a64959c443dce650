// Where the program's executables are.
#pragma once

#include <string>
#include <string_view>

namespace tvf::integration {

// The absolute path of the running executable; "" when it cannot be read.
std::string selfExecutablePath();

// The executable `name` in the same folder as `executablePath`.
std::string siblingExecutable(std::string_view executablePath, std::string_view name);

// $XDG_CONFIG_HOME, else ~/.config; $XDG_DATA_HOME, else ~/.local/share.
// Read from the environment on every call.
std::string xdgConfigHome();
std::string xdgDataHome();

}  // namespace tvf::integration
