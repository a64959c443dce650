// The headless shell: the program without a window. Page calls and shell
// input arrive as JSON lines on standard input; page function calls, command
// replies and everything the desktop would show leave as JSON lines on
// standard output. Logging never goes to standard output. The protocol is
// described in docs/headless-protocol.md.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/bridge_commands.h"
#include "app/shell.h"
#include "common/json.h"

namespace tvf {

class TVFAppDelegate;

// The file selection window as a message: hash, name, size, free space, the
// "start downloads without asking" state and the listed files (path, size,
// prio; padding files left out). Shells without windows send it to their user.
Json confirmWindowMessage(const TVFDownloadInfo& info, bool dontAsk);
// Applies an answer to that window: {"hash", "ok", "dontAsk"?, "prios"?}
// (one priority 0..7 per listed file). The refusal, or nothing when applied.
std::optional<std::string> applyConfirmAnswer(TVFAppDelegate& d, const Json& m);

// The one writer of standard output: lines are written in the order handed
// over, each flushed on its own, from a thread of their own (a closed output
// only drops lines).
class LineWriter {
  public:
    explicit LineWriter(int fd);
    ~LineWriter();  // writes what is queued, then stops
    void write(const Json& message);
    void writeLine(std::string line);

  private:
    void run();
    int fd_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    bool stopping_ = false;
    std::thread thread_;
};

class HeadlessShell : public Shell {
  public:
    // Lines longer than this are refused whole.
    static constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;
    // Deeper JSON nesting is refused before parsing.
    static constexpr int kMaxNesting = 128;

    HeadlessShell(GMainLoop* loop, int inFd = 0, int outFd = 1);
    ~HeadlessShell() override;

    void setDelegate(std::shared_ptr<TVFAppDelegate> delegate);
    // Starts reading standard input.
    void startInput();
    // Stops reading and writes out what is queued.
    void stop();

    // One input line (on the main thread).
    void handleLine(const std::string& line);

    // Shell.
    void loadPage() override;
    void callPageFunction(const NKTJSCallArgs& call) override;
    void showMainWindow() override;
    void bringMainWindowToFront() override;
    void setTitle(const std::string& text) override;
    void changeIcon(const std::string& imageName) override;
    void setStatusItemShown(bool shown) override;
    void deliverNotification(const std::string& title, const std::string& text) override;
    void showFilesInTorrentWindow(const std::shared_ptr<TVFDownloadInfo>& info,
                                  bool dontAsk) override;
    void closeFilesInTorrentWindow(const std::string& hash) override;
    void openDefault(const std::string& uri, OpenAnswer answered) override;
    void revealFolder(const std::string& path, OpenAnswer answered) override;
    void runAlert(const std::string& message, const std::string& info) override;
    bool runQuitConfirmation() override;
    std::optional<std::string> runDownloadFolderChooser(
        const std::string& startFolder, const TVFDownloadFolderPanelDelegate& validator) override;
    void showOpenPanel(const std::string& startFolder) override;
    void showLinksPanel() override;
    void terminate() override;

  private:
    void readInput();
    void runLoad();
    void handleCall(const Json& message);
    void handleShellInput(const Json& message);
    void error(const std::string& text);

    GMainLoop* loop_;
    int inFd_;
    int wakePipe_[2] = {-1, -1};
    std::thread reader_;
    std::unique_ptr<LineWriter> out_;
    std::weak_ptr<TVFAppDelegate> delegate_;
    // Replies to calls, in call order.
    ReplySequencer replies_;
    // The answer the next download-folder chooser gives: a folder, or null
    // for cancel. None: the chooser is cancelled.
    std::optional<std::optional<std::string>> chooserAnswer_;
};

}  // namespace tvf
