#include "app/integration/process_paths.h"

#include <glib.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace tvf::integration {

namespace {

// The login helper links none of the program's libraries, so it reads the
// XDG folders itself (the same rule as DirUtils::xdgDirectory).
std::string homeDir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    return g_get_home_dir();
}

std::string xdgDir(const char* var, const char* fallbackBelowHome) {
    const char* v = std::getenv(var);
    if (v && *v == '/') return v;
    return homeDir() + "/" + fallbackBelowHome;
}

}  // namespace

std::string selfExecutablePath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
}

std::string siblingExecutable(std::string_view executablePath, std::string_view name) {
    auto slash = executablePath.find_last_of('/');
    // The folder keeps its slash ("/tovinfenn" lies in "/").
    std::string path = slash == std::string_view::npos
                           ? std::string("./")
                           : std::string(executablePath.substr(0, slash + 1));
    path.append(name);
    return path;
}

std::string xdgConfigHome() {
    return xdgDir("XDG_CONFIG_HOME", ".config");
}

std::string xdgDataHome() {
    return xdgDir("XDG_DATA_HOME", ".local/share");
}

}  // namespace tvf::integration
