/* flow-name.h
 * A flow name as the details, the tables and the row export show it.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_FLOW_NAME_H
#define TOVIK_FLOW_NAME_H

#include "line-text.h"
#include "pdu-layout.h"

/* Up to its first zero byte, with bytes that are not printable ASCII as
 * \xNN (and, when asked, double quotes too), so that a name cannot break or
 * forge lines of the host's output. */
constexpr int flow_name_text_size = 4 * flow_name_size + 1;

inline void format_flow_name(const uint8_t (&raw)[flow_name_size], char (&out)[flow_name_text_size],
                             bool quote_escaped)
{
    char *o = out;
    for (const uint8_t c : raw) {
        if (c == 0)
            break;
        if (c >= 0x20 && c < 0x7F && c != '\\' && (c != '"' || !quote_escaped)) {
            *o++ = static_cast<char>(c);
        } else if (c == '\\') {
            *o++ = '\\';
            *o++ = '\\';
        } else {
            *o++ = '\\';
            *o++ = 'x';
            o = append_hex_byte(o, c);
        }
    }
    *o = '\0';
}

#endif /* TOVIK_FLOW_NAME_H */
