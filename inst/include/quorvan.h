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
 *             element, or 0) is dropped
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

/* ------------------------------------------------ counting-process Cox fits */

/*
 * agfit3: Cox fit of counting-process (start, stop] data by Newton-Raphson
 * from two index orders, with strata, case weights, offsets and Breslow or
 * Efron ties. An observation is at risk at t when start < t <= stop. Risk-set
 * sums are updated incrementally: a pass costs O(n_obs * n_var^2).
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
 * the last observation of each stratum. The risk set is rebuilt at every event
 * time (a pass costs up to n_obs * event times * n_var^2). Arguments as agfit3
 * but for:
 *   strata (int*, n_obs, in)   in place of spare, strata_end and both orders
 *   iwork  (int*, n_obs, scratch) last at-risk position of each event time,
 *          written by the first pass and read by later ones; work has the
 *          length of agfit3's.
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
 *   covar      (double*, n_obs*n_var, in) used as passed, not centred
 *   strata     (int*, n_obs, in)          1 on the last observation of a stratum
 *   means      (double*, n_var, out)      column means (reported only)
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
 */
void agfit_null(int *n_obs, int *method, double *start, double *stop, int *event,
                double *offset, double *weights, int *strata, double *loglik);

/* --------------------------------------------------- residuals and details */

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
 */
void agmart(int *n_obs, int *method, double *start, double *stop, int *event, double *risk,
            double *weights, int *strata, double *resid);

/*
 * agmart2: the residuals of agmart from two index orders, in time linear in
 * n_obs plus, for each observation, the event times inside its interval.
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
 */
void coxdetail(int *n_obs, int *n_var, int *n_event_times, double *response, double *covar,
               int *strata, double *risk, double *weights, double *time_means,
               double *time_score, double *time_info, double *work);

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
