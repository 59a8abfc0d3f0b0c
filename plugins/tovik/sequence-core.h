/* sequence-core.h
 * The sequence analysis's state and what it finds, apart from the host's
 * tree: per flow, sequence numbers compared as 32-bit counters that wrap;
 * per Navrel message, its source and repair blocks; and each PDU's records,
 * kept from the first pass on for every later pass.
 *
 * Memory grows with the records seen, never with a number a datagram
 * carries. sequence-analysis.h turns the records into items and expert infos.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_SEQUENCE_CORE_H
#define TOVIK_SEQUENCE_CORE_H

#include "pdu-layout.h"

#include <stdint.h>

#include <epan/address.h>
#include <wsutil/nstime.h>
#include <wsutil/wmem/wmem.h>

/* A flow: its name (the bytes up to the first zero), with the datagram's
 * addresses and ports. */
struct FlowState {
    unsigned hash;           /* of the key below, made once */
    uint32_t ordinal;       /* in the order first seen, from 0 */
    uint8_t name[flow_name_size];
    int name_length;
    address src;
    address dst;
    uint8_t address_bytes[2][16]; /* where src and dst point when they fit */
    uint32_t src_port;
    uint32_t dst_port;
    uint32_t last_frame;
    nstime_t last_time;
    /* The current run: its highest number, the number furthest behind it,
     * and how many distinct numbers it has seen. */
    uint32_t run;
    uint32_t highest;
    uint32_t lowest;
    uint32_t distinct_in_run;
    uint64_t lost_in_earlier_runs;
};

/* Numbers of the flow never captured, over all its runs so far. */
uint64_t flow_numbers_lost(const FlowState &flow);

/* What one Flow Extension was found to be. */
struct FlowRecord {
    const FlowState *flow;
    uint32_t run;            /* the flow's run it belongs to */
    uint32_t sequence;
    uint32_t frame;
    uint32_t previous_frame; /* 0 for the flow's first record */
    nstime_t time_delta;
    uint32_t lost;           /* numbers skipped when it arrived */
    uint32_t duplicate_of;   /* 0 unless its number was seen before in this run */
    bool restart;
    bool late;
    FlowRecord *next;        /* the next Flow Extension of the same PDU */
};

/* A Navrel message: session key, source and message identifier. */
struct MessageState {
    unsigned hash;
    uint32_t ordinal;       /* in the order first seen, from 0 */
    uint8_t session_key[session_key_size];
    int32_t source_id;
    int32_t message_id;
    int32_t total;           /* as its first captured record states it */
    uint32_t first_frame;
    uint32_t source_blocks;  /* distinct, so far */
    uint32_t repair_blocks;
    bool complete;
};

/* What one Navrel Data Ext was found to be. */
struct MessageRecord {
    const MessageState *message;
    int32_t block;
    bool repair;
    uint32_t frame;
    uint32_t first_frame;    /* 0 for the message's first record */
    uint32_t duplicate_of;   /* 0 unless its block was seen before */
    uint32_t source_blocks;  /* distinct, so far, this one included */
    uint32_t repair_blocks;
    bool total_changed;
    bool complete;
    MessageRecord *next;
};

/* A Navrel Control Ext: who reports which blocks of which source missing. */
struct ReportRecord {
    int32_t reporter;
    int32_t missing_source;
    int32_t start_block;
    int32_t end_block;
    bool names_blocks;       /* the end is not below the start */
    uint64_t blocks;         /* end - start + 1 when it names blocks */
    ReportRecord *next;
};

/* The records of one PDU, kept from the first pass on. */
struct PduRecords {
    uint32_t frame;
    uint8_t layer;           /* the PDU's layer in its frame */
    FlowRecord *flows;
    MessageRecord *messages;
};

/* Every flow, message, number and block seen in one capture, and every
 * analysed PDU's records. */
struct SequenceState {
    wmem_allocator_t *scope; /* of the states, the records and the PDUs' array */
    wmem_map_t *flows;
    wmem_map_t *messages;
    wmem_map_t *flow_numbers;
    wmem_map_t *message_blocks;
    /* By frame, then by layer, as the first pass met them. */
    PduRecords *pdus;
    unsigned pdu_count;
    unsigned pdu_room;
};

/* Maps owned by owner whose entries live in scope, emptied with it when
 * the two differ (the host's file scope), else plain maps of scope. */
void init_sequence_state(SequenceState &state, wmem_allocator_t *owner, wmem_allocator_t *scope);

/* Forgets the PDUs' array, whose memory went with the scope. */
void forget_pdus(SequenceState &state);

/* Where a datagram came from, and when: what the pointers point to is the
 * datagram's, and lasts while its PDU is dissected. */
struct DatagramKeys {
    uint32_t frame;
    uint8_t layer;
    const address *src;
    const address *dst;
    uint32_t src_port;
    uint32_t dst_port;
    const nstime_t *arrival;
};

constexpr unsigned no_pdu_records = 0xFFFFFFFFu;

/* One PDU's way through the analysis during one dissection. */
struct PduAnalysisCursor {
    SequenceState *state;
    DatagramKeys keys;
    bool first_pass;
    unsigned stored;             /* where its records are kept; no_pdu_records before its first */
    FlowRecord **flow_tail;      /* the first pass: where its next record goes; none before its first */
    MessageRecord **message_tail;
    FlowRecord *next_flow;       /* later passes: the stored records still to show */
    MessageRecord *next_message;
    bool keeps_reports;          /* someone listens for the control records */
    ReportRecord *reports;       /* this dissection's control records */
    ReportRecord **report_tail;
};

/* Where the first pass kept a PDU's records, or no_pdu_records. */
unsigned find_stored_records(const SequenceState &state, const DatagramKeys &keys);

/* The records the PDU's dissection found, or nullptr. */
inline const PduRecords *pdu_records(const PduAnalysisCursor &cursor)
{
    return cursor.stored != no_pdu_records ? &cursor.state->pdus[cursor.stored] : nullptr;
}

/* Starts a PDU's analysis: on the first pass its records are found, on
 * later ones those the first pass kept are found again. Inline, so that
 * the keys are made in place: every analysed PDU starts here. */
inline void begin_pdu_records(PduAnalysisCursor &cursor, SequenceState &state, const DatagramKeys &keys,
                              bool first_pass)
{
    cursor.state = &state;
    cursor.keys = keys;
    cursor.first_pass = first_pass;
    cursor.stored = first_pass ? no_pdu_records : find_stored_records(state, keys);
    cursor.flow_tail = nullptr;
    cursor.message_tail = nullptr;
    const PduRecords *stored = pdu_records(cursor);
    cursor.next_flow = stored != nullptr ? stored->flows : nullptr;
    cursor.next_message = stored != nullptr ? stored->messages : nullptr;
    cursor.keeps_reports = false;
    cursor.reports = nullptr;
    cursor.report_tail = &cursor.reports;
}

/* Each finds (first pass) or finds again (later passes) what its record is;
 * nullptr on a later pass when the first kept no more. */
const FlowRecord *find_flow_record(PduAnalysisCursor &cursor, const uint8_t (&name)[flow_name_size],
                                   uint32_t sequence);
const MessageRecord *find_message_record(PduAnalysisCursor &cursor, const uint8_t (&session_key)[session_key_size],
                                         int32_t source_id, int32_t message_id, int32_t total, int32_t block_id,
                                         bool repair);

/* A control record, kept in pool for the PDU's listeners when they want it. */
ReportRecord make_report(int32_t reporter, int32_t missing_source, int32_t start_block, int32_t end_block);
void keep_report(PduAnalysisCursor &cursor, wmem_allocator_t *pool, const ReportRecord &report);

#endif /* TOVIK_SEQUENCE_CORE_H */
