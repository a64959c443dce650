// The page bridge's command table: the 33 commands the page can call on its
// object "external", by their page names (case-sensitive), and the one way
// to call them. No other operation of the delegate is reachable from the page.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tvf {

class TVFAppDelegate;

// The name under which the page sees the delegate.
inline constexpr const char* kkExposedName = "external";

enum class BridgeArgs {
    None,        // no argument
    Any,         // one value, not used
    String,      // one string
    Bool,        // one boolean (a number counts: 0 is false)
    StringBool,  // a string and a boolean
};

enum class BridgeResult { None, String, Bool };

struct BridgeCommand {
    std::string_view pageName;
    std::string_view nativeName;
    BridgeArgs args;
    BridgeResult result;
};

// The table, in the order it is built.
const std::array<BridgeCommand, 33>& jsSelectors();
// The command of a page name, or null.
const BridgeCommand* findBridgeCommand(std::string_view pageName);

// The outcome of one page call: the result (a string, a boolean, or null for
// commands without a result), or an error text when the call could not be
// made (unknown name, arguments of the wrong kind); an error changes nothing.
struct BridgeReply {
    Json result;
    std::optional<std::string> error;
};

inline constexpr const char* kNoSuchCommand = "no such command";

// Receives the reply of one page call, on the main thread, exactly once.
using BridgeAnswer = std::function<void(BridgeReply)>;

// Calls a command as the page does: `args` is the array of the page's
// arguments (strings, booleans, numbers). Extra arguments are ignored. Runs on
// the main thread and never waits for other threads: most commands answer
// before this returns; those that change the downloads (AddTorrent,
// AddTorrents, StopTorrent, ResumeTorrent, RemoveTorrent) and PauseSession
// hand their work over and answer later, once the change is made and, where
// it is kept, on disk; OpenFileDefault and OpenContainingFolder answer once
// the desktop took the request, or with the reason it refused it. Replies may therefore come in
// another order than the calls; a shell that promises call order puts them back in it
// (ReplySequencer).
void callBridgeCommand(TVFAppDelegate& delegate, std::string_view pageName, const Json& args,
                       BridgeAnswer answer);

// Puts the replies of one client's calls back into the order of the calls.
// Main thread only.
class ReplySequencer {
  public:
    using Deliver = std::function<void(BridgeReply)>;
    ReplySequencer();
    // Takes the next place in line: `deliver` gets this call's reply once the
    // replies of every earlier call were delivered. Each returned answer is
    // to be called exactly once; one never called holds back the later ones.
    BridgeAnswer next(Deliver deliver);
    // Calls whose replies were not delivered yet.
    size_t waiting() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tvf
