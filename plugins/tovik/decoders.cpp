/* decoders.cpp
 * The bodies of the known extensions. Each value is shown as a detail line
 * (an item of tovik.len with the value 0, under the extension's item) and,
 * over the same bytes, as an item of its typed field under the extension's
 * hidden code item, both added by one call so that they cannot drift apart.
 * Without a tree a body is still read wherever a read could fail, so the
 * host's verdict on a PDU is the same with or without one.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "decoders.h"

#include "field-table.h"
#include "flow-name.h"
#include "line-text.h"
#include "row-export.h"
#include "sequence-analysis.h"
#include "tovik.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

/* A value read from a body, with the bytes it came from. */
template <typename T>
struct Field {
    T value;
    int start;
    int length;
};

/* Kinds of value whose typed item is not simply their number. */
struct Bytes {};                     /* shown by a label; the typed item holds the bytes */
struct SessionKey {                  /* shown by the 32-bit value of its first 4 bytes */
    int32_t leading;
    uint8_t bytes[session_key_size];
};
struct Ipv4 {
    uint32_t address;                /* read as a word in the PDU's byte order */
};
struct LongAddress {
    std::array<uint32_t, 4> words;   /* the typed item holds the 16 bytes as sent */
};
struct Seconds {
    int64_t value;
};
struct FlowName {
    uint8_t raw[flow_name_size];
};

/* Reads one body field after field in the PDU's byte order. Every read goes
 * through the host, so data past the captured end raises the host's bounds
 * exception instead of being read; a value's items are added only after its
 * bytes were read. */
class BodyReader {
public:
    explicit BodyReader(const ExtensionBody &body) : body_(body), position_(body.offset) {}

    /* The walk makes no extension item when nobody wants the lines (no tree,
     * or a tree nobody sees with tovik.len not referenced): then no line
     * text is made either. */
    bool shows_lines() const { return body_.lines != nullptr; }
    bool wants(int hf) const { return shows_lines() || proto_field_is_referenced(body_.values, hf); }

    Field<uint32_t> uint8()
    {
        const int at = take(1);
        return { ws::get_uint8(body_.tvb, at), at, 1 };
    }
    Field<int32_t> int32()
    {
        const int at = take(4);
        return { ws::get_int32(body_.tvb, at, body_.encoding), at, 4 };
    }
    Field<float> single()
    {
        const int at = take(4);
        return { tvb_get_ieee_float(body_.tvb, at, body_.encoding), at, 4 };
    }
    Field<double> real()
    {
        const int at = take(8);
        return { tvb_get_ieee_double(body_.tvb, at, body_.encoding), at, 8 };
    }
    Field<Seconds> seconds()
    {
        const int at = take(8);
        return { { ws::get_int64(body_.tvb, at, body_.encoding) }, at, 8 };
    }
    Field<Ipv4> ipv4()
    {
        const int at = take(4);
        return { { ws::get_uint32(body_.tvb, at, body_.encoding) }, at, 4 };
    }
    Field<LongAddress> long_address()
    {
        const int at = take(16);
        Field<LongAddress> field{ {}, at, 16 };
        for (size_t i = 0; i < field.value.words.size(); ++i)
            field.value.words[i] = ws::get_uint32(body_.tvb, at + static_cast<int>(4 * i), body_.encoding);
        return field;
    }
    Field<SessionKey> session_key()
    {
        const int at = take(session_key_size);
        Field<SessionKey> field{ {}, at, session_key_size };
        tvb_memcpy(body_.tvb, field.value.bytes, at, session_key_size);
        field.value.leading = ws::get_int32(body_.tvb, at, body_.encoding);
        return field;
    }
    Field<FlowName> flow_name()
    {
        const int at = take(flow_name_size);
        Field<FlowName> field{ {}, at, flow_name_size };
        tvb_memcpy(body_.tvb, field.value.raw, at, flow_name_size);
        return field;
    }
    /* A field shown only by a label, or not at all: its bytes must still be there. */
    Field<Bytes> bytes(int span)
    {
        const int at = take(span);
        tvb_ensure_bytes_exist(body_.tvb, at, span);
        return { {}, at, span };
    }

    /* A field as a detail line and as an item of its typed field, together. */
    template <typename T, typename... Args>
    void line(int typed_field, const Field<T> &field, const char *format, Args... args)
    {
        add_line(field, format, args...);
        typed(typed_field, field);
    }

    /* A field whose line text was made by hand (none when no line is shown). */
    template <typename T>
    void line_text(int typed_field, const Field<T> &field, const char *text)
    {
        if (text != nullptr)
            add_line(field, "%s", text);
        typed(typed_field, field);
    }

    /* A float shown as "%f" would show it, after a label. */
    template <size_t N>
    void show_fixed6(int typed_field, const Field<float> &field, const char (&label)[N])
    {
        char text[N + 48];
        if (shows_lines())
            *append_fixed6(append_text(text, label), field.value) = '\0';
        line_text(typed_field, field, shows_lines() ? text : nullptr);
    }

    /* The same for a number shown by a format of its own value. */
    template <typename T>
    void show(int typed_field, const Field<T> &field, const char *format)
    {
        line(typed_field, field, format, field.value);
    }

    /* A field shown by the name of its value (the name looked up only for a line). */
    void named(int typed_field, const Field<uint32_t> &field, const value_string *names)
    {
        if (shows_lines())
            add_line(field, "%s", val_to_str_const(field.value, names, ""));
        typed(typed_field, field);
    }

    /* A field shown by a fixed label. */
    void label(int typed_field, const Field<Bytes> &field, const char *text) { line(typed_field, field, "%s", text); }

    template <typename T, typename... Args>
    void add_line(const Field<T> &field, const char *format, Args... args)
    {
        if (shows_lines())
            proto_tree_add_uint_format(body_.lines, hf_tovik_len, body_.tvb, field.start, field.length, 0, format,
                                       args...);
    }

    /* A value's typed item and its row value. Without a tree there is no
     * item to add, and these calls check no bytes (each value was read
     * already), so they are skipped. */
    template <typename T>
    void typed(int hf, const Field<T> &f)
    {
        keep(hf, f);
        if (body_.values != nullptr)
            add_typed(hf, f);
    }
    void typed_text(int hf, const Field<FlowName> &f, const char *text)
    {
        keep(hf, f);
        finish(proto_tree_add_string(body_.values, hf, body_.tvb, f.start, f.length, text));
    }

    /* The row value alone, where no typed item is made. */
    template <typename T>
    void keep(int hf, const Field<T> &f)
    {
        if (body_.row != nullptr)
            keep_extension_value(*body_.row, hf, row_value(f));
    }

private:
    RowValue row_value(const Field<uint32_t> &f) const { return row_number(f.value); }
    RowValue row_value(const Field<int32_t> &f) const { return row_number(static_cast<uint64_t>(int64_t{ f.value })); }
    RowValue row_value(const Field<float> &f) const { return row_real(f.value); }
    RowValue row_value(const Field<double> &f) const { return row_real(f.value); }
    RowValue row_value(const Field<Seconds> &f) const { return row_number(static_cast<uint64_t>(f.value.value)); }
    RowValue row_value(const Field<Ipv4> &f) const
    {
        RowValue value = row_number(f.value.address);
        value.kind = RowKind::ipv4;
        return value;
    }
    RowValue row_value(const Field<FlowName> &f) const
    {
        return row_bytes(body_.tvb, f.start, f.length, RowKind::flow_name);
    }
    /* Byte strings, as sent. */
    template <typename T>
    RowValue row_value(const Field<T> &f) const { return row_bytes(body_.tvb, f.start, f.length); }

    /* Typed items are given the value itself, so the host neither reads nor
     * decodes the bytes a second time. */
    void add_typed(int hf, const Field<uint32_t> &f) { finish(proto_tree_add_uint(body_.values, hf, body_.tvb, f.start, f.length, f.value)); }
    void add_typed(int hf, const Field<int32_t> &f) { finish(proto_tree_add_int(body_.values, hf, body_.tvb, f.start, f.length, f.value)); }
    void add_typed(int hf, const Field<float> &f) { finish(proto_tree_add_double(body_.values, hf, body_.tvb, f.start, f.length, f.value)); }
    void add_typed(int hf, const Field<double> &f) { finish(proto_tree_add_double(body_.values, hf, body_.tvb, f.start, f.length, f.value)); }
    void add_typed(int hf, const Field<Ipv4> &f)
    {
        finish(proto_tree_add_ipv4(body_.values, hf, body_.tvb, f.start, f.length, g_htonl(f.value.address)));
    }
    void add_typed(int hf, const Field<Seconds> &f)
    {
        nstime_t instant;
        instant.secs = static_cast<time_t>(f.value.value);
        instant.nsecs = 0;
        finish(proto_tree_add_time(body_.values, hf, body_.tvb, f.start, f.length, &instant));
    }
    template <typename T>
    void add_typed(int hf, const Field<T> &f)
    {
        /* Byte strings, as sent. An empty one holds nothing, and the host's
         * "matches" logs an error on one. */
        if (f.length != 0)
            finish(proto_tree_add_item(body_.values, hf, body_.tvb, f.start, f.length, ENC_NA));
    }
    void finish(proto_item *item)
    {
        if (body_.values_hidden)
            proto_item_set_hidden(item);
    }

    int take(int span)
    {
        const int at = position_;
        position_ += span;
        return at;
    }

    const ExtensionBody &body_;
    int position_;
};

/* Trace lines go to standard output, where the host prints too, as the
 * format asks, whenever a tree is built; the preference turns them off for
 * exports that must parse. Each is written whole, as a constant line, so no
 * format is parsed per packet. */
constexpr char gps_trace[] = "This is the GPS Extension \n";
constexpr char flow_trace[] = "This is the Flow Extension\n";
constexpr char host_trace[] = "This is the Host Extension \n";
constexpr char velantor_sa_trace[] = "This is the Velantor SA Ext \n";
constexpr char velantor_status_trace[] = "This is the Velantor SA Status Ext \n";
constexpr char velantor_redline_trace[] = "This is the Velantor SA Redline Aspect Ext \n";
constexpr char ebrin_trace[] = "This is the Ebrin Ext \n";
constexpr char navrel_data_trace[] = "This is the Navrel Data Ext \n";
constexpr char navrel_control_trace[] = "This is the Navrel Control Ext \n";
constexpr char missing_data_trace[] = "This is the Missing Data Message \n";

void trace(const ExtensionBody &body, const char *line)
{
    if (body.traced && tovik_trace_lines)
        fputs(line, stdout);
}

namespace gps_field {
constexpr uint8_t fix_status = 0x01;
constexpr uint8_t time = 0x02;
constexpr uint8_t longitude = 0x04;
constexpr uint8_t latitude = 0x08;
constexpr uint8_t altitude = 0x10;
constexpr uint8_t bearing = 0x20;
constexpr uint8_t speed = 0x40;
constexpr uint8_t satellites = 0x80;
} // namespace gps_field

/* The sender's clock: signed seconds since the Unix epoch, shown in local time. */
void show_gps_time(BodyReader &body)
{
    const Field<Seconds> time = body.seconds();
    const int64_t seconds = time.value.value;
    if (body.wants(hf_tovik_gps_time) && ws::exports_can_write_time(seconds))
        body.typed(hf_tovik_gps_time, time);
    else
        body.keep(hf_tovik_gps_time, time);
    if (!body.shows_lines())
        return;
    const time_t instant = static_cast<time_t>(seconds);
    struct tm local;
    char text[80];
    if (static_cast<int64_t>(instant) == seconds && localtime_r(&instant, &local) != nullptr &&
        strftime(text, sizeof text, "%a %Y-%m-%d %H:%M:%S %Z", &local) != 0)
        body.add_line(time, "%s", text);
    else
        body.add_line(time, "Time out of range: %" PRId64, seconds);
}

void decode_gps(const ExtensionBody &extension)
{
    BodyReader body(extension);
    const Field<uint32_t> mask = body.uint8();
    body.typed(hf_tovik_gps_mask, mask);
    trace(extension, gps_trace);

    if (mask.value & gps_field::fix_status) {
        const Field<uint32_t> fix = body.uint8();
        body.named(hf_tovik_gps_fix_status, fix, gps_fix_status_names);
    }
    if (mask.value & gps_field::time)
        show_gps_time(body);
    if (mask.value & gps_field::longitude)
        body.show_fixed6(hf_tovik_gps_longitude, body.single(), "Longitude: ");
    if (mask.value & gps_field::latitude)
        body.show_fixed6(hf_tovik_gps_latitude, body.single(), "Latitude: ");
    if (mask.value & gps_field::altitude)
        body.show_fixed6(hf_tovik_gps_altitude, body.single(), "Altitude: ");
    if (mask.value & gps_field::bearing)
        body.show_fixed6(hf_tovik_gps_bearing, body.single(), "Bearing: ");
    if (mask.value & gps_field::speed) {
        /* A standing sender reports no speed line; -0.0 counts as standing. */
        const Field<float> speed = body.single();
        if (speed.value != 0.0f)
            body.show_fixed6(hf_tovik_gps_speed, speed, "Speed: ");
        else
            body.typed(hf_tovik_gps_speed, speed);
    }
    if (mask.value & gps_field::satellites)
        body.show(hf_tovik_gps_satellites, body.uint8(), "Number of Satellites: %d");
}

void decode_flow(const ExtensionBody &extension)
{
    BodyReader body(extension);
    trace(extension, flow_trace);

    const Field<FlowName> name = body.flow_name();
    if (body.wants(hf_tovik_flow_name)) {
        char text[flow_name_text_size];
        format_flow_name(name.value.raw, text, false);
        body.add_line(name, "Flowname: %s", text);
        /* 4.0's -T fields -E quote=d leaves quotes inside a value as they are. */
        if (strchr(text, '"') != nullptr)
            format_flow_name(name.value.raw, text, true);
        body.typed_text(hf_tovik_flow_name, name, text);
    } else {
        body.keep(hf_tovik_flow_name, name);
    }
    const Field<int32_t> sequence = body.int32();
    body.show(hf_tovik_flow_sequence, sequence, "Sequence #: %d");
    if (extension.analysis != nullptr)
        analyse_flow(extension, name.value.raw, static_cast<uint32_t>(sequence.value));
}

void decode_host(const ExtensionBody &extension)
{
    constexpr uint8_t ipv4 = 4;
    BodyReader body(extension);
    trace(extension, host_trace);

    const Field<uint32_t> type = body.uint8();
    body.typed(hf_tovik_host_type, type);
    /* 16 octets of at most 3 digits with their dots, after the label */
    char text[sizeof "Address: " + 16 * 4];
    if (type.value == ipv4) {
        const Field<Ipv4> address = body.ipv4();
        if (body.shows_lines())
            *append_octets(append_text(text, "Address: "), address.value.address) = '\0';
        body.line_text(hf_tovik_host_ipv4, address, body.shows_lines() ? text : nullptr);
        return;
    }
    const Field<LongAddress> address = body.long_address();
    if (body.shows_lines()) {
        char *out = append_text(text, "Address: ");
        for (const uint32_t word : address.value.words) {
            out = append_octets(out, word);
            *out++ = '.';
        }
        out[-1] = '\0';
    }
    body.line_text(hf_tovik_host_address, address, body.shows_lines() ? text : nullptr);
}

void decode_velantor_sa(const ExtensionBody &extension)
{
    BodyReader body(extension);
    trace(extension, velantor_sa_trace);
    body.show(hf_tovik_velantor_tressavel_id, body.int32(), "Tressavel ID #: %d");
}

void decode_velantor_status(const ExtensionBody &extension)
{
    BodyReader body(extension);
    trace(extension, velantor_status_trace);
    body.label(hf_tovik_velantor_status, body.bytes(extension.length), "Velantor Status Ext:");
}

void decode_velantor_redline(const ExtensionBody &extension)
{
    BodyReader body(extension);
    trace(extension, velantor_redline_trace);
    body.label(hf_tovik_velantor_redline, body.bytes(4), "Velantor SA Redline Aspect:");
}

void decode_ebrin(const ExtensionBody &extension)
{
    BodyReader body(extension);
    trace(extension, ebrin_trace);
    body.label(hf_tovik_ebrin_data, body.bytes(4), "Ebrin Ext:");
}

void decode_navrel_data(const ExtensionBody &extension)
{
    BodyReader body(extension);
    trace(extension, navrel_data_trace);
    const Field<SessionKey> key = body.session_key();
    body.line(hf_tovik_navrel_session_key, key, "Navrel Session Key: %d", key.value.leading);
    const Field<int32_t> source = body.int32();
    body.show(hf_tovik_navrel_source_id, source, "ID for source #: %d");
    const Field<int32_t> message = body.int32();
    body.show(hf_tovik_navrel_message_id, message, "Message ID: %d");
    const Field<int32_t> total = body.int32();
    body.show(hf_tovik_navrel_total_blocks, total, "Total Blocks: %d");
    body.bytes(8);
    const Field<int32_t> block = body.int32();
    body.show(hf_tovik_navrel_block_id, block, "Block ID #: %d");
    const Field<uint32_t> repair = body.uint8();
    body.named(hf_tovik_navrel_repair, repair, navrel_repair_names);
    if (extension.analysis != nullptr)
        analyse_navrel_data(extension, key.value.bytes, source.value, message.value, total.value, block.value,
                            static_cast<uint8_t>(repair.value));
}

void decode_navrel_control(const ExtensionBody &extension)
{
    BodyReader body(extension);
    trace(extension, navrel_control_trace);
    const Field<SessionKey> key = body.session_key();
    body.line(hf_tovik_navrel_session_key, key, "Navrel Session Key: %ld", static_cast<long>(key.value.leading));
    const Field<int32_t> source = body.int32();
    body.show(hf_tovik_navrel_source_id, source, "Unique ID for source: %d");
    body.show(hf_tovik_navrel_healing_factor, body.real(), "Healing Factor: %e");
    body.show(hf_tovik_navrel_erasures_in_message, body.uint8(), "Number of Erasures in Message: %d");
    const Field<int32_t> missing_source = body.int32();
    body.show(hf_tovik_navrel_missing_source, missing_source, "Source of Missing Data: %d");
    trace(extension, missing_data_trace);
    body.label(hf_tovik_navrel_missing_message, body.bytes(4), "Missing Data Message:");
    body.show(hf_tovik_navrel_erasures, body.uint8(), "Number of Erasures: %d");
    const Field<int32_t> start = body.int32();
    body.show(hf_tovik_navrel_start_block, start, "Starting Block: %d");
    const Field<int32_t> end = body.int32();
    body.show(hf_tovik_navrel_end_block, end, "Ending Block: %d");
    if (extension.analysis != nullptr)
        analyse_navrel_control(extension, source.value, missing_source.value, start.value, end.value);
}

/* Sorted by code. */
constexpr std::array<ExtensionKind, 10> extension_kinds{ {
    { 0, " End of Packet", nullptr, 0, false, nullptr, {} },
    { 1, " GPS Extension", decode_gps, 31, false, "tovik.gps.", { gps_trace } },
    { 2, " Flow Extension", decode_flow, 12, true, "tovik.flow.", { flow_trace } },
    { 3, " Host Extension", decode_host, 17, false, "tovik.host.", { host_trace } },
    { 1000, " Velantor SA", decode_velantor_sa, 4, false, "tovik.velantor.", { velantor_sa_trace } },
    { 1002, " Velantor SA Status Ext", decode_velantor_status, reads_the_length, false, "tovik.velantor.",
      { velantor_status_trace } },
    { 1003, " Velantor SA Redline Aspect Ext", decode_velantor_redline, 4, false, "tovik.velantor.",
      { velantor_redline_trace } },
    { 1013, " Ebrin Ext", decode_ebrin, 4, false, "tovik.ebrin.", { ebrin_trace } },
    { 1024, " Navrel Data Ext", decode_navrel_data, 33, true, "tovik.navrel.", { navrel_data_trace } },
    { 1025, " Navrel Control Ext", decode_navrel_control, 38, true, "tovik.navrel.",
      { navrel_control_trace, missing_data_trace } },
} };

/* Each kind's typed fields, by the prefix of their names. */
struct KindFields {
    std::array<const header_field_info *, 24> fields;
    size_t count;
    bool overflowed; /* more than fit: counts as always wanted */
};
std::array<KindFields, extension_kinds.size()> kind_fields{};

constexpr bool sorted_by_code()
{
    for (size_t i = 1; i < extension_kinds.size(); ++i) {
        if (extension_kinds[i - 1].code >= extension_kinds[i].code)
            return false;
    }
    return true;
}
static_assert(sorted_by_code(), "extension_kinds must be sorted by code");

/* The same names for the code field, without the label's leading space. */
constexpr std::array<value_string, extension_kinds.size() + 1> make_extension_names()
{
    std::array<value_string, extension_kinds.size() + 1> names{};
    for (size_t i = 0; i < extension_kinds.size(); ++i)
        names[i] = { extension_kinds[i].code, extension_kinds[i].label + 1 };
    names[extension_kinds.size()] = { 0, nullptr };
    return names;
}

constexpr std::array<value_string, extension_kinds.size() + 1> extension_name_table = make_extension_names();

} // namespace

const value_string *const extension_names = extension_name_table.data();

/* The known codes lie in two short ranges, so a code finds its kind by
 * one index instead of a search: every packet looks up every extension. */
namespace {
template <size_t N>
constexpr std::array<const ExtensionKind *, N> index_codes(uint16_t first)
{
    std::array<const ExtensionKind *, N> index{};
    for (const ExtensionKind &kind : extension_kinds) {
        if (kind.code >= first && static_cast<size_t>(kind.code - first) < N)
            index[kind.code - first] = &kind;
    }
    return index;
}

constexpr size_t indexed_kinds(const ExtensionKindIndex &low, const ExtensionKindIndex &high)
{
    size_t count = 0;
    for (const ExtensionKind *kind : low)
        count += kind != nullptr;
    for (const ExtensionKind *kind : high)
        count += kind != nullptr;
    return count;
}
} // namespace

constexpr ExtensionKindIndex low_code_kinds = index_codes<extension_index_size>(0);
constexpr ExtensionKindIndex high_code_kinds = index_codes<extension_index_size>(high_codes_start);
static_assert(indexed_kinds(low_code_kinds, high_code_kinds) == extension_kinds.size(),
              "a known code lies outside the indexed ranges");

void index_extension_fields(int proto)
{
    void *cookie = nullptr;
    for (header_field_info *field = proto_get_first_protocol_field(proto, &cookie); field != nullptr;
         field = proto_get_next_protocol_field(proto, &cookie)) {
        for (size_t i = 0; i < extension_kinds.size(); ++i) {
            const char *prefix = extension_kinds[i].field_prefix;
            if (prefix == nullptr || strncmp(field->abbrev, prefix, strlen(prefix)) != 0)
                continue;
            KindFields &fields = kind_fields[i];
            if (fields.count < fields.fields.size())
                fields.fields[fields.count++] = field;
            else
                fields.overflowed = true;
        }
    }
}

/* What proto_field_is_referenced() answers for each of the kind's fields,
 * read from the same flags without a call per field: the walk asks for
 * each extension of each PDU. */
bool extension_fields_wanted(proto_tree *tree, const ExtensionKind &kind)
{
    if (tree == nullptr)
        return false;
    const KindFields &fields = kind_fields[static_cast<size_t>(&kind - extension_kinds.data())];
    if (fields.overflowed || PTREE_DATA(tree)->visible)
        return true;
    for (size_t i = 0; i < fields.count; ++i) {
        if (fields.fields[i]->ref_type != HF_REF_TYPE_NONE)
            return true;
    }
    return false;
}

void trace_undecoded(const ExtensionKind &kind)
{
    if (!tovik_trace_lines)
        return;
    for (const char *line : kind.traces) {
        if (line != nullptr)
            fputs(line, stdout);
    }
}
