/* decoders.h
 * The extension codes the plugin knows, each with its name and the decoder
 * of its body.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_DECODERS_H
#define TOVIK_DECODERS_H

#include "wireshark-compat.h"

#include "extension-body.h"

#include <array>

using BodyDecoder = void (*)(const ExtensionBody &body);

/* The decoder reads at most this many bytes from the body's start; the
 * extension's own length when negative. */
constexpr int reads_the_length = -1;

struct ExtensionKind {
    uint16_t code;
    const char *label;   /* the item's text: a space, then the name */
    BodyDecoder decode;  /* none for code 0, which ends the chain */
    int longest_read;    /* bytes from the body's start the decoder may read */
    bool analysed;       /* the sequence analysis needs its values */
    const char *field_prefix; /* of the names of its typed fields */
    const char *traces[2];    /* the trace lines its decoder writes for a whole body */
};

/* The known kinds by code: codes from 0, and codes from 1000. */
constexpr size_t extension_index_size = 32;
constexpr uint16_t high_codes_start = 1000;
using ExtensionKindIndex = std::array<const ExtensionKind *, extension_index_size>;
extern const ExtensionKindIndex low_code_kinds;
extern const ExtensionKindIndex high_code_kinds;

/* The known kind of a code, or nullptr; inline, as the walk asks for each
 * extension. */
inline const ExtensionKind *find_extension_kind(uint16_t code)
{
    if (code < extension_index_size)
        return low_code_kinds[code];
    const unsigned high = code - unsigned{ high_codes_start }; /* wraps below the start */
    return high < extension_index_size ? high_code_kinds[high] : nullptr;
}

/* Finds each kind's typed fields among the registered ones, once. */
void index_extension_fields(int proto);

/* Whether the tree wants any typed field of the kind: always when it is
 * seen, else when one of them is referenced (by a filter or a column). */
bool extension_fields_wanted(proto_tree *tree, const ExtensionKind &kind);

/* The trace lines of a kind whose whole body was not decoded. */
void trace_undecoded(const ExtensionKind &kind);

/* The names of the known codes, for the extension code field. */
extern const value_string *const extension_names;

#endif /* TOVIK_DECODERS_H */
