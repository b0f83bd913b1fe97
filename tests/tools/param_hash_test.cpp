#include <gtest/gtest.h>

#include "tools/host/param_hash.h"

namespace {

TEST(ParamHash, KnownIds) {
    struct Case {
        const char* id;
        std::uint32_t hash;
    };
    // "thresh" and "micgain" overflow 32 bits; "thresh" also needs its top bit cleared.
    for (Case c : {Case{"mix", 108124u}, Case{"os", 3556u}, Case{"thresh", 1273040956u}, Case{"micgain", 1054307910u},
                   Case{"", 0u}})
        EXPECT_EQ(qor::host::param_hash(c.id), c.hash) << c.id;
}

}  // namespace
