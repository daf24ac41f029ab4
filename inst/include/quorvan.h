/*
 * quorvan: compiled routines for survival analysis, called from R.
 *
 * Entry points called through R's .C interface take only pointers to the first
 * element of R vectors (int32 for integer and logical vectors, double, or char*
 * arrays), return nothing and write their results in place. A scalar is a
 * one-element vector; a matrix is a column-major block.
 *
 * The entry points are registered with their argument types (src/init.cpp):
 * R refuses a .C call whose arguments have other types or another count.
 *
 * Routines for other compiled code (dmatrix, the Cholesky routines, the
 * combination generator) take plain values and cannot be called from R.
 * Another package reaches them with LinkingTo: quorvan in its DESCRIPTION, this
 * header, and R_GetCCallable("quorvan", name), for example
 *     int (*chol)(double **, int, double) =
 *         (int (*)(double **, int, double)) R_GetCCallable("quorvan", "cholesky2");
 * None of them checks its preconditions: the R bindings in R/ do that.
 *
 * Newton-Raphson fits (coxfitQV, agfit3, agfit2, agexact): a trial point
 * whose log-likelihood, score or information is not finite is worse than any
 * finite point, and its step is halved; when the iteration limit is reached at
 * such a point, the last accepted coefficients are returned with their
 * values (flag 1000). Offsets of a stratum of which some exceed 100 in size
 * are shifted, inside the fit, by the midpoint of their stratum's range,
 * which leaves the partial likelihood unchanged (coxfitQV only when its
 * multiplier is 0: the augmented denominators are not shift-invariant).
 *
 * User interrupts: the Newton-Raphson fits check for one once per iteration;
 * the exact enumeration, the walks of agfit2, agexact and agfit_null and the
 * residual walks every 2^16 rows or subsets (R_CheckUserInterrupt).
 * An interrupt ends the call through R; the caller's vectors then hold
 * partial values.
 */
#ifndef QUORVAN_H
#define QUORVAN_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- matrix views */

/*
 * dmatrix: a view of a column-major block of doubles.
 *   block  (double*, nrow * ncol, in)  the data; it stays in place
 *   nrow   (int)                       rows of the block
 *   ncol   (int)                       columns of the block
 * Returns ncol column pointers, view[j] = block + j * nrow, so view[j][i] is
 * row i of column j. The pointer array comes from R's transient allocator
 * (S_alloc) and is reclaimed by R when the current .C call returns.
 * Returns a null pointer when ncol < 1.
 */
double **dmatrix(double *block, int nrow, int ncol);

/* ------------------------------------------------- dense generalized Cholesky */

/*
 * cholesky2: factor a symmetric matrix as L D L' in place.
 *   matrix    (view of order n, in-out)  in: diagonal and lower triangle
 *             (matrix[j][i], i >= j) of the symmetric matrix; out: D on the
 *             diagonal (0 for each dropped pivot), L in the upper triangle
 *             (matrix[i][j] = L(i, j) for i > j); the lower triangle keeps the
 *             caller's values.
 *   n         (int)     order
 *   tolerance (double)  a pivot below tolerance * (largest positive diagonal
 *             element, or 0) is dropped, and so is a pivot of exactly 0
 * Returns the number of pivots kept, negated when some pivot fell below
 * -8 times that threshold (the matrix is then not positive semi-definite).
 * Returns 0 and touches nothing when n <= 0.
 */
int cholesky2(double **matrix, int n, double tolerance);

/*
 * chsolve2: solve matrix * x = y with the factor left by cholesky2.
 *   matrix (view of order n, in)  factor from cholesky2 (reads the diagonal and
 *          the upper triangle only)
 *   n      (int)                  order
 *   y      (double*, n, in-out)   right-hand side; replaced by the solution.
 *          Components of dropped pivots are 0.
 */
void chsolve2(double **matrix, int n, double *y);

/*
 * chinv2: generalized inverse from the factor left by cholesky2.
 *   matrix (view of order n, in-out)  in: factor from cholesky2; out: the
 *          inverse of the matrix with the dropped variables removed, in the
 *          diagonal and lower triangle (matrix[j][i], i >= j), with zero rows
 *          and columns for dropped variables; the upper triangle holds the
 *          inverse of L. Callers copy the lower triangle into the upper to get
 *          the full symmetric inverse.
 *   n      (int)                      order
 */
void chinv2(double **matrix, int n);

/* ------------------------------------------- frailty-block generalized Cholesky */

/*
 * A frailty-block matrix is a symmetric matrix of order n_coef = n_frail +
 * n_dense whose leading n_frail x n_frail block (the frailty terms) is
 * diagonal. It is held in two pieces:
 *   fdiag   (double*, n_frail)  the diagonal of the frailty block; its
 *           off-diagonal elements are zero and have no storage
 *   matrix  (view of n_dense columns of n_coef rows, from dmatrix) column c
 *           belongs to dense term c (term n_frail + c of the matrix). With
 *           M[c][r] row r of column c:
 *             M[c][i], i < n_frail        element between dense term c and
 *                                         frailty term i
 *             M[c][n_frail + r], r <= c   element between dense terms r and c
 *                                         (r = c: the diagonal)
 *             M[c][n_frail + r], r > c    never read by cholesky3, chsolve3 or
 *                                         chinv3, and not written by them;
 *                                         chprod3 writes its result there
 * The caller fills the first two kinds only; the dense block is read from its
 * upper half and nothing copies one half into the other.
 *
 * Calling order: cholesky3, then any number of chsolve3; or cholesky3, chinv3,
 * then optionally chprod3. The four routines work in place and allocate
 * nothing. Each touches nothing (and cholesky3 returns 0) when n_coef <= 0 or
 * n_frail is outside 0 ... n_coef; the view and vectors are then not read and
 * may be null, as may the view when n_dense is 0.
 */

/*
 * cholesky3: factor a frailty-block matrix as L D L' in place (L unit lower
 * triangular, its frailty block the identity).
 *   matrix    (view, in-out)  in: the stored parts above; out: the factor:
 *             M[c][i] = L between dense term c and frailty term i (the input
 *             divided by fdiag[i]; 0 when frailty pivot i was rejected);
 *             M[c][n_frail + c] = the pivot D of dense term c (0 when
 *             rejected); M[c][n_frail + r], r < c = L between dense terms c
 *             and r (0 when the pivot of dense term r was rejected)
 *   n_coef    (int)           order of the matrix
 *   n_frail   (int)           frailty terms, 0 ... n_coef
 *   fdiag     (double*, n_frail, in)  the frailty diagonal, which is also the
 *             frailty pivots; never changed
 *   tolerance (double)        a pivot below tolerance * (largest of 0, the
 *             fdiag values and the dense diagonal elements on entry) is
 *             rejected; a pivot equal to it is kept, unless it is exactly 0
 *             (a pivot of 0 is always rejected). Frailty pivots come
 *             first, in order, then the dense pivots after elimination.
 * Returns the number of pivots kept (frailty and dense), negated when some
 * rejected pivot fell below -8 times that threshold (the matrix is then not
 * non-negative definite). A rejected frailty pivot keeps its fdiag value:
 * only its elements of L are zeroed.
 */
int cholesky3(double **matrix, int n_coef, int n_frail, double *fdiag, double tolerance);

/*
 * chsolve3: solve A x = y with the factor left by cholesky3.
 *   matrix  (view, in)               the factor (unchanged)
 *   n_coef  (int)                    order
 *   n_frail (int)                    frailty terms
 *   fdiag   (double*, n_frail, in)   the frailty pivots (unchanged)
 *   y       (double*, n_coef, in-out) right-hand side, frailty terms first;
 *           replaced by the solution. A dense component whose pivot was
 *           rejected is 0; a frailty component is 0 only where fdiag is
 *           exactly 0 (a rejected frailty pivot is still divided by).
 */
void chsolve3(double **matrix, int n_coef, int n_frail, double *fdiag, double *y);

/*
 * chinv3: invert the factor left by cholesky3 in place.
 *   matrix  (view, in-out)           in: the factor; out: each positive dense
 *           pivot replaced by its reciprocal (others left as they are) and the
 *           stored part of L replaced by the same part of L^-1
 *   n_coef  (int)                    order
 *   n_frail (int)                    frailty terms
 *   fdiag   (double*, n_frail, in-out) each positive value replaced by its
 *           reciprocal; the others are left as they are
 * The inverse is A^-1 = (L^-1)' D^-1 L^-1 with these pieces (D^-1 taken as 0
 * for the dense pivots that were rejected); chinv3 does not form it.
 */
void chinv3(double **matrix, int n_coef, int n_frail, double *fdiag);

/*
 * chprod3: the dense-by-dense block of A^-1 from the form left by chinv3.
 *   matrix  (view, in-out)  in: the inverted form; out: M[c][n_frail + r] for
 *           r >= c holds element (c, r) of the dense block of A^-1 (the block
 *           of the inverse of the whole matrix, not the inverse of A's dense
 *           block); row and column of a dense term whose pivot was rejected
 *           are 0. Rows 0 ... n_frail + c - 1 of column c keep the inverted
 *           form.
 *   n_coef  (int)           order
 *   n_frail (int)           frailty terms
 */
void chprod3(double **matrix, int n_coef, int n_frail);

/* ----------------------------------------------------------------- Wald test */

/*
 * coxph_wtest: Wald statistics b' V^- b of n_test vectors against one variance
 * matrix, V^- the generalized inverse (dropped pivots contribute nothing).
 *   n_var    (int*, 1, in-out)            in: order of V; out: rank of V (number
 *            of strictly positive pivots); 0 when the order is below 1, in
 *            which case nothing else is written
 *   n_test   (int*, 1, in)                number of vectors
 *   variance (double*, n_var^2, in-out)   V, column-major; diagonal and lower
 *            triangle read; out: the factor (diagonal and upper triangle)
 *   beta     (double*, n_test*n_var, in-out)  in: the vectors, one after the
 *            other; out: element t holds the statistic of vector t, the other
 *            elements keep their values
 *   solution (double*, n_test*n_var, out) V^- b for each vector, same layout
 *   chol_tol (double*, 1, in)             pivot tolerance for cholesky2
 */
void coxph_wtest(int *n_var, int *n_test, double *variance, double *beta,
                 double *solution, double *chol_tol);

/* ------------------------------------------------- right-censored Cox fits */

/*
 * coxfitQV: Cox proportional-hazards fit of right-censored data by
 * Newton-Raphson, with strata, case weights, offsets, Breslow or Efron ties,
 * and an extra term n_obs * multiplier * term_value in every risk-set
 * denominator of the score and information (not of the log-likelihood).
 * Data are grouped by stratum and sorted by ascending time within a stratum.
 *   max_iter   (int*, 1, in-out)   in: iteration limit (>= 0); out: iterations
 *              performed when the fit converged, otherwise unchanged
 *   n_obs      (int*, 1, in)       observations (>= 1; nothing is written
 *              when below 1)
 *   n_var      (int*, 1, in)       covariates (nothing is written when < 0)
 *   time       (double*, n_obs, in)  follow-up times
 *   term_value (double*, n_obs, in)  per-observation value of the extra term;
 *              a tied group uses the value of its lowest-index member
 *   multiplier (double*, 1, in-out)  in: multiplier of the term; out: the term
 *              sum of the last pass (sum over events of term_value divided by
 *              the augmented denominator)
 *   event      (int*, n_obs, in)     1 event, 0 censored
 *   covar      (double*, n_obs*n_var, in-out) covariates, column-major; on
 *              return each column is centred on its unweighted mean
 *   offset     (double*, n_obs, in)  offsets
 *   weights    (double*, n_obs, in)  case weights
 *   strata     (int*, n_obs, in-out) 1 on the last observation of each stratum;
 *              on return the last element is 1
 *   means      (double*, n_var, out) unweighted covariate means
 *   beta       (double*, n_var, in-out) in: start values; out: coefficients
 *   score      (double*, n_var, out) score at the returned coefficients
 *   variance   (double*, n_var^2, out) full symmetric generalized inverse of
 *              the information at the returned coefficients
 *   loglik     (double*, 2, out)     log partial likelihood at the start
 *              values and at the returned coefficients (without the term)
 *   flag       (int*, 1, out)        signed rank of the information, or 1000
 *              when the iteration limit was reached or the fit converged on
 *              the iteration after a step-halving
 *   work       (double*, 2*n_var^2 + 3*n_var + 2*n_obs, scratch)
 *   eps        (double*, 1, in)      tolerance on the relative change of the
 *              log-likelihood
 *   chol_tol   (double*, 1, in)      pivot tolerance for cholesky2
 *   score_test (double*, 1, in-out)  in: tie method (0 Breslow, 1 Efron); out:
 *              score test statistic at the start values
 */
void coxfitQV(int *max_iter, int *n_obs, int *n_var, double *time,
              double *term_value, double *multiplier, int *event, double *covar,
              double *offset, double *weights, int *strata, double *means,
              double *beta, double *score, double *variance, double *loglik,
              int *flag, double *work, double *eps, double *chol_tol,
              double *score_test);

/* ------------------------------------------------------------ penalty bridge */

#ifndef R_INTERNALS_H_
typedef struct SEXPREC *SEXP; /* R's object handle, as Rinternals.h declares it */
#endif

/*
 * cox_callback: evaluates a penalty function written in R at the coefficients
 * and copies the named elements of its answer into the caller's buffers. The
 * penalized fits reach their penalties only through this routine.
 *   which      (int, in)          1: the frailty penalty, the answer is
 *              assigned to the R variable "coxlist1"; any other value: the
 *              dense penalty, "coxlist2"
 *   coef       (double*, n_pen, in-out) the coefficients sent; overwritten by
 *              the answer's "coef" (a shorter "coef" replaces only the
 *              leading values)
 *   pen_first  (double*, n_pen, out)  receives "first"
 *   pen_second (double*, n_pen, out)  receives "second"
 *   pen_value  (double*, 1, out)      receives "penalty"
 *   pen_flag   (int*, max(n_pen, 1), out) receives "flag"
 *   n_pen      (int, in)          number of coefficients sent (a negative
 *              value counts as 0: an empty double vector is sent)
 *   pen_fn     (SEXP, in)         the R penalty function, called with one
 *              argument, the double vector of the coefficients
 *   env        (SEXP, in)         environment in which the call, the element
 *              look-ups and the assignment (Rf_setVar) are evaluated
 * The answer is assigned to coxlist1/coxlist2 first. Then its elements
 * "coef", "first", "second", "flag" and "penalty" are extracted in this order
 * with `[[` (by name, evaluated in env), each tested and copied before the next
 * is read, so a failure leaves the earlier ones copied. "flag" must be an
 * integer or logical vector, the other four numeric: double, integer or
 * logical vectors, integer and logical values converted to doubles (NA to
 * NA_real_). A failed type test (a missing element included) ends the call
 * through Rf_error with "coef:invalid type\n", "first: invalid type\n",
 * "second: invalid type\n", "flag:invalid type\n" or "penalty: invalid
 * type\n". R errors of the penalty function or of `[[` end it as well.
 * Sizes: nothing is copied past the lengths above. A numeric element with
 * more values than its buffer takes ("coef", "first", "second": n_pen;
 * "penalty": 1) ends the call with "<element>: <count> values, room for
 * <n>\n" before any value of it is copied; a longer "flag" is copied as far
 * as max(n_pen, 1) elements reach, its later values not read. A caller that
 * accepts a full n_pen x n_pen matrix of second derivatives therefore cannot
 * use this routine: the library's penalized fits call a variant that is told
 * the size of each buffer of their state.
 * R's protection stack is on return as it was on entry.
 */
void cox_callback(int which, double *coef, double *pen_first, double *pen_second,
                  double *pen_value, int *pen_flag, int n_pen, SEXP pen_fn, SEXP env);

/* ------------------------------- penalized right-censored fit with frailty */

/*
 * coxfit5_a, coxfit5_b, coxfit5_c: a penalized Cox fit of right-censored data
 * with frailty terms, as a set-up, any number of iteration calls, and a
 * finish, sharing one state on R's checked heap (R_chk_calloc). There are
 * n_coef = n_frail + n_var coefficients, frailty terms first (term g is
 * frailty group g + 1, added to the linear predictor of each observation of
 * the group), the dense covariate terms after them. The frailty-by-frailty
 * block of the information is kept diagonal (see cholesky3). The penalties
 * are R functions evaluated through the penalty bridge (cox_callback, each
 * buffer's room stated): a penalty adds its "penalty" to the log-likelihood,
 * "first" to the score and "second" to the information; "flag" holds terms
 * fixed; "coef" may replace the coefficients.
 *
 * Data: observation k has time response[k], status response[n_obs + k]
 * (truncated toward zero; 1 = event), covariates covar[j * n_obs + k], offset
 * and case weight. sort_order lists the 0-based observations stratum by
 * stratum, by decreasing time, the censored before the events among equal
 * times; strata_end[s] is the position one past stratum s (strictly
 * increasing, the last n_obs). Ties are found by exact equality of times; the
 * e-th of d tied events sees the risk total less (e * m) / d of the tied
 * events' risk, m = method (0 Breslow, 1 Efron, used as a number). A row of
 * weight 0 is in no risk set and no tie run; its expected count is still
 * computed, an event of weight 0 taking the whole hazard step at its time, as
 * a censoring there.
 *
 * How R calls them: .C passes only atomic vectors, and these take R functions
 * and an environment, so the three are registered for .Call under their own
 * names, through adapters with the same arguments in the same order
 * (.Call("coxfit5_a", n_obs, ..., env, PACKAGE = "quorvan")). An adapter
 * checks every vector's type (integer or double, as below) and exact length,
 * strata_end, sort_order (each index once) and frail_group (1 ... n_frail),
 * and that the functions are functions or NULL and env an environment; it
 * copies the vectors the routine writes and returns all arguments in a named
 * list, as .C does. Compiled callers may call the functions below directly,
 * with the same preconditions unchecked.
 *
 * Lifecycle, made safe for every call sequence: coxfit5_a while a state
 * exists (a fit abandoned by an R error in a penalty function, or never
 * finished) releases that state first. coxfit5_b and coxfit5_c with no state,
 * or with n_obs, n_var or n_frail other than the set-up's, stop with an R
 * error before writing anything. coxfit5_reset releases any state. R errors
 * of the penalty functions (or answers of the wrong type) leave the state
 * allocated and usable. An allocation failure leaves a half-made state that
 * the next coxfit5_a, coxfit5_c or coxfit5_reset frees.
 *
 * coxfit5_a: the set-up. Copies the data, finds the tie runs (size and mean
 * weight kept at each run's last position), centres the covariates on their
 * unweighted means, evaluates the log partial likelihood and dense score at
 * beta without frailty terms, then (pen_type 2 or 3) the dense penalty.
 *   n_obs      (int*, 1, in)        observations, at least 1
 *   n_var      (int*, 1, in)        dense terms
 *   response   (double*, 2*n_obs, in)  time, then status
 *   covar      (double*, n_obs*n_var, in)  not modified
 *   offset     (double*, n_obs, in)
 *   weights    (double*, n_obs, in)
 *   strata_end (int*, strata, in)
 *   sort_order (int*, n_obs, in)
 *   means      (double*, n_var, out)  column means of covar
 *   beta       (double*, n_var, in-out) start values; the dense penalty's
 *              "coef" when that penalty is evaluated
 *   score      (double*, n_var, out)  dense score at the start values, no
 *              frailty terms, no penalty
 *   loglik     (double*, 1, out)      log partial likelihood at the start
 *              values, plus the dense penalty when it exists
 *   method     (int*, 1, in)          m
 *   pen_type   (int*, 1, in)          1 frailty penalty only, 2 dense only,
 *              3 both, other values none
 *   pen_full   (int*, 1, in)          0: the dense "second" is n_var
 *              diagonal values; otherwise an n_var x n_var column-major matrix
 *   n_frail    (int*, 1, in)          frailty terms
 *   frail_group (int*, n_obs, in)     group 1 ... n_frail of each
 *              observation; read only when n_frail > 0
 *   frail_fn   (SEXP)                 the frailty penalty (not called here)
 *   dense_fn   (SEXP)                 the dense penalty
 *   env        (SEXP)                 where the penalty calls are evaluated
 * The state holds 4 n_coef + 6 n_obs doubles, 2 n_obs ints (3 n_obs with
 * frailty groups), the penalty buffers (sized as penalty_buffer_sizes says),
 * and three n_var-column views (centred covariates and the two cross-sum
 * blocks of n_coef rows). Nothing is done when n_obs < 1 or a count is
 * negative (an old state is still released).
 */
void coxfit5_a(int *n_obs, int *n_var, double *response, double *covar, double *offset,
               double *weights, int *strata_end, int *sort_order, double *means, double *beta,
               double *score, double *loglik, int *method, int *pen_type, int *pen_full,
               int *n_frail, int *frail_group, SEXP frail_fn, SEXP dense_fn, SEXP env);

/*
 * coxfit5_b: Newton-Raphson with step halving on frailty and dense terms
 * together. Each evaluation walks the state's data at frail_coef and beta
 * (risk-set sums cumulative over sort_order, event sums per tie run), builds
 * the score and the frailty-block information (the frailty diagonal gets
 * xbar (1 - xbar) per event term without the weight; the frailty-by-frailty
 * products are dropped), adds the frailty penalty (pen_type 1 or 3; its flag
 * 1 holds every frailty term fixed: zero score, unit diagonal, no cross
 * elements, no penalty value) and the dense penalty (pen_type 2 or 3; a
 * flagged dense term gets zero score, unit diagonal and zero elements above
 * it in its column), then factors with cholesky3. It stops when
 * |1 - loglik / new| <= eps, or at the limit (flag 1000); a step that lowers
 * the log-likelihood is halved toward the previous point, and convergence
 * right after a halving reports flag 1000.
 *   max_iter   (int*, 1, in-out)   in: limit (0: one evaluation, one test);
 *              out: iterations when converged, otherwise unchanged
 *   n_obs, n_var (int*, 1, in)     as in the set-up
 *   strata_end (int*, strata, in)  as in the set-up
 *   beta       (double*, n_var, in-out)   start; out: of the last evaluation
 *   score      (double*, n_coef, out)     penalized score there
 *   info_factor (double*, n_coef*n_var, out) the unit lower-triangular
 *              factor L: column c holds the frailty cross rows and the dense
 *              rows above the diagonal, 1 on the diagonal, 0 below
 *   info       (double*, n_coef*n_var, out) L^-1 in the same places (input
 *              content not used)
 *   loglik     (double*, 1, in-out)   in: reference for the first test; out:
 *              the penalized log partial likelihood
 *   flag       (int*, 1, out)         signed rank from cholesky3, or 1000
 *   eps, chol_tol (double*, 1, in)    tolerances
 *   method     (int*, 1, in)          m
 *   n_frail    (int*, 1, in)          as in the set-up
 *   frail_coef (double*, n_frail, in-out) start; out: of the last evaluation
 *   fdiag      (double*, n_coef, out) D^-1 of every term (0 for a dropped
 *              dense pivot; a frailty pivot that is not positive keeps its
 *              value)
 *   frail_fn, dense_fn, env (SEXP)    the penalties and their environment
 * With every pivot positive the inverse of the penalized information is
 * (L^-1)' diag(fdiag) L^-1. Only the state's working sums change, so more
 * calls or the finish may follow.
 */
void coxfit5_b(int *max_iter, int *n_obs, int *n_var, int *strata_end, double *beta,
               double *score, double *info_factor, double *info, double *loglik, int *flag,
               double *eps, double *chol_tol, int *method, int *n_frail, double *frail_coef,
               double *fdiag, SEXP frail_fn, SEXP dense_fn, SEXP env);

/*
 * coxfit5_c: the finish. Expected number of events of each observation at
 * the coefficients of the last evaluation, then the state is released.
 *   n_obs, n_var (int*, 1, in)     as in the set-up
 *   strata_end (int*, strata, in)  as in the set-up
 *   method     (int*, 1, in)       0 Breslow, anything else Efron
 *   expect     (double*, n_obs, out) by observation: exp(eta) times the
 *              cumulative hazard of its stratum up to its time (events: the
 *              hazard before their time plus their run's own share)
 */
void coxfit5_c(int *n_obs, int *n_var, int *strata_end, int *method, double *expect);

/*
 * coxfit5_reset: release the penalized fit state, whatever it holds (a .C
 * entry point, for clean-up after a fit abandoned by an R error).
 *   released   (int*, 1, out)      the number of heap blocks freed (0 when
 *              there was no state)
 */
void coxfit5_reset(int *released);

/* ------------------------------- penalized counting-process fit with frailty */

/*
 * agfit5_a, agfit5_b, agfit5_c: the penalized fit with frailty terms of
 * counting-process data, each observation an interval (start, stop] at risk
 * ending in an event or a censoring at stop. Coefficients, penalties,
 * adapters (.Call under these names, arguments checked and copied as for
 * coxfit5_*) and lifecycle (agfit5_a releases an old state first; agfit5_b
 * and agfit5_c without a state, or with other sizes, stop with an R error
 * before writing anything; agfit5_reset releases any state) are those of the
 * right-censored triple, with a state of its own: one fit of each kind may
 * be in progress at once.
 *
 * Data: observation k has start response[k], stop response[n_obs + k] and
 * status response[2 n_obs + k] (truncated toward zero; 1 = event). It is at
 * risk at an event time t of its stratum when start < t <= stop.
 * sort_orders holds sort_stop (stratum by stratum, non-increasing stop)
 * followed by sort_start (the same stratum blocks, non-increasing start);
 * strata_end[s] is the position one past stratum s in both. Every pass walks
 * sort_stop, adding an observation to the risk set when its stop is reached,
 * and sort_start, taking out those whose start is at or after the current
 * event time; the sums are kept by addition and subtraction, built afresh
 * when the subtractions have cancelled most of the risk total. A row of
 * weight 0 is in no risk set and no tied group; its expected count is still
 * computed, an event of weight 0 taking the whole hazard step at its time, as
 * a censoring there.
 *
 * agfit5_a: the set-up: copies the data, centres the covariates on their
 * unweighted means, the log partial likelihood at beta without frailty terms
 * (linear predictor: covariates, then the offset), then (pen_type 2 or 3)
 * the dense penalty. Arguments as coxfit5_a's except:
 *   response   (double*, 3*n_obs, in)  start, stop, status
 *   sort_orders (int*, 2*n_obs, in)    sort_stop, then sort_start
 *   spare      (any, not read)         in the place of coxfit5_a's score
 * The state holds 4 n_coef + 5 n_obs doubles, 3 n_obs ints (4 n_obs with
 * frailty groups), the penalty buffers and, when n_var > 0, the three views.
 */
void agfit5_a(int *n_obs, int *n_var, double *response, double *covar, double *offset,
              double *weights, int *strata_end, int *sort_orders, double *means, double *beta,
              void *spare, double *loglik, int *method, int *pen_type, int *pen_full,
              int *n_frail, int *frail_group, SEXP frail_fn, SEXP dense_fn, SEXP env);

/*
 * agfit5_b: the iterations, with the arguments, outputs and iteration
 * control of coxfit5_b; each evaluation walks the two orders, the e-th of d
 * tied events at a time seeing the risk total less (e * m) / d of the tied
 * events' risk (m = method). On return the state's linear predictors belong
 * to the returned coefficients.
 */
void agfit5_b(int *max_iter, int *n_obs, int *n_var, int *strata_end, double *beta,
              double *score, double *info_factor, double *info, double *loglik, int *flag,
              double *eps, double *chol_tol, int *method, int *n_frail, double *frail_coef,
              double *fdiag, SEXP frail_fn, SEXP dense_fn, SEXP env);

/*
 * agfit5_c: the finish. Expected number of events of each observation over
 * its interval at the coefficients of the last evaluation, then the state is
 * released.
 *   n_obs, n_var (int*, 1, in)     as in the set-up
 *   strata_end (int*, strata, in)  as in the set-up
 *   method     (int*, 1, in)       m, used as a number
 *   expect     (double*, n_obs, out) by observation: exp(eta) times the sum
 *              of the hazard steps of its stratum's event times strictly
 *              inside its interval, plus, when its stop is an event time, the
 *              whole step (standing before the tied group in sort_stop) or
 *              the group's own share (standing in it); 0 in a stratum without
 *              events
 */
void agfit5_c(int *n_obs, int *n_var, int *strata_end, int *method, double *expect);

/*
 * agfit5_reset: release the counting-process fit state, whatever it holds.
 *   released   (int*, 1, out)      the number of heap blocks freed
 */
void agfit5_reset(int *released);

/* ------------------------------------------------ counting-process Cox fits */

/*
 * agfit3: Cox fit of counting-process (start, stop] data by Newton-Raphson
 * from two index orders, with strata, case weights, offsets and Breslow or
 * Efron ties. An observation is at risk at t when start < t <= stop. Risk-set
 * sums are updated incrementally: a pass costs O(n_obs * n_var^2), each
 * risk score computed once per pass; when the subtractions have cancelled
 * most of the risk total (a high-risk row leaving low-risk ones), the sums of
 * the current risk set are built afresh. A row of weight 0 is in no risk set
 * and no tied group (a group without an event of other weight adds nothing).
 *   max_iter   (int*, 1, in-out)      in: iteration limit; out: iterations
 *              performed when the fit converged, otherwise unchanged
 *   n_obs      (int*, 1, in)          observations (nothing written when < 1)
 *   n_var      (int*, 1, in)          covariates (nothing written when < 0)
 *   start      (double*, n_obs, in)   interval starts (exclusive)
 *   stop       (double*, n_obs, in)   interval ends (inclusive)
 *   event      (int*, n_obs, in)      1 event at stop, 0 censored
 *   covar      (double*, n_obs*n_var, in-out) covariates, column-major;
 *              centred on their unweighted means on return
 *   offset     (double*, n_obs, in)   offsets
 *   weights    (double*, n_obs, in)   case weights
 *   spare      (any, 1)               not read
 *   strata_end (int*, strata, in)     one past each stratum's last position in
 *              the two orders; the last equals n_obs
 *   sort_stop  (int*, n_obs, in)      0-based indices, stratum by stratum, by
 *              non-increasing stop within a stratum
 *   sort_start (int*, n_obs, in)      the same, by non-increasing start
 *   means      (double*, n_var, out)  unweighted covariate means
 *   beta       (double*, n_var, in-out) start values / coefficients
 *   score      (double*, n_var, out)  score at the returned coefficients
 *   variance   (double*, n_var^2, out) full symmetric inverse information
 *   loglik     (double*, 2, out)      at the start values and at the end
 *   flag       (int*, 1, out)         signed rank, or 1000 (limit reached, or
 *              converged on the iteration after a step-halving)
 *   work       (double*, 2*n_var^2 + 3*n_var + n_obs, scratch)
 *   eps        (double*, 1, in)       tolerance on the relative change of the
 *              log-likelihood
 *   chol_tol   (double*, 1, in)       pivot tolerance for cholesky2
 *   score_test (double*, 1, in-out)   in: tie method (0 Breslow, 1 Efron);
 *              out: score test at the start values
 */
void agfit3(int *max_iter, int *n_obs, int *n_var, double *start, double *stop,
            int *event, double *covar, double *offset, double *weights, void *spare,
            int *strata_end, int *sort_stop, int *sort_start, double *means,
            double *beta, double *score, double *variance, double *loglik, int *flag,
            double *work, double *eps, double *chol_tol, double *score_test);

/*
 * agfit2: the fit of agfit3 from a single order: stratum by stratum,
 * non-decreasing stop, events before censorings at equal stop, strata = 1 on
 * the last observation of each stratum. The risk set of an event time is
 * every observation from its first event to the end of the stratum with
 * start < t: each stratum's risk sets are built in one walk by decreasing
 * time, every observation entering and leaving once, after a schedule made
 * once per call (n_obs log n_obs); a pass costs n_obs * n_var^2. The risk-set
 * sums are compensated (two-sum), so risk sets left small after large risks
 * have gone keep their accuracy; results agree with a rescan of each risk set
 * to rounding. An observation of weight 0 is in no risk set and no tied
 * group (a group without an event of positive weight adds nothing), so the
 * fit equals the fit without it. Transient memory O(n_obs * (n_var + 1)).
 * Arguments as agfit3 but for:
 *   strata (int*, n_obs, in)   in place of spare, strata_end and both orders
 *   iwork  (int*, n_obs, scratch) at the first event of each event time, the
 *          last position from there to the end of its stratum with start
 *          before that time (or the position itself); work has the length of
 *          agfit3's, segments 1 to 4 holding the current time's sums.
 */
void agfit2(int *max_iter, int *n_obs, int *n_var, double *start, double *stop,
            int *event, double *covar, double *offset, double *weights, int *strata,
            double *means, double *beta, double *score, double *variance, double *loglik,
            int *flag, double *work, int *iwork, double *eps, double *chol_tol,
            double *score_test);

/*
 * agexact: Cox fit of counting-process data with the exact partial likelihood
 * for tied event times (the denominator of a time with d events sums, over
 * every d-subset of its risk set, the product of their risk scores). No case
 * weights; data in agfit2's single order.
 *   covar      (double*, n_obs*n_var, in) not changed; the fit runs on a
 *              centred copy (the likelihood does not change under a shift,
 *              and exp(x'b) stays in range)
 *   strata     (int*, n_obs, in)          1 on the last observation of a stratum
 *   means      (double*, n_var, out)      column means, as subtracted
 *   flag       (int*, 1, out)             signed rank, 1000, or 0 when
 *              max_iter is 0
 *   work       (double*, n_var^2 + 3*n_var + n_obs, scratch)
 *   iwork      (int*, 2*n_obs, scratch)   subset positions and the risk list
 *   score_test (double*, 1, out)          score test at the start values
 * Other arguments as agfit3. The number of subsets is not limited.
 */
void agexact(int *max_iter, int *n_obs, int *n_var, double *start, double *stop,
             int *event, double *covar, double *offset, int *strata, double *means,
             double *beta, double *score, double *variance, double *loglik, int *flag,
             double *work, int *iwork, double *eps, double *chol_tol, double *score_test);

/*
 * init_doloop, doloop: combination generator. After init_doloop(low, high),
 * each doloop(n_loops, index) call writes the next set of n_loops distinct
 * values from low to high - 1 (increasing, in lexicographic order) into
 * index[0 .. n_loops-1] and returns its last element; once the sets are
 * exhausted it returns low - 1. The array must be left unchanged between calls.
 * The position is kept in process-wide state: one enumeration at a time.
 */
void init_doloop(int low, int high);
int doloop(int n_loops, int *index);

/*
 * agfit_null: log partial likelihood of the model without covariates (each
 * linear predictor is its offset) for counting-process data in agfit2's
 * single order, with case weights and Breslow or Efron ties.
 *   n_obs   (int*, 1, in)          observations
 *   method  (int*, 1, in)          tie method: 0 Breslow, 1 Efron
 *   start   (double*, n_obs, in)   interval starts (exclusive)
 *   stop    (double*, n_obs, in)   interval ends (inclusive)
 *   event   (int*, n_obs, in)      1 event at stop; any other value censored
 *   offset  (double*, n_obs, in)   linear predictors
 *   weights (double*, n_obs, in)   case weights
 *   strata  (int*, n_obs, in)      1 on the last observation of each stratum
 *   loglik  (double*, 1, out)      the log partial likelihood (0 without events)
 * Offsets beyond 100 in size are shifted per stratum first (the value does
 * not change); when the shifted value is not finite, that of the offsets as
 * given is returned if it is finite. A row of weight 0 is absent (its exp()
 * is never formed, it is none of its time's d events); a time whose events
 * all have weight 0 contributes exactly 0.
 */
void agfit_null(int *n_obs, int *method, double *start, double *stop, int *event,
                double *offset, double *weights, int *strata, double *loglik);

/* --------------------------------------------------- residuals and details */

/*
 * Case weights of 0 in every routine of this section: such a row is absent
 * from every risk set and tied group (d, the event weight W, the event risk
 * E and the Efron numbering run over the rows of positive weight), so the
 * hazard increments, means and per-time details are those of the data
 * without it. Its own residuals are still computed, as an observer's: its
 * event counts in its martingale residual, its score residual uses the
 * risk-set means at its times. An observer's event tied with events of
 * positive weight takes, under Efron, the full increment h at its time (as
 * a censoring there) and the events' mean, not the event increment h_d.
 */

/*
 * coxmart: martingale residuals of right-censored data, grouped by stratum,
 * ascending time within a stratum. resid_k = event_k - risk_k * (cumulative
 * hazard through k's tied group; for tied events under Efron the event
 * increment). The observation's own weight does not multiply its residual.
 *   n_obs   (int*, 1, in)         observations (nothing written when < 1)
 *   method  (int*, 1, in)         0 Breslow, any other value Efron
 *   time    (double*, n_obs, in)  follow-up times
 *   event   (int*, n_obs, in)     1 event, 0 censored
 *   strata  (int*, n_obs, in-out) 1 on the last observation of each stratum;
 *           on return the last element is 1
 *   risk    (double*, n_obs, in)  risk scores exp(linear predictor)
 *   weights (double*, n_obs, in)  case weights
 *   resid   (double*, n_obs, out) residuals (scratch during the call)
 */
void coxmart(int *n_obs, int *method, double *time, int *event, int *strata, double *risk,
             double *weights, double *resid);

/*
 * agmart: martingale residuals of (start, stop] data in one order: by
 * stratum, ascending stop, events before censorings at equal stop.
 *   n_obs, method (0 Breslow, 1 Efron; the Efron fraction is scaled by it),
 *   start, stop, event, risk, weights (n_obs each, in),
 *   strata (int*, n_obs, in-out; last element set to 1),
 *   resid (double*, n_obs, out). Nothing is written when n_obs < 1.
 * Runs in O(n log T): each stratum's risk totals from one sweep by
 * decreasing time, each residual from compensated prefix sums of the hazard
 * increments over the event times, scratch O(n) from R's transient memory.
 * An event time whose risk set holds no row of positive risk x weight
 * (0 / 0) contributes exactly 0.
 */
void agmart(int *n_obs, int *method, double *start, double *stop, int *event, double *risk,
            double *weights, int *strata, double *resid);

/*
 * agmart2: the residuals of agmart from two index orders, in time O(n log T):
 * a walk of the stop order with a running risk total, then at each
 * stratum's end every observation takes the increments of the event times
 * inside its interval as a difference of compensated prefix sums (scratch
 * O(number of events) from R's transient memory). An event time without
 * positive risk x weight at risk contributes exactly 0.
 * Nothing is written when n_obs < 1.
 *   n_obs, method, start, stop, event as agmart; spare (any, 1) not read;
 *   strata_end (int*, strata, in) one past each stratum's last position;
 *   sort_stop (int*, n_obs, in) 0-based indices by stratum, non-increasing
 *     stop, censorings before events at equal stop;
 *   sort_start (int*, n_obs, in) by stratum, non-increasing start;
 *   risk, weights (double*, n_obs, in); resid (double*, n_obs, out), indexed
 *   by observation; work (double*, 2 * number of events, scratch).
 */
void agmart2(int *n_obs, int *method, double *start, double *stop, int *event, void *spare,
             int *strata_end, int *sort_stop, int *sort_start, double *risk, double *weights,
             double *resid, double *work);

/*
 * coxscore: score residuals of right-censored data (order as coxmart).
 *   n_obs (int*, 1, in); n_var (int*, 1, in);
 *   response (double*, 2*n_obs, in) columns time, event (1 = event);
 *   covar (double*, n_obs*n_var, in); strata (int*, n_obs, in-out, last set
 *   to 1); risk, weights (double*, n_obs, in); method (int*, 1, in: 0
 *   Breslow, other Efron); resid (double*, n_obs*n_var, out, column-major);
 *   work (double*, 2*n_var, scratch). Nothing is written when n_obs < 1.
 * The weighted column sums of resid equal the score of the fit at the
 * coefficients that gave risk.
 * coxscore and agscore run in O(n log n + n p): one sweep of risk-set sums
 * by decreasing time and prefix sums over the event times (compensated sums,
 * covariates centred on their stratum mean), scratch O(n + T p) from R's
 * transient memory (T the event times of a stratum); work is not used. An
 * event time whose risk set has total weight 0 contributes 0.
 */
void coxscore(int *n_obs, int *n_var, double *response, double *covar, int *strata,
              double *risk, double *weights, int *method, double *resid, double *work);

/*
 * agscore: score residuals of (start, stop] data (order as agmart).
 *   response (double*, 3*n_obs, in) columns start, stop, event; strata (in,
 *   last must be 1, not modified); resid (double*, n_obs*n_var, in-out: must
 *   hold zeros on entry; rows never at risk keep their input);
 *   work (double*, 6*n_var, scratch). Other arguments as coxscore.
 */
void agscore(int *n_obs, int *n_var, double *response, double *covar, int *strata,
             double *risk, double *weights, int *method, double *resid, double *work);

/*
 * coxscho: Schoenfeld residuals of (start, stop] data (order as agmart): the
 * covariate row of every event is replaced by itself minus the risk-weighted
 * mean of its risk set (averaged over the Efron-corrected means of its tied
 * events); other rows are unchanged.
 *   n_obs, n_var (int*, 1, in); response (double*, 3*n_obs, in);
 *   covar (double*, n_obs*n_var, in-out); risk (double*, n_obs, in: the only
 *   weights); strata (int*, n_obs, in, last must be 1); method (int*, 1, in:
 *   0 Breslow, 1 Efron); work (double*, 3*n_var, scratch).
 * Runs in O(n log T + n n_var): each stratum's risk sets from one sweep by
 * decreasing time with compensated sums over covariates centred on the
 * stratum's means, scratch O(n + T n_var) from R's transient memory (T the
 * most event times of a stratum).
 */
void coxscho(int *n_obs, int *n_var, double *response, double *covar, double *risk,
             int *strata, int *method, double *work);

/*
 * coxdetail: the fit broken down by distinct event time, for (start, stop]
 * data (order as agmart).
 *   n_obs, n_var (int*, 1, in)
 *   n_event_times (int*, 1, in-out) in: T, at least the number of distinct
 *     event times; out: the number found. When more are found than T, the
 *     per-time blocks are filled for the first T only (never beyond them)
 *     while the per-time scalars are written for all.
 *   response (double*, 3*n_obs, in-out) in: start, stop, event; out: row i
 *     of the three columns holds events, number at risk, hazard increment of
 *     event time i
 *   covar (double*, n_obs*n_var, in-out) centred on return
 *   strata (int*, n_obs, in) 1 on the last row of each stratum
 *   risk (double*, n_obs, in-out) in: risk scores; out: element i is one
 *     past the last row of event time i's tied group
 *   weights (double*, n_obs, in-out) in: case weights; out: element i is the
 *     variance term of event time i's hazard increment
 *   time_means (double*, max(1, T*n_var), in-out) in: element 0 is the tie
 *     method (0 Breslow, 1 Efron), read even when T*n_var is 0; out: mean of
 *     covariate l at time i at l*T + i
 *   time_score (double*, T*n_var, out) score contribution of each time
 *   time_info (double*, n_var*n_var*T, out) information contribution of
 *     each time, full symmetric blocks
 *   work (double*, 2*n_var^2 + 3*n_var, scratch)
 * Nothing is written when n_obs < 1 or n_var < 0.
 * Runs in O(n log T + n n_var^2): each stratum's risk sets and their cross
 * products from one sweep by decreasing time with compensated sums, scratch
 * O(n + n_var^2) from R's transient memory. A risk set without positive
 * risk x weight gives that time's 0 / 0 (not a number), as its definition.
 * Rows of weight 0 are not counted at risk; a time whose events all have
 * weight 0 is no event time and has no entry (T may count only the times
 * with an event of positive weight).
 */
void coxdetail(int *n_obs, int *n_var, int *n_event_times, double *response, double *covar,
               int *strata, double *risk, double *weights, double *time_means,
               double *time_score, double *time_info, double *work);

/* ------------------------------------------------------- expected survival */

/*
 * agsurv3: expected survival curves of groups of new subjects (a cohort)
 * under a Cox model fitted without strata. At each event time of the fitted
 * data one hazard step (Kalbfleisch-Prentice, Breslow) or one per tied event
 * (Efron) moves the predicted survival s_k of every subject still in
 * follow-up, s_k *= exp(-a r_k), r_k = exp(z_k' beta); each group's factor of
 * the step is, under the cohort rule, the summed s of its followed subjects
 * after the step over the same sum before it, under the conditional rule
 * exp of the mean of -a r_k over them. The factors of one time multiply in
 * surv; the caller's curve is the running product of surv's rows.
 *   n_subj        (int*, 1, in)  new subjects
 *   n_var         (int*, 1, in)  covariates
 *   n_group       (int*, 1, in)  groups (curves)
 *   n_event_times (int*, 1, in)  rows of surv, varhaz and group_size: at
 *                 least the number of distinct event times; with fewer, the
 *                 walk stops after that many rows (nothing written past them)
 *   want_variance (int*, 1, in)  1 compute the variance, 0 not
 *   risk          (double*, n_obs, in)  risk score of each fitted row
 *   follow_up     (double*, n_subj, in) end of follow-up of each subject: it
 *                 takes part in the steps at event times <= follow_up
 *   subj_data     (double*, n_subj*(1 + n_var), in-out) column 0 the group
 *                 number 0 .. n_group-1 (subjects in group order, every group
 *                 non-empty), columns 1.. the covariates, centred in place by
 *                 means on return
 *   beta          (double*, n_var, in)   coefficients
 *   variance      (double*, n_var*n_var, in) their variance; upper triangle
 *                 read, with the variance only
 *   means         (double*, n_var, in-out) in: the fit's centring vector;
 *                 with the variance overwritten by the weighted means of the
 *                 centred covariates at each step (the last step's on return)
 *   n_obs         (int*, 1, in)  fitted rows
 *   response      (double*, 3*n_obs, in-out) in: start, stop, event, one
 *                 stratum by ascending stop, events before censorings at
 *                 equal stop; out: row j of the three columns holds event
 *                 time j, its number at risk and its number of events
 *   covar         (double*, n_obs*n_var, in-out) fitted covariates; centred
 *                 in place by means, with the variance only
 *   surv          (double*, n_event_times*n_group, out) column g: group g's
 *                 factor at each event time (1 in rows past the last)
 *   varhaz        (double*, n_event_times*n_group, out) same layout: variance
 *                 of group g's curve after each event time; 0 throughout
 *                 without the variance and at a row where the curve ends
 *   group_size    (double*, n_event_times*n_group, out) same layout: subjects
 *                 of group g (rows past the last event time not written)
 *   expect_method (int*, 1, in)  10*rule + estimator: rule 0 cohort, other
 *                 conditional; estimator 1 Kalbfleisch-Prentice, 2 Breslow,
 *                 other Efron
 * A group with no subject still followed at a step gets the factor 1 (its
 * curve stays where it is). Time per step linear in n_subj (plus n_var^2 per
 * group with the variance); transient memory linear in n_subj. Nothing is
 * written when a count is negative.
 */
void agsurv3(int *n_subj, int *n_var, int *n_group, int *n_event_times, int *want_variance,
             double *risk, double *follow_up, double *subj_data, double *beta, double *variance,
             double *means, int *n_obs, double *response, double *covar, double *surv,
             double *varhaz, double *group_size, int *expect_method);
/* ------------------------------------------------------------ curve look-up */

/*
 * Curve look-up: a finished survival curve, one row per curve time, read at a
 * list of look-up times. The rows of one stratum stand together and a stratum
 * begins wherever curve_strata changes from one row to the next; within a
 * stratum the curve times ascend; the look-up times ascend (ties allowed) and
 * serve every stratum. The curve is right-continuous: the value at x is that
 * of the last row whose time is at most x.
 */

/*
 * survindex2: for every stratum and look-up time, the curve row that holds the
 * value there.
 *   n_rows       (int*, 1, in)            curve rows
 *   curve_time   (double*, n_rows, in)    time of each row
 *   curve_strata (int*, n_rows, in)       stratum label of each row
 *   n_time       (int*, 1, in)            look-up times
 *   look_time    (double*, n_time, in)    look-up times, ascending
 *   n_strata     (int*, 1, in)            strata the outputs are sized for
 *   row_index    (int*, n_strata*n_time, out) block s (s-th stratum in row
 *                order, from 0) at s*n_time .. s*n_time + n_time - 1, one
 *                element per look-up time: the 1-based curve row, or -1 for a
 *                time after the stratum's last row (and for the blocks of
 *                strata the curve does not have)
 *   match_flag   (int*, n_strata*n_time, in-out) same layout: 2 when the
 *                look-up time equals the row's time, 1 when it lies before the
 *                stratum's first time; other elements keep the values passed in
 * A look-up time strictly between two rows gets the earlier row only when the
 * earlier row's time is positive; when it is 0 or negative the time gets the
 * later row and flag 1, as a time before the first row does.
 * A look-up time at or below -1 at the start of a stratum (below every row of
 * the stratum) is read as any time before the first row: the first row and
 * flag 1, at its own position, so every block keeps n_time elements.
 * Sizes: all n_strata*n_time elements of row_index are set to -1 first;
 * nothing is written when n_time < 1 or n_strata < 1, only that when
 * n_rows < 1, and rows of strata beyond the n_strata-th are not read, so no
 * element past n_strata*n_time is ever written.
 */
void survindex2(int *n_rows, double *curve_time, int *curve_strata, int *n_time,
                double *look_time, int *n_strata, int *row_index, int *match_flag);

/*
 * survindex3: the row values at the look-up times, in compact entries.
 *   n_rows, curve_time, curve_strata, n_time, look_time as survindex2
 *   spare        (any, 1) not read (registered as an integer)
 *   at_risk      (int*, n_rows, in)       count reported directly (at risk)
 *   tally1, tally2, tally3 (int*, n_rows, in) counts summed within the
 *                stratum over the rows taken (time >= start_time)
 *   col1 .. col4 (double*, n_rows, in)    the survival value and three
 *                companions; before the first time they read 1, 0, 1, 1
 *   out_at_risk, out_tally1, out_tally2, out_tally3 (int*, entries, out)
 *   out_col1 .. out_col4 (double*, entries, out)
 *   start_time   (double*, 1, in)         rows with a time below it are ignored
 *                (they add nothing and take no look-up time)
 *   extend       (int*, 1, in)            1: look-up times after a stratum's
 *                last time get entries; other values: none
 *   stratum_count (int*, number of strata (at least 1), out) matched look-up
 *                times of each stratum (those with an out_time element)
 *   out_time     (double*, entries, out)  the matched look-up times, stratum
 *                after stratum
 * Entries are written from position 0, stratum after stratum: the matched
 * look-up times x (ascending), each holding
 *   x equal to the row's time: the row's sums, at-risk and col1..col4;
 *   x between the row before and this row: the sums without this row's
 *     counts, this row's at-risk, the previous row's col1..col4 (the previous
 *     row in data order, also when it was ignored for start_time: the curve's
 *     own value at x, while the sums start at start_time);
 *   x less than one time unit before the stratum's first time: counts 0,
 *     this row's at-risk, values 1, 0, 1, 1;
 *   x further before the first time, or at or before the time of a row
 *     ignored for start_time: counts 0, at-risk 0, values 1, 0, 1, 1 (every
 *     such time, not only the first of them);
 * then, with extend = 1, one entry per look-up time after the stratum's last
 * row: its sums and col1..col4 with at-risk 0; these have no out_time element
 * and are not counted, so out_time runs behind the entries. An equal time is
 * tested first, and a row before this one is one earlier in the stratum (by
 * position), so both hold also for times of 2^53 and more, where the first
 * time less 1 rounds to the first time.
 * n_rows <= 0: stratum_count[0] = 0 and nothing else is written; n_time < 1:
 * no entries, every count 0.
 * Sizes: the caller counts the strata (label changes + 1) for stratum_count;
 * no stratum gets more than n_time entries, so the entry outputs and out_time
 * never receive more than (number of strata) * n_time elements.
 */
void survindex3(int *n_rows, double *curve_time, int *curve_strata, int *n_time,
                double *look_time, void *spare, int *at_risk, int *tally1, int *tally2,
                int *tally3, double *col1, double *col2, double *col3, double *col4,
                int *out_at_risk, int *out_tally1, int *out_tally2, int *out_tally3,
                double *out_col1, double *out_col2, double *out_col3, double *out_col4,
                double *start_time, int *extend, int *stratum_count, double *out_time);
/* ------------------------------------------- distribution bridge, date parsing */

#ifndef R_INTERNALS_H_
struct SEXPREC;
typedef struct SEXPREC *SEXP; /* R's object pointer, as Rinternals.h declares it */
#endif

/*
 * surv_callback: evaluate an R distribution function at a vector of values and
 * copy the density element of its answer. For compiled callers only; it may
 * end the current call through R's error handling (it never returns then).
 *   dist_x       (double*, n_x, in)   the values sent, as an R double vector
 *   dist_density (double*, out)       receives every value of the element
 *                selected from the answer: as many as the answer holds, which
 *                may be more or fewer than n_x. The caller sizes it for the
 *                longest answer it accepts; nothing checks the length.
 *   n_x          (int)                number of values (0 sends numeric(0);
 *                a negative count is refused by R with an error)
 *   dist_fn      (SEXP, in)           an R function, called as dist_fn(values)
 *   env          (SEXP, in)           environment in which that call and
 *                answer[[density]] are evaluated. The element taken is the
 *                one the value bound to the symbol `density` as seen from env
 *                selects (a name such as "d", or an index); the caller binds
 *                it, nothing here sets it.
 * An element that is not numeric (character, list, factor, complex) stops
 * with "density:invalid type\n" before anything is written. Integer and
 * logical elements are converted to doubles, NA to NA_real_. Errors of the
 * R function or of the extraction are R's own. R's protection stack is left
 * as it was found.
 */
void surv_callback(double *dist_x, double *dist_density, int n_x, SEXP dist_fn, SEXP env);

/*
 * char_date: month, day and year of each date string (a .C entry point).
 *   n_dates     (int*, 1, in)            number of strings
 *   field_order (int*, 3, in)            for token positions 1, 2, 3: 1 = year,
 *               2 = month, 3 = day; the order numeric dates follow
 *   date_text   (char**, n_dates, in-out) the strings; their capitals A-Z are
 *               turned into small letters in place. Through .C, R hands the
 *               routine copies: the lower-cased strings show in the list .C
 *               returns, and the caller's own vector is unchanged.
 *   month, day, year (int*, n_dates each, out)
 * A date is three tokens, each a run of digits (its value), a word (minus the
 * month number when it begins with jan, feb, ..., dec, else 0) or nothing (0),
 * with one of " -/," allowed before the second and the third; spaces are
 * skipped around them. A string of 5 to 8 digits only is read as 0d/dd/dd
 * (5), dd/dd/dd (6), or with its four-digit field where field_order puts the
 * year (7 digits: a 0 in front, then as 8). When text is left after the third
 * token, the third value is 0. A month name first gives (month, day, year);
 * a month name second gives (day, month, year); otherwise field_order assigns
 * the three values, and an output it does not name keeps its input value.
 * No ranges are checked and two-digit years stay as written. A digit run
 * whose value exceeds 2147483647 reads as 0. No read goes past a string's
 * terminating NUL.
 */
void char_date(int *n_dates, int *field_order, char **date_text, int *month, int *day,
               int *year);

/*
 * id: read one token of a date (the reader char_date uses).
 *   position     (const char*, in)  where to start, inside a NUL-terminated
 *                string
 *   token_values (int*, 3, out)     element index receives the token's value
 *   index        (int)              0, 1 or 2; above 0 one separator may
 *                stand before the token
 * Returns the position just after the token (the end of the string when
 * nothing was left); a character that is neither a digit nor one of the
 * month names' letters stops a word and is not consumed.
 */
const char *id(const char *position, int *token_values, int index);
/* ------------------------------------------------------- predicted curves */

/*
 * agsurv2: predicted survival curves, with the variance of the cumulative
 * hazard, for n_curve new covariate sets under a Cox model fitted to
 * (start, stop] data (right-censored data: start below every stop). One curve
 * per set, restarting at every stratum: one row per distinct event time per
 * stratum, N rows per curve. Rows of one stratum stand together, the last row
 * of each stratum (including the last) carries the marker 1; within a stratum
 * ascending stop, events before censorings at equal stop; start < stop.
 * The risk set of an event time t is the rows of its stratum with
 * start < t <= stop; r_m = risk_m / new_risk_c; R, E the totals of r over the
 * risk set and over the D event rows at t; a, a2 the sums of (x - z) r over
 * them; f = e / D for the e-th event row (from 0). No case weights.
 *   n_obs     (int*, 1, in)   rows of the fitted data
 *   n_var     (int*, 1, in)   covariates
 *   response  (double*, 3*n_obs, in-out) in: start, stop, event columns; out:
 *             rows 0 .. N-1 of the three columns hold the time, the number at
 *             risk and the number of events of each curve row (the same for
 *             every curve); later rows keep their input values
 *   risk      (double*, n_obs, in)  risk scores exp(linear predictor)
 *   strata    (int*, n_obs, in-out) in: 1 on the last row of each stratum;
 *             out: element 0 the number of strata S, element s (1 .. S) the
 *             number of rows up to the end of stratum s, as far as the n_obs
 *             elements reach: no element at index n_obs or beyond is ever
 *             written. A stratum holds at least one row, so S <= n_obs and
 *             all S counts come back unless S = n_obs (every row its own
 *             stratum, which needs n_obs + 1 places): then the last count,
 *             which is N, is not written; the caller reads it from
 *             curve_type[0] (the R binding counts the rows per stratum from
 *             the data itself). Other elements keep their input values.
 *   surv      (double*, n_curve*N, out) survival; curve c at c*N .. (c+1)*N-1
 *             (size it n_curve*N, or n_curve*n_obs, which always suffices)
 *   varhaz    (double*, n_curve*N, out) variance of the cumulative hazard,
 *             V1 + d' variance d
 *   covar     (double*, n_obs*n_var, in) covariates of the fitted rows
 *   variance  (double*, n_var*n_var, in) coefficient variance, both triangles
 *   curve_type (int*, 2, in-out) in: [0] survival type: 1 Kalbfleisch-Prentice
 *             product (single events: closed form; ties: 35-step bisection;
 *             a time where every row at risk is an event row gives factor 0),
 *             3 exp(-H) with Efron hazard 1/(R - f E), any other exp(-H) with
 *             Breslow hazard 1/R per event row; [1] variance type: 1
 *             Greenwood-type D/((R - E) R) per time (D when every row at risk
 *             is an event row), 2 Breslow-type 1/R^2 per event row, 3
 *             Efron-type 1/(R - f E)^2 per event row, any other no first term;
 *             d gains (a - f a2)/(R - f E)^2 per event row for type 3, a/R^2
 *             otherwise. out: [0] = N
 *   work      (double*, 3*n_var, scratch)
 *   n_curve   (int*, 1, in)   number of new sets; with n_curve < 1 nothing is
 *             written but curve_type[0] = 0 and (n_obs >= 1) strata[0] = 0
 *   new_covar (double*, n_curve*n_var, in) covariate i of set c at i*n_curve + c
 *   new_risk  (double*, n_curve, in) risk score of each set, same scale as risk
 * With n_obs < 1: curve_type[0] = 0, nothing else written.
 */
void agsurv2(int *n_obs, int *n_var, double *response, double *risk, int *strata,
             double *surv, double *varhaz, double *covar, double *variance, int *curve_type,
             double *work, int *n_curve, double *new_covar, double *new_risk);

/*
 * agsurv1: the predicted survival curve, with the variance of its cumulative
 * hazard, of one new subject along a covariate path of n_path intervals
 * (b_j, e_j], each with its covariates, risk score and stratum, under a Cox
 * model fitted to (start, stop] data (order and markers as agsurv2). Interval
 * j gives one row per distinct event time t of its stratum with
 * b_j < t <= e_j; H, V1 and d carry on over the whole path, and the time
 * column runs on the path clock t - b_j + T (T: total length of the earlier
 * intervals). Hazard per event row 1/C with C = R - f E (f = e/D with Efron,
 * 0 with Breslow, r_m = risk_m / path_risk_j); V1 gains 1/C^2 and d gains
 * (a - f a2)/C^2; varhaz = V1 + d' variance d. No case weights.
 *   n_obs, n_var (int*, 1, in)
 *   response  (double*, 3*n_obs, in) start, stop, event columns
 *   risk      (double*, n_obs, in)  risk scores
 *   strata    (int*, n_obs, in)     1 on the last row of each stratum
 *   surv      (double*, n_obs*n_path, out) survival of each row
 *   varhaz    (double*, n_obs*n_path, out) variance of the cumulative hazard
 *   method    (int*, 1, in-out) in: 1 Efron, any other Breslow; out: rows written
 *   covar     (double*, n_obs*n_var, in)
 *   work      (double*, 3*n_var, scratch) segment 1 (n_var) cleared at the start
 *   variance  (double*, n_var*n_var, in) both triangles read
 *   curve_table (double*, 3*n_obs*n_path, out) columns time on the path
 *             clock, number at risk, number of events of each row
 *   n_path    (int*, 1, in)
 *   path_time (double*, 2*n_path, in) columns start b_j and end e_j
 *   path_covar (double*, n_path*n_var, in) covariate i of interval j at i*n_path + j
 *   path_risk (double*, n_path, in) risk score of each interval
 *   path_strata (int*, n_path, in) stratum 1, 2, .. in block order; out of
 *             range: no rows for that interval
 * n_path = 0 or n_obs = 0: no row, method = 0.
 */
void agsurv1(int *n_obs, int *n_var, double *response, double *risk, int *strata,
             double *surv, double *varhaz, int *method, double *covar, double *work,
             double *variance, double *curve_table, int *n_path, double *path_time,
             double *path_covar, double *path_risk, int *path_strata);

#ifdef __cplusplus
}
#endif

#endif /* QUORVAN_H */
