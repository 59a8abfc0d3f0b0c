/* tovik.h
 * Identifiers shared by the TOVIK plugin's host binding and its dissector.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_H
#define TOVIK_H

#include <epan/packet.h>

/* Filled by the host at registration; -1 until then. */
extern int proto_tovik;
extern int hf_tovik_data;
extern int hf_tovik_magic;
extern int hf_tovik_checksum;
extern int hf_tovik_txtime;
extern int hf_tovik_len;
extern int hf_tovik_type;
extern int hf_tovik_text;
extern gint ett_tovik;

/* The PDU type byte's names, indexed by the value itself. */
inline constexpr value_string packet_type_names[] = {
    { 0, "TEXT" },
    { 1, "SOMETHING_ELSE" },
    { 0, nullptr }
};

int dissect_tovik(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *data);

#endif /* TOVIK_H */
