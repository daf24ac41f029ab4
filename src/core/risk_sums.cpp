#include "risk_sums.h"

#include "host.h"

#include <cstring>

// The hot loops (risk_kernels.h) are built in versions: the baseline one for
// any x86-64 (or other) CPU, and on x86-64 one for AVX2, chosen once when the
// library loads from what the CPU supports. The choice is a table of function
// pointers, the same on every compiler and platform, rather than target_clones:
// that needs ifunc, which Windows and macOS lack, and its clones cannot be
// called one by one, so a test could not run the version this CPU passes over.
//
// Every version rounds alike: the same operations in the same order, no
// fast-math and no fused multiply-add. Contraction into fused multiply-adds is
// turned off here, in the source, because -ffp-contract=off is not a flag R's
// package build accepts as portable: clang honours the standard pragma below;
// GCC (Linux and mingw) takes optimize("fp-contract=off") on each kernel. The
// AVX2 target does not enable FMA anyway; this keeps it so when the compiler
// is given FMA (-mfma, -march=haswell or an FMA-native CPU such as aarch64).
// A command-line -ffp-contract=fast would override clang's pragma; R never
// passes it.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#define QUORVAN_NO_CONTRACT
#elif defined(__GNUC__)
#define QUORVAN_NO_CONTRACT \
    __attribute__((optimize("fp-contract=off", "tree-vectorize", "vect-cost-model=dynamic")))
#else
#define QUORVAN_NO_CONTRACT
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVAN_AVX2_VERSION 1
#include <immintrin.h>
#endif

namespace quorvan {

namespace baseline_kernels {
#define QUORVAN_KERNEL QUORVAN_NO_CONTRACT
#include "risk_kernels.h"
#undef QUORVAN_KERNEL
}  // namespace baseline_kernels

#ifdef QUORVAN_AVX2_VERSION
namespace avx2_kernels {
#define QUORVAN_KERNEL QUORVAN_NO_CONTRACT __attribute__((target("avx2")))
#define QUORVAN_VECTOR_LANES 1
#define QUORVAN_AVX2_TRANSPOSE 1
// Windows keeps the stack 16-byte aligned and GCC does not realign it for
// 32-byte vectors, so no AVX2 kernel there may keep a vector on the stack:
// the loops that would are left out, and the AVX2 version takes the
// baseline's (see QUORVAN_WIDE_LOOP below).
#if defined(_WIN32)
#define QUORVAN_WITHOUT_WIDE_LOOPS 1
#endif
#include "risk_kernels.h"
#undef QUORVAN_WITHOUT_WIDE_LOOPS
#undef QUORVAN_AVX2_TRANSPOSE
#undef QUORVAN_VECTOR_LANES
#undef QUORVAN_KERNEL
}  // namespace avx2_kernels
#endif

namespace {

#if defined(_WIN32)
#define QUORVAN_WIDE_LOOP(ns, kernel) baseline_kernels::kernel
#else
#define QUORVAN_WIDE_LOOP(ns, kernel) ns::kernel
#endif
#define QUORVAN_KERNEL_TABLE(name, ns)                                                   \
    RiskKernels {                                                                         \
        name, ns::add_weighted, ns::load_rows, ns::load_centred_rows, ns::add_weighted_rows, \
            ns::add_weighted_twice, ns::subtract_weighted, ns::linear_predictors,         \
            ns::add_tied_information, ns::add_group_information,                          \
            ns::add_single_information, ns::merge_events, QUORVAN_WIDE_LOOP(ns, risks),   \
            ns::add_scaled, QUORVAN_WIDE_LOOP(ns, tied_group_sums)                        \
    }
const RiskKernels versions[] = {
    QUORVAN_KERNEL_TABLE("baseline", baseline_kernels),
#ifdef QUORVAN_AVX2_VERSION
    QUORVAN_KERNEL_TABLE("avx2", avx2_kernels),
#endif
};
#undef QUORVAN_KERNEL_TABLE
#undef QUORVAN_WIDE_LOOP

// How many of the versions, in order, this CPU can run.
int runnable_versions() {
#ifdef QUORVAN_AVX2_VERSION
    // The choice is made before the library's constructors are known to have
    // run, so the CPU model is read here first.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return 2;
#endif
    return 1;
}

// The last version this CPU can run, chosen once when the library loads.
const RiskKernels &active = versions[runnable_versions() - 1];

}  // namespace

const RiskKernels *risk_kernel_versions(int *count) {
    *count = runnable_versions();
    return versions;
}

const RiskKernels &active_risk_kernels() { return active; }

void add_weighted(int p, const double *xk, double r, double *sum, double *cross) {
    active.add_weighted(p, xk, r, sum, cross);
}

void load_rows(const double *const *x, int first, int count, int p, double *block) {
    active.load_rows(x, first, count, p, block);
}

void load_centred_rows(double *const *x, int first, int count, int p, const double *centre,
                       double *block) {
    active.load_centred_rows(x, first, count, p, centre, block);
}

void add_weighted_rows(int p, int count, const double *const *rows, const double *r,
                       double *scaled, double *sum, double *cross) {
    active.add_weighted_rows(p, count, rows, r, scaled, sum, cross);
}

void add_weighted_twice(int p, const double *xk, double r, double *sum, double *cross,
                        double *sum2, double *cross2) {
    active.add_weighted_twice(p, xk, r, sum, cross, sum2, cross2);
}

void subtract_weighted(int p, const double *xk, double r, double *sum, double *cross) {
    active.subtract_weighted(p, xk, r, sum, cross);
}

void linear_predictors(const double *const *x, int n, int p, const double *b,
                       const double *offset, double *eta) {
    active.linear_predictors(x, n, p, b, offset, eta);
}

void risks(int count, const double *eta, const double *weights, double *out) {
    active.risks(count, eta, weights, out);
}

void add_scaled(int len, const double *x, double w, double *sum) {
    active.add_scaled(len, x, w, sum);
}

TiedGroupSums tied_group_sums(int d, double m, double risk_total, double event_risk, double aug,
                              double wbar, double v) {
    double s[8];
    active.tied_group_sums(d, m, risk_total, event_risk, aug, wbar, v, s);
    TiedGroupSums out;
    out.moments.s1 = s[0];
    out.moments.sg = s[1];
    out.moments.q0 = s[2];
    out.moments.q1 = s[3];
    out.moments.q2 = s[4];
    out.moments.scale = s[7];
    out.moments.events = d;
    out.log_sum = s[5];
    out.terms = s[6];
    return out;
}

void RiskSetSums::add_event_information(double f, double denom, double wbar) const {
    active.add_tied_information(n_var, f, denom, wbar, sum, event_sum, cross, event_cross,
                                adjusted, xbar, info);
}

// Outside the kernels, with their rounding: no contraction either.
QUORVAN_NO_CONTRACT
void RiskSetSums::add_group_information(const GroupMoments &m) const {
    for (int i = 0; i < n_var; ++i) {
        adjusted[i] = sum[i] / m.scale;
        xbar[i] = event_sum[i] / m.scale;
    }
    active.add_group_information(n_var, m.s1, m.sg, m.q0, m.q1, m.q2, adjusted, xbar, cross,
                                 event_cross, info);
}

void RiskSetSums::merge_events() const {
    active.merge_events(n_var, sum, cross, event_sum, event_cross);
}

QUORVAN_NO_CONTRACT
void RiskSetSums::add_single_event(double wbar, double denom, double *score) const {
    for (int i = 0; i < n_var; ++i) xbar[i] = sum[i] / denom;
    active.add_single_information(n_var, wbar / denom, wbar, xbar, cross, info);
    for (int i = 0; i < n_var; ++i) score[i] -= wbar * xbar[i];
}

RiskSetSums risk_set_sums(int p, double *sum, double *event_sum) {
    if (p <= 0) return RiskSetSums{0, nullptr, nullptr, sum, event_sum, nullptr,
                                   nullptr, nullptr, nullptr};
    // Three packed triangles and three padded vectors, zero-filled.
    const long t = static_cast<long>(triangle_size(p));
    const long v = padded_length(p);
    double *block = reinterpret_cast<double *>(S_alloc(3 * t + 3 * v, sizeof(double)));
    double *vectors = block + 3 * t;
    return RiskSetSums{p,       block,       block + t,       sum,        event_sum,
                       vectors, vectors + v, vectors + 2 * v, block + 2 * t};
}

}  // namespace quorvan
