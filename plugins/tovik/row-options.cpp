/* row-options.cpp
 * The row export's options: format=, capture=, file=, frame_offset= and first_frame=.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "row-options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

// Turns the comma-separated words after the export's folder into settings on a RowExport, stopping
// at the first word it cannot accept. Each refusal goes through one function that prints the
// reason and the usage to stderr and returns false, so a caller can report and fail in one
// statement. Settings taken before a refusal stay in the struct, and its argument and file array
// must be set up beforehand.
bool refuse(const char *argument, const char *why)
{
    fprintf(stderr, "tovik: -z %s: %s\n", argument, why);
    fprintf(stderr, "tovik: usage: -z tovik,rows,DIR[,format=tsv|rowbinary|both][,capture=HASH][,file=NAME]"
                    "[,frame_offset=N][,first_frame=N] (DIR cannot hold a comma; in NAME, %%XX stands for a byte)\n");
    return false;
}

namespace {

int hex_value(char c)
{
    return g_ascii_isxdigit(c) ? g_ascii_xdigit_value(c) : -1;
}

// Appends the decoded bytes to into, which the caller empties first; on false, those before the
// bad escape remain there. "a%2Cb" gives three bytes, the middle one 2 << 4 | 12 = 44, a comma.
bool decode_percents(const char *text, GByteArray *into)
{
    for (const char *p = text; *p != '\0'; ++p) {
        uint8_t byte = static_cast<uint8_t>(*p);
        if (*p == '%') {
            const int high = hex_value(p[1]);
            // The second digit is read only if the first was one, so a % ending the text never
            // leads past its terminator.
            const int low = high < 0 ? -1 : hex_value(p[2]);
            if (low < 0)
                return false;
            byte = static_cast<uint8_t>(high << 4 | low);
            p += 2;
        }
        g_byte_array_append(into, &byte, 1);
    }
    return true;
}

} // namespace

bool read_options(RowExport &out, char **words)
{
    bool format_given = false;
    for (char **word = words; *word != nullptr; ++word) {
        const char *equals = strchr(*word, '=');
        const char *value = equals != nullptr ? equals + 1 : "";
        const std::string_view option(*word, equals != nullptr ? static_cast<size_t>(equals - *word) : strlen(*word));
        char why[160];
        if (option == "format") {
            const std::string_view form(value);
            out.formats[tsv] = form == "tsv" || form == "both";
            out.formats[rowbinary] = form == "rowbinary" || form == "both";
            if (!out.formats[tsv] && !out.formats[rowbinary])
                return refuse(out.argument, "format= takes tsv, rowbinary or both");
            format_given = true;
        } else if (option == "capture") {
            bool hex = strlen(value) == 64;
            for (const char *p = value; hex && *p != '\0'; ++p)
                hex = g_ascii_isxdigit(*p);
            if (!hex)
                return refuse(out.argument, "capture= takes the capture's hash: 64 hex digits");
            // Exactly 64 characters were checked above, so this fills the array and leaves no room
            // for a terminator.
            memcpy(out.capture, value, sizeof out.capture);
        } else if (option == "file") {
            g_byte_array_set_size(out.file, 0);
            if (!decode_percents(value, out.file))
                return refuse(out.argument, "file=: a % must be followed by two hex digits");
        } else if (option == "frame_offset" || option == "first_frame") {
            char *end;
            errno = 0;
            const unsigned long long number = g_ascii_strtoull(value, &end, 10);
            // g_ascii_strtoull skips leading blanks and takes a sign, so the first character must
            // be a digit; errno catches what overflows 64 bits.
            if (*value == '\0' || *end != '\0' || errno != 0 || number > UINT32_MAX || !g_ascii_isdigit(*value))
                return refuse(out.argument, option == "frame_offset"
                                                ? "frame_offset= takes a number from 0 to 4294967295"
                                                : "first_frame= takes a number from 0 to 4294967295");
            (option == "frame_offset" ? out.frame_offset : out.first_frame) = number;
        } else {
            snprintf(why, sizeof why, "unknown option \"%.*s\" (known: format, capture, file, frame_offset, "
                     "first_frame)",
                     static_cast<int>(MIN(option.size(), size_t{ 60 })), option.data());
            return refuse(out.argument, why);
        }
    }
    // Only a missing format= selects tsv; a repeated one replaces the earlier choice.
    if (!format_given)
        out.formats[tsv] = true;
    return true;
}
