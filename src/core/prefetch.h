// Hints to the cache to fetch the line of p, about to be read or written.
// They have no effect on results, and none at all on compilers without them.
#ifndef QUORVAN_PREFETCH_H
#define QUORVAN_PREFETCH_H

#include <cstddef>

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

// Asks the cache for row `row` of `count` columns. A walk that reads many
// columns side by side, row after row, has more streams than the hardware's
// prefetchers follow; asking for each column's line some rows ahead, once
// per line (every 8 rows), keeps them coming from memory in time.
inline void prefetch_row(const double *const *columns, int count, std::ptrdiff_t row) {
    for (int j = 0; j < count; ++j) prefetch(columns[j] + row);
}

}  // namespace quorvan

#endif
