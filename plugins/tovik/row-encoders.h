/* row-encoders.h
 * The two forms the row export writes a row's values in: ClickHouse's
 * TabSeparated text and its RowBinary.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_ROW_ENCODERS_H
#define TOVIK_ROW_ENCODERS_H

#include "flow-name.h"
#include "line-text.h"
#include "row-export.h"
#include "row-files.h"

#include <charconv>
#include <cmath>
#include <cstring>

/* ClickHouse's TabSeparated text: \N for NULL, escapes for the bytes that
 * are not printable ASCII, floats in the fewest digits that read back the same. */
class TsvRow {
public:
    TsvRow(RowExport &out, TableFile &file) : out_(out), file_(file) {}

    void null() { end(append_text(start(2), "\\N")); }
    /* Text has no mark for a value that is present; this exists because put_row calls it for both
       forms. */
    void nullable() {}
    /* The largest 64-bit number, 18446744073709551615, has 20 digits. */
    void unsigned_number(uint64_t value) { end(append_decimal(start(20), value)); }
    void signed_number(int64_t value) { end(append_signed(start(21), value)); }
    template <typename Float>
    void real(Float value)
    {
        char *at = start(32);
        /* A NaN is written by hand because to_chars may give it a sign. The shortest form of a
           double takes at most 24 characters, so 32 are enough. */
        end(std::isnan(value) ? append_text(at, "nan") : std::to_chars(at, at + 32, value).ptr);
    }
    /* Ten digits: 18.16 takes fewer for a date. */
    void datetime(uint32_t seconds)
    {
        char *at = start(10);
        char digits[10];
        /* The digits are made aside because their count decides the padding: 1234 gives a count of
           4, so six zeros stay in front and the field reads 0000001234. */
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
        /* Rounded up to the bytes that would need this many characters: 5 characters ask for 2
           bytes, room for 8. */
        char *o = start((size + 3) / 4);
        memcpy(o, text, size);
        end(o + size);
    }
    /* Writes no terminator and returns the end. The caller provides four characters for each byte,
       the longest escape: a letter, a tab and a zero byte become a, \t and \x00, seven characters
       in all. It is static so that start_export can prepare the file column's text before there is
       a row. */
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
        /* One more than the value, for the tab. The tab and the value count in file_.used only
           when end() is called, so each start() needs its end() before more room is asked for. */
        char *at = room(out_, file_, size + 1);
        if (!first_)
            *at++ = '\t';
        first_ = false;
        return at;
    }
    void end(char *stop) { file_.used = static_cast<size_t>(stop - file_.buffer); }

    RowExport &out_;
    TableFile &file_;
    /* True until the first value, which gets no tab before it; write_row makes a new object for
       each row. */
    bool first_ = true;
};

/* ClickHouse's RowBinary: little-endian numbers, a flag byte before each
 * Nullable value, strings after their length as a LEB128 number. */
class RowBinaryRow {
public:
    RowBinaryRow(RowExport &out, TableFile &file) : out_(out), file_(file) {}

    /* The flag stands alone: a NULL has no value bytes after it. */
    void null() { byte(1); }
    void nullable() { byte(0); }
    void unsigned_number(uint64_t value, int size) { little(value, size); }
    void signed_number(int64_t value, int size) { little(static_cast<uint64_t>(value), size); }
    void real(float value)
    {
        /* The float's bits go through an integer so that little() sets the byte order, whatever
           the host's own is. */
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
        /* Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes
           0xAC 0x02, and an empty string is the single byte 0. */
        for (uint64_t left = size; ; left >>= 7) {
            if (left < 0x80) {
                *o++ = static_cast<char>(left);
                break;
            }
            *o++ = static_cast<char>((left & 0x7F) | 0x80);
        }
        /* An empty value may come with a null pointer, which memcpy does not allow even for no
           bytes. */
        if (size > 0)
            memcpy(o, bytes, size);
        file_.used = static_cast<size_t>(o + size - file_.buffer);
    }
    /* No length is written, so size must be exactly the column's own, or a reader would take every
       later column from the wrong place. */
    void fixed(const uint8_t *bytes, size_t size)
    {
        char *o = room(out_, file_, size);
        memcpy(o, bytes, size);
        file_.used += size;
    }
    /* Nothing stands between rows in RowBinary: a reader finds the end by the column types. */
    void finish() {}

private:
    void byte(uint8_t value)
    {
        *room(out_, file_, 1) = static_cast<char>(value);
        ++file_.used;
    }
    void little(uint64_t value, int size)
    {
        /* Asks for 8 bytes, the widest number, but only size of them are written and counted. The
           low bytes come first: 0x1234 in 2 bytes is 34 12, and -2 in 4 bytes is FE FF FF FF. */
        char *o = room(out_, file_, 8);
        for (int i = 0; i < size; ++i)
            o[i] = static_cast<char>(value >> (8 * i));
        file_.used += static_cast<size_t>(size);
    }

    RowExport &out_;
    TableFile &file_;
};

/* The two forms take a number's size only where they need it. */
inline void put_unsigned(TsvRow &row, uint64_t value, int) { row.unsigned_number(value); }
inline void put_unsigned(RowBinaryRow &row, uint64_t value, int size) { row.unsigned_number(value, size); }
inline void put_signed(TsvRow &row, int64_t value, int) { row.signed_number(value); }
inline void put_signed(RowBinaryRow &row, int64_t value, int size) { row.signed_number(value, size); }

/* The width of a number in RowBinary. The default serves the 64-bit types; put_value asks only for
   integers. */
inline int size_of(ColumnType type)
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

/* Whether a column has a value to give: else it is NULL. */
inline bool has_value(const RowColumn &column, const RowValue &value)
{
    if (value.kind == RowKind::absent)
        return false;
    /* The number holds a signed count of seconds. One outside 0 to 4294967295 becomes NULL, since
       put_value's cast to 32 bits would turn -1 into the year 2106. */
    if (column.source == ColumnSource::datetime)
        return static_cast<int64_t>(value.number) >= 0 && static_cast<int64_t>(value.number) <= int64_t{ UINT32_MAX };
    /* A value of another length cannot go into a fixed-size column, so it is NULL, neither padded
       nor cut. */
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
            /* The column's type, not the value, decides the sign: the same 64 bits are read as -1
               here and as 18446744073709551615 below. */
            put_signed(row, static_cast<int64_t>(value.number), size_of(type));
        } else {
            put_unsigned(row, value.number, size_of(type));
        }
        break;
    case RowKind::floating:
        /* Narrowed before it is written, so that text gets the digits a float needs: a float's 0.1
           widened to double would print as 0.10000000149011612. */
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
        /* Zeroed first, so a name shorter than flow_name_size is filled up with zero bytes; a
           longer one loses its tail. */
        uint8_t raw[flow_name_size] = {};
        memcpy(raw, value.bytes, MIN(value.size, sizeof raw));
        if (column.source == ColumnSource::name_bytes) {
            /* The bytes up to the first zero. A name that fills all eight has no terminator, hence
               the bound. */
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

#endif /* TOVIK_ROW_ENCODERS_H */
