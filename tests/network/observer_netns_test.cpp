// The observer on real interfaces, inside a network namespace of the test's
// own: the test thread moves into a fresh namespace, creates tun, tap and
// veth devices there, and returns to its old namespace afterwards. The
// namespace disappears with its last socket, also when a test fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "system/network/network_observer.h"

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace tvf {
namespace {

// Upper bound for each waitFor. A report that never comes fails the test after this long instead
// of hanging it.
constexpr auto kEventTimeout = std::chrono::seconds(20);

// Runs a program (no shell) and tells whether it succeeded.
bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers point into args, which outlives both the spawn and the wait. The const_cast
    // only fits posix_spawnp's char* const[] parameter.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Searches PATH. If the program cannot be started, for example because ip is not installed,
    // the result is false.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // Retries when a signal interrupts the wait. Any other waitpid error counts as failure.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // Death by a signal or a nonzero exit status both count as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Counts vpnChanged reports so tests can wait for them. Its other observer methods do nothing.
class Recorder : public NKTVpnConnectionsObserver {
  public:
    void observeVPNChanges() override {}
    void unobserveVPNChanges() override {}
    bool isVpnConnected() override { return false; }
    void vpnChanged() override {
        {
            // The count changes under the mutex that waitFor holds while checking, so a waiter
            // cannot test its predicate and then miss this notify.
            std::lock_guard lock(mutex_);
            ++calls_;
        }
        cv_.notify_all();
    }

    int calls() const { return calls_.load(); }
    // Waits until `done` holds, checking after every report.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex_);
        // Tests done once before sleeping and again after each wakeup. The result is done's final
        // value, so false means the timeout passed with done still false.
        return cv_.wait_for(lock, kEventTimeout, done);
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<int> calls_{0};  // changed under mutex_, so waiters see every change
};

using Names = std::set<std::string>;

class ObserverNetnsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The per-thread path matters because unshare moves only the calling thread. The
        // descriptor lets TearDown setns back.
        originalNs_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (originalNs_ < 0) {
            GTEST_SKIP() << "Skipped: can't open this thread's network namespace ("
                         << std::strerror(errno) << ")";
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "Skipped: can't create a network namespace (" << std::strerror(errno)
                         << "); the observer needs CAP_NET_ADMIN for these tests";
        }
        // Set only once the thread has really moved, so TearDown calls setns only then.
        inNamespace_ = true;
        // Loopback starts down in a new namespace. This call also checks that the ip tool works
        // here.
        if (!run({"ip", "link", "set", "lo", "up"})) {
            GTEST_SKIP() << "Skipped: the ip tool is missing or fails in the test namespace";
        }
        recorder_ = std::make_shared<Recorder>();
        NetworkObserverOptions options;
        options.useNetworkManager = false;  // it describes the host's namespace, not this one
        observer_ = std::make_unique<NKTNetworkObserver>(recorder_, options);
    }

    void TearDown() override {
        // The observer is destroyed first so it detaches while still in the test namespace.
        observer_.reset();
        if (inNamespace_ && ::setns(originalNs_, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "can't return to the original network namespace";
        }
        if (originalNs_ >= 0) ::close(originalNs_);
    }

    // Creates a device, or skips the test when this kernel can't.
    void device(const std::vector<std::string>& args) {
        std::vector<std::string> cmd = {"ip"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        std::string text;
        for (const auto& a : cmd) text += a + " ";
        // GTEST_SKIP here only returns from this helper, so each test checks IsSkipped itself
        // before going on.
        if (!run(cmd)) GTEST_SKIP() << "Skipped: this kernel can't do `" << text << "`";
    }
    void ip(const std::vector<std::string>& args) {
        std::vector<std::string> cmd = {"ip"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        // A failed assertion here likewise only leaves this helper, and callers keep running.
        ASSERT_TRUE(run(cmd)) << testing::PrintToString(cmd);
    }
    void tun(const std::string& name) { device({"tuntap", "add", "dev", name, "mode", "tun"}); }
    void tap(const std::string& name) { device({"tuntap", "add", "dev", name, "mode", "tap"}); }
    void veth(const std::string& name, const std::string& peer) {
        device({"link", "add", name, "type", "veth", "peer", "name", peer});
    }
    void addr(const std::string& dev, const std::string& cidr) {
        ip({"addr", "add", cidr, "dev", dev});
    }

    Names names() const {
        Names out;
        // A null set, before the first update or before any attach, gives the same empty result as
        // an empty set.
        if (auto s = observer_->vpnSvcsWIfaces()) {
            for (const auto& [svc, name] : *s) out.insert(name);
        }
        return out;
    }
    bool waitForNames(const Names& expected) {
        // The predicate runs under the recorder's mutex, once up front and once after each report.
        return recorder_->waitFor([&] { return names() == expected; });
    }
    bool waitForCalls(int atLeast) {
        return recorder_->waitFor([&, atLeast] { return recorder_->calls() >= atLeast; });
    }

    int originalNs_ = -1;
    bool inNamespace_ = false;
    std::shared_ptr<Recorder> recorder_;
    std::unique_ptr<NKTNetworkObserver> observer_;
};

TEST_F(ObserverNetnsTest, FullUpdateClassifiesByKindAndName) {
    tun("tun0");
    tap("tap0");
    tun("utun3");
    veth("tap1", "peer1");  // an Ethernet device with a tap name
    veth("eth1", "peer2");
    // Stops here when a device helper skipped or failed, since that did not end the test.
    if (HasFatalFailure() || IsSkipped()) return;
    addr("tun0", "10.8.0.2/24");
    addr("tap0", "10.9.0.2/24");
    addr("utun3", "10.10.0.2/24");
    addr("tap1", "10.11.0.2/24");
    addr("eth1", "10.12.0.2/24");
    addr("peer2", "10.12.0.3/24");

    observer_->attach();
    ASSERT_TRUE(observer_->attached());
    ASSERT_TRUE(waitForCalls(1));
    // Of the five addressed devices, only tun0, tap0 and tap1 are reported. utun3 is left out
    // although it is a tun device, the veth tap1 counts by its name, and eth1 and its peer do not
    // count.
    EXPECT_EQ(names(), (Names{"tap0", "tap1", "tun0"}));
    EXPECT_TRUE(observer_->isVpnConnected());

    // Keys are interface indexes, values the names.
    for (const auto& [svc, name] : *observer_->vpnSvcsWIfaces()) {
        EXPECT_EQ(svc, std::to_string(if_nametoindex(name.c_str()))) << name;
    }
}

TEST_F(ObserverNetnsTest, AddressAddedAndRemoved) {
    tun("tun0");
    if (HasFatalFailure() || IsSkipped()) return;
    // The link is up but has no address, so the first update gives an empty set that is not null,
    // and no connection.
    ip({"link", "set", "tun0", "up"});

    observer_->attach();
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_FALSE(observer_->isVpnConnected());
    ASSERT_NE(observer_->vpnSvcsWIfaces(), nullptr);
    EXPECT_TRUE(observer_->vpnSvcsWIfaces()->empty());

    addr("tun0", "10.8.0.2/24");
    ASSERT_TRUE(waitForNames({"tun0"}));
    EXPECT_TRUE(observer_->isVpnConnected());

    ip({"addr", "del", "10.8.0.2/24", "dev", "tun0"});
    ASSERT_TRUE(waitForNames({}));
    EXPECT_FALSE(observer_->isVpnConnected());
}

TEST_F(ObserverNetnsTest, OneOfTwoVpnsGoingDownKeepsTheOther) {
    tun("tun0");
    tap("tap0");
    if (HasFatalFailure() || IsSkipped()) return;
    addr("tun0", "10.8.0.2/24");
    addr("tap0", "10.9.0.2/24");

    observer_->attach();
    ASSERT_TRUE(waitForNames({"tun0", "tap0"}));

    ip({"addr", "del", "10.8.0.2/24", "dev", "tun0"});
    ASSERT_TRUE(waitForNames({"tap0"}));
    EXPECT_TRUE(observer_->isVpnConnected());

    // Deleting the link removes tap0 without a separate address event.
    ip({"tuntap", "del", "dev", "tap0", "mode", "tap"});  // the link itself goes
    ASSERT_TRUE(waitForNames({}));
    EXPECT_FALSE(observer_->isVpnConnected());
}

TEST_F(ObserverNetnsTest, NonVpnChangeStillTellsTheObserver) {
    tun("tun0");
    veth("eth1", "peer1");
    if (HasFatalFailure() || IsSkipped()) return;
    addr("tun0", "10.8.0.2/24");

    observer_->attach();
    ASSERT_TRUE(waitForCalls(1));
    ASSERT_EQ(names(), Names{"tun0"});
    int before = recorder_->calls();

    addr("eth1", "192.168.77.2/24");  // like Wi-Fi getting a new address
    // A change on a non-VPN interface still gives one more report, while the set stays the same.
    ASSERT_TRUE(waitForCalls(before + 1));
    EXPECT_EQ(names(), Names{"tun0"});
    EXPECT_TRUE(observer_->isVpnConnected());
}

TEST_F(ObserverNetnsTest, RenamedInterfaceIsJudgedByItsNewName) {
    veth("tap1", "peer1");
    if (HasFatalFailure() || IsSkipped()) return;
    addr("tap1", "10.11.0.2/24");

    observer_->attach();
    ASSERT_TRUE(waitForNames({"tap1"}));

    // The same device drops out under the name lan1 and comes back once it is named tap7.
    ip({"link", "set", "tap1", "name", "lan1"});
    ASSERT_TRUE(waitForNames({}));
    ip({"link", "set", "lan1", "name", "tap7"});
    ASSERT_TRUE(waitForNames({"tap7"}));
}

TEST_F(ObserverNetnsTest, NotConnectedBeforeAttachAndAfterDetach) {
    tun("tun0");
    if (HasFatalFailure() || IsSkipped()) return;
    addr("tun0", "10.8.0.2/24");

    EXPECT_FALSE(observer_->isVpnConnected());
    // Before any attach, there is no set at all.
    EXPECT_EQ(observer_->vpnSvcsWIfaces(), nullptr);
    observer_->attach();
    ASSERT_TRUE(waitForNames({"tun0"}));
    EXPECT_TRUE(observer_->isVpnConnected());

    observer_->detach();
    EXPECT_FALSE(observer_->attached());
    EXPECT_FALSE(observer_->isVpnConnected());
    EXPECT_EQ(names(), Names{"tun0"});  // the last set is kept

    // Attaching again works and a second detach is harmless.
    observer_->attach();
    // Attaching a second time while attached must be harmless. Waiting for a second report shows
    // updates resume after the re-attach.
    observer_->attach();
    ASSERT_TRUE(waitForCalls(2));
    EXPECT_TRUE(observer_->isVpnConnected());
    observer_->detach();
    observer_->detach();
    EXPECT_FALSE(observer_->isVpnConnected());
}

TEST_F(ObserverNetnsTest, DetachDropsQueuedUpdates) {
    tun("tun0");
    if (HasFatalFailure() || IsSkipped()) return;
    addr("tun0", "10.8.0.2/24");

    // Hold the observer queue so that the first update stays queued.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    // The observers' queue is shared and static. This task holds it until the gate opens, so the
    // update queued by attach stays behind it.
    NKTNetworkObserver::queue().async([open] { open.wait(); });

    observer_->attach();
    ASSERT_TRUE(observer_->attached());
    // Detaching while the update is still queued should make it run as a no-op.
    observer_->detach();
    gate.set_value();
    // An empty sync task finishes only after every earlier task, so the held update has already
    // run by now.
    NKTNetworkObserver::queue().sync([] {});  // everything queued before has run

    EXPECT_EQ(recorder_->calls(), 0);
    EXPECT_EQ(observer_->vpnSvcsWIfaces(), nullptr);
    EXPECT_FALSE(observer_->isVpnConnected());
}

TEST_F(ObserverNetnsTest, ObserverDestroyedWhileAttached) {
    tun("tun0");
    if (HasFatalFailure() || IsSkipped()) return;
    addr("tun0", "10.8.0.2/24");
    observer_->attach();
    ASSERT_TRUE(waitForNames({"tun0"}));
    // The owner goes first: the observer holds it only weakly, and an update
    // that runs after that tells nobody.
    std::weak_ptr<Recorder> gone = recorder_;
    // This drops the last strong reference. The observer's update must not revive it or call into
    // it.
    recorder_.reset();
    ip({"addr", "del", "10.8.0.2/24", "dev", "tun0"});
    observer_.reset();  // detaches: the reader thread ends, nothing hangs
    NKTNetworkObserver::queue().sync([] {});
    // Expired shows that nothing, including the observer and its queue, kept the Recorder alive.
    EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace tvf
