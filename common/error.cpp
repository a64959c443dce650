/*
 * Formats a TVFError's code, message and category as one text line.
 */
#include "common/error.h"

namespace tvf {

std::string TVFError::description() const {
    return "TVFError code=" + std::to_string(code) + ", msg=" + message + ", categ=" + category;
}

}  // namespace tvf
