// The penalty bridge as the penalized fits call it: cox_callback with the room
// of every destination stated, so that no answer of the host's penalty
// function is ever copied past a buffer of the fit's state.
#ifndef QUORVAN_PENALTY_BRIDGE_H
#define QUORVAN_PENALTY_BRIDGE_H

#include "../core/host.h"

// Room, in elements, of the destinations of one penalty call. The coefficient
// vector always holds the n_pen values that are sent, and pen_value one value.
struct PenaltyRoom {
    int first;   // pen_first
    int second;  // pen_second
    int flag;    // pen_flag
};

// Sizes of the penalty buffers of a penalized fit state, for n_frail frailty
// terms, n_var dense terms, the penalties present (pen_type: 1 frailty, 2
// dense, 3 both) and the form of the dense second derivatives (pen_full 0:
// n_var diagonal values, otherwise an n_var x n_var matrix):
//   first  max(n_frail, n_var)
//   second max(n_frail, n_var), or max(n_frail, n_var^2) when pen_full != 0
//   flag   n_var when a dense penalty exists (pen_type 2 or 3), else 2; never
//          less than 1, because the frailty penalty's flag is read from the
//          first element even when n_var is 0
// The state allocates these sizes and passes them as the room of both calls.
PenaltyRoom penalty_buffer_sizes(int n_frail, int n_var, int pen_type, int pen_full);

// cox_callback (see quorvan.h) with explicit room. An answer's "coef",
// "first", "second" or "penalty" holding more values than n_pen, room.first,
// room.second or 1 ends the call through Rf_error with
// "<element>: <count> values, room for <room>\n", before anything of that
// element is copied; a longer "flag" is copied as far as room.flag reaches.
// A negative n_pen or room counts as 0.
void cox_callback_sized(int which, double *coef, double *pen_first, double *pen_second,
                        double *pen_value, int *pen_flag, int n_pen, SEXP pen_fn, SEXP env,
                        PenaltyRoom room);

#endif
