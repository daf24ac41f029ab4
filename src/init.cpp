// Registration of the .C entry points with their argument types, and of the
// routines for compiled callers. R then checks the type of every argument of a
// .C call before the routine runs, and finds no other symbol of the library
// by name.
// A spare argument that is never read is registered as an integer.
#include "core/host.h"

#include <R_ext/Rdynload.h>

#include "quorvan.h"
#include "coxfit/coxfit5.h"
#include "agfit/agfit5.h"

namespace {

constexpr R_NativePrimitiveArgType I = INTSXP;
constexpr R_NativePrimitiveArgType D = REALSXP;
constexpr R_NativePrimitiveArgType S = STRSXP;

const R_NativePrimitiveArgType coxph_wtest_types[] = {
    I, I, D, D, D, D};
const R_NativePrimitiveArgType coxfitQV_types[] = {
    I, I, I, D, D, D, I, D, D, D, I, D, D, D, D, D, I, D, D, D, D};
const R_NativePrimitiveArgType agfit3_types[] = {
    I, I, I, D, D, I, D, D, D, I, I, I, I, D, D, D, D, D, I, D, D, D, D};
const R_NativePrimitiveArgType agfit2_types[] = {
    I, I, I, D, D, I, D, D, D, I, D, D, D, D, D, I, D, I, D, D, D};
const R_NativePrimitiveArgType agexact_types[] = {
    I, I, I, D, D, I, D, D, I, D, D, D, D, D, I, D, I, D, D, D};
const R_NativePrimitiveArgType agfit_null_types[] = {
    I, I, D, D, I, D, D, I, D};
const R_NativePrimitiveArgType coxmart_types[] = {
    I, I, D, I, I, D, D, D};
const R_NativePrimitiveArgType agmart_types[] = {
    I, I, D, D, I, D, D, I, D};
const R_NativePrimitiveArgType agmart2_types[] = {
    I, I, D, D, I, I, I, I, I, D, D, D, D};
const R_NativePrimitiveArgType coxscore_types[] = {
    I, I, D, D, I, D, D, I, D, D};
const R_NativePrimitiveArgType agscore_types[] = {
    I, I, D, D, I, D, D, I, D, D};
const R_NativePrimitiveArgType coxscho_types[] = {
    I, I, D, D, D, I, I, D};
const R_NativePrimitiveArgType coxdetail_types[] = {
    I, I, I, D, D, I, D, D, D, D, D, D};
const R_NativePrimitiveArgType agsurv3_types[] = {
    I, I, I, I, I, D, D, D, D, D, D, I, D, D, D, D, D, I};
const R_NativePrimitiveArgType survindex2_types[] = {
    I, D, I, I, D, I, I, I};
const R_NativePrimitiveArgType survindex3_types[] = {
    I, D, I, I, D, I, I, I, I, I, D, D, D, D, I, I, I, I, D, D, D, D, D, I, I, D};
const R_NativePrimitiveArgType char_date_types[] = {
    I, I, S, I, I, I};
const R_NativePrimitiveArgType agsurv2_types[] = {
    I, I, D, D, I, D, D, D, D, I, D, I, D, D};
const R_NativePrimitiveArgType agsurv1_types[] = {
    I, I, D, D, I, D, D, I, D, D, D, D, I, D, D, D, I};
const R_NativePrimitiveArgType coxfit5_reset_types[] = {I};
const R_NativePrimitiveArgType agfit5_reset_types[] = {I};

// A routine as the DL_FUNC R stores, cast through void (*)(void), the type
// that stands for any function (so -Wcast-function-type stays quiet).
template <class F>
DL_FUNC routine(F *f) {
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

#define ENTRY(name)                                                       \
    {                                                                     \
        #name, routine(&name),                                            \
            static_cast<int>(sizeof(name##_types) / sizeof(name##_types[0])), \
            const_cast<R_NativePrimitiveArgType *>(name##_types)          \
    }

const R_CMethodDef c_methods[] = {
    ENTRY(coxph_wtest),
    ENTRY(coxfitQV),
    ENTRY(agfit3),
    ENTRY(agfit2),
    ENTRY(agexact),
    ENTRY(agfit_null),
    ENTRY(coxmart),
    ENTRY(agmart),
    ENTRY(agmart2),
    ENTRY(coxscore),
    ENTRY(agscore),
    ENTRY(coxscho),
    ENTRY(coxdetail),
    ENTRY(agsurv3),
    ENTRY(survindex2),
    ENTRY(survindex3),
    ENTRY(char_date),
    ENTRY(agsurv2),
    ENTRY(agsurv1),
    ENTRY(coxfit5_reset),
    ENTRY(agfit5_reset),
    {nullptr, nullptr, 0, nullptr}};

#undef ENTRY

// The penalized triple takes R functions and an environment, which .C cannot
// pass: R calls it through .Call, under its own names, by adapters that check
// and copy the vectors (see quorvan.h).
const R_CallMethodDef call_methods[] = {
    {"coxfit5_a", routine(&coxfit5_a_call), 20},
    {"coxfit5_b", routine(&coxfit5_b_call), 19},
    {"coxfit5_c", routine(&coxfit5_c_call), 5},
    {"agfit5_a", routine(&agfit5_a_call), 20},
    {"agfit5_b", routine(&agfit5_b_call), 19},
    {"agfit5_c", routine(&agfit5_c_call), 5},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_quorvan(DllInfo *dll) {
    R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, FALSE);

    // For compiled callers: R_GetCCallable("quorvan", name).
    R_RegisterCCallable("quorvan", "dmatrix", routine(&dmatrix));
    R_RegisterCCallable("quorvan", "cholesky2", routine(&cholesky2));
    R_RegisterCCallable("quorvan", "chsolve2", routine(&chsolve2));
    R_RegisterCCallable("quorvan", "chinv2", routine(&chinv2));
    R_RegisterCCallable("quorvan", "cholesky3", routine(&cholesky3));
    R_RegisterCCallable("quorvan", "chsolve3", routine(&chsolve3));
    R_RegisterCCallable("quorvan", "chinv3", routine(&chinv3));
    R_RegisterCCallable("quorvan", "chprod3", routine(&chprod3));
    R_RegisterCCallable("quorvan", "init_doloop", routine(&init_doloop));
    R_RegisterCCallable("quorvan", "doloop", routine(&doloop));
    R_RegisterCCallable("quorvan", "cox_callback", routine(&cox_callback));
    R_RegisterCCallable("quorvan", "surv_callback", routine(&surv_callback));
    R_RegisterCCallable("quorvan", "id", routine(&id));
    R_RegisterCCallable("quorvan", "coxfit5_a", routine(&coxfit5_a));
    R_RegisterCCallable("quorvan", "coxfit5_b", routine(&coxfit5_b));
    R_RegisterCCallable("quorvan", "coxfit5_c", routine(&coxfit5_c));
    R_RegisterCCallable("quorvan", "agfit5_a", routine(&agfit5_a));
    R_RegisterCCallable("quorvan", "agfit5_b", routine(&agfit5_b));
    R_RegisterCCallable("quorvan", "agfit5_c", routine(&agfit5_c));
}
