// Entry point of the desktop program.
#include <cstdio>
#include <cstring>

#include "system/app_version.h"

int main(int argc, char** argv) {
    auto& version = tvf::KXAppVersion::sharedInstance();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) break;
    }
    std::printf("TovinFenn %s (build %s)\n", version.versionString().c_str(),
                version.buildString().c_str());
    return 0;
}
