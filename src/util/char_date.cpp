// Date strings to month, day and year: char_date and its token reader id.
//
// A date is three tokens, each a run of digits, a word or nothing, with one
// separator allowed before the second and the third. A word that begins with
// a month abbreviation stands for that month, coded as minus its number.
// Strings of 5 to 8 digits only are first rewritten into a separated form.
//
// Every read stops at a string's terminating NUL: the character sets below are
// tested only for characters other than NUL (strchr would find the NUL of the
// set itself), so no token reads past the end of its text. A digit run whose
// value does not fit a 32-bit integer reads as 0.
#include <climits>
#include <cstdio>
#include <cstring>

#include "quorvan.h"

namespace {

const char separators[] = " -/,";
const char month_letters[] = "januaryfebmrchpilgstovd";

struct MonthPrefix {
    const char *prefix;
    int code;
};

// Tested in this order; the first that begins the word gives its code.
const MonthPrefix month_prefixes[] = {
    {"jan", -1}, {"feb", -2}, {"mar", -3},  {"apr", -4},  {"may", -5},  {"jun", -6},
    {"jul", -7}, {"aug", -8}, {"sep", -9},  {"oct", -10}, {"nov", -11}, {"dec", -12}};

// True when c is one of the characters of set; never for the NUL that ends
// a string.
bool in_set(char c, const char *set) { return c != '\0' && std::strchr(set, c) != nullptr; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char *skip_spaces(const char *p) {
    while (*p == ' ') ++p;
    return p;
}

// The code of the first month abbreviation that begins text, or 0.
int month_code(const char *text) {
    for (const MonthPrefix &m : month_prefixes)
        if (std::strncmp(text, m.prefix, std::strlen(m.prefix)) == 0) return m.code;
    return 0;
}

void lower_case(char *s) {
    for (; *s != '\0'; ++s)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s + 32);
}

// The separated form of a string of 5 to 8 digits (length n), written into
// out (size out_size); the four-digit field of an 8-digit string goes where
// field_order puts the year. Returns false when s is not such a string.
bool rewrite_digits(const char *s, const int *field_order, char *out, std::size_t out_size) {
    std::size_t n = std::strlen(s);
    if (n < 5 || n > 8) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!is_digit(s[i])) return false;
    if (n == 5) {
        std::snprintf(out, out_size, "0%c/%c%c/%c%c", s[0], s[1], s[2], s[3], s[4]);
        return true;
    }
    if (n == 6) {
        std::snprintf(out, out_size, "%c%c/%c%c/%c%c", s[0], s[1], s[2], s[3], s[4], s[5]);
        return true;
    }
    // Seven digits are read as eight with a 0 in front.
    char d[8];
    if (n == 7) {
        d[0] = '0';
        std::memcpy(d + 1, s, 7);
    } else {
        std::memcpy(d, s, 8);
    }
    const char *format = field_order[0] == 1   ? "%c%c%c%c/%c%c/%c%c"
                         : field_order[1] == 1 ? "%c%c/%c%c%c%c/%c%c"
                                               : "%c%c/%c%c/%c%c%c%c";
    std::snprintf(out, out_size, format, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
    return true;
}

// Month, day and year of one date from its three token values.
void assign_fields(const int *value, const int *field_order, int *month, int *day, int *year) {
    if (value[0] < 0) {
        *month = -value[0];
        *day = value[1];
        *year = value[2];
    } else if (value[1] < 0) {
        *month = -value[1];
        *day = value[0];
        *year = value[2];
    } else {
        for (int p = 0; p < 3; ++p) {
            switch (field_order[p]) {
            case 1: *year = value[p]; break;
            case 2: *month = value[p]; break;
            case 3: *day = value[p]; break;
            default: break;  // an output no position names stays as it was
            }
        }
    }
}

}  // namespace

extern "C" const char *id(const char *position, int *token_values, int index) {
    const char *p = skip_spaces(position);
    if (index > 0 && in_set(*p, separators)) ++p;
    p = skip_spaces(p);
    if (*p == '\0') {
        token_values[index] = 0;
        return p;
    }
    if (is_digit(*p)) {
        // value * 10 + digit, in a type that cannot overflow before the test
        long long value = 0;
        bool fits = true;
        for (; is_digit(*p); ++p) {
            if (fits) {
                value = value * 10 + (*p - '0');
                if (value > INT_MAX) fits = false;
            }
        }
        token_values[index] = fits ? static_cast<int>(value) : 0;
        return p;
    }
    token_values[index] = month_code(p);
    while (in_set(*p, month_letters)) ++p;
    return p;
}

extern "C" void char_date(int *n_dates, int *field_order, char **date_text, int *month, int *day,
                          int *year) {
    // The rewritten form of a digit-only string: at most 10 characters.
    char rewritten[16];
    for (int i = 0; i < *n_dates; ++i) {
        char *s = date_text[i];
        lower_case(s);
        const char *text =
            rewrite_digits(s, field_order, rewritten, sizeof rewritten) ? rewritten : s;
        int value[3];
        const char *p = id(text, value, 0);
        p = id(p, value, 1);
        p = id(p, value, 2);
        if (*p != '\0') value[2] = 0;
        assign_fields(value, field_order, month + i, day + i, year + i);
    }
}
