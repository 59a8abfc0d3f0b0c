// tovik-rows: reads the PDML that tshark writes of TOVIK frames (standard
// input) and writes the rows they give each table, in ClickHouse's RowBinary,
// to standard output. This is the loader's busiest part, hence native code:
// the loader itself (tools/tovik-load) only starts the processes and sends
// the batches.
//
//   tovik-rows --capture HASH --file NAME --frame-offset N --batch-bytes N
//              --pdus TABLE COLUMNS [--extension TABLE CODES COLUMNS]...
//              --unknown TABLE COLUMNS
//
// COLUMNS lists a table's columns as the schema file gives them, each
// "name type" and separated by ';'; CODES are the extension codes the table
// holds, separated by ','. Output records: one byte (the table's index in the
// order the tables are named, or 255 for progress), the number of rows (or
// datagrams) and the number of bytes that follow, both as 32-bit little
// endian. A table's rows go out when they reach the batch size, and at the
// end; a progress record every 1,000 datagrams and at the end. Errors: a
// message on standard error and exit status 1.
//
// Each frame with a TOVIK PDU (outside ICMP error messages) gives a PDU row;
// every field after a tovik.ext.code item, up to the next one, belongs to that
// extension (whether nested under the code item or beside it in chain order),
// and each extension up to the code 0 gives a row of its kind's table.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using std::string_view;

// Carries an error message up to main, which catches it as a std::exception, prints it and returns
// 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Being noreturn, it can end a function that has to return a value, as in parse_column. Batches
// already written stay written; rows still waiting in the tables are dropped with the process.
[[noreturn]] void fail(const std::string &message) { throw Failure(message); }

// ------------------------------------------------------------ values

struct Value {
    // Says which of the members below holds the value. The default is absent, so a header slot
    // that no field filled is encoded as NULL, or refused when its column isn't nullable.
    enum Kind : uint8_t { absent, integer, real, bytes } kind = absent;
    // Signed and unsigned columns share this: -1 is all ones, and put_bits takes as many low bytes
    // as the column has.
    uint64_t bits = 0;  // an integer, two's complement
    double number = 0;
    // An offset rather than a pointer, because the store may reallocate while later fields are
    // appended to it.
    uint32_t offset = 0, size = 0;  // bytes, in the frame's store
};

// Columns of every table and the values of a row are found by name, as a
// small number given to each name when the tables are read.
class Names {
public:
    // A linear search is enough, since names are looked up while the tables and the Converter are
    // set up and rows then work with the numbers. The numbers run from 0 without gaps, so they
    // index Row::by_name directly.
    int find_or_add(string_view name)
    {
        for (size_t i = 0; i < names_.size(); ++i)
            if (names_[i] == name)
                return static_cast<int>(i);
        names_.emplace_back(name);
        return static_cast<int>(names_.size() - 1);
    }
    size_t size() const { return names_.size(); }

private:
    std::vector<std::string> names_;
};

// How a field's text becomes a value.
enum class How { number, real, raw, text, name, boolean, code, shared };

// Where a header value is kept for the PDU's row; extension values go with their extension.
enum HeaderSlot { extension_value, checksum_slot, tx_time_slot, type_slot, little_endian_slot, header_slots };

// Ties a field's name in the PDML to the column it fills. A column gets the same number here as in
// the tables that declare it, which is how a parsed value finds its place in a row.
struct FieldRule {
    string_view field;
    string_view column;  // empty: the rule says where it goes
    How how;
    HeaderSlot slot;
};

// Converter::rule_names_ runs parallel to this array, so a rule's index here is also the index of
// its column number. tovik.host.type and tovik.type both fill a column called type and share one
// number; they don't clash, because the first goes to an extension's row and the second to the
// PDU's.
constexpr std::array<FieldRule, 39> field_rules{{
    {"tovik.ext.code", "code", How::code, extension_value},
    {"tovik.ext.length", "length", How::number, extension_value},
    {"tovik.ext.body", "body", How::raw, extension_value},
    {"tovik.gps.mask", "mask", How::number, extension_value},
    {"tovik.gps.fix_status", "fix_status", How::number, extension_value},
    // Its text is a date (or "Not representable"); its 8 bytes give the seconds.
    {"tovik.gps.time", "time", How::raw, extension_value},
    {"tovik.gps.longitude", "longitude", How::real, extension_value},
    {"tovik.gps.latitude", "latitude", How::real, extension_value},
    {"tovik.gps.altitude", "altitude", How::real, extension_value},
    {"tovik.gps.bearing", "bearing", How::real, extension_value},
    {"tovik.gps.speed", "speed", How::real, extension_value},
    {"tovik.gps.satellites", "satellites", How::number, extension_value},
    {"tovik.flow.name", "name", How::name, extension_value},
    {"tovik.flow.sequence", "sequence", How::number, extension_value},
    {"tovik.host.type", "type", How::number, extension_value},
    {"tovik.host.ipv4", "ipv4", How::text, extension_value},
    {"tovik.host.address", "address", How::raw, extension_value},
    {"tovik.velantor.tressavel_id", "tressavel_id", How::number, extension_value},
    {"tovik.velantor.status", "status", How::raw, extension_value},
    {"tovik.velantor.redline", "redline", How::raw, extension_value},
    {"tovik.ebrin.data", "data", How::raw, extension_value},
    {"tovik.navrel.session_key", "session_key", How::raw, extension_value},
    {"tovik.navrel.source_id", "source_id", How::number, extension_value},
    {"tovik.navrel.message_id", "message_id", How::number, extension_value},
    {"tovik.navrel.total_blocks", "total_blocks", How::number, extension_value},
    {"tovik.navrel.block_id", "block_id", How::number, extension_value},
    {"tovik.navrel.repair", "repair", How::number, extension_value},
    // 4.0 prints a double with 15 digits: its 8 bytes give all of it.
    {"tovik.navrel.healing_factor", "healing_factor", How::raw, extension_value},
    {"tovik.navrel.erasures_in_message", "erasures_in_message", How::number, extension_value},
    {"tovik.navrel.missing_source", "missing_source", How::number, extension_value},
    {"tovik.navrel.missing_message", "missing_message", How::raw, extension_value},
    {"tovik.navrel.erasures", "erasures", How::number, extension_value},
    {"tovik.navrel.start_block", "start_block", How::number, extension_value},
    {"tovik.navrel.end_block", "end_block", How::number, extension_value},
    {"tovik.checksum", "checksum", How::number, checksum_slot},
    {"tovik.tx_time", "tx_time", How::number, tx_time_slot},
    {"tovik.type", "type", How::number, type_slot},
    {"tovik.little_endian", "little_endian", How::boolean, little_endian_slot},
    // Without tovik.checksum and tovik.tx_time, the two tovik.header items hold them.
    {"tovik.header", "", How::shared, extension_value},
}};


// ------------------------------------------------------------ RowBinary

enum class Type { u8, u16, u32, u64, i8, i16, i32, i64, f32, f64, datetime, string, fixed };

// name is the column's number in Names. fixed_size stays 0 except for Type::fixed.
struct Column {
    int name;
    Type type;
    bool nullable;
    uint32_t fixed_size;
};

// A column as the schema declares it: "name type".
Column parse_column(Names &names, string_view declaration)
{
    // The name ends at the first space and the rest must match a type exactly: with two spaces the
    // type would begin with a blank and be refused.
    size_t space = declaration.find(' ');
    if (space == string_view::npos)
        fail("no type in column \"" + std::string(declaration) + "\"");
    Column column{names.find_or_add(declaration.substr(0, space)), Type::u8, false, 0};
    string_view type = declaration.substr(space + 1);
    // The prefix has 9 characters and the closing parenthesis 1, hence the 10: "Nullable(UInt8)"
    // has 15 and leaves the 5 of "UInt8".
    if (type.substr(0, 9) == "Nullable(" && type.back() == ')') {
        column.nullable = true;
        type = type.substr(9, type.size() - 10);
    }
    static constexpr std::array<std::pair<string_view, Type>, 12> plain{{
        {"UInt8", Type::u8}, {"UInt16", Type::u16}, {"UInt32", Type::u32}, {"UInt64", Type::u64},
        {"Int8", Type::i8}, {"Int16", Type::i16}, {"Int32", Type::i32}, {"Int64", Type::i64},
        {"Float32", Type::f32}, {"Float64", Type::f64}, {"DateTime", Type::datetime}, {"String", Type::string},
    }};
    for (const auto &[text, kind] : plain)
        if (type == text) {
            column.type = kind;
            return column;
        }
    if (type.substr(0, 12) == "FixedString(" && type.back() == ')') {
        column.type = Type::fixed;
        // strtoul stops at the closing parenthesis, so "16)" gives 16.
        column.fixed_size = static_cast<uint32_t>(std::strtoul(std::string(type.substr(12)).c_str(), nullptr, 10));
        return column;
    }
    fail("no RowBinary encoding for the type " + std::string(type));
}

// Writes the low bytes first whatever the byte order of the machine, and drops the bits above size
// bytes: -2 with size 2 gives FE FF. Columns and record headers both use it.
void put_bits(std::string &out, uint64_t bits, int size)
{
    for (int i = 0; i < size; ++i)
        out.push_back(static_cast<char>(bits >> (8 * i)));
}

// Seven bits to a byte, the lowest first, with the top bit set on each byte but the last. 300
// becomes AC 02: its low seven bits are 2C, with the top bit AC, and 300 >> 7 is 2. Zero gives a
// single 00.
void put_varint(std::string &out, uint64_t number)
{
    while (number >= 0x80) {
        out.push_back(static_cast<char>((number & 0x7F) | 0x80));
        number >>= 7;
    }
    out.push_back(static_cast<char>(number));
}

// One row's values, by name number; the frame's byte strings are in store.
struct Row {
    // The pointers lead to values in the frame or in read_packet's locals, which must stay where
    // they are until the row is encoded. Null means that the row has no such value.
    std::vector<const Value *> by_name;
    const std::string *store = nullptr;
};

void put_value(std::string &out, const Column &column, const Value &value, const std::string &store,
               string_view table, string_view column_name)
{
    // RowBinary has no marks between columns, so a value of the wrong kind would shift everything
    // after it; stopping here keeps such a row from going out.
    auto want = [&](Value::Kind kind) {
        if (value.kind != kind)
            fail("no value of the right kind for " + std::string(table) + "." + std::string(column_name));
    };
    switch (column.type) {
    case Type::u8: case Type::i8: want(Value::integer); put_bits(out, value.bits, 1); break;
    case Type::u16: case Type::i16: want(Value::integer); put_bits(out, value.bits, 2); break;
    // A DateTime is written as 32-bit seconds. fix_values sets the datetime column just for times
    // that fit.
    case Type::u32: case Type::i32: case Type::datetime: want(Value::integer); put_bits(out, value.bits, 4); break;
    case Type::u64: case Type::i64: want(Value::integer); put_bits(out, value.bits, 8); break;
    case Type::f32: {
        want(Value::real);
        // Real values stay doubles up to this point; the rounding to 32 bits happens once, here.
        float single = static_cast<float>(value.number);
        uint32_t bits;
        std::memcpy(&bits, &single, sizeof bits);
        put_bits(out, bits, 4);
        break;
    }
    case Type::f64: {
        want(Value::real);
        uint64_t bits;
        std::memcpy(&bits, &value.number, sizeof bits);
        put_bits(out, bits, 8);
        break;
    }
    case Type::string:
        want(Value::bytes);
        put_varint(out, value.size);
        out.append(store, value.offset, value.size);
        break;
    case Type::fixed:
        want(Value::bytes);
        // The bytes go out without a length, so the reader counts on exactly the declared size.
        if (value.size != column.fixed_size)
            fail(std::string(table) + "." + std::string(column_name) + ": " + std::to_string(value.size) +
                 " bytes where the column holds " + std::to_string(column.fixed_size));
        out.append(store, value.offset, value.size);
        break;
    }
}

// A table's layout and its current batch. columns and column_names run parallel, the names serving
// the error messages. rows holds encoded bytes and count the rows in them; flush resets the two
// together.
struct Table {
    std::string name;
    std::vector<Column> columns;
    std::vector<std::string> column_names;
    std::string rows;
    uint32_t count = 0;
};

// Walks the columns in the table's order and looks each one up by its number, so the order in
// which fields arrived plays no part. Values of the row that the table has no column for are
// passed over.
void encode(Table &table, const Row &row)
{
    for (size_t i = 0; i < table.columns.size(); ++i) {
        const Column &column = table.columns[i];
        const Value *value = row.by_name[column.name];
        if (value == nullptr || value->kind == Value::absent) {
            if (!column.nullable)
                fail("no value for " + table.name + "." + table.column_names[i]);
            // A nullable column starts with a marker byte: 1 for NULL, with nothing after it, or 0
            // followed by the value. In a Nullable(UInt16), 5 is 00 05 00 and a missing value is
            // 01 alone.
            table.rows.push_back(1);
            continue;
        }
        if (column.nullable)
            table.rows.push_back(0);
        put_value(table.rows, column, *value, *row.store, table.name, table.column_names[i]);
    }
    ++table.count;
}

// ------------------------------------------------------------ output

void write_all(const char *data, size_t size)
{
    // write may accept fewer bytes than it was given, as on a pipe, so the loop goes on from where
    // it stopped. A call interrupted by a signal is simply repeated.
    while (size > 0) {
        ssize_t done = write(STDOUT_FILENO, data, size);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            fail(std::string("cannot write the rows: ") + std::strerror(errno));
        }
        data += done;
        size -= static_cast<size_t>(done);
    }
}

// Shares the record's first byte with the table indexes, so run() refuses 255 tables or more; the
// highest index is then 253.
constexpr uint8_t progress_record = 255;

// The header is 9 bytes: 2 rows of table 3 in 40 bytes begin 03, 02 00 00 00, 28 00 00 00. The
// length field has 32 bits, so a batch must stay below 4 GiB. A progress record has empty data and
// is the header alone.
void write_record(uint8_t kind, uint32_t count, const std::string &data)
{
    std::string header;
    header.push_back(static_cast<char>(kind));
    put_bits(header, count, 4);
    put_bits(header, data.size(), 4);
    write_all(header.data(), header.size());
    write_all(data.data(), data.size());
}

// ------------------------------------------------------------ reading a field's text

uint64_t parse_integer(string_view text)
{
    // Takes decimal or 0x hex digits, either with a leading minus, and refuses anything else,
    // including blanks.
    bool negative = !text.empty() && text[0] == '-';
    string_view digits = negative ? text.substr(1) : text;
    int base = 10;
    // Needs a digit after the prefix: a bare "0x" is read as decimal and fails at the x.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    if (digits.empty())
        fail("not a number: \"" + std::string(text) + "\"");
    uint64_t magnitude = 0;
    for (char c : digits) {
        int digit = c >= '0' && c <= '9' ? c - '0'
                  : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0)
            fail("not a number: \"" + std::string(text) + "\"");
        magnitude = magnitude * base + static_cast<uint64_t>(digit);
    }
    // Unsigned negation gives the two's complement: "-1" becomes 0 - 1, all ones. A magnitude
    // beyond 64 bits wraps around.
    return negative ? 0 - magnitude : magnitude;
}

double parse_real(string_view text)
{
    // strtod needs a terminated string, while the text is a view into the packet with a quote
    // after it.
    char copy[64];
    if (text.empty() || text.size() >= sizeof copy)
        fail("not a number: \"" + std::string(text) + "\"");
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    char *end;
    double number = std::strtod(copy, &end);
    // strtod stops at the first character it can't use, so a text with something after the number,
    // such as a unit, ends early and is refused.
    if (end != copy + text.size())
        fail("not a number: \"" + std::string(text) + "\"");
    return number;
}

int hex_digit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Two digits make one byte: "0aff" appends 0A FF. An empty text appends nothing, which is how an
// item without a value attribute becomes an empty byte string.
void append_hex_bytes(std::string &store, string_view hex)
{
    if (hex.size() % 2 != 0)
        fail("odd number of hex digits: \"" + std::string(hex) + "\"");
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0)
            fail("not hex: \"" + std::string(hex) + "\"");
        store.push_back(static_cast<char>(high << 4 | low));
    }
}

// An attribute's text without PDML's escapes.
void append_xml_text(std::string &store, string_view text)
{
    static constexpr std::array<std::pair<string_view, char>, 5> entities{{
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#x27;", '\''}, {"&amp;", '&'},
    }};
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&')
            for (const auto &[entity, character] : entities)
                if (text.substr(i, entity.size()) == entity) {
                    store.push_back(character);
                    // The walk goes on after the entity, so its result isn't unescaped again:
                    // "&amp;lt;" gives the text "&lt;" and not '<'. An ampersand that starts none
                    // of the five is copied as it is.
                    i += entity.size();
                    replaced = true;
                    break;
                }
        if (!replaced)
            store.push_back(text[i++]);
    }
}

// The typed flow name (the store from start on) writes a double quote as
// \x22; the details show it as is.
void details_name(std::string &store, size_t start)
{
    // Rewrites in place. Each step writes no more than it reads, so to can't overtake from and
    // unread text is not overwritten.
    size_t to = start;
    for (size_t from = start; from < store.size();) {
        // An escaped backslash is copied as a pair. Taken one at a time, its second half followed
        // by x22 would look like an escaped quote.
        if (store.compare(from, 2, "\\\\") == 0) {
            store[to++] = store[from++];
            store[to++] = store[from++];
        } else if (store.compare(from, 4, "\\x22") == 0) {
            store[to++] = '"';
            from += 4;
        } else {
            store[to++] = store[from++];
        }
    }
    // Cuts off what the shortened name left behind; stored_since measures the value up to the
    // store's end.
    store.resize(to);
}

// ------------------------------------------------------------ a frame

struct Extension {
    // The values are the half-open range from first_value to end_value. The end is settled when
    // the next code item or the end of the protocol is reached, since values are still being
    // appended until then.
    uint64_t code;
    size_t first_value, end_value;  // in Frame::values
};

// What one packet gave, reused from packet to packet. read_fields fills it; read_packet adds the
// addresses and the other texts of the row to the store and then builds the rows.
struct Frame {
    std::string store;  // the frame's byte strings
    std::vector<std::pair<int, Value>> values;  // the extensions' values by name number, in order
    std::vector<Extension> extensions;
    std::array<Value, header_slots> header{};  // by HeaderSlot
    // The tovik.header items in order of appearance. Which header slots they fill is decided after
    // the whole protocol has been read.
    std::vector<uint64_t> shared;

    void clear()
    {
        store.clear();
        values.clear();
        extensions.clear();
        header = {};
        shared.clear();
    }
};

// A text's first occurrence from a position on (memmem: a PDML packet is
// kilobytes of markup, and most of the work is finding things in it).
size_t find(string_view text, string_view wanted, size_t from = 0)
{
    // Without this test, text.size() - from would wrap around to a huge length.
    if (from > text.size())
        return string_view::npos;
    const void *at = memmem(text.data() + from, text.size() - from, wanted.data(), wanted.size());
    return at == nullptr ? string_view::npos : static_cast<size_t>(static_cast<const char *>(at) - text.data());
}

// Where the next element begins ('<': attribute values hold it escaped).
size_t next_element(string_view text, size_t from)
{
    if (from >= text.size())
        return string_view::npos;
    const void *at = std::memchr(text.data() + from, '<', text.size() - from);
    return at == nullptr ? string_view::npos : static_cast<size_t>(static_cast<const char *>(at) - text.data());
}

// Whether a literal stands at a position (its size known here, so that the
// comparison is made inline: it runs for every element).
template <size_t size>
bool starts(string_view text, size_t at, const char (&prefix)[size])
{
    // at must not lie beyond the text, or the subtraction wraps. The literal's size includes its
    // terminating zero, hence the - 1.
    return text.size() - at >= size - 1 && std::memcmp(text.data() + at, prefix, size - 1) == 0;
}

// The marker must end with the attribute's opening quote; the result is the text up to the next
// quote. A missing marker gives an empty view, which read_packet's later checks turn into an
// error.
string_view attribute_after(string_view packet, string_view marker)
{
    size_t at = find(packet, marker);
    if (at == string_view::npos)
        return {};
    at += marker.size();
    size_t end = packet.find('"', at);
    return packet.substr(at, end == string_view::npos ? string_view::npos : end - at);
}

// Works in integers because a double can't hold today's epoch times to the nanosecond. "1.5" gives
// 1500000000 and "-1.5" gives -1500000000, the sign being applied to the whole. An empty text is
// refused.
int64_t epoch_time(string_view text)
{
    bool negative = !text.empty() && text[0] == '-';
    string_view rest = negative ? text.substr(1) : text;
    size_t dot = rest.find('.');
    string_view seconds = rest.substr(0, dot), fraction = dot == string_view::npos ? string_view{} : rest.substr(dot + 1);
    if (seconds.empty() || seconds.find_first_not_of("0123456789") != string_view::npos ||
        fraction.find_first_not_of("0123456789") != string_view::npos)
        fail("unexpected frame time \"" + std::string(text) + "\"");
    int64_t nanoseconds = static_cast<int64_t>(parse_integer(seconds)) * 1000000000;
    int64_t part = 0;
    // Pads the fraction to nine digits or cuts it there: "25" counts as 250000000.
    for (size_t i = 0; i < 9; ++i)
        part = part * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    nanoseconds += part;
    return negative ? -nanoseconds : nanoseconds;
}

// The first "Src: A, Dst: B" (or "Src Port: A, Dst Port: B") of a protocol summary line.
bool summary_pair(string_view line, string_view first, string_view second, string_view &a, string_view &b)
{
    // Goes on to the next occurrence when the first label isn't followed by a text and then
    // directly by the second label. a and b are set on success alone, so the caller's empty views
    // remain otherwise.
    for (size_t at = find(line, first); at != string_view::npos; at = find(line, first, at + 1)) {
        size_t start = at + first.size();
        // A text ends at a comma or at the quote that closes the attribute: in "Src Port: 5000,
        // Dst Port: 6000" the first one ends before the comma, where the second label must begin.
        size_t end = line.find_first_of(",\"", start);
        if (end == string_view::npos || end == start || line.substr(end, second.size()) != second)
            continue;
        size_t start2 = end + second.size();
        size_t end2 = line.find_first_of(",\"", start2);
        if (end2 == string_view::npos)
            end2 = line.size();
        if (end2 == start2)
            continue;
        a = line.substr(start, end - start);
        b = line.substr(start2, end2 - start2);
        return true;
    }
    return false;
}

// The line from a position on.
string_view line_at(string_view text, size_t at)
{
    size_t end = text.find('\n', at);
    return text.substr(at, end == string_view::npos ? string_view::npos : end - at);
}

// Stricter than parse_integer, which would also accept a sign or hex.
bool all_digits(string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == string_view::npos;
}

// Turns the PDML stream into batches of rows. run() feeds whole packets to read_packet, which has
// read_fields collect the TOVIK values in frame_, points row_ at them with set() and encodes each
// row through add_row; flush and report write the records. row_.store points into this same
// object, so a Converter must not be copied or moved.
class Converter {
public:
    Converter(Names names, std::vector<Table> tables, size_t unknown_table,
              std::vector<std::pair<uint64_t, size_t>> table_of_code, std::string capture, std::string file,
              uint64_t frame_offset, size_t batch_bytes)
        : tables_(std::move(tables)), unknown_table_(unknown_table), table_of_code_(std::move(table_of_code)),
          capture_(std::move(capture)), file_(std::move(file)), frame_offset_(frame_offset),
          batch_bytes_(batch_bytes)
    {
        for (const FieldRule &rule : field_rules) {
            // The keys are views of string literals and the pointers lead into a static array, so
            // both outlast the map.
            rule_of_field_.emplace(rule.field, &rule);
            // The -1 is not used as a column: read_fields deals with the shared items before it
            // would need one.
            rule_names_.push_back(rule.column.empty() ? -1 : names.find_or_add(rule.column));
        }
        // These must stay in the order of enum Key, which indexes key_names_.
        for (string_view key : {"capture", "file", "frame", "time", "src", "dst", "sport", "dport", "malformed",
                                "position", "code", "datetime", "name_bytes"})
            key_names_.push_back(names.find_or_add(key));
        gps_time_ = rule_name("tovik.gps.time");
        healing_factor_ = rule_name("tovik.navrel.healing_factor");
        body_ = rule_name("tovik.ext.body");
        status_ = rule_name("tovik.velantor.status");
        length_ = rule_name("tovik.ext.length");
        // Comes after the last find_or_add, so that each number handed out has its place in the
        // row.
        row_.by_name.assign(names.size(), nullptr);
        row_.store = &frame_.store;
    }

    // Keeps an unfinished packet at the front of the buffer and reads on behind it until it is
    // whole. Whatever is complete is converted straight from the buffer, without copying the
    // packet.
    void run()
    {
        constexpr size_t block = 1 << 20;
        // Read straight after the unread rest; the buffer grows only for a
        // packet larger than a block.
        std::vector<char> buffer(2 * block);
        size_t kept = 0;
        for (;;) {
            // Leaves room for at least one block. The resize may move the buffer, so it has to
            // come before the view for this round is made.
            if (buffer.size() - kept < block)
                buffer.resize(kept + block);
            ssize_t got = read(STDIN_FILENO, buffer.data() + kept, buffer.size() - kept);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                fail(std::string("cannot read tshark's output: ") + std::strerror(errno));
            }
            if (got == 0)
                break;
            string_view data(buffer.data(), kept + static_cast<size_t>(got));
            size_t start = 0;
            // An unfinished packet is walked again from its start after the next read. Nothing is
            // counted or encoded twice, because read_packet adds rows after it has seen the
            // packet's end.
            for (size_t end; (end = read_packet(data, start)) != string_view::npos;)
                start = end;
            kept = data.size() - start;
            // The two regions may overlap, which memmove allows and memcpy doesn't.
            std::memmove(buffer.data(), buffer.data() + start, kept);
        }
        string_view data(buffer.data(), kept);
        // Closing markup after the last packet is fine; an opening tag left over means that the
        // input was cut short.
        if (find(data, "<packet>") != string_view::npos)
            fail("tshark output ends inside a packet");
        // Sends the batches that didn't reach the full size. The progress record comes last, after
        // all the rows it accounts for.
        for (size_t i = 0; i < tables_.size(); ++i)
            flush(i);
        report();
    }

private:
    // The order counts: the keys up to malformed_key have a value in read_packet's array of that
    // length, and the constructor numbers the names in the same order.
    enum Key { capture_key, file_key, frame_key, time_key, src_key, dst_key, sport_key, dport_key, malformed_key,
               position_key, code_key, datetime_key, name_bytes_key };

    // Reads the packet that begins at start, in one walk from element to
    // element; returns where the next one begins, or npos when the packet is
    // not all in the data yet.
    size_t read_packet(string_view data, size_t start)
    {
        frame_.clear();
        string_view ip_line, udp_line, number, time_text;
        // tovik is the position of the first TOVIK protocol and, once set, also the sign that it
        // has been seen. From then on the walk looks just for a malformed marker and the packet's
        // end, so a second TOVIK element is passed over.
        size_t tovik = string_view::npos, end = string_view::npos;
        bool quoted = false, malformed = false;
        for (size_t at = next_element(data, start); at != string_view::npos; at = next_element(data, at + 1)) {
            if (starts(data, at, "</packet>")) {
                end = at + 9;
                break;
            }
            if (starts(data, at, "<proto name=\"")) {
                size_t name = at + 13;
                if (tovik != string_view::npos) {
                    malformed = malformed || starts(data, name, "_ws.malformed\"");
                } else if (starts(data, name, "tovik\"")) {
                    tovik = at;
                    // A quoted PDU isn't read at all: the packet ends without a row and isn't
                    // counted as a datagram.
                    if (quoted)
                        continue;
                    at = read_fields(data, at);
                    if (at == string_view::npos)
                        return string_view::npos;
                } else if (starts(data, name, "icmp")) {
                    quoted = true;  // a TOVIK PDU quoted inside an ICMP (or ICMPv6) error
                } else if (starts(data, name, "ip\" showname=\"") || starts(data, name, "ipv6\" showname=\"")) {
                    // The addresses and ports come from the last IP and UDP
                    // summaries before TOVIK, printed even when their fields
                    // are left out (tshark runs with -n and the summaries on).
                    ip_line = line_at(data, at);
                } else if (starts(data, name, "udp\" showname=\"")) {
                    // A later summary replaces an earlier one, so with tunnels the innermost
                    // headers before TOVIK win.
                    udp_line = line_at(data, at);
                }
            } else if (tovik == string_view::npos && starts(data, at, "<field name=\"")) {
                // The first match is kept. Its position requirement separates the frame's own
                // number from other fields of that name.
                if (number.empty() && starts(data, at, "<field name=\"num\" pos=\"0\" show=\""))
                    number = attribute_after(line_at(data, at), "show=\"");
                else if (time_text.empty() && starts(data, at, "<field name=\"timestamp\""))
                    time_text = attribute_after(line_at(data, at), "showname=\"Captured Time\" value=\"");
            }
        }
        // Nothing outside frame_ has changed yet, so the same packet can be started afresh with
        // more data.
        if (end == string_view::npos)
            return string_view::npos;
        if (tovik == string_view::npos || quoted)
            return end;
        if (!all_digits(number))
            fail("a packet without its frame number");
        // With an offset of 1000, the packet numbered 5 becomes frame 1005.
        uint64_t frame = frame_offset_ + parse_integer(number);
        int64_t time = epoch_time(time_text);
        string_view src, dst, sport, dport;
        summary_pair(ip_line, "Src: ", ", Dst: ", src, dst);
        bool ports = summary_pair(udp_line, "Src Port: ", ", Dst Port: ", sport, dport);
        // A port that isn't plain digits makes both ports 0, just as when there is no UDP summary.
        if (ports && (!all_digits(sport) || !all_digits(dport)))
            ports = false;

        // The row holds pointers to these, so they have to live until the packet's last row is
        // encoded.
        Value keys[malformed_key + 1];
        keys[capture_key] = text_value(capture_);
        keys[file_key] = text_value(file_);
        keys[frame_key] = integer(frame);
        keys[time_key] = integer(static_cast<uint64_t>(time));
        // Without an IP summary this is an empty string and not an absent value, so the column
        // gets "" rather than NULL.
        keys[src_key] = text_value(src);
        keys[dst_key] = text_value(dst);
        keys[sport_key] = integer(ports ? parse_integer(sport) : 0);
        keys[dport_key] = integer(ports ? parse_integer(dport) : 0);
        keys[malformed_key] = integer(malformed ? 1 : 0);
        // The first shared item stands for the checksum and the second for the send time. A slot
        // that its own typed field has filled is left alone.
        for (size_t i = 0; i < 2 && i < frame_.shared.size(); ++i) {
            Value &kept = frame_.header[i == 0 ? checksum_slot : tx_time_slot];
            if (kept.kind == Value::absent)
                kept = integer(frame_.shared[i]);
        }
        const Value &little = frame_.header[little_endian_slot];
        // A packet without the flag counts as big endian.
        bool little_endian = little.kind == Value::integer && little.bits != 0;

        clear_row();
        for (Key key : {capture_key, file_key, frame_key, time_key, src_key, dst_key, sport_key, dport_key,
                        malformed_key})
            set(key_names_[key], keys[key]);
        // Absent slots are set too; encode treats them like a name that wasn't set.
        for (size_t i = 0; i < field_rules.size(); ++i)
            if (field_rules[i].slot != extension_value)
                set(rule_names_[i], frame_.header[field_rules[i].slot]);
        // The PDU table has index 0 because run() insists that --pdus comes first.
        add_row(0);

        // Outside the loop body's calls because the row points at them until add_row. Each round
        // overwrites them after clear_row has dropped the old pointers.
        Value extras[3];  // position, code, datetime
        for (size_t position = 0; position < frame_.extensions.size(); ++position) {
            const Extension &extension = frame_.extensions[position];
            // Code 0 ends the chain: neither it nor anything after it gives a row.
            if (extension.code == 0)
                break;
            clear_row();
            // When a field occurs twice in one extension, the later value wins.
            for (size_t i = extension.first_value; i < extension.end_value; ++i)
                set(frame_.values[i].first, frame_.values[i].second);
            // Positions count from 0 in chain order.
            extras[0] = integer(position);
            extras[1] = integer(extension.code);
            set(key_names_[capture_key], keys[capture_key]);
            set(key_names_[frame_key], keys[frame_key]);
            set(key_names_[position_key], extras[0]);
            set(key_names_[code_key], extras[1]);
            size_t table = table_of(extension.code);
            // Has to come after the values are set, since it looks them up in the row, and before
            // the row is encoded.
            fix_values(extension, table, little_endian, extras[2]);
            add_row(table);
        }
        if (++datagrams_ % 1000 == 0)
            report();
        return end;
    }

    // The values that the extension's bytes give rather than their texts.
    void fix_values(const Extension &extension, size_t table, bool little_endian, Value &datetime)
    {
        if (extension.code == 1) {
            Value *time = found(gps_time_);
            if (time != nullptr) {
                // Replaces the byte string by the number it holds. The row points at this very
                // value, so encode sees the change without another set().
                int64_t seconds = static_cast<int64_t>(in_order(*time, little_endian));
                *time = integer(static_cast<uint64_t>(seconds));
                // A time before 1970 or of 2^32 seconds and more doesn't fit a DateTime. The
                // datetime column then stays without a value, while time still holds the seconds.
                if (seconds >= 0 && seconds < (int64_t(1) << 32)) {
                    datetime = integer(static_cast<uint64_t>(seconds));
                    set(key_names_[datetime_key], datetime);
                }
            }
        } else if (extension.code == 1025) {
            Value *factor = found(healing_factor_);
            if (factor != nullptr) {
                uint64_t bits = in_order(*factor, little_endian);
                // The eight bytes are the double's own bit pattern, so they are copied over and
                // not converted as a number.
                factor->kind = Value::real;
                std::memcpy(&factor->number, &bits, sizeof bits);
            }
        }
        // Byte strings that the plugin leaves without a typed item when they are empty.
        int empty = table == unknown_table_ ? body_ : extension.code == 1002 ? status_ : -1;
        // A length of 0 shows that the string was sent empty rather than missing. Extension 1002
        // with length 0 and no status item gets an empty status; an item that is present is kept.
        const Value *length = found(length_);
        if (empty >= 0 && length != nullptr && length->kind == Value::integer && length->bits == 0 &&
            found(empty) == nullptr) {
            // A member and not a local, because the row still points at it after this function has
            // returned.
            empty_.kind = Value::bytes;
            empty_.offset = empty_.size = 0;
            set(empty, empty_);
        }
    }

    // Eight bytes of the extension area, in the PDU's byte order.
    uint64_t in_order(const Value &value, bool little_endian)
    {
        // Both callers pass a raw field of a fixed 64-bit size; another length would give a wrong
        // number without notice.
        if (value.kind != Value::bytes || value.size != 8)
            fail("a 64-bit value that is not 8 bytes");
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) {
            // Goes from the most significant byte to the least: index 0 first for big endian,
            // index 7 first for little endian. The cast to uint8_t keeps a byte of 80 or more from
            // being sign-extended over the others.
            auto byte = static_cast<uint8_t>(frame_.store[value.offset + (little_endian ? 7 - i : i)]);
            bits = bits << 8 | byte;
        }
        return bits;
    }

    // The TOVIK protocol's fields, from its element at start on; returns
    // where it ends, or npos when that is not in the data yet.
    size_t read_fields(string_view data, size_t start)
    {
        // Stays false until the first code item. Extension values before it belong to no extension
        // and are dropped, while header values are taken at any point.
        bool in_extension = false;
        size_t at = start;
        for (;;) {
            at = next_element(data, at + 1);
            if (at == string_view::npos)
                return at;
            if (starts(data, at, "</proto>") || starts(data, at, "</packet>"))
                break;
            // Nested and neighbouring items look alike here, as closing field tags are skipped
            // like other elements. The opening text up to the name is 13 characters long.
            if (!starts(data, at, "<field name=\"tovik."))
                continue;
            string_view rest = data.substr(at + 13);
            size_t name_end = rest.find('"');
            if (name_end == string_view::npos)
                return string_view::npos;
            string_view name = rest.substr(0, name_end);
            rest = rest.substr(name_end + 1);
            string_view show, value;
            // A tag cut off by the end of the data fails here as well; the next search then finds
            // no further element and returns npos, so the packet is tried again.
            if (!field_texts(rest, show, value))
                continue;
            auto found_rule = rule_of_field_.find(name);
            if (found_rule == rule_of_field_.end())
                continue;  // analysis items and anything newer
            const FieldRule *rule = found_rule->second;
            // The pointer's distance from the start of field_rules is the rule's index, which
            // rule_names_ shares.
            int column = rule_names_[static_cast<size_t>(rule - field_rules.data())];
            switch (rule->how) {
            case How::code:
                // Closes the extension before this one; its values end where the new one's begin.
                if (!frame_.extensions.empty())
                    frame_.extensions.back().end_value = frame_.values.size();
                // The code is kept in the Extension and not among the values; read_packet puts it
                // into the row from there.
                frame_.extensions.push_back({parse_integer(show), frame_.values.size(), frame_.values.size()});
                in_extension = true;
                continue;
            case How::shared:
                frame_.shared.push_back(parse_integer(show));
                continue;
            case How::name:
                if (in_extension) {
                    // One field gives two values: the name as it is shown, and in name_bytes the
                    // bytes that were sent.
                    size_t shown = frame_.store.size();
                    append_xml_text(frame_.store, show);
                    details_name(frame_.store, shown);
                    frame_.values.push_back({column, stored_since(shown)});
                    size_t sent = frame_.store.size();
                    append_hex_bytes(frame_.store, value);
                    // The search starts at the bytes just added, so earlier values in the store
                    // are out of its reach. The first zero byte ends the name, and what follows it
                    // is removed.
                    size_t zero = frame_.store.find('\0', sent);
                    if (zero != std::string::npos)
                        frame_.store.resize(zero);
                    frame_.values.push_back({key_names_[name_bytes_key], stored_since(sent)});
                }
                continue;
            default:
                break;
            }
            Value parsed;
            if (rule->how == How::number) {
                parsed = integer(parse_integer(show));
            } else if (rule->how == How::real) {
                parsed.kind = Value::real;
                parsed.number = parse_real(show);
            } else if (rule->how == How::boolean) {
                // 4.0 prints 1/0, later releases True/False.
                parsed = integer(show == "1" || show == "True" ? 1 : 0);
            } else {
                size_t start = frame_.store.size();
                if (rule->how == How::raw)
                    append_hex_bytes(frame_.store, value);
                else
                    append_xml_text(frame_.store, show);
                parsed = stored_since(start);
            }
            // A header value overwrites an earlier one of the same slot.
            if (rule->slot != extension_value) {
                frame_.header[rule->slot] = parsed;
            } else if (in_extension) {
                frame_.values.push_back({column, parsed});
            }
        }
        // The last extension has no code item after it to close its range.
        if (!frame_.extensions.empty())
            frame_.extensions.back().end_value = frame_.values.size();
        return at;
    }

    // After a field's name: showname="..."[ hide="yes"] size="N" pos="N" show="..."[ value="..."].
    static bool field_texts(string_view rest, string_view &show, string_view &value)
    {
        // The attributes are tried in the order in which they are printed. A failed take leaves
        // rest as it was, which is why the optional hide can be tried without losing the place.
        string_view ignored;
        if (!take(rest, " showname=\"", ignored))
            return false;
        take(rest, " hide=\"", ignored);
        if (!take(rest, " size=\"", ignored) || !take(rest, " pos=\"", ignored) || !take(rest, " show=\"", show))
            return false;
        if (!take(rest, " value=\"", value))
            value = {};
        return true;
    }

    // An attribute's text, when the text goes on with it; the text then goes on after it.
    template <size_t size>
    static bool take(string_view &rest, const char (&prefix)[size], string_view &text)
    {
        if (!starts(rest, 0, prefix))
            return false;
        // size - 1 is the prefix's length and so the index of the text's first character. From `
        // size="8" pos="66"` the prefix ` size="` takes 8 and leaves ` pos="66"`.
        size_t end = rest.find('"', size - 1);
        if (end == string_view::npos)
            return false;
        text = rest.substr(size - 1, end - (size - 1));
        rest = rest.substr(end + 1);
        return true;
    }

    // Usable once the constructor has filled the map and rule_names_. at() throws for a field
    // without a rule, so a misspelt name shows at the start.
    int rule_name(string_view field) const
    {
        return rule_names_[static_cast<size_t>(rule_of_field_.at(field) - field_rules.data())];
    }

    static Value integer(uint64_t bits)
    {
        Value value;
        value.kind = Value::integer;
        value.bits = bits;
        return value;
    }

    // The frame's bytes from start to the end, as a value.
    Value stored_since(size_t start) const
    {
        Value value;
        value.kind = Value::bytes;
        value.offset = static_cast<uint32_t>(start);
        value.size = static_cast<uint32_t>(frame_.store.size() - start);
        return value;
    }

    // Copies the text into the frame's store, since put_value takes all strings from there.
    Value text_value(string_view text)
    {
        size_t start = frame_.store.size();
        frame_.store.append(text);
        return stored_since(start);
    }

    // Must come before each row, or values of the previous extension would turn up in the next.
    // Resetting just the names that were set spares a pass over the columns of all tables.
    void clear_row()
    {
        for (int name : row_set_)
            row_.by_name[name] = nullptr;
        row_set_.clear();
    }
    // Keeps the address and not a copy, so value must outlive the row. A name set twice is listed
    // once in row_set_, and its later value counts.
    void set(int name, const Value &value)
    {
        if (row_.by_name[name] == nullptr)
            row_set_.push_back(name);
        row_.by_name[name] = &value;
    }
    Value *found(int name)
    {
        // The extension's own values are what set() pointed at.
        return name < 0 ? nullptr : const_cast<Value *>(row_.by_name[name]);
    }

    // The first match wins, in the order of the command line. A code that no --extension option
    // names goes to the table of unknown codes.
    size_t table_of(uint64_t code) const
    {
        for (const auto &[known, table] : table_of_code_)
            if (known == code)
                return table;
        return unknown_table_;
    }

    // The size is tested after a whole row, so a batch ends at a row's end and may exceed
    // batch_bytes_ by part of its last row.
    void add_row(size_t table)
    {
        encode(tables_[table], row_);
        if (tables_[table].rows.size() >= batch_bytes_)
            flush(table);
    }

    void flush(size_t table)
    {
        Table &t = tables_[table];
        // No record goes out for a table without rows, as may happen at the end of the input.
        if (t.count == 0)
            return;
        write_record(static_cast<uint8_t>(table), t.count, t.rows);
        t.rows.clear();
        t.count = 0;
    }

    // Sends the datagrams since the previous report and not the total: 2,500 of them give records
    // of 1,000, 1,000 and 500. Empty input still gives one record, of 0.
    void report()
    {
        write_record(progress_record, static_cast<uint32_t>(datagrams_ - reported_), std::string());
        reported_ = datagrams_;
    }

    std::vector<Table> tables_;
    size_t unknown_table_;
    std::vector<std::pair<uint64_t, size_t>> table_of_code_;
    std::string capture_, file_;
    uint64_t frame_offset_;
    size_t batch_bytes_;
    std::unordered_map<string_view, const FieldRule *> rule_of_field_;
    std::vector<int> rule_names_, key_names_;
    int gps_time_, healing_factor_, body_, status_, length_;  // the names the extensions' bytes fix
    Frame frame_;
    Row row_;
    // The names whose pointers in row_ are set; clear_row depends on the list being complete.
    std::vector<int> row_set_;
    Value empty_;
    uint64_t datagrams_ = 0, reported_ = 0;
};

// The parts are views of text, which must outlive them. Empty parts are kept: "a;" gives "a" and
// "", and an empty text gives one empty part, which parse_column and parse_integer then refuse.
std::vector<string_view> split(string_view text, char separator)
{
    std::vector<string_view> parts;
    for (size_t start = 0;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == string_view::npos ? string_view::npos : end - start));
        if (end == string_view::npos)
            return parts;
        start = end + 1;
    }
}

// All tables number their columns through the same names, so a column that several of them have,
// such as a key, is one number and one place in the row.
Table make_table(Names &names, string_view name, string_view columns)
{
    Table table;
    table.name = name;
    for (string_view declaration : split(columns, ';')) {
        table.columns.push_back(parse_column(names, declaration));
        table.column_names.emplace_back(declaration.substr(0, declaration.find(' ')));
    }
    return table;
}

int run(int argc, char **argv)
{
    Names names;
    std::vector<Table> tables;
    std::vector<std::pair<uint64_t, size_t>> table_of_code;
    // SIZE_MAX stands for not given yet, since 0 is a real index.
    size_t unknown = SIZE_MAX;
    bool have_pdus = false;
    std::string capture, file;
    uint64_t frame_offset = 0, batch_bytes = 4 << 20;
    for (int i = 1; i < argc; ++i) {
        string_view option = argv[i];
        // Moves i on to the value it returns, so the loop continues with the option after it.
        auto next = [&]() -> string_view {
            if (i + 1 >= argc)
                fail("no value after " + std::string(option));
            return argv[++i];
        };
        if (option == "--capture") {
            capture = next();
        } else if (option == "--file") {
            file = next();
        } else if (option == "--frame-offset") {
            frame_offset = parse_integer(next());
        } else if (option == "--batch-bytes") {
            batch_bytes = parse_integer(next());
        } else if (option == "--pdus" || option == "--unknown") {
            // --pdus must find no tables yet, as its index has to be 0. --unknown may stand
            // anywhere after it, but once.
            if (option == "--pdus" ? !tables.empty() : unknown != SIZE_MAX)
                fail(std::string(option) + " given twice, or --pdus not first");
            if (option == "--pdus")
                have_pdus = true;
            else
                unknown = tables.size();
            // Taken in a statement of its own: C++ leaves the order of a call's arguments open, so
            // two next() calls in one argument list could swap name and columns.
            string_view name = next();
            tables.push_back(make_table(names, name, next()));
        } else if (option == "--extension") {
            string_view name = next();
            // tables.size() is the index that the table gets when it is added below.
            for (string_view code : split(next(), ','))
                table_of_code.emplace_back(parse_integer(code), tables.size());
            tables.push_back(make_table(names, name, next()));
        } else {
            fail("unknown option " + std::string(option));
        }
    }
    if (!have_pdus || unknown == SIZE_MAX || tables.size() >= progress_record)
        fail("name the PDU table first, the extension tables and the table of unknown codes");
    Converter(std::move(names), std::move(tables), unknown, std::move(table_of_code), capture, file, frame_offset,
              batch_bytes)
        .run();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        // Catching std::exception also covers what the standard library throws, such as running
        // out of memory, so these end with a message and status 1 too.
        return run(argc, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "tovik-rows: %s\n", error.what());
        return 1;
    }
}
