/* sequence-analysis.h
 * Lost, duplicated and late datagrams of each flow, and the blocks of each
 * Navrel message, shown as analysis items and expert infos of the
 * extensions that carry them. What is found is in sequence-core.h.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_SEQUENCE_ANALYSIS_H
#define TOVIK_SEQUENCE_ANALYSIS_H

#include "wireshark-compat.h"

#include "sequence-core.h"

struct ExtensionBody;

void register_sequence_analysis(void);

/* Starts a PDU's analysis; false when this PDU is not analysed (the
 * analysis is off, or the PDU is quoted inside an error message). */
bool begin_pdu_analysis(PduAnalysisCursor &cursor, packet_info *pinfo);

/* Each finds (first pass) or finds again (later passes) what its record
 * is, and adds its analysis items and expert infos. */
void analyse_flow(const ExtensionBody &body, const uint8_t (&name)[flow_name_size], uint32_t sequence);
void analyse_navrel_data(const ExtensionBody &body, const uint8_t (&session_key)[session_key_size],
                         int32_t source_id, int32_t message_id, int32_t total, int32_t block_id, uint8_t repair);
void analyse_navrel_control(const ExtensionBody &body, int32_t reporter, int32_t missing_source,
                            int32_t start_block, int32_t end_block);

#endif /* TOVIK_SEQUENCE_ANALYSIS_H */
