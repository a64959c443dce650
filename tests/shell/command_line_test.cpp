// The command line: every option, the web shell's address, files and links,
// and what is refused (with the reason) before anything starts.
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"

namespace tvf {
namespace {

using Action = CommandLine::Action;

TEST(CommandLine, ReadsOptionsFilesAndLinks) {
    test::TempDir dir;
    // The same text without an existing file is refused as a bad address, so these cases show that
    // an existing file wins over reading the text as an address.
    std::string existing = dir / "0.0.0.0";  // a file whose name looks like an address
    std::ofstream(existing) << "x";
    struct Case {
        std::vector<std::string> args;
        Action action;
        bool headless, web;
        std::string host;  // web address, "" for none
        int port;
        std::vector<std::string> handedOver;
        std::string error;  // part of the reason, when refused
    };
    // A magnet link with a 40-character hash, which is taken as a link both on its own and right
    // after "--web".
    const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'a');
    // "-h" followed by an unknown option still gives help rather than a refusal. After "--", names
    // get "./" put in front so that they cannot be read as options. A host with no port, port 0,
    // and a port above 65535 are refused. So is an option given a value it does not take, or any
    // file alongside "--set-web-password".
    const Case cases[] = {
        {{}, Action::run, false, false, "", 0, {}, ""},
        {{"a.torrent", magnet}, Action::run, false, false, "", 0, {"a.torrent", magnet}, ""},
        {{"--headless", "a.torrent"}, Action::run, true, false, "", 0, {"a.torrent"}, ""},
        {{"--help"}, Action::help, false, false, "", 0, {}, ""},
        {{"-h", "--bogus"}, Action::help, false, false, "", 0, {}, ""},
        {{"--version"}, Action::version, false, false, "", 0, {}, ""},
        {{"--set-web-password"}, Action::setWebPassword, false, false, "", 0, {}, ""},
        {{"--web"}, Action::run, true, true, "", 0, {}, ""},
        {{"--web", "9000"}, Action::run, true, true, "127.0.0.1", 9000, {}, ""},
        {{"--web", "0.0.0.0:9000", magnet}, Action::run, true, true, "0.0.0.0", 9000, {magnet}, ""},
        {{"--web=[::1]:8100"}, Action::run, true, true, "::1", 8100, {}, ""},
        // The address is optional: a link, a .torrent file, an option or an
        // existing file after --web is opened.
        {{"--web", magnet}, Action::run, true, true, "", 0, {magnet}, ""},
        {{"--web", "x.TORRENT"}, Action::run, true, true, "", 0, {"x.TORRENT"}, ""},
        {{"--web", "--headless"}, Action::run, true, true, "", 0, {}, ""},
        {{"--web", existing}, Action::run, true, true, "", 0, {existing}, ""},
        // After "--" everything is a file, kept from being read as an option.
        {{"--", "-x.torrent", "--help"},
         Action::run,
         false,
         false,
         "",
         0,
         {"./-x.torrent", "./--help"},
         ""},
        {{"--web", "0.0.0.0"}, Action::refuse, true, true, "", 0, {}, "\"0.0.0.0\""},
        {{"--web", "localhost:0"}, Action::refuse, true, true, "", 0, {}, "[ADDRESS:]PORT"},
        {{"--web=99999"}, Action::refuse, true, true, "", 0, {}, "\"99999\""},
        {{"--bogus"}, Action::refuse, false, false, "", 0, {}, "unknown option --bogus"},
        {{"-x"}, Action::refuse, false, false, "", 0, {}, "unknown option -x"},
        {{"--headless=1"}, Action::refuse, false, false, "", 0, {}, "unknown option"},
        {{"--set-web-password", "a.torrent"}, Action::refuse, false, false, "", 0, {}, "no other"},
    };
    for (const auto& c : cases) {
        std::string name = ::testing::PrintToString(c.args);
        CommandLine line = parseCommandLine(c.args);
        // The actions are compared as ints so that a failure prints readable numbers.
        ASSERT_EQ(static_cast<int>(line.action), static_cast<int>(c.action)) << name;
        if (c.action == Action::refuse) {
            EXPECT_NE(line.error.find(c.error), std::string::npos) << name << ": " << line.error;
            // For a refused line the other fields carry no promise, so checking stops here.
            continue;
        }
        EXPECT_EQ(line.headless, c.headless) << name;
        EXPECT_EQ(line.web, c.web) << name;
        // An address is present exactly when the case names a host.
        EXPECT_EQ(line.webAddress.has_value(), !c.host.empty()) << name;
        if (line.webAddress) {
            EXPECT_EQ(line.webAddress->host, c.host) << name;
            EXPECT_EQ(line.webAddress->port, c.port) << name;
        }
        EXPECT_EQ(line.handedOver, c.handedOver) << name;
    }
}

// The help text must name every option. The separator is searched with two spaces around it so
// that it cannot match inside another option's text.
TEST(CommandLine, HelpListsEveryOption) {
    std::string help = commandLineHelp();
    for (const char* option : {"--headless", "--web [ADDRESS:]PORT", "--set-web-password",
                               "--version", "-h, --help", "  --  "}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

}  // namespace
}  // namespace tvf
