/*
 * Supplies the compiled-in version and build texts, the kernel release read once when the shared
 * instance is first used, and random UUIDs whose hex digits come from getrandom.
 */
#include "system/app_version.h"

#include <sys/random.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

#include "build_info.h"

namespace tvf {

KXAppVersion& KXAppVersion::sharedInstance() {
    static KXAppVersion instance;
    return instance;
}

// When uname fails, the version stays 0.0.0.
KXAppVersion::KXAppVersion() {
    struct utsname u {};
    if (uname(&u) == 0) os_ = parseVersion(u.release);
}

std::string KXAppVersion::versionString() const {
    return TVF_VERSION_STRING;
}
std::string KXAppVersion::buildString() const {
    return TVF_BUILD_STRING;
}

// sscanf stops at the first part it can't read and leaves the rest at 0, so "5.15" gives 5, 15, 0.
OperatingSystemVersion KXAppVersion::parseVersion(const std::string& release) {
    OperatingSystemVersion v;
    long long parts[3] = {0, 0, 0};
    std::sscanf(release.c_str(), "%lld.%lld.%lld", &parts[0], &parts[1], &parts[2]);
    v.majorVersion = parts[0];
    v.minorVersion = parts[1];
    v.patchVersion = parts[2];
    return v;
}

namespace {

// Loops until all four bytes are filled, because getrandom may return fewer bytes or fail with an
// error.
uint32_t strongRandom32() {
    uint32_t r = 0;
    char* p = reinterpret_cast<char*>(&r);
    size_t got = 0;
    while (got < sizeof r) {
        ssize_t n = getrandom(p + got, sizeof r - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    return r;
}

}  // namespace

std::string System::uuid() {
    static const char kTemplate[] = "gggggggg-gggg-4ggg-gggg-gggggggggggg";
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (size_t pos = 0; pos + 1 < sizeof kTemplate; ++pos) {
        char t = kTemplate[pos];
        if (t == '-') continue;
        if (t != 'g') {
            out.push_back(t);
            continue;
        }
        uint32_t r = strongRandom32();
        unsigned d = static_cast<unsigned>(static_cast<double>(r) / 4294967295.0 * 16.0);
        // Position 19 is the UUID variant digit: keeping two low bits and setting 8 maps it into 8
        // to b, so d = 5 gives 9; the fixed 4 at position 14 is copied as it stands.
        out.push_back(kDigits[pos == 19 ? ((d & 3) | 8) : (d & 15)]);
    }
    return out;
}

}  // namespace tvf
