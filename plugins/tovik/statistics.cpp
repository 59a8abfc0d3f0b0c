/* statistics.cpp
 * The TOVIK statistics: the summary tree (PDUs by type and by byte order,
 * PDUs cut short, extensions by code), and the sequence analysis's three
 * tables: flows, Navrel messages, and missing-block reports by source.
 *
 * Each counts what the dissection reached, as the dissector reports it on
 * its tap, so the counts are the same with or without a tree.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "statistics.h"

#include "decoders.h"
#include "flow-name.h"
#include "tap-data.h"
#include "tovik.h"

#include <epan/stat_tap_ui.h>
#include <epan/stats_tree.h>
#include <epan/to_str.h>

#include <cinttypes>
#include <cstdio>

namespace {

// Turns what the dissector reports for each PDU into a stats tree and three tables. count_pdu
// ticks tree nodes by name; each table counter walks a linked list of analysis records, finds a
// record's row by key, adds the row if it is new and then updates its cells. Every table has a
// file-scope KeyedTable whose map from keys to rows must stay in step with the host's table, so
// init has to run before counting and clear empties both together. String cells own their
// g_malloc'd text, so new text goes in through replace_text.
constexpr const char pdus_node[] = "TOVIK PDUs";
constexpr const char types_node[] = "By type";
constexpr const char orders_node[] = "By byte order";
constexpr const char cut_short_node[] = "Cut short";
constexpr const char extensions_node[] = "Extensions by code";

/* Nodes are made as PDUs need them, so a capture without TOVIK leaves the
 * tree empty. */
void count_extension(stats_tree *st, uint16_t code)
{
    // Node 0 is the tree's root, so this node stands beside the PDU count, not under it: a PDU
    // with three extensions adds 3 here and 1 there.
    const int parent = tick_stat_node(st, extensions_node, 0, true);
    const ExtensionKind *kind = find_extension_kind(code);
    if (kind != nullptr) {
        tick_stat_node(st, kind->label + 1, parent, false);
        return;
    }
    // A uint16_t has at most five digits (65535), so eight characters hold it and its terminator.
    char number[8];
    snprintf(number, sizeof number, "%u", static_cast<unsigned>(code));
    tick_stat_node(st, number, parent, false);
}

// The id returned for a parent node is handed to its children, so parents are ticked first. Each
// read is guarded by the captured length, because a read past it would raise a host exception
// inside the tap callback.
tap_packet_status count_pdu(stats_tree *st, packet_info *, epan_dissect_t *, const void *data, tap_flags_t)
{
    const TovikTapData &pdu = *static_cast<const TovikTapData *>(data);
    tvbuff_t *tvb = pdu.tvb;
    const unsigned captured = tvb_captured_length(tvb);

    const int pdus = tick_stat_node(st, pdus_node, 0, true);
    const int types = tick_stat_node(st, types_node, pdus, true);
    // Type 0 counts as TEXT and 1 as SOMETHING_ELSE; 2, or a PDU captured too short to hold the
    // type byte, counts as Unknown.
    if (captured > static_cast<unsigned>(tovik_type_offset)) {
        const uint8_t type = ws::get_uint8(tvb, tovik_type_offset);
        const char *name = try_val_to_str(type, packet_type_names);
        tick_stat_node(st, name != nullptr ? name : "Unknown", types, false);
    } else {
        tick_stat_node(st, "Unknown", types, false);
    }

    // AD BE counts as little-endian, BE AD as big-endian. A PDU with fewer than two captured bytes
    // gets no tick here, so this node's total can be lower than the PDU count.
    if (captured >= 2) {
        const unsigned encoding = tovik_encoding(ws::get_uint8(tvb, 0), ws::get_uint8(tvb, 1));
        const int orders = tick_stat_node(st, orders_node, pdus, true);
        tick_stat_node(st, encoding == ENC_LITTLE_ENDIAN ? "Little-endian" : "Big-endian", orders, false);
        // codes[i] is filled for each index below extensions_reached, since reach_extension stores
        // a code before raising the count, provided keep_extension_codes ran first.
        for (unsigned i = 0; i < pdu.extensions_reached; ++i)
            count_extension(st, pdu.codes[i]);
    }
    if (!pdu.chain_complete)
        tick_stat_node(st, cut_short_node, pdus, false);
    return TAP_PACKET_REDRAW;
}

/* The tables. 64-bit counts go in text cells: the host's integer cells
 * are 32-bit. */

stat_tap_table_item_type uint_cell(uint32_t value)
{
    stat_tap_table_item_type cell{};
    cell.type = TABLE_ITEM_UINT;
    cell.value.uint_value = value;
    return cell;
}

stat_tap_table_item_type int_cell(int32_t value)
{
    stat_tap_table_item_type cell{};
    cell.type = TABLE_ITEM_INT;
    cell.value.int_value = value;
    return cell;
}

/* Takes a string of g_malloc's; the table frees it. */
stat_tap_table_item_type text_cell(char *text)
{
    stat_tap_table_item_type cell{};
    cell.type = TABLE_ITEM_STRING;
    cell.value.string_value = text;
    return cell;
}

// Returns g_malloc's memory, as text_cell and replace_text need, because the text is later
// released with g_free.
char *count_text(uint64_t value) { return g_strdup_printf("%" PRIu64, value); }

// Overwrites the whole cell and frees nothing, so it is for number cells; on a string cell it
// would leak the old text.
void set_cell(stat_tap_table *table, unsigned row, unsigned column, stat_tap_table_item_type cell)
{
    stat_tap_set_field_data(table, row, column, &cell);
}

// The cell must already be a string cell in an existing row, as its type is not set here. The old
// text is freed, so a caller that still needs it has to read it first.
void replace_text(stat_tap_table *table, unsigned row, unsigned column, char *text)
{
    stat_tap_table_item_type *cell = stat_tap_get_field_data(table, row, column);
    g_free(const_cast<char *>(cell->value.string_value));
    cell->value.string_value = text;
}

// Serves both as the host's callback and in KeyedTable::clear. Nulling the pointer makes a second
// call on the same cell harmless, as g_free ignores null.
void free_cell(stat_tap_table *, unsigned, unsigned, stat_tap_table_item_type *cell)
{
    if (cell->type == TABLE_ITEM_STRING) {
        g_free(const_cast<char *>(cell->value.string_value));
        cell->value.string_value = nullptr;
    }
}

/* "a.b.c.d:port" or "[v6]:port". */
char *endpoint_text(const address &where, uint32_t port)
{
    // With a null allocator the address text belongs to no pool and has to be released here, while
    // the returned text is g_malloc's, as text_cell expects. The brackets keep an IPv6 address's
    // own colons apart from the one before the port.
    char *host = address_to_str(nullptr, &where);
    char *text = where.type == AT_IPv6 ? g_strdup_printf("[%s]:%u", host, port) : g_strdup_printf("%s:%u", host, port);
    wmem_free(nullptr, host);
    return text;
}

/* One table of a stat_tap_table_ui, with its rows found by a key: a flow
 * or message index, or a source identifier. */
struct KeyedTable {
    const char *title;
    // The 1 is added because looking up an absent key gives null, which reads as 0; row 0 is
    // stored as 1 and so stays distinct from no row.
    GHashTable *rows; /* key -> row + 1 */

    stat_tap_table *table(stat_tap_table_ui *ui) const { return stat_tap_find_table(ui, title); }

    // An existing table is emptied and used again with its map; a new one starts without rows. Its
    // column count is the ui's nfields, so the cells passed to add must be that many.
    void init(stat_tap_table_ui *ui)
    {
        stat_tap_table *existing = table(ui);
        if (existing != nullptr) {
            clear(ui, existing);
            return;
        }
        stat_tap_add_table(ui, stat_tap_init_table(title, static_cast<int>(ui->nfields), 0, nullptr));
        rows = g_hash_table_new(g_direct_hash, g_direct_equal);
    }

    // Frees from the inside out: cell texts, then each row's array, then the array of rows. With
    // num_elements at 0, add starts again at row 0; the map has to be emptied too, or find would
    // return rows that are gone. The ui is not used, so the reset callbacks pass null.
    void clear(stat_tap_table_ui *ui, stat_tap_table *t)
    {
        for (unsigned row = 0; row < t->num_elements; ++row) {
            for (unsigned column = 0; column < t->num_fields; ++column)
                free_cell(t, row, column, stat_tap_get_field_data(t, row, column));
            g_free(t->elements[row]);
        }
        g_free(t->elements);
        t->elements = nullptr;
        t->num_elements = 0;
        (void)ui;
        if (rows != nullptr)
            g_hash_table_remove_all(rows);
    }

    /* The row of a key, or G_MAXUINT when it has none yet. */
    unsigned find(uint32_t key) const
    {
        // For an absent key 0 - 1 wraps to 4294967295, which is G_MAXUINT; a stored 1 gives row 0.
        return GPOINTER_TO_UINT(g_hash_table_lookup(rows, GUINT_TO_POINTER(key))) - 1;
    }

    // Appends at index num_elements, read before stat_tap_init_table_row grows the table. The
    // cells are copied, so the caller's array can be a local one, but the texts they point to now
    // belong to the table.
    unsigned add(stat_tap_table *t, uint32_t key, const stat_tap_table_item_type *cells)
    {
        const unsigned row = t->num_elements;
        stat_tap_init_table_row(t, row, t->num_fields, cells);
        g_hash_table_insert(rows, GUINT_TO_POINTER(key), GUINT_TO_POINTER(row + 1));
        return row;
    }
};

stat_tap_table *first_table(void *tapdata)
{
    stat_data_t *stat_data = static_cast<stat_data_t *>(tapdata);
    // Each ui here makes a single table in its init callback, so index 0 is the one to fill.
    return g_array_index(stat_data->stat_tap_data->tables, stat_tap_table *, 0);
}

/* Flows. */
enum FlowColumn { flow_name, flow_source, flow_destination, flow_datagrams, flow_lost, flow_duplicates, flow_late,
                  flow_restarts, flow_first_frame, flow_last_frame };
// Must keep the order of FlowColumn, as must the cells in count_flow_record: the enum values index
// the columns, and each cell's type has to match its field's.
stat_tap_table_item flow_fields[] = {
    { TABLE_ITEM_STRING, TAP_ALIGN_LEFT, "Flow", "%s" },
    { TABLE_ITEM_STRING, TAP_ALIGN_LEFT, "Source", "%s" },
    { TABLE_ITEM_STRING, TAP_ALIGN_LEFT, "Destination", "%s" },
    { TABLE_ITEM_UINT, TAP_ALIGN_RIGHT, "Datagrams", "%u" },
    { TABLE_ITEM_STRING, TAP_ALIGN_RIGHT, "Lost", "%s" },
    { TABLE_ITEM_UINT, TAP_ALIGN_RIGHT, "Duplicates", "%u" },
    { TABLE_ITEM_UINT, TAP_ALIGN_RIGHT, "Late", "%u" },
    { TABLE_ITEM_UINT, TAP_ALIGN_RIGHT, "Restarts", "%u" },
    { TABLE_ITEM_UINT, TAP_ALIGN_RIGHT, "First frame", "%u" },
    { TABLE_ITEM_UINT, TAP_ALIGN_RIGHT, "Last frame", "%u" },
};
KeyedTable flow_table{ "TOVIK flows", nullptr };

void init_flows(stat_tap_table_ui *ui) { flow_table.init(ui); }
void reset_flows(stat_tap_table *t) { flow_table.clear(nullptr, t); }

// A flow's first record adds a row with zero counts, then goes through the same updates as later
// ones. If that record is late and in frame 12, the row shows 1 datagram, 1 late, and 12 as both
// first and last frame.
void count_flow_record(stat_tap_table *t, const FlowRecord &record)
{
    const FlowState &flow = *record.flow;
    unsigned row = flow_table.find(flow.ordinal);
    if (row == G_MAXUINT) {
        char name[flow_name_text_size];
        // Zero-filled because the stored name can be shorter than the buffer and format_flow_name
        // is given no length. name_length must not exceed flow_name_size.
        uint8_t raw[flow_name_size] = {};
        memcpy(raw, flow.name, flow.name_length);
        format_flow_name(raw, name, false);
        const stat_tap_table_item_type cells[] = {
            text_cell(g_strdup(name)), text_cell(endpoint_text(flow.src, flow.src_port)),
            text_cell(endpoint_text(flow.dst, flow.dst_port)), uint_cell(0), text_cell(count_text(0)),
            uint_cell(0), uint_cell(0), uint_cell(0), uint_cell(record.frame), uint_cell(record.frame),
        };
        row = flow_table.add(t, flow.ordinal, cells);
    }
    stat_tap_get_field_data(t, row, flow_datagrams)->value.uint_value++;
    // The three tests are independent, so one record can raise several of these counts.
    if (record.duplicate_of != 0)
        stat_tap_get_field_data(t, row, flow_duplicates)->value.uint_value++;
    if (record.late)
        stat_tap_get_field_data(t, row, flow_late)->value.uint_value++;
    if (record.restart)
        stat_tap_get_field_data(t, row, flow_restarts)->value.uint_value++;
    set_cell(t, row, flow_last_frame, uint_cell(record.frame));
    /* What was never captured is known from the flow's state; in one pass
     * it is final once the flow's last record is counted. */
    replace_text(t, row, flow_lost, count_text(flow_numbers_lost(flow)));
}

tap_packet_status count_flows(void *tapdata, packet_info *, epan_dissect_t *, const void *data, tap_flags_t)
{
    const TovikTapData &pdu = *static_cast<const TovikTapData *>(data);
    // pdu_records is called only for an analysed PDU; otherwise the cursor is left alone and
    // nothing is counted.
    const PduRecords *records = pdu.analysed ? pdu_records(pdu.analysis) : nullptr;
    if (records == nullptr)
        return TAP_PACKET_DONT_REDRAW;
    stat_tap_table *t = first_table(tapdata);
    for (const FlowRecord *record = records->flows; record != nullptr; record = record->next)
        count_flow_record(t, *record);
    return TAP_PACKET_REDRAW;
}

/* Navrel messages. */
enum MessageColumn { message_key, message_source, message_id, message_total, message_source_blocks,
                     message_repair_blocks, message_missing, message_duplicates, message_complete,
                     message_first_frame, message_last_frame };
// Same order as MessageColumn and the cells in count_message_record; the %d columns are filled by
// int_cell, the %u ones by uint_cell.
stat_tap_table_item message_fields[] = {
    { TABLE_ITEM_STRING, TAP_ALIGN_LEFT, "Session key", "%s" },
    { TABLE_ITEM_INT, TAP_ALIGN_RIGHT, "Source", "%d" },
    { TABLE_ITEM_INT, TAP_ALIGN_RIGHT, "Message", "%d" },
    { TABLE_ITEM_INT, TAP_ALIGN_RIGHT, "Total", "%d" },
    { TABLE_ITEM_UINT, TAP_ALIGN_RIGHT, "Source blocks", "%u" },
    { TABLE_ITEM_UINT, TAP_ALIGN_RIGHT, "Repair blocks", "%u" },
    { TABLE_ITEM_STRING, TAP_ALIGN_RIGHT, "Missing", "%s" },
    { TABLE_ITEM_UINT, TAP_ALIGN_RIGHT, "Duplicates", "%u" },
    { TABLE_ITEM_STRING, TAP_ALIGN_LEFT, "Complete", "%s" },
    { TABLE_ITEM_UINT, TAP_ALIGN_RIGHT, "First frame", "%u" },
    { TABLE_ITEM_UINT, TAP_ALIGN_RIGHT, "Last frame", "%u" },
};
KeyedTable message_table{ "TOVIK Navrel messages", nullptr };

void init_messages(stat_tap_table_ui *ui) { message_table.init(ui); }
void reset_messages(stat_tap_table *t) { message_table.clear(nullptr, t); }

// Two hex digits a byte and a terminator: a 16-byte key would take 33 characters. append_hex_byte
// returns the place after what it wrote, so the last one is where the terminator goes.
char *session_key_text(const uint8_t (&key)[session_key_size])
{
    char *text = static_cast<char *>(g_malloc(2 * session_key_size + 1));
    char *out = text;
    for (const uint8_t byte : key)
        out = append_hex_byte(out, byte);
    *out = '\0';
    return text;
}

// The record's block counts are taken as totals so far and replace the cells' values, while
// duplicates are counted up here, one record at a time.
void count_message_record(stat_tap_table *t, const MessageRecord &record)
{
    const MessageState &message = *record.message;
    unsigned row = message_table.find(message.ordinal);
    if (row == G_MAXUINT) {
        const stat_tap_table_item_type cells[] = {
            text_cell(session_key_text(message.session_key)), int_cell(message.source_id),
            int_cell(message.message_id), int_cell(message.total), uint_cell(0), uint_cell(0),
            text_cell(count_text(0)), uint_cell(0), text_cell(g_strdup("no")), uint_cell(record.frame),
            uint_cell(record.frame),
        };
        row = message_table.add(t, message.ordinal, cells);
    }
    set_cell(t, row, message_source_blocks, uint_cell(record.source_blocks));
    set_cell(t, row, message_repair_blocks, uint_cell(record.repair_blocks));
    // Subtracting in signed 64 bits keeps a surplus of blocks from wrapping: total 10 with 7
    // source blocks shows 3, while total 4 with 6 gives -2 and shows 0.
    const int64_t missing = int64_t{ message.total } - record.source_blocks;
    replace_text(t, row, message_missing, count_text(missing > 0 ? static_cast<uint64_t>(missing) : 0));
    if (record.duplicate_of != 0)
        stat_tap_get_field_data(t, row, message_duplicates)->value.uint_value++;
    // Goes only from no to yes; a later record that is not complete leaves the cell alone.
    if (record.complete)
        replace_text(t, row, message_complete, g_strdup("yes"));
    set_cell(t, row, message_last_frame, uint_cell(record.frame));
}

tap_packet_status count_messages(void *tapdata, packet_info *, epan_dissect_t *, const void *data, tap_flags_t)
{
    const TovikTapData &pdu = *static_cast<const TovikTapData *>(data);
    const PduRecords *records = pdu.analysed ? pdu_records(pdu.analysis) : nullptr;
    // No cell has changed, so the host is not asked to redraw.
    if (records == nullptr)
        return TAP_PACKET_DONT_REDRAW;
    stat_tap_table *t = first_table(tapdata);
    for (const MessageRecord *record = records->messages; record != nullptr; record = record->next)
        count_message_record(t, *record);
    return TAP_PACKET_REDRAW;
}

/* Missing-block reports, by the source of the missing data. */
enum ReportColumn { report_source, report_count, report_blocks };
// In the order of ReportColumn and of the cells in count_reports.
stat_tap_table_item report_fields[] = {
    { TABLE_ITEM_INT, TAP_ALIGN_RIGHT, "Source", "%d" },
    { TABLE_ITEM_UINT, TAP_ALIGN_RIGHT, "Reports", "%u" },
    { TABLE_ITEM_STRING, TAP_ALIGN_RIGHT, "Blocks reported", "%s" },
};
KeyedTable report_table{ "TOVIK missing-block reports", nullptr };

void init_reports(stat_tap_table_ui *ui) { report_table.init(ui); }
void reset_reports(stat_tap_table *t) { report_table.clear(nullptr, t); }

// Takes the report list straight from the PDU's analysis cursor, where the other two counters go
// through pdu_records.
tap_packet_status count_reports(void *tapdata, packet_info *, epan_dissect_t *, const void *data, tap_flags_t)
{
    const TovikTapData &pdu = *static_cast<const TovikTapData *>(data);
    if (!pdu.analysed || pdu.analysis.reports == nullptr)
        return TAP_PACKET_DONT_REDRAW;
    stat_tap_table *t = first_table(tapdata);
    for (const ReportRecord *report = pdu.analysis.reports; report != nullptr; report = report->next) {
        // The map's keys are unsigned. The cast keeps different sources apart: -1 becomes key
        // 4294967295, while its cell still shows -1.
        const uint32_t key = static_cast<uint32_t>(report->missing_source);
        unsigned row = report_table.find(key);
        if (row == G_MAXUINT) {
            const stat_tap_table_item_type cells[] = { int_cell(report->missing_source), uint_cell(0),
                                                       text_cell(count_text(0)) };
            row = report_table.add(t, key, cells);
        }
        stat_tap_get_field_data(t, row, report_count)->value.uint_value++;
        stat_tap_table_item_type *blocks = stat_tap_get_field_data(t, row, report_blocks);
        // The cell's text is the only store of the sum, so it is parsed, added to and written
        // anew: 40 and a report of 5 blocks give 45. Parsing has to come before replace_text,
        // which frees the old text.
        const uint64_t so_far = g_ascii_strtoull(blocks->value.string_value, nullptr, 10);
        replace_text(t, row, report_blocks, count_text(so_far + report->blocks));
    }
    return TAP_PACKET_REDRAW;
}

tap_param table_params[] = {
    { PARAM_FILTER, "filter", "Filter", nullptr, true },
};

// Sets what the three tables share: the tap, free_cell and the optional filter parameter. nfields
// must be the length of fields, as KeyedTable::init also sizes the table by it.
stat_tap_table_ui table_ui(const char *title, const char *cli, void (*init)(stat_tap_table_ui *), tap_packet_cb count,
                           void (*reset)(stat_tap_table *), stat_tap_table_item *fields, size_t nfields)
{
    stat_tap_table_ui ui{};
    ui.group = REGISTER_PACKET_STAT_GROUP_UNSORTED;
    ui.title = title;
    ui.tap_name = "tovik";
    ui.cli_string = cli;
    ui.stat_tap_init_cb = init;
    ui.packet_func = count;
    ui.stat_tap_reset_table_cb = reset;
    ui.stat_tap_free_table_item_cb = free_cell;
    ui.nfields = nfields;
    ui.fields = fields;
    ui.nparams = G_N_ELEMENTS(table_params);
    ui.params = table_params;
    return ui;
}

// These objects are at file scope because registration takes their addresses, so they have to
// outlive register_tovik_statistics.
stat_tap_table_ui flows_ui = table_ui("TOVIK/Flows", "tovik,flows", init_flows, count_flows, reset_flows,
                                      flow_fields, G_N_ELEMENTS(flow_fields));
stat_tap_table_ui messages_ui = table_ui("TOVIK/Navrel Messages", "tovik,navrel", init_messages, count_messages,
                                         reset_messages, message_fields, G_N_ELEMENTS(message_fields));
stat_tap_table_ui reports_ui = table_ui("TOVIK/Missing-Block Reports", "tovik,reports", init_reports, count_reports,
                                        reset_reports, report_fields, G_N_ELEMENTS(report_fields));

} // namespace

// The two null callbacks are the tree's init and cleanup; count_pdu makes its nodes as it goes, so
// neither is needed.
void register_tovik_statistics(void)
{
    stats_tree_register_plugin("tovik", "tovik", "TOVIK/Summary", 0, count_pdu, nullptr, nullptr);
    register_stat_tap_table_ui(&flows_ui);
    register_stat_tap_table_ui(&messages_ui);
    register_stat_tap_table_ui(&reports_ui);
}
