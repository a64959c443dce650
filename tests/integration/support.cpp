/*
 * Starts the processes the integration tests need and runs commands to completion. Child spawns a
 * process tied to the test process, with its stdout on a close-on-exec pipe, and reads its first
 * line. PrivateBus uses that line as the bus address and HttpsServer as its port. The destructor
 * sends SIGTERM and reaps the child. HttpsServer first makes a self-signed certificate with
 * openssl through runToEnd, then writes and starts an embedded Python server. waitForFile polls
 * for a file with the same one-minute limit that readLine uses.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "tied_child.h"

namespace tvf::test {

namespace {

// The char pointers point into the strings of argv, so the result is valid only while argv lives
// unchanged; the trailing nullptr ends the array as the spawn call requires.
std::vector<char*> cArgv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Reads one line from `fd`, waiting up to a minute.
std::string readLine(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polling in 200 ms steps lets the deadline be checked even when the child writes nothing;
        // a timeout returns whatever was read so far, possibly "".
        if (poll(&p, 1, 200) <= 0) continue;
        char c;
        // End of file or a read error ends the line early. Reading one byte at a time leaves
        // everything after the first newline in the pipe.
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

// The server binds port 0 so the kernel picks a free port, and prints that port as its first line.
// /feed/ serves files from the feeds folder beside the certificate, with basename stripping any
// folder part of the requested name. /to-http redirects to the plain port given as the third
// argument.
const char* kServerScript = R"PY(
import http.server, socketserver, ssl, sys, threading
cert, key, plain_port = sys.argv[1], sys.argv[2], sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def send(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        p = self.path
        if p.startswith("/files/"):
            self.send(200, ("installer " + p[7:]).encode())
        elif p.startswith("/named/"):
            import urllib.parse
            name = urllib.parse.unquote(p[7:])
            self.send(200, b"named installer",
                      [("Content-Disposition", 'attachment; filename="%s"' % name)])
        elif p.startswith("/feed/"):
            import os
            name = os.path.basename(p[6:])
            try:
                with open(os.path.join(os.path.dirname(cert), "feeds", name), "rb") as f:
                    body = f.read()
            except OSError:
                self.send(404, b"not found")
                return
            self.send(200, body, [("Content-Type", "application/json")])
        elif p.startswith("/stall/"):
            import time
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(600)
        elif p.startswith("/endless/"):
            self.send_response(200)
            self.end_headers()
            block = b"x" * 65536
            try:
                while True:
                    self.wfile.write(block)
            except OSError:
                pass
        elif p == "/to-http":
            self.send(302, b"", [("Location", "http://127.0.0.1:%s/files/x.deb" % plain_port)])
        else:
            self.send(404, b"not found")
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
srv = S(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

}  // namespace

Child::Child(const std::vector<std::string>& argv) {
    int fds[2];
    // If the pipe cannot be made, pid_ stays -1 and firstLine() stays empty.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Tied to this process: a test that dies leaves no bus or server behind.
    pid_ = spawnTiedChild(argv, TiedChildIo{fds[1], {}});
    // The parent's write end is closed so that readLine sees end of file once the child exits or
    // closes its output, instead of waiting out the minute.
    close(fds[1]);
    out_ = fds[0];
    // The constructor blocks until the first line arrives or a minute passes.
    if (pid_ > 0) firstLine_ = readLine(out_);
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waiting reaps the child, so it does not stay behind as a zombie after the test.
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

PrivateBus::PrivateBus()
    : child_(
          {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}) {}

HttpsServer::HttpsServer(const TempDir& dir, int plainPort) {
    namespace fs = std::filesystem;
    // Missing tools leave port_ at 0, so ok() is false and the fixture skips.
    if (!fs::exists("/usr/bin/python3") || !fs::exists("/usr/bin/openssl")) return;
    caFile_ = dir / "cert.pem";
    std::string key = dir / "key.pem";
    int rc = runToEnd({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                       "-keyout", key, "-out", caFile_, "-days", "1", "-subj", "/CN=127.0.0.1",
                       "-addext", "subjectAltName=IP:127.0.0.1"},
                      {});
    if (rc != 0) return;
    std::string script = dir / "server.py";
    std::ofstream(script) << kServerScript;
    // Redirect targets use a port nothing listens on unless the test opens it.
    child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", script, caFile_,
                                                              key, std::to_string(plainPort)});
    // atoi gives 0 for an empty or non-numeric first line, which again makes ok() false.
    port_ = std::atoi(child_->firstLine().c_str());
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

int runToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all;
    // The child gets the whole current environment with `env` laid over it; entries without '='
    // are dropped, and the map orders the variables by name.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : all) envStrings.push_back(k + "=" + v);
    auto envp = cArgv(envStrings);
    auto args = cArgv(argv);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdout and stderr go to /dev/null, so the child's output does not mix into the test output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path.
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by a signal counts as -1, the same as one that could not start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool waitForFile(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace tvf::test
