/*
 * Connects the core to a line-based JSON protocol. A reader thread polls the input descriptor and
 * a wake pipe, splits the bytes into lines and posts each one to the main loop with runOnMain.
 * There handleLine parses it and routes it to handleCall (bridge commands, whose replies replies_
 * keeps in call order) or to handleShellInput (answers to panels and windows). Everything the
 * shell would show leaves as JSON through one LineWriter, whose own thread writes queued lines in
 * order. The delegate is held weakly, so input arriving without one gets "not ready". stop() joins
 * the reader, then destroying out_ drains the queue, and every later write is skipped because each
 * one checks out_.
 */
#include "shell/headless/headless_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/app_delegate.h"
#include "app/bridge_commands.h"
#include "app/folders.h"
#include "common/file_kinds.h"
#include "common/queues.h"
#include "selection/file_item.h"
#include "store/download_info.h"

namespace tvf {

namespace {

// One line per message: indent -1 puts no newlines in the output, and invalid UTF-8 in a string is
// replaced instead of throwing, so a bad torrent name cannot break the writer.
std::string dumpLine(const Json& message) {
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A list of strings under `key`, or nothing when it is not one.
std::optional<std::vector<std::string>> stringList(const Json& message, const char* key) {
    auto it = message.find(key);
    // A single non-string element refuses the whole list rather than being skipped, while an empty
    // array gives an empty vector and not nothing.
    if (it == message.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

}  // namespace

// Every check runs before any state changes: hash and ok, an open window with a file list,
// dontAsk, prios and the "something selected" rule. Only after all of them pass are dontAsk and
// the priorities applied and the window finished.
std::optional<std::string> applyConfirmAnswer(TVFAppDelegate& d, const Json& m) {
    auto hash = jsonString(m, "hash");
    auto ok = m.find("ok");
    if (!hash || ok == m.end() || !ok->is_boolean()) {
        return std::string("answerConfirm needs a hash and ok");
    }
    auto info = d.filesInTorrentWindowRecord(*hash);
    auto files = info ? info->files() : nullptr;
    if (!info || !files) {
        return std::string("no file selection window for that hash");
    }
    std::optional<bool> dontAsk;
    // A missing or null dontAsk leaves the checkbox state untouched.
    if (auto it = m.find("dontAsk"); it != m.end() && !it->is_null()) {
        if (!it->is_boolean()) {
            return std::string("dontAsk must be a boolean");
        }
        dontAsk = it->get<bool>();
    }
    // The window lists the real files only, as the desktop one does:
    // padding files of hybrid torrents are neither shown nor chosen.
    std::vector<size_t> listed;
    // listed maps page positions to indexes into files. For example, files [a, pad, b] give listed
    // [0, 2], so the page's second priority belongs to files[2].
    for (size_t i = 0; i < files->size(); ++i) {
        if (!isPaddingFilePath((*files)[i]->path())) listed.push_back(i);
    }
    // Starts from the current priorities, so an answer without prios keeps them as they are.
    std::vector<int> prios;
    for (size_t i : listed) prios.push_back((*files)[i]->prio());
    if (auto it = m.find("prios"); it != m.end() && !it->is_null()) {
        // The page must send exactly one entry per listed file: padding files are not counted, so
        // three files with one padding file need two entries.
        if (!it->is_array() || it->size() != listed.size()) {
            return std::string("prios must give one priority per file");
        }
        for (size_t i = 0; i < it->size(); ++i) {
            const Json& p = (*it)[i];
            if (!p.is_number_integer() || p.get<long long>() < 0 || p.get<long long>() > 7) {
                return std::string("a priority must be a whole number from 0 to 7");
            }
            prios[i] = static_cast<int>(p.get<long long>());
        }
    }
    bool confirm = ok->get<bool>();
    // Only OK needs a selection. For example, prios [0, 0] with ok true is refused, but the same
    // prios with ok false cancel normally.
    if (confirm) {
        bool any = false;
        for (int p : prios) any = any || p > 0;
        if (!any) {
            return std::string("OK is disabled while no file is selected");
        }
    }
    if (dontAsk) d.handleConfirmationCheckBox(*dontAsk);
    // Priorities are written only on OK. A cancel leaves the files as they were and still finishes
    // the window with confirm false.
    if (confirm) {
        for (size_t i = 0; i < listed.size(); ++i) (*files)[listed[i]]->setPrio(prios[i]);
    }
    d.finishEditingTorrentFilesPrio(*hash, confirm);
    return std::nullopt;
}

// Lists the same non-padding files in the same order that applyConfirmAnswer builds listed from,
// which is what makes the page's prios indexes line up. Free space is 0 when the torrent has no
// folder or the query fails.
Json confirmWindowMessage(const TVFDownloadInfo& info, bool dontAsk) {
    Json files = Json::array();
    if (auto entries = info.files()) {
        for (const auto& f : *entries) {
            if (isPaddingFilePath(f->path())) continue;
            files.push_back(Json{{"path", f->path()}, {"size", f->size()}, {"prio", f->prio()}});
        }
    }
    uint64_t freeSpace = 0;
    if (auto folder = info.torrentFolder()) {
        freeSpace = NKTFileUtils::freeSpaceOnVolumeForPath(*folder).value_or(0);
    }
    // A missing hash, name or size is sent as "" or 0 rather than leaving the key out.
    return Json{{"shell", "confirmTorrentAdd"},
                {"hash", info.torrentHash().value_or("")},
                {"name", info.torrentName().value_or("")},
                {"size", info.torrentSize().value_or(0)},
                {"freeSpace", freeSpace},
                {"dontAsk", dontAsk},
                {"files", std::move(files)}};
}

// --- LineWriter ----------------------------------------------------------------------

LineWriter::LineWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}

// stopping_ is set under the lock so that the wait predicate in run() sees it. run() leaves only
// once the queue is empty, so join returns after every queued line has been written, or dropped if
// the output broke.
LineWriter::~LineWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void LineWriter::write(const Json& message) {
    writeLine(dumpLine(message));
}

// The newline is added here, so each queued entry is one complete line that is written together
// with its terminator.
void LineWriter::writeLine(std::string line) {
    line.push_back('\n');
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    cv_.notify_one();
}

void LineWriter::run() {
    // A reader that went away must not end the program: writes fail with
    // EPIPE on this thread instead of raising SIGPIPE.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // The mask is per thread, so only this writer thread gets EPIPE instead of SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    bool broken = false;
    std::unique_lock lock(mutex_);
    while (true) {
        // The loop ends only when stopping_ is set and the queue is empty; lines queued before the
        // destructor are still taken.
        cv_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
        if (lines_.empty()) break;  // stopping with nothing left
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        // The lock is released during the blocking write, so writeLine callers on other threads
        // never wait for slow output.
        lock.unlock();
        size_t done = 0;
        // Partial writes are continued. For example, a 10-byte line whose first write returns 4
        // leaves done at 4 and sends the remaining 6 bytes next.
        while (!broken && done < line.size()) {
            ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                broken = true;  // the output is gone; later lines are dropped
                break;
            }
            done += static_cast<size_t>(n);
        }
        // The lock is taken again before the predicate reads lines_ and stopping_.
        lock.lock();
    }
}

// --- HeadlessShell -------------------------------------------------------------------

HeadlessShell::HeadlessShell(GMainLoop* loop, int inFd, int outFd)
    : loop_(loop), inFd_(inFd), out_(std::make_unique<LineWriter>(outFd)) {
    // If the pipe cannot be made, both ends stay -1, which readInput, stop and the destructor
    // check before using them.
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) wakePipe_[0] = wakePipe_[1] = -1;
}

HeadlessShell::~HeadlessShell() {
    // The reader is joined before the pipe ends are closed, because it polls wakePipe_[0].
    stop();
    if (wakePipe_[0] >= 0) ::close(wakePipe_[0]);
    if (wakePipe_[1] >= 0) ::close(wakePipe_[1]);
}

void HeadlessShell::setDelegate(std::shared_ptr<TVFAppDelegate> delegate) {
    delegate_ = delegate;
}

void HeadlessShell::startInput() {
    // A second call while the reader runs does nothing, so there is only one reader.
    if (!reader_.joinable()) reader_ = std::thread([this] { readInput(); });
}

void HeadlessShell::stop() {
    if (reader_.joinable()) {
        char c = 1;
        // One byte makes the pipe readable, which the reader's poll sees as the stop request. The
        // (void)! discards the write's result.
        if (wakePipe_[1] >= 0) (void)!::write(wakePipe_[1], &c, 1);
        reader_.join();
    }
    // Destroying the writer joins its thread after the queue is written out. From here on, every
    // output path sees a null out_ and writes nothing.
    out_.reset();  // writes out what is queued
}

void HeadlessShell::readInput() {
    std::string buffer;
    // overlong is true while the rest of a line that already passed kMaxLineBytes is being thrown
    // away, up to its newline.
    bool overlong = false;
    char chunk[65536];
    while (true) {
        pollfd fds[2] = {{inFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        // A timeout of -1 blocks until input, end of input or the wake byte. Without a pipe, only
        // the input is polled.
        int n = ::poll(fds, wakePipe_[0] >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The stop request wins even when input is ready at the same time.
        if (fds[1].revents) return;  // stopping
        if (!fds[0].revents) continue;
        ssize_t got = ::read(inFd_, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        // End of input, a read error or a poll error leaves the loop for the end-of-input handling
        // below.
        if (got == 0) break;
        size_t start = 0;
        // Each newline completes a line from the buffered start plus this chunk's bytes before the
        // newline. One chunk may complete several lines.
        for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
            if (chunk[i] != '\n') continue;
            if (!overlong) buffer.append(chunk + start, i - start);
            start = i + 1;
            std::string line;
            line.swap(buffer);
            // A refused line reaches handleLine as a single NUL byte, which it reports as "line
            // too long".
            if (overlong) line = std::string(1, '\0');  // marks a refused line
            overlong = false;
            // The line is moved into the task, so handleLine runs on the main thread with its own
            // copy.
            runOnMain([this, line = std::move(line)] { handleLine(line); });
        }
        // The tail after the last newline waits in buffer. For example, a 20 MiB line sets
        // overlong once buffer passes 16 MiB, the buffered bytes are freed, and the rest up to its
        // newline is skipped.
        if (!overlong) {
            buffer.append(chunk + start, static_cast<size_t>(got) - start);
            if (buffer.size() > kMaxLineBytes) {
                overlong = true;
                buffer.clear();
                // clear() keeps the capacity, so shrink_to_fit is what gives back the up to 16
                // MiB.
                buffer.shrink_to_fit();
            }
        }
    }
    // End of input: a last unterminated line still counts, then quit.
    if (!buffer.empty() || overlong) {
        std::string line = overlong ? std::string(1, '\0') : std::move(buffer);
        runOnMain([this, line = std::move(line)] { handleLine(line); });
    }
    // End of input asks the application to quit, as a "quit" line does. This does nothing when the
    // delegate is gone.
    runOnMain([this] {
        if (auto d = delegate_.lock()) d->applicationShouldTerminate();
    });
}

// These error lines carry no id; call refusals go through the reply sequencer instead.
void HeadlessShell::error(const std::string& text) {
    if (out_) out_->write(Json{{"error", text}});
}

void HeadlessShell::handleLine(const std::string& raw) {
    std::string_view line = raw;
    // A trailing CR is dropped so that CRLF input parses.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() == 1 && line[0] == '\0') {
        error("line too long");
        return;
    }
    // Depth is measured on the raw text before parsing, so deeply nested input never reaches the
    // recursive parser.
    if (jsonNestsDeeperThan(line, kMaxNesting)) {
        error("JSON nested too deeply");
        return;
    }
    // With no callback and exceptions off, bad input gives a discarded value instead of throwing.
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded()) {
        error("not JSON");
        return;
    }
    if (!message.is_object()) {
        error("not a JSON object");
        return;
    }
    // A message with both "call" and "shell" is treated as a call.
    if (message.contains("call")) {
        handleCall(message);
    } else if (message.contains("shell")) {
        handleShellInput(message);
    } else {
        error("neither a call nor shell input");
    }
}

void HeadlessShell::handleCall(const Json& message) {
    auto idIt = message.find("id");
    if (idIt == message.end()) {
        error("a call needs an id");
        return;
    }
    // The id is kept as any JSON value and copied into the reply callback, which may run after
    // this message is gone.
    Json id = *idIt;
    // Every call takes its place in line now: replies leave in call order,
    // also when a command answers after later ones.
    BridgeAnswer answer = replies_.next([this, id](BridgeReply reply) {
        if (!out_) return;
        if (reply.error) {
            out_->write(Json{{"id", id}, {"error", *reply.error}});
        } else {
            out_->write(Json{{"id", id}, {"result", std::move(reply.result)}});
        }
    });
    // Refusals answer through the same slot. The lambda holds answer by reference and is used only
    // before answer is moved below.
    auto refuse = [&answer](const char* text) { answer(BridgeReply{Json(), std::string(text)}); };
    const Json& call = message["call"];
    if (!call.is_string()) {
        refuse("call must be a command name");
        return;
    }
    Json args = Json::array();
    if (auto a = message.find("args"); a != message.end()) {
        if (!a->is_array()) {
            refuse("args must be an array");
            return;
        }
        args = *a;
    }
    auto d = delegate_.lock();
    if (!d) {
        refuse("not ready");
        return;
    }
    // The command receives the answer and calls it now or later; the sequencer holds later replies
    // until the earlier ones have left.
    callBridgeCommand(*d, call.get<std::string>(), args, std::move(answer));
}

void HeadlessShell::handleShellInput(const Json& m) {
    const Json& kind = m["shell"];
    if (!kind.is_string()) {
        error("shell must name an input");
        return;
    }
    auto d = delegate_.lock();
    if (!d) {
        error("not ready");
        return;
    }
    const std::string& s = kind.get_ref<const std::string&>();
    if (s == "answerConfirm") {
        if (auto refusal = applyConfirmAnswer(*d, m)) error(*refusal);
    } else if (s == "openFiles" || s == "drop") {
        auto paths = stringList(m, "paths");
        if (!paths) {
            error(s + " needs paths, a list of strings");
            return;
        }
        if (s == "drop") {
            d->performDrop(*paths);
        } else if (paths->size() == 1) {
            d->openFile(paths->front());
        } else {
            d->openFiles(*paths);
        }
    } else if (s == "openUrl") {
        auto url = jsonString(m, "url");
        if (!url) {
            error("openUrl needs a url");
            return;
        }
        d->handleMagnetURL(*url);
    } else if (s == "openPanel") {
        auto it = m.find("paths");
        // An explicit null means the panel was cancelled. A missing key falls through to
        // stringList and is refused.
        if (it != m.end() && it->is_null()) {
            d->openPanelDidEnd(false, {}, std::nullopt);  // cancelled
            return;
        }
        auto paths = stringList(m, "paths");
        if (!paths) {
            error("openPanel needs paths, a list of strings or null");
            return;
        }
        std::optional<std::string> folder;
        // The folder is the parent of the first path, for example "/a/b/c.torrent" gives "/a/b".
        // An empty list reports OK with no folder.
        if (!paths->empty()) {
            folder = std::filesystem::path(paths->front()).parent_path().string();
        }
        d->openPanelDidEnd(true, *paths, folder);
    } else if (s == "linksPanel") {
        auto text = jsonString(m, "text");
        if (!text) {
            error("linksPanel needs a text");
            return;
        }
        d->okButtonTorrentLinksPanel(*text);
    } else if (s == "chooseFolder") {
        auto it = m.find("path");
        if (it == m.end() || !(it->is_null() || it->is_string())) {
            error("chooseFolder needs a path or null");
            return;
        }
        // Nothing is answered here: the value waits for the next runDownloadFolderChooser. A null
        // is stored as an engaged outer optional holding nothing, which means cancel.
        chooserAnswer_ = it->is_null() ? std::optional<std::string>()
                                       : std::optional<std::string>(it->get<std::string>());
    } else if (s == "reload") {
        runLoad();
    } else if (s == "quit") {
        d->applicationShouldTerminate();
    } else {
        error("unknown shell input");
    }
}

void HeadlessShell::loadPage() {
    // The load runs on the main loop, not inside the caller.
    runOnMain([this] { runLoad(); });
}

void HeadlessShell::runLoad() {
    auto d = delegate_.lock();
    // Nothing loads without a delegate or while the application is quitting, including on
    // "reload".
    if (!d || d->isQuitting()) return;
    d->webViewDidClearWindowObject();
    // "ready" is sent from a later main-loop turn, after the page's load has finished.
    d->webViewDidFinishLoad([this] {
        // After the page calls the load scheduled.
        runOnMain([this] {
            if (out_) out_->write(Json{{"shell", "ready"}});
        });
    });
}

void HeadlessShell::callPageFunction(const NKTJSCallArgs& call) {
    Json args = Json::array();
    // The page function receives zero or one argument, depending on whether call.arg is set.
    if (call.arg) args.push_back(*call.arg);
    if (out_) out_->write(Json{{"page", call.functionName}, {"args", std::move(args)}});
}

void HeadlessShell::showMainWindow() {
    if (out_) out_->write(Json{{"shell", "showMainWindow"}});
}

void HeadlessShell::bringMainWindowToFront() {
    showMainWindow();  // the page is always loaded here
}

void HeadlessShell::setTitle(const std::string& text) {
    if (out_) out_->write(Json{{"shell", "title"}, {"text", text}});
}

void HeadlessShell::changeIcon(const std::string& imageName) {
    if (out_) out_->write(Json{{"shell", "icon"}, {"name", imageName}});
}

void HeadlessShell::setStatusItemShown(bool shown) {
    if (out_) out_->write(Json{{"shell", "statusItem"}, {"shown", shown}});
}

void HeadlessShell::deliverNotification(const std::string& title, const std::string& text) {
    if (out_) out_->write(Json{{"shell", "notification"}, {"title", title}, {"text", text}});
}

void HeadlessShell::showFilesInTorrentWindow(const std::shared_ptr<TVFDownloadInfo>& info,
                                             bool dontAsk) {
    // info is dereferenced, so the caller must pass a non-null record.
    if (out_) out_->write(confirmWindowMessage(*info, dontAsk));
}

void HeadlessShell::closeFilesInTorrentWindow(const std::string& hash) {
    if (out_) out_->write(Json{{"shell", "closeConfirm"}, {"hash", hash}});
}

void HeadlessShell::openDefault(const std::string& uri, OpenAnswer answered) {
    if (out_) out_->write(Json{{"shell", "openDefault"}, {"uri", uri}});
    // The request is only reported; the callback gets nothing right away, which is passed as the
    // outcome.
    if (answered) answered(std::nullopt);
}

void HeadlessShell::revealFolder(const std::string& path, OpenAnswer answered) {
    if (out_) out_->write(Json{{"shell", "revealFolder"}, {"path", path}});
    if (answered) answered(std::nullopt);
}

void HeadlessShell::runAlert(const std::string& message, const std::string& info) {
    if (out_) out_->write(Json{{"shell", "alert"}, {"message", message}, {"info", info}});
}

bool HeadlessShell::runQuitConfirmation() {
    // Nobody to ask: the confirmation is shown and answered "Yes".
    runAlert("Quit?", "Are you sure you want to quit?");
    // Quitting always goes ahead.
    return true;
}

std::optional<std::string> HeadlessShell::runDownloadFolderChooser(
    const std::string&, const TVFDownloadFolderPanelDelegate& validator) {
    // One answer per chooser: moving from the optional leaves it engaged, so the reset is what
    // makes a later chooser without a new "chooseFolder" cancel.
    auto answer = std::move(chooserAnswer_);
    chooserAnswer_.reset();
    // No stored answer, or a stored null, both cancel.
    if (!answer || !*answer) return std::nullopt;
    FolderRefusal refusal;
    if (!validator.validateFolder(**answer, &refusal)) {
        // The chooser would show the refusal and stay open; here the user then
        // cancels.
        runAlert(refusal.localizedDescription, refusal.localizedRecoverySuggestion);
        return std::nullopt;
    }
    return **answer;
}

void HeadlessShell::showOpenPanel(const std::string&) {
    // Answered by an "openPanel" input line.
}

void HeadlessShell::showLinksPanel() {
    // Answered by a "linksPanel" input line.
}

void HeadlessShell::terminate() {
    // Ends g_main_loop_run, after which runCore's stopping step runs.
    g_main_loop_quit(loop_);
}

}  // namespace tvf
