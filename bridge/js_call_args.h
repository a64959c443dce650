// One call of a page function: its name and its optional JSON text argument.
#pragma once

#include <optional>
#include <string>

namespace tvf {

struct NKTJSCallArgs {
    std::string functionName;
    std::optional<std::string> arg;  // JSON text; none for calls without argument

    NKTJSCallArgs() = default;
    explicit NKTJSCallArgs(std::string name) : functionName(std::move(name)) {}
    NKTJSCallArgs(std::string name, std::string jsonArg)
        : functionName(std::move(name)), arg(std::move(jsonArg)) {}

    bool operator==(const NKTJSCallArgs&) const = default;
};

}  // namespace tvf
