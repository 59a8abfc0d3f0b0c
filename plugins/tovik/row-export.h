/* row-export.h
 * The row export (tshark -z tovik,rows,DIR): what the dissection keeps of
 * each PDU for it, and the tap listener that writes the rows.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_ROW_EXPORT_H
#define TOVIK_ROW_EXPORT_H

#include "wireshark-compat.h"

#include "row-tables.h"

#include <epan/address.h>

#include <array>

/* A value as the decoders read it. */
enum class RowKind : uint8_t { absent, integer, floating, bytes, ipv4, flow_name };

struct RowValue {
    RowKind kind;
    uint32_t size; /* of bytes and flow_name */
    union {
        uint64_t number; /* an integer, two's complement; the IPv4 word in the PDU's byte order */
        double real;
        const uint8_t *bytes; /* in the datagram: the bytes as sent */
    };
};

using RowValues = std::array<RowValue, most_columns>;

/* One extension's row, in the table of its code. */
struct ExtensionRow {
    uint8_t table;
    uint16_t position;
    RowValues values; /* by column */
    ExtensionRow *next;
};

/* Everything the rows of one PDU hold, kept in packet memory while it is
 * dissected and written when the host hands it to the export. */
struct PduRows {
    uint32_t frame;
    int64_t arrival;       /* ns since 1970 */
    address src;
    address dst;
    uint32_t src_port;
    uint32_t dst_port;
    unsigned exception;    /* the host's exception that ended the dissection, or 0 */
    RowValues values;      /* the PDU row's, by column */
    uint16_t extensions_seen;
    ExtensionRow *extensions;
    ExtensionRow **tail;
};

/* True while a row export listens: only then does the dissection keep rows. */
extern bool tovik_rows_wanted;

/* Packet memory for a PDU's rows, with its frame's keys. */
PduRows *begin_pdu_rows(packet_info *pinfo);

/* An extension's row (not for code 0), its code and length kept. */
ExtensionRow *begin_extension_row(PduRows &rows, packet_info *pinfo, uint16_t code, uint16_t length);

/* Keeps a value for every column of the row's table that the field fills. */
void keep_pdu_value(PduRows &rows, int hf, const RowValue &value);
void keep_extension_value(ExtensionRow &row, int hf, const RowValue &value);

inline RowValue row_number(uint64_t number)
{
    RowValue value{};
    value.kind = RowKind::integer;
    value.number = number;
    return value;
}

inline RowValue row_real(double real)
{
    RowValue value{};
    value.kind = RowKind::floating;
    value.real = real;
    return value;
}

/* Bytes that lie in the datagram, as sent. */
inline RowValue row_bytes(tvbuff_t *tvb, int offset, int length, RowKind kind = RowKind::bytes)
{
    RowValue value{};
    value.kind = kind;
    value.size = static_cast<uint32_t>(length);
    value.bytes = length > 0 ? tvb_get_ptr(tvb, offset, length) : nullptr;
    return value;
}

/* At hand-off: the registered fields the tables' columns name. */
void index_row_fields(void);

/* The -z tovik,rows,DIR export. */
void register_row_export(void);

#endif /* TOVIK_ROW_EXPORT_H */
