// A libcurl transfer written to an open file: the body bounded while it
// arrives, the Content-Disposition header it came with, libcurl's error
// text, and the transfer limits the program's fetches share.
#pragma once

#include <curl/curl.h>

#include <cstdio>
#include <string>

namespace tvf {

struct CurlFileSink {
    std::FILE* out = nullptr;
    size_t received = 0;
    size_t cap = 0;         // more than this is refused
    bool tooLarge = false;  // the body passed `cap`
    bool writeFailed = false;
    std::string contentDisposition;  // of the last response (redirects start anew)
    std::string location;            // the Location of the last response, trimmed
    char errorText[CURL_ERROR_SIZE] = {};

    CurlFileSink() = default;
    CurlFileSink(const CurlFileSink&) = delete;
    CurlFileSink& operator=(const CurlFileSink&) = delete;
    ~CurlFileSink() { closeFile(); }

    // Points the body, the headers and the error text of `easy` here.
    void attach(CURL* easy);
    // Closes the file; false when what was written did not all reach it.
    bool closeFile();
};

// Connect and overall time-outs, a low-speed limit and the size limit
// (checked against Content-Length too) from any of the limit structs.
template <typename Limits>
void applyCurlLimits(CURL* easy, const Limits& l) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(l.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(l.totalTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, l.lowSpeedBytes);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(l.lowSpeedTime.count()));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(l.maxBytes));
}

}  // namespace tvf
