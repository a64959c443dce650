/*
 * Tests the host-fact readers against a temporary folder laid out like /proc and /run, so no real
 * processes are involved. FakeHost writes, for each pid, a cmdline file of NUL-terminated
 * arguments and a status file with a PPid line, and drops named files into run. The tests pass
 * those two roots to readProcessCommandLine, readParentPid and pppTunnelTypeOf. The last test
 * points the system bus variable at a socket that does not exist and expects no NetworkManager
 * facts.
 */
#include "system/network/host_facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace tvf {
namespace {

// A fake /proc and /run: processes with their command lines and parents.
class FakeHost {
  public:
    FakeHost() {
        std::filesystem::create_directories(proc());
        std::filesystem::create_directories(run());
    }
    std::string proc() const { return dir_ / "proc"; }
    std::string run() const { return dir_ / "run"; }

    void process(long pid, long ppid, const std::vector<std::string>& args) {
        std::string d = proc() + "/" + std::to_string(pid);
        std::filesystem::create_directories(d);
        std::string cmdline;
        // Every argument gets a trailing NUL, including the last, so {"a", ""} becomes "a\0\0" and
        // the empty argument stays its own element.
        for (const auto& a : args) cmdline += a + '\0';
        write(d + "/cmdline", cmdline);
        write(d + "/status", "Name:\tx\nState:\tS\nPPid:\t" + std::to_string(ppid) + "\n");
    }
    void runFile(const std::string& name, const std::string& content) {
        write(run() + "/" + name, content);
    }
    static void write(const std::string& path, const std::string& content) {
        // Binary mode writes the NULs and newlines unchanged, and the temporary stream closes at
        // the end of the statement.
        std::ofstream(path, std::ios::binary) << content;
    }

  private:
    test::TempDir dir_;
};

TEST(HostFactsTest, CommandLineAndParent) {
    FakeHost host;
    // The empty second argument checks that two NULs in a row give an empty element and are not
    // merged.
    host.process(42, 7, {"/usr/sbin/pppd", "", "call", "x"});
    EXPECT_EQ(readProcessCommandLine(host.proc(), 42),
              (std::vector<std::string>{"/usr/sbin/pppd", "", "call", "x"}));
    EXPECT_EQ(readParentPid(host.proc(), 42), 7);
    EXPECT_TRUE(readProcessCommandLine(host.proc(), 43).empty());
    EXPECT_EQ(readParentPid(host.proc(), 43), std::nullopt);
    EXPECT_TRUE(readProcessCommandLine(host.proc(), -1).empty());
    // A PPid that is not a number must give nullopt, not 0.
    FakeHost::write(host.proc() + "/42/status", "PPid:\tgarbage\n");
    EXPECT_EQ(readParentPid(host.proc(), 42), std::nullopt);
}

TEST(HostFactsTest, PppTunnelOfInterface) {
    struct Case {
        const char* what;
        const char* ifname;
        std::string expected;
    };
    FakeHost host;
    host.process(50, 1, {"/usr/sbin/xl2tpd", "-D"});
    // pppd 100 has xl2tpd 50 as its parent, and ppp0.pid names it, so ppp0 resolves to L2TP.
    host.process(100, 50, {"/usr/sbin/pppd", "passive", "file", "/etc/ppp/options.l2tpd"});
    host.runFile("ppp0.pid", "100\nppp0\n");
    host.process(200, 1,
                 {"/usr/sbin/pppd", "pty", "pptp vpn.example --nolaunchpppd", "ifname", "ppp3"});
    host.process(300, 1, {"/usr/sbin/pppd", "plugin", "rp-pppoe.so", "eth0", "unit", "5"});
    host.process(400, 1, {"/usr/bin/sleep", "l2tp"});
    host.runFile("ppp6.pid", "400\n");  // stale: the pid now belongs to another program
    host.runFile("ppp7.pid", "not a pid\n");
    // The name "." plus ".pid" makes exactly this file, which holds a valid pppd pid, so "." must
    // be rejected before any pid file is read.
    host.runFile("..pid", "100\n");

    const std::vector<Case> cases = {
        {"pid file, parent xl2tpd", "ppp0", "L2TP"},
        {"ifname option, pptp pty", "ppp3", "PPTP"},
        {"unit option, PPPoE", "ppp5", ""},
        {"stale pid file", "ppp6", ""},
        {"unreadable pid file", "ppp7", ""},
        {"no daemon", "ppp9", ""},
        {"name that is a path", ".", ""},
        {"name that is a path", "../run/ppp0", ""},
        {"empty name", "", ""},
    };
    for (const auto& c : cases) {
        // The case label is printed with any failure.
        EXPECT_EQ(pppTunnelTypeOf(c.ifname, host.proc(), host.run()), c.expected) << c.what;
    }
}

TEST(HostFactsTest, MissingProcAndRunFolders) {
    EXPECT_EQ(pppTunnelTypeOf("ppp0", "/nonexistent/proc", "/nonexistent/run"), "");
}

TEST(HostFactsTest, NoSystemBusMeansNoManagerFacts) {
    test::TempDir dir;
    // The socket path lies in a fresh temporary folder and is never created, so connecting fails.
    test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir / "no-bus");
    EXPECT_TRUE(networkManagerConnectionTypes().empty());
}

}  // namespace
}  // namespace tvf
