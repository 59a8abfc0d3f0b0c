/* statistics.cpp
 * The TOVIK statistics tree: PDUs by type and by byte order, PDUs cut short,
 * and extensions by code. Counts come from each PDU's captured bytes, read
 * again here, so they are the same whether or not a tree was built.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "statistics.h"

#include "decoders.h"
#include "tovik.h"

#include <epan/stats_tree.h>

#include <cstdio>

namespace {

constexpr const char pdus_node[] = "TOVIK PDUs";
constexpr const char types_node[] = "By type";
constexpr const char orders_node[] = "By byte order";
constexpr const char cut_short_node[] = "Cut short";
constexpr const char extensions_node[] = "Extensions by code";

/* Nodes are made as PDUs need them, so a capture without TOVIK leaves the
 * tree empty. */
void count_extension(stats_tree *st, uint16_t code)
{
    const int parent = tick_stat_node(st, extensions_node, 0, true);
    const ExtensionKind *kind = find_extension_kind(code);
    if (kind != nullptr) {
        tick_stat_node(st, kind->label + 1, parent, false);
        return;
    }
    char number[8];
    snprintf(number, sizeof number, "%u", static_cast<unsigned>(code));
    tick_stat_node(st, number, parent, false);
}

tap_packet_status count_pdu(stats_tree *st, packet_info *, epan_dissect_t *, const void *data, tap_flags_t)
{
    tvbuff_t *tvb = static_cast<tvbuff_t *>(const_cast<void *>(data));
    const unsigned captured = tvb_captured_length(tvb);

    const int pdus = tick_stat_node(st, pdus_node, 0, true);
    const int types = tick_stat_node(st, types_node, pdus, true);
    if (captured > static_cast<unsigned>(tovik_type_offset)) {
        const uint8_t type = ws::get_uint8(tvb, tovik_type_offset);
        const char *name = try_val_to_str(type, packet_type_names);
        tick_stat_node(st, name != nullptr ? name : "Unknown", types, false);
    } else {
        tick_stat_node(st, "Unknown", types, false);
    }

    bool complete = false;
    if (captured >= 2) {
        const unsigned encoding = tovik_encoding(ws::get_uint8(tvb, 0), ws::get_uint8(tvb, 1));
        const int orders = tick_stat_node(st, orders_node, pdus, true);
        tick_stat_node(st, encoding == ENC_LITTLE_ENDIAN ? "Little-endian" : "Big-endian", orders, false);
        complete = walk_captured_chain(tvb, encoding, [st](uint16_t code) { count_extension(st, code); });
    }
    if (!complete)
        tick_stat_node(st, cut_short_node, pdus, false);
    return TAP_PACKET_REDRAW;
}

} // namespace

void register_tovik_statistics(void)
{
    stats_tree_register_plugin("tovik", "tovik", "TOVIK", 0, count_pdu, nullptr, nullptr);
}
