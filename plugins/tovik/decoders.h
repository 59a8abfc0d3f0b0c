/* decoders.h
 * The extension codes the plugin knows, each with its name and the decoder
 * of its body.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_DECODERS_H
#define TOVIK_DECODERS_H

#include "wireshark-compat.h"

/* One extension's body, and where its lines and typed values go. */
struct ExtensionBody {
    tvbuff_t *tvb;
    int offset;         /* of the body's first byte in the PDU */
    int length;         /* from the extension header */
    unsigned encoding;  /* the PDU's byte order */
    proto_tree *lines;  /* under the extension item: the detail lines; none when nobody wants them */
    proto_tree *values; /* under the protocol item: the hidden typed items */
};

using BodyDecoder = void (*)(const ExtensionBody &body);

struct ExtensionKind {
    uint16_t code;
    const char *label;  /* the item's text: a space, then the name */
    BodyDecoder decode; /* none for code 0, which ends the chain */
};

/* The known kind of a code, or nullptr. */
const ExtensionKind *find_extension_kind(uint16_t code);

/* The names of the known codes, for the extension code field. */
extern const value_string *const extension_names;

#endif /* TOVIK_DECODERS_H */
