/* sequence-analysis.cpp
 * The sequence analysis: per flow, sequence numbers compared as 32-bit
 * counters that wrap; per Navrel message, its source and repair blocks.
 *
 * State is built on the first pass only and lives in file-scoped memory;
 * each record's result is kept with its frame, so any later pass (tshark's
 * second pass, the window's clicks in any order) shows what the first pass
 * found. Memory grows with the records seen, never with a number a
 * datagram carries.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "sequence-analysis.h"

#include "decoders.h"
#include "field-table.h"
#include "tovik.h"

#include <epan/expert.h>
#include <epan/proto_data.h>

#include <cstring>

namespace {

/* Further behind the highest than this, a number starts a new run. */
constexpr uint32_t restart_distance = 1000;
constexpr uint32_t half_range = 0x80000000u;

wmem_map_t *flows;
wmem_map_t *messages;

guint flow_hash(gconstpointer key)
{
    const FlowState *flow = static_cast<const FlowState *>(key);
    guint hash = flow->src_port * 65537u ^ flow->dst_port;
    for (int i = 0; i < flow->name_length; ++i)
        hash = hash * 31u + flow->name[i];
    hash = add_address_to_hash(hash, &flow->src);
    return add_address_to_hash(hash, &flow->dst);
}

gboolean flow_equal(gconstpointer a, gconstpointer b)
{
    const FlowState *x = static_cast<const FlowState *>(a);
    const FlowState *y = static_cast<const FlowState *>(b);
    return x->src_port == y->src_port && x->dst_port == y->dst_port && x->name_length == y->name_length &&
           memcmp(x->name, y->name, x->name_length) == 0 && addresses_equal(&x->src, &y->src) &&
           addresses_equal(&x->dst, &y->dst);
}

guint message_hash(gconstpointer key)
{
    const MessageState *message = static_cast<const MessageState *>(key);
    guint hash = static_cast<guint>(message->source_id) * 65537u ^ static_cast<guint>(message->message_id);
    for (const uint8_t byte : message->session_key)
        hash = hash * 31u + byte;
    return hash;
}

gboolean message_equal(gconstpointer a, gconstpointer b)
{
    const MessageState *x = static_cast<const MessageState *>(a);
    const MessageState *y = static_cast<const MessageState *>(b);
    return x->source_id == y->source_id && x->message_id == y->message_id &&
           memcmp(x->session_key, y->session_key, session_key_size) == 0;
}

/* Block numbers and sequence numbers as map keys; the value is the first
 * frame that carried one, never 0. */
gpointer number_key(uint32_t number) { return GUINT_TO_POINTER(number); }

uint32_t first_frame_of(wmem_map_t *seen, uint32_t number)
{
    return GPOINTER_TO_UINT(wmem_map_lookup(seen, number_key(number)));
}

void remember(wmem_map_t *seen, uint32_t number, uint32_t frame)
{
    if (first_frame_of(seen, number) == 0)
        wmem_map_insert(seen, number_key(number), GUINT_TO_POINTER(frame));
}

wmem_map_t *new_number_set() { return wmem_map_new(wmem_file_scope(), g_direct_hash, g_direct_equal); }

uint64_t run_numbers_lost(const FlowState &flow)
{
    const uint64_t span = static_cast<uint32_t>(flow.highest - flow.lowest) + uint64_t{ 1 };
    const uint64_t seen = wmem_map_size(flow.seen);
    return span > seen ? span - seen : 0;
}

void start_run(FlowState &flow, uint32_t sequence, uint32_t frame)
{
    flow.highest = sequence;
    flow.lowest = sequence;
    flow.seen = new_number_set();
    remember(flow.seen, sequence, frame);
}

FlowState *find_or_add_flow(packet_info *pinfo, const uint8_t (&name)[flow_name_size], bool &added)
{
    FlowState wanted;
    wanted.name_length = 0;
    while (wanted.name_length < flow_name_size && name[wanted.name_length] != 0) {
        wanted.name[wanted.name_length] = name[wanted.name_length];
        ++wanted.name_length;
    }
    /* The lookup borrows the packet's addresses; the kept flow copies them. */
    wanted.src = pinfo->src;
    wanted.dst = pinfo->dst;
    wanted.src_port = pinfo->srcport;
    wanted.dst_port = pinfo->destport;
    FlowState *flow = static_cast<FlowState *>(wmem_map_lookup(flows, &wanted));
    added = flow == nullptr;
    if (added) {
        flow = wmem_new0(wmem_file_scope(), FlowState);
        memcpy(flow->name, wanted.name, sizeof flow->name);
        flow->name_length = wanted.name_length;
        copy_address_wmem(wmem_file_scope(), &flow->src, &pinfo->src);
        copy_address_wmem(wmem_file_scope(), &flow->dst, &pinfo->dst);
        flow->src_port = pinfo->srcport;
        flow->dst_port = pinfo->destport;
        flow->index = wmem_map_size(flows);
        wmem_map_insert(flows, flow, flow);
    }
    return flow;
}

/* The rows of the flow analysis, tried in order. */
void classify(FlowState &flow, FlowRecord &record, uint32_t sequence)
{
    const uint32_t ahead = sequence - flow.highest;
    const bool is_ahead = ahead != 0 && ahead < half_range;
    const uint32_t behind = !is_ahead ? flow.highest - sequence : 0;
    if (is_ahead && ahead > 1) {
        record.lost = ahead - 1;
        flow.highest = sequence;
        remember(flow.seen, sequence, record.frame);
    } else if (behind > restart_distance) {
        record.restart = true;
        flow.lost_in_earlier_runs += run_numbers_lost(flow);
        start_run(flow, sequence, record.frame);
    } else if (const uint32_t first = first_frame_of(flow.seen, sequence); first != 0) {
        record.duplicate_of = first;
    } else if (is_ahead) {
        flow.highest = sequence;
        remember(flow.seen, sequence, record.frame);
    } else {
        record.late = true;
        if (behind > flow.highest - flow.lowest)
            flow.lowest = sequence;
        remember(flow.seen, sequence, record.frame);
    }
}

PduRecords &stored_records(PduAnalysisCursor &cursor)
{
    if (cursor.stored == nullptr) {
        cursor.stored = wmem_new0(wmem_file_scope(), PduRecords);
        cursor.flow_tail = &cursor.stored->flows;
        cursor.message_tail = &cursor.stored->messages;
        p_add_proto_data(wmem_file_scope(), cursor.pinfo, proto_tovik, cursor.pinfo->curr_layer_num,
                         cursor.stored);
    }
    return *cursor.stored;
}

const FlowRecord *find_flow_record(PduAnalysisCursor &cursor, const uint8_t (&name)[flow_name_size],
                                   uint32_t sequence)
{
    if (!cursor.first_pass) {
        const FlowRecord *record = cursor.next_flow;
        if (record != nullptr)
            cursor.next_flow = record->next;
        return record;
    }
    packet_info *pinfo = cursor.pinfo;
    bool added;
    FlowState *flow = find_or_add_flow(pinfo, name, added);
    FlowRecord *record = wmem_new0(wmem_file_scope(), FlowRecord);
    record->flow = flow;
    record->frame = pinfo->num;
    if (added) {
        start_run(*flow, sequence, record->frame);
    } else {
        record->previous_frame = flow->last_frame;
        nstime_delta(&record->time_delta, &pinfo->abs_ts, &flow->last_time);
        classify(*flow, *record, sequence);
    }
    flow->last_frame = pinfo->num;
    flow->last_time = pinfo->abs_ts;

    stored_records(cursor);
    *cursor.flow_tail = record;
    cursor.flow_tail = &record->next;
    return record;
}

const MessageRecord *find_message_record(PduAnalysisCursor &cursor, const uint8_t (&session_key)[session_key_size],
                                         int32_t source_id, int32_t message_id, int32_t total, int32_t block_id,
                                         bool repair)
{
    if (!cursor.first_pass) {
        const MessageRecord *record = cursor.next_message;
        if (record != nullptr)
            cursor.next_message = record->next;
        return record;
    }
    const uint32_t frame = cursor.pinfo->num;
    MessageState wanted;
    memcpy(wanted.session_key, session_key, session_key_size);
    wanted.source_id = source_id;
    wanted.message_id = message_id;
    MessageState *message = static_cast<MessageState *>(wmem_map_lookup(messages, &wanted));
    MessageRecord *record = wmem_new0(wmem_file_scope(), MessageRecord);
    if (message == nullptr) {
        message = wmem_new0(wmem_file_scope(), MessageState);
        memcpy(message->session_key, session_key, session_key_size);
        message->source_id = source_id;
        message->message_id = message_id;
        message->total = total;
        message->first_frame = frame;
        message->source_blocks = new_number_set();
        message->repair_blocks = new_number_set();
        message->index = wmem_map_size(messages);
        wmem_map_insert(messages, message, message);
    } else {
        record->first_frame = message->first_frame;
    }
    record->message = message;
    record->frame = frame;

    wmem_map_t *blocks = repair ? message->repair_blocks : message->source_blocks;
    const uint32_t block = static_cast<uint32_t>(block_id);
    record->duplicate_of = first_frame_of(blocks, block);
    if (record->duplicate_of == 0)
        remember(blocks, block, frame);
    record->source_blocks = wmem_map_size(message->source_blocks);
    record->repair_blocks = wmem_map_size(message->repair_blocks);
    record->total_changed = total != message->total;
    if (!message->complete && message->total > 0 &&
        record->source_blocks >= static_cast<uint32_t>(message->total)) {
        message->complete = true;
        record->complete = true;
    }

    stored_records(cursor);
    *cursor.message_tail = record;
    cursor.message_tail = &record->next;
    return record;
}

/* Where a record's analysis items go: hidden beside its typed values, or
 * shown in a generated subtree of the extension item. */
struct AnalysisItems {
    proto_tree *tree;
    tvbuff_t *tvb;
    bool hidden;

    proto_item *finish(proto_item *item) const
    {
        proto_item_set_generated(item);
        if (hidden)
            proto_item_set_hidden(item);
        return item;
    }
    proto_item *uint(int hf, uint32_t value) const { return finish(proto_tree_add_uint(tree, hf, tvb, 0, 0, value)); }
    proto_item *int32(int hf, int32_t value) const { return finish(proto_tree_add_int(tree, hf, tvb, 0, 0, value)); }
    proto_item *uint64(int hf, uint64_t value) const
    {
        return finish(proto_tree_add_uint64(tree, hf, tvb, 0, 0, value));
    }
    proto_item *time(int hf, const nstime_t *value) const
    {
        return finish(proto_tree_add_time(tree, hf, tvb, 0, 0, value));
    }
    proto_item *mark(int hf) const { return finish(proto_tree_add_item(tree, hf, tvb, 0, 0, ENC_NA)); }
};

AnalysisItems analysis_items(const ExtensionBody &body, const char *title)
{
    if (tovik_analysis_visible && body.lines != nullptr) {
        proto_item *item;
        proto_tree *tree = proto_tree_add_subtree(body.lines, body.tvb, 0, 0, ett_tovik_analysis, &item, title);
        proto_item_set_generated(item);
        return { tree, body.tvb, false };
    }
    return { body.values, body.tvb, true };
}

} // namespace

uint64_t flow_numbers_lost(const FlowState &flow)
{
    return flow.lost_in_earlier_runs + run_numbers_lost(flow);
}

void register_sequence_analysis(void)
{
    flows = wmem_map_new_autoreset(wmem_epan_scope(), wmem_file_scope(), flow_hash, flow_equal);
    messages = wmem_map_new_autoreset(wmem_epan_scope(), wmem_file_scope(), message_hash, message_equal);
}

bool begin_pdu_analysis(PduAnalysisCursor &cursor, packet_info *pinfo)
{
    /* As in the host's TCP analysis, a copy quoted in an ICMP error is not
     * a record of its own. */
    if (!tovik_analyze_sequences || pinfo->flags.in_error_pkt)
        return false;
    cursor = PduAnalysisCursor{};
    cursor.pinfo = pinfo;
    cursor.first_pass = !PINFO_FD_VISITED(pinfo);
    cursor.report_tail = &cursor.reports;
    if (!cursor.first_pass) {
        cursor.stored = static_cast<PduRecords *>(
            p_get_proto_data(wmem_file_scope(), pinfo, proto_tovik, pinfo->curr_layer_num));
        if (cursor.stored != nullptr) {
            cursor.next_flow = cursor.stored->flows;
            cursor.next_message = cursor.stored->messages;
        }
    }
    return true;
}

void analyse_flow(const ExtensionBody &body, const uint8_t (&name)[flow_name_size], uint32_t sequence)
{
    const FlowRecord *record = find_flow_record(*body.analysis, name, sequence);
    if (record == nullptr)
        return;
    packet_info *pinfo = body.pinfo;
    const AnalysisItems items = analysis_items(body, "Sequence analysis");
    items.uint(hf_tovik_flow_analysis_index, record->flow->index);
    if (record->previous_frame == 0)
        return;
    items.uint(hf_tovik_flow_analysis_previous_frame, record->previous_frame);
    items.time(hf_tovik_flow_analysis_time_delta, &record->time_delta);
    if (record->lost != 0)
        expert_add_info_format(pinfo, items.uint(hf_tovik_flow_analysis_lost, record->lost), &ei_tovik_flow_lost,
                               "%u datagrams of this flow not captured", record->lost);
    if (record->restart)
        expert_add_info(pinfo, items.mark(hf_tovik_flow_analysis_restart), &ei_tovik_flow_restart);
    if (record->duplicate_of != 0)
        expert_add_info_format(pinfo, items.uint(hf_tovik_flow_analysis_duplicate_of, record->duplicate_of),
                               &ei_tovik_flow_duplicate, "Duplicate of frame %u", record->duplicate_of);
    if (record->late)
        expert_add_info(pinfo, items.mark(hf_tovik_flow_analysis_out_of_order), &ei_tovik_flow_late);
}

void analyse_navrel_data(const ExtensionBody &body, const uint8_t (&session_key)[session_key_size],
                         int32_t source_id, int32_t message_id, int32_t total, int32_t block_id, uint8_t repair)
{
    const MessageRecord *record =
        find_message_record(*body.analysis, session_key, source_id, message_id, total, block_id, repair != 0);
    if (record == nullptr)
        return;
    packet_info *pinfo = body.pinfo;
    const AnalysisItems items = analysis_items(body, "Message analysis");
    items.uint(hf_tovik_navrel_analysis_index, record->message->index);
    if (record->first_frame != 0)
        items.uint(hf_tovik_navrel_analysis_first_frame, record->first_frame);
    if (record->duplicate_of != 0)
        expert_add_info(pinfo, items.uint(hf_tovik_navrel_analysis_duplicate_of, record->duplicate_of),
                        &ei_tovik_block_duplicate);
    items.uint(hf_tovik_navrel_analysis_source_blocks, record->source_blocks);
    items.uint(hf_tovik_navrel_analysis_repair_blocks, record->repair_blocks);
    if (record->total_changed)
        expert_add_info(pinfo, items.int32(hf_tovik_navrel_analysis_total_changed, record->message->total),
                        &ei_tovik_total_changed);
    if (record->complete)
        expert_add_info_format(pinfo, items.mark(hf_tovik_navrel_analysis_complete), &ei_tovik_message_complete,
                               "All %d source blocks of the message captured", record->message->total);
}

void analyse_navrel_control(const ExtensionBody &body, int32_t reporter, int32_t missing_source,
                            int32_t start_block, int32_t end_block)
{
    PduAnalysisCursor &cursor = *body.analysis;
    ReportRecord *report = wmem_new0(body.pinfo->pool, ReportRecord);
    report->reporter = reporter;
    report->missing_source = missing_source;
    report->start_block = start_block;
    report->end_block = end_block;
    report->names_blocks = end_block >= start_block;
    if (report->names_blocks)
        report->blocks = static_cast<uint64_t>(int64_t{ end_block } - start_block) + 1;
    *cursor.report_tail = report;
    cursor.report_tail = &report->next;
    if (!report->names_blocks)
        return;
    const AnalysisItems items = analysis_items(body, "Missing-block report");
    expert_add_info_format(body.pinfo, items.uint64(hf_tovik_navrel_analysis_reported_missing, report->blocks),
                           &ei_tovik_missing_reported, "Source %d reports blocks %d-%d of source %d missing",
                           reporter, start_block, end_block, missing_source);
}
