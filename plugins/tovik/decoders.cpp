/* decoders.cpp
 * The bodies of the known extensions: each decoder reads its fields
 * (body-fields.h) and hands each value to its items and its row
 * (body-items.h). Without a tree a body is still read wherever a read could
 * fail, so the host's verdict on a PDU is the same with or without one.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "decoders.h"

#include "body-fields.h"
#include "body-items.h"
#include "field-table.h"
#include "flow-name.h"
#include "line-text.h"
#include "row-tables.h"
#include "sequence-analysis.h"
#include "tovik.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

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

// Both switches must be on: the walk's flag for this body and the user's preference. fputs() adds
// no line end, so each constant carries its own.
void trace(const ExtensionBody &body, const char *line)
{
    if (body.traced && tovik_trace_lines)
        fputs(line, stdout);
}

namespace gps_field {
// Bits of the mask byte. A set bit means that its field is in the body, and the fields follow in
// bit order, lowest first. Mask 0x0c gives a body of 9 bytes: the mask, four bytes of longitude,
// then four of latitude.
constexpr uint8_t fix_status = 0x01;
constexpr uint8_t sent_time = 0x02;
constexpr uint8_t longitude = 0x04;
constexpr uint8_t latitude = 0x08;
constexpr uint8_t altitude = 0x10;
constexpr uint8_t bearing = 0x20;
constexpr uint8_t speed = 0x40;
constexpr uint8_t satellites = 0x80;
} // namespace gps_field

/* The sender's clock: signed seconds since the Unix epoch, shown in local time. */
void show_gps_time(FieldReader &read, BodyItems &body)
{
    // Read before anything is decided about showing it, so that the position moves on by 8 bytes
    // and a body cut short raises the exception with or without a tree.
    const Field<Seconds> sent = read.seconds();
    const int64_t seconds = sent.value.value;
    // typed() keeps the row value itself, so exactly one of the two branches may run, or the row
    // would be given the value twice. An instant that the exports cannot write still reaches the
    // row as a plain number.
    if (body.wants(hf_tovik_gps_time) && ws::exports_can_write_time(seconds))
        body.typed(hf_tovik_gps_time, sent);
    else
        body.keep(hf_tovik_gps_time, sent);
    if (!body.shows_lines())
        return;
    // time_t may be narrower than 64 bits; comparing the cast value with the original catches a
    // value that was cut.
    const time_t instant = static_cast<time_t>(seconds);
    struct tm local;
    char text[80];
    // localtime_r() fails when the year does not fit its int, and strftime() returns 0 when the
    // text does not fit, leaving the buffer's contents unspecified. Either way the raw seconds are
    // shown instead.
    if (static_cast<int64_t>(instant) == seconds && localtime_r(&instant, &local) != nullptr &&
        strftime(text, sizeof text, "%a %Y-%m-%d %H:%M:%S %Z", &local) != 0)
        body.add_line(sent, "%s", text);
    else
        body.add_line(sent, "Time out of range: %" PRId64, seconds);
}

// Only the mask byte is certain to be there. With all eight bits set the body takes 1 + 1 + 8 + 5
// * 4 + 1 = 31 bytes, the figure given for this kind in extension_kinds.
void decode_gps(const ExtensionBody &extension)
{
    FieldReader read(extension);
    BodyItems body(extension);
    const Field<uint32_t> mask = read.uint8();
    body.typed(hf_tovik_gps_mask, mask);
    trace(extension, gps_trace);

    // The order of these tests is the order of the bytes. The reader knows only its running
    // position, so a field that is present must be read even if nothing shows it, or each later
    // one would be taken from the wrong offset.
    if (mask.value & gps_field::fix_status) {
        const Field<uint32_t> fix = read.uint8();
        // A value without a name still gets its detail line, with empty text, and its typed item
        // holds the number.
        body.named(hf_tovik_gps_fix_status, fix, gps_fix_status_names);
    }
    if (mask.value & gps_field::sent_time)
        show_gps_time(read, body);
    if (mask.value & gps_field::longitude)
        body.show_fixed6(hf_tovik_gps_longitude, read.single(), "Longitude: ");
    if (mask.value & gps_field::latitude)
        body.show_fixed6(hf_tovik_gps_latitude, read.single(), "Latitude: ");
    if (mask.value & gps_field::altitude)
        body.show_fixed6(hf_tovik_gps_altitude, read.single(), "Altitude: ");
    if (mask.value & gps_field::bearing)
        body.show_fixed6(hf_tovik_gps_bearing, read.single(), "Bearing: ");
    if (mask.value & gps_field::speed) {
        /* A standing sender reports no speed line; -0.0 counts as standing. */
        const Field<float> speed = read.single();
        // Zero only loses the detail line; its typed item and row value are still made. A NaN
        // compares unequal to zero and so does get a line.
        if (speed.value != 0.0f)
            body.show_fixed6(hf_tovik_gps_speed, speed, "Speed: ");
        else
            body.typed(hf_tovik_gps_speed, speed);
    }
    if (mask.value & gps_field::satellites)
        body.show(hf_tovik_gps_satellites, read.uint8(), "Number of Satellites: %d");
}

void decode_flow(const ExtensionBody &extension)
{
    FieldReader read(extension);
    BodyItems body(extension);
    trace(extension, flow_trace);

    const Field<FlowName> name = read.flow_name();
    // The text is formatted only if a line or a filter needs it; otherwise the row alone gets the
    // name, from its raw bytes.
    if (body.wants(hf_tovik_flow_name)) {
        char text[flow_name_text_size];
        format_flow_name(name.value.raw, text, false);
        // This line must be added before the buffer is filled again below: it shows the first form
        // of the name, while the typed item gets the quoted form when there is a quote in it.
        body.add_line(name, "Flowname: %s", text);
        /* 4.0's -T fields -E quote=d leaves quotes inside a value as they are. */
        if (strchr(text, '"') != nullptr)
            format_flow_name(name.value.raw, text, true);
        body.typed_text(hf_tovik_flow_name, name, text);
    } else {
        body.keep(hf_tovik_flow_name, name);
    }
    // Shown as signed but analysed as unsigned: bytes ff ff ff ff appear as -1 and reach the
    // analysis as 4294967295.
    const Field<int32_t> sequence = read.int32();
    body.show(hf_tovik_flow_sequence, sequence, "Sequence #: %d");
    // The analysis comes after the last read, so a body that ends early raises its exception
    // before any state is changed by it.
    if (extension.analysis != nullptr)
        analyse_flow(extension, name.value.raw, static_cast<uint32_t>(sequence.value));
}

void decode_host(const ExtensionBody &extension)
{
    constexpr uint8_t ipv4 = 4;
    FieldReader read(extension);
    BodyItems body(extension);
    trace(extension, host_trace);

    const Field<uint32_t> type = read.uint8();
    body.typed(hf_tovik_host_type, type);
    /* 16 octets of at most 3 digits with their dots, after the label */
    char text[sizeof "Address: " + 16 * 4];
    // Only type 4 is the short form, 5 bytes with the type. Each other value, known or not, is
    // read as 16 address bytes, which makes 17.
    if (type.value == ipv4) {
        const Field<Ipv4> address = read.ipv4();
        if (body.shows_lines())
            *append_octets(append_text(text, "Address: "), address.value.address) = '\0';
        // Without a line the buffer was never filled, so a null pointer is passed in its place;
        // the typed item and row value are made all the same.
        body.line_text(hf_tovik_host_ipv4, address, body.shows_lines() ? text : nullptr);
        return;
    }
    const Field<LongAddress> address = read.long_address();
    if (body.shows_lines()) {
        char *out = append_text(text, "Address: ");
        for (const uint32_t word : address.value.words) {
            out = append_octets(out, word);
            *out++ = '.';
        }
        // The loop puts a dot after each word, so the one after the fourth is replaced by the
        // terminator.
        out[-1] = '\0';
    }
    body.line_text(hf_tovik_host_address, address, body.shows_lines() ? text : nullptr);
}

void decode_velantor_sa(const ExtensionBody &extension)
{
    FieldReader read(extension);
    BodyItems body(extension);
    trace(extension, velantor_sa_trace);
    body.show(hf_tovik_velantor_tressavel_id, read.int32(), "Tressavel ID #: %d");
}

void decode_velantor_status(const ExtensionBody &extension)
{
    FieldReader read(extension);
    BodyItems body(extension);
    trace(extension, velantor_status_trace);
    // The one decoder whose size comes from the extension's own length instead of a constant. With
    // length 0 the label line is still shown, but no typed item is added.
    body.label(hf_tovik_velantor_status, read.bytes(extension.length), "Velantor Status Ext:");
}

void decode_velantor_redline(const ExtensionBody &extension)
{
    FieldReader read(extension);
    BodyItems body(extension);
    trace(extension, velantor_redline_trace);
    // The label carries no value; the four bytes themselves are found in the typed item and the
    // row.
    body.label(hf_tovik_velantor_redline, read.bytes(4), "Velantor SA Redline Aspect:");
}

void decode_ebrin(const ExtensionBody &extension)
{
    FieldReader read(extension);
    BodyItems body(extension);
    trace(extension, ebrin_trace);
    body.label(hf_tovik_ebrin_data, read.bytes(4), "Ebrin Ext:");
}

void decode_navrel_data(const ExtensionBody &extension)
{
    FieldReader read(extension);
    BodyItems body(extension);
    trace(extension, navrel_data_trace);
    const Field<SessionKey> key = read.session_key();
    // The line shows just the first 4 bytes as a number, so two different keys can look alike
    // there. The typed item and the analysis use the whole key.
    body.line(hf_tovik_navrel_session_key, key, "Navrel Session Key: %d", key.value.leading);
    const Field<int32_t> source = read.int32();
    body.show(hf_tovik_navrel_source_id, source, "ID for source #: %d");
    const Field<int32_t> message = read.int32();
    body.show(hf_tovik_navrel_message_id, message, "Message ID: %d");
    const Field<int32_t> total = read.int32();
    body.show(hf_tovik_navrel_total_blocks, total, "Total Blocks: %d");
    // These 8 bytes are neither shown nor kept. The call stays because it checks that they were
    // captured and moves the position on to the block ID.
    read.bytes(8);
    const Field<int32_t> block = read.int32();
    body.show(hf_tovik_navrel_block_id, block, "Block ID #: %d");
    const Field<uint32_t> repair = read.uint8();
    body.named(hf_tovik_navrel_repair, repair, navrel_repair_names);
    // The repair flag was read from one byte, so narrowing it again loses nothing.
    if (extension.analysis != nullptr)
        analyse_navrel_data(extension, key.value.bytes, source.value, message.value, total.value, block.value,
                            static_cast<uint8_t>(repair.value));
}

void decode_navrel_control(const ExtensionBody &extension)
{
    FieldReader read(extension);
    BodyItems body(extension);
    trace(extension, navrel_control_trace);
    const Field<SessionKey> key = read.session_key();
    body.line(hf_tovik_navrel_session_key, key, "Navrel Session Key: %ld", static_cast<long>(key.value.leading));
    const Field<int32_t> source = read.int32();
    body.show(hf_tovik_navrel_source_id, source, "Unique ID for source: %d");
    body.show(hf_tovik_navrel_healing_factor, read.real(), "Healing Factor: %e");
    body.show(hf_tovik_navrel_erasures_in_message, read.uint8(), "Number of Erasures in Message: %d");
    const Field<int32_t> missing_source = read.int32();
    body.show(hf_tovik_navrel_missing_source, missing_source, "Source of Missing Data: %d");
    // This second line is written only once the reads above have succeeded; a body that ends
    // before this point leaves just the first one on the output.
    trace(extension, missing_data_trace);
    body.label(hf_tovik_navrel_missing_message, read.bytes(4), "Missing Data Message:");
    body.show(hf_tovik_navrel_erasures, read.uint8(), "Number of Erasures: %d");
    const Field<int32_t> start = read.int32();
    body.show(hf_tovik_navrel_start_block, start, "Starting Block: %d");
    const Field<int32_t> end = read.int32();
    body.show(hf_tovik_navrel_end_block, end, "Ending Block: %d");
    // As in the other decoders, state is touched only after the whole body was read.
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
    // Pointers to the host's own registrations, not copies, so that their current ref_type is seen
    // at each packet.
    std::array<const header_field_info *, 24> fields;
    size_t count;
    bool overflowed; /* more than fit: counts as always wanted */
};
// Runs parallel to extension_kinds: entry i belongs to kind i. It is empty until
// index_extension_fields() has run, and until then only a visible tree makes an extension wanted.
std::array<KindFields, extension_kinds.size()> kind_fields{};

// The comparison is strict, so a code listed twice stops the build as well as one out of order.
constexpr bool sorted_by_code()
{
    for (size_t i = 1; i < extension_kinds.size(); ++i) {
        if (extension_kinds[i - 1].code >= extension_kinds[i].code)
            return false;
    }
    return true;
}
static_assert(sorted_by_code(), "extension_kinds must be sorted by code");

/* The row export's tables name the codes they hold: the same as the known ones. */
constexpr bool kinds_match_row_tables()
{
    // A zero in a table's code list is an unused slot and is not counted.
    size_t held_codes = 0;
    for (const RowTable &table : row_tables) {
        for (const uint16_t code : table.codes)
            held_codes += code != 0;
    }
    for (const ExtensionKind &kind : extension_kinds) {
        if (kind.code != tovik_end_of_packet && row_table_of(kind.code) == unknown_table_index)
            return false;
    }
    // The minus one is the end-of-packet kind, which has no table. With 9 other kinds each found
    // in a table, a count of exactly 9 leaves no room for a table code that is unknown or
    // repeated.
    return held_codes == extension_kinds.size() - 1;
}
static_assert(kinds_match_row_tables(), "each known code has a table of its own, and each table code is known");

/* The same names for the code field, without the label's leading space. */
constexpr std::array<value_string, extension_kinds.size() + 1> make_extension_names()
{
    std::array<value_string, extension_kinds.size() + 1> names{};
    for (size_t i = 0; i < extension_kinds.size(); ++i)
        names[i] = { extension_kinds[i].code, extension_kinds[i].label + 1 };
    // The host finds the end of the list by the null name, not by the code, so the real entry for
    // code 0 at the front does not end it.
    names[extension_kinds.size()] = { 0, nullptr };
    return names;
}

constexpr std::array<value_string, extension_kinds.size() + 1> extension_name_table = make_extension_names();

} // namespace

const value_string *const extension_names = extension_name_table.data();

/* The known codes lie in two short ranges, so a code finds its kind by
 * one index instead of a search: every packet looks up every extension. */
namespace {
// Slot i stands for code first + i, and a code without a kind leaves a null there. With first =
// 1000, code 1013 goes to slot 13, and code 3 is passed over.
template <size_t N>
constexpr std::array<const ExtensionKind *, N> index_codes(uint16_t first)
{
    std::array<const ExtensionKind *, N> by_code{};
    for (const ExtensionKind &kind : extension_kinds) {
        if (kind.code >= first && static_cast<size_t>(kind.code - first) < N)
            by_code[kind.code - first] = &kind;
    }
    return by_code;
}

// Counts the filled slots of both indexes. The two ranges must not overlap, since a kind found in
// both would count twice and could hide one that is in neither.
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

// Run this once, after the protocol's fields are registered: it walks the registered fields and
// appends to kind_fields without clearing it first.
void index_extension_fields(int proto)
{
    void *cookie = nullptr;
    for (header_field_info *field = proto_get_first_protocol_field(proto, &cookie); field != nullptr;
         field = proto_get_next_protocol_field(proto, &cookie)) {
        // There is no stop at the first match, because kinds share prefixes: a "tovik.navrel."
        // field goes to both codes 1024 and 1025. A filter on a field of one therefore makes the
        // other wanted too.
        for (size_t i = 0; i < extension_kinds.size(); ++i) {
            const char *prefix = extension_kinds[i].field_prefix;
            // End of packet has no prefix, and the null must be tested before strlen() sees it.
            if (prefix == nullptr || strncmp(field->abbrev, prefix, strlen(prefix)) != 0)
                continue;
            KindFields &fields = kind_fields[i];
            // A field that does not fit is not stored, but the flag makes the kind count as wanted
            // every time, so a filter on that field still gets its items.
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
    // The index comes from the address, so the kind must be the element of extension_kinds itself,
    // as the code indexes give it, and never a copy.
    const KindFields &fields = kind_fields[static_cast<size_t>(&kind - extension_kinds.data())];
    if (fields.overflowed || PTREE_DATA(tree)->visible)
        return true;
    for (size_t i = 0; i < fields.count; ++i) {
        if (fields.fields[i]->ref_type != HF_REF_TYPE_NONE)
            return true;
    }
    return false;
}

// Writes at once the lines that the kind's decoder would have written, for a body that is not
// decoded. A trace added to a decoder must therefore also be listed in its extension_kinds entry,
// in the same order. Only the preference is tested here; whether the body is to be traced is left
// to the caller.
void trace_undecoded(const ExtensionKind &kind)
{
    if (!tovik_trace_lines)
        return;
    for (const char *line : kind.traces) {
        // Kinds with fewer lines than the array holds leave null slots; only Navrel control uses
        // two.
        if (line != nullptr)
            fputs(line, stdout);
    }
}
