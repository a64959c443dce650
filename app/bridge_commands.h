// The page bridge's command table: the 31 commands the page can call on its
// object "external", by their page names (case-sensitive), and the one way
// to call them. No other operation of the delegate is reachable from the page.
#pragma once

#include <array>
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
const std::array<BridgeCommand, 31>& jsSelectors();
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

// Calls a command as the page does: `args` is the array of the page's
// arguments (strings, booleans, numbers). Extra arguments are ignored. Runs on
// the main thread.
BridgeReply callBridgeCommand(TVFAppDelegate& delegate, std::string_view pageName,
                              const Json& args);

}  // namespace tvf
