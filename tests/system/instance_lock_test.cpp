// One program per user profile: the lock and what a second start is told.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "system/instance_lock.h"
#include "test_support.h"

namespace tvf {
namespace {

TEST(InstanceLock, OneHolderAtATimeAndTheOthersLearnWho) {
    test::TempDir dir;
    // The profile subfolder does not exist yet, so acquire has to create it.
    std::string path = dir / "profile/instance.lock";
    EXPECT_FALSE(InstanceLock::isTaken(path));
    {
        InstanceLock first(path);
        ASSERT_TRUE(first.acquire());
        EXPECT_TRUE(InstanceLock::isTaken(path));

        // A second lock object in the same process is refused as well, and the holder it reports
        // is this process's id.
        InstanceLock second(path);
        std::optional<long> holder;
        std::string error;
        EXPECT_FALSE(second.acquire(&holder, &error));
        // Being refused is not an error: error stays empty and only holder is filled.
        EXPECT_TRUE(error.empty()) << error;
        EXPECT_EQ(holder, static_cast<long>(getpid()));
        std::string message = InstanceLock::alreadyRunningMessage(holder);
        EXPECT_NE(message.find("already running"), std::string::npos);
        EXPECT_NE(message.find(std::to_string(getpid())), std::string::npos);
    }
    // Released with its holder, whatever the file still says.
    EXPECT_FALSE(InstanceLock::isTaken(path));
    // Once first is destroyed the lock is free again, even though the file may still hold the old
    // id.
    InstanceLock again(path);
    EXPECT_TRUE(again.acquire());
}

TEST(InstanceLock, AFolderThatCannotHoldTheLockIsAnErrorNotAHolder) {
    test::TempDir dir;
    std::string path = dir / "taken-by-a-folder";
    // A directory at the lock path makes opening it fail; acquire must report the system's error
    // text and leave holder empty rather than treat the path as held.
    std::filesystem::create_directories(path);
    InstanceLock lock(path);
    std::optional<long> holder;
    std::string error;
    EXPECT_FALSE(lock.acquire(&holder, &error));
    EXPECT_FALSE(holder);
    EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
}

}  // namespace
}  // namespace tvf
