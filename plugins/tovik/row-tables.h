/* row-tables.h
 * The tables the row export writes (tshark -z tovik,rows,DIR): one row per
 * PDU, one per extension in the table of its kind, each column with its
 * type and where its value comes from. sql/schema.sql declares the same
 * tables for ClickHouse, column for column (a test holds the two together).
 *
 * Plain data only, so that the test can read it without the host.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_ROW_TABLES_H
#define TOVIK_ROW_TABLES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

/* ClickHouse's types, as the columns use them. */
enum class ColumnType : uint8_t { uint8, uint16, uint32, uint64, int32, int64, float32, float64, datetime, string, fixed_string };

enum class ColumnSource : uint8_t {
    field,      /* the value the decoders gave the field */
    capture,    /* the export's capture=HASH */
    file,       /* the export's file=NAME */
    frame,      /* the frame number, plus the export's frame_offset= */
    arrival,    /* the frame's time, in ns since 1970-01-01 00:00:00 UTC */
    src,        /* the frame's source address, as the host writes it */
    dst,
    sport,      /* the UDP ports */
    dport,
    position,   /* the extension's place in its chain, from 0 */
    malformed,  /* 1 when the dissection of the PDU ended with a malformed-packet error */
    name_bytes, /* the field's flow name as sent, up to its first zero byte */
    datetime,   /* the field's seconds, where a DateTime holds them (1970 to 2106) */
};

struct RowColumn {
    std::string_view name;
    ColumnType type;
    uint16_t size;          /* of a fixed_string */
    bool nullable;
    ColumnSource source;
    std::string_view field; /* the field it is the value of, or derives from */
};

constexpr RowColumn key(std::string_view name, ColumnType type, ColumnSource source, uint16_t size = 0)
{
    return { name, type, size, false, source, {} };
}

/* A value of a field: NULL where the datagram does not carry it or its bytes were not captured. */
constexpr RowColumn value(std::string_view name, ColumnType type, std::string_view field, uint16_t size = 0)
{
    return { name, type, size, true, ColumnSource::field, field };
}

constexpr RowColumn derived(std::string_view name, ColumnType type, ColumnSource source, std::string_view field)
{
    return { name, type, 0, true, source, field };
}

constexpr size_t most_columns = 16;

struct RowTable {
    std::string_view name;
    size_t count;
    std::array<RowColumn, most_columns> columns;
    std::array<uint16_t, 4> codes; /* the extension codes it holds; none for the PDUs and for unknown codes */
};

namespace row_columns {
using T = ColumnType;
using S = ColumnSource;
constexpr RowColumn capture = key("capture", T::fixed_string, S::capture, 64);
constexpr RowColumn frame = key("frame", T::uint32, S::frame);
constexpr RowColumn position = key("position", T::uint16, S::position);
constexpr RowColumn length = value("length", T::uint16, "tovik.ext.length");
constexpr RowColumn code = { "code", T::uint16, 0, false, S::field, "tovik.ext.code" };
} // namespace row_columns

template <typename... Columns>
constexpr RowTable row_table(std::string_view name, std::array<uint16_t, 4> codes, Columns... columns)
{
    static_assert(sizeof...(Columns) <= most_columns, "a table has at most most_columns columns");
    return { name, sizeof...(Columns), { columns... }, codes };
}

/* An extension's table starts with its keys. */
template <typename... Columns>
constexpr RowTable extension_table(std::string_view name, std::array<uint16_t, 4> codes, Columns... columns)
{
    using namespace row_columns;
    return row_table(name, codes, capture, frame, position, columns...);
}

inline constexpr std::array<RowTable, 9> row_tables{ [] {
    using namespace row_columns;
    constexpr std::array<uint16_t, 4> none{};
    return std::array<RowTable, 9>{ {
        row_table("tovik_pdus", none,
                  capture, key("file", T::string, S::file), frame, key("time", T::int64, S::arrival),
                  key("src", T::string, S::src), key("dst", T::string, S::dst),
                  key("sport", T::uint16, S::sport), key("dport", T::uint16, S::dport),
                  value("little_endian", T::uint8, "tovik.little_endian"),
                  value("checksum", T::uint64, "tovik.checksum"), value("tx_time", T::uint64, "tovik.tx_time"),
                  value("type", T::uint8, "tovik.type"), key("malformed", T::uint8, S::malformed)),
        extension_table("tovik_gps", { 1 }, length,
                        value("mask", T::uint8, "tovik.gps.mask"),
                        value("fix_status", T::uint8, "tovik.gps.fix_status"),
                        value("time", T::int64, "tovik.gps.time"),
                        derived("datetime", T::datetime, S::datetime, "tovik.gps.time"),
                        value("longitude", T::float32, "tovik.gps.longitude"),
                        value("latitude", T::float32, "tovik.gps.latitude"),
                        value("altitude", T::float32, "tovik.gps.altitude"),
                        value("bearing", T::float32, "tovik.gps.bearing"),
                        value("speed", T::float32, "tovik.gps.speed"),
                        value("satellites", T::uint8, "tovik.gps.satellites")),
        extension_table("tovik_flow", { 2 }, length,
                        value("name", T::string, "tovik.flow.name"),
                        derived("name_bytes", T::string, S::name_bytes, "tovik.flow.name"),
                        value("sequence", T::int32, "tovik.flow.sequence")),
        extension_table("tovik_host", { 3 }, length,
                        value("type", T::uint8, "tovik.host.type"),
                        value("ipv4", T::string, "tovik.host.ipv4"),
                        value("address", T::fixed_string, "tovik.host.address", 16)),
        extension_table("tovik_velantor", { 1000, 1002, 1003 },
                        code, length,
                        value("tressavel_id", T::int32, "tovik.velantor.tressavel_id"),
                        value("status", T::string, "tovik.velantor.status"),
                        value("redline", T::fixed_string, "tovik.velantor.redline", 4)),
        extension_table("tovik_ebrin", { 1013 }, length,
                        value("data", T::fixed_string, "tovik.ebrin.data", 4)),
        extension_table("tovik_navrel_data", { 1024 }, length,
                        value("session_key", T::fixed_string, "tovik.navrel.session_key", 8),
                        value("source_id", T::int32, "tovik.navrel.source_id"),
                        value("message_id", T::int32, "tovik.navrel.message_id"),
                        value("total_blocks", T::int32, "tovik.navrel.total_blocks"),
                        value("block_id", T::int32, "tovik.navrel.block_id"),
                        value("repair", T::uint8, "tovik.navrel.repair")),
        extension_table("tovik_navrel_control", { 1025 }, length,
                        value("session_key", T::fixed_string, "tovik.navrel.session_key", 8),
                        value("source_id", T::int32, "tovik.navrel.source_id"),
                        value("healing_factor", T::float64, "tovik.navrel.healing_factor"),
                        value("erasures_in_message", T::uint8, "tovik.navrel.erasures_in_message"),
                        value("missing_source", T::int32, "tovik.navrel.missing_source"),
                        value("missing_message", T::fixed_string, "tovik.navrel.missing_message", 4),
                        value("erasures", T::uint8, "tovik.navrel.erasures"),
                        value("start_block", T::int32, "tovik.navrel.start_block"),
                        value("end_block", T::int32, "tovik.navrel.end_block")),
        extension_table("tovik_unknown", none,
                        code, length,
                        value("body", T::string, "tovik.ext.body")),
    } };
}() };

constexpr size_t pdu_table_index = 0;
constexpr size_t unknown_table_index = row_tables.size() - 1;

/* The table of an extension code. */
constexpr size_t row_table_of(uint16_t code)
{
    for (size_t i = 1; i < unknown_table_index; ++i) {
        for (const uint16_t held : row_tables[i].codes) {
            if (held == code && held != 0)
                return i;
        }
    }
    return unknown_table_index;
}

#endif /* TOVIK_ROW_TABLES_H */
