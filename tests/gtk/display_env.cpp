/*
 * Keeps one private session for the whole test binary. A gtest global environment starts it before
 * the first test and stops it after the last. A failed start fails the global setup. The two
 * accessors return its display name and bus address.
 */
#include "display_env.h"

#include <gtest/gtest.h>

#include "private_session.h"

namespace tvf::test {
namespace {

PrivateSession gSession;

class PrivateSessionEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_TRUE(gSession.start()) << "Xvfb or dbus-daemon could not start";
    }
    void TearDown() override { gSession.stop(); }
};

[[maybe_unused]] auto* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateSessionEnvironment);

}  // namespace

const std::string& privateDisplay() {
    return gSession.display();
}
const std::string& privateBusAddress() {
    return gSession.busAddress();
}

}  // namespace tvf::test
