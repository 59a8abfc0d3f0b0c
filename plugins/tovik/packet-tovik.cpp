/* packet-tovik.cpp
 * Dissector for TOVIK PDUs: an 18-byte header followed by a chain of typed
 * extensions, each decoded into detail lines under its own top-level item.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "tovik.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int header_length = 18;
constexpr int type_offset = 4;
constexpr guint8 little_endian_magic[2] = { 0xAD, 0xBE };

constexpr guint16 swap16(guint16 value)
{
    return static_cast<guint16>((value >> 8) | (value << 8));
}

constexpr guint32 swap32(guint32 value)
{
    return (value >> 24) | ((value >> 8) & 0x0000FF00u) |
           ((value << 8) & 0x00FF0000u) | (value << 24);
}

constexpr guint64 swap64(guint64 value)
{
    return (static_cast<guint64>(swap32(static_cast<guint32>(value))) << 32) |
           swap32(static_cast<guint32>(value >> 32));
}

/* Reads the extension area of one PDU in that PDU's byte order, field after
 * field, and shows each value as a detail line over the bytes it came from.
 * Every read goes through the host, so data past the captured end raises the
 * host's bounds exception instead of being read. */
class FieldReader {
public:
    FieldReader(tvbuff_t *tvb, int offset, bool swap_bytes, proto_tree *tree)
        : tvb_(tvb), tree_(tree), position_(offset), swap_bytes_(swap_bytes)
    {
    }

    int position() const { return position_; }
    void seek(int offset) { position_ = offset; }

    guint8 byte() { return tvb_get_guint8(tvb_, take(1)); }

    guint16 uint16()
    {
        const guint16 raw = tvb_get_letohs(tvb_, take(2));
        return swap_bytes_ ? swap16(raw) : raw;
    }

    /* A 32-bit value that may lead a wider field (span bytes in all). */
    guint32 uint32(int span = 4)
    {
        const int offset = take(span);
        const guint32 raw = tvb_get_letohl(tvb_, offset);
        return swap_bytes_ ? swap32(raw) : raw;
    }

    gint32 int32(int span = 4) { return static_cast<gint32>(uint32(span)); }

    gint64 int64() { return static_cast<gint64>(raw64()); }

    float single()
    {
        const guint32 bits = uint32();
        float value;
        memcpy(&value, &bits, sizeof value);
        return value;
    }

    double real()
    {
        const guint64 bits = raw64();
        double value;
        memcpy(&value, &bits, sizeof value);
        return value;
    }

    template <size_t N>
    std::array<guint32, N> uint32s()
    {
        const int start = position_;
        std::array<guint32, N> words;
        for (guint32 &word : words)
            word = uint32();
        field_start_ = start;
        field_length_ = static_cast<int>(4 * N);
        return words;
    }

    void text(char *out, int size) { tvb_memcpy(tvb_, out, take(size), size); }

    void skip(int span) { take(span); }

    /* A detail line over the field read last. */
    template <typename... Args>
    void line(const char *format, Args... args)
    {
        proto_tree_add_uint_format(tree_, hf_tovik_len, tvb_, field_start_, field_length_,
                                   0, format, args...);
    }

    void label(const char *text) { line("%s", text); }

private:
    int take(int span)
    {
        field_start_ = position_;
        field_length_ = span;
        position_ += span;
        return field_start_;
    }

    guint64 raw64()
    {
        const guint64 raw = tvb_get_letoh64(tvb_, take(8));
        return swap_bytes_ ? swap64(raw) : raw;
    }

    tvbuff_t *tvb_;
    proto_tree *tree_;
    int position_;
    int field_start_ = 0;
    int field_length_ = 0;
    bool swap_bytes_;
};

using BodyDecoder = void (*)(FieldReader &body, int length);

struct ExtensionKind {
    guint16 code;
    const char *label; /* the item's text: a space, then the name */
    BodyDecoder decode;
};

/* Sorted by code. */
constexpr std::array<ExtensionKind, 10> extension_kinds{ {
    { 0, " End of Packet", nullptr },
    { 1, " GPS Extension", nullptr },
    { 2, " Flow Extension", nullptr },
    { 3, " Host Extension", nullptr },
    { 1000, " Velantor SA", nullptr },
    { 1002, " Velantor SA Status Ext", nullptr },
    { 1003, " Velantor SA Redline Aspect Ext", nullptr },
    { 1013, " Ebrin Ext", nullptr },
    { 1024, " Navrel Data Ext", nullptr },
    { 1025, " Navrel Control Ext", nullptr },
} };

constexpr bool sorted_by_code()
{
    for (size_t i = 1; i < extension_kinds.size(); ++i) {
        if (extension_kinds[i - 1].code >= extension_kinds[i].code)
            return false;
    }
    return true;
}
static_assert(sorted_by_code(), "extension_kinds must be sorted by code");

const ExtensionKind *find_extension_kind(guint16 code)
{
    const auto found = std::lower_bound(
        extension_kinds.begin(), extension_kinds.end(), code,
        [](const ExtensionKind &kind, guint16 wanted) { return kind.code < wanted; });
    return found != extension_kinds.end() && found->code == code ? &*found : nullptr;
}

void dissect_extensions(tvbuff_t *tvb, proto_tree *tree, bool swap_bytes)
{
    constexpr guint16 end_of_packet = 0;
    FieldReader chain(tvb, header_length, swap_bytes, nullptr);

    for (;;) {
        const int start = chain.position();
        const guint16 code = chain.uint16();
        const guint16 length = chain.uint16();

        const ExtensionKind *kind = find_extension_kind(code);
        proto_tree *body_tree =
            kind != nullptr
                ? proto_tree_add_subtree(tree, tvb, start, 2, ett_tovik, nullptr, kind->label)
                : proto_tree_add_subtree_format(tree, tvb, start, 2, ett_tovik, nullptr,
                                                "Unknown packet: %d", code);
        if (code == end_of_packet)
            return;
        if (kind != nullptr && kind->decode != nullptr) {
            FieldReader body(tvb, start + 4, swap_bytes, body_tree);
            kind->decode(body, length);
        }
        chain.seek(start + 4 + length);
    }
}

} // namespace

int dissect_tovik(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *)
{
    col_set_str(pinfo->cinfo, COL_PROTOCOL, "TOVIK");
    col_clear(pinfo->cinfo, COL_INFO);

    const guint8 type = tvb_get_guint8(tvb, type_offset);
    col_add_fstr(pinfo->cinfo, COL_INFO, "%d > %d Info Type:[%s]",
                 static_cast<int>(pinfo->srcport), static_cast<int>(pinfo->destport),
                 val_to_str(type, packet_type_names, "Unknown Type:0x%02x"));

    if (tree == nullptr)
        return tvb_captured_length(tvb);

    proto_item *pdu_item = proto_tree_add_item(tree, proto_tovik, tvb, 0, -1, ENC_NA);
    proto_tree *header_tree = proto_item_add_subtree(pdu_item, ett_tovik);
    proto_tree_add_item(header_tree, hf_tovik_magic, tvb, 0, 2, ENC_NA);
    proto_tree_add_item(header_tree, hf_tovik_checksum, tvb, 2, 8, ENC_BIG_ENDIAN);
    proto_tree_add_item(header_tree, hf_tovik_txtime, tvb, 10, 8, ENC_BIG_ENDIAN);

    const bool swap_bytes = tvb_get_guint8(tvb, 0) != little_endian_magic[0] ||
                            tvb_get_guint8(tvb, 1) != little_endian_magic[1];
    dissect_extensions(tvb, tree, swap_bytes);
    return tvb_captured_length(tvb);
}
