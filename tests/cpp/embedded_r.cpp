/*
 * Hosts one R interpreter in the process and turns its errors into return values. start_embedded_r
 * must run first, because the other functions call straight into R. Error text leaves R as a
 * std::string, through eval_r's pointer or catch_r_error's result.
 */
#include "embedded_r.h"

#define R_NO_REMAP
#include <R.h>
#include <Rembedded.h>
#include <Rinternals.h>
#include <R_ext/Parse.h>
#define CSTACK_DEFNS
#include <Rinterface.h>

#include <cstdint>
#include <cstdlib>

// R leaves memory allocated at exit on purpose; that is not ours to report.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

void start_embedded_r() {
    static bool started = false;
    if (started) return;
    started = true;
    // The final 0 keeps an R_HOME already in the environment; R needs it during initialization, so
    // this comes first.
    setenv("R_HOME", QUORVAN_R_HOME, 0);
    const char *argv[] = {"R", "--vanilla", "--silent", "--no-echo"};
    Rf_initEmbeddedR(4, const_cast<char **>(argv));
    // Sanitizers use more stack than R's C stack check expects.
    R_CStackLimit = static_cast<uintptr_t>(-1);
}

bool eval_r(const std::string &code, std::string *error) {
    ParseStatus status;
    SEXP text = Rf_protect(Rf_mkString(code.c_str()));
    SEXP exprs = Rf_protect(R_ParseVector(text, -1, &status, R_NilValue));
    if (status != PARSE_OK) {
        Rf_unprotect(2);
        if (error) *error = "parse error";
        return false;
    }
    // Expressions run in order up to the first failure, and the effects of earlier ones remain.
    for (R_xlen_t i = 0; i < Rf_xlength(exprs); ++i) {
        int failed = 0;
        R_tryEvalSilent(VECTOR_ELT(exprs, i), R_GlobalEnv, &failed);
        if (failed) {
            if (error) *error = R_curErrorBuf();
            Rf_unprotect(2);
            return false;
        }
    }
    Rf_unprotect(2);
    return true;
}

namespace {

SEXP keep_error_message(SEXP condition, void *data) {
    // An R condition is a list whose first element is its message.
    *static_cast<std::string *>(data) = CHAR(STRING_ELT(VECTOR_ELT(condition, 0), 0));
    // The message travels through data; catch_r_error ignores this value.
    return R_NilValue;
}

}  // namespace

std::string catch_r_error(SEXP (*body)(void *), void *data) {
    std::string message;
    R_tryCatchError(body, data, keep_error_message, &message);
    return message;
}

// The search continues into the environments enclosing the global one; an unbound name gives
// R_UnboundValue.
SEXP r_global(const char *name) { return Rf_findVar(Rf_install(name), R_GlobalEnv); }

int protect_depth() {
    PROTECT_INDEX index;
    // With 3 objects protected, this push gets index 3.
    R_ProtectWithIndex(R_NilValue, &index);
    Rf_unprotect(1);
    return index;
}

TransientScope::TransientScope() : mark_(vmaxget()) {}
TransientScope::~TransientScope() { vmaxset(mark_); }
