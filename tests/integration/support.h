// Processes the integration tests start: a private session bus and a local
// HTTPS server. Each is ended, by its own pid, when the object goes.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace tvf::test {

// A child process whose first line of output is read.
class Child {
  public:
    // Starts argv (argv[0] a path) with the current environment. firstLine()
    // is "" when it could not start or said nothing.
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    const std::string& firstLine() const { return firstLine_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string firstLine_;
};

// A dbus-daemon with a session bus of its own.
class PrivateBus {
  public:
    PrivateBus();
    const std::string& address() const { return child_.firstLine(); }

  private:
    Child child_;
};

// An HTTPS server on 127.0.0.1 with a certificate of its own. Paths:
//   /files/<name>            200, body "installer <name>"
//   /named/<name>            200, Content-Disposition: attachment; filename="<name>"
//   /missing                 404
//   /to-http                 302 to the plain-HTTP address /files/x.deb
//   /stall/<name>            200 and its headers, then not a byte for ten minutes
//   /endless/<name>          200 without Content-Length, a body that never ends
//   /feed/<name>             200, the file feeds/<name> of the server's folder
// Without python3 or openssl ok() is false.
class HttpsServer {
  public:
    HttpsServer(const TempDir& dir, int plainPort);
    bool ok() const { return port_ > 0; }
    std::string url(const std::string& path) const;
    const std::string& caFile() const { return caFile_; }

  private:
    std::string caFile_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

// Runs argv to the end with extra environment variables; its exit status, or
// -1 when it could not run.
int runToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

// Waits up to a minute for a file to appear.
bool waitForFile(const std::string& path);

}  // namespace tvf::test
