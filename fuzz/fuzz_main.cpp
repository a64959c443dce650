// One libFuzzer program per target: TVF_FUZZ_TARGET names its entry point.
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TVF_FUZZ_TARGET(data, size);
    return 0;
}
