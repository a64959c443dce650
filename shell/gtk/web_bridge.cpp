/*
 * Connects the WebKit view to the native command handler in both directions. From page to program:
 * an injected script posts [name, args] JSON on kChannel. onMessage and receive check the page
 * address, parse the message and queue it, and drainCommands passes each queued command to the
 * handler with a HeldReply that answers the page's Promise. From program to page: callPageFunction
 * buffers calls, and a single idle source flushes them through scriptForCalls in size-limited
 * batches.
 */
#include "shell/gtk/web_bridge.h"

#include "system/log.h"

namespace tvf::gtk {
namespace {

// A JavaScript string literal for any UTF-8 text.
std::string jsString(const std::string& text) {
    // Compact JSON output is a JavaScript string literal. Invalid UTF-8 is replaced rather than
    // throwing, and non-ASCII is kept as is. For example, a"b becomes "a\"b".
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The page's address without its fragment.
std::string withoutFragment(const char* uri) {
    std::string text = uri ? uri : "";
    auto hash = text.find('#');
    return hash == std::string::npos ? text : text.substr(0, hash);
}

// Scripts of one evaluation stay well below what the view handles at once.
constexpr size_t kMaxScriptBytes = 8 * 1024 * 1024;

}  // namespace

std::string WebBridge::userScript() {
    std::string names;
    for (const auto& command : jsSelectors()) {
        if (!names.empty()) names += ',';
        // Builds a quoted, comma-separated list such as "a","b" for the array literal inside the
        // script.
        names += jsString(std::string(command.pageName));
    }
    // The object is frozen and the property neither writable nor
    // configurable, so later page scripts cannot swap the commands.
    return "(function () {\n"
           "  'use strict';\n"
           "  var handlers = window.webkit && window.webkit.messageHandlers;\n"
           "  var channel = handlers && handlers." +
           std::string(kChannel) +
           ";\n"
           "  if (!channel) return;\n"
           "  var post = channel.postMessage.bind(channel);\n"
           "  var external = {};\n"
           "  [" +
           names +
           "].forEach(function (name) {\n"
           "    external[name] = function () {\n"
           "      return post(JSON.stringify([name, Array.prototype.slice.call(arguments)]));\n"
           "    };\n"
           "  });\n"
           "  Object.defineProperty(window, 'external', {value: Object.freeze(external),\n"
           "    writable: false, configurable: false, enumerable: true});\n"
           "})();\n";
}

std::string WebBridge::scriptForCalls(const std::vector<NKTJSCallArgs>& calls) {
    std::string script =
        "(function () {\n"
        "  var call = function (name) {\n"
        "    try {\n"
        "      var f = window[name];\n"
        "      if (typeof f !== 'function') return;\n"
        "      if (arguments.length > 1) f(arguments[1]); else f();\n"
        "    } catch (e) {}\n"
        "  };\n";
    for (const auto& c : calls) {
        script += "  call(" + jsString(c.functionName);
        if (c.arg) script += ", " + jsString(*c.arg);
        script += ");\n";
    }
    script += "})();\n";
    return script;
}

WebBridge::WebBridge(std::string pageUri, CommandHandler handler)
    : pageUri_(std::move(pageUri)), handler_(std::move(handler)) {
    // The manager gets the script and the channel before the view is created from it, so the first
    // page load already sees window.external.
    manager_ = webkit_user_content_manager_new();
    std::string source = userScript();
    // Injected only into the top frame and before any page script runs. Subframes get no
    // window.external.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kChannel,
                                                                           nullptr);
    // The handler receives this, which is why the destructor disconnects by data before the object
    // goes away.
    g_signal_connect(manager_, "script-message-with-reply-received", G_CALLBACK(onMessage), this);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager_));
    // Sinks the floating reference of the new view; the destructor drops it.
    g_object_ref_sink(view_);
}

WebBridge::~WebBridge() {
    // Removes any pending flush, so the idle callback never runs on a destroyed bridge.
    if (flushSource_) g_source_remove(flushSource_);
    g_signal_handlers_disconnect_by_data(manager_, this);
    for (auto& p : commands_) {
        // Queued commands that never reached the handler are answered "closed", and the references
        // taken in receive are released.
        webkit_script_message_reply_return_error_message(p.reply, "closed");
        webkit_script_message_reply_unref(p.reply);
        g_object_unref(p.context);
    }
    g_object_unref(view_);
    g_object_unref(manager_);
}

gboolean WebBridge::onMessage(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<WebBridge*>(self)->receive(value, reply);
    // Returning TRUE tells WebKit that this handler will answer the reply.
    return TRUE;
}

void WebBridge::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Only the program's own page may call the commands.
    if (withoutFragment(webkit_web_view_get_uri(view_)) != pageUri_) {
        logText(LogLevel::Error, "Bridge call from another page refused");
        webkit_script_message_reply_return_error_message(reply, "not allowed");
        return;
    }
    // A non-string value or text that does not parse leaves null, which the shape check below
    // rejects.
    Json message = Json();
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        message = jsonToArray(text ? text : "").value_or(Json());
        g_free(text);
    }
    if (!message.is_array() || message.size() != 2 || !message[0].is_string() ||
        !message[1].is_array()) {
        webkit_script_message_reply_return_error_message(reply, "malformed call");
        return;
    }
    // The reply and the JavaScript context are each referenced, so the reply can be answered later
    // and its result value created in the page's context.
    commands_.push_back({message[0].get<std::string>(), std::move(message[1]),
                         webkit_script_message_reply_ref(reply),
                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    // A command that runs a modal dialog lets the main loop run meanwhile;
    // calls arriving then wait for it, so commands run one at a time in order.
    if (!handling_) drainCommands();
}

namespace {

// The reply object of one call until it is answered; a call never answered
// (the view went away first) is answered "closed".
class HeldReply {
  public:
    // Takes over the references already acquired in receive; release gives them back exactly once.
    HeldReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(reply), context_(context) {}
    ~HeldReply() {
        if (reply_) webkit_script_message_reply_return_error_message(reply_, "closed");
        release();
    }
    HeldReply(const HeldReply&) = delete;
    HeldReply& operator=(const HeldReply&) = delete;

    void answer(const BridgeReply& answer) {
        // Only the first answer reaches the page; later calls do nothing because reply_ is null.
        if (!reply_) return;
        if (answer.error) {
            webkit_script_message_reply_return_error_message(reply_, answer.error->c_str());
        } else {
            JSCValue* result;
            if (answer.result.is_string()) {
                result = jsc_value_new_string(context_,
                                              answer.result.get_ref<const std::string&>().c_str());
            } else if (answer.result.is_boolean()) {
                result = jsc_value_new_boolean(context_, answer.result.get<bool>());
            } else {
                // Numbers, null, arrays and objects all reach the page as undefined; only strings
                // and booleans carry a value.
                result = jsc_value_new_undefined(context_);
            }
            webkit_script_message_reply_return_value(reply_, result);
            g_object_unref(result);
        }
        release();
    }

  private:
    void release() {
        if (reply_) webkit_script_message_reply_unref(reply_);
        if (context_) g_object_unref(context_);
        reply_ = nullptr;
        context_ = nullptr;
    }
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

}  // namespace

void WebBridge::drainCommands() {
    // While this is set, receive only queues, so commands that arrive during a nested main loop
    // wait their turn.
    handling_ = true;
    while (!commands_.empty()) {
        // The command is moved out and popped before the handler runs, so the handler may queue
        // further commands safely.
        Pending p = std::move(commands_.front());
        commands_.pop_front();
        // Shared ownership lets the answer callback be copied and kept for a later reply. When its
        // last copy dies unanswered, HeldReply answers "closed".
        auto held = std::make_shared<HeldReply>(p.reply, p.context);
        handler_(p.name, p.args, [held](BridgeReply answer) { held->answer(answer); });
    }
    handling_ = false;
}

void WebBridge::callPageFunction(const NKTJSCallArgs& call) {
    pageCalls_.push_back(call);
    // Only one idle source exists at a time; further calls join the buffer it will flush.
    if (flushSource_) return;
    flushSource_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
            auto* bridge = static_cast<WebBridge*>(self);
            // Cleared before flushing, so calls scheduled from inside the flush get a new source.
            bridge->flushSource_ = 0;
            bridge->flushPageCalls();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void WebBridge::flushPageCalls() {
    std::vector<NKTJSCallArgs> calls;
    // Swapping empties the buffer before evaluation starts, so new calls go into the next flush.
    calls.swap(pageCalls_);
    // Several evaluations keep the order: the view runs them as they came.
    size_t begin = 0;
    while (begin < calls.size()) {
        size_t end = begin, bytes = 0;
        // A batch always takes its first call, so one oversized call forms a batch of its own. The
        // limit is checked before each addition, so a batch can exceed it by one call. For
        // example, 5 MiB calls give batches of two (5 then 10 MiB).
        while (end < calls.size() && (end == begin || bytes < kMaxScriptBytes)) {
            bytes += calls[end].functionName.size() + (calls[end].arg ? calls[end].arg->size() : 0);
            ++end;
        }
        std::vector<NKTJSCallArgs> batch(calls.begin() + begin, calls.begin() + end);
        std::string script = scriptForCalls(batch);
        // No callback is passed, so results and script errors are ignored.
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        begin = end;
    }
}

}  // namespace tvf::gtk
