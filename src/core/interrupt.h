// User interrupts in long loops. A loop counts the work it does (rows
// scanned, subsets enumerated) and, once per 2^16 units, asks the host
// whether the user has interrupted (R_CheckUserInterrupt). An interrupt ends
// the call with a longjmp, so a loop counts only at points where nothing is
// lost by the jump: no C++ object with a non-trivial destructor alive, memory
// only from the host's transient allocator or the caller's vectors.
#ifndef QUORVAN_INTERRUPT_H
#define QUORVAN_INTERRUPT_H

#include "host.h"

#include <R_ext/Utils.h>

namespace quorvan {

constexpr long interrupt_interval = 1L << 16;

struct InterruptCheck {
    long pending = 0;
    void count(long units) {
        pending += units;
        if (pending >= interrupt_interval) {
            pending = 0;
            R_CheckUserInterrupt();
        }
    }
};

}  // namespace quorvan

#endif
