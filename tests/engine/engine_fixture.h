// A test home for the engine: its own XDG folders, preference store and a
// delegate that records what the engine asks of the application.
#pragma once

#include <gtest/gtest.h>

#include <libtorrent/session.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/dir_utils.h"
#include "common/preferences.h"
#include "engine/preference_keys.h"
#include "engine/torrent_engine.h"
#include "system/log.h"
#include "system/log_files.h"
#include "test_support.h"

namespace tvf::test {

class RecordingDelegate : public TVFEngineDelegate {
  public:
    void callJsOnMainThreadWithArgs(const NKTJSCallArgs& args) override { record(args); }
    void addStatusItem() override { record(NKTJSCallArgs("<addStatusItem>")); }
    void removeStatusItem() override { record(NKTJSCallArgs("<removeStatusItem>")); }
    void observeVPNChanges() override { record(NKTJSCallArgs("<observe>")); }
    void unobserveVPNChanges() override { record(NKTJSCallArgs("<unobserve>")); }
    bool isVpnConnected() override { return vpnConnected; }
    void confirmTorrentAdd(const std::shared_ptr<TVFDownloadInfo>& info) override {
        {
            std::lock_guard lock(mutex_);
            confirmed_.push_back(info);
        }
        record(NKTJSCallArgs("<confirmTorrentAdd>"));
    }
    void deliverUserNotification(const std::string& title, const std::string& text) override {
        record(NKTJSCallArgs("<notification>", title + "|" + text));
    }
    void addRefused(const std::string& what, const std::string& why) override {
        record(NKTJSCallArgs("<addRefused>", what + ": " + why));
    }
    void listWriteFailed(const std::string& path, const std::string& reason) override {
        record(NKTJSCallArgs("<listWriteFailed>", path + ": " + reason));
    }
    std::vector<std::shared_ptr<TVFDownloadInfo>> confirmRequests() {
        std::lock_guard lock(mutex_);
        return confirmed_;
    }

    std::vector<NKTJSCallArgs> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<NKTJSCallArgs> callsNamed(const std::string& name) {
        std::vector<NKTJSCallArgs> out;
        for (auto& c : calls()) {
            if (c.functionName == name) out.push_back(c);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    std::atomic<bool> vpnConnected{false};

  private:
    void record(NKTJSCallArgs a) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(a));
    }
    std::mutex mutex_;
    std::vector<NKTJSCallArgs> calls_;
    std::vector<std::shared_ptr<TVFDownloadInfo>> confirmed_;
};

class EngineTest : public ::testing::Test {
  protected:
    EngineTest()
        : home_("HOME", home.path()),
          data_("XDG_DATA_HOME", home / "data"),
          cache_("XDG_CACHE_HOME", home / "cache"),
          config_("XDG_CONFIG_HOME", home / "config"),
          store(home / "config/tovinfenn/preferences.json") {
        // Everything stays on loopback.
        store.setObjects({{pkBindToInterface, "127.0.0.1"},
                          {pkDHTRouters, Json::array()},
                          {pkListenPort, 0},
                          {pkDownloadFolder, home / "dl"}});
        TVFennTorrent::setPrefs(&store);
        TVFennTorrent::registerInitialSettings();
        configureLogging(home / "logs");
        delegate = std::make_shared<RecordingDelegate>();
    }
    ~EngineTest() override {
        // Background work (web fetches, delayed moves) may still hold the
        // engine; it must end before the session it uses goes away.
        for (int i = 0; engine && engine.use_count() > 1 && i < 500; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        engine.reset();
        session.reset();
        configureLogging("");
        TVFennTorrent::setPrefs(nullptr);
    }

    // Creates the session and the controller as the application does.
    void startEngine() {
        session = TVFennTorrent::createSession();
        engine = TVFennTorrent::initWithSession(session.get(), delegate);
        ASSERT_TRUE(engine);
    }

    // Delays the engine asks for (retries, storage moves, list saves); kept
    // apart from the test so late pool tasks can still record into it.
    struct Delays {
        std::mutex mutex;
        std::vector<std::chrono::milliseconds> list;
    };
    std::shared_ptr<Delays> delays = std::make_shared<Delays>();

    // Delayed work runs at once on the pool; the delay asked for is recorded.
    void runDelayedWorkAtOnce() {
        engine->setListSaveTiming([] { return std::chrono::system_clock::now(); },
                                  [rec = delays](std::chrono::milliseconds delay, Task task) {
                                      {
                                          std::lock_guard lock(rec->mutex);
                                          rec->list.push_back(delay);
                                      }
                                      WorkPool::shared().submit(std::move(task));
                                  });
    }

    std::string crashLog() {
        flushLogs();
        return DirUtils::readFile(home / ("logs/" + logFileName(LogFileKind::Crash, Clock::now())))
            .value_or("");
    }
    // The daily log (information lines).
    std::string dayLog() {
        flushLogs();
        return DirUtils::readFile(home /
                                  ("logs/" + logFileName(LogFileKind::Ordinary, Clock::now())))
            .value_or("");
    }

    TempDir home;
    ScopedEnv home_, data_, cache_, config_;
    PreferenceStore store;
    std::shared_ptr<RecordingDelegate> delegate;
    std::unique_ptr<libtorrent::session> session;
    std::shared_ptr<TVFennTorrent> engine;
};

}  // namespace tvf::test
