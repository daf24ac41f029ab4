// Cox fit of right-censored data by Newton-Raphson, with an extra term
// n_obs * multiplier * term_value in every risk-set denominator of the score
// and information. The log-likelihood uses the plain denominator.
//
// Data are grouped by stratum and sorted by ascending time within a stratum, so
// the risk set of a tied group is the tail of its stratum: one backward sweep
// per pass adds every observation once, into the risk set or, for an event of
// a group with two or more events, into the group's event sums, which join
// the risk set once the group has been evaluated. The covariates are read
// row_block rows at a time into padded rows, which join those sums a block
// at a time (PendingRows); the first pass centres the columns as it reads
// them. Each tied group updates the score and information once, from a few
// scalars summed over its events four at a time (tied_group_sums), without
// divisions per entry; its log-likelihood term takes one log per eight
// events and the term sum one term per event. Every pass adds to its score
// the events' sum of w x, which does not depend on the coefficients and is
// taken in the first pass. Every denominator is the one the event-by-event
// walk forms; the other sums differ from that walk's in order only.
#include "quorvan.h"
#include "../core/covariates.h"
#include "../core/host.h"
#include "../core/newton_raphson.h"
#include "../core/risk_sums.h"

#include <cmath>
#include <cstddef>

using namespace quorvan;

namespace {

// What a pass reads of each row, one byte: whether its weight is not 0,
// whether it is an event, whether it is an event kept apart until its whole
// tied group is in (the events of positive weight of a group with two or
// more), whether it is the first (lowest-index) row of a tied group with
// events, and whether a stratum ends at it (as the walk goes down, a new
// stratum begins there).
enum RowKind : unsigned char {
    positive_weight = 1,
    event_row = 2,
    kept_apart = 4,
    group_first = 8,
    stratum_end = 16
};

// Tied groups, found once for all passes: at the first (lowest-index)
// observation k of each group, count[k] = its number of events and
// mean_weight[k] = their mean case weight (written only when count[k] > 0);
// count is 0 at every other observation. A row of weight 0 is no event of
// its group. kind[k] takes the row's RowKind bits.
void find_tied_groups(int n_obs, const double *time, const int *event, const double *weights,
                      const int *strata, double *count, double *mean_weight,
                      unsigned char *kind) {
    int events = 0;
    double weight_sum = 0;
    for (int k = n_obs - 1; k >= 0; --k) {
        // Every event of positive weight is marked kept apart first; a
        // group's lone event loses the mark when the group is complete.
        const bool positive = weights[k] != 0;
        const int e = positive && event[k] == 1;
        kind[k] = static_cast<unsigned char>((positive ? positive_weight : 0) |
                                             (event[k] == 1 ? event_row : 0) |
                                             (e ? kept_apart : 0) |
                                             (strata[k] == 1 || k == n_obs - 1 ? stratum_end : 0));
        events += e;
        weight_sum += e ? weights[k] : 0.0;
        if (k > 0 && strata[k - 1] != 1 && time[k] == time[k - 1]) {
            count[k] = 0;
            continue;
        }
        count[k] = events;
        if (events > 0) {
            mean_weight[k] = weight_sum / events;
            kind[k] |= group_first;
        }
        if (events == 1) {
            int j = k;
            while (!(kind[j] & kept_apart)) ++j;
            kind[j] &= static_cast<unsigned char>(~kept_apart);
        }
        events = 0;
        weight_sum = 0;
    }
}

// The data and sums of one pass.
struct CoxPass {
    int n_obs;
    const double *time;
    const double *term_value;
    const int *event;
    const double *const *x;  // covariates, x[i][k], centred once the first pass is over
    double *rows;            // scratch: the padded rows of the current block
    const double *offset;
    const double *weights;
    const int *strata;
    const double *tie_count;
    const double *tie_weight;
    const unsigned char *kind;  // RowKind bits
    double tie_method;       // m
    double term_scale;       // n_obs * multiplier
    double *term_sum;        // out: T of the pass
    double *scaled;          // scratch of the row blocks
    double *block_eta;       // scratch: eta and risk of row_block rows
    double *block_risk;
    const double **block_columns;  // scratch: the columns from the block's first row
    RiskSetSums sums;
    double *score;
    double **imat;
    // The first pass centres the columns on centre as it reads them
    // (*centring is then true) and sums w x over the events of the centred
    // rows into event_score (padded), which every pass adds to its score:
    // that sum does not depend on the coefficients.
    double *const *columns;  // x, to be written
    const double *centre;
    bool *centring;
    double *event_score;

    // Log-likelihood at b; score and information are added to score and imat.
    // A row of weight 0 adds nothing to any sum. The risk total R and the
    // events' risk E are summed row by row as the walk goes; the covariate
    // sums and cross products take the rows a block at a time, and those of
    // a group's events are kept apart from the risk set's until the group
    // has been evaluated.
    double operator()(const double *b) const {
        const int p = sums.n_var;
        const std::ptrdiff_t v = padded_length(p);
        PendingRows joining(p, scaled, sums.sum, sums.cross);
        PendingRows group_events(p, scaled, sums.event_sum, sums.event_cross);
        double loglik = 0, terms = 0;
        double risk_total = 0, event_risk = 0;
        const bool first_pass = *centring;
        sums.clear_information();

        for (int last = n_obs - 1; last >= 0; last -= row_block) {
            // The next rows down, read column by column, with their risks.
            const int first = last >= row_block ? last - row_block + 1 : 0;
            joining.flush();  // the rows they hold are about to be overwritten
            group_events.flush();
            if (first_pass)
                load_centred_rows(columns, first, last - first + 1, p, centre, rows);
            else
                load_rows(x, first, last - first + 1, p, rows);
            block_risks(b, first, last);
            for (int j = last - first; j >= 0; --j) {
                const int k = first + j;
                const double *xk = rows + j * v;
                const unsigned row = kind[k];
                if (row & stratum_end) {  // a new stratum begins
                    risk_total = 0;
                    event_risk = 0;
                    joining.drop();
                    group_events.drop();
                    sums.clear_risk_set();
                    sums.clear_events();
                }

                if (row & positive_weight) {
                    const double eta = block_eta[j];
                    const double risk = block_risk[j];
                    const bool is_event = row & event_row;
                    risk_total += risk;
                    event_risk += (is_event ? 1.0 : 0.0) * risk;
                    loglik += is_event ? eta * weights[k] : 0.0;
                    if (first_pass && is_event)
                        add_scaled(static_cast<int>(v), xk, weights[k], event_score);
                    if (row & kept_apart)
                        group_events.add(xk, risk);
                    else
                        joining.add(xk, risk);
                }

                // k is the first of a tied group with events: the whole group is in.
                if (row & group_first) {
                    joining.flush();
                    group_events.flush();
                    add_tied_events(k, risk_total, event_risk, loglik, terms);
                    event_risk = 0;
                }
            }
        }
        sums.store_information(imat);
        *centring = false;
        for (int i = 0; i < p; ++i) score[i] += event_score[i];
        *term_sum = terms;
        return loglik;
    }

    // The linear predictors and risks of rows first .. last, into block_eta
    // and block_risk (at k - first): linear_predictors over the block's part
    // of the columns, which load_rows has just read, and risks. A row of
    // weight 0 gets risk 0.
    void block_risks(const double *b, int first, int last) const {
        for (int i = 0; i < sums.n_var; ++i) block_columns[i] = x[i] + first;
        linear_predictors(block_columns, last - first + 1, sums.n_var, b, offset + first,
                          block_eta);
        risks(last - first + 1, block_eta, weights + first, block_risk);
    }

    // The term value of the group that starts at k: that of its first row of
    // weight other than 0.
    double group_term(int k) const {
        while (weights[k] == 0 && strata[k] != 1 && time[k + 1] == time[k]) ++k;
        return term_value[k];
    }

    // The d events of the tied group that starts at k, the e-th seeing the
    // risk set less the fraction f = (e * m) / d of the group's event risk;
    // the score and information use the denominator augmented by the term.
    // The log-likelihood takes the group's logs together, the term sum one
    // term per event; the score and information one update per group, from
    // the group's moments.
    void add_tied_events(int k, double risk_total, double event_risk, double &loglik,
                         double &terms) const {
        const double d = tie_count[k];
        const double wbar = tie_weight[k];
        const double v = group_term(k);
        if (d == 1) {
            const double f = (0 * tie_method) / d;
            const double denom = risk_total - f * event_risk;
            const double denom_aug = term_scale * v + denom;
            terms += v / denom_aug;
            loglik -= std::log(denom) * wbar;
            sums.add_single_event(wbar, denom_aug, score);
            return;
        }
        const TiedGroupSums group =
            tied_group_sums(static_cast<int>(d), tie_method, risk_total, event_risk,
                            term_scale * v, wbar, v);
        terms += group.terms;
        loglik -= group.log_sum * wbar;
        const GroupMoments &moments = group.moments;
        sums.add_group_information(moments);
        sums.subtract_group_score(moments, score);
        sums.merge_events();
    }
};

}  // namespace

extern "C" void coxfitQV(int *max_iter, int *n_obs, int *n_var, double *time,
                         double *term_value, double *multiplier, int *event, double *covar,
                         double *offset, double *weights, int *strata, double *means,
                         double *beta, double *score, double *variance, double *loglik,
                         int *flag, double *work, double *eps, double *chol_tol,
                         double *score_test) {
    const int n = *n_obs;
    const int p = *n_var;
    if (n < 1 || p < 0) return;  // outside the contract: touch nothing
    const double tie_method = *score_test;
    const double mu = *multiplier;

    // Scratch segments of work. The first two blocks of n_var^2 are left
    // unused: the cross products are kept packed in transient memory.
    const std::ptrdiff_t p2 = static_cast<std::ptrdiff_t>(p) * p;
    double *risk_sum = work + 2 * p2;  // after the first pass: the first step
    double *trial = risk_sum + p;
    double *event_sum = trial + p;
    double *tie_count = event_sum + p;
    double *tie_weight = tie_count + n;

    double **x = dmatrix(covar, n, p);
    double **imat = dmatrix(variance, p, p);

    unsigned char *kind = reinterpret_cast<unsigned char *>(S_alloc(n, 1));
    find_tied_groups(n, time, event, weights, strata, tie_count, tie_weight, kind);
    column_means(covar, n, p, means);  // the first pass centres the columns on them
    bool centring = true;
    strata[n - 1] = 1;

    // Offsets far from 0 are shifted stratum by stratum, which leaves the
    // partial likelihood unchanged; not with the multiplier term, whose
    // denominators n * multiplier * term_value + D would change.
    const double *offsets = mu == 0 ? shifted_offsets(offset, n, strata, weights) : offset;
    const int v = padded_length(p);
    const CoxPass pass{n,          time,   term_value, event,      x,
                       reinterpret_cast<double *>(S_alloc(static_cast<long>(row_block) * v + 1,
                                                          sizeof(double))),
                       offsets,    weights, strata,    tie_count,  tie_weight,
                       kind,       tie_method, n * mu,  multiplier,
                       reinterpret_cast<double *>(
                           S_alloc(static_cast<long>(block_rows) * v + 1, sizeof(double))),
                       reinterpret_cast<double *>(S_alloc(row_block, sizeof(double))),
                       reinterpret_cast<double *>(S_alloc(row_block, sizeof(double))),
                       reinterpret_cast<const double **>(S_alloc(p + 1, sizeof(double *))),
                       risk_set_sums(p, risk_sum, event_sum),
                       score,      imat,   x,          means,      &centring,
                       reinterpret_cast<double *>(S_alloc(v + 1, sizeof(double)))};
    const NewtonRaphson nr{p,      beta, trial,    risk_sum,   score, variance, imat,
                           loglik, flag, max_iter, score_test, *eps,  *chol_tol, false};
    newton_raphson(nr, pass);
}
