/*
 * Connects a libcurl easy handle to a CurlFileSink. attach() registers two callbacks that both
 * receive the sink as user data. The body callback writes to the open file while counting bytes
 * against cap. The header callback picks Content-Disposition and Location out of header lines.
 * When the body callback refuses a chunk, it sets tooLarge or writeFailed and returns 0, so
 * libcurl stops the transfer.
 */
#include "common/curl_file_sink.h"

#include <strings.h>

#include <string_view>

namespace tvf {

namespace {

size_t writeBody(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<CurlFileSink*>(user);
    size_t bytes = size * n;
    // Counted here: a body without Content-Length is bounded too.
    if (s->received + bytes > s->cap) {
        s->tooLarge = true;
        return 0;
    }
    if (!s->out || std::fwrite(data, 1, bytes, s->out) != bytes) {
        s->writeFailed = true;
        return 0;
    }
    s->received += bytes;
    return bytes;
}

size_t readHeader(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<CurlFileSink*>(user);
    std::string_view line(data, size * n);
    constexpr std::string_view kName = "content-disposition:";
    // Header names match case-insensitively, and a bare name with nothing after the colon is
    // skipped.
    if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
        s->contentDisposition = std::string(line.substr(kName.size()));
    }
    constexpr std::string_view kLocation = "location:";
    if (line.size() > kLocation.size() &&
        strncasecmp(line.data(), kLocation.data(), kLocation.size()) == 0 && line.size() < 16384) {
        std::string_view v = line.substr(kLocation.size());
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
            v.remove_suffix(1);
        s->location = std::string(v);
    }
    // A redirect starts a new set of headers.
    if (line.substr(0, 5) == "HTTP/") {
        s->contentDisposition.clear();
        s->location.clear();
    }
    return size * n;
}

}  // namespace

void CurlFileSink::attach(CURL* easy) {
    // The sink must outlive the transfer, since libcurl writes into errorText and passes `this` to
    // both callbacks.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
}

bool CurlFileSink::closeFile() {
    if (!out) return true;
    bool flushed = std::fclose(out) == 0;
    // Nulling out makes a second call, including the destructor's, return true without closing
    // again.
    out = nullptr;
    return flushed;
}

}  // namespace tvf
