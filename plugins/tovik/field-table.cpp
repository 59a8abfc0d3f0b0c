/* field-table.cpp
 * The TOVIK fields. The first seven are the protocol's own: the header
 * fields and tovik.len, which carries every detail line with the value 0;
 * tovik.data, tovik.type and tovik.text are registered and never filled.
 * The rest give each value a decoder shows a typed field of its own, filled
 * by hidden items, for filters, columns, exports and statistics.
 *
 * tovik.little_endian has no true/false texts: with them, 4.4's filter
 * engine crashes on "tovik.little_endian matches ...".
 *
 * The magic is registered as tovik.magic: fields that share an abbreviation
 * must share a type, or the host's filter engine crashes when it compares
 * one field's literal with another field's value.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "field-table.h"

#include "decoders.h"
#include "tovik.h"

int hf_tovik_data = -1;
int hf_tovik_magic = -1;
int hf_tovik_checksum = -1;
int hf_tovik_txtime = -1;
int hf_tovik_len = -1;
int hf_tovik_type = -1;
int hf_tovik_text = -1;

int hf_tovik_little_endian = -1;
int hf_tovik_ext_code = -1;
int hf_tovik_ext_length = -1;
int hf_tovik_ext_body = -1;
int hf_tovik_gps_mask = -1;
int hf_tovik_gps_fix_status = -1;
int hf_tovik_gps_time = -1;
int hf_tovik_gps_longitude = -1;
int hf_tovik_gps_latitude = -1;
int hf_tovik_gps_altitude = -1;
int hf_tovik_gps_bearing = -1;
int hf_tovik_gps_speed = -1;
int hf_tovik_gps_satellites = -1;
int hf_tovik_flow_name = -1;
int hf_tovik_flow_sequence = -1;
int hf_tovik_host_type = -1;
int hf_tovik_host_ipv4 = -1;
int hf_tovik_host_address = -1;
int hf_tovik_velantor_tressavel_id = -1;
int hf_tovik_velantor_status = -1;
int hf_tovik_velantor_redline = -1;
int hf_tovik_ebrin_data = -1;
int hf_tovik_navrel_session_key = -1;
int hf_tovik_navrel_source_id = -1;
int hf_tovik_navrel_message_id = -1;
int hf_tovik_navrel_total_blocks = -1;
int hf_tovik_navrel_block_id = -1;
int hf_tovik_navrel_repair = -1;
int hf_tovik_navrel_healing_factor = -1;
int hf_tovik_navrel_erasures_in_message = -1;
int hf_tovik_navrel_missing_source = -1;
int hf_tovik_navrel_missing_message = -1;
int hf_tovik_navrel_erasures = -1;
int hf_tovik_navrel_start_block = -1;
int hf_tovik_navrel_end_block = -1;

void register_tovik_fields(int proto)
{
    static hf_register_info hf[] = {
        { &hf_tovik_data,
          { "Data", "tovik.data", FT_NONE, BASE_NONE, nullptr, 0x0,
            "TOVIK PDU", HFILL } },
        { &hf_tovik_magic,
          { "Magic Number", "tovik.magic", FT_BYTES, BASE_NONE, nullptr, 0x0,
            "TOVIK Header", HFILL } },
        { &hf_tovik_checksum,
          { "Checksum", "tovik.header", FT_UINT64, BASE_DEC, nullptr, 0x0,
            "TOVIK Header", HFILL } },
        { &hf_tovik_txtime,
          { "System Tx Time", "tovik.header", FT_UINT64, BASE_DEC, nullptr, 0x0,
            "TOVIK Header", HFILL } },
        { &hf_tovik_len,
          { "Package Length2", "tovik.len", FT_UINT32, BASE_DEC, nullptr, 0x0,
            "Package Length3", HFILL } },
        { &hf_tovik_type,
          { "Type", "tovik.type", FT_UINT8, BASE_DEC, VALS(packet_type_names), 0x0,
            "Package Type", HFILL } },
        { &hf_tovik_text,
          { "Text", "tovik.text", FT_STRING, BASE_NONE, nullptr, 0x0,
            "Text", HFILL } },

        { &hf_tovik_little_endian,
          { "Little-endian", "tovik.little_endian", FT_BOOLEAN, BASE_NONE, nullptr, 0x0,
            "Byte order of the PDU's extensions: little-endian when the magic is AD BE, else big-endian", HFILL } },
        { &hf_tovik_ext_code,
          { "Extension code", "tovik.ext.code", FT_UINT16, BASE_DEC, VALS(extension_names), 0x0,
            "Code of an extension of the chain; 0 ends it", HFILL } },
        { &hf_tovik_ext_length,
          { "Extension length", "tovik.ext.length", FT_UINT16, BASE_DEC, nullptr, 0x0,
            "Length of an extension's body, in bytes", HFILL } },
        { &hf_tovik_ext_body,
          { "Extension body", "tovik.ext.body", FT_BYTES, BASE_NONE, nullptr, 0x0,
            "Body of an extension of an unknown code, when all of it was captured", HFILL } },

        { &hf_tovik_gps_mask,
          { "GPS presence mask", "tovik.gps.mask", FT_UINT8, BASE_HEX, nullptr, 0x0,
            "Which GPS fields follow: 0x01 fix status, 0x02 time, 0x04 longitude, 0x08 latitude, "
            "0x10 altitude, 0x20 bearing, 0x40 speed, 0x80 satellites", HFILL } },
        { &hf_tovik_gps_fix_status,
          { "GPS fix status", "tovik.gps.fix_status", FT_UINT8, BASE_DEC, VALS(gps_fix_status_names), 0x0,
            "Quality of the sender's GPS fix", HFILL } },
        { &hf_tovik_gps_time,
          { "GPS time", "tovik.gps.time", FT_ABSOLUTE_TIME, ABSOLUTE_TIME_LOCAL, nullptr, 0x0,
            "The sender's clock, in seconds since 1970-01-01 00:00:00 UTC", HFILL } },
        { &hf_tovik_gps_longitude,
          { "GPS longitude", "tovik.gps.longitude", FT_FLOAT, BASE_NONE, nullptr, 0x0,
            "Longitude, in degrees", HFILL } },
        { &hf_tovik_gps_latitude,
          { "GPS latitude", "tovik.gps.latitude", FT_FLOAT, BASE_NONE, nullptr, 0x0,
            "Latitude, in degrees", HFILL } },
        { &hf_tovik_gps_altitude,
          { "GPS altitude", "tovik.gps.altitude", FT_FLOAT, BASE_NONE, nullptr, 0x0,
            "Altitude, in metres", HFILL } },
        { &hf_tovik_gps_bearing,
          { "GPS bearing", "tovik.gps.bearing", FT_FLOAT, BASE_NONE, nullptr, 0x0,
            "Bearing, in degrees", HFILL } },
        { &hf_tovik_gps_speed,
          { "GPS speed", "tovik.gps.speed", FT_FLOAT, BASE_NONE, nullptr, 0x0,
            "Speed, as the sender reports it (also when 0, which shows no line)", HFILL } },
        { &hf_tovik_gps_satellites,
          { "GPS satellites", "tovik.gps.satellites", FT_UINT8, BASE_DEC, nullptr, 0x0,
            "Number of satellites in view", HFILL } },

        { &hf_tovik_flow_name,
          { "Flow name", "tovik.flow.name", FT_STRINGZTRUNC, BASE_NONE, nullptr, 0x0,
            "Name of the flow, up to its first zero byte; bytes that are not printable ASCII, and double quotes, as \\xNN", HFILL } },
        { &hf_tovik_flow_sequence,
          { "Flow sequence number", "tovik.flow.sequence", FT_INT32, BASE_DEC, nullptr, 0x0,
            "Sequence number within the flow", HFILL } },

        { &hf_tovik_host_type,
          { "Host address type", "tovik.host.type", FT_UINT8, BASE_DEC, nullptr, 0x0,
            "4 for an IPv4 address; any other value, a 16-byte address", HFILL } },
        { &hf_tovik_host_ipv4,
          { "Host IPv4 address", "tovik.host.ipv4", FT_IPv4, BASE_NONE, nullptr, 0x0,
            "The host's IPv4 address, read as a 32-bit word in the PDU's byte order", HFILL } },
        { &hf_tovik_host_address,
          { "Host address", "tovik.host.address", FT_BYTES, BASE_NONE, nullptr, 0x0,
            "The host's 16-byte address, as sent", HFILL } },

        { &hf_tovik_velantor_tressavel_id,
          { "Tressavel ID", "tovik.velantor.tressavel_id", FT_INT32, BASE_DEC, nullptr, 0x0,
            "Velantor SA identifier", HFILL } },
        { &hf_tovik_velantor_status,
          { "Velantor status", "tovik.velantor.status", FT_BYTES, BASE_NONE, nullptr, 0x0,
            "Velantor SA Status content, not decoded", HFILL } },
        { &hf_tovik_velantor_redline,
          { "Velantor redline aspect", "tovik.velantor.redline", FT_BYTES, BASE_NONE, nullptr, 0x0,
            "Velantor SA Redline Aspect word, not decoded", HFILL } },
        { &hf_tovik_ebrin_data,
          { "Ebrin data", "tovik.ebrin.data", FT_BYTES, BASE_NONE, nullptr, 0x0,
            "Ebrin word, not decoded", HFILL } },

        { &hf_tovik_navrel_session_key,
          { "Navrel session key", "tovik.navrel.session_key", FT_BYTES, BASE_NONE, nullptr, 0x0,
            "The 8-byte session key, as sent", HFILL } },
        { &hf_tovik_navrel_source_id,
          { "Navrel source ID", "tovik.navrel.source_id", FT_INT32, BASE_DEC, nullptr, 0x0,
            "Identifier of the message's source", HFILL } },
        { &hf_tovik_navrel_message_id,
          { "Navrel message ID", "tovik.navrel.message_id", FT_INT32, BASE_DEC, nullptr, 0x0,
            "Identifier of the message", HFILL } },
        { &hf_tovik_navrel_total_blocks,
          { "Navrel total blocks", "tovik.navrel.total_blocks", FT_INT32, BASE_DEC, nullptr, 0x0,
            "Number of blocks the message is sent in", HFILL } },
        { &hf_tovik_navrel_block_id,
          { "Navrel block ID", "tovik.navrel.block_id", FT_INT32, BASE_DEC, nullptr, 0x0,
            "Number of this block within the message", HFILL } },
        { &hf_tovik_navrel_repair,
          { "Navrel repair", "tovik.navrel.repair", FT_UINT8, BASE_DEC, VALS(navrel_repair_names), 0x0,
            "Whether the block is a repair block", HFILL } },
        { &hf_tovik_navrel_healing_factor,
          { "Navrel healing factor", "tovik.navrel.healing_factor", FT_DOUBLE, BASE_NONE, nullptr, 0x0,
            "Healing factor of the control record", HFILL } },
        { &hf_tovik_navrel_erasures_in_message,
          { "Navrel erasures in message", "tovik.navrel.erasures_in_message", FT_UINT8, BASE_DEC, nullptr, 0x0,
            "Number of erasures in the message", HFILL } },
        { &hf_tovik_navrel_missing_source,
          { "Navrel missing data source", "tovik.navrel.missing_source", FT_INT32, BASE_DEC, nullptr, 0x0,
            "Source of the missing data", HFILL } },
        { &hf_tovik_navrel_missing_message,
          { "Navrel missing data message", "tovik.navrel.missing_message", FT_BYTES, BASE_NONE, nullptr, 0x0,
            "Missing-data message word, not decoded", HFILL } },
        { &hf_tovik_navrel_erasures,
          { "Navrel erasures", "tovik.navrel.erasures", FT_UINT8, BASE_DEC, nullptr, 0x0,
            "Number of erasures", HFILL } },
        { &hf_tovik_navrel_start_block,
          { "Navrel starting block", "tovik.navrel.start_block", FT_INT32, BASE_DEC, nullptr, 0x0,
            "First block of the missing range", HFILL } },
        { &hf_tovik_navrel_end_block,
          { "Navrel ending block", "tovik.navrel.end_block", FT_INT32, BASE_DEC, nullptr, 0x0,
            "Last block of the missing range", HFILL } },
    };
    proto_register_field_array(proto, hf, array_length(hf));
}
