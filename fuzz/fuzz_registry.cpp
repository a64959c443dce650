/*
 * Pairs each fuzz entry point with its name, in one list built on first call and kept for the
 * process.
 */
#include "fuzz/fuzz_targets.h"

namespace tvf::fuzz {

const std::vector<Target>& targets() {
    static const std::vector<Target> all = {
        {"saved_list", savedList},
        {"headless_line", headlessLine},
        {"search_answer", searchAnswer},
        {"rtnetlink", rtnetlink},
        {"media_helper_answer", mediaHelperAnswer},
    };
    return all;
}

}  // namespace tvf::fuzz
