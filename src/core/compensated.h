// Compensated (error-free transformation) arithmetic for running sums that
// are later differenced: risk-set sums that add and remove observations, and
// prefix sums over event times whose differences give the sum over the event
// times inside an interval.
//
// Why: when risk scores span many orders of magnitude, a plain running sum
// that has held a large value keeps only its rounding of the small values
// added before or after it; removing the large value or differencing two
// prefix sums then leaves that rounding error as the result (relative errors
// of order one). A Compensated value carries the rounding error of every
// operation in a second double (Knuth's two-sum), so hi + lo is the exact
// result to about the unit roundoff squared times the largest partial sum.
//
// Everything here is plain arithmetic on doubles, in the order written: no
// fused multiply-add (the product's error comes from Dekker's splitting, which
// is exact in IEEE double arithmetic without FMA), no allocation, trivially
// destructible values (safe on paths that can reach an R error).
//
// Contraction of a * b + c into a fused multiply-add would break the split
// and the two-sum on compilers that contract by default (clang, and GCC where
// the target has FMA, e.g. aarch64). So including this header turns
// contraction off for the rest of the translation unit, in the source since
// R's package build accepts no -ffp-contract flag as portable: include it
// before any other header and any function of the file.
#ifndef QUORVAN_COMPENSATED_H
#define QUORVAN_COMPENSATED_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace quorvan {

// A double-double value: hi + lo, |lo| at most about half an ulp of hi after
// normalize(), possibly larger while a running sum accumulates.
struct Compensated {
    double hi;
    double lo;
};

// s + e = a + b exactly, s = fl(a + b) (Knuth, no branch, any magnitudes).
inline void two_sum(double a, double b, double &s, double &e) {
    s = a + b;
    const double bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

// p + e = a * b exactly, p = fl(a * b), barring overflow and underflow
// (Dekker's product with Veltkamp's split).
inline void two_prod(double a, double b, double &p, double &e) {
    const double split = 134217729.0;  // 2^27 + 1
    p = a * b;
    const double ca = split * a, cb = split * b;
    const double a1 = ca - (ca - a), a2 = a - a1;
    const double b1 = cb - (cb - b), b2 = b - b1;
    e = ((a1 * b1 - p) + a1 * b2 + a2 * b1) + a2 * b2;
}

inline Compensated compensated(double v) { return Compensated{v, 0.0}; }

// s += v, the rounding error kept in s.lo.
inline void add(Compensated &s, double v) {
    double t, e;
    two_sum(s.hi, v, t, e);
    s.hi = t;
    s.lo += e;
}

// s -= v, the exact reverse of add(s, v) up to the kept error.
inline void subtract(Compensated &s, double v) { add(s, -v); }

// s += v for a compensated v.
inline void add(Compensated &s, const Compensated &v) {
    double t, e;
    two_sum(s.hi, v.hi, t, e);
    s.hi = t;
    s.lo += e + v.lo;
}

// s -= v for a compensated v, the reverse of add(s, v).
inline void subtract(Compensated &s, const Compensated &v) { add(s, Compensated{-v.hi, -v.lo}); }

// The nearest double to hi + lo (to within one rounding).
inline double value(const Compensated &s) { return s.hi + s.lo; }

// The same value with lo folded into hi as far as it goes.
inline Compensated normalize(const Compensated &s) {
    Compensated r;
    two_sum(s.hi, s.lo, r.hi, r.lo);
    return r;
}

// b - a, for the difference of two prefix sums b and a: the leading parts
// are subtracted exactly, so nothing but the final rounding is lost however
// much of b and a cancels.
inline Compensated difference(const Compensated &b, const Compensated &a) {
    Compensated r;
    two_sum(b.hi, -a.hi, r.hi, r.lo);
    r.lo += b.lo - a.lo;
    return normalize(r);
}

// x * y - z for a double x and compensated y and z, with one final rounding
// (up to the unit roundoff squared times the magnitudes of x * y and z): the
// form x * H - M of the hazard part of a residual, where x * H and M may
// nearly cancel.
inline double product_minus(double x, const Compensated &y, const Compensated &z) {
    double p, pe;
    two_prod(x, y.hi, p, pe);
    double s, se;
    two_sum(p, -z.hi, s, se);
    return s + (((pe + x * y.lo) - z.lo) + se);
}

}  // namespace quorvan

#endif
