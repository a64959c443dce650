/*
 * Turns the program's arguments into a CommandLine in one left-to-right pass: files and links are
 * collected, options set fields, and --help, --version or an error end the pass at once. --web may
 * take the following argument as its address, judged by the file and link tests above;
 * --set-web-password is checked against the rest only after the whole list is read.
 */
#include "shell/command_line.h"

#include <sys/stat.h>

#include <cctype>

namespace tvf {
namespace {

bool endsWithTorrent(const std::string& arg) {
    static const std::string ext = ".torrent";
    // Case-insensitive suffix test: "Show.TORRENT" matches, "x.torrents" and ".torren" do not.
    if (arg.size() < ext.size()) return false;
    for (size_t i = 0; i < ext.size(); ++i) {
        char c = static_cast<char>(
            std::tolower(static_cast<unsigned char>(arg[arg.size() - ext.size() + i])));
        if (c != ext[i]) return false;
    }
    return true;
}

// A link the program opens ("magnet:?...", "https://...", "file:///...").
bool isLink(const std::string& arg) {
    return arg.find("://") != std::string::npos || arg.rfind("magnet:", 0) == 0 ||
           arg.rfind("file:", 0) == 0;
}

bool pathExists(const std::string& arg) {
    struct stat st;
    // True for anything stat reaches, folders included.
    return ::stat(arg.c_str(), &st) == 0;
}

// An argument taken as a file or link keeps its text; one beginning with '-'
// (given after "--") becomes "./-..." so that no later reader takes it for an
// option.
std::string asFileOrLink(const std::string& arg) {
    // A lone "-" stays as it is; "-x" becomes "./-x".
    return arg.size() > 1 && arg[0] == '-' ? "./" + arg : arg;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    // Marks the refusal and returns a copy, so each error site returns it directly.
    auto refuse = [&line](std::string why) {
        line.action = CommandLine::Action::refuse;
        line.error = std::move(why);
        return line;
    };
    bool setWebPassword = false;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Before "--", an empty argument or a lone "-" is handed over too.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            line.handedOver.push_back(asFileOrLink(arg));
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            // Help and version return at once, so a bad option after them is never seen.
            line.action = CommandLine::Action::help;
            return line;
        } else if (arg == "--version") {
            line.action = CommandLine::Action::version;
            return line;
        } else if (arg == "--headless") {
            line.headless = true;
        } else if (arg == "--set-web-password") {
            setWebPassword = true;
        } else if (arg == "--web" || arg.rfind("--web=", 0) == 0) {
            line.headless = line.web = true;
            std::optional<std::string> text;
            if (arg != "--web") {
                text = arg.substr(6);
            } else if (i + 1 < args.size()) {
                // The address is optional: the next argument is the address
                // unless it is an option, a link, a .torrent file or an
                // existing file.
                const std::string& next = args[i + 1];
                bool address = web::parseListenAddress(next).has_value();
                bool fileOrLink = next.empty() || next[0] == '-' || isLink(next) ||
                                  endsWithTorrent(next) || pathExists(next);
                // In "--web show.torrent" the file stays to be opened and the saved port is used;
                // an argument that is neither a valid address nor a file or link is taken here and
                // refused below.
                if (address || !fileOrLink) text = args[++i];
            }
            if (text) {
                line.webAddress = web::parseListenAddress(*text);
                if (!line.webAddress) {
                    return refuse(
                        "--web takes [ADDRESS:]PORT (a port from 1 to 65535, an IPv6 "
                        "address in brackets), not \"" +
                        *text + "\"");
                }
            }
        } else {
            // Such as "-x" or "--webx".
            return refuse("unknown option " + arg);
        }
    }
    if (setWebPassword) {
        // After the loop, so the order of the arguments does not matter.
        if (line.web || line.headless || !line.handedOver.empty()) {
            return refuse("--set-web-password takes no other option, file or link");
        }
        line.action = CommandLine::Action::setWebPassword;
    }
    return line;
}

std::string commandLineHelp() {
    return "Usage: tovinfenn [OPTION...] [FILE|LINK...]\n"
           "Download and share files over BitTorrent. FILE is a .torrent file; LINK a magnet\n"
           "link or an http or https link to a .torrent file. They are opened by the running\n"
           "program when there is one.\n"
           "\n"
           "Options:\n"
           "  --headless            run without a window, driven by JSON lines on standard\n"
           "                        input and output\n"
           "  --web [ADDRESS:]PORT  serve the interface to web browsers on PORT (on 127.0.0.1\n"
           "                        unless ADDRESS is given; an IPv6 address in brackets);\n"
           "                        without an address, the saved port or 8095\n"
           "  --set-web-password    set the password of the web interface (asked on the\n"
           "                        terminal)\n"
           "  --version             print the version and exit\n"
           "  -h, --help            print this help and exit\n"
           "  --                    what follows is files and links, even when it begins\n"
           "                        with '-'\n"
           "\n"
           "Exit status: 0 when all went well, 2 for a mistake on the command line or a web\n"
           "interface that can't start, 3 when the program already runs for this user, 1 for\n"
           "any other failure.\n";
}

}  // namespace tvf
