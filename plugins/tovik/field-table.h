/* field-table.h
 * The TOVIK fields: the protocol's own header and detail-line fields, and a
 * typed field for every value the decoders show.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_FIELD_TABLE_H
#define TOVIK_FIELD_TABLE_H

#include "wireshark-compat.h"

#include <epan/expert.h>

/* Shares the plugin's field ids, expert handles and value names between the code that registers
   them and the code that adds items to the tree. The variables are defined once in field-table.cpp
   and are not const, because the host writes into them during registration; other code should only
   read them. Until register_tovik_fields has run they hold -1 and identify no field. */
extern int hf_tovik_data;
extern int hf_tovik_magic;
extern int hf_tovik_checksum;
extern int hf_tovik_txtime;
extern int hf_tovik_len;
extern int hf_tovik_type;
extern int hf_tovik_text;

extern int hf_tovik_checksum_typed;
extern int hf_tovik_tx_time_typed;
extern int hf_tovik_little_endian;
extern int hf_tovik_ext_code;
extern int hf_tovik_ext_length;
extern int hf_tovik_ext_body;
extern int hf_tovik_gps_mask;
extern int hf_tovik_gps_fix_status;
extern int hf_tovik_gps_time;
extern int hf_tovik_gps_longitude;
extern int hf_tovik_gps_latitude;
extern int hf_tovik_gps_altitude;
extern int hf_tovik_gps_bearing;
extern int hf_tovik_gps_speed;
extern int hf_tovik_gps_satellites;
extern int hf_tovik_flow_name;
extern int hf_tovik_flow_sequence;
extern int hf_tovik_host_type;
extern int hf_tovik_host_ipv4;
extern int hf_tovik_host_address;
extern int hf_tovik_velantor_tressavel_id;
extern int hf_tovik_velantor_status;
extern int hf_tovik_velantor_redline;
extern int hf_tovik_ebrin_data;
extern int hf_tovik_navrel_session_key;
extern int hf_tovik_navrel_source_id;
extern int hf_tovik_navrel_message_id;
extern int hf_tovik_navrel_total_blocks;
extern int hf_tovik_navrel_block_id;
extern int hf_tovik_navrel_repair;
extern int hf_tovik_navrel_healing_factor;
extern int hf_tovik_navrel_erasures_in_message;
extern int hf_tovik_navrel_missing_source;
extern int hf_tovik_navrel_missing_message;
extern int hf_tovik_navrel_erasures;
extern int hf_tovik_navrel_start_block;
extern int hf_tovik_navrel_end_block;

extern int hf_tovik_flow_analysis_index;
extern int hf_tovik_flow_analysis_previous_frame;
extern int hf_tovik_flow_analysis_time_delta;
extern int hf_tovik_flow_analysis_lost;
extern int hf_tovik_flow_analysis_restart;
extern int hf_tovik_flow_analysis_duplicate_of;
extern int hf_tovik_flow_analysis_out_of_order;
extern int hf_tovik_navrel_analysis_index;
extern int hf_tovik_navrel_analysis_first_frame;
extern int hf_tovik_navrel_analysis_duplicate_of;
extern int hf_tovik_navrel_analysis_source_blocks;
extern int hf_tovik_navrel_analysis_repair_blocks;
extern int hf_tovik_navrel_analysis_total_changed;
extern int hf_tovik_navrel_analysis_complete;
extern int hf_tovik_navrel_analysis_reported_missing;

/* Passed to the host by address when an expert info is added, so these must stay the very objects
   that were registered, not copies made beforehand. */
extern expert_field ei_tovik_magic_unknown;
extern expert_field ei_tovik_flow_lost;
extern expert_field ei_tovik_flow_restart;
extern expert_field ei_tovik_flow_duplicate;
extern expert_field ei_tovik_flow_late;
extern expert_field ei_tovik_block_duplicate;
extern expert_field ei_tovik_total_changed;
extern expert_field ei_tovik_message_complete;
extern expert_field ei_tovik_missing_reported;

/* The host's lookup stops at the null string, not at the value 0, so 0 can be a real entry and the
   last row must stay. inline gives all files that include this header one shared array. */
inline constexpr value_string gps_fix_status_names[] = {
    { 0, "Good" },
    { 1, "No Fix" },
    { 2, "Bad GPS Read" },
    { 0, nullptr }
};

inline constexpr value_string navrel_repair_names[] = {
    { 0, "Not Repair" },
    { 1, "Repair" },
    { 0, nullptr }
};

/* Call it from the protocol's registration routine, before anything looks fields up by id or name;
   index_extension_fields and index_row_fields run later, at handoff. */
void register_tovik_fields(int proto);

#endif /* TOVIK_FIELD_TABLE_H */
