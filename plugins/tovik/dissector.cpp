/* dissector.cpp
 * Dissector for TOVIK PDUs: an 18-byte header followed by a chain of typed
 * extensions, each shown under its own top-level item with its detail lines;
 * and the heuristic that finds TOVIK on ports nobody bound.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "tovik.h"

#include "decoders.h"
#include "field-table.h"
#include "line-text.h"
#include "row-export.h"
#include "sequence-analysis.h"
#include "tap-data.h"

#include <epan/exceptions.h>
#include <epan/expert.h>
#include <epan/tap.h>

#include <cstring>
#include <array>
#include <iterator>
#include <string_view>

namespace {

/* A decoder runs where the analysis needs its values, where rows are kept,
 * where it could fail (its reads may reach past the captured bytes), and in
 * a tree that shows its lines or wants one of its fields; elsewhere reading
 * the body would change nothing, so that a PDU is judged the same with or
 * without a tree at little cost. */
bool needs_decoding(const ExtensionKind &kind, unsigned captured, int body_start, int length, proto_tree *tree,
                    bool shows_lines, bool analysed, bool rows)
{
    if ((analysed && kind.analysed) || rows)
        return true;
    const int longest = kind.longest_read == reads_the_length ? length : kind.longest_read;
    if (static_cast<unsigned>(body_start + longest) > captured)
        return true;
    return tree != nullptr && (shows_lines || extension_fields_wanted(tree, kind));
}

/* Where an extension's typed values go: its hidden code item, the record
 * that keeps them together in exports; or, when they are to be shown, a
 * generated subtree of its extension item. */
proto_tree *record_tree(tvbuff_t *tvb, proto_tree *pdu_tree, proto_tree *body_tree, int start, uint16_t code,
                        bool &hidden)
{
    if (tovik_show_values && body_tree != nullptr) {
        proto_item *item;
        proto_tree *values = proto_tree_add_subtree(body_tree, tvb, start, 2, ett_tovik_values, &item, "Typed values");
        proto_item_set_generated(item);
        proto_tree_add_uint(values, hf_tovik_ext_code, tvb, start, 2, code);
        hidden = false;
        return values;
    }
    proto_item *code_item = proto_tree_add_uint(pdu_tree, hf_tovik_ext_code, tvb, start, 2, code);
    proto_item_set_hidden(code_item);
    hidden = true;
    return proto_item_add_subtree(code_item, ett_tovik_record);
}

void dissect_extensions(tvbuff_t *tvb, unsigned captured, packet_info *pinfo, proto_tree *tree,
                        proto_tree *pdu_tree, unsigned encoding, TovikTapData &tap)
{
    /* The host fakes no item at the top level of a tree, so in a tree that
     * nobody sees the extension items, which only hold the lines, are not
     * made unless the lines are wanted. */
    const bool shows_lines = proto_field_is_referenced(tree, hf_tovik_len);
    PduAnalysisCursor *analysis = tap.analysed ? &tap.analysis : nullptr;
    for (int start = tovik_header_length;;) {
        /* Code and length in one read: the host raises the same exception
         * for the four bytes as for the second pair alone. */
        const uint32_t header = ws::get_uint32(tvb, start, encoding);
        const uint16_t code = static_cast<uint16_t>(encoding == ENC_LITTLE_ENDIAN ? header : header >> 16);
        const uint16_t length = static_cast<uint16_t>(encoding == ENC_LITTLE_ENDIAN ? header >> 16 : header);
        reach_extension(tap, pinfo->pool, code);
        ExtensionRow *row = tap.rows != nullptr && code != tovik_end_of_packet
                                ? begin_extension_row(*tap.rows, pinfo, code, length)
                                : nullptr;

        const ExtensionKind *kind = find_extension_kind(code);
        proto_tree *body_tree = nullptr;
        if (shows_lines)
            body_tree = kind != nullptr
                            ? proto_tree_add_subtree(tree, tvb, start, 2, ett_tovik, nullptr, kind->label)
                            : proto_tree_add_subtree_format(tree, tvb, start, 2, ett_tovik, nullptr,
                                                            "Unknown packet: %d", code);
        bool hidden = true;
        proto_tree *values = tree != nullptr ? record_tree(tvb, pdu_tree, body_tree, start, code, hidden) : nullptr;
        if (values != nullptr) {
            proto_item *length_item = proto_tree_add_uint(values, hf_tovik_ext_length, tvb, start + 2, 2, length);
            if (hidden)
                proto_item_set_hidden(length_item);
        }
        if (code == tovik_end_of_packet) {
            tap.chain_complete = true;
            return;
        }
        const int body_start = start + 4;
        if (kind != nullptr) {
            if (needs_decoding(*kind, captured, body_start, length, tree, shows_lines, analysis != nullptr,
                               row != nullptr))
                kind->decode(ExtensionBody{ tvb, pinfo, body_start, length, encoding, body_tree, values, hidden,
                                            tree != nullptr, analysis, row });
            else if (tree != nullptr)
                trace_undecoded(*kind);
        } else if ((values != nullptr || row != nullptr) && tvb_bytes_exist(tvb, body_start, length)) {
            /* An empty body is a value too, but the host's "matches" logs an error on an empty item. */
            if (values != nullptr && length > 0) {
                proto_item *body_item = proto_tree_add_item(values, hf_tovik_ext_body, tvb, body_start, length, ENC_NA);
                if (hidden)
                    proto_item_set_hidden(body_item);
            }
            if (row != nullptr)
                keep_extension_value(*row, hf_tovik_ext_body, row_bytes(tvb, body_start, length));
        }
        start = body_start + length;
    }
}

constexpr bool indexed_by_value(const value_string *names)
{
    for (uint32_t i = 0; names[i].strptr != nullptr; ++i) {
        if (names[i].value != i)
            return false;
    }
    return true;
}
static_assert(indexed_by_value(packet_type_names), "packet_type_names is looked up by index");

constexpr uint32_t packet_type_count = std::size(packet_type_names) - 1;

constexpr std::array<std::string_view, packet_type_count> make_packet_type_texts()
{
    std::array<std::string_view, packet_type_count> texts{};
    for (uint32_t i = 0; i < packet_type_count; ++i)
        texts[i] = packet_type_names[i].strptr;
    return texts;
}
constexpr std::array<std::string_view, packet_type_count> packet_type_texts = make_packet_type_texts();

/* "SRC > DST Info Type:[TYPE]". The Info column is filled for every packet,
 * with or without a tree, so the text is put together in packet memory and
 * handed over without the host formatting or copying it again. */
void set_info_column(packet_info *pinfo, uint8_t type)
{
    /* two 10-digit ports and the longest type text fit */
    char *text = static_cast<char *>(wmem_alloc(pinfo->pool, 64));
    char *out = append_decimal(text, pinfo->srcport);
    out = append_text(out, " > ");
    out = append_decimal(out, pinfo->destport);
    out = append_text(out, " Info Type:[");
    if (type < packet_type_count) {
        const std::string_view name = packet_type_texts[type];
        memcpy(out, name.data(), name.size());
        out += name.size();
    } else {
        out = append_text(out, "Unknown Type:0x");
        out = append_hex_byte(out, type);
    }
    out = append_text(out, "]");
    *out = '\0';
    col_set_str(pinfo->cinfo, COL_INFO, text);
}

/* Everything after the columns' first texts and the tap's queueing. */
void dissect_pdu(tvbuff_t *tvb, unsigned captured, packet_info *pinfo, proto_tree *tree, TovikTapData &tap)
{
    PduRows *rows = tap.rows;
    const uint8_t type = ws::get_uint8(tvb, tovik_type_offset);
    set_info_column(pinfo, type);
    if (rows != nullptr)
        keep_pdu_value(*rows, hf_tovik_type, row_number(type));

    /* The host checks an item's bytes with or without a tree, so the header
     * items judge a short header the same either way. */
    proto_tree *pdu_tree = nullptr;
    if (tree != nullptr || captured < tovik_header_length || rows != nullptr) {
        proto_item *pdu_item = proto_tree_add_item(tree, proto_tovik, tvb, 0, -1, ENC_NA);
        pdu_tree = proto_item_add_subtree(pdu_item, ett_tovik);
        proto_tree_add_item(pdu_tree, hf_tovik_magic, tvb, 0, 2, ENC_NA);
        /* Read once for the shown and the typed item and the row; a short
         * header raises the same exception here as the items' own checks would. */
        const uint64_t checksum = tvb_get_ntoh64(tvb, 2);
        proto_tree_add_uint64(pdu_tree, hf_tovik_checksum, tvb, 2, 8, checksum);
        if (rows != nullptr)
            keep_pdu_value(*rows, hf_tovik_checksum_typed, row_number(checksum));
        const uint64_t tx_time = tvb_get_ntoh64(tvb, 10);
        proto_tree_add_uint64(pdu_tree, hf_tovik_txtime, tvb, 10, 8, tx_time);
        if (rows != nullptr)
            keep_pdu_value(*rows, hf_tovik_tx_time_typed, row_number(tx_time));
        if (pdu_tree != nullptr) {
            proto_item_set_hidden(proto_tree_add_uint(pdu_tree, hf_tovik_type, tvb, tovik_type_offset, 1, type));
            proto_item_set_hidden(proto_tree_add_uint64(pdu_tree, hf_tovik_checksum_typed, tvb, 2, 8, checksum));
            proto_item_set_hidden(proto_tree_add_uint64(pdu_tree, hf_tovik_tx_time_typed, tvb, 10, 8, tx_time));
        }
    }

    const uint8_t first = ws::get_uint8(tvb, 0);
    const uint8_t second = ws::get_uint8(tvb, 1);
    const unsigned encoding = tovik_encoding(first, second);
    proto_item *order_item = nullptr;
    if (pdu_tree != nullptr) {
        order_item = proto_tree_add_boolean(pdu_tree, hf_tovik_little_endian, tvb, 0, 2, encoding == ENC_LITTLE_ENDIAN);
        proto_item_set_hidden(order_item);
    }
    if (rows != nullptr)
        keep_pdu_value(*rows, hf_tovik_little_endian, row_number(encoding == ENC_LITTLE_ENDIAN));
    if (encoding == ENC_BIG_ENDIAN && !(first == 0xBE && second == 0xAD))
        expert_add_info(pinfo, order_item, &ei_tovik_magic_unknown);

    dissect_extensions(tvb, captured, pinfo, tree, pdu_tree, encoding, tap);
}

/* The rows say whether the PDU was malformed, so the host's exception is
 * noted on its way out. */
void dissect_pdu_noting_exception(tvbuff_t *tvb, unsigned captured, packet_info *pinfo, proto_tree *tree,
                                  TovikTapData &tap)
{
    TRY {
        dissect_pdu(tvb, captured, pinfo, tree, tap);
    }
    CATCH_ALL {
        tap.rows->exception = EXCEPT_CODE;
        RETHROW;
    }
    ENDTRY;
}

} // namespace

int dissect_tovik(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *)
{
    col_set_str(pinfo->cinfo, COL_PROTOCOL, "TOVIK");
    const unsigned captured = tvb_captured_length(tvb);
    /* When the type byte is missing its read throws, and the Info column
     * must not keep the lower layer's text; otherwise it is replaced. */
    if (captured <= tovik_type_offset)
        col_clear(pinfo->cinfo, COL_INFO);
    /* Queued before anything can throw; the statistics then see how far the
     * dissection got. */
    TovikTapData unheard{};
    TovikTapData *tap = &unheard;
    if (have_tap_listener(tovik_tap)) {
        tap = wmem_new0(pinfo->pool, TovikTapData);
        keep_extension_codes(*tap);
        tap_queue_packet(tovik_tap, pinfo, tap);
        if (tovik_rows_wanted)
            tap->rows = begin_pdu_rows(pinfo);
    }
    tap->tvb = tvb;
    tap->analysed = begin_pdu_analysis(tap->analysis, pinfo);
    tap->analysis.keeps_reports = tap != &unheard;

    if (tap->rows != nullptr)
        dissect_pdu_noting_exception(tvb, captured, pinfo, tree, *tap);
    else
        dissect_pdu(tvb, captured, pinfo, tree, *tap);
    return static_cast<int>(captured);
}

/* Takes a datagram that begins with AD BE or BE AD and whose chain, read in
 * that order, reaches its end within the captured bytes. Any other pair
 * means big-endian on a bound port, but would take most UDP traffic here. */
ws::heuristic_result dissect_tovik_heur(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *data)
{
    constexpr unsigned shortest = tovik_header_length + 4;
    if (tvb_captured_length(tvb) < shortest)
        return false;
    const uint8_t first = ws::get_uint8(tvb, 0);
    const uint8_t second = ws::get_uint8(tvb, 1);
    const bool little = first == 0xAD && second == 0xBE;
    const bool big = first == 0xBE && second == 0xAD;
    if (!little && !big)
        return false;
    if (!walk_captured_chain(tvb, tovik_encoding(first, second), [](uint16_t) {}))
        return false;
    dissect_tovik(tvb, pinfo, tree, data);
    return true;
}
