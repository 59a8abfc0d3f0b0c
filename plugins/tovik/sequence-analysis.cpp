/* sequence-analysis.cpp
 * The sequence analysis in the host's tree: each record's analysis items
 * and expert infos, and the capture-wide state the host's file scope owns.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "sequence-analysis.h"

#include "extension-body.h"
#include "field-table.h"
#include "line-text.h"
#include "tovik.h"

#include <epan/expert.h>
#include <epan/tap.h>

namespace {

/* Built on the first pass only; emptied with the host's file scope, so any
 * later pass (tshark's second pass, the window's clicks in any order) shows
 * what the first pass found. */
SequenceState capture_state;

/* The memory that held the PDUs' array is gone with the capture. */
void end_capture(void)
{
    forget_pdus(capture_state);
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

void register_sequence_analysis(void)
{
    init_sequence_state(capture_state, wmem_epan_scope(), wmem_file_scope());
    register_cleanup_routine(end_capture);
}

bool begin_pdu_analysis(PduAnalysisCursor &cursor, packet_info *pinfo)
{
    /* As in the host's TCP analysis, a copy quoted in an ICMP error is not
     * a record of its own. */
    if (!tovik_analyze_sequences || pinfo->flags.in_error_pkt)
        return false;
    DatagramKeys keys;
    keys.frame = pinfo->num;
    keys.layer = pinfo->curr_layer_num;
    keys.src = &pinfo->src;
    keys.dst = &pinfo->dst;
    keys.src_port = pinfo->srcport;
    keys.dst_port = pinfo->destport;
    keys.arrival = &pinfo->abs_ts;
    begin_pdu_records(cursor, capture_state, keys, !PINFO_FD_VISITED(pinfo));
    return true;
}

void analyse_flow(const ExtensionBody &body, const uint8_t (&name)[flow_name_size], uint32_t sequence)
{
    const FlowRecord *record = find_flow_record(*body.analysis, name, sequence);
    if (record == nullptr)
        return;
    packet_info *pinfo = body.pinfo;
    const AnalysisItems items = analysis_items(body, "Sequence analysis");
    items.uint(hf_tovik_flow_analysis_index, record->flow->ordinal);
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
    items.uint(hf_tovik_navrel_analysis_index, record->message->ordinal);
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
    const ReportRecord report = make_report(reporter, missing_source, start_block, end_block);
    keep_report(*body.analysis, body.pinfo->pool, report);
    if (!report.names_blocks)
        return;
    const AnalysisItems items = analysis_items(body, "Missing-block report");
    add_expert(body, items.uint64(hf_tovik_navrel_analysis_reported_missing, report.blocks),
               &ei_tovik_missing_reported, [&](char *out) {
                   out = append_signed(append_text(out, "Source "), reporter);
                   out = append_signed(append_text(out, " reports blocks "), start_block);
                   out = append_signed(append_text(out, "-"), end_block);
                   out = append_signed(append_text(out, " of source "), missing_source);
                   return append_text(out, " missing");
               });
}
