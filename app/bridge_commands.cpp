/*
 * Turns a page call into a delegate call. callBridgeCommand looks the page name up in the fixed
 * table of 33 commands and checks the page's argument array against the command's argument kind.
 * It then branches on the page name to the matching TVFAppDelegate operation. Commands that finish
 * at once fill the reply and answer before returning; those that hand work elsewhere pass the
 * answer on through done, openAnswer or a key callback and return early, leaving the reply to the
 * delegate. ReplySequencer then restores call order: each call takes a rising place, and early
 * replies wait in shared state until every earlier place has been delivered.
 */
#include "app/bridge_commands.h"

#include "app/app_delegate.h"

namespace tvf {

namespace {

using A = BridgeArgs;
using R = BridgeResult;

// jsSelectors hands out entries in this order. callBridgeCommand matches page names only and never
// reads nativeName. A command added here also needs a branch in callBridgeCommand; without one it
// does nothing and answers with a null result.
constexpr std::array<BridgeCommand, 33> kTable{{
    {"log", "doOutputToLog:", A::String, R::None},
    {"bringMainWindowToFront", "bringMainWindowToFront:", A::Any, R::None},
    {"changeIcon", "changeIcon:", A::String, R::None},
    {"logJsError", "logJsError:", A::String, R::None},
    {"javaScriptErrorOccurred", "javaScriptErrorOccurred:", A::Any, R::None},
    {"SetTitle", "setTitle:", A::String, R::None},
    {"OpenContainingFolder", "openContainingFolderForTorrentWithKey:", A::String, R::None},
    {"OpenFileDefault", "openFileDefault:", A::String, R::None},
    {"getSettings", "getSettings", A::None, R::String},
    {"saveSettings", "saveSettings:", A::String, R::None},
    {"Search", "search:", A::String, R::None},
    {"AddTorrent", "addTorrent:", A::String, R::String},
    {"AddTorrents", "addTorrents:", A::String, R::None},
    {"StopTorrent", "stopTorrent:", A::String, R::None},
    {"ResumeTorrent", "resumeTorrent:", A::String, R::None},
    {"RemoveTorrent", "removeTorrent:shouldRemoveFiles:", A::StringBool, R::None},
    {"PauseSession", "pauseSession:", A::Bool, R::None},
    {"SetDefaultApp", "setDefaultAppWithJson:", A::String, R::None},
    {"ShouldSetDefaultApp", "shouldSetDefaultApp", A::None, R::Bool},
    {"IsDefaultApp", "isDefaultApp", A::None, R::Bool},
    {"SetStartupApp", "setStartAtLogin:", A::String, R::None},
    {"IsStartupApp", "isStartAtLogin", A::None, R::Bool},
    {"SetDownloadFolder", "setDownloadFolder", A::None, R::None},
    {"GetDefaultDownloadFolder", "getDefaultDownloadFolder", A::None, R::String},
    {"ShowMainWindow", "showMainWindow", A::None, R::None},
    {"GetCurrentVersion", "appVersion", A::None, R::String},
    {"DownloadAndInstall", "downloadInstallerAndLaunch:", A::String, R::None},
    {"RefreshPlayItemsList", "refreshPlayItemsList", A::None, R::None},
    {"AddTorrentsFromLocalFiles", "addTorrentsFromLocalFiles:", A::Any, R::None},
    {"ShowTorrentLinksPanel", "showTorrentLinksPanel:", A::Any, R::None},
    // Reads the update feed; the outcome reaches the page through ShowUpdate.
    {"CheckForUpdate", "checkForUpdate", A::None, R::None},
    // Torznab sources: their answers reach the page through ShowResult.
    {"TestSearchSource", "testSearchSource:", A::String, R::None},
    {"AddSearchResult", "addSearchResult:", A::String, R::None},
}};

// The arguments of one call, checked against what the command takes.
struct Args {
    // Filled only for String and StringBool commands; empty otherwise.
    std::string text;
    // Filled only for Bool and StringBool commands; false otherwise.
    bool flag = false;
};

// Element i must be a JSON string, and out is left untouched on failure. A missing element or any
// other kind yields an error numbered from 1 for the page: index 0 of "Search" gives "argument 1
// of Search must be a string".
std::optional<std::string> readString(const Json& args, size_t i, std::string_view name,
                                      std::string& out) {
    if (args.size() <= i || !args[i].is_string()) {
        return "argument " + std::to_string(i + 1) + " of " + std::string(name) +
               " must be a string";
    }
    out = args[i].get<std::string>();
    return std::nullopt;
}

// Accepts a boolean or any number, with every nonzero number read as true: 2 and -0.5 give true, 0
// gives false. Strings, null and a missing element give the error text.
std::optional<std::string> readBool(const Json& args, size_t i, std::string_view name, bool& out) {
    if (args.size() > i) {
        const Json& v = args[i];
        if (v.is_boolean()) {
            out = v.get<bool>();
            return std::nullopt;
        }
        if (v.is_number()) {
            out = v.get<double>() != 0.0;
            return std::nullopt;
        }
    }
    return "argument " + std::to_string(i + 1) + " of " + std::string(name) + " must be a boolean";
}

Json stringResult(std::string s) {
    return Json(std::move(s));
}

// The answer of a command without result, for when its work is done.
std::function<void()> done(const BridgeAnswer& answer) {
    // The lambda holds its own copy of the answer, so it can run after this call returns; it
    // replies with a null result and no error.
    return [answer] { answer(BridgeReply{}); };
}

// The answer of an open or reveal: null when the desktop took it, else an
// error with the reason.
std::function<void(std::optional<std::string>)> openAnswer(const BridgeAnswer& answer) {
    // An empty optional becomes a reply without error, and a reason becomes the reply's error; the
    // result is null either way.
    return [answer](std::optional<std::string> failure) {
        answer(BridgeReply{Json(), std::move(failure)});
    };
}

}  // namespace

const std::array<BridgeCommand, 33>& jsSelectors() {
    return kTable;
}

// Linear scan with an exact, case-sensitive comparison: "search" finds nothing because the table
// holds "Search".
const BridgeCommand* findBridgeCommand(std::string_view pageName) {
    for (const auto& c : kTable) {
        if (c.pageName == pageName) return &c;
    }
    return nullptr;
}

void callBridgeCommand(TVFAppDelegate& d, std::string_view pageName, const Json& given,
                       BridgeAnswer answer) {
    BridgeReply reply;
    const BridgeCommand* cmd = findBridgeCommand(pageName);
    if (!cmd) {
        reply.error = kNoSuchCommand;
        answer(std::move(reply));
        return;
    }
    // Anything but an array (null, an object, a lone string) counts as no arguments, so a command
    // that needs one fails the argument check.
    static const Json kNoArgs = Json::array();
    const Json& args = given.is_array() ? given : kNoArgs;
    Args a;
    std::optional<std::string> bad;
    // None and Any read nothing, so whatever the page passes is ignored. StringBool stops at the
    // first bad argument, so the error names that one.
    switch (cmd->args) {
        case A::None:
        case A::Any:
            break;
        case A::String:
            bad = readString(args, 0, cmd->pageName, a.text);
            break;
        case A::Bool:
            bad = readBool(args, 0, cmd->pageName, a.flag);
            break;
        case A::StringBool:
            bad = readString(args, 0, cmd->pageName, a.text);
            if (!bad) bad = readBool(args, 1, cmd->pageName, a.flag);
            break;
    }
    // Returns before any delegate call, so a call with bad arguments changes nothing.
    if (bad) {
        reply.error = std::move(bad);
        answer(std::move(reply));
        return;
    }

    // Each branch compares against the found entry's own name, so a table entry without a branch
    // falls through to the final answer with a null result.
    const std::string_view n = cmd->pageName;
    Json& r = reply.result;  // null unless the command answers
    if (n == "log") {
        d.doOutputToLog(a.text);
    } else if (n == "bringMainWindowToFront") {
        d.bringMainWindowToFront();
    } else if (n == "changeIcon") {
        d.changeIcon(a.text);
    } else if (n == "logJsError") {
        d.logJsError(a.text);
    } else if (n == "javaScriptErrorOccurred") {
        d.javaScriptErrorOccurred();
    } else if (n == "SetTitle") {
        d.setTitle(a.text);
    } else if (n == "OpenContainingFolder") {
        // Answered once the desktop took the request: a refusal carries
        // its reason to the page.
        d.openContainingFolderForTorrentWithKey(a.text, openAnswer(answer));
        // Returns before the final answer: the openAnswer callback is the only reply for this
        // call.
        return;
    } else if (n == "OpenFileDefault") {
        d.openFileDefault(a.text, openAnswer(answer));
        return;
    } else if (n == "getSettings") {
        r = stringResult(d.getSettings());
    } else if (n == "saveSettings") {
        // A refused save is reported as the call's error; the result stays null either way.
        reply.error = d.saveSettings(a.text);
    } else if (n == "Search") {
        d.search(a.text);
    } else if (n == "AddTorrent") {
        // Answered with the download's key once it is added and on disk.
        d.addTorrent(a.text, [answer](std::string key) {
            answer(BridgeReply{stringResult(std::move(key)), std::nullopt});
        });
        // Returning is required here, because falling through would call answer a second time.
        return;
    } else if (n == "AddTorrents") {
        d.addTorrents(a.text, done(answer));
        return;
    } else if (n == "StopTorrent") {
        d.stopTorrent(a.text, done(answer));
        return;
    } else if (n == "ResumeTorrent") {
        d.resumeTorrent(a.text, done(answer));
        return;
    } else if (n == "RemoveTorrent") {
        d.removeTorrent(a.text, a.flag, done(answer));
        return;
    } else if (n == "PauseSession") {
        d.pauseSession(a.flag, done(answer));
        return;
    } else if (n == "SetDefaultApp") {
        d.setDefaultAppWithJson(a.text);
    } else if (n == "ShouldSetDefaultApp") {
        // The boolean is stored in the result as JSON true or false.
        r = d.shouldSetDefaultApp();
    } else if (n == "IsDefaultApp") {
        r = d.isDefaultApp();
    } else if (n == "SetStartupApp") {
        d.setStartAtLogin(a.text);
    } else if (n == "IsStartupApp") {
        r = d.isStartAtLogin();
    } else if (n == "SetDownloadFolder") {
        d.setDownloadFolder();
    } else if (n == "GetDefaultDownloadFolder") {
        r = stringResult(d.getDefaultDownloadFolder());
    } else if (n == "ShowMainWindow") {
        d.showMainWindow();
    } else if (n == "GetCurrentVersion") {
        r = stringResult(d.appVersion());
    } else if (n == "DownloadAndInstall") {
        d.downloadInstallerAndLaunch(a.text);
    } else if (n == "RefreshPlayItemsList") {
        d.refreshPlayItemsList();
    } else if (n == "AddTorrentsFromLocalFiles") {
        d.addTorrentsFromLocalFiles();
    } else if (n == "ShowTorrentLinksPanel") {
        d.showTorrentLinksPanel();
    } else if (n == "CheckForUpdate") {
        d.checkForUpdate();
    } else if (n == "TestSearchSource") {
        d.testSearchSource(a.text);
    } else if (n == "AddSearchResult") {
        d.addSearchResult(a.text);
    }
    // Reached only by commands whose work is already done, so the reply carries whatever result or
    // error was set above.
    answer(std::move(reply));
}

// --- ReplySequencer ---------------------------------------------------------

struct ReplySequencer::State {
    uint64_t nextPlace = 0;  // the place the next call takes
    uint64_t nextOut = 0;    // the place whose reply goes out next
    // delivers keeps a callback for every place not yet sent; ready keeps replies that arrived, by
    // place, until their turn comes.
    std::map<uint64_t, Deliver> delivers;
    std::map<uint64_t, BridgeReply> ready;

    // Sends replies in place order while the next one is ready and stops at the first gap. With
    // places 0, 1 and 2 taken, reply 2 arrives first and waits. Reply 0 then goes out, nextOut
    // becomes 1 and the loop stops. When reply 1 arrives, both 1 and 2 go out.
    void flush() {
        while (true) {
            auto it = ready.find(nextOut);
            if (it == ready.end()) return;
            BridgeReply reply = std::move(it->second);
            ready.erase(it);
            auto d = delivers.find(nextOut);
            // No end check is needed: next stores a callback for every place it hands out, and it
            // stays there until this loop removes it.
            Deliver deliver = std::move(d->second);
            delivers.erase(d);
            // nextOut advances before deliver runs, so a deliver that answers another call and
            // re-enters flush starts at the following place.
            ++nextOut;
            // An empty deliver still uses up its place, so later replies are not held back.
            if (deliver) deliver(std::move(reply));
        }
    }
};

ReplySequencer::ReplySequencer() : state_(std::make_shared<State>()) {}

BridgeAnswer ReplySequencer::next(Deliver deliver) {
    uint64_t place = state_->nextPlace++;
    state_->delivers.emplace(place, std::move(deliver));
    // A sequencer that is gone delivers nothing more.
    std::weak_ptr<State> weak = state_;
    return [weak, place](BridgeReply reply) {
        auto state = weak.lock();
        // A second call of the same answer is dropped: its reply is either still waiting in ready
        // or its callback was already removed by flush.
        if (!state || state->ready.count(place) || !state->delivers.count(place)) return;
        state->ready.emplace(place, std::move(reply));
        state->flush();
    };
}

// Counts places taken but not yet delivered, including those whose reply is ready but held behind
// an earlier one.
size_t ReplySequencer::waiting() const {
    return state_->delivers.size();
}

}  // namespace tvf
