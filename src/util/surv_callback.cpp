// The distribution bridge: an R function evaluated at a vector of values, the
// element of its answer that R's binding of `density` selects copied out.
//
// Every path that can end in an R error (the evaluations, Rf_error) holds
// only R objects, each protected while it is used; a normal return leaves R's
// protection stack as it found it.
#include "../core/host.h"

#include "quorvan.h"

extern "C" void surv_callback(double *dist_x, double *dist_density, int n_x, SEXP dist_fn,
                              SEXP env) {
    // The values, sent as an R double vector.
    SEXP values = Rf_protect(Rf_allocVector(REALSXP, n_x));
    double *v = REAL(values);
    for (int i = 0; i < n_x; ++i) v[i] = dist_x[i];

    // dist_fn(values) in env; afterwards only the answer stays protected.
    SEXP fn_call = Rf_protect(Rf_lang2(dist_fn, values));
    SEXP answer = Rf_protect(Rf_eval(fn_call, env));
    Rf_unprotect(3);
    Rf_protect(answer);

    // answer[[density]]: the subscript is the value bound to `density` as
    // seen from env.
    SEXP pick = Rf_protect(Rf_lang3(Rf_install("[["), answer, Rf_install("density")));
    SEXP density = Rf_protect(Rf_eval(pick, env));
    if (!Rf_isNumeric(density)) Rf_error("density:invalid type\n");

    // Every value of the element; integers and logicals (NA included) as
    // doubles.
    const R_xlen_t n = Rf_xlength(density);
    if (TYPEOF(density) == REALSXP) {
        const double *d = REAL(density);
        for (R_xlen_t i = 0; i < n; ++i) dist_density[i] = d[i];
    } else {
        const int *d = TYPEOF(density) == LGLSXP ? LOGICAL(density) : INTEGER(density);
        for (R_xlen_t i = 0; i < n; ++i)
            dist_density[i] = d[i] == NA_INTEGER ? NA_REAL : static_cast<double>(d[i]);
    }
    Rf_unprotect(3);
}
