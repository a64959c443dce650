// The program's version and build, the operating system's version, and the
// installation identifier.
#pragma once

#include <cstdint>
#include <string>

namespace tvf {

struct OperatingSystemVersion {
    int64_t majorVersion = 0;
    int64_t minorVersion = 0;
    int64_t patchVersion = 0;
};

class KXAppVersion {
  public:
    static KXAppVersion& sharedInstance();

    std::string versionString() const;
    std::string buildString() const;
    const OperatingSystemVersion& operatingSystemVersion() const { return os_; }

    // Reads "major.minor.patch" from the start of a kernel release text such
    // as "6.1.0-18-amd64"; missing parts are 0.
    static OperatingSystemVersion parseVersion(const std::string& release);

  private:
    KXAppVersion();
    OperatingSystemVersion os_;
};

namespace System {
// A new installation identifier: a random version-4 UUID written as 32
// lower-case hexadecimal digits without dashes.
std::string uuid();
}  // namespace System

}  // namespace tvf
