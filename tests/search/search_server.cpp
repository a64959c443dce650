/*
 * Runs a loopback HTTP/1.0 server on a kernel-chosen port that replies to each request with a
 * canned answer looked up by its exact target. The constructor binds and listens, then starts
 * serve(), which accepts connections and gives each one its own handle() thread. mutex_ guards the
 * answers, the recorded requests, the handler list and the released flag, and cv_ wakes both
 * waitForRequest() callers and handlers parked on a Hold answer. The destructor sets stop_, joins
 * the accept thread and then every handler, and only then closes the listening socket.
 */
#include "search_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace tvf::test {

SearchServer::SearchServer() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero here, so the kernel picks a free port; getsockname reads it back so
    // host() can report it.
    bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listenFd_, 64);
    // Started last, after port_ is known and the socket is listening.
    thread_ = std::thread([this] { serve(); });
}

SearchServer::~SearchServer() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so a held handler cannot check its predicate, miss this store and
        // then sleep forever.
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // No new handler starts once serve() has returned.
    for (auto& t : handlers_) t.join();
    close(listenFd_);
}

void SearchServer::set(const std::string& target, Answer answer) {
    std::lock_guard lock(mutex_);
    // A later set() for the same target replaces the earlier answer; lookups are exact, so the
    // query order must match what the client sends.
    answers_[target] = std::move(answer);
}

void SearchServer::release() {
    {
        std::lock_guard lock(mutex_);
        // Never reset, so once released every later Hold request answers at once.
        released_ = true;
    }
    cv_.notify_all();
}

std::vector<SearchServer::Request> SearchServer::requests() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can iterate without holding the lock.
    return requests_;
}

std::vector<std::string> SearchServer::targets() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.target);
    return out;
}

bool SearchServer::waitForRequest(const std::string& target) {
    std::unique_lock lock(mutex_);
    // Already-recorded requests count, and the call returns false if none matches within 30 s.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
        return std::any_of(requests_.begin(), requests_.end(),
                           [&](const Request& r) { return r.target == target; });
    });
}

void SearchServer::serve() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms poll timeout lets the loop see stop_ even when no one connects.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        handlers_.emplace_back([this, fd] { handle(fd); });
    }
}

void SearchServer::handle(int fd) {
    std::string request;
    char buf[4096];
    // Reads only up to the blank line that ends the headers; any body is ignored, and a closed or
    // failing peer ends the loop early.
    while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
    }
    Request r;
    // For "GET /a?b HTTP/1.0" the first space is at 3, and the target is the text up to the next
    // space, "/a?b".
    auto sp = request.find(' ');
    if (sp != std::string::npos)
        r.target = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    auto eol = request.find("\r\n");
    if (eol != std::string::npos) r.headers = request.substr(eol + 2);
    std::transform(r.headers.begin(), r.headers.end(), r.headers.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    Answer answer{"not found", 404};
    {
        std::unique_lock lock(mutex_);
        if (auto it = answers_.find(r.target); it != answers_.end()) answer = it->second;
        // Recorded before the notify so waiters' predicates see it.
        requests_.push_back(r);
        cv_.notify_all();
        if (answer.kind == Kind::Hold) cv_.wait(lock, [this] { return released_ || stop_; });
        // During shutdown every answer, including a released hold, becomes a silent close.
        if (stop_) answer.kind = Kind::Drop;
    }
    if (answer.kind != Kind::Drop) {
        // HTTP/1.0 with Connection: close lets the client also take the close as the end of the
        // body; extraHeaders must end each line with \r\n.
        std::string out = "HTTP/1.0 " + std::to_string(answer.status) +
                          " X\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(answer.body.size()) + "\r\n" + answer.extraHeaders +
                          "Connection: close\r\n\r\n" + answer.body;
        size_t off = 0;
        while (off < out.size()) {
            // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE; the loop
            // resends whatever part a short send left over.
            ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    }
    close(fd);
}

}  // namespace tvf::test
