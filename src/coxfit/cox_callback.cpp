// The penalty bridge: evaluates a penalty function written in R at the current
// coefficients and copies the named elements of its answer into the fit's
// buffers.
//
// Every path here can end in an R error (the penalty function, `[[`, a type
// test that fails), so nothing with a destructor is alive in these frames and
// every R object made here stays protected while it is used.
#include "quorvan.h"
#include "penalty_bridge.h"
#include "../core/host_calls.h"

#include <climits>

namespace {

// What each element of the answer is and where it goes.
enum class Kind { numeric, flag };

struct Element {
    const char *name;
    const char *type_message;  // the message of a failed type test
    Kind kind;
};

// Read in this order; the messages are those of the host package's protocol.
const Element elements[] = {
    {"coef", "coef:invalid type\n", Kind::numeric},
    {"first", "first: invalid type\n", Kind::numeric},
    {"second", "second: invalid type\n", Kind::numeric},
    {"flag", "flag:invalid type\n", Kind::flag},
    {"penalty", "penalty: invalid type\n", Kind::numeric},
};

// Copies a numeric element (double, integer or logical vector) into dest,
// which has room for `room` doubles. Integer and logical values are converted
// (NA becomes NA_real_), never read as doubles. An element longer than the
// room stops the call before anything is copied.
void copy_numeric(SEXP value, const char *name, double *dest, R_xlen_t room) {
    const R_xlen_t count = Rf_xlength(value);
    if (count > room)
        // Counts as doubles: every platform's printf formats %.0f alike.
        Rf_error("%s: %.0f values, room for %.0f\n", name, static_cast<double>(count),
                 static_cast<double>(room));
    quorvan::copy_as_doubles(value, count, dest);
}

// Copies an integer or logical element into dest as far as `room` reaches;
// later values are not read. An integer vector is read through INTEGER: R's
// LOGICAL refuses one with an error.
void copy_flag(SEXP value, int *dest, R_xlen_t room) {
    R_xlen_t count = Rf_xlength(value);
    if (count > room) count = room;
    const int *src = TYPEOF(value) == LGLSXP ? LOGICAL(value) : INTEGER(value);
    for (R_xlen_t i = 0; i < count; ++i) dest[i] = src[i];
}

int at_least_zero(int n) { return n > 0 ? n : 0; }

}  // namespace

PenaltyRoom penalty_buffer_sizes(int n_frail, int n_var, int pen_type, int pen_full) {
    const long long frail = at_least_zero(n_frail);
    const long long dense = at_least_zero(n_var);
    const long long larger = frail > dense ? frail : dense;
    long long second = larger;
    if (pen_full != 0) second = frail > dense * dense ? frail : dense * dense;
    if (second > INT_MAX) second = INT_MAX;
    long long flag = pen_type == 2 || pen_type == 3 ? dense : 2;
    if (flag < 1) flag = 1;
    return PenaltyRoom{static_cast<int>(larger), static_cast<int>(second),
                       static_cast<int>(flag)};
}

void cox_callback_sized(int which, double *coef, double *pen_first, double *pen_second,
                        double *pen_value, int *pen_flag, int n_pen, SEXP pen_fn, SEXP env,
                        PenaltyRoom room) {
    const int n = at_least_zero(n_pen);

    // 1-2. pen_fn(coefficients) in env; from here on only the answer is held.
    SEXP answer = quorvan::call_with_doubles(pen_fn, coef, n, env);

    // 3. The whole answer for the host code, before any element is checked.
    Rf_setVar(Rf_install(which == 1 ? "coxlist1" : "coxlist2"), answer, env);

    // 4. The five elements, by name, in order.
    double *const numeric_dest[] = {coef, pen_first, pen_second, nullptr, pen_value};
    const R_xlen_t numeric_room[] = {n, at_least_zero(room.first), at_least_zero(room.second),
                                     0, 1};
    SEXP extract = Rf_install("[[");
    for (int e = 0; e < 5; ++e) {
        const Element &element = elements[e];
        SEXP name = Rf_protect(Rf_mkString(element.name));
        SEXP lookup = Rf_protect(Rf_lang3(extract, answer, name));
        SEXP value = Rf_protect(Rf_eval(lookup, env));
        if (element.kind == Kind::flag) {
            if (!Rf_isInteger(value) && !Rf_isLogical(value)) Rf_error("%s", element.type_message);
            copy_flag(value, pen_flag, at_least_zero(room.flag));
        } else {
            if (!Rf_isNumeric(value)) Rf_error("%s", element.type_message);
            copy_numeric(value, element.name, numeric_dest[e], numeric_room[e]);
        }
        Rf_unprotect(3);
    }

    // 5. The protection stack as on entry.
    Rf_unprotect(1);
}

extern "C" void cox_callback(int which, double *coef, double *pen_first, double *pen_second,
                             double *pen_value, int *pen_flag, int n_pen, SEXP pen_fn,
                             SEXP env) {
    const int n = at_least_zero(n_pen);
    cox_callback_sized(which, coef, pen_first, pen_second, pen_value, pen_flag, n_pen, pen_fn,
                       env, PenaltyRoom{n, n, n > 1 ? n : 1});
}
