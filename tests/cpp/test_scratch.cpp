// Scratch owned by one call (core/scratch.h): the body gets the bytes it
// asked for, and they are given back when it returns and when an R error
// jumps out of it, so that calls abandoned by errors do not pile up.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/scratch.h"
#include "embedded_r.h"

// AddressSanitizer's count of the bytes its allocator holds now (declared
// here: its header is not installed everywhere).
#if defined(__SANITIZE_ADDRESS__)
#define QV_HAVE_ASAN 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

constexpr std::size_t kBytes = std::size_t{8} << 20;  // 8 MB

// Fills the scratch, then ends with an R error when asked to.
struct Use {
    bool fail;
    int calls = 0;
    std::uintptr_t address = 0;
    void operator()(void *memory) {
        ++calls;
        address = reinterpret_cast<std::uintptr_t>(memory);
        std::memset(memory, 0x5a, kBytes);
        if (fail) Rf_error("the body failed");
    }
};

SEXP run_use(void *data) {
    quorvan::with_scratch(kBytes, *static_cast<Use *>(data));
    return R_NilValue;
}

TEST(Scratch, TheBodyRunsOnceOnAlignedMemoryAndAnErrorReachesTheCaller) {
    for (bool fail : {false, true}) {
        Use use{fail};
        const int depth = protect_depth();
        const std::string message = catch_r_error(run_use, &use);
        EXPECT_EQ(use.calls, 1);
        EXPECT_EQ(use.address % alignof(std::max_align_t), 0u);
        EXPECT_EQ(message, fail ? "the body failed" : "");
        EXPECT_EQ(protect_depth(), depth) << "fail " << fail;
    }
}

TEST(Scratch, MemoryIsGivenBackOnReturnAndOnAnError) {
#ifndef QV_HAVE_ASAN
    GTEST_SKIP() << "measured with AddressSanitizer's allocator";
#else
    for (bool fail : {false, true}) {
        Use use{fail};
        catch_r_error(run_use, &use);  // R's own first allocations out of the way
        const std::size_t before = __sanitizer_get_current_allocated_bytes();
        for (int i = 0; i < 20; ++i) catch_r_error(run_use, &use);
        const std::size_t after = __sanitizer_get_current_allocated_bytes();
        // 20 blocks kept would be 160 MB.
        EXPECT_LT(after, before + kBytes) << "fail " << fail << ": before " << before
                                          << " after " << after;
    }
#endif
}

}  // namespace
