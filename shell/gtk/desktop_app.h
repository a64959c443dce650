// The desktop program: a GtkApplication "com.halvorn.TovinFenn" around the
// core and the GTK shell. A second start hands its files and magnet links to
// the running instance, which comes to the front, and ends with status 0.
#pragma once

#include <string>
#include <vector>

namespace tvf::gtk {

inline constexpr const char* kApplicationId = "com.halvorn.TovinFenn";

// Runs the program; `args` are the files and links given on the command line
// (raw, as the user typed them). Returns the exit status.
int runDesktopApplication(const char* programName, const std::vector<std::string>& args);

// What a command-line argument stands for, read raw: a link (magnet:, http:,
// ...) kept as typed, or a file path (file: URIs and paths relative to `cwd`
// made absolute).
struct HandedOver {
    std::vector<std::string> files;
    std::vector<std::string> links;
};
HandedOver readHandedOver(const std::vector<std::string>& args, const std::string& cwd);

// GIO makes "magnet:///?xt=..." of "magnet:?xt=..." when it turns the link
// into a file; this gives the link back.
std::string repairedMagnetUri(const std::string& uri);

}  // namespace tvf::gtk
