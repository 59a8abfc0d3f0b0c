/* field-table.cpp
 * The TOVIK fields. The first seven are the protocol's own: the header
 * fields and tovik.len, which carries every detail line with the value 0;
 * tovik.data, tovik.type and tovik.text are registered and never filled.
 * The rest give each value a decoder shows a typed field of its own, filled
 * by hidden items, for filters, columns, exports and statistics; then come
 * the sequence analysis's fields and the expert infos.
 *
 * The GPS values are FT_DOUBLE holding the float that was sent: the host
 * prints an FT_FLOAT with six significant digits in exports, which moves a
 * position by up to a hundred metres, and a double with fifteen, which give
 * the float back exactly.
 *
 * tovik.little_endian has no true/false texts: with them, 4.4's filter
 * engine crashes on "tovik.little_endian matches ...".
 *
 * The analysis's markers (a restart, a late record, a complete message) are
 * booleans, always true, whose items show only their name as an FT_NONE
 * item would: exports give an FT_NONE item no value (null in -T ek), which
 * a search cluster does not index, so a query could not find the records.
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

// Gives Wireshark the table of TOVIK fields and expert infos, and holds the ids by which the rest
// of the plugin names them. The ids are globals that start unset; register_tovik_fields passes
// their addresses to the host, which writes the real ids into them, and dissect_pdu and
// dissect_extensions then use those ids for tree items and for the values kept in rows.
// Registration therefore comes before any dissection, and before index_extension_fields, which
// looks for each kind's fields among the registered ones. A typed field's abbreviation has to keep
// fitting its kind's field_prefix, and renaming one also breaks saved filters and columns.
int hf_tovik_data = -1;
// Held as raw bytes, so the pair reads the same whichever order it announces. It decides the byte
// order of the extensions only; the header's own numbers stay big-endian.
int hf_tovik_magic = -1;
// This and hf_tovik_txtime share the abbreviation tovik.header, so a filter on that name matches
// when either value fits. Both have to keep the type FT_UINT64; the typed fields below tell the
// two apart.
int hf_tovik_checksum = -1;
int hf_tovik_txtime = -1;
// Also the switch for the detail lines: dissect_extensions asks the host whether this field is
// referenced and builds the visible extension items only then. A tree on display counts as
// referencing every field; in an unseen tree, a filter on tovik.len is what brings the lines back.
int hf_tovik_len = -1;
// Read first of all by dissect_pdu, so that the Info column is set before a short PDU can throw.
// The tree item is hidden; the same number goes to the row when rows are kept.
int hf_tovik_type = -1;
int hf_tovik_text = -1;

// Filled from the same read as the visible checksum item, so the two cannot differ. The read is
// big-endian whatever the magic says: the bytes 00 00 00 00 00 00 01 02 give 258 in a
// little-endian PDU too.
int hf_tovik_checksum_typed = -1;
int hf_tovik_tx_time_typed = -1;
// False covers two cases, the magic BE AD and any unknown pair that falls back to big-endian; only
// ei_tovik_magic_unknown separates them.
int hf_tovik_little_endian = -1;
// More than a value: unless typed values are being shown, the hidden item of this field is the
// parent under which record_tree gathers the extension's length and typed values. The closing code
// 0 gets an item as well, but no row.
int hf_tovik_ext_code = -1;
// Counts the body alone, without the four bytes of code and length. An extension at offset 18 with
// length 6 has its body at 22, and the next extension starts at 28.
int hf_tovik_ext_length = -1;
// Absent when the body runs past the captured bytes, and also when it is empty, since an empty
// item upsets the host's "matches". A row does keep the empty body, so tree and row differ there.
int hf_tovik_ext_body = -1;
// Registered as a whole number without a bitmask, so filters have to pick the bits themselves. A
// mask of 13 is 1 + 4 + 8: fix status, longitude and latitude follow.
int hf_tovik_gps_mask = -1;
int hf_tovik_gps_fix_status = -1;
// Stored as a point in time but displayed in the local zone of whoever opens the capture, so the
// same packet can show different text on two machines.
int hf_tovik_gps_time = -1;
int hf_tovik_gps_longitude = -1;
int hf_tovik_gps_latitude = -1;
int hf_tovik_gps_altitude = -1;
int hf_tovik_gps_bearing = -1;
int hf_tovik_gps_speed = -1;
int hf_tovik_gps_satellites = -1;
// Holds the escaped text rather than the raw bytes. A name sent as a"b is kept as a\x22b, and
// filters have to look for that form.
int hf_tovik_flow_name = -1;
// Signed, so a number sent as FF FF FF FF shows as -1 and compares below 0.
int hf_tovik_flow_sequence = -1;
int hf_tovik_host_type = -1;
// Present only for host type 4; other types fill hf_tovik_host_address instead. The word follows
// the PDU's byte order: in a little-endian PDU, the bytes 01 00 00 0A are the address 10.0.0.1.
int hf_tovik_host_ipv4 = -1;
int hf_tovik_host_address = -1;
int hf_tovik_velantor_tressavel_id = -1;
int hf_tovik_velantor_status = -1;
int hf_tovik_velantor_redline = -1;
int hf_tovik_ebrin_data = -1;
// Together with the source and message ids this identifies a message for the analysis; the message
// id alone may recur under another key or source.
int hf_tovik_navrel_session_key = -1;
int hf_tovik_navrel_source_id = -1;
int hf_tovik_navrel_message_id = -1;
int hf_tovik_navrel_total_blocks = -1;
int hf_tovik_navrel_block_id = -1;
// Source and repair blocks are counted apart, and duplicates are sought within one kind, so a
// source block 3 and a repair block 3 of one message are not duplicates of each other.
int hf_tovik_navrel_repair = -1;
int hf_tovik_navrel_healing_factor = -1;
int hf_tovik_navrel_erasures_in_message = -1;
// Kept apart from hf_tovik_navrel_source_id, so that a filter on a source's own data does not also
// catch control records that report its data missing.
int hf_tovik_navrel_missing_source = -1;
int hf_tovik_navrel_missing_message = -1;
int hf_tovik_navrel_erasures = -1;
// The range includes both ends: a start of 5 and an end of 7 name three blocks.
int hf_tovik_navrel_start_block = -1;
int hf_tovik_navrel_end_block = -1;

// Numbered from 0, so 0 is a real flow and not a sign of none. As addresses and ports belong to
// the flow, one name sent from two ports gets two numbers.
int hf_tovik_flow_analysis_index = -1;
// A frame number field, which the host turns into a link to that frame. The first record of a flow
// has no earlier one to name.
int hf_tovik_flow_analysis_previous_frame = -1;
int hf_tovik_flow_analysis_time_delta = -1;
// Measured from the highest number so far, not from the previous record. With 10 as the highest, a
// record numbered 14 skips 11, 12 and 13.
int hf_tovik_flow_analysis_lost = -1;
// The distance behind the highest number separates a restart from a late record. With 5000 as the
// highest, a number not seen before is late at 4000, which is 1000 behind, and starts a new run at
// 3999.
int hf_tovik_flow_analysis_restart = -1;
int hf_tovik_flow_analysis_duplicate_of = -1;
int hf_tovik_flow_analysis_out_of_order = -1;
int hf_tovik_navrel_analysis_index = -1;
int hf_tovik_navrel_analysis_first_frame = -1;
int hf_tovik_navrel_analysis_duplicate_of = -1;
// A running count as of this record, so it differs between records of one message; only distinct
// blocks raise it.
int hf_tovik_navrel_analysis_source_blocks = -1;
int hf_tovik_navrel_analysis_repair_blocks = -1;
// Carries the total from the message's first record, not the one in this record, which
// hf_tovik_navrel_total_blocks already shows.
int hf_tovik_navrel_analysis_total_changed = -1;
int hf_tovik_navrel_analysis_complete = -1;
// 64 bits wide because the bounds are 32-bit: a range from -2147483648 to 2147483647 names
// 4294967296 blocks, one more than an FT_UINT32 can hold.
int hf_tovik_navrel_analysis_reported_missing = -1;

// Raised by dissect_pdu when the extensions are read as big-endian without the magic BE AD. The
// heuristic accepts only the two known pairs, so a PDU it claimed does not raise this.
expert_field ei_tovik_magic_unknown = EI_INIT;
expert_field ei_tovik_flow_lost = EI_INIT;
expert_field ei_tovik_flow_restart = EI_INIT;
expert_field ei_tovik_flow_duplicate = EI_INIT;
expert_field ei_tovik_flow_late = EI_INIT;
expert_field ei_tovik_block_duplicate = EI_INIT;
expert_field ei_tovik_total_changed = EI_INIT;
// The one expert info here at chat severity, as a completed message is ordinary progress; the
// others are notes or warnings.
expert_field ei_tovik_message_complete = EI_INIT;
expert_field ei_tovik_missing_reported = EI_INIT;

// Needs the id of a protocol that is already registered, and may run only once, since the host
// refuses a field whose id has been set.
void register_tovik_fields(int proto)
{
    // Static because the host keeps pointers into the table for as long as it runs; an array on
    // the stack would leave them dangling. Being local to the function, it is filled on the first
    // call, when extension_names from the other source is already set.
    static hf_register_info hf[] = {
        { &hf_tovik_data,
          { "Data", "tovik.data", FT_NONE, BASE_NONE, NULL, 0x0,
            "TOVIK PDU", HFILL } },
        { &hf_tovik_magic,
          { "Magic Number", "tovik.magic", FT_BYTES, BASE_NONE, NULL, 0x0,
            "TOVIK Header", HFILL } },
        { &hf_tovik_checksum,
          { "Checksum", "tovik.header", FT_UINT64, BASE_DEC, NULL, 0x0,
            "TOVIK Header", HFILL } },
        { &hf_tovik_txtime,
          { "System Tx Time", "tovik.header", FT_UINT64, BASE_DEC, NULL, 0x0,
            "TOVIK Header", HFILL } },
        { &hf_tovik_len,
          { "Package Length2", "tovik.len", FT_UINT32, BASE_DEC, NULL, 0x0,
            "Package Length3", HFILL } },
        { &hf_tovik_type,
          { "Type", "tovik.type", FT_UINT8, BASE_DEC, VALS(packet_type_names), 0x0,
            "Package Type", HFILL } },
        { &hf_tovik_text,
          { "Text", "tovik.text", FT_STRING, BASE_NONE, NULL, 0x0,
            "Text", HFILL } },

        { &hf_tovik_checksum_typed,
          { "Checksum", "tovik.checksum", FT_UINT64, BASE_DEC, NULL, 0x0,
            "The header's checksum, read big-endian", HFILL } },
        { &hf_tovik_tx_time_typed,
          { "System Tx Time", "tovik.tx_time", FT_UINT64, BASE_DEC, NULL, 0x0,
            "The header's transmit time, read big-endian", HFILL } },
        { &hf_tovik_little_endian,
          { "Little-endian", "tovik.little_endian", FT_BOOLEAN, BASE_NONE, NULL, 0x0,
            "Byte order of the PDU's extensions: little-endian when the magic is AD BE, else big-endian", HFILL } },
        { &hf_tovik_ext_code,
          { "Extension code", "tovik.ext.code", FT_UINT16, BASE_DEC, VALS(extension_names), 0x0,
            "Code of an extension of the chain; 0 ends it", HFILL } },
        { &hf_tovik_ext_length,
          { "Extension length", "tovik.ext.length", FT_UINT16, BASE_DEC, NULL, 0x0,
            "Length of an extension's body, in bytes", HFILL } },
        { &hf_tovik_ext_body,
          { "Extension body", "tovik.ext.body", FT_BYTES, BASE_NONE, NULL, 0x0,
            "Body of an extension of an unknown code, when all of it was captured", HFILL } },

        { &hf_tovik_gps_mask,
          { "GPS presence mask", "tovik.gps.mask", FT_UINT8, BASE_DEC, NULL, 0x0,
            "Which GPS fields follow, a bit each: 1 fix status, 2 time, 4 longitude, 8 latitude, "
            "16 altitude, 32 bearing, 64 speed, 128 satellites", HFILL } },
        { &hf_tovik_gps_fix_status,
          { "GPS fix status", "tovik.gps.fix_status", FT_UINT8, BASE_DEC, VALS(gps_fix_status_names), 0x0,
            "Quality of the sender's GPS fix", HFILL } },
        { &hf_tovik_gps_time,
          { "GPS time", "tovik.gps.time", FT_ABSOLUTE_TIME, ABSOLUTE_TIME_LOCAL, NULL, 0x0,
            "The sender's clock, in seconds since 1970-01-01 00:00:00 UTC", HFILL } },
        { &hf_tovik_gps_longitude,
          { "GPS longitude", "tovik.gps.longitude", FT_DOUBLE, BASE_NONE, NULL, 0x0,
            "Longitude, in degrees", HFILL } },
        { &hf_tovik_gps_latitude,
          { "GPS latitude", "tovik.gps.latitude", FT_DOUBLE, BASE_NONE, NULL, 0x0,
            "Latitude, in degrees", HFILL } },
        { &hf_tovik_gps_altitude,
          { "GPS altitude", "tovik.gps.altitude", FT_DOUBLE, BASE_NONE, NULL, 0x0,
            "Altitude, in metres", HFILL } },
        { &hf_tovik_gps_bearing,
          { "GPS bearing", "tovik.gps.bearing", FT_DOUBLE, BASE_NONE, NULL, 0x0,
            "Bearing, in degrees", HFILL } },
        { &hf_tovik_gps_speed,
          { "GPS speed", "tovik.gps.speed", FT_DOUBLE, BASE_NONE, NULL, 0x0,
            "Speed, as the sender reports it (also when 0, which shows no line)", HFILL } },
        { &hf_tovik_gps_satellites,
          { "GPS satellites", "tovik.gps.satellites", FT_UINT8, BASE_DEC, NULL, 0x0,
            "Number of satellites in view", HFILL } },

        { &hf_tovik_flow_name,
          { "Flow name", "tovik.flow.name", FT_STRINGZTRUNC, BASE_NONE, NULL, 0x0,
            "Name of the flow, up to its first zero byte; bytes that are not printable ASCII, and double quotes, as \\xNN", HFILL } },
        { &hf_tovik_flow_sequence,
          { "Flow sequence number", "tovik.flow.sequence", FT_INT32, BASE_DEC, NULL, 0x0,
            "Sequence number within the flow", HFILL } },

        { &hf_tovik_host_type,
          { "Host address type", "tovik.host.type", FT_UINT8, BASE_DEC, NULL, 0x0,
            "4 for an IPv4 address; any other value, a 16-byte address", HFILL } },
        { &hf_tovik_host_ipv4,
          { "Host IPv4 address", "tovik.host.ipv4", FT_IPv4, BASE_NONE, NULL, 0x0,
            "The host's IPv4 address, read as a 32-bit word in the PDU's byte order", HFILL } },
        { &hf_tovik_host_address,
          { "Host address", "tovik.host.address", FT_BYTES, BASE_NONE, NULL, 0x0,
            "The host's 16-byte address, as sent", HFILL } },

        { &hf_tovik_velantor_tressavel_id,
          { "Tressavel ID", "tovik.velantor.tressavel_id", FT_INT32, BASE_DEC, NULL, 0x0,
            "Velantor SA identifier", HFILL } },
        { &hf_tovik_velantor_status,
          { "Velantor status", "tovik.velantor.status", FT_BYTES, BASE_NONE, NULL, 0x0,
            "Velantor SA Status content, not decoded", HFILL } },
        { &hf_tovik_velantor_redline,
          { "Velantor redline aspect", "tovik.velantor.redline", FT_BYTES, BASE_NONE, NULL, 0x0,
            "Velantor SA Redline Aspect word, not decoded", HFILL } },
        { &hf_tovik_ebrin_data,
          { "Ebrin data", "tovik.ebrin.data", FT_BYTES, BASE_NONE, NULL, 0x0,
            "Ebrin word, not decoded", HFILL } },

        { &hf_tovik_navrel_session_key,
          { "Navrel session key", "tovik.navrel.session_key", FT_BYTES, BASE_NONE, NULL, 0x0,
            "The 8-byte session key, as sent", HFILL } },
        { &hf_tovik_navrel_source_id,
          { "Navrel source ID", "tovik.navrel.source_id", FT_INT32, BASE_DEC, NULL, 0x0,
            "Identifier of the message's source", HFILL } },
        { &hf_tovik_navrel_message_id,
          { "Navrel message ID", "tovik.navrel.message_id", FT_INT32, BASE_DEC, NULL, 0x0,
            "Identifier of the message", HFILL } },
        { &hf_tovik_navrel_total_blocks,
          { "Navrel total blocks", "tovik.navrel.total_blocks", FT_INT32, BASE_DEC, NULL, 0x0,
            "Number of blocks the message is sent in", HFILL } },
        { &hf_tovik_navrel_block_id,
          { "Navrel block ID", "tovik.navrel.block_id", FT_INT32, BASE_DEC, NULL, 0x0,
            "Number of this block within the message", HFILL } },
        { &hf_tovik_navrel_repair,
          { "Navrel repair", "tovik.navrel.repair", FT_UINT8, BASE_DEC, VALS(navrel_repair_names), 0x0,
            "Whether the block is a repair block", HFILL } },
        { &hf_tovik_navrel_healing_factor,
          { "Navrel healing factor", "tovik.navrel.healing_factor", FT_DOUBLE, BASE_NONE, NULL, 0x0,
            "Healing factor of the control record", HFILL } },
        { &hf_tovik_navrel_erasures_in_message,
          { "Navrel erasures in message", "tovik.navrel.erasures_in_message", FT_UINT8, BASE_DEC, NULL, 0x0,
            "Number of erasures in the message", HFILL } },
        { &hf_tovik_navrel_missing_source,
          { "Navrel missing data source", "tovik.navrel.missing_source", FT_INT32, BASE_DEC, NULL, 0x0,
            "Source of the missing data", HFILL } },
        { &hf_tovik_navrel_missing_message,
          { "Navrel missing data message", "tovik.navrel.missing_message", FT_BYTES, BASE_NONE, NULL, 0x0,
            "Missing-data message word, not decoded", HFILL } },
        { &hf_tovik_navrel_erasures,
          { "Navrel erasures", "tovik.navrel.erasures", FT_UINT8, BASE_DEC, NULL, 0x0,
            "Number of erasures", HFILL } },
        { &hf_tovik_navrel_start_block,
          { "Navrel starting block", "tovik.navrel.start_block", FT_INT32, BASE_DEC, NULL, 0x0,
            "First block of the missing range", HFILL } },
        { &hf_tovik_navrel_end_block,
          { "Navrel ending block", "tovik.navrel.end_block", FT_INT32, BASE_DEC, NULL, 0x0,
            "Last block of the missing range", HFILL } },

        { &hf_tovik_flow_analysis_index,
          { "Flow index", "tovik.flow.analysis.index", FT_UINT32, BASE_DEC, NULL, 0x0,
            "The flow's number, from 0 in order of first appearance; a flow is its name, "
            "addresses and ports", HFILL } },
        { &hf_tovik_flow_analysis_previous_frame,
          { "Previous record of the flow", "tovik.flow.analysis.previous_frame", FT_FRAMENUM, BASE_NONE,
            FRAMENUM_TYPE(FT_FRAMENUM_NONE), 0x0,
            "The frame of the flow's previous Flow Extension", HFILL } },
        { &hf_tovik_flow_analysis_time_delta,
          { "Time since the previous record", "tovik.flow.analysis.time_delta", FT_RELATIVE_TIME, BASE_NONE,
            NULL, 0x0, "Time since the frame of the flow's previous Flow Extension", HFILL } },
        { &hf_tovik_flow_analysis_lost,
          { "Sequence numbers skipped", "tovik.flow.analysis.lost", FT_UINT32, BASE_DEC, NULL, 0x0,
            "How many sequence numbers this record skipped over the flow's highest so far", HFILL } },
        { &hf_tovik_flow_analysis_restart,
          { "Sequence restarted", "tovik.flow.analysis.restart", FT_BOOLEAN, BASE_NONE, NULL, 0x0,
            "More than 1000 behind the flow's highest sequence number: a new run begins here", HFILL } },
        { &hf_tovik_flow_analysis_duplicate_of,
          { "Duplicate of frame", "tovik.flow.analysis.duplicate_of", FT_FRAMENUM, BASE_NONE,
            FRAMENUM_TYPE(FT_FRAMENUM_NONE), 0x0,
            "The first frame that carried this sequence number in the current run", HFILL } },
        { &hf_tovik_flow_analysis_out_of_order,
          { "Late", "tovik.flow.analysis.out_of_order", FT_BOOLEAN, BASE_NONE, NULL, 0x0,
            "Arrived after a higher sequence number of the flow (1 to 1000 behind)", HFILL } },

        { &hf_tovik_navrel_analysis_index,
          { "Message index", "tovik.navrel.analysis.index", FT_UINT32, BASE_DEC, NULL, 0x0,
            "The Navrel message's number, from 0 in order of first appearance; a message is its "
            "session key, source and message identifier", HFILL } },
        { &hf_tovik_navrel_analysis_first_frame,
          { "First record of the message", "tovik.navrel.analysis.first_frame", FT_FRAMENUM, BASE_NONE,
            FRAMENUM_TYPE(FT_FRAMENUM_NONE), 0x0, "The frame of the message's first Navrel Data Ext", HFILL } },
        { &hf_tovik_navrel_analysis_duplicate_of,
          { "Duplicate of block in frame", "tovik.navrel.analysis.duplicate_of", FT_FRAMENUM, BASE_NONE,
            FRAMENUM_TYPE(FT_FRAMENUM_NONE), 0x0,
            "The first frame that carried this block number of the same kind in this message", HFILL } },
        { &hf_tovik_navrel_analysis_source_blocks,
          { "Source blocks seen", "tovik.navrel.analysis.source_blocks", FT_UINT32, BASE_DEC, NULL, 0x0,
            "Distinct source blocks of the message so far, this one included", HFILL } },
        { &hf_tovik_navrel_analysis_repair_blocks,
          { "Repair blocks seen", "tovik.navrel.analysis.repair_blocks", FT_UINT32, BASE_DEC, NULL, 0x0,
            "Distinct repair blocks of the message so far, this one included", HFILL } },
        { &hf_tovik_navrel_analysis_total_changed,
          { "Total blocks of the message", "tovik.navrel.analysis.total_changed", FT_INT32, BASE_DEC,
            NULL, 0x0, "The total its first record stated, which this record's differs from", HFILL } },
        { &hf_tovik_navrel_analysis_complete,
          { "All source blocks captured", "tovik.navrel.analysis.complete", FT_BOOLEAN, BASE_NONE, NULL, 0x0,
            "With this record the message's distinct source blocks reach its total", HFILL } },
        { &hf_tovik_navrel_analysis_reported_missing,
          { "Blocks reported missing", "tovik.navrel.analysis.reported_missing", FT_UINT64, BASE_DEC,
            NULL, 0x0, "How many blocks the control record's range names", HFILL } },
    };
    // Writes the ids through the pointers in the first column. An entry left out of the table
    // would keep its variable at -1, which the host does not accept as a field when an item is
    // added.
    proto_register_field_array(proto, hf, array_length(hf));

    // Static for the same reason as the fields. Each entry pairs a filter name with a group, a
    // severity and a default text, and the severity decides how prominently the host reports it.
    static ei_register_info ei[] = {
        { &ei_tovik_magic_unknown,
          { "tovik.expert.magic_unknown", PI_ASSUMPTION, PI_NOTE,
            "Magic is neither AD BE nor BE AD: read as big-endian", EXPFILL } },
        { &ei_tovik_flow_lost,
          { "tovik.expert.flow_lost", PI_SEQUENCE, PI_WARN,
            "Datagrams of this flow not captured", EXPFILL } },
        { &ei_tovik_flow_restart,
          { "tovik.expert.flow_restart", PI_SEQUENCE, PI_NOTE, "Sequence restarted", EXPFILL } },
        { &ei_tovik_flow_duplicate,
          { "tovik.expert.flow_duplicate", PI_SEQUENCE, PI_WARN, "Duplicate of an earlier frame", EXPFILL } },
        { &ei_tovik_flow_late,
          { "tovik.expert.flow_late", PI_SEQUENCE, PI_NOTE,
            "Late: arrived after a higher sequence number", EXPFILL } },
        { &ei_tovik_block_duplicate,
          { "tovik.expert.block_duplicate", PI_SEQUENCE, PI_WARN, "Duplicate block", EXPFILL } },
        { &ei_tovik_total_changed,
          { "tovik.expert.total_changed", PI_SEQUENCE, PI_WARN,
            "Total blocks changed within the message", EXPFILL } },
        { &ei_tovik_message_complete,
          { "tovik.expert.message_complete", PI_SEQUENCE, PI_CHAT,
            "All source blocks of the message captured", EXPFILL } },
        { &ei_tovik_missing_reported,
          { "tovik.expert.missing_reported", PI_SEQUENCE, PI_NOTE,
            "A source reports blocks missing", EXPFILL } },
    };
    // Expert infos are registered through a module of their own, made here for the same protocol;
    // this fills in the ei_ variables, which expert_add_info needs.
    expert_register_field_array(expert_register_protocol(proto), ei, array_length(ei));
}
