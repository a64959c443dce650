/*
 * Locates the shell's page and images either in an installed data directory next to the running
 * program or under TVF_SOURCE_DIR. Every public function checks the installed directory first, and
 * it is worked out only once per process. imagePath adds name checks and a file lookup on top of
 * imagesDirectory.
 */
#include "shell/gtk/resources.h"

#include <gio/gio.h>

#include <filesystem>

#include "app/integration/process_paths.h"

namespace tvf::gtk {
namespace {

namespace fs = std::filesystem;

// <prefix>/share/tovinfenn when the program runs from <prefix>/bin and the
// page was installed there; empty otherwise.
const std::string& installedDataDirectory() {
    // The lambda runs on the first call only, so later changes on disk are not seen. For example,
    // /opt/x/bin/prog gives /opt/x/<TVF_INSTALL_DATADIR>/tovinfenn.
    static const std::string dir = [] {
        std::string exe = integration::selfExecutablePath();
        if (exe.empty()) return std::string();
        fs::path data =
            fs::path(exe).parent_path().parent_path() / TVF_INSTALL_DATADIR / "tovinfenn";
        // The error_code overload keeps exists from throwing; an error counts as not installed.
        std::error_code ec;
        return fs::exists(data / "ui" / "main.html", ec) ? data.string() : std::string();
    }();
    return dir;
}

}  // namespace

std::string pageFilePath() {
    const auto& installed = installedDataDirectory();
    if (!installed.empty()) return installed + "/ui/main.html";
    return std::string(TVF_SOURCE_DIR) + "/ui/main.html";
}

std::string pageUri() {
    // g_filename_to_uri returns null for a path it cannot convert, such as a relative one; that
    // gives an empty string here.
    gchar* uri = g_filename_to_uri(pageFilePath().c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

std::string imagesDirectory() {
    const auto& installed = installedDataDirectory();
    if (!installed.empty()) return installed + "/images";
    return std::string(TVF_SOURCE_DIR) + "/shell/data/images";
}

std::optional<std::string> imagePath(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || name.find("..") != std::string::npos) {
        return std::nullopt;
    }
    // ".svg" is tried before ".png", so when both files exist the SVG wins.
    for (const char* ext : {".svg", ".png"}) {
        fs::path p = fs::path(imagesDirectory()) / (name + ext);
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) return p.string();
    }
    return std::nullopt;
}

}  // namespace tvf::gtk
