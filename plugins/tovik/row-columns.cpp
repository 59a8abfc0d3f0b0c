/* row-columns.cpp
 * Which columns of which table each field fills, and the rows a PDU keeps
 * in packet memory while it is dissected.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "row-export.h"

#include "field-table.h"

// Set by start_export only once its tap listener is registered, the last step of a start that
// succeeds; a refused start leaves it false.
bool tovik_rows_wanted = false;

namespace {

/* The columns each field fills, by table: a bit a column, for the field ids
 * from first_field on (the plugin's fields are registered together). */
int first_field;
unsigned field_span;
// One run of field_span masks for each table: the mask of field hf is at table * field_span + (hf
// - first_field). With first_field 100 and field_span 40, field 103 in table 2 has its mask at
// index 83.
uint16_t *column_masks;

static_assert(most_columns <= 16, "a table's columns fit a column mask");

void keep_value(RowValues &values, size_t table, int hf, const RowValue &value)
{
    // An hf below first_field wraps round to a huge unsigned offset, so the one comparison turns
    // away ids on both sides of the span. Until index_row_fields has run, the span is 0 and no
    // value gets as far as the masks.
    const unsigned offset = static_cast<unsigned>(hf - first_field);
    if (offset >= field_span)
        return;
    // A field can fill several columns: each turn takes the lowest set bit and clears it, so mask
    // 0b1010 stores the value in columns 1 and 3.
    for (unsigned mask = column_masks[table * field_span + offset]; mask != 0; mask &= mask - 1)
        values[static_cast<size_t>(__builtin_ctz(mask))] = value;
}

} // namespace

// Needs the fields registered, since it finds them by name. It takes two passes: the masks can be
// laid out only when the lowest and highest ids are known.
void index_row_fields(void)
{
    std::array<std::array<int, most_columns>, row_tables.size()> fields;
    int last_field = -1;
    first_field = G_MAXINT;
    for (size_t table = 0; table < row_tables.size(); ++table) {
        fields[table].fill(-1);
        for (size_t column = 0; column < row_tables[table].count; ++column) {
            const RowColumn &described = row_tables[table].columns[column];
            if (described.field.empty())
                continue;
            char name[64];
            g_strlcpy(name, described.field.data(), MIN(sizeof name, described.field.size() + 1));
            const int hf = proto_registrar_get_id_byname(name);
            // g_error ends the program, so a table that names an unknown field shows at start-up
            // and not as an empty column.
            if (hf < 0)
                g_error("tovik: the row column %s.%s names no field %s", row_tables[table].name.data(),
                        described.name.data(), name);
            fields[table][column] = hf;
            first_field = MIN(first_field, hf);
            last_field = MAX(last_field, hf);
        }
    }
    field_span = static_cast<unsigned>(last_field - first_field + 1);
    g_free(column_masks);
    column_masks = g_new0(uint16_t, row_tables.size() * field_span);
    for (size_t table = 0; table < row_tables.size(); ++table) {
        for (size_t column = 0; column < row_tables[table].count; ++column) {
            if (fields[table][column] >= 0)
                column_masks[table * field_span + static_cast<unsigned>(fields[table][column] - first_field)] |=
                    static_cast<uint16_t>(1u << column);
        }
    }
}

PduRows *begin_pdu_rows(packet_info *pinfo)
{
    PduRows *rows = wmem_new0(pinfo->pool, PduRows);
    rows->frame = pinfo->num;
    // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005. The cast comes first so that the
    // product is made in 64 bits.
    rows->arrival = static_cast<int64_t>(pinfo->abs_ts.secs) * 1000000000 + pinfo->abs_ts.nsecs;
    copy_address_shallow(&rows->src, &pinfo->src);
    copy_address_shallow(&rows->dst, &pinfo->dst);
    rows->src_port = pinfo->srcport;
    rows->dst_port = pinfo->destport;
    // The tail points at the link to fill next, at first the list's own head, so appending needs
    // no case for an empty list. It points into rows itself, which therefore must not be copied or
    // moved.
    rows->tail = &rows->extensions;
    return rows;
}

ExtensionRow *begin_extension_row(PduRows &rows, packet_info *pinfo, uint16_t code, uint16_t length)
{
    ExtensionRow *row = wmem_new0(pinfo->pool, ExtensionRow);
    // Set before any value is kept: keep_extension_value picks the column masks by it.
    row->table = static_cast<uint8_t>(row_table_of(code));
    row->position = rows.extensions_seen++;
    *rows.tail = row;
    rows.tail = &row->next;
    keep_extension_value(*row, hf_tovik_ext_code, row_number(code));
    keep_extension_value(*row, hf_tovik_ext_length, row_number(length));
    return row;
}

void keep_pdu_value(PduRows &rows, int hf, const RowValue &value)
{
    keep_value(rows.values, pdu_table_index, hf, value);
}

void keep_extension_value(ExtensionRow &row, int hf, const RowValue &value)
{
    keep_value(row.values, row.table, hf, value);
}
