// libFuzzer target for char_date (built and run by scripts/fuzz_char_date).
//
// The first input byte chooses the field order (one of the six permutations,
// or three arbitrary codes from -1 to 4); the rest is split at NUL bytes into
// up to 16 date strings, each copied into a heap block of exactly its size,
// so AddressSanitizer reports any read or write past a terminating NUL and
// UndefinedBehaviorSanitizer any overflow. The lower-casing is checked, and
// outputs the order does not name must keep their values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quorvan.h"

namespace {

const int kPermutations[6][3] = {{1, 2, 3}, {1, 3, 2}, {2, 1, 3},
                                 {2, 3, 1}, {3, 1, 2}, {3, 2, 1}};

bool names_output(const int *fo, int code) {
    return fo[0] == code || fo[1] == code || fo[2] == code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    int fo[3];
    const std::uint8_t choice = data[0];
    if (choice < 192) {
        std::memcpy(fo, kPermutations[choice % 6], sizeof fo);
    } else {
        for (int k = 0; k < 3; ++k) fo[k] = static_cast<int>((choice >> (2 * k)) % 6) - 1;
    }
    ++data;
    --size;

    enum { kMax = 16 };
    char *text[kMax];
    char *original[kMax];
    int n = 0;
    std::size_t start = 0;
    while (n < kMax && start <= size) {
        std::size_t end = start;
        while (end < size && data[end] != 0) ++end;
        std::size_t len = end - start;
        text[n] = static_cast<char *>(std::malloc(len + 1));
        original[n] = static_cast<char *>(std::malloc(len + 1));
        std::memcpy(text[n], data + start, len);
        text[n][len] = '\0';
        std::memcpy(original[n], text[n], len + 1);
        ++n;
        start = end + 1;
    }

    int month[kMax], day[kMax], year[kMax];
    for (int i = 0; i < kMax; ++i) month[i] = day[i] = year[i] = -7;
    int fo_in[3] = {fo[0], fo[1], fo[2]};
    char_date(&n, fo_in, text, month, day, year);

    for (int i = 0; i < n; ++i) {
        std::size_t len = std::strlen(original[i]);
        if (std::strlen(text[i]) != len) std::abort();
        for (std::size_t k = 0; k < len; ++k) {
            char c = original[i][k];
            char want = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
            if (text[i][k] != want) std::abort();
        }
        // An output the order does not name changes only when a month name
        // was read, which sets the month to 1 ... 12.
        const bool month_name = month[i] >= 1 && month[i] <= 12;
        if (!names_output(fo, 2) && month[i] != -7 && !month_name) std::abort();
        if (!names_output(fo, 3) && day[i] != -7 && !month_name) std::abort();
        if (!names_output(fo, 1) && year[i] != -7 && !month_name) std::abort();
        std::free(text[i]);
        std::free(original[i]);
    }
    for (int i = n; i < kMax; ++i)
        if (month[i] != -7 || day[i] != -7 || year[i] != -7) std::abort();
    return 0;
}
