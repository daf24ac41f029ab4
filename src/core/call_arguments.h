// Argument checks of the .Call adapters: the penalized fits' entry points take
// R functions and an environment, which .C cannot pass, so R reaches them
// through .Call. An adapter checks the type and length of every vector before
// the unchecked routine sees it, copies the vectors the routine writes (R
// objects are never changed in place), and returns all arguments in a named
// list, as .C does.
//
// The checks end the call through Rf_error; they run before anything of the
// routine's and hold nothing with a destructor.
#ifndef QUORVAN_CALL_ARGUMENTS_H
#define QUORVAN_CALL_ARGUMENTS_H

#include "host.h"

#include <cstddef>

namespace quorvan {

// An integer (INTSXP) or double (REALSXP) vector of exactly `length`
// elements; when `writes`, a copy. The vector used is stored at `slot` of the
// result list `out`, under `name`.
inline SEXP vector_argument(SEXP out, int slot, const char *routine, const char *name, SEXP value,
                            SEXPTYPE type, R_xlen_t length, bool writes) {
    if (TYPEOF(value) != static_cast<int>(type))
        Rf_error("%s: '%s' must be %s vector", routine, name,
                 type == INTSXP ? "an integer" : "a double");
    if (length >= 0 && Rf_xlength(value) != length)
        Rf_error("%s: '%s' must have %.0f elements, not %.0f", routine, name,
                 static_cast<double>(length), static_cast<double>(Rf_xlength(value)));
    SEXP used = writes ? Rf_duplicate(value) : value;
    SET_VECTOR_ELT(out, slot, used);
    SET_STRING_ELT(Rf_getAttrib(out, R_NamesSymbol), slot, Rf_mkChar(name));
    return used;
}

inline int *int_argument(SEXP out, int slot, const char *routine, const char *name, SEXP value,
                         R_xlen_t length, bool writes = false) {
    return INTEGER(vector_argument(out, slot, routine, name, value, INTSXP, length, writes));
}

inline double *real_argument(SEXP out, int slot, const char *routine, const char *name,
                             SEXP value, R_xlen_t length, bool writes = false) {
    return REAL(vector_argument(out, slot, routine, name, value, REALSXP, length, writes));
}

// A count: one integer, at least `minimum`.
inline int count_argument(SEXP out, int slot, const char *routine, const char *name, SEXP value,
                          int minimum) {
    const int n = *int_argument(out, slot, routine, name, value, 1);
    if (n == NA_INTEGER || n < minimum)
        Rf_error("%s: '%s' must be at least %d", routine, name, minimum);
    return n;
}

// A host object passed on unopened: an R function (or NULL where no penalty
// of its kind is used), or an environment.
inline void object_argument(SEXP out, int slot, const char *routine, const char *name, SEXP value,
                            bool environment) {
    if (environment ? !Rf_isEnvironment(value) : !(Rf_isFunction(value) || Rf_isNull(value)))
        Rf_error("%s: '%s' must be %s", routine, name,
                 environment ? "an environment" : "a function or NULL");
    SET_VECTOR_ELT(out, slot, value);
    SET_STRING_ELT(Rf_getAttrib(out, R_NamesSymbol), slot, Rf_mkChar(name));
}

// strata_end: strictly increasing positions in 1 ... n_obs, the last n_obs.
inline const int *strata_end_argument(SEXP out, int slot, const char *routine, SEXP value,
                                      int n_obs) {
    const int *end = int_argument(out, slot, routine, "strata_end", value, -1);
    const R_xlen_t n_strata = Rf_xlength(value);
    bool sound = n_strata >= 1;
    for (R_xlen_t s = 0; sound && s < n_strata; ++s)
        sound = end[s] != NA_INTEGER && end[s] >= 1 && end[s] <= n_obs &&
                (s == 0 || end[s] > end[s - 1]);
    if (!sound || end[n_strata - 1] != n_obs)
        Rf_error("%s: 'strata_end' must be strictly increasing positions, the last n_obs (%d)",
                 routine, n_obs);
    return end;
}

// An order of 0-based indices: every index 0 ... n_obs-1 exactly once.
inline const int *order_argument(SEXP out, int slot, const char *routine, const char *name,
                                 SEXP value, int n_obs) {
    const int *order = int_argument(out, slot, routine, name, value, n_obs);
    char *seen = R_alloc(static_cast<std::size_t>(n_obs), 1);
    for (int k = 0; k < n_obs; ++k) seen[k] = 0;
    for (int i = 0; i < n_obs; ++i) {
        const int k = order[i];
        if (k == NA_INTEGER || k < 0 || k >= n_obs || seen[k])
            Rf_error("%s: '%s' must hold every index 0 ... n_obs-1 once", routine, name);
        seen[k] = 1;
    }
    return order;
}

// A result list of `n` unnamed slots, with its names vector.
inline SEXP argument_list(int n) {
    SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
    Rf_setAttrib(out, R_NamesSymbol, Rf_allocVector(STRSXP, n));
    return out;
}

}  // namespace quorvan

#endif
