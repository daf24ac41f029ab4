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

// Runs body(memory) with `bytes` bytes of scratch (at least one byte, with
// the alignment of malloc), and gives them back when body returns or R jumps
// out of it. An allocation that fails is an R error.
template <class Body>
void with_scratch(std::size_t bytes, Body &body) {
    struct Call {
        Body *body;
        void *memory;
    };
    Call call{&body, R_chk_realloc(nullptr, bytes > 0 ? bytes : 1)};
    SEXP token = Rf_protect(R_MakeUnwindCont());
    R_UnwindProtect(
        [](void *data) -> SEXP {
            Call *c = static_cast<Call *>(data);
            (*c->body)(c->memory);
            return R_NilValue;
        },
        &call, [](void *data, Rboolean) { R_chk_free(static_cast<Call *>(data)->memory); },
        &call, token);
    Rf_unprotect(1);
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

}  // namespace quorvan

#endif
