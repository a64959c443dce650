// The program's error object: a value, its category and a readable message.
#pragma once

#include <cstdint>
#include <string>

namespace tvf {

struct TVFError {
    int32_t code = 0;
    std::string category;
    std::string message;

    TVFError() = default;
    TVFError(int32_t c, std::string categ, std::string msg)
        : code(c), category(std::move(categ)), message(std::move(msg)) {}

    // "TVFError code=%d, msg=%@, categ=%@"
    std::string description() const;
};

}  // namespace tvf
