// The distribution bridge: an R function evaluated at a vector of values, the
// element of its answer that R's binding of `density` selects copied out.
//
// Every path that can end in an R error (the evaluations, Rf_error) holds
// only R objects, each protected while it is used; a normal return leaves R's
// protection stack as it found it.
#include "../core/host.h"
#include "../core/host_calls.h"

#include "quorvan.h"

extern "C" void surv_callback(double *dist_x, double *dist_density, int n_x, SEXP dist_fn,
                              SEXP env) {
    // dist_fn(values) in env; afterwards only the answer stays protected.
    SEXP answer = quorvan::call_with_doubles(dist_fn, dist_x, n_x, env);

    // answer[[density]]: the subscript is the value bound to `density` as
    // seen from env.
    SEXP pick = Rf_protect(Rf_lang3(Rf_install("[["), answer, Rf_install("density")));
    SEXP density = Rf_protect(Rf_eval(pick, env));
    if (!Rf_isNumeric(density)) Rf_error("density:invalid type\n");

    // Every value of the element; integers and logicals (NA included) as
    // doubles.
    quorvan::copy_as_doubles(density, Rf_xlength(density), dist_density);
    Rf_unprotect(3);
}
