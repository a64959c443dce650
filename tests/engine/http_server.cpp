/*
 * Serves canned HTTP/1.1 answers on an ephemeral loopback port. The constructor binds and starts
 * `serve`, which accepts connections and gives each one its own `handle` thread. `handle` picks an
 * answer from `answers_` for the request path, by how many times that path was asked for before,
 * and writes it out. It can add a delay, chunked encoding, made-up fill bytes and a per-second
 * rate. `answers_`, `count_` and `handlers_` are shared between threads under `mutex_`, and
 * `stop_` ends both the accept loop and slow writes.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "torrent_fixture.h"

namespace tvf::test {

HttpServer::HttpServer() {
    // SOCK_CLOEXEC keeps the listening socket out of any child process. Binding port 0 lets the
    // kernel choose, and `port_` records the choice.
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listenFd_, 16);
    // The thread starts last, once the socket is listening and `port_` is set.
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    // `serve` notices `stop_` within one 50 ms poll. It is joined before `handlers_` is swapped so
    // no handler is added after the swap.
    stop_ = true;
    thread_.join();
    close(listenFd_);
    // Answers still being written use this object: wait for them.
    std::vector<std::thread> handlers;
    {
        std::lock_guard lock(mutex_);
        handlers.swap(handlers_);
    }
    for (auto& t : handlers) t.join();
}

void HttpServer::serve() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The short timeout is what lets the loop recheck `stop_` while idle.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        handlers_.emplace_back([this, fd] { handle(fd); });
    }
}

void HttpServer::handle(int fd) {
    // A client that never sends must not keep the server from closing.
    timeval timeout{5, 0};
    // Reading stops at the blank line ending the headers, on close, on error or on the timeout;
    // any request body is never read.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
    }
    std::string path;
    auto sp = request.find(' ');
    // The path is the text between the first and second spaces, so "GET /a?x=1 HTTP/1.1" gives
    // "/a?x=1", trimmed to "/a" below.
    if (sp != std::string::npos) path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    path = path.substr(0, path.find('?'));  // answers are chosen by path alone
    Answer answer{404, "not found", "", 0};
    {
        std::lock_guard lock(mutex_);
        // The count goes up even for paths with no answers, which then get the 404.
        int n = count_[path]++;
        auto it = answers_.find(path);
        if (it != answers_.end() && !it->second.empty()) {
            // The nth request gets the nth answer and later ones repeat the last. With answers [A,
            // B], the third request gets B.
            answer = it->second[std::min<size_t>(static_cast<size_t>(n), it->second.size() - 1)];
        }
    }
    if (answer.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
    // `sending_` counts handlers writing a response, from after the delay until just before the
    // socket closes.
    ++sending_;
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\n";
    if (answer.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        head += "Content-Length: " + std::to_string(answer.body.size() + answer.fillBytes) + "\r\n";
    }
    if (!answer.contentDisposition.empty()) {
        head += "Content-Disposition: " + answer.contentDisposition + "\r\n";
    }
    if (!answer.location.empty()) head += "Location: " + answer.location + "\r\n";
    head += "Connection: close\r\n\r\n";
    auto sendAll = [&](const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed client into an error return instead of
            // SIGPIPE.
            ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    };
    // The body in pieces: the given bytes, then the made-up ones.
    auto sendBody = [&](std::string piece) {
        if (piece.empty()) return true;
        if (answer.chunked) {
            char size[32];
            // The chunk size is in hex, so a 300-byte piece is prefixed with "12c\r\n".
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            piece = size + piece + "\r\n";
        }
        return sendAll(piece);
    };
    bool ok = sendAll(head);
    // Without a rate, pieces are 64 KiB with no pause. With 1000 bytes per second, a 2500-byte
    // body goes out as 1000, 1000 and 500 bytes, each followed by about a second's wait.
    size_t step = answer.bytesPerSecond > 0 ? static_cast<size_t>(answer.bytesPerSecond) : 65536;
    std::string all = answer.body;
    size_t fill = answer.fillBytes;
    while (ok && !stop_ && (!all.empty() || fill > 0)) {
        std::string piece;
        if (!all.empty()) {
            piece = all.substr(0, step);
            all.erase(0, piece.size());
        } else {
            size_t n = std::min(step, fill);
            piece.assign(n, 'x');
            fill -= n;
        }
        ok = sendBody(std::move(piece));
        if (answer.bytesPerSecond > 0) {
            // A second between pieces, cut short when the server closes.
            for (int i = 0; i < 20 && !stop_; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    // The closing zero chunk is sent only if every piece was written.
    if (ok && answer.chunked) sendAll("0\r\n\r\n");
    --sending_;
    close(fd);
}

}  // namespace tvf::test
