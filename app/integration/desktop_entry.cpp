#include "app/integration/desktop_entry.h"

namespace tvf::integration {

const std::vector<std::string>& acceptedTorrentExtensions() {
    // The build's list, comma-separated.
    static const std::vector<std::string> extensions = [] {
        std::vector<std::string> list;
        std::string_view all = TVF_ACCEPTED_EXTENSIONS;
        while (!all.empty()) {
            auto comma = all.find(',');
            std::string_view one = all.substr(0, comma);
            if (!one.empty()) list.emplace_back(one);
            if (comma == std::string_view::npos) break;
            all.remove_prefix(comma + 1);
        }
        return list;
    }();
    return extensions;
}

std::string desktopExecArgument(std::string_view path) {
    // First the Exec quoting: inside double quotes `"`, `` ` ``, `$` and `\`
    // take a backslash, and "%" is doubled so it is no field code. Then the
    // key file's own escaping doubles every backslash.
    std::string arg = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') arg += "\\\\";
        if (c == '\\') {
            arg += "\\\\";
        } else if (c == '%') {
            arg += "%%";
        } else if (c == '\n' || c == '\r' || c == '\t') {
            arg += ' ';  // no line breaks or tabs in a key file value
        } else {
            arg += c;
        }
    }
    arg += '"';
    return arg;
}

std::string appDesktopEntryText(std::string_view execPath) {
    std::string mime = std::string(kTorrentMimeType) + ";" + kMagnetSchemeMimeType + ";";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=TovinFenn\n"
           "GenericName=BitTorrent Client\n"
           "Comment=Download and share files over BitTorrent\n"
           "Exec=" +
           desktopExecArgument(execPath) +
           " %U\n"
           "Icon=com.halvorn.TovinFenn\n"
           "Terminal=false\n"
           "Categories=Network;FileTransfer;P2P;\n"
           "MimeType=" +
           mime +
           "\n"
           "StartupWMClass=com.halvorn.TovinFenn\n";
}

std::string helperAutostartEntryText(std::string_view helperPath) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=TovinFenn Helper\n"
           "Comment=Starts TovinFenn at login\n"
           "Exec=" +
           desktopExecArgument(helperPath) +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace tvf::integration
