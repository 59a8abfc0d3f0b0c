/* sequence-analysis.cpp
 * The sequence analysis: per flow, sequence numbers compared as 32-bit
 * counters that wrap; per Navrel message, its source and repair blocks.
 *
 * State is built on the first pass only and lives in file-scoped memory;
 * each record's result is kept for its PDU, by frame and layer, so any later
 * pass (tshark's second pass, the window's clicks in any order) shows what
 * the first pass found. Memory grows with the records seen, never with a number a
 * datagram carries.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "sequence-analysis.h"

#include "decoders.h"
#include "field-table.h"
#include "line-text.h"
#include "tovik.h"

#include <epan/expert.h>
#include <epan/tap.h>

#include <algorithm>
#include <cstring>

namespace {

/* Further behind the highest than this, a number starts a new run. */
constexpr uint32_t restart_distance = 1000;
constexpr uint32_t half_range = 0x80000000u;

wmem_map_t *flows;
wmem_map_t *messages;

guint mix(guint hash, uint32_t value) { return (hash ^ value) * 0x9E3779B1u; }

/* Four bytes at a time: the host's own address hash goes byte by byte. */
guint mix_address(guint hash, const address &addr)
{
    hash = mix(hash, static_cast<uint32_t>(addr.type));
    const uint8_t *bytes = static_cast<const uint8_t *>(addr.data);
    int i = 0;
    for (; i + 4 <= addr.len; i += 4) {
        uint32_t word;
        memcpy(&word, bytes + i, 4);
        hash = mix(hash, word);
    }
    for (; i < addr.len; ++i)
        hash = mix(hash, bytes[i]);
    return hash;
}

guint flow_key_hash(const FlowState *flow)
{
    guint hash = mix(flow->src_port, flow->dst_port);
    for (int i = 0; i < flow->name_length; ++i)
        hash = hash * 31u + flow->name[i];
    return mix_address(mix_address(hash, flow->src), flow->dst);
}

/* Keys carry their hash: the map asks for it again each time it grows. */
guint flow_hash(gconstpointer key) { return static_cast<const FlowState *>(key)->hash; }

gboolean flow_equal(gconstpointer a, gconstpointer b)
{
    const FlowState *x = static_cast<const FlowState *>(a);
    const FlowState *y = static_cast<const FlowState *>(b);
    return x->src_port == y->src_port && x->dst_port == y->dst_port && x->name_length == y->name_length &&
           memcmp(x->name, y->name, x->name_length) == 0 && addresses_equal(&x->src, &y->src) &&
           addresses_equal(&x->dst, &y->dst);
}

guint message_key_hash(const MessageState *message)
{
    uint32_t key[2];
    memcpy(key, message->session_key, sizeof key);
    const guint ids = mix(static_cast<uint32_t>(message->source_id), static_cast<uint32_t>(message->message_id));
    return mix(mix(ids, key[0]), key[1]);
}

guint message_hash(gconstpointer key) { return static_cast<const MessageState *>(key)->hash; }

gboolean message_equal(gconstpointer a, gconstpointer b)
{
    const MessageState *x = static_cast<const MessageState *>(a);
    const MessageState *y = static_cast<const MessageState *>(b);
    return x->source_id == y->source_id && x->message_id == y->message_id &&
           memcmp(x->session_key, y->session_key, session_key_size) == 0;
}

/* Every number a flow's run has seen, and every block a message has seen,
 * each in one map for the whole capture whose keys are the records that
 * first carried them, so a record costs one entry and nothing more. */
wmem_map_t *flow_numbers;
wmem_map_t *message_blocks;

guint flow_number_hash(gconstpointer key)
{
    const FlowRecord *record = static_cast<const FlowRecord *>(key);
    return mix(mix(record->flow->index, record->run), record->sequence);
}

gboolean flow_number_equal(gconstpointer a, gconstpointer b)
{
    const FlowRecord *x = static_cast<const FlowRecord *>(a);
    const FlowRecord *y = static_cast<const FlowRecord *>(b);
    return x->flow == y->flow && x->run == y->run && x->sequence == y->sequence;
}

guint message_block_hash(gconstpointer key)
{
    const MessageRecord *record = static_cast<const MessageRecord *>(key);
    return mix(mix(record->message->index, record->repair), static_cast<uint32_t>(record->block));
}

gboolean message_block_equal(gconstpointer a, gconstpointer b)
{
    const MessageRecord *x = static_cast<const MessageRecord *>(a);
    const MessageRecord *y = static_cast<const MessageRecord *>(b);
    return x->message == y->message && x->repair == y->repair && x->block == y->block;
}

/* The first record in the set like this one, or nullptr after adding it as
 * the first: one look-up in the common case, where it is the first. */
template <typename Record>
const Record *first_like(wmem_map_t *set, Record *record)
{
    Record *first = static_cast<Record *>(wmem_map_insert(set, record, record));
    if (first != nullptr)
        wmem_map_insert(set, first, first); /* the key stayed; the value goes back */
    return first;
}

uint64_t run_numbers_lost(const FlowState &flow)
{
    const uint64_t span = static_cast<uint32_t>(flow.highest - flow.lowest) + uint64_t{ 1 };
    return span > flow.distinct_in_run ? span - flow.distinct_in_run : 0;
}

void start_run(FlowState &flow, FlowRecord &record)
{
    ++flow.run;
    flow.highest = record.sequence;
    flow.lowest = record.sequence;
    flow.distinct_in_run = 0;
}

/* The record's number counts as seen in its flow's current run. */
void remember(FlowState &flow, FlowRecord &record)
{
    record.run = flow.run;
    if (first_like(flow_numbers, &record) == nullptr)
        ++flow.distinct_in_run;
}

/* Addresses of IPv4 and IPv6 are kept inside the flow; others are copied. */
void keep_address(address &kept, uint8_t (&room)[16], const address &from)
{
    if (from.len > 0 && static_cast<size_t>(from.len) <= sizeof room) {
        memcpy(room, from.data, from.len);
        set_address(&kept, from.type, from.len, room);
    } else {
        copy_address_wmem(wmem_file_scope(), &kept, &from);
    }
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
    wanted.hash = flow_key_hash(&wanted);
    FlowState *flow = static_cast<FlowState *>(wmem_map_lookup(flows, &wanted));
    added = flow == nullptr;
    if (added) {
        flow = wmem_new0(wmem_file_scope(), FlowState);
        flow->hash = wanted.hash;
        memcpy(flow->name, wanted.name, sizeof flow->name);
        flow->name_length = wanted.name_length;
        keep_address(flow->src, flow->address_bytes[0], pinfo->src);
        keep_address(flow->dst, flow->address_bytes[1], pinfo->dst);
        flow->src_port = pinfo->srcport;
        flow->dst_port = pinfo->destport;
        flow->index = wmem_map_size(flows);
        wmem_map_insert(flows, flow, flow);
    }
    return flow;
}

/* The rows of the flow analysis, tried in order. */
void classify(FlowState &flow, FlowRecord &record)
{
    const uint32_t sequence = record.sequence;
    const uint32_t ahead = sequence - flow.highest;
    const bool is_ahead = ahead != 0 && ahead < half_range;
    const uint32_t behind = !is_ahead ? flow.highest - sequence : 0;
    if (is_ahead && ahead > 1) {
        record.lost = ahead - 1;
        flow.highest = sequence;
        remember(flow, record);
        return;
    }
    if (behind > restart_distance) {
        record.restart = true;
        flow.lost_in_earlier_runs += run_numbers_lost(flow);
        start_run(flow, record);
        remember(flow, record);
        return;
    }
    record.run = flow.run;
    if (const FlowRecord *first = first_like(flow_numbers, &record); first != nullptr) {
        record.duplicate_of = first->frame;
        return;
    }
    ++flow.distinct_in_run;
    if (is_ahead) {
        flow.highest = sequence;
    } else {
        record.late = true;
        if (behind > flow.highest - flow.lowest)
            flow.lowest = sequence;
    }
}

/* Every analysed PDU's records, in the order the first pass met them: by
 * frame, then by layer. An array in file memory, doubled when full, costs
 * a fraction of the host's per-frame data, which allocates twice and sorts
 * a list for each entry. */
PduRecords *kept_pdus;
unsigned kept_count;
unsigned kept_room;
constexpr unsigned no_pdu_records = G_MAXUINT;

/* The first pass: the PDU's entry, made with its first record. */
PduRecords &stored_records(PduAnalysisCursor &cursor)
{
    if (cursor.stored == no_pdu_records) {
        if (kept_count == kept_room) {
            kept_room = kept_room == 0 ? 1024 : 2 * kept_room;
            const size_t size = kept_room * sizeof *kept_pdus;
            kept_pdus = static_cast<PduRecords *>(wmem_realloc(wmem_file_scope(), kept_pdus, size));
        }
        cursor.stored = kept_count++;
        kept_pdus[cursor.stored] = PduRecords{ cursor.pinfo->num, cursor.pinfo->curr_layer_num, nullptr, nullptr };
    }
    return kept_pdus[cursor.stored];
}

/* Later passes: the PDU's entry, if the first pass made one. */
unsigned find_stored_records(const packet_info *pinfo)
{
    const PduRecords *first = kept_pdus;
    const PduRecords *end = first + kept_count;
    const auto before = [](const PduRecords &kept, const PduRecords &wanted) {
        return kept.frame != wanted.frame ? kept.frame < wanted.frame : kept.layer < wanted.layer;
    };
    const PduRecords wanted{ pinfo->num, pinfo->curr_layer_num, nullptr, nullptr };
    const PduRecords *found = std::lower_bound(first, end, wanted, before);
    if (found == end || found->frame != wanted.frame || found->layer != wanted.layer)
        return no_pdu_records;
    return static_cast<unsigned>(found - first);
}

/* The file memory that held the array is gone with the capture. */
void end_capture(void)
{
    kept_pdus = nullptr;
    kept_count = 0;
    kept_room = 0;
}

/* Later passes: the PDU's next stored record of a kind, as the first pass
 * kept them in PDU order. */
template <typename Record>
const Record *next_stored(Record *&next)
{
    const Record *record = next;
    if (record != nullptr)
        next = record->next;
    return record;
}

/* The first pass: a record joins its PDU's list of its kind. */
template <typename Record>
void keep(PduAnalysisCursor &cursor, Record *PduRecords::*list, Record **&tail, Record *record)
{
    if (tail == nullptr)
        tail = &(stored_records(cursor).*list);
    *tail = record;
    tail = &record->next;
}

const FlowRecord *find_flow_record(PduAnalysisCursor &cursor, const uint8_t (&name)[flow_name_size],
                                   uint32_t sequence)
{
    if (!cursor.first_pass)
        return next_stored(cursor.next_flow);
    packet_info *pinfo = cursor.pinfo;
    bool added;
    FlowState *flow = find_or_add_flow(pinfo, name, added);
    FlowRecord *record = wmem_new0(wmem_file_scope(), FlowRecord);
    record->flow = flow;
    record->sequence = sequence;
    record->frame = pinfo->num;
    if (added) {
        start_run(*flow, *record);
        remember(*flow, *record);
    } else {
        record->previous_frame = flow->last_frame;
        nstime_delta(&record->time_delta, &pinfo->abs_ts, &flow->last_time);
        classify(*flow, *record);
    }
    flow->last_frame = pinfo->num;
    flow->last_time = pinfo->abs_ts;

    keep(cursor, &PduRecords::flows, cursor.flow_tail, record);
    return record;
}

const MessageRecord *find_message_record(PduAnalysisCursor &cursor, const uint8_t (&session_key)[session_key_size],
                                         int32_t source_id, int32_t message_id, int32_t total, int32_t block_id,
                                         bool repair)
{
    if (!cursor.first_pass)
        return next_stored(cursor.next_message);
    const uint32_t frame = cursor.pinfo->num;
    MessageState wanted;
    memcpy(wanted.session_key, session_key, session_key_size);
    wanted.source_id = source_id;
    wanted.message_id = message_id;
    wanted.hash = message_key_hash(&wanted);
    MessageState *message = static_cast<MessageState *>(wmem_map_lookup(messages, &wanted));
    MessageRecord *record = wmem_new0(wmem_file_scope(), MessageRecord);
    if (message == nullptr) {
        message = wmem_new0(wmem_file_scope(), MessageState);
        message->hash = wanted.hash;
        memcpy(message->session_key, session_key, session_key_size);
        message->source_id = source_id;
        message->message_id = message_id;
        message->total = total;
        message->first_frame = frame;
        message->index = wmem_map_size(messages);
        wmem_map_insert(messages, message, message);
    } else {
        record->first_frame = message->first_frame;
    }
    record->message = message;
    record->block = block_id;
    record->repair = repair;
    record->frame = frame;

    if (const MessageRecord *first = first_like(message_blocks, record); first != nullptr)
        record->duplicate_of = first->frame;
    else
        ++(repair ? message->repair_blocks : message->source_blocks);
    record->source_blocks = message->source_blocks;
    record->repair_blocks = message->repair_blocks;
    record->total_changed = total != message->total;
    if (!message->complete && message->total > 0 &&
        record->source_blocks >= static_cast<uint32_t>(message->total)) {
        message->complete = true;
        record->complete = true;
    }

    keep(cursor, &PduRecords::messages, cursor.message_tail, record);
    return record;
}

/* Where a record's analysis items go: hidden beside its typed values, or
 * shown in a generated subtree of the extension item. */
struct AnalysisItems {
    proto_tree *tree;
    tvbuff_t *tvb;
    bool hidden;

    /* Without a tree no item is made: the calls would only return none. */
    template <typename Add>
    proto_item *add(Add &&make) const
    {
        if (tree == nullptr)
            return nullptr;
        proto_item *item = make();
        proto_item_set_generated(item);
        if (hidden)
            proto_item_set_hidden(item);
        return item;
    }
    proto_item *uint(int hf, uint32_t value) const
    {
        return add([&] { return proto_tree_add_uint(tree, hf, tvb, 0, 0, value); });
    }
    proto_item *int32(int hf, int32_t value) const
    {
        return add([&] { return proto_tree_add_int(tree, hf, tvb, 0, 0, value); });
    }
    proto_item *uint64(int hf, uint64_t value) const
    {
        return add([&] { return proto_tree_add_uint64(tree, hf, tvb, 0, 0, value); });
    }
    proto_item *time(int hf, const nstime_t *value) const
    {
        return add([&] { return proto_tree_add_time(tree, hf, tvb, 0, 0, value); });
    }
    /* A marker: true, its text only its name. */
    proto_item *mark(int hf) const
    {
        return add([&] {
            return proto_tree_add_boolean_format(tree, hf, tvb, 0, 0, true, "%s", proto_registrar_get_name(hf));
        });
    }
};

/* An expert info's text reaches nobody but a tree that is seen or wants
 * the message field, and the expert tap's listeners; when there are none
 * its fixed summary stands in for it:
 * the severity, the group and the counts stay the same, and the cost of
 * formatting (most of the analysis's cost without a tree) goes. */
bool expert_text_read(const ExtensionBody &body)
{
    static const int expert_tap = find_tap_id("expert");
    static const int expert_message = proto_registrar_get_id_byname("_ws.expert.message");
    return proto_field_is_referenced(body.values, expert_message) || have_tap_listener(expert_tap);
}

/* Adds an expert info whose text was made by write_text(out), which
 * returns the text's end. */
template <typename WriteText>
void add_expert(const ExtensionBody &body, proto_item *item, expert_field *info, WriteText &&write_text)
{
    if (!expert_text_read(body)) {
        expert_add_info(body.pinfo, item, info);
        return;
    }
    char text[128];
    *write_text(text) = '\0';
    expert_add_info_format(body.pinfo, item, info, "%s", text);
}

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
    flow_numbers = wmem_map_new_autoreset(wmem_epan_scope(), wmem_file_scope(), flow_number_hash, flow_number_equal);
    message_blocks =
        wmem_map_new_autoreset(wmem_epan_scope(), wmem_file_scope(), message_block_hash, message_block_equal);
    register_cleanup_routine(end_capture);
}

const PduRecords *pdu_records(const PduAnalysisCursor &cursor)
{
    return cursor.stored != no_pdu_records ? &kept_pdus[cursor.stored] : nullptr;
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
    cursor.stored = cursor.first_pass ? no_pdu_records : find_stored_records(pinfo);
    if (const PduRecords *stored = pdu_records(cursor); stored != nullptr) {
        cursor.next_flow = stored->flows;
        cursor.next_message = stored->messages;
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
        add_expert(body, items.uint(hf_tovik_flow_analysis_lost, record->lost), &ei_tovik_flow_lost,
                   [record](char *out) {
                       return append_text(append_decimal(out, record->lost), " datagrams of this flow not captured");
                   });
    if (record->restart)
        expert_add_info(pinfo, items.mark(hf_tovik_flow_analysis_restart), &ei_tovik_flow_restart);
    if (record->duplicate_of != 0)
        add_expert(body, items.uint(hf_tovik_flow_analysis_duplicate_of, record->duplicate_of),
                   &ei_tovik_flow_duplicate, [record](char *out) {
                       return append_decimal(append_text(out, "Duplicate of frame "), record->duplicate_of);
                   });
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
        add_expert(body, items.mark(hf_tovik_navrel_analysis_complete), &ei_tovik_message_complete,
                   [record](char *out) {
                       out = append_signed(append_text(out, "All "), record->message->total);
                       return append_text(out, " source blocks of the message captured");
                   });
}

void analyse_navrel_control(const ExtensionBody &body, int32_t reporter, int32_t missing_source,
                            int32_t start_block, int32_t end_block)
{
    PduAnalysisCursor &cursor = *body.analysis;
    const bool names_blocks = end_block >= start_block;
    const uint64_t blocks = names_blocks ? static_cast<uint64_t>(int64_t{ end_block } - start_block) + 1 : 0;
    if (cursor.keeps_reports) {
        ReportRecord *report = wmem_new0(body.pinfo->pool, ReportRecord);
        report->reporter = reporter;
        report->missing_source = missing_source;
        report->start_block = start_block;
        report->end_block = end_block;
        report->names_blocks = names_blocks;
        report->blocks = blocks;
        *cursor.report_tail = report;
        cursor.report_tail = &report->next;
    }
    if (!names_blocks)
        return;
    const AnalysisItems items = analysis_items(body, "Missing-block report");
    add_expert(body, items.uint64(hf_tovik_navrel_analysis_reported_missing, blocks),
               &ei_tovik_missing_reported, [&](char *out) {
                   out = append_signed(append_text(out, "Source "), reporter);
                   out = append_signed(append_text(out, " reports blocks "), start_block);
                   out = append_signed(append_text(out, "-"), end_block);
                   out = append_signed(append_text(out, " of source "), missing_source);
                   return append_text(out, " missing");
               });
}
