// Scratch owned by one call (core/scratch.h): the body gets the bytes it
// asked for, and they are given back when it returns and when an R error
// jumps out of it, so that calls abandoned by errors do not pile up.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

// Fills the scratch, in one block or in several of kBytes / blocks bytes
// each, then ends with an R error when asked to.
struct Use {
    bool fail;
    int blocks = 1;
    int calls = 0;
    std::uintptr_t address = 0;
    void operator()(void *memory) {
        ++calls;
        address = reinterpret_cast<std::uintptr_t>(memory);
        std::memset(memory, 0x5a, kBytes);
        if (fail) Rf_error("the body failed");
    }
    void operator()(void *const *memory) {
        ++calls;
        address = reinterpret_cast<std::uintptr_t>(memory[blocks - 1]);
        for (int i = 0; i < blocks; ++i) std::memset(memory[i], 0x5a, kBytes / blocks);
        if (fail) Rf_error("the body failed");
    }
};

SEXP run_use(void *data) {
    Use &use = *static_cast<Use *>(data);
    if (use.blocks == 1) {
        quorvan::with_scratch(kBytes, use);
    } else {
        std::size_t bytes[8];
        for (int i = 0; i < use.blocks; ++i) bytes[i] = kBytes / use.blocks;
        quorvan::with_scratch_blocks(static_cast<std::size_t>(use.blocks), bytes, use);
    }
    return R_NilValue;
}

TEST(Scratch, TheBodyRunsOnceOnAlignedMemoryAndAnErrorReachesTheCaller) {
    for (int blocks : {1, 4})
        for (bool fail : {false, true}) {
            Use use{fail, blocks};
            const int depth = protect_depth();
            const std::string message = catch_r_error(run_use, &use);
            EXPECT_EQ(use.calls, 1);
            EXPECT_EQ(use.address % alignof(std::max_align_t), 0u);
            EXPECT_EQ(message, fail ? "the body failed" : "");
            EXPECT_EQ(protect_depth(), depth) << "fail " << fail << " blocks " << blocks;
        }
}

TEST(Scratch, MemoryIsGivenBackOnReturnAndOnAnError) {
#ifndef QV_HAVE_ASAN
    GTEST_SKIP() << "measured with AddressSanitizer's allocator";
#else
    for (int blocks : {1, 4})
        for (bool fail : {false, true}) {
            Use use{fail, blocks};
            catch_r_error(run_use, &use);  // R's own first allocations out of the way
            const std::size_t before = __sanitizer_get_current_allocated_bytes();
            for (int i = 0; i < 20; ++i) catch_r_error(run_use, &use);
            const std::size_t after = __sanitizer_get_current_allocated_bytes();
            // 20 calls' scratch kept would be 160 MB.
            EXPECT_LT(after, before + kBytes) << "fail " << fail << " blocks " << blocks
                                              << ": before " << before << " after " << after;
        }
#endif
}

}  // namespace

// A layout measured without memory hands out, on memory of the size it
// measured, arrays that are aligned for their types, lie within it and do not
// overlap, whatever the order of the types.
TEST(Scratch, LayoutArraysFitTheMeasuredBlockAlignedAndApart) {
    auto lay_out = [](quorvan::ScratchLayout &at, std::size_t count) {
        struct Arrays {
            char *c;
            double *d;
            int *i;
            long double *q;
        };
        return Arrays{at.take<char>(count + 1), at.take<double>(count), at.take<int>(count + 3),
                      at.take<long double>(count)};
    };
    for (std::size_t count : {0u, 1u, 7u, 1000u}) {
        quorvan::ScratchLayout measured;
        const auto none = lay_out(measured, count);
        EXPECT_EQ(none.d, nullptr);
        std::vector<std::max_align_t> block(measured.bytes() / sizeof(std::max_align_t) + 1);
        quorvan::ScratchLayout at(block.data());
        const auto a = lay_out(at, count);
        EXPECT_EQ(at.bytes(), measured.bytes());
        const char *begin = reinterpret_cast<const char *>(block.data());
        EXPECT_EQ(reinterpret_cast<const char *>(a.c), begin);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.d) % alignof(double), 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.q) % alignof(long double), 0u);
        EXPECT_GE(reinterpret_cast<const char *>(a.d), a.c + count + 1);
        EXPECT_GE(reinterpret_cast<const char *>(a.i), reinterpret_cast<const char *>(a.d + count));
        EXPECT_GE(reinterpret_cast<const char *>(a.q), reinterpret_cast<const char *>(a.i + count + 3));
        EXPECT_LE(reinterpret_cast<const char *>(a.q + count), begin + measured.bytes());
    }
}

// A packed layout puts arrays one after another in a block until the next
// would take it past the limit, then starts a new block; an array larger
// than the limit has a block of its own. On blocks of the sizes measured it
// hands out the same arrays, each within its block.
TEST(Scratch, PackedLayoutFillsBlocksUpToTheLimitAndHandsOutWhatItMeasured) {
    constexpr std::size_t kLimit = 1000;
    // Array sizes in doubles: 8 + 8 bytes fit one block, 120 starts another
    // (64 + 960 > 1000), 200 is larger than the limit, 10 and 10 share one.
    const std::vector<std::size_t> counts{8, 8, 120, 200, 10, 10};
    const std::vector<std::size_t> block_of{0, 0, 1, 2, 3, 3};
    auto lay_out = [&](quorvan::PackedLayout &at) {
        std::vector<double *> arrays;
        for (std::size_t c : counts) arrays.push_back(at.take<double>(c));
        return arrays;
    };
    std::vector<quorvan::ScratchLayout> layouts(counts.size());
    quorvan::PackedLayout measured(layouts.data(), layouts.size(), kLimit);
    lay_out(measured);
    ASSERT_EQ(measured.blocks(), 4u);
    std::vector<std::vector<double>> memory;
    for (std::size_t b = 0; b < measured.blocks(); ++b) {
        EXPECT_TRUE(layouts[b].bytes() <= kLimit || b == 2) << "block " << b;
        memory.emplace_back(layouts[b].bytes() / sizeof(double));
        layouts[b] = quorvan::ScratchLayout(memory[b].data());
    }
    quorvan::PackedLayout at(layouts.data(), measured.blocks(), kLimit);
    const std::vector<double *> arrays = lay_out(at);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const std::vector<double> &block = memory[block_of[i]];
        EXPECT_GE(arrays[i], block.data()) << "array " << i;
        EXPECT_LE(arrays[i] + counts[i], block.data() + block.size()) << "array " << i;
    }
    EXPECT_EQ(arrays[1], arrays[0] + 8);
    EXPECT_EQ(arrays[5], arrays[4] + 10);
}
