// tovinfenn-media: examines downloaded media files for the program, one at a
// time, inside resource limits and a system call filter. The program starts
// it with its end of a socket as file descriptor 3 and sends one request
// line per file; the answers are described in media/media_helper_protocol.h.
// The helper ends at the end of its input.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "media/av_metadata_reader.h"
#include "media/media_helper_protocol.h"
#include "media/media_info_library.h"
#include "mediahelper/sandbox.h"

#ifdef TVF_MEDIA_HELPER_TEST_HOOKS
#include <fcntl.h>
#include <sys/socket.h>

#include <csignal>
#endif

// The sanitizers' leak check at exit stops the process with tracing, which
// the filter forbids.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

constexpr int kChannel = 3;

bool writeAll(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(kChannel, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One request line; nothing at the end of input (or a line too long to be
// a request, which ends the conversation too).
std::optional<std::string> readLine(std::string& buffer) {
    for (;;) {
        size_t nl = buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        if (buffer.size() > tvf::kMediaHelperMaxLine) return std::nullopt;
        char chunk[8192];
        ssize_t n = read(kChannel, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

#ifdef TVF_MEDIA_HELPER_TEST_HOOKS
// Test builds misbehave on request, chosen by the file's name.
bool misbehaveFor(const std::string& path) {
    std::string name = tvf::lastPathComponent(path);
    if (name.find("helper-abort") != std::string::npos) std::abort();
    if (name.find("helper-segv") != std::string::npos) std::raise(SIGSEGV);
    if (name.find("helper-hang") != std::string::npos) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    if (name.find("helper-garbage") != std::string::npos) {
        writeAll("{\"type\": \"video\", \"surprise\": [1, 2, 3]}\n");
        return true;
    }
    if (name.find("helper-sandbox") != std::string::npos) {
        // What the filter lets through, as the record's name.
        auto tried = [](bool refused) { return refused ? std::string("refused") : "allowed"; };
        int s = socket(AF_INET, SOCK_STREAM, 0);
        std::string report = "socket " + tried(s < 0 && errno == EPERM);
        int w = open((path + ".written").c_str(), O_WRONLY | O_CREAT, 0600);
        report += ", write " + tried(w < 0 && errno == EPERM);
        int r = open(path.c_str(), O_RDONLY);
        report += ", read " + tried(r < 0);
        if (r >= 0) close(r);
        writeAll(tvf::encodeMediaHelperType(std::string(tvf::kFTypeAudio)));
        tvf::Json reader = tvf::Json::object();
        reader[tvf::kPlayItemAvmKey] = true;
        reader[tvf::kPlayItemNameKey] = report;
        writeAll(tvf::encodeMediaHelperReader(reader));
        return true;
    }
    return false;
}
#endif

}  // namespace

int main() {
    tvf::mediahelper::applyResourceLimits();
    // Libraries are loaded before the filter goes on (they would load under
    // it too, but a refusal is clearer early).
    tvf::MediaInfoLibrary::shared().available();
    std::string why = tvf::mediahelper::installSyscallFilter();
    if (!why.empty())
        std::fprintf(stderr, "tovinfenn-media: no system call filter (%s)\n", why.c_str());

    std::string buffer;
    while (auto line = readLine(buffer)) {
        auto request = tvf::parseMediaHelperRequest(*line);
        if (!request) {
            // Nothing sensible to examine: not media.
            if (!writeAll(tvf::encodeMediaHelperType(std::nullopt))) return 0;
            continue;
        }
#ifdef TVF_MEDIA_HELPER_TEST_HOOKS
        if (misbehaveFor(request->path)) continue;
#endif
        auto type = request->type ? request->type
                                  : tvf::TVFAVMetadataReader::avFileTypeByMagic(request->path);
        if (!writeAll(tvf::encodeMediaHelperType(type))) return 0;
        if (!type) continue;
        auto reader = tvf::TVFAVMetadataReader::readerMetadataForType(request->path, *type);
        if (!writeAll(tvf::encodeMediaHelperReader(reader))) return 0;
    }
    return 0;
}
