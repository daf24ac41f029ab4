// Combination generator: successive calls of doloop enumerate, in
// lexicographic order, every set of n_loops distinct values from low to
// high - 1, each held in increasing order in the caller's array.
//
// Its position lives in four process-wide integers between calls, so only one
// enumeration may run at a time; each starts with init_doloop.
#include "quorvan.h"

namespace {
int first_call;  // 1 until the first doloop call has filled the array
int depth;       // recursion depth of the running doloop call
int low;         // smallest value an element may take
int high;        // one past the largest value an element may take
}  // namespace

extern "C" void init_doloop(int min, int max) {
    first_call = 1;
    depth = 1;
    low = min;
    high = max;
}

extern "C" int doloop(int n_loops, int *index) {
    if (n_loops <= 0) {  // nothing to choose: exhausted at once, nothing written
        first_call = 0;
        return low - 1;
    }
    if (first_call == 1) {
        for (int p = 0; p < n_loops; ++p) index[p] = low + p;
        first_call = 0;
        return low + n_loops <= high ? low + n_loops - 1 : low - 1;
    }

    // Advance the last position; when it runs past its largest value, advance
    // the positions before it and restart it just above them.
    const int last = n_loops - 1;
    ++index[last];
    if (index[last] <= high - depth) return index[last];
    if (n_loops == 1) return low - depth;
    ++depth;
    const int before = doloop(n_loops - 1, index);
    --depth;
    index[last] = before + 1;
    return before + 1;
}
