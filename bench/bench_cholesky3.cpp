// Benchmarks of the frailty-block factorization: cholesky3 on a matrix with
// n_frail frailty terms and n_dense dense terms, against cholesky2 on the same
// matrix written out as a square of order n_frail + n_dense (what a penalized
// fit would do without the frailty-block layout).
//
// Data: a well-conditioned frailty-block matrix [[F, B'], [B, S + B F^-1 B']]
// with F uniform in [1, 2), B uniform in [-1, 1) scaled by sqrt(F / n_frail)
// and S = I + (dense x dense uniform block)' (same), built once per size
// outside the timed region. Both routines overwrite their matrix, so each
// timed call starts from a fresh copy made while the timer is paused; a call
// that does not keep every pivot fails the benchmark.
//
// Counters:
//   us_per_call     time of one factorization, microseconds
//   ns_per_cell     cholesky3 only: time / (n_frail n_dense^2 + n_dense^3),
//                   constant across sizes when the work grows as stated
//   ratio_to_chol3  cholesky2 only: its time / the time of cholesky3 on the
//                   same matrix in the same run
#include "bench_common.h"
#include "quorvan.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace {

struct FrailtyMatrix {
    int n_frail = 0, n_dense = 0;
    std::vector<double> fdiag;
    std::vector<double> dense;  // n_dense columns of n_coef rows
    std::vector<double> whole;  // the same matrix as a square, column-major
};

FrailtyMatrix make_matrix(int nf, int nd, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unif(-1.0, 1.0);
    const int n = nf + nd;
    FrailtyMatrix m;
    m.n_frail = nf;
    m.n_dense = nd;
    m.fdiag.resize(nf);
    for (double &f : m.fdiag) f = 1.5 + 0.5 * unif(rng);
    std::vector<double> b(static_cast<std::size_t>(nd) * nf);  // b[c * nf + i]
    for (int c = 0; c < nd; ++c)
        for (int i = 0; i < nf; ++i) b[c * nf + i] = unif(rng) * std::sqrt(m.fdiag[i] / nf);
    std::vector<double> x(static_cast<std::size_t>(nd) * nd);
    for (double &v : x) v = unif(rng);

    m.dense.assign(static_cast<std::size_t>(nd) * n, 0.0);
    m.whole.assign(static_cast<std::size_t>(n) * n, 0.0);
    auto whole = [&](int r, int c) -> double & { return m.whole[static_cast<std::size_t>(c) * n + r]; };
    for (int i = 0; i < nf; ++i) whole(i, i) = m.fdiag[i];
    for (int c = 0; c < nd; ++c) {
        double *col = m.dense.data() + static_cast<std::size_t>(c) * n;
        for (int i = 0; i < nf; ++i) col[i] = whole(nf + c, i) = whole(i, nf + c) = b[c * nf + i];
        for (int r = 0; r <= c; ++r) {
            double s = r == c ? 1.0 : 0.0;
            for (int k = 0; k < nd; ++k) s += x[r * nd + k] * x[c * nd + k];
            for (int i = 0; i < nf; ++i) s += b[r * nf + i] * b[c * nf + i] / m.fdiag[i];
            col[nf + r] = whole(nf + r, nf + c) = whole(nf + c, nf + r) = s;
        }
    }
    return m;
}

FrailtyMatrix &matrix_for(int nf, int nd) {
    static std::map<std::pair<int, int>, FrailtyMatrix> cache;
    return bench::built_once(cache, std::make_pair(nf, nd),
                             [&] { return make_matrix(nf, nd, 20260301u + nf + nd); });
}

// Seconds per cholesky3 call, by size, for the ratio of the cholesky2 runs.
std::map<std::pair<int, int>, double> &cholesky3_seconds() {
    static std::map<std::pair<int, int>, double> seconds;
    return seconds;
}

void BM_cholesky3(benchmark::State &state) {
    const int nf = static_cast<int>(state.range(0)), nd = static_cast<int>(state.range(1));
    const int n = nf + nd;
    FrailtyMatrix &m = matrix_for(nf, nd);
    std::vector<double> fdiag = m.fdiag, dense = m.dense;
    std::vector<double *> view(nd);
    for (int c = 0; c < nd; ++c) view[c] = dense.data() + static_cast<std::size_t>(c) * n;
    int rank = 0;
    const bench::CallTiming t = bench::time_calls(
        state, [&] { dense = m.dense; },
        [&] { rank = cholesky3(view.data(), n, nf, fdiag.data(), 1e-9); },
        [&] {
            if (rank != n) {
                state.SkipWithError("a pivot was rejected");
                return false;
            }
            benchmark::DoNotOptimize(dense.data());
            return true;
        });
    if (t.calls == 0) return;
    const double per_call = t.seconds / t.calls;
    cholesky3_seconds()[{nf, nd}] = per_call;
    state.counters["us_per_call"] = per_call * 1e6;
    state.counters["ns_per_cell"] =
        per_call / (static_cast<double>(nf) * nd * nd + static_cast<double>(nd) * nd * nd) * 1e9;
}

void BM_cholesky2_whole(benchmark::State &state) {
    const int nf = static_cast<int>(state.range(0)), nd = static_cast<int>(state.range(1));
    const int n = nf + nd;
    FrailtyMatrix &m = matrix_for(nf, nd);
    std::vector<double> whole = m.whole;
    std::vector<double *> view(n);
    for (int c = 0; c < n; ++c) view[c] = whole.data() + static_cast<std::size_t>(c) * n;
    int rank = 0;
    const bench::CallTiming t = bench::time_calls(
        state, [&] { whole = m.whole; }, [&] { rank = cholesky2(view.data(), n, 1e-9); },
        [&] {
            if (rank != n) {
                state.SkipWithError("a pivot was dropped");
                return false;
            }
            benchmark::DoNotOptimize(whole.data());
            return true;
        });
    if (t.calls == 0) return;
    const double per_call = t.seconds / t.calls;
    state.counters["us_per_call"] = per_call * 1e6;
    const auto it = cholesky3_seconds().find({nf, nd});
    if (it != cholesky3_seconds().end()) state.counters["ratio_to_chol3"] = per_call / it->second;
}

// {n_frail, n_dense, calls}. cholesky3 takes microseconds, and doubling
// n_frail doubles its time; cholesky2 on the whole matrix does about n^3 / 6
// multiply-adds, a quarter of a second at order 1005 (at 2005 it takes several
// seconds, its columns no longer fitting the caches, so it runs at 1005 only).
bool register_sizes() {
    const int sizes3[][3] = {{1000, 5, 20000}, {2000, 5, 10000}, {1000, 10, 5000}};
    for (const auto &s : sizes3)
        bench::add_benchmark("BM_cholesky3", BM_cholesky3, {"n_frail", "n_dense"}, {s[0], s[1]},
                             s[2]);
    const int sizes2[][3] = {{1000, 5, 3}};
    for (const auto &s : sizes2)
        bench::add_benchmark("BM_cholesky2_whole", BM_cholesky2_whole, {"n_frail", "n_dense"},
                             {s[0], s[1]}, s[2]);
    return true;
}

// Registered when the program starts (cholesky3 first, so the ratios find
// its times); main, beside the Cox fit benchmarks, starts R and runs them.
const bool registered = register_sizes();

}  // namespace
