// Starts a private display and bus, prints their process ids and dies as a
// test killed by a sanitizer or a crash would: without stopping them.
#include <cstdio>
#include <cstdlib>

#include "gtk/private_session.h"

int main() {
    static tvf::test::PrivateSession session;  // never stopped
    if (!session.start()) return 2;
    std::printf("%d %d\n", static_cast<int>(session.xvfbPid()), static_cast<int>(session.busPid()));
    std::fflush(stdout);
    std::abort();
}
