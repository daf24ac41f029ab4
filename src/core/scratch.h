// Scratch memory that one call owns: taken from R's checked heap (not
// zero-filled) and given back when the call's work ends, also when an R error
// or a user interrupt ends it with a longjmp (R_UnwindProtect runs the
// release first). R's transient allocator (R_alloc) reclaims its blocks only
// at the next garbage collection, so calls that follow one another on large
// data each take fresh pages from the system, at the cost of a page fault per
// page touched; scratch given back at once is reused by the next call.
//
// The body runs as the code under R_alloc does: it keeps no C++ object with a
// non-trivial destructor alive where R may jump, since the jump passes over
// its frames.
#ifndef QUORVAN_SCRATCH_H
#define QUORVAN_SCRATCH_H

#include "host.h"

#include <cstddef>

namespace quorvan {

// Runs body(blocks) with count blocks of scratch, block i of bytes[i] bytes
// (at least one byte, with the alignment of malloc), and gives them back
// when body returns or R jumps out of it. An allocation that fails is an R
// error (the blocks taken before it are given back). Several blocks rather
// than one: the C library's allocator keeps a freed block for the next call
// only up to a size (32 MiB), and maps a larger one afresh on every call,
// at the cost of a page fault per page.
template <class Body>
void with_scratch_blocks(std::size_t count, const std::size_t *bytes, Body &body) {
    struct Call {
        Body *body;
        std::size_t count;
        const std::size_t *bytes;
        void **blocks;
    };
    Call call{&body, count, bytes, nullptr};
    SEXP token = Rf_protect(R_MakeUnwindCont());
    R_UnwindProtect(
        [](void *data) -> SEXP {
            Call *c = static_cast<Call *>(data);
            c->blocks = static_cast<void **>(R_chk_calloc(c->count > 0 ? c->count : 1, sizeof(void *)));
            for (std::size_t i = 0; i < c->count; ++i)
                c->blocks[i] = R_chk_realloc(nullptr, c->bytes[i] > 0 ? c->bytes[i] : 1);
            (*c->body)(c->blocks);
            return R_NilValue;
        },
        &call,
        [](void *data, Rboolean) {
            Call *c = static_cast<Call *>(data);
            if (c->blocks == nullptr) return;
            for (std::size_t i = 0; i < c->count; ++i)
                if (c->blocks[i] != nullptr) R_chk_free(c->blocks[i]);
            R_chk_free(c->blocks);
        },
        &call, token);
    Rf_unprotect(1);
}

// Runs body(memory) with `bytes` bytes of scratch (one block, as above).
template <class Body>
void with_scratch(std::size_t bytes, Body &body) {
    auto one = [&](void *const *blocks) { body(blocks[0]); };
    with_scratch_blocks(1, &bytes, one);
}

// Arrays laid one after another in one block of scratch, each aligned for
// its type (the block has malloc's alignment, at least that of a double). A
// routine writes its layout once, as a function of a ScratchLayout: run on
// ScratchLayout{} it only measures (every take() returns nullptr), run on
// ScratchLayout{memory} it hands out the arrays at the places measured.
class ScratchLayout {
public:
    ScratchLayout() = default;
    explicit ScratchLayout(void *memory) : base_(static_cast<char *>(memory)) {}

    template <class T>
    T *take(std::size_t count) {
        static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned scratch type");
        used_ = (used_ + alignof(T) - 1) / alignof(T) * alignof(T);
        T *at = base_ ? reinterpret_cast<T *>(base_ + used_) : nullptr;
        used_ += count * sizeof(T);
        return at;
    }
    std::size_t bytes() const { return used_; }

private:
    char *base_ = nullptr;
    std::size_t used_ = 0;
};

// Arrays laid out as ScratchLayout does, in as few blocks as hold them of at
// most `limit` bytes each (an array larger than that gets a block of its
// own), in the `capacity` layouts of `blocks`: the C library's allocator
// keeps freed blocks for the next call while they are below its limit (32
// MiB) and while the memory freed at once stays below twice the largest of
// them, so a few large blocks are reused where many small ones would be
// handed back to the system. Measured on layouts without memory, handed out
// on layouts with the memory of the sizes measured: the same decisions both
// times, since they depend on the sizes alone.
class PackedLayout {
public:
    static constexpr std::size_t kLimit = std::size_t{30} << 20;

    PackedLayout(ScratchLayout *blocks, std::size_t capacity, std::size_t limit = kLimit)
        : blocks_(blocks), capacity_(capacity), limit_(limit) {}

    template <class T>
    T *take(std::size_t count) {
        if (used_ == 0) used_ = 1;
        const std::size_t bytes = blocks_[used_ - 1].bytes();
        if (bytes > 0 && bytes + alignof(T) + count * sizeof(T) > limit_ && used_ < capacity_)
            ++used_;
        return blocks_[used_ - 1].template take<T>(count);
    }
    // The blocks used.
    std::size_t blocks() const { return used_; }

private:
    ScratchLayout *blocks_;
    std::size_t capacity_;
    std::size_t limit_;
    std::size_t used_ = 0;
};

}  // namespace quorvan

#endif
