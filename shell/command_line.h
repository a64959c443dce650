// The program's command line: which shell runs, the web shell's address, and
// the files and links to open. Read before anything else starts, so that
// `--help`, `--version` and a mistake never load GTK or open a window.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/web/web_auth.h"

namespace tvf {

struct CommandLine {
    enum class Action { run, help, version, setWebPassword, refuse };
    Action action = Action::run;
    bool headless = false;
    bool web = false;
    std::optional<web::ListenAddress> webAddress;  // none: the saved port
    std::vector<std::string> handedOver;           // files and links to open
    std::string error;                             // why it was refused
};

// Reads the arguments after the program's name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// What `--help` prints: every option, one a line.
std::string commandLineHelp();

// Exit status of a refused command line (and of a web shell that can't start).
inline constexpr int kExitUsage = 2;

}  // namespace tvf
