/*
 * Builds Error values from system error numbers, with the reason taken from the standard system
 * category.
 */
#include "common/result.h"

#include <system_error>

namespace tvf {

Error Error::fromErrno(int err, const std::string& what) {
    std::string reason = std::system_category().message(err);
    return Error{err, what + ": " + reason, reason};
}

}  // namespace tvf
