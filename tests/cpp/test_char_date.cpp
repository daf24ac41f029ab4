// The date parser char_date and its token reader id, called at C level.
//
// The fuzz loop feeds seeded random strings (digit runs of any length,
// separators, spaces, month names in any case, other letters, arbitrary
// bytes, empty strings) and random field orders, each string in a heap block
// of exactly its size, so under AddressSanitizer any read or write past a
// terminating NUL fails the test. Every result is compared with a model of
// the date rules written here over std::string, independently of the
// routine's pointer walks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quorvan.h"

namespace {

// ------------------------------------------------------------------ model

struct Fields {
    int month, day, year;
};

const std::string kSeparators = " -/,";
const std::string kMonthLetters = "januaryfebmrchpilgstovd";
const char *const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                               "jul", "aug", "sep", "oct", "nov", "dec"};

bool digit(char c) { return c >= '0' && c <= '9'; }

// The value of a digit run: 0 when it exceeds 2^31 - 1.
int run_value(const std::string &run) {
    std::size_t first = run.find_first_not_of('0');
    if (first == std::string::npos) return 0;
    std::string significant = run.substr(first);
    if (significant.size() > 10) return 0;
    unsigned long long v = std::stoull(significant);
    return v > 2147483647ULL ? 0 : static_cast<int>(v);
}

int model_token(const std::string &t, std::size_t &pos, int index) {
    while (pos < t.size() && t[pos] == ' ') ++pos;
    if (index > 0 && pos < t.size() && kSeparators.find(t[pos]) != std::string::npos) ++pos;
    while (pos < t.size() && t[pos] == ' ') ++pos;
    if (pos == t.size()) return 0;
    if (digit(t[pos])) {
        std::size_t end = pos;
        while (end < t.size() && digit(t[end])) ++end;
        int v = run_value(t.substr(pos, end - pos));
        pos = end;
        return v;
    }
    int code = 0;
    for (int m = 0; m < 12; ++m)
        if (t.compare(pos, 3, kMonths[m]) == 0) {
            code = -(m + 1);
            break;
        }
    while (pos < t.size() && kMonthLetters.find(t[pos]) != std::string::npos) ++pos;
    return code;
}

std::string model_lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string model_text(const std::string &s, const int *fo) {
    bool digits_only = !s.empty();
    for (char c : s) digits_only = digits_only && digit(c);
    if (!digits_only || s.size() < 5 || s.size() > 8) return s;
    if (s.size() == 5) return "0" + s.substr(0, 1) + "/" + s.substr(1, 2) + "/" + s.substr(3, 2);
    if (s.size() == 6) return s.substr(0, 2) + "/" + s.substr(2, 2) + "/" + s.substr(4, 2);
    std::string d = s.size() == 7 ? "0" + s : s;
    if (fo[0] == 1) return d.substr(0, 4) + "/" + d.substr(4, 2) + "/" + d.substr(6, 2);
    if (fo[1] == 1) return d.substr(0, 2) + "/" + d.substr(2, 4) + "/" + d.substr(6, 2);
    return d.substr(0, 2) + "/" + d.substr(2, 2) + "/" + d.substr(4, 4);
}

// The fields of one (lower-cased) string; outputs the order does not name
// keep the values of `before`.
Fields model_parse(const std::string &lower, const int *fo, Fields before) {
    std::string t = model_text(lower, fo);
    std::size_t pos = 0;
    int v[3];
    for (int k = 0; k < 3; ++k) v[k] = model_token(t, pos, k);
    if (pos != t.size()) v[2] = 0;
    Fields f = before;
    if (v[0] < 0) return Fields{-v[0], v[1], v[2]};
    if (v[1] < 0) return Fields{-v[1], v[0], v[2]};
    for (int p = 0; p < 3; ++p) {
        if (fo[p] == 1) f.year = v[p];
        if (fo[p] == 2) f.month = v[p];
        if (fo[p] == 3) f.day = v[p];
    }
    return f;
}

// True when text holds a run of more than 10 digits.
bool has_long_run(const std::string &text) {
    std::size_t run = 0;
    for (char c : text) {
        run = digit(c) ? run + 1 : 0;
        if (run > 10) return true;
    }
    return false;
}

// ------------------------------------------------------------ random input

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

    std::string date_string() {
        switch (below(8)) {
        case 0: return "";
        case 1: return digits(4 + below(6));  // digit-only, lengths 4 to 9
        case 2: return digits(1 + below(40)); // long runs too
        default: break;
        }
        std::string s;
        int pieces = below(9);
        for (int k = 0; k < pieces; ++k) s += piece();
        return s;
    }

    void field_order(int *fo) {
        if (below(4) == 0) {
            for (int k = 0; k < 3; ++k) fo[k] = below(6) - 1;  // -1 ... 4, repeats
            return;
        }
        fo[0] = 1, fo[1] = 2, fo[2] = 3;
        for (int k = 2; k > 0; --k) std::swap(fo[k], fo[below(k + 1)]);
    }

private:
    std::string digits(int n) {
        std::string s;
        for (int k = 0; k < n; ++k) s += static_cast<char>('0' + below(10));
        return s;
    }

    std::string piece() {
        static const char *const words[] = {
            "jan", "January", "FEB", "febr", "Mar", "march", "APRIL", "may", "mayday", "jun",
            "JUNE", "jul", "aug", "August", "sep", "Sept", "SEPTEMBER", "oct", "nov", "dec",
            "December", "ja", "de", "smarch", "junk", "x", "na", "NA", "mar."};
        switch (below(7)) {
        case 0: return digits(1 + below(3));
        case 1: return digits(1 + below(14));
        case 2: return std::string(1, " -/,"[below(4)]);
        case 3: return std::string(static_cast<std::size_t>(1 + below(2)), ' ');
        case 4: {
            std::string w = words[below(static_cast<int>(sizeof words / sizeof words[0]))];
            for (char &c : w)  // random capitals
                if (below(4) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            return w;
        }
        case 5: return std::string(1, kMonthLetters[below(static_cast<int>(kMonthLetters.size()))]);
        default: return std::string(1, static_cast<char>(1 + below(255)));  // any byte but NUL
        }
    }

    std::mt19937_64 rng_;
};

// A string in a heap block of exactly its length plus the NUL.
char *exact_copy(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

struct Parsed {
    std::string text;  // the string after the call
    Fields fields;
};

Parsed parse_one(const std::string &s, const int *field_order) {
    char *text = exact_copy(s);
    int n = 1;
    int fo[3] = {field_order[0], field_order[1], field_order[2]};
    Fields f{-77, -88, -99};
    char_date(&n, fo, &text, &f.month, &f.day, &f.year);
    Parsed r{std::string(text), f};
    std::free(text);
    return r;
}

// ------------------------------------------------------------------- tests

TEST(CharDate, FuzzedStringsMatchTheModelAndStayInsideTheirBlocks) {
    Generator gen(20240611);
    const int batches = 8000, per_batch = 25;
    int month_names = 0, rewritten = 0, overflowed = 0, left_over = 0;
    auto started = std::chrono::steady_clock::now();
    for (int b = 0; b < batches; ++b) {
        int fo[3];
        gen.field_order(fo);
        std::vector<std::string> input(per_batch);
        std::vector<char *> text(per_batch);
        for (int i = 0; i < per_batch; ++i) {
            input[i] = gen.date_string();
            text[i] = exact_copy(input[i]);
        }
        // Outputs hold their old values, and are guarded on both sides.
        std::vector<int> month(per_batch + 2, -77), day(per_batch + 2, -88),
            year(per_batch + 2, -99);
        int n = per_batch;
        int fo_copy[3] = {fo[0], fo[1], fo[2]};
        char_date(&n, fo_copy, text.data(), month.data() + 1, day.data() + 1, year.data() + 1);
        EXPECT_EQ(fo_copy[0], fo[0]);
        EXPECT_EQ(fo_copy[1], fo[1]);
        EXPECT_EQ(fo_copy[2], fo[2]);
        for (std::vector<int> *v : {&month, &day, &year}) {
            EXPECT_EQ(v->front(), v == &month ? -77 : v == &day ? -88 : -99);
            EXPECT_EQ(v->back(), v == &month ? -77 : v == &day ? -88 : -99);
        }
        for (int i = 0; i < per_batch; ++i) {
            std::string lower = model_lower(input[i]);
            Fields want = model_parse(lower, fo, Fields{-77, -88, -99});
            ASSERT_EQ(std::string(text[i]), lower) << "input \"" << input[i] << "\"";
            ASSERT_EQ(month[i + 1], want.month) << "input \"" << input[i] << "\"";
            ASSERT_EQ(day[i + 1], want.day) << "input \"" << input[i] << "\"";
            ASSERT_EQ(year[i + 1], want.year) << "input \"" << input[i] << "\"";
            std::free(text[i]);
            // What the inputs covered, so the loop is known to reach each rule.
            std::string t = model_text(lower, fo);
            month_names += lower.find("dec") != std::string::npos;
            rewritten += t != lower;
            overflowed += has_long_run(t);
            std::size_t pos = 0;
            for (int k = 0; k < 3; ++k) model_token(t, pos, k);
            left_over += pos != t.size();
        }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GT(month_names, 1000);
    EXPECT_GT(rewritten, 1000);
    EXPECT_GT(overflowed, 100);
    EXPECT_GT(left_over, 1000);
    RecordProperty("strings", batches * per_batch);
    RecordProperty("seconds", std::to_string(seconds));
}

TEST(CharDate, ZeroDatesTouchNothing) {
    int n = 0, fo[3] = {2, 3, 1}, month = 5, day = 6, year = 7;
    char_date(&n, fo, nullptr, &month, &day, &year);
    EXPECT_EQ(month, 5);
    EXPECT_EQ(day, 6);
    EXPECT_EQ(year, 7);
}

TEST(CharDate, DigitOnlyStringsKeepTheirDigitsAndEveryFieldOrderPlacesTheYear) {
    // Eight digits: the four-digit field where the order puts the year.
    struct Case {
        const char *text;
        int fo[3];
        Fields want;
    } cases[] = {
        {"19991231", {1, 2, 3}, {12, 31, 1999}}, {"19993112", {1, 3, 2}, {12, 31, 1999}},
        {"12199931", {2, 1, 3}, {12, 31, 1999}}, {"31199912", {3, 1, 2}, {12, 31, 1999}},
        {"12311999", {2, 3, 1}, {12, 31, 1999}}, {"31121999", {3, 2, 1}, {12, 31, 1999}},
        {"1231999", {2, 3, 1}, {1, 23, 1999}},   {"12399", {2, 3, 1}, {1, 23, 99}},
        {"123199", {2, 3, 1}, {12, 31, 99}},     {"1231", {2, 3, 1}, {1231, 0, 0}},
    };
    for (const Case &c : cases) {
        Parsed r = parse_one(c.text, c.fo);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.fields.month, c.want.month) << c.text;
        EXPECT_EQ(r.fields.day, c.want.day) << c.text;
        EXPECT_EQ(r.fields.year, c.want.year) << c.text;
    }
}

TEST(Id, ReturnsThePositionAfterItsTokenAndReadsNoFurther) {
    struct Case {
        const char *text;
        int index;
        int value;
        std::size_t stop;  // offset of the returned position
    } cases[] = {
        {"", 0, 0, 0},           {"   ", 1, 0, 3},        {"/12", 1, 12, 3},
        {"/12", 0, 0, 0},        // no separator before the first token
        {" - 7x", 2, 7, 4},      {"//3", 1, 0, 1},        // the second / stops the word
        {"december,", 0, -12, 8}, {"Dec", 0, 0, 0},        // capitals are char_date's job
        {"septx", 0, -9, 4},     {"2147483647/", 0, 2147483647, 10},
        {"2147483648", 0, 0, 10}, {"000000000000000000012", 0, 12, 21},
        {"99999999999999999999999999", 1, 0, 26}, {"x1", 0, 0, 0},
    };
    for (const Case &c : cases) {
        char *text = exact_copy(c.text);
        int values[3] = {-5, -5, -5};
        const char *end = id(text, values, c.index);
        EXPECT_EQ(values[c.index], c.value) << '"' << c.text << '"';
        EXPECT_EQ(static_cast<std::size_t>(end - text), c.stop) << '"' << c.text << '"';
        for (int k = 0; k < 3; ++k)
            if (k != c.index) {
                EXPECT_EQ(values[k], -5);
            }
        std::free(text);
    }
}

}  // namespace
