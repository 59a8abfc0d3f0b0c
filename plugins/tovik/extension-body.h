/* extension-body.h
 * One extension's body as the walk hands it to its decoder: where its
 * bytes are, and where its lines, typed values, analysis and row go.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_EXTENSION_BODY_H
#define TOVIK_EXTENSION_BODY_H

#include "wireshark-compat.h"

struct PduAnalysisCursor;
struct ExtensionRow;

struct ExtensionBody {
    tvbuff_t *tvb;
    packet_info *pinfo;
    int offset;               /* of the body's first byte in the PDU */
    int length;               /* from the extension header */
    unsigned encoding;        /* the PDU's byte order */
    proto_tree *lines;        /* under the extension item: the detail lines; none when nobody wants them */
    proto_tree *values;       /* the typed items: under the code item, or shown under the extension item */
    bool values_hidden;       /* typed items (and analysis items placed with them) are hidden */
    bool traced;              /* a tree is being built, so the trace line is written */
    PduAnalysisCursor *analysis; /* none when the analysis is off for this PDU */
    ExtensionRow *row;        /* its row, when a row export listens */
};

#endif /* TOVIK_EXTENSION_BODY_H */
