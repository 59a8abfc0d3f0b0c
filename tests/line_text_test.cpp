// The hand-made texts of line-text.h against printf's, over random floats
// (every bit pattern equally likely: subnormals, NaNs, infinities and all),
// every small mantissa at every exponent (the exact ties among them), and
// the edges.
#include "line-text.h"

#include <cstdio>
#include <cstring>
#include <random>

namespace {

int mismatches = 0;

void check_fixed6(float value)
{
    char expected[400];
    char got[400];
    snprintf(expected, sizeof expected, "%f", static_cast<double>(value));
    *append_fixed6(got, value) = '\0';
    if (strcmp(expected, got) != 0 && ++mismatches <= 10)
        printf("%a: printf writes %s, append_fixed6 %s\n", static_cast<double>(value), expected, got);
}

void check_signed(int64_t value)
{
    char expected[32];
    char got[32];
    snprintf(expected, sizeof expected, "%lld", static_cast<long long>(value));
    *append_signed(got, value) = '\0';
    if (strcmp(expected, got) != 0 && ++mismatches <= 10)
        printf("%s: append_signed writes %s\n", expected, got);
}

void check_unsigned(uint64_t value)
{
    char expected[32];
    char got[32];
    snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(value));
    *append_decimal(got, value) = '\0';
    if (strcmp(expected, got) != 0 && ++mismatches <= 10)
        printf("%s: append_decimal writes %s\n", expected, got);
}

} // namespace

int main()
{
    std::mt19937_64 random(20261223);
    for (int i = 0; i < 2000000; ++i) {
        const uint32_t bits = static_cast<uint32_t>(random());
        float value;
        memcpy(&value, &bits, sizeof value);
        check_fixed6(value);
        check_signed(static_cast<int64_t>(random()) >> (random() % 64));
        check_unsigned(random() >> (random() % 64));
    }
    for (int exponent = -160; exponent < 130; ++exponent) {
        for (int mantissa = 0; mantissa < 600; ++mantissa) {
            const float value = std::ldexp(static_cast<float>(mantissa), exponent);
            check_fixed6(value);
            check_fixed6(-value);
        }
    }
    for (const int64_t value : { INT64_MIN, INT64_MIN + 1, int64_t{ -1 }, int64_t{ 0 }, INT64_MAX })
        check_signed(value);
    /* every power of ten and its neighbours, where the digit count changes */
    for (uint64_t power = 1; power <= UINT64_MAX / 10; power *= 10) {
        check_unsigned(power - 1);
        check_unsigned(power);
        check_unsigned(power * 10 - 1);
    }
    check_unsigned(UINT64_MAX);
    printf("%d mismatches\n", mismatches);
    return mismatches == 0 ? 0 : 1;
}
