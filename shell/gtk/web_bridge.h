// The page transport of the desktop shell. The page gets `window.external`
// with exactly the bridge's 30 commands before its first script statement;
// each command travels as a script message with reply, is handled on the main
// thread in arrival order (one at a time, also when a command runs a modal
// dialog) and resolves the page's Promise with the native result once the
// command answers: commands that hand their work to the engine answer later,
// and the Promises of calls made after them may resolve first. Page
// functions are called in scheduling order; the calls scheduled in one
// main-loop turn go to the view in one script evaluation.
#pragma once

#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/bridge_commands.h"
#include "bridge/js_call_args.h"
#include "common/json.h"

namespace tvf::gtk {

class WebBridge {
  public:
    // Handles one page command: its page name and its arguments (an array);
    // the reply goes to `answer`, at once or later, on the main thread.
    using CommandHandler =
        std::function<void(const std::string& name, const Json& args, BridgeAnswer answer)>;

    // The name of the script message channel.
    static constexpr const char* kChannel = "tovinfennBridge";

    // Makes the view. Only a page whose address is `pageUri` reaches the
    // commands.
    WebBridge(std::string pageUri, CommandHandler handler);
    ~WebBridge();
    WebBridge(const WebBridge&) = delete;
    WebBridge& operator=(const WebBridge&) = delete;

    WebKitWebView* view() const { return view_; }
    const std::string& pageUri() const { return pageUri_; }

    // Schedules a call of a page function.
    void callPageFunction(const NKTJSCallArgs& call);

    // The script that defines `window.external`.
    static std::string userScript();
    // One script that calls the given page functions in order; a missing or
    // failing function is skipped silently.
    static std::string scriptForCalls(const std::vector<NKTJSCallArgs>& calls);

  private:
    struct Pending {
        std::string name;
        Json args;
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };
    static gboolean onMessage(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self);
    void receive(JSCValue* value, WebKitScriptMessageReply* reply);
    void drainCommands();
    void flushPageCalls();

    std::string pageUri_;
    CommandHandler handler_;
    WebKitUserContentManager* manager_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::deque<Pending> commands_;
    bool handling_ = false;
    std::vector<NKTJSCallArgs> pageCalls_;
    guint flushSource_ = 0;
};

}  // namespace tvf::gtk
