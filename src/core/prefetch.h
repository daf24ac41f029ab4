// Hints to the cache to fetch the line of p, about to be read or written.
// They have no effect on results, and none at all on compilers without them.
#ifndef QUORVAN_PREFETCH_H
#define QUORVAN_PREFETCH_H

namespace quorvan {

inline void prefetch(const void *p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

inline void prefetch_for_write(const void *p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p, 1);
#else
    (void)p;
#endif
}

}  // namespace quorvan

#endif
