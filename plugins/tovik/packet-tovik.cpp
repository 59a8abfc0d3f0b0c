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
#include <iterator>

namespace {

constexpr int header_length = 18;
constexpr int type_offset = 4;
constexpr guint8 little_endian_magic[2] = { 0xAD, 0xBE };
constexpr char hex_digits[] = "0123456789abcdef";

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
        if (span > 4)
            tvb_ensure_bytes_exist(tvb_, offset, span);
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

    void text(guint8 *out, int size) { tvb_memcpy(tvb_, out, take(size), size); }

    /* A field shown only by a label: its bytes must still be there. */
    void skip(int span) { tvb_ensure_bytes_exist(tvb_, take(span), span); }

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

/* Trace lines go to standard output, where the host prints too. Each is
 * written whole, as a constant line, so that no format is parsed per packet. */
void trace(const char *line)
{
    fputs(line, stdout);
}

const value_string gps_fix_status_names[] = {
    { 0, "Good" },
    { 1, "No Fix" },
    { 2, "Bad GPS Read" },
    { 0, nullptr }
};

const value_string navrel_repair_names[] = {
    { 0, "Not Repair" },
    { 1, "Repair" },
    { 0, nullptr }
};

namespace gps_field {
constexpr guint8 fix_status = 0x01;
constexpr guint8 time = 0x02;
constexpr guint8 longitude = 0x04;
constexpr guint8 latitude = 0x08;
constexpr guint8 altitude = 0x10;
constexpr guint8 bearing = 0x20;
constexpr guint8 speed = 0x40;
constexpr guint8 satellites = 0x80;
} // namespace gps_field

/* The sender's clock: signed seconds since the Unix epoch, shown in local time. */
void show_gps_time(FieldReader &body)
{
    const gint64 seconds = body.int64();
    const time_t instant = static_cast<time_t>(seconds);
    struct tm local;
    char text[80];
    if (static_cast<gint64>(instant) == seconds && localtime_r(&instant, &local) != nullptr &&
        strftime(text, sizeof text, "%a %Y-%m-%d %H:%M:%S %Z", &local) != 0)
        body.line("%s", text);
    else
        body.line("Time out of range: %" G_GINT64_FORMAT, seconds);
}

void decode_gps(FieldReader &body, int)
{
    const guint8 mask = body.byte();
    trace("This is the GPS Extension \n");

    if (mask & gps_field::fix_status)
        body.line("%s", val_to_str_const(body.byte(), gps_fix_status_names, ""));
    if (mask & gps_field::time)
        show_gps_time(body);
    if (mask & gps_field::longitude)
        body.line("Longitude: %f", static_cast<double>(body.single()));
    if (mask & gps_field::latitude)
        body.line("Latitude: %f", static_cast<double>(body.single()));
    if (mask & gps_field::altitude)
        body.line("Altitude: %f", static_cast<double>(body.single()));
    if (mask & gps_field::bearing)
        body.line("Bearing: %f", static_cast<double>(body.single()));
    if (mask & gps_field::speed) {
        /* A standing sender reports no speed line; -0.0 counts as standing. */
        const float speed = body.single();
        if (speed != 0.0f)
            body.line("Speed: %f", static_cast<double>(speed));
    }
    if (mask & gps_field::satellites)
        body.line("Number of Satellites: %d", body.byte());
}

constexpr int flow_name_size = 8;

/* The flow name up to its first zero byte. Bytes that are not printable
 * ASCII are shown as \xNN, so that a name cannot break or forge lines of
 * the host's output. */
void format_flow_name(const guint8 (&raw)[flow_name_size], char (&out)[4 * flow_name_size + 1])
{
    char *o = out;
    for (const guint8 c : raw) {
        if (c == 0)
            break;
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            *o++ = static_cast<char>(c);
        } else if (c == '\\') {
            *o++ = '\\';
            *o++ = '\\';
        } else {
            *o++ = '\\';
            *o++ = 'x';
            *o++ = hex_digits[c >> 4];
            *o++ = hex_digits[c & 0xF];
        }
    }
    *o = '\0';
}

void decode_flow(FieldReader &body, int)
{
    trace("This is the Flow Extension\n");

    guint8 raw[flow_name_size];
    body.text(raw, flow_name_size);
    char name[4 * flow_name_size + 1];
    format_flow_name(raw, name);
    body.line("Flowname: %s", name);
    body.line("Sequence #: %d", body.int32());
}

constexpr int octet(guint32 word, int index)
{
    return static_cast<int>((word >> (24 - 8 * index)) & 0xFF);
}

void decode_host(FieldReader &body, int)
{
    constexpr guint8 ipv4 = 4;
    trace("This is the Host Extension \n");

    if (body.byte() == ipv4) {
        const guint32 a = body.uint32();
        body.line("Address: %d.%d.%d.%d", octet(a, 0), octet(a, 1), octet(a, 2), octet(a, 3));
        return;
    }
    const std::array<guint32, 4> w = body.uint32s<4>();
    body.line("Address: %d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d",
              octet(w[0], 0), octet(w[0], 1), octet(w[0], 2), octet(w[0], 3),
              octet(w[1], 0), octet(w[1], 1), octet(w[1], 2), octet(w[1], 3),
              octet(w[2], 0), octet(w[2], 1), octet(w[2], 2), octet(w[2], 3),
              octet(w[3], 0), octet(w[3], 1), octet(w[3], 2), octet(w[3], 3));
}

void decode_velantor_sa(FieldReader &body, int)
{
    trace("This is the Velantor SA Ext \n");
    body.line("Tressavel ID #: %d", body.int32());
}

void decode_velantor_status(FieldReader &body, int length)
{
    trace("This is the Velantor SA Status Ext \n");
    body.skip(length);
    body.label("Velantor Status Ext:");
}

void decode_velantor_redline(FieldReader &body, int)
{
    trace("This is the Velantor SA Redline Aspect Ext \n");
    body.skip(4);
    body.label("Velantor SA Redline Aspect:");
}

void decode_ebrin(FieldReader &body, int)
{
    trace("This is the Ebrin Ext \n");
    body.skip(4);
    body.label("Ebrin Ext:");
}

/* The 8-byte session key is shown by the 32-bit value of its first 4 bytes. */
constexpr int session_key_size = 8;

void decode_navrel_data(FieldReader &body, int)
{
    trace("This is the Navrel Data Ext \n");
    body.line("Navrel Session Key: %d", body.int32(session_key_size));
    body.line("ID for source #: %d", body.int32());
    body.line("Message ID: %d", body.int32());
    body.line("Total Blocks: %d", body.int32());
    body.skip(8);
    body.line("Block ID #: %d", body.int32());
    body.line("%s", val_to_str_const(body.byte(), navrel_repair_names, ""));
}

void decode_navrel_control(FieldReader &body, int)
{
    trace("This is the Navrel Control Ext \n");
    body.line("Navrel Session Key: %ld", static_cast<long>(body.int32(session_key_size)));
    body.line("Unique ID for source: %d", body.int32());
    body.line("Healing Factor: %e", body.real());
    body.line("Number of Erasures in Message: %d", body.byte());
    body.line("Source of Missing Data: %d", body.int32());
    trace("This is the Missing Data Message \n");
    body.skip(4);
    body.label("Missing Data Message:");
    body.line("Number of Erasures: %d", body.byte());
    body.line("Starting Block: %d", body.int32());
    body.line("Ending Block: %d", body.int32());
}

struct ExtensionKind {
    guint16 code;
    const char *label; /* the item's text: a space, then the name */
    BodyDecoder decode;
};

/* Sorted by code. */
constexpr std::array<ExtensionKind, 10> extension_kinds{ {
    { 0, " End of Packet", nullptr },
    { 1, " GPS Extension", decode_gps },
    { 2, " Flow Extension", decode_flow },
    { 3, " Host Extension", decode_host },
    { 1000, " Velantor SA", decode_velantor_sa },
    { 1002, " Velantor SA Status Ext", decode_velantor_status },
    { 1003, " Velantor SA Redline Aspect Ext", decode_velantor_redline },
    { 1013, " Ebrin Ext", decode_ebrin },
    { 1024, " Navrel Data Ext", decode_navrel_data },
    { 1025, " Navrel Control Ext", decode_navrel_control },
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

template <size_t N>
char *append_text(char *out, const char (&text)[N])
{
    memcpy(out, text, N - 1);
    return out + N - 1;
}

char *append_decimal(char *out, guint32 value)
{
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char digits[10];
    char *first = digits + sizeof digits;
    while (value >= 100) {
        const guint32 pair = value % 100;
        value /= 100;
        first -= 2;
        memcpy(first, pairs + 2 * pair, 2);
    }
    if (value >= 10) {
        first -= 2;
        memcpy(first, pairs + 2 * value, 2);
    } else {
        *--first = static_cast<char>('0' + value);
    }
    const size_t count = static_cast<size_t>(digits + sizeof digits - first);
    memcpy(out, first, count);
    return out + count;
}

constexpr bool indexed_by_value(const value_string *names)
{
    for (guint32 i = 0; names[i].strptr != nullptr; ++i) {
        if (names[i].value != i)
            return false;
    }
    return true;
}
static_assert(indexed_by_value(packet_type_names), "packet_type_names is looked up by index");

constexpr guint32 packet_type_count = std::size(packet_type_names) - 1;

/* "SRC > DST Info Type:[TYPE]". The Info column is filled for every packet,
 * with or without a tree, so the text is put together by hand in packet
 * memory and handed over without the host formatting or copying it again. */
void set_info_column(packet_info *pinfo, guint8 type)
{
    /* two 10-digit ports and the longest type text fit */
    char *text = static_cast<char *>(wmem_alloc(pinfo->pool, 64));
    char *out = append_decimal(text, pinfo->srcport);
    out = append_text(out, " > ");
    out = append_decimal(out, pinfo->destport);
    out = append_text(out, " Info Type:[");
    if (type < packet_type_count) {
        const char *name = packet_type_names[type].strptr;
        const size_t length = strlen(name);
        memcpy(out, name, length);
        out += length;
    } else {
        out = append_text(out, "Unknown Type:0x");
        *out++ = hex_digits[type >> 4];
        *out++ = hex_digits[type & 0xF];
    }
    out = append_text(out, "]");
    *out = '\0';
    col_set_str(pinfo->cinfo, COL_INFO, text);
}

} // namespace

int dissect_tovik(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *)
{
    col_set_str(pinfo->cinfo, COL_PROTOCOL, "TOVIK");
    /* When the type byte is missing its read throws, and the Info column
     * must not keep the lower layer's text; otherwise it is replaced. */
    if (tvb_captured_length(tvb) <= type_offset)
        col_clear(pinfo->cinfo, COL_INFO);

    set_info_column(pinfo, tvb_get_guint8(tvb, type_offset));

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
