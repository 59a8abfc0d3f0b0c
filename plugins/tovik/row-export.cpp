/* row-export.cpp
 * tshark -q -r CAPTURE -z tovik,rows,DIR[,OPTION...]: one file per table of
 * row-tables.h in DIR, rows as the decoders read the values, written as the
 * capture is read. Options:
 *   format=tsv|rowbinary|both  ClickHouse's TabSeparatedWithNames (TABLE.tsv,
 *                              the default) or RowBinary (TABLE.rowbinary)
 *   capture=HASH               the capture column (64 hex digits; default 64 zeros)
 *   file=NAME                  the file column, %XX for a byte that cannot stand
 *                              in the argument (a comma, say); default empty
 *   frame_offset=N             added to each frame number (a piece of a larger capture)
 *   first_frame=N              no rows of the frames before frame N (as tshark numbers
 *                              them): a piece that starts earlier than its range, so that
 *                              IP fragments sent before its first frame are reassembled
 * The files are written under temporary names and take their own names when
 * the whole capture was read, replacing tables already there, with
 * manifest.json beside them (each file's table, format and rows, for
 * programs); then a summary goes to standard output, for people. A failure to
 * write ends tshark's read and leaves it the host's status for it (2, or 15
 * from 4.6 on); docs/development.md says how on each release.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "row-export.h"

#include "field-table.h"
#include "reasons.h"
#include "row-encoders.h"
#include "row-files.h"
#include "row-options.h"
#include "tap-data.h"

#include <epan/exceptions.h>
#include <epan/stat_tap_ui.h>
#include <epan/tap.h>
#include <epan/to_str.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

/* The capture's own columns are the same in every row: their text is made
 * once (a hash of hex digits needs no escapes). */
void put_capture(TsvRow &row, const RowExport &out) { row.escaped(out.capture, sizeof out.capture); }
void put_capture(RowBinaryRow &row, const RowExport &out)
{
    row.fixed(reinterpret_cast<const uint8_t *>(out.capture), sizeof out.capture);
}
void put_file(TsvRow &row, const RowExport &out) { row.escaped(out.file_text, out.file_text_size); }
void put_file(RowBinaryRow &row, const RowExport &out) { row.text(out.file->data, out.file->len); }

/* What one PDU's rows have besides their values. */
struct PduKeys {
    const RowExport &out;
    const PduRows &rows;
    const char *src;
    const char *dst;
    uint16_t position;
};

template <typename Row>
void put_key(Row &row, const RowColumn &column, const PduKeys &keys)
{
    const PduRows &rows = keys.rows;
    switch (column.source) {
    case ColumnSource::capture: put_capture(row, keys.out); break;
    case ColumnSource::file: put_file(row, keys.out); break;
    case ColumnSource::frame:
        put_unsigned(row, static_cast<uint32_t>(rows.frame + keys.out.frame_offset), 4);
        break;
    case ColumnSource::arrival: put_signed(row, rows.arrival, 8); break;
    case ColumnSource::src: put_text(row, keys.src, strlen(keys.src)); break;
    case ColumnSource::dst: put_text(row, keys.dst, strlen(keys.dst)); break;
    case ColumnSource::sport: put_unsigned(row, static_cast<uint16_t>(rows.src_port), 2); break;
    case ColumnSource::dport: put_unsigned(row, static_cast<uint16_t>(rows.dst_port), 2); break;
    case ColumnSource::position: put_unsigned(row, keys.position, 2); break;
    case ColumnSource::malformed: {
        /* A cut-short capture (BoundsError) or an unreassembled fragment
         * is not malformed; what the host marks "[Malformed Packet]" is. */
        const unsigned e = rows.exception;
        put_unsigned(row, e != 0 && e != BoundsError && e != FragmentBoundsError, 1);
        break;
    }
    default: break;
    }
}

// Writes the columns strictly in the order of the table, which the TSV header also follows.
// RowBinary has no separators, so a reader finds a column only by the sizes of those before it:
// each nullable column must give its flag, and each value its exact form.
template <typename Row>
void put_row(Row &row, const RowTable &table, const RowValues &values, const PduKeys &keys)
{
    for (size_t i = 0; i < table.count; ++i) {
        const RowColumn &column = table.columns[i];
        if (!column.nullable) {
            if (column.source == ColumnSource::field)
                put_value(row, column, values[i]);
            else
                put_key(row, column, keys);
            continue;
        }
        /* Nullable columns are the fields' values and what derives from them. */
        if (!has_value(column, values[i])) {
            row.null();
            continue;
        }
        row.nullable();
        put_value(row, column, values[i]);
    }
    row.finish();
}

// Each chosen format is written from the same values and counts its own rows. The row objects live
// for one row only, which is what resets the tab logic of TsvRow.
void write_row(RowExport &out, size_t table, const RowValues &values, const PduKeys &keys)
{
    if (out.formats[tsv]) {
        TableFile &file = out.files[tsv][table];
        TsvRow row(out, file);
        put_row(row, row_tables[table], values, keys);
        ++file.rows;
    }
    if (out.formats[rowbinary]) {
        TableFile &file = out.files[rowbinary][table];
        RowBinaryRow row(out, file);
        put_row(row, row_tables[table], values, keys);
        ++file.rows;
    }
}

tap_packet_status write_pdu(void *tapdata, packet_info *pinfo, epan_dissect_t *, const void *data, tap_flags_t)
{
    RowExport &out = *static_cast<RowExport *>(tapdata);
    const TovikTapData &pdu = *static_cast<const TovikTapData *>(data);
    /* After a failure to write, the host stops calling until its read ends. */
    if (out.failed)
        return TAP_PACKET_FAILED;
    /* A frame is one PDU row: a second TOVIK PDU in the same frame (inside
     * a tunnel, say) has no key of its own. */
    if (pdu.rows == nullptr || out.finished || pinfo->num == out.last_frame || pinfo->num < out.first_frame)
        return TAP_PACKET_DONT_REDRAW;
    out.last_frame = pinfo->num;
    const PduRows &rows = *pdu.rows;
    PduKeys keys{ out, rows, address_to_str(pinfo->pool, &rows.src), address_to_str(pinfo->pool, &rows.dst), 0 };
    write_row(out, pdu_table_index, rows.values, keys);
    for (const ExtensionRow *row = rows.extensions; row != nullptr; row = row->next) {
        keys.position = row->position;
        write_row(out, row->table, row->values, keys);
    }
    return out.failed ? TAP_PACKET_FAILED : TAP_PACKET_DONT_REDRAW;
}

/* A refused argument: the message was written and nothing made. */
ws::stat_started refuse_start(RowExport *out, char **words)
{
    g_strfreev(words);
    free_export(out);
    return ws::stat_start_refused();
}

/* A folder or a file it cannot make. Before the read there is none to end,
 * and 4.6's no to a start means a wrong option (1): like the host's own
 * statistics, the start ends tshark, with its status for output it cannot
 * write, once no file of the export is left. */
[[noreturn]] void cannot_start(RowExport *out)
{
    free_export(out);
    exit(ws::write_failed_status);
}

/* Its failures are told here, each with a message of its own, before any
 * row: a wrong argument is the start's no (tshark's end before 4.6), a
 * folder or file it cannot make the end of tshark. */
ws::stat_started start_export(const char *argument, void *)
{
    constexpr std::string_view command = "tovik,rows";
    const char *rest = argument + command.size();
    if (*rest != ',' && *rest != '\0') {
        fprintf(stderr, "tovik: invalid -z argument \"%s\" (did you mean -z tovik,rows,DIR?)\n", argument);
        return ws::stat_start_refused();
    }
    /* No C++ exception may reach the host: g_new's way, an end on no memory. */
    RowExport *out = new (std::nothrow) RowExport;
    if (out == nullptr)
        g_error("tovik: out of memory");
    out->argument = g_strdup(argument);
    out->file = g_byte_array_new();
    memset(out->capture, '0', sizeof out->capture);
    if (strcmp(g_get_prgname(), "tshark") != 0) {
        refuse(argument, "the row export is tshark's (other programs redraw their statistics as they read)");
        return refuse_start(out, nullptr);
    }
    char **words = g_strsplit(*rest == ',' ? rest + 1 : rest, ",", -1);
    if (words[0] == nullptr || words[0][0] == '\0') {
        refuse(argument, "no folder given");
        return refuse_start(out, words);
    }
    out->dir = g_strdup(words[0]);
    if (!read_options(*out, words + 1))
        return refuse_start(out, words);
    g_strfreev(words);
    out->file_text = static_cast<char *>(g_malloc(4 * out->file->len + 1));
    out->file_text_size = static_cast<size_t>(TsvRow::escape(out->file_text, out->file->data, out->file->len) -
                                              out->file_text);

    if (g_mkdir_with_parents(out->dir, 0777) != 0) {
        fprintf(stderr, "tovik: -z %s: cannot make the folder %s: %s\n", argument, out->dir, failure_reason(errno));
        cannot_start(out);
    }
    if (!g_file_test(out->dir, G_FILE_TEST_IS_DIR)) {
        fprintf(stderr, "tovik: -z %s: %s is not a folder\n", argument, out->dir);
        cannot_start(out);
    }
    for (size_t format = 0; format < format_count; ++format) {
        if (!out->formats[format])
            continue;
        for (size_t table = 0; table < row_tables.size(); ++table) {
            if (!open_table(*out, format, table))
                cannot_start(out);
        }
    }

    GString *error = register_tap_listener("tovik", out, nullptr, TL_REQUIRES_NOTHING, nullptr, write_pdu,
                                           finish_tables, free_export);
    if (error != nullptr) {
        fprintf(stderr, "tovik: -z %s: %s\n", argument, error->str);
        g_string_free(error, TRUE);
        return refuse_start(out, nullptr);
    }
    out->reading = true;
    tovik_rows_wanted = true;
    return ws::stat_start_done();
}

// The command text here must stay the same as the one start_export() skips, as that function steps
// over its length without comparing the characters.
stat_tap_ui row_export_ui = { REGISTER_PACKET_STAT_GROUP_UNSORTED, "TOVIK rows", "tovik,rows", start_export, 0,
                              nullptr };

} // namespace

void register_row_export(void)
{
    register_stat_tap_ui(&row_export_ui, nullptr);
}

