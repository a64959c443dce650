// A small HTTP/1.0 server on 127.0.0.1 for the search client tests. Answers
// are set per request target (path with query); every request is recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvf::test {

class SearchServer {
  public:
    enum class Kind {
        Reply,  // answer at once
        Drop,   // close the connection without a word
        Hold,   // answer once release() is called; close when the server stops
    };
    struct Answer {
        std::string body;
        int status = 200;
        Kind kind = Kind::Reply;
        std::string extraHeaders;  // "Name: value\r\n" lines
    };
    struct Request {
        std::string target;   // path and query as received
        std::string headers;  // the header lines, lower-cased
    };

    SearchServer();
    ~SearchServer();
    SearchServer(const SearchServer&) = delete;
    SearchServer& operator=(const SearchServer&) = delete;

    // "127.0.0.1:<port>"
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    void set(const std::string& target, Answer answer);
    // Lets held requests answer.
    void release();

    std::vector<Request> requests();
    std::vector<std::string> targets();
    // Waits (up to 30 s) until `target` has been requested.
    bool waitForRequest(const std::string& target);

  private:
    void serve();
    void handle(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    std::map<std::string, Answer> answers_;
    std::vector<Request> requests_;
    std::vector<std::thread> handlers_;  // guarded by mutex_
};

}  // namespace tvf::test
