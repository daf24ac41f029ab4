// The penalty bridge, through real R penalty functions: what is sent, which R
// variable receives the answer, what is copied where, the exact messages of
// the type tests, the refusal of answers longer than their buffers, and R's
// protection stack left as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coxfit/penalty_bridge.h"
#include "embedded_r.h"
#include "quorvan.h"

namespace {

constexpr double kCanary = -4242.5;  // after (and in) every double buffer
constexpr int kFlagCanary = -777;
constexpr int kPad = 4;  // canary elements after each buffer

// The four buffers of one call, each followed by kPad canaries. pen_value is
// element 0 of `value`.
struct Buffers {
    std::vector<double> coef, first, second, value;
    std::vector<int> flag;
    int coef_room, first_room, second_room, flag_room;

    Buffers(int n_coef, int n_first, int n_second, int n_flag)
        : coef(n_coef + kPad, kCanary), first(n_first + kPad, kCanary),
          second(n_second + kPad, kCanary), value(1 + kPad, kCanary),
          flag(n_flag + kPad, kFlagCanary), coef_room(n_coef), first_room(n_first),
          second_room(n_second), flag_room(n_flag) {}

    // The canaries after each buffer are untouched.
    ::testing::AssertionResult canaries_intact() const {
        auto doubles = [](const std::vector<double> &v, int room, const char *what)
            -> ::testing::AssertionResult {
            for (std::size_t i = room; i < v.size(); ++i)
                if (v[i] != kCanary)
                    return ::testing::AssertionFailure() << what << "[" << i << "] overwritten";
            return ::testing::AssertionSuccess();
        };
        for (auto r : {doubles(coef, coef_room, "coef"), doubles(first, first_room, "first"),
                       doubles(second, second_room, "second"), doubles(value, 1, "value")})
            if (!r) return r;
        for (std::size_t i = flag_room; i < flag.size(); ++i)
            if (flag[i] != kFlagCanary)
                return ::testing::AssertionFailure() << "flag[" << i << "] overwritten";
        return ::testing::AssertionSuccess();
    }
};

// One call of the bridge as plain data, for the C trampoline below: a call
// that ends in an R error jumps over the trampoline, which holds nothing.
struct Call {
    int which;
    Buffers *buffers;
    int n_pen;
    SEXP fn, env;
    bool sized;
    PenaltyRoom room;
    int depth_before, depth_after;  // R's protection stack around a normal return
};

extern "C" SEXP run_bridge(void *data) {
    Call *c = static_cast<Call *>(data);
    Buffers *b = c->buffers;
    c->depth_before = protect_depth();
    if (c->sized)
        cox_callback_sized(c->which, b->coef.data(), b->first.data(), b->second.data(),
                           b->value.data(), b->flag.data(), c->n_pen, c->fn, c->env, c->room);
    else
        cox_callback(c->which, b->coef.data(), b->first.data(), b->second.data(),
                     b->value.data(), b->flag.data(), c->n_pen, c->fn, c->env);
    c->depth_after = protect_depth();
    return R_NilValue;
}


// Defines `qv_pen` in R from its source, a fresh environment `qv_env`, and
// clears both R variables the bridge may set.
void define_penalty(const std::string &source) {
    std::string error;
    ASSERT_TRUE(eval_r("qv_pen <- " + source, &error)) << error;
    ASSERT_TRUE(eval_r("qv_env <- new.env(parent = globalenv())\n"
                       "suppressWarnings(rm(list = c('coxlist1', 'coxlist2'), envir = globalenv()))",
                       &error))
        << error;
}

// Runs the bridge on qv_pen in qv_env. Returns "" on a normal return or the
// message of the R error that ended the call. After a normal return the
// protection stack must be as it was before the call (after an error R resets
// it itself).
std::string call_bridge(int which, Buffers &b, int n_pen, const PenaltyRoom *room = nullptr) {
    Call c{which, &b, n_pen, r_global("qv_pen"), r_global("qv_env"), room != nullptr,
           room ? *room : PenaltyRoom{0, 0, 0}, 0, 0};
    const std::string message = catch_r_error(run_bridge, &c);
    if (message.empty()) {
        EXPECT_EQ(c.depth_after, c.depth_before) << "protection stack changed";
    }
    return message;
}

bool r_true(const std::string &condition, std::string *error) {
    return eval_r("stopifnot(isTRUE(" + condition + "))", error);
}

#define EXPECT_R(condition)                                       \
    do {                                                          \
        std::string r_error_;                                     \
        EXPECT_TRUE(r_true(condition, &r_error_)) << (condition) << ": " << r_error_; \
    } while (0)

// A well-formed answer of a 3-coefficient penalty that also records what it
// was sent.
const char *kThreeTerms =
    "function(x) { qv_seen <<- x\n"
    "  qv_last <<- list(coef = x * 2, first = c(0.5, -1.25, 3), second = c(4, 5, 6),\n"
    "                   flag = c(0L, 1L, 0L), penalty = -2.5)\n"
    "  qv_last }";

TEST(PenaltyBridge, SendsTheCoefficientsAndCopiesEachElement) {
    define_penalty(kThreeTerms);
    Buffers b(3, 3, 3, 3);
    b.coef[0] = 1.5;
    b.coef[1] = -2;
    b.coef[2] = 0.25;
    EXPECT_EQ(call_bridge(2, b, 3), "");
    EXPECT_R("identical(qv_seen, c(1.5, -2, 0.25))");
    EXPECT_EQ(std::vector<double>(b.coef.begin(), b.coef.begin() + 3),
              (std::vector<double>{3, -4, 0.5}));
    EXPECT_EQ(std::vector<double>(b.first.begin(), b.first.begin() + 3),
              (std::vector<double>{0.5, -1.25, 3}));
    EXPECT_EQ(std::vector<double>(b.second.begin(), b.second.begin() + 3),
              (std::vector<double>{4, 5, 6}));
    EXPECT_EQ(std::vector<int>(b.flag.begin(), b.flag.begin() + 3), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(b.value[0], -2.5);
    EXPECT_TRUE(b.canaries_intact());
    // The whole answer, the very object, for the host code.
    EXPECT_R("identical(get('coxlist2', envir = qv_env), qv_last)");
}

TEST(PenaltyBridge, ElementsAreFoundByNameInAnyOrderAmongOthers) {
    define_penalty(
        "function(x) list(extra = 'kept', penalty = 7, flag = 1L, second = 8, note = NULL,\n"
        "                 first = 9, coef = 10)");
    Buffers b(1, 1, 1, 1);
    EXPECT_EQ(call_bridge(1, b, 1), "");
    EXPECT_EQ(b.coef[0], 10);
    EXPECT_EQ(b.first[0], 9);
    EXPECT_EQ(b.second[0], 8);
    EXPECT_EQ(b.flag[0], 1);
    EXPECT_EQ(b.value[0], 7);
    EXPECT_R("identical(get('coxlist1', envir = qv_env)$extra, 'kept')");
}

TEST(PenaltyBridge, WhichSelectsTheVariable) {
    struct Case { int which; const char *set, *unset; };
    for (const Case c : {Case{1, "coxlist1", "coxlist2"}, Case{2, "coxlist2", "coxlist1"},
                         Case{3, "coxlist2", "coxlist1"}, Case{0, "coxlist2", "coxlist1"},
                         Case{-1, "coxlist2", "coxlist1"}}) {
        define_penalty(kThreeTerms);
        Buffers b(3, 3, 3, 3);
        std::fill(b.coef.begin(), b.coef.begin() + 3, 1.0);
        EXPECT_EQ(call_bridge(c.which, b, 3), "") << "which " << c.which;
        EXPECT_R(std::string("identical(get('") + c.set + "', envir = qv_env), qv_last)");
        EXPECT_R(std::string("!exists('") + c.unset + "', envir = qv_env)");
    }
    // A binding visible from env is the one assigned (R's setVar).
    define_penalty(kThreeTerms);
    ASSERT_TRUE(eval_r("assign('coxlist1', 'old', envir = qv_env)"));
    Buffers b(3, 3, 3, 3);
    EXPECT_EQ(call_bridge(1, b, 3), "");
    EXPECT_R("identical(qv_env$coxlist1, qv_last) && !exists('coxlist1', envir = globalenv())");
}

// Each element of the wrong type (or missing) stops the call with its own
// message, after the earlier elements were copied and the variable set; the
// failing element and the later ones are not touched.
TEST(PenaltyBridge, AWrongTypeStopsWithTheElementsMessage) {
    struct Case {
        int failing;  // 0 coef, 1 first, 2 second, 3 flag, 4 penalty
        const char *bad;  // R expression for the failing element; "" leaves it out
        const char *message;
    };
    const char *names[] = {"coef", "first", "second", "flag", "penalty"};
    const char *good[] = {"c(11, 12)", "c(21, 22)", "c(31, 32)", "c(1L, 0L)", "41"};
    const Case cases[] = {
        {0, "'a'", "coef:invalid type\n"},
        {0, "factor(c('u', 'v'))", "coef:invalid type\n"},
        {0, "", "coef:invalid type\n"},
        {1, "list(1, 2)", "first: invalid type\n"},
        {1, "", "first: invalid type\n"},
        {2, "'x'", "second: invalid type\n"},
        {2, "c(1i, 2i)", "second: invalid type\n"},
        {3, "c(1, 0)", "flag:invalid type\n"},
        {3, "factor(c('a', 'b'))", "flag:invalid type\n"},
        {3, "", "flag:invalid type\n"},
        {4, "'text'", "penalty: invalid type\n"},
        {4, "NULL", "penalty: invalid type\n"},
        {4, "", "penalty: invalid type\n"},
    };
    for (const Case &c : cases) {
        std::string list = "list(";
        for (int e = 0; e < 5; ++e) {
            if (e == c.failing && c.bad[0] == '\0') continue;
            if (list.size() > 5) list += ", ";
            list += std::string(names[e]) + " = " + (e == c.failing ? c.bad : good[e]);
        }
        list += ")";
        define_penalty("function(x) { qv_last <<- " + list + "; qv_last }");
        Buffers b(2, 2, 2, 2);
        b.coef[0] = 1;
        b.coef[1] = 2;
        EXPECT_EQ(call_bridge(3, b, 2), c.message) << list;
        EXPECT_R("identical(get('coxlist2', envir = qv_env), qv_last)");
        const std::vector<double> coef(b.coef.begin(), b.coef.begin() + 2);
        const std::vector<double> first(b.first.begin(), b.first.begin() + 2);
        const std::vector<double> second(b.second.begin(), b.second.begin() + 2);
        const std::vector<int> flag(b.flag.begin(), b.flag.begin() + 2);
        using D = std::vector<double>;
        using I = std::vector<int>;
        const D untouched = {kCanary, kCanary};
        const D want_coef = c.failing > 0 ? D{11, 12} : D{1, 2};
        const D want_first = c.failing > 1 ? D{21, 22} : untouched;
        const D want_second = c.failing > 2 ? D{31, 32} : untouched;
        const I want_flag = c.failing > 3 ? I{1, 0} : I{kFlagCanary, kFlagCanary};
        EXPECT_EQ(coef, want_coef) << list;
        EXPECT_EQ(first, want_first) << list;
        EXPECT_EQ(second, want_second) << list;
        EXPECT_EQ(flag, want_flag) << list;
        EXPECT_EQ(b.value[0], kCanary) << list;
        EXPECT_TRUE(b.canaries_intact()) << list;
    }
}

TEST(PenaltyBridge, LogicalFlagsArriveAsIntegers) {
    define_penalty(
        "function(x) list(coef = x, first = x, second = x, flag = c(TRUE, FALSE, NA),"
        " penalty = 0)");
    Buffers b(3, 3, 3, 3);
    std::fill(b.coef.begin(), b.coef.begin() + 3, 0.0);
    EXPECT_EQ(call_bridge(1, b, 3), "");
    EXPECT_EQ(std::vector<int>(b.flag.begin(), b.flag.begin() + 3),
              (std::vector<int>{1, 0, NA_INTEGER}));
    EXPECT_TRUE(b.canaries_intact());
}

// Integer and logical vectors pass the numeric test; their values are
// converted to doubles, NA to R's NA_real_.
TEST(PenaltyBridge, IntegerAndLogicalNumbersAreConvertedToDoubles) {
    define_penalty(
        "function(x) list(coef = c(3L, -7L, NA), first = c(TRUE, FALSE, NA),"
        " second = 2147483647L, flag = 0L, penalty = TRUE)");
    Buffers b(3, 3, 3, 1);
    EXPECT_EQ(call_bridge(2, b, 3), "");
    EXPECT_EQ(b.coef[0], 3.0);
    EXPECT_EQ(b.coef[1], -7.0);
    EXPECT_TRUE(R_IsNA(b.coef[2]));
    EXPECT_EQ(b.first[0], 1.0);
    EXPECT_EQ(b.first[1], 0.0);
    EXPECT_TRUE(R_IsNA(b.first[2]));
    EXPECT_EQ(b.second[0], 2147483647.0);
    EXPECT_EQ(b.second[1], kCanary);
    EXPECT_EQ(b.value[0], 1.0);
    EXPECT_TRUE(b.canaries_intact());

    define_penalty("function(x) list(coef = x, first = 1, second = 1, flag = 1L, penalty = -5L)");
    Buffers c(1, 1, 1, 1);
    c.coef[0] = 0.5;
    EXPECT_EQ(call_bridge(2, c, 1), "");
    EXPECT_EQ(c.value[0], -5.0);
}

// Shorter elements replace only the leading values.
TEST(PenaltyBridge, ShortElementsReplaceOnlyLeadingValues) {
    define_penalty(
        "function(x) list(coef = c(9, 8), first = 1, second = numeric(0), flag = logical(0),"
        " penalty = numeric(0))");
    Buffers b(4, 4, 4, 4);
    for (int i = 0; i < 4; ++i) b.coef[i] = i + 0.5;
    EXPECT_EQ(call_bridge(2, b, 4), "");
    EXPECT_EQ(std::vector<double>(b.coef.begin(), b.coef.begin() + 4),
              (std::vector<double>{9, 8, 2.5, 3.5}));
    EXPECT_EQ(b.first[0], 1);
    EXPECT_EQ(b.first[1], kCanary);
    EXPECT_EQ(b.second[0], kCanary);
    EXPECT_EQ(b.flag[0], kFlagCanary);
    EXPECT_EQ(b.value[0], kCanary);
    EXPECT_TRUE(b.canaries_intact());
}

TEST(PenaltyBridge, NoCoefficientsSendsAnEmptyDoubleVector) {
    define_penalty(
        "function(x) { qv_seen <<- x\n"
        "  list(coef = numeric(0), first = numeric(0), second = numeric(0), flag = TRUE,"
        " penalty = 1.25) }");
    for (int n_pen : {0, -3}) {
        ASSERT_TRUE(eval_r("qv_seen <- NULL"));
        Buffers b(0, 0, 0, 1);
        EXPECT_EQ(call_bridge(1, b, n_pen), "") << n_pen;
        EXPECT_R("identical(qv_seen, numeric(0))");
        EXPECT_EQ(b.flag[0], 1);
        EXPECT_EQ(b.value[0], 1.25);
        EXPECT_TRUE(b.canaries_intact());
    }
}

// A numeric element longer than its buffer is refused before any of its
// values is copied; the earlier elements are already in place.
TEST(PenaltyBridge, OverLongNumbersAreRefused) {
    struct Case {
        const char *answer;
        const char *message;
        int copied;  // elements copied before the refusal
    };
    const Case cases[] = {
        {"list(coef = c(1, 2, 3, 4), first = 0, second = 0, flag = 0L, penalty = 0)",
         "coef: 4 values, room for 3\n", 0},
        {"list(coef = 1:3, first = c(1, 2, 3, 4, 5), second = 0, flag = 0L, penalty = 0)",
         "first: 5 values, room for 3\n", 1},
        {"list(coef = 1:3, first = 1:3, second = 1:9, flag = 0L, penalty = 0)",
         "second: 9 values, room for 3\n", 2},
        {"list(coef = 1:3, first = 1:3, second = 1:3, flag = 0L, penalty = c(1, 2))",
         "penalty: 2 values, room for 1\n", 4},
    };
    for (const Case &c : cases) {
        define_penalty(std::string("function(x) ") + c.answer);
        Buffers b(3, 3, 3, 3);
        std::fill(b.coef.begin(), b.coef.begin() + 3, -1.0);
        EXPECT_EQ(call_bridge(2, b, 3), c.message) << c.answer;
        EXPECT_TRUE(b.canaries_intact()) << c.answer;
        EXPECT_EQ(b.coef[0], c.copied > 0 ? 1.0 : -1.0) << c.answer;
        EXPECT_EQ(b.first[0], c.copied > 1 ? 1.0 : kCanary) << c.answer;
        EXPECT_EQ(b.second[0], c.copied > 2 ? 1.0 : kCanary) << c.answer;
        EXPECT_EQ(b.flag[0], c.copied > 3 ? 0 : kFlagCanary) << c.answer;
        EXPECT_EQ(b.value[0], kCanary) << c.answer;
        EXPECT_R("exists('coxlist2', envir = qv_env)");
    }
}

// The exported routine takes at most n_pen flags (one when n_pen is 0); the
// sized variant as many as its room. Later values are not read.
TEST(PenaltyBridge, LongerFlagsAreCopiedAsFarAsTheyFit) {
    define_penalty(
        "function(x) list(coef = x, first = x, second = x, flag = c(1L, 0L, 1L, 1L, 1L),"
        " penalty = 0)");
    Buffers b(2, 2, 2, 2);
    b.coef[0] = b.coef[1] = 0;
    EXPECT_EQ(call_bridge(1, b, 2), "");
    EXPECT_EQ(std::vector<int>(b.flag.begin(), b.flag.begin() + 2), (std::vector<int>{1, 0}));
    EXPECT_TRUE(b.canaries_intact());

    Buffers none(0, 0, 0, 1);
    EXPECT_EQ(call_bridge(1, none, 0), "");
    EXPECT_EQ(none.flag[0], 1);
    EXPECT_TRUE(none.canaries_intact());

    // A frailty penalty of 4 terms in a state with no dense terms: one flag.
    const PenaltyRoom room = penalty_buffer_sizes(4, 0, 3, 0);
    Buffers frail(4, room.first, room.second, room.flag);
    std::fill(frail.coef.begin(), frail.coef.begin() + 4, 0.0);
    define_penalty(
        "function(x) list(coef = x, first = x + 1, second = x + 2, flag = c(TRUE, FALSE, TRUE, TRUE),"
        " penalty = 3)");
    EXPECT_EQ(call_bridge(1, frail, 4, &room), "");
    EXPECT_EQ(frail.flag[0], 1);
    EXPECT_EQ(frail.second[3], 2.0);
    EXPECT_TRUE(frail.canaries_intact());
}

// The sized variant as the penalized fits use it: a full dense penalty's
// n_var x n_var second derivatives fit a state made with pen_full, and one
// value more is refused; a diagonal state refuses the matrix.
TEST(PenaltyBridge, SizedVariantTakesTheStatesRoom) {
    define_penalty(
        "function(x) list(coef = x, first = -x, second = as.vector(outer(1:3, 1:3) + 0.5),"
        " flag = c(0L, 0L, 1L), penalty = sum(x))");
    const PenaltyRoom full = penalty_buffer_sizes(2, 3, 3, 1);
    Buffers b(3, full.first, full.second, full.flag);
    b.coef[0] = 1;
    b.coef[1] = 2;
    b.coef[2] = 4;
    EXPECT_EQ(call_bridge(2, b, 3, &full), "");
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            EXPECT_EQ(b.second[c * 3 + r], (r + 1) * (c + 1) + 0.5) << r << "," << c;
    EXPECT_EQ(b.first[2], -4.0);
    EXPECT_EQ(b.value[0], 7.0);
    EXPECT_EQ(b.flag[2], 1);
    EXPECT_TRUE(b.canaries_intact());

    const PenaltyRoom diagonal = penalty_buffer_sizes(2, 3, 3, 0);
    Buffers d(3, diagonal.first, diagonal.second, diagonal.flag);
    std::fill(d.coef.begin(), d.coef.begin() + 3, 1.0);
    EXPECT_EQ(call_bridge(2, d, 3, &diagonal), "second: 9 values, room for 3\n");
    EXPECT_TRUE(d.canaries_intact());

    define_penalty("function(x) list(coef = x, first = x, second = 1:10, flag = 0L, penalty = 0)");
    Buffers over(3, full.first, full.second, full.flag);
    std::fill(over.coef.begin(), over.coef.begin() + 3, 1.0);
    EXPECT_EQ(call_bridge(2, over, 3, &full), "second: 10 values, room for 9\n");
    EXPECT_EQ(over.second[0], kCanary);
    EXPECT_TRUE(over.canaries_intact());
}

TEST(PenaltyBridge, BufferSizesOfTheFitStates) {
    struct Case { int n_frail, n_var, pen_type, pen_full, first, second, flag; };
    for (const Case c : {Case{5, 0, 1, 0, 5, 5, 2}, Case{5, 0, 3, 0, 5, 5, 1},
                         Case{0, 3, 2, 0, 3, 3, 3}, Case{2, 3, 2, 1, 3, 9, 3},
                         Case{10, 3, 3, 1, 10, 10, 3}, Case{4, 2, 1, 0, 4, 4, 2},
                         Case{0, 0, 2, 0, 0, 0, 1}, Case{3, 4, 0, 1, 4, 16, 2},
                         Case{3, 4, 7, 0, 4, 4, 2}}) {
        const PenaltyRoom r = penalty_buffer_sizes(c.n_frail, c.n_var, c.pen_type, c.pen_full);
        EXPECT_EQ(r.first, c.first) << c.n_frail << " " << c.n_var << " " << c.pen_type;
        EXPECT_EQ(r.second, c.second) << c.n_frail << " " << c.n_var << " " << c.pen_full;
        EXPECT_EQ(r.flag, c.flag) << c.n_frail << " " << c.n_var << " " << c.pen_type;
    }
}

// `[[` is evaluated in env: a method visible only there is used.
TEST(PenaltyBridge, ElementsAreExtractedInTheGivenEnvironment) {
    define_penalty(
        "function(x) structure(list(coef = x, first = 1, second = 2, flag = 0L, penalty = 3),"
        " class = 'qv_local')");
    ASSERT_TRUE(eval_r("assign('[[.qv_local', function(x, i) if (i == 'first') 99 else"
                       " unclass(x)[[i]], envir = qv_env)"));
    Buffers b(1, 1, 1, 1);
    b.coef[0] = 0.5;
    EXPECT_EQ(call_bridge(2, b, 1), "");
    EXPECT_EQ(b.first[0], 99.0);
    EXPECT_EQ(b.second[0], 2.0);
}

// The host function's own error ends the call with its message, before the
// variable is set or anything copied.
TEST(PenaltyBridge, ErrorsOfThePenaltyFunctionAreR) {
    define_penalty("function(x) stop('no penalty here')");
    Buffers b(2, 2, 2, 2);
    b.coef[0] = b.coef[1] = 3;
    EXPECT_EQ(call_bridge(1, b, 2), "no penalty here");
    EXPECT_R("!exists('coxlist1', envir = qv_env)");
    EXPECT_EQ(b.coef[0], 3.0);
    EXPECT_EQ(b.first[0], kCanary);
    EXPECT_TRUE(b.canaries_intact());
}

// Garbage collections while the answer is being read: a `[[` method that
// drops the variable's reference to the answer and collects, and a whole call
// under gctorture (every allocation collects). The values must be the
// answer's.
const char *kCollected =
    "function(x) structure(list(coef = x + 1, first = x * 3, second = rep(0.25, 3),"
    " flag = c(1L, 1L, 0L), penalty = 12), class = qv_class)";

::testing::AssertionResult holds_collected_answer(const Buffers &b) {
    const bool ok = std::vector<double>(b.coef.begin(), b.coef.begin() + 3) ==
                        std::vector<double>{2, 3, 4} &&
                    std::vector<double>(b.first.begin(), b.first.begin() + 3) ==
                        std::vector<double>{3, 6, 9} &&
                    std::vector<double>(b.second.begin(), b.second.begin() + 3) ==
                        std::vector<double>{0.25, 0.25, 0.25} &&
                    std::vector<int>(b.flag.begin(), b.flag.begin() + 3) ==
                        std::vector<int>{1, 1, 0} &&
                    b.value[0] == 12.0;
    if (!ok) return ::testing::AssertionFailure() << "values differ from the answer";
    return b.canaries_intact();
}

extern "C" void run_bridge_at_top_level(void *data) { run_bridge(data); }

TEST(PenaltyBridge, TheAnswerSurvivesCollections) {
    define_penalty(kCollected);
    ASSERT_TRUE(eval_r("qv_class <- 'qv_gc'\n"
                       "`[[.qv_gc` <- function(x, i) {\n"
                       "  suppressWarnings(rm(list = 'coxlist2', envir = globalenv()))\n"
                       "  invisible(gc()); unclass(x)[[i]] }"));
    Buffers b(3, 3, 3, 3);
    b.coef[0] = 1;
    b.coef[1] = 2;
    b.coef[2] = 3;
    EXPECT_EQ(call_bridge(2, b, 3), "");
    EXPECT_TRUE(holds_collected_answer(b));
    ASSERT_TRUE(eval_r("rm(`[[.qv_gc`)"));

    // Under gctorture, called directly at top level (R's tryCatch code would
    // make it slow): a plain list answer.
    ASSERT_TRUE(eval_r("qv_pen <- function(x) list(coef = x + 1, first = x * 3,"
                       " second = c(0.25, 0.25, 0.25), flag = c(1L, 1L, 0L), penalty = 12)"));
    Buffers t(3, 3, 3, 3);
    t.coef[0] = 1;
    t.coef[1] = 2;
    t.coef[2] = 3;
    Call c{2, &t, 3, r_global("qv_pen"), r_global("qv_env"), false, PenaltyRoom{0, 0, 0}, 0,
           0};
    ASSERT_TRUE(eval_r("gctorture(TRUE)"));
    const Rboolean finished = R_ToplevelExec(run_bridge_at_top_level, &c);
    ASSERT_TRUE(eval_r("gctorture(FALSE)"));
    EXPECT_TRUE(finished);
    EXPECT_EQ(c.depth_after, c.depth_before);
    EXPECT_TRUE(holds_collected_answer(t));
}

}  // namespace
