/* line-text.h
 * Texts the plugin makes on every packet, put together by hand: the host's
 * printf costs more than the rest of a PDU's work without a tree, and a
 * "%f" more than a dozen typed items. Each writes exactly what printf
 * writes for the same value and returns the end of what it wrote; none
 * writes the closing zero byte.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_LINE_TEXT_H
#define TOVIK_LINE_TEXT_H

#include <cmath>
#include <cstdint>
#include <cstring>

template <size_t N>
char *append_text(char *out, const char (&text)[N])
{
    memcpy(out, text, N - 1);
    return out + N - 1;
}

/* Up to 39 digits: the integer part of the largest float. */
inline char *append_decimal(char *out, unsigned __int128 value)
{
    char digits[40];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

/* "00" to "99", for two digits at a time. */
struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text()
    {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
inline constexpr DigitPairs digit_pairs{};

/* Counts the digits first, so that they are written in place from the
 * last, two at a time. */
inline char *append_decimal(char *out, uint64_t value)
{
    int count = 1;
    for (uint64_t bound = 10; count < 20 && value >= bound; bound *= 10)
        ++count;
    char *digit = out + count;
    for (; value >= 100; value /= 100) {
        digit -= 2;
        memcpy(digit, &digit_pairs.text[2 * (value % 100)], 2);
    }
    if (value >= 10)
        memcpy(digit - 2, &digit_pairs.text[2 * value], 2);
    else
        digit[-1] = static_cast<char>('0' + value);
    return out + count;
}

inline char *append_decimal(char *out, uint32_t value) { return append_decimal(out, uint64_t{ value }); }

/* Two lower-case hex digits of a byte. */
inline char *append_hex_byte(char *out, uint8_t byte)
{
    constexpr char digits[] = "0123456789abcdef";
    out[0] = digits[byte >> 4];
    out[1] = digits[byte & 0xF];
    return out + 2;
}

/* "%d.%d.%d.%d" of a word's bytes, most significant first. */
inline char *append_octets(char *out, uint32_t word)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out = append_decimal(out, (word >> shift) & 0xFF);
        *out++ = '.';
    }
    return out - 1;
}

/* "%d" and "%ld". */
inline char *append_signed(char *out, int64_t value)
{
    if (value < 0) {
        *out++ = '-';
        return append_decimal(out, uint64_t{ 0 } - static_cast<uint64_t>(value));
    }
    return append_decimal(out, static_cast<uint64_t>(value));
}

/* "%f" of a float: six decimals of its exact value, the last rounded half
 * to even, as glibc rounds. */
inline char *append_fixed6(char *out, float value)
{
    constexpr uint64_t million = 1000000;
    if (std::signbit(value))
        *out++ = '-';
    if (std::isnan(value))
        return append_text(out, "nan");
    if (std::isinf(value))
        return append_text(out, "inf");
    int exponent;
    /* value = mantissa * 2^exponent with a 24-bit whole mantissa */
    const float fraction = std::frexp(std::fabs(value), &exponent);
    const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 24));
    exponent -= 24;
    if (exponent >= 0) {
        out = append_decimal(out, static_cast<unsigned __int128>(mantissa) << exponent);
        return append_text(out, ".000000");
    }
    const int shift = -exponent;
    uint64_t millionths = 0;
    if (shift < 64) {
        const uint64_t scaled = mantissa * million; /* below 2^44 */
        millionths = scaled >> shift;
        const uint64_t rest = scaled & ((uint64_t{ 1 } << shift) - 1);
        const uint64_t half = uint64_t{ 1 } << (shift - 1);
        if (rest > half || (rest == half && (millionths & 1) != 0))
            ++millionths;
    } /* else below half a millionth, and never exactly half */
    out = append_decimal(out, millionths / million);
    *out++ = '.';
    const uint64_t decimals = millionths % million;
    for (uint64_t unit = million / 10; unit != 0; unit /= 10)
        *out++ = static_cast<char>('0' + decimals / unit % 10);
    return out;
}

#endif /* TOVIK_LINE_TEXT_H */
