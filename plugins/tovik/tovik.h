/* tovik.h
 * What the parts of the TOVIK plugin share: the protocol's registered
 * identifiers, the dissector entry points, the PDU's byte order, and a walk
 * over the extension chain that reads only captured bytes.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_H
#define TOVIK_H

#include "wireshark-compat.h"

#include "pdu-layout.h"

/* Filled by the host at registration; -1 until then. */
extern int proto_tovik;
extern int ett_tovik;
extern int ett_tovik_record;
extern int ett_tovik_values;
extern int ett_tovik_analysis;
extern int tovik_tap;

/* Preferences. */
extern ws::pref_bool tovik_trace_lines;       /* a line on standard output for each decoded extension */
extern ws::pref_bool tovik_show_values;       /* typed values shown under each extension item */
extern ws::pref_bool tovik_analyze_sequences; /* the sequence analysis runs at all */
extern ws::pref_bool tovik_analysis_visible;  /* its items shown under each extension item */

/* The PDU type byte's names, indexed by the value itself. */
inline constexpr value_string packet_type_names[] = {
    { 0, "TEXT" },
    { 1, "SOMETHING_ELSE" },
    { 0, nullptr }
};

int dissect_tovik(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *data);
ws::heuristic_result dissect_tovik_heur(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *data);

/* Bytes AD BE mean a little-endian PDU; any other pair, big-endian. */
inline unsigned tovik_encoding(uint8_t first, uint8_t second)
{
    return first == 0xAD && second == 0xBE ? ENC_LITTLE_ENDIAN : ENC_BIG_ENDIAN;
}

/* Walks the extension chain over the captured bytes alone, so it never
 * raises the host's exceptions, calling on_extension(code) for each
 * extension whose code and length were captured. True when the chain
 * reaches code 0 with every extension header and body before it captured.
 * Each step moves on by at least the 4 bytes of a header. */
template <typename OnExtension>
bool walk_captured_chain(tvbuff_t *tvb, unsigned encoding, OnExtension &&on_extension)
{
    const uint64_t captured = tvb_captured_length(tvb);
    uint64_t start = tovik_header_length;
    while (start + 4 <= captured) {
        const int at = static_cast<int>(start);
        const uint16_t code = ws::get_uint16(tvb, at, encoding);
        const uint16_t length = ws::get_uint16(tvb, at + 2, encoding);
        on_extension(code);
        if (code == tovik_end_of_packet)
            return true;
        start += 4 + static_cast<uint64_t>(length);
    }
    return false;
}

#endif /* TOVIK_H */
