/* decoders.cpp
 * The bodies of the known extensions. Each value is shown as a detail line
 * (an item of tovik.len with the value 0, under the extension's item) and,
 * over the same bytes, as a hidden item of its typed field under the
 * protocol item, both added by one call so that they cannot drift apart.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "decoders.h"

#include "field-table.h"
#include "tovik.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

/* Reads one body field after field in the PDU's byte order. Every read goes
 * through the host, so data past the captured end raises the host's bounds
 * exception instead of being read; a value's typed item is added only after
 * its bytes were read. */
class BodyReader {
public:
    explicit BodyReader(const ExtensionBody &body)
        : body_(body), position_(body.offset),
          /* The walk makes no extension item when nobody wants the lines
           * (a tree nobody sees, tovik.len not referenced): then no line
           * text is made either. */
          shows_lines_(body.lines != nullptr)
    {
    }

    bool shows_lines() const { return shows_lines_; }
    bool wants(int hf) const { return shows_lines_ || proto_field_is_referenced(body_.values, hf); }

    uint8_t uint8() { return keep_unsigned(ws::get_uint8(body_.tvb, take(1))); }
    int32_t int32() { return keep_signed(ws::get_int32(body_.tvb, take(4), body_.encoding)); }
    uint32_t uint32() { return keep_unsigned(ws::get_uint32(body_.tvb, take(4), body_.encoding)); }
    int64_t int64() { return ws::get_int64(body_.tvb, take(8), body_.encoding); }

    float single()
    {
        last_ = Read::single;
        return last_single_ = tvb_get_ieee_float(body_.tvb, take(4), body_.encoding);
    }

    double real()
    {
        last_ = Read::real;
        return last_real_ = tvb_get_ieee_double(body_.tvb, take(8), body_.encoding);
    }

    /* A 32-bit value that leads a wider field of span bytes. */
    int32_t leading_int32(int span)
    {
        const int offset = take(span);
        tvb_ensure_bytes_exist(body_.tvb, offset, span);
        return ws::get_int32(body_.tvb, offset, body_.encoding);
    }

    /* Consecutive 32-bit values, read last as one field. */
    template <size_t N>
    std::array<uint32_t, N> uint32s()
    {
        const int start = position_;
        std::array<uint32_t, N> words;
        for (uint32_t &word : words)
            word = uint32();
        field_start_ = start;
        field_length_ = static_cast<int>(4 * N);
        return words;
    }

    /* A field shown only by a label: its bytes must still be there. */
    void skip(int span) { tvb_ensure_bytes_exist(body_.tvb, take(span), span); }

    /* The field read last, as a detail line and as an item of typed_field. */
    template <typename... Args>
    void line(int typed_field, const char *format, Args... args)
    {
        add_line(format, args...);
        typed(typed_field);
    }

    /* The same for a field whose typed item holds its bytes as sent. */
    template <typename... Args>
    void bytes_line(int typed_field, const char *format, Args... args)
    {
        add_line(format, args...);
        typed_bytes(typed_field);
    }

    /* A field shown by a fixed label. */
    void label(int typed_field, const char *text) { bytes_line(typed_field, "%s", text); }

    template <typename... Args>
    void add_line(const char *format, Args... args)
    {
        if (shows_lines_)
            proto_tree_add_uint_format(body_.lines, hf_tovik_len, body_.tvb, field_start_,
                                       field_length_, 0, format, args...);
    }

    /* The value read last as an item of its typed field: given the value
     * itself, the host neither reads nor decodes the bytes a second time. */
    void typed(int typed_field)
    {
        proto_item *item = nullptr;
        switch (last_) {
        case Read::unsigned_value:
            item = proto_tree_add_uint(body_.values, typed_field, body_.tvb, field_start_, field_length_,
                                       last_unsigned_);
            break;
        case Read::signed_value:
            item = proto_tree_add_int(body_.values, typed_field, body_.tvb, field_start_, field_length_,
                                      last_signed_);
            break;
        case Read::single:
            item = proto_tree_add_float(body_.values, typed_field, body_.tvb, field_start_, field_length_,
                                        last_single_);
            break;
        case Read::real:
            item = proto_tree_add_double(body_.values, typed_field, body_.tvb, field_start_, field_length_,
                                         last_real_);
            break;
        }
        proto_item_set_hidden(item);
    }

    void typed_ipv4(int typed_field, uint32_t address)
    {
        proto_item_set_hidden(proto_tree_add_ipv4(body_.values, typed_field, body_.tvb, field_start_,
                                                  field_length_, g_htonl(address)));
    }

    /* The bytes of the field read last. An empty byte string holds nothing,
     * and the host's "matches" logs an error on one. */
    void typed_bytes(int typed_field)
    {
        if (field_length_ == 0)
            return;
        proto_item_set_hidden(proto_tree_add_item(body_.values, typed_field, body_.tvb,
                                                  field_start_, field_length_, ENC_NA));
    }

    void typed_time(int typed_field, int64_t seconds)
    {
        nstime_t instant;
        instant.secs = static_cast<time_t>(seconds);
        instant.nsecs = 0;
        proto_item_set_hidden(proto_tree_add_time(body_.values, typed_field, body_.tvb,
                                                  field_start_, field_length_, &instant));
    }

    void typed_string(int typed_field, const char *text)
    {
        proto_item_set_hidden(proto_tree_add_string(body_.values, typed_field, body_.tvb,
                                                    field_start_, field_length_, text));
    }

    void text(uint8_t *out, int size) { tvb_memcpy(body_.tvb, out, take(size), size); }

private:
    enum class Read { unsigned_value, signed_value, single, real };

    uint32_t keep_unsigned(uint32_t value)
    {
        last_ = Read::unsigned_value;
        return last_unsigned_ = value;
    }

    int32_t keep_signed(int32_t value)
    {
        last_ = Read::signed_value;
        return last_signed_ = value;
    }

    int take(int span)
    {
        field_start_ = position_;
        field_length_ = span;
        position_ += span;
        return field_start_;
    }

    const ExtensionBody &body_;
    int position_;
    int field_start_ = 0;
    int field_length_ = 0;
    bool shows_lines_;
    Read last_ = Read::unsigned_value;
    uint32_t last_unsigned_ = 0;
    int32_t last_signed_ = 0;
    float last_single_ = 0;
    double last_real_ = 0;
};

/* Trace lines go to standard output, where the host prints too, as the
 * format asks; the preference turns them off for exports that must parse.
 * Each is written whole, as a constant line, so no format is parsed per packet. */
void trace(const char *line)
{
    if (tovik_trace_lines)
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
    const int64_t seconds = body.int64();
    if (body.wants(hf_tovik_gps_time) && ws::exports_can_write_time(seconds))
        body.typed_time(hf_tovik_gps_time, seconds);
    if (!body.shows_lines())
        return;
    const time_t instant = static_cast<time_t>(seconds);
    struct tm local;
    char text[80];
    if (static_cast<int64_t>(instant) == seconds && localtime_r(&instant, &local) != nullptr &&
        strftime(text, sizeof text, "%a %Y-%m-%d %H:%M:%S %Z", &local) != 0)
        body.add_line("%s", text);
    else
        body.add_line("Time out of range: %" PRId64, seconds);
}

void decode_gps(const ExtensionBody &extension)
{
    BodyReader body(extension);
    const uint8_t mask = body.uint8();
    body.typed(hf_tovik_gps_mask);
    trace("This is the GPS Extension \n");

    if (mask & gps_field::fix_status)
        body.line(hf_tovik_gps_fix_status, "%s", val_to_str_const(body.uint8(), gps_fix_status_names, ""));
    if (mask & gps_field::time)
        show_gps_time(body);
    if (mask & gps_field::longitude)
        body.line(hf_tovik_gps_longitude, "Longitude: %f", static_cast<double>(body.single()));
    if (mask & gps_field::latitude)
        body.line(hf_tovik_gps_latitude, "Latitude: %f", static_cast<double>(body.single()));
    if (mask & gps_field::altitude)
        body.line(hf_tovik_gps_altitude, "Altitude: %f", static_cast<double>(body.single()));
    if (mask & gps_field::bearing)
        body.line(hf_tovik_gps_bearing, "Bearing: %f", static_cast<double>(body.single()));
    if (mask & gps_field::speed) {
        /* A standing sender reports no speed line; -0.0 counts as standing. */
        const float speed = body.single();
        if (speed != 0.0f)
            body.line(hf_tovik_gps_speed, "Speed: %f", static_cast<double>(speed));
        else
            body.typed(hf_tovik_gps_speed);
    }
    if (mask & gps_field::satellites)
        body.line(hf_tovik_gps_satellites, "Number of Satellites: %d", body.uint8());
}

constexpr int flow_name_size = 8;

/* The flow name up to its first zero byte. Bytes that are not printable
 * ASCII are shown as \xNN, so that a name cannot break or forge lines of
 * the host's output. The typed value writes a double quote as \x22 too:
 * 4.0's -T fields -E quote=d leaves quotes inside a value as they are. */
void format_flow_name(const uint8_t (&raw)[flow_name_size], char (&out)[4 * flow_name_size + 1],
                      bool quote_escaped)
{
    char *o = out;
    for (const uint8_t c : raw) {
        if (c == 0)
            break;
        if (c >= 0x20 && c < 0x7F && c != '\\' && (c != '"' || !quote_escaped)) {
            *o++ = static_cast<char>(c);
        } else if (c == '\\') {
            *o++ = '\\';
            *o++ = '\\';
        } else {
            *o++ = '\\';
            *o++ = 'x';
            *o++ = tovik_hex_digits[c >> 4];
            *o++ = tovik_hex_digits[c & 0xF];
        }
    }
    *o = '\0';
}

void decode_flow(const ExtensionBody &extension)
{
    BodyReader body(extension);
    trace("This is the Flow Extension\n");

    uint8_t raw[flow_name_size];
    body.text(raw, flow_name_size);
    if (body.wants(hf_tovik_flow_name)) {
        char name[4 * flow_name_size + 1];
        format_flow_name(raw, name, false);
        body.add_line("Flowname: %s", name);
        if (strchr(name, '"') != nullptr)
            format_flow_name(raw, name, true);
        body.typed_string(hf_tovik_flow_name, name);
    }
    body.line(hf_tovik_flow_sequence, "Sequence #: %d", body.int32());
}

constexpr int octet(uint32_t word, int index)
{
    return static_cast<int>((word >> (24 - 8 * index)) & 0xFF);
}

void decode_host(const ExtensionBody &extension)
{
    constexpr uint8_t ipv4 = 4;
    BodyReader body(extension);
    trace("This is the Host Extension \n");

    const uint8_t type = body.uint8();
    body.typed(hf_tovik_host_type);
    if (type == ipv4) {
        const uint32_t a = body.uint32();
        body.add_line("Address: %d.%d.%d.%d", octet(a, 0), octet(a, 1), octet(a, 2), octet(a, 3));
        body.typed_ipv4(hf_tovik_host_ipv4, a);
        return;
    }
    const std::array<uint32_t, 4> w = body.uint32s<4>();
    body.bytes_line(hf_tovik_host_address, "Address: %d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d",
                    octet(w[0], 0), octet(w[0], 1), octet(w[0], 2), octet(w[0], 3),
                    octet(w[1], 0), octet(w[1], 1), octet(w[1], 2), octet(w[1], 3),
                    octet(w[2], 0), octet(w[2], 1), octet(w[2], 2), octet(w[2], 3),
                    octet(w[3], 0), octet(w[3], 1), octet(w[3], 2), octet(w[3], 3));
}

void decode_velantor_sa(const ExtensionBody &extension)
{
    BodyReader body(extension);
    trace("This is the Velantor SA Ext \n");
    body.line(hf_tovik_velantor_tressavel_id, "Tressavel ID #: %d", body.int32());
}

void decode_velantor_status(const ExtensionBody &extension)
{
    BodyReader body(extension);
    trace("This is the Velantor SA Status Ext \n");
    body.skip(extension.length);
    body.label(hf_tovik_velantor_status, "Velantor Status Ext:");
}

void decode_velantor_redline(const ExtensionBody &extension)
{
    BodyReader body(extension);
    trace("This is the Velantor SA Redline Aspect Ext \n");
    body.skip(4);
    body.label(hf_tovik_velantor_redline, "Velantor SA Redline Aspect:");
}

void decode_ebrin(const ExtensionBody &extension)
{
    BodyReader body(extension);
    trace("This is the Ebrin Ext \n");
    body.skip(4);
    body.label(hf_tovik_ebrin_data, "Ebrin Ext:");
}

/* The 8-byte session key is shown by the 32-bit value of its first 4 bytes;
 * its typed item holds all 8 bytes as sent. */
constexpr int session_key_size = 8;

void decode_navrel_data(const ExtensionBody &extension)
{
    BodyReader body(extension);
    trace("This is the Navrel Data Ext \n");
    body.bytes_line(hf_tovik_navrel_session_key, "Navrel Session Key: %d", body.leading_int32(session_key_size));
    body.line(hf_tovik_navrel_source_id, "ID for source #: %d", body.int32());
    body.line(hf_tovik_navrel_message_id, "Message ID: %d", body.int32());
    body.line(hf_tovik_navrel_total_blocks, "Total Blocks: %d", body.int32());
    body.skip(8);
    body.line(hf_tovik_navrel_block_id, "Block ID #: %d", body.int32());
    body.line(hf_tovik_navrel_repair, "%s", val_to_str_const(body.uint8(), navrel_repair_names, ""));
}

void decode_navrel_control(const ExtensionBody &extension)
{
    BodyReader body(extension);
    trace("This is the Navrel Control Ext \n");
    body.bytes_line(hf_tovik_navrel_session_key, "Navrel Session Key: %ld",
                    static_cast<long>(body.leading_int32(session_key_size)));
    body.line(hf_tovik_navrel_source_id, "Unique ID for source: %d", body.int32());
    body.line(hf_tovik_navrel_healing_factor, "Healing Factor: %e", body.real());
    body.line(hf_tovik_navrel_erasures_in_message, "Number of Erasures in Message: %d", body.uint8());
    body.line(hf_tovik_navrel_missing_source, "Source of Missing Data: %d", body.int32());
    trace("This is the Missing Data Message \n");
    body.skip(4);
    body.label(hf_tovik_navrel_missing_message, "Missing Data Message:");
    body.line(hf_tovik_navrel_erasures, "Number of Erasures: %d", body.uint8());
    body.line(hf_tovik_navrel_start_block, "Starting Block: %d", body.int32());
    body.line(hf_tovik_navrel_end_block, "Ending Block: %d", body.int32());
}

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

const ExtensionKind *find_extension_kind(uint16_t code)
{
    const auto found = std::lower_bound(
        extension_kinds.begin(), extension_kinds.end(), code,
        [](const ExtensionKind &kind, uint16_t wanted) { return kind.code < wanted; });
    return found != extension_kinds.end() && found->code == code ? &*found : nullptr;
}
