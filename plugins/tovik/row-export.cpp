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
 * The files are written under temporary names and take their own names when
 * the whole capture was read, replacing tables already there; then a summary
 * goes to standard output. A failure to write ends tshark with the host's
 * status for it (2, or 15 from 4.6 on).
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "row-export.h"

#include "field-table.h"
#include "flow-name.h"
#include "line-text.h"
#include "reasons.h"
#include "tap-data.h"

#include <epan/exceptions.h>
#include <epan/stat_tap_ui.h>
#include <epan/tap.h>
#include <epan/to_str.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

bool tovik_rows_wanted = false;

namespace {

/* The columns each field fills, by table: a bit a column, for the field ids
 * from first_field on (the plugin's fields are registered together). */
int first_field;
unsigned field_span;
uint16_t *column_masks;

static_assert(most_columns <= 16, "a table's columns fit a column mask");

void keep_value(RowValues &values, size_t table, int hf, const RowValue &value)
{
    const unsigned index = static_cast<unsigned>(hf - first_field);
    if (index >= field_span)
        return;
    for (unsigned mask = column_masks[table * field_span + index]; mask != 0; mask &= mask - 1)
        values[static_cast<size_t>(__builtin_ctz(mask))] = value;
}

} // namespace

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
    rows->time = static_cast<int64_t>(pinfo->abs_ts.secs) * 1000000000 + pinfo->abs_ts.nsecs;
    copy_address_shallow(&rows->src, &pinfo->src);
    copy_address_shallow(&rows->dst, &pinfo->dst);
    rows->src_port = pinfo->srcport;
    rows->dst_port = pinfo->destport;
    rows->tail = &rows->extensions;
    return rows;
}

ExtensionRow *begin_extension_row(PduRows &rows, packet_info *pinfo, uint16_t code, uint16_t length)
{
    ExtensionRow *row = wmem_new0(pinfo->pool, ExtensionRow);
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

namespace {

enum Format { tsv, rowbinary, format_count };
constexpr const char *format_suffix[format_count] = { ".tsv", ".rowbinary" };

/* One table's file, written through a buffer. */
struct TableFile {
    static constexpr size_t capacity = size_t{ 1 } << 20;

    int fd = -1;
    char *partial = nullptr; /* the name it is written under */
    char *path = nullptr;    /* the name it takes at the end */
    char *name = nullptr;    /* as the summary shows it */
    char *buffer = nullptr;
    size_t used = 0;
    uint64_t rows = 0;
};

struct RowExport {
    char *argument = nullptr;
    char *dir = nullptr;
    char capture[64];        /* its text, not terminated */
    GByteArray *file = nullptr;
    char *file_text = nullptr; /* the file column as TabSeparated writes it, made once */
    size_t file_text_size = 0;
    uint64_t frame_offset = 0;
    bool formats[format_count] = {};
    std::array<std::array<TableFile, row_tables.size()>, format_count> files{};
    uint32_t last_frame = 0; /* frame numbers start at 1 */
    bool finished = false;
};

void discard_partials(RowExport &out)
{
    for (auto &format : out.files) {
        for (TableFile &file : format) {
            if (file.fd >= 0)
                close(file.fd);
            file.fd = -1;
            if (file.partial != nullptr)
                unlink(file.partial);
            g_free(file.partial);
            file.partial = nullptr;
        }
    }
}

[[noreturn]] void give_up(RowExport &out, const char *file, int error)
{
    fprintf(stderr, "tovik: -z %s: cannot write %s: %s; no table written\n", out.argument, file, failure_reason(error));
    discard_partials(out);
    exit(ws::write_failed_status);
}

void write_out(RowExport &out, TableFile &file)
{
    const char *data = file.buffer;
    size_t left = file.used;
    while (left > 0) {
        const ssize_t done = write(file.fd, data, left);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            give_up(out, file.path, errno);
        }
        data += done;
        left -= static_cast<size_t>(done);
    }
    file.used = 0;
}

/* Room for a value of up to size bytes, each written in up to 4 characters. */
char *room(RowExport &out, TableFile &file, size_t size)
{
    if (TableFile::capacity - file.used < 4 * size + 64)
        write_out(out, file);
    return file.buffer + file.used;
}

/* ClickHouse's TabSeparated text: \N for NULL, escapes for the bytes that
 * are not printable ASCII, floats in the fewest digits that read back the same. */
class TsvRow {
public:
    TsvRow(RowExport &out, TableFile &file) : out_(out), file_(file) {}

    void null() { end(append_text(start(2), "\\N")); }
    void nullable() {}
    void unsigned_number(uint64_t value) { end(append_decimal(start(20), value)); }
    void signed_number(int64_t value) { end(append_signed(start(21), value)); }
    template <typename Float>
    void real(Float value)
    {
        char *at = start(32);
        end(std::isnan(value) ? append_text(at, "nan") : std::to_chars(at, at + 32, value).ptr);
    }
    /* Ten digits: 18.16 takes fewer for a date. */
    void datetime(uint32_t seconds)
    {
        char *at = start(10);
        char digits[10];
        const size_t count = static_cast<size_t>(append_decimal(digits, uint64_t{ seconds }) - digits);
        memset(at, '0', 10 - count);
        memcpy(at + 10 - count, digits, count);
        end(at + 10);
    }
    void text(const uint8_t *bytes, size_t size) { end(escape(start(size), bytes, size)); }
    void fixed(const uint8_t *bytes, size_t size) { text(bytes, size); }
    /* Text that is in this form already (room() counts four characters a byte). */
    void escaped(const char *text, size_t size)
    {
        char *o = start((size + 3) / 4);
        memcpy(o, text, size);
        end(o + size);
    }
    static char *escape(char *o, const uint8_t *bytes, size_t size)
    {
        for (size_t i = 0; i < size; ++i) {
            const uint8_t c = bytes[i];
            if (c >= 0x20 && c < 0x7F && c != '\\') {
                *o++ = static_cast<char>(c);
            } else if (c == '\\' || c == '\t' || c == '\n') {
                *o++ = '\\';
                *o++ = c == '\\' ? '\\' : c == '\t' ? 't' : 'n';
            } else {
                *o++ = '\\';
                *o++ = 'x';
                o = append_hex_byte(o, c);
            }
        }
        return o;
    }
    void finish()
    {
        *room(out_, file_, 1) = '\n';
        ++file_.used;
    }

private:
    /* Where a value of up to size bytes goes, after its separator. */
    char *start(size_t size)
    {
        char *at = room(out_, file_, size + 1);
        if (!first_)
            *at++ = '\t';
        first_ = false;
        return at;
    }
    void end(char *stop) { file_.used = static_cast<size_t>(stop - file_.buffer); }

    RowExport &out_;
    TableFile &file_;
    bool first_ = true;
};

/* ClickHouse's RowBinary: little-endian numbers, a flag byte before each
 * Nullable value, strings after their length as a LEB128 number. */
class RowBinaryRow {
public:
    RowBinaryRow(RowExport &out, TableFile &file) : out_(out), file_(file) {}

    void null() { byte(1); }
    void nullable() { byte(0); }
    void unsigned_number(uint64_t value, int size) { little(value, size); }
    void signed_number(int64_t value, int size) { little(static_cast<uint64_t>(value), size); }
    void real(float value)
    {
        uint32_t bits;
        memcpy(&bits, &value, sizeof bits);
        little(bits, 4);
    }
    void real(double value)
    {
        uint64_t bits;
        memcpy(&bits, &value, sizeof bits);
        little(bits, 8);
    }
    void datetime(uint32_t seconds) { little(seconds, 4); }
    void text(const uint8_t *bytes, size_t size)
    {
        char *o = room(out_, file_, size);
        for (uint64_t left = size; ; left >>= 7) {
            if (left < 0x80) {
                *o++ = static_cast<char>(left);
                break;
            }
            *o++ = static_cast<char>((left & 0x7F) | 0x80);
        }
        if (size > 0)
            memcpy(o, bytes, size);
        file_.used = static_cast<size_t>(o + size - file_.buffer);
    }
    void fixed(const uint8_t *bytes, size_t size)
    {
        char *o = room(out_, file_, size);
        memcpy(o, bytes, size);
        file_.used += size;
    }
    void finish() {}

private:
    void byte(uint8_t value)
    {
        *room(out_, file_, 1) = static_cast<char>(value);
        ++file_.used;
    }
    void little(uint64_t value, int size)
    {
        char *o = room(out_, file_, 8);
        for (int i = 0; i < size; ++i)
            o[i] = static_cast<char>(value >> (8 * i));
        file_.used += static_cast<size_t>(size);
    }

    RowExport &out_;
    TableFile &file_;
};

/* The two forms take a number's size only where they need it. */
void put_unsigned(TsvRow &row, uint64_t value, int) { row.unsigned_number(value); }
void put_unsigned(RowBinaryRow &row, uint64_t value, int size) { row.unsigned_number(value, size); }
void put_signed(TsvRow &row, int64_t value, int) { row.signed_number(value); }
void put_signed(RowBinaryRow &row, int64_t value, int size) { row.signed_number(value, size); }

/* The capture's own columns are the same in every row: their text is made
 * once (a hash of hex digits needs no escapes). */
void put_capture(TsvRow &row, const RowExport &out) { row.escaped(out.capture, sizeof out.capture); }
void put_capture(RowBinaryRow &row, const RowExport &out)
{
    row.fixed(reinterpret_cast<const uint8_t *>(out.capture), sizeof out.capture);
}
void put_file(TsvRow &row, const RowExport &out) { row.escaped(out.file_text, out.file_text_size); }
void put_file(RowBinaryRow &row, const RowExport &out) { row.text(out.file->data, out.file->len); }

int size_of(ColumnType type)
{
    switch (type) {
    case ColumnType::uint8: return 1;
    case ColumnType::uint16: return 2;
    case ColumnType::uint32:
    case ColumnType::int32:
    case ColumnType::datetime:
    case ColumnType::float32: return 4;
    default: return 8;
    }
}

/* What one PDU's rows have besides their values. */
struct PduKeys {
    const RowExport &out;
    const PduRows &rows;
    const char *src;
    const char *dst;
    uint16_t position;
};

/* Whether a column has a value to give: else it is NULL. */
bool has_value(const RowColumn &column, const RowValue &value)
{
    if (value.kind == RowKind::absent)
        return false;
    if (column.source == ColumnSource::datetime)
        return static_cast<int64_t>(value.number) >= 0 && static_cast<int64_t>(value.number) <= int64_t{ UINT32_MAX };
    if (column.type == ColumnType::fixed_string && value.kind == RowKind::bytes)
        return value.size == column.size;
    return true;
}

template <typename Row>
void put_text(Row &row, const char *text, size_t size)
{
    row.text(reinterpret_cast<const uint8_t *>(text), size);
}

/* A value that has_value() accepts, in its column's type. */
template <typename Row>
void put_value(Row &row, const RowColumn &column, const RowValue &value)
{
    const ColumnType type = column.type;
    switch (value.kind) {
    case RowKind::absent:
        break;
    case RowKind::integer:
        if (column.source == ColumnSource::datetime) {
            row.datetime(static_cast<uint32_t>(value.number));
        } else if (type == ColumnType::int32 || type == ColumnType::int64) {
            put_signed(row, static_cast<int64_t>(value.number), size_of(type));
        } else {
            put_unsigned(row, value.number, size_of(type));
        }
        break;
    case RowKind::floating:
        if (type == ColumnType::float32)
            row.real(static_cast<float>(value.real));
        else
            row.real(value.real);
        break;
    case RowKind::ipv4: {
        char text[sizeof "255.255.255.255"];
        put_text(row, text, static_cast<size_t>(append_octets(text, static_cast<uint32_t>(value.number)) - text));
        break;
    }
    case RowKind::flow_name: {
        uint8_t raw[flow_name_size] = {};
        memcpy(raw, value.bytes, MIN(value.size, sizeof raw));
        if (column.source == ColumnSource::name_bytes) {
            row.text(raw, strnlen(reinterpret_cast<const char *>(raw), sizeof raw));
        } else {
            char text[flow_name_text_size];
            format_flow_name(raw, text, false);
            put_text(row, text, strlen(text));
        }
        break;
    }
    case RowKind::bytes:
        if (type == ColumnType::fixed_string)
            row.fixed(value.bytes, value.size);
        else
            row.text(value.bytes, value.size);
        break;
    }
}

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
    case ColumnSource::time: put_signed(row, rows.time, 8); break;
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
    /* A frame is one PDU row: a second TOVIK PDU in the same frame (inside
     * a tunnel, say) has no key of its own. */
    if (pdu.rows == nullptr || out.finished || pinfo->num == out.last_frame)
        return TAP_PACKET_DONT_REDRAW;
    out.last_frame = pinfo->num;
    const PduRows &rows = *pdu.rows;
    PduKeys keys{ out, rows, address_to_str(pinfo->pool, &rows.src), address_to_str(pinfo->pool, &rows.dst), 0 };
    write_row(out, pdu_table_index, rows.values, keys);
    for (const ExtensionRow *row = rows.extensions; row != nullptr; row = row->next) {
        keys.position = row->position;
        write_row(out, row->table, row->values, keys);
    }
    return TAP_PACKET_DONT_REDRAW;
}

/* The whole capture was read: the tables take their names. */
void finish_tables(void *tapdata)
{
    RowExport &out = *static_cast<RowExport *>(tapdata);
    if (out.finished)
        return;
    for (auto &format : out.files) {
        for (TableFile &file : format) {
            if (file.fd < 0)
                continue;
            write_out(out, file);
            if (close(file.fd) != 0) {
                file.fd = -1;
                give_up(out, file.path, errno);
            }
            file.fd = -1;
        }
    }
    for (auto &format : out.files) {
        for (TableFile &file : format) {
            if (file.partial == nullptr)
                continue;
            if (rename(file.partial, file.path) != 0)
                give_up(out, file.path, errno);
            g_free(file.partial);
            file.partial = nullptr;
        }
    }
    out.finished = true;
    printf("TOVIK rows in %s:\n", out.dir);
    for (size_t format = 0; format < format_count; ++format) {
        for (const TableFile &file : out.files[format]) {
            if (file.name != nullptr)
                printf("  %-30s %12" PRIu64 "\n", file.name, file.rows);
        }
    }
    fflush(stdout);
}

/* Without the end of the capture (an interrupted read), no table is replaced. */
void free_export(void *tapdata)
{
    RowExport *out = static_cast<RowExport *>(tapdata);
    discard_partials(*out);
    for (auto &format : out->files) {
        for (TableFile &file : format) {
            g_free(file.path);
            g_free(file.name);
            g_free(file.buffer);
        }
    }
    g_byte_array_free(out->file, TRUE);
    g_free(out->file_text);
    g_free(out->dir);
    g_free(out->argument);
    delete out;
}

[[noreturn]] void refuse(const char *argument, const char *why)
{
    fprintf(stderr, "tovik: -z %s: %s\n", argument, why);
    fprintf(stderr, "tovik: usage: -z tovik,rows,DIR[,format=tsv|rowbinary|both][,capture=HASH][,file=NAME]"
                    "[,frame_offset=N] (DIR cannot hold a comma; in NAME, %%XX stands for a byte)\n");
    exit(1);
}

int hex_value(char c)
{
    return g_ascii_isxdigit(c) ? g_ascii_xdigit_value(c) : -1;
}

bool decode_percents(const char *text, GByteArray *into)
{
    for (const char *p = text; *p != '\0'; ++p) {
        uint8_t byte = static_cast<uint8_t>(*p);
        if (*p == '%') {
            const int high = hex_value(p[1]);
            const int low = high < 0 ? -1 : hex_value(p[2]);
            if (low < 0)
                return false;
            byte = static_cast<uint8_t>(high << 4 | low);
            p += 2;
        }
        g_byte_array_append(into, &byte, 1);
    }
    return true;
}

void read_options(RowExport &out, char **words)
{
    bool format_given = false;
    for (char **word = words; *word != nullptr; ++word) {
        const char *equals = strchr(*word, '=');
        const char *value = equals != nullptr ? equals + 1 : "";
        const std::string_view option(*word, equals != nullptr ? static_cast<size_t>(equals - *word) : strlen(*word));
        char why[160];
        if (option == "format") {
            const std::string_view form(value);
            out.formats[tsv] = form == "tsv" || form == "both";
            out.formats[rowbinary] = form == "rowbinary" || form == "both";
            if (!out.formats[tsv] && !out.formats[rowbinary])
                refuse(out.argument, "format= takes tsv, rowbinary or both");
            format_given = true;
        } else if (option == "capture") {
            bool hex = strlen(value) == 64;
            for (const char *p = value; hex && *p != '\0'; ++p)
                hex = g_ascii_isxdigit(*p);
            if (!hex)
                refuse(out.argument, "capture= takes the capture's hash: 64 hex digits");
            memcpy(out.capture, value, sizeof out.capture);
        } else if (option == "file") {
            g_byte_array_set_size(out.file, 0);
            if (!decode_percents(value, out.file))
                refuse(out.argument, "file=: a % must be followed by two hex digits");
        } else if (option == "frame_offset") {
            char *end;
            errno = 0;
            const unsigned long long offset = g_ascii_strtoull(value, &end, 10);
            if (*value == '\0' || *end != '\0' || errno != 0 || offset > UINT32_MAX || !g_ascii_isdigit(*value))
                refuse(out.argument, "frame_offset= takes a number from 0 to 4294967295");
            out.frame_offset = offset;
        } else {
            snprintf(why, sizeof why, "unknown option \"%.*s\" (known: format, capture, file, frame_offset)",
                     static_cast<int>(MIN(option.size(), size_t{ 60 })), option.data());
            refuse(out.argument, why);
        }
    }
    if (!format_given)
        out.formats[tsv] = true;
}

void open_table(RowExport &out, size_t format, size_t table)
{
    TableFile &file = out.files[format][table];
    const std::string_view name = row_tables[table].name;
    file.name = g_strdup_printf("%.*s%s", static_cast<int>(name.size()), name.data(), format_suffix[format]);
    file.path = g_build_filename(out.dir, file.name, nullptr);
    char *hidden = g_strdup_printf(".%s.%ld.partial", file.name, static_cast<long>(getpid()));
    file.partial = g_build_filename(out.dir, hidden, nullptr);
    g_free(hidden);
    file.fd = open(file.partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0) {
        const int error = errno;
        g_free(file.partial);
        file.partial = nullptr;
        give_up(out, file.path, error);
    }
    file.buffer = static_cast<char *>(g_malloc(TableFile::capacity));
    if (format == tsv) {
        /* The header: ClickHouse's TabSeparatedWithNames reads past it. */
        char *o = file.buffer;
        const RowTable &described = row_tables[table];
        for (size_t column = 0; column < described.count; ++column) {
            if (column > 0)
                *o++ = '\t';
            memcpy(o, described.columns[column].name.data(), described.columns[column].name.size());
            o += described.columns[column].name.size();
        }
        *o++ = '\n';
        file.used = static_cast<size_t>(o - file.buffer);
        write_out(out, file);
    }
}

/* Its failures end tshark here, with a message of its own, before any row. */
ws::stat_started start_export(const char *argument, void *)
{
    constexpr std::string_view command = "tovik,rows";
    const char *rest = argument + command.size();
    if (*rest != ',' && *rest != '\0') {
        fprintf(stderr, "tovik: invalid -z argument \"%s\" (did you mean -z tovik,rows,DIR?)\n", argument);
        exit(1);
    }
    /* No C++ exception may reach the host: g_new's way, an end on no memory. */
    RowExport *out = new (std::nothrow) RowExport;
    if (out == nullptr)
        g_error("tovik: out of memory");
    out->argument = g_strdup(argument);
    out->file = g_byte_array_new();
    memset(out->capture, '0', sizeof out->capture);
    if (strcmp(g_get_prgname(), "tshark") != 0)
        refuse(argument, "the row export is tshark's (other programs redraw their statistics as they read)");
    char **words = g_strsplit(*rest == ',' ? rest + 1 : rest, ",", -1);
    if (words[0] == nullptr || words[0][0] == '\0')
        refuse(argument, "no folder given");
    out->dir = g_strdup(words[0]);
    read_options(*out, words + 1);
    g_strfreev(words);
    out->file_text = static_cast<char *>(g_malloc(4 * out->file->len + 1));
    out->file_text_size = static_cast<size_t>(TsvRow::escape(out->file_text, out->file->data, out->file->len) -
                                              out->file_text);

    if (g_mkdir_with_parents(out->dir, 0777) != 0) {
        fprintf(stderr, "tovik: -z %s: cannot make the folder %s: %s\n", argument, out->dir, failure_reason(errno));
        exit(ws::write_failed_status);
    }
    if (!g_file_test(out->dir, G_FILE_TEST_IS_DIR)) {
        fprintf(stderr, "tovik: -z %s: %s is not a folder\n", argument, out->dir);
        exit(ws::write_failed_status);
    }
    for (size_t format = 0; format < format_count; ++format) {
        if (!out->formats[format])
            continue;
        for (size_t table = 0; table < row_tables.size(); ++table)
            open_table(*out, format, table);
    }

    GString *error = register_tap_listener("tovik", out, nullptr, TL_REQUIRES_NOTHING, nullptr, write_pdu,
                                           finish_tables, free_export);
    if (error != nullptr) {
        fprintf(stderr, "tovik: -z %s: %s\n", argument, error->str);
        g_string_free(error, TRUE);
        discard_partials(*out);
        exit(1);
    }
    tovik_rows_wanted = true;
    return ws::stat_start_done();
}

stat_tap_ui row_export_ui = { REGISTER_PACKET_STAT_GROUP_UNSORTED, "TOVIK rows", "tovik,rows", start_export, 0,
                              nullptr };

} // namespace

void register_row_export(void)
{
    register_stat_tap_ui(&row_export_ui, nullptr);
}
