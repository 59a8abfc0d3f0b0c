/* tap-data.h
 * What the dissector queues on its tap for each PDU, for the statistics
 * and the row export: how far its dissection got, the codes it read, its
 * analysis records, and its rows.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_TAP_DATA_H
#define TOVIK_TAP_DATA_H

#include "wireshark-compat.h"

#include "sequence-core.h"

#include <cstring>

struct PduRows;

struct TovikTapData {
    tvbuff_t *tvb;
    unsigned extensions_reached; /* the first so many of its chain */
    bool chain_complete;         /* code 0 was reached */
    bool analysed;
    PduAnalysisCursor analysis;
    PduRows *rows;               /* none unless a row export listens */
    /* The codes of the extensions reached, in chain order: none unless a
     * listener hears the PDU; first in the room below, then in packet memory. */
    uint16_t *codes;
    unsigned codes_room;
    uint16_t first_codes[8];
};

/* Starts keeping the codes of a PDU that a listener hears. */
inline void keep_extension_codes(TovikTapData &tap)
{
    tap.codes = tap.first_codes;
    tap.codes_room = G_N_ELEMENTS(tap.first_codes);
}

/* Counts one more extension reached, keeping its code when asked to. */
inline void reach_extension(TovikTapData &tap, wmem_allocator_t *pool, uint16_t code)
{
    if (tap.codes != nullptr) {
        if (tap.extensions_reached == tap.codes_room) {
            uint16_t *more = wmem_alloc_array(pool, uint16_t, 2 * tap.codes_room);
            memcpy(more, tap.codes, tap.codes_room * sizeof *more);
            tap.codes = more;
            tap.codes_room *= 2;
        }
        tap.codes[tap.extensions_reached] = code;
    }
    ++tap.extensions_reached;
}

#endif /* TOVIK_TAP_DATA_H */
