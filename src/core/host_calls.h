// What both bridges to R functions do: evaluate an R function at a vector of
// doubles, and copy a numeric answer out as doubles.
//
// Both can end in an R error, so their callers keep nothing with a destructor
// alive across them.
#ifndef QUORVAN_HOST_CALLS_H
#define QUORVAN_HOST_CALLS_H

#include "host.h"

namespace quorvan {

// fn(x[0 .. n-1]) evaluated in env, the values sent as an R double vector.
// The vector and the call stay protected while fn runs; the answer comes back
// with one protection held, which the caller releases. A negative n is
// refused by R's allocator with an R error.
inline SEXP call_with_doubles(SEXP fn, const double *x, R_xlen_t n, SEXP env) {
    SEXP sent = Rf_protect(Rf_allocVector(REALSXP, n));
    double *values = REAL(sent);
    for (R_xlen_t i = 0; i < n; ++i) values[i] = x[i];
    SEXP call = Rf_protect(Rf_lang2(fn, sent));
    SEXP answer = Rf_protect(Rf_eval(call, env));
    Rf_unprotect(3);
    return Rf_protect(answer);
}

// The first count values of a numeric R vector (double, integer or logical)
// into dest as doubles: integers and logicals are converted (NA becomes
// NA_real_), never read as doubles.
inline void copy_as_doubles(SEXP value, R_xlen_t count, double *dest) {
    if (TYPEOF(value) == REALSXP) {
        const double *src = REAL(value);
        for (R_xlen_t i = 0; i < count; ++i) dest[i] = src[i];
    } else {
        const int *src = TYPEOF(value) == LGLSXP ? LOGICAL(value) : INTEGER(value);
        for (R_xlen_t i = 0; i < count; ++i)
            dest[i] = src[i] == NA_INTEGER ? NA_REAL : static_cast<double>(src[i]);
    }
}

}  // namespace quorvan

#endif
