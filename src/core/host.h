// The R services the library uses. R's headers are included with R_NO_REMAP so
// that none of R's short macro names (length, error, ...) leaks into C++ code.
//
// Calls into R may end the current .C call with a longjmp over every C++ frame
// in between. Code on those paths keeps no object with a non-trivial destructor
// alive and takes memory only from R's allocators or the caller's vectors, or
// as scratch of the call (scratch.h), which is given back before the jump.
#ifndef QUORVAN_HOST_H
#define QUORVAN_HOST_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#endif
