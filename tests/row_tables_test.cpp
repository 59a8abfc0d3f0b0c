// The row export's tables against the schema file ClickHouse makes them
// from: the same tables, the same columns in the same order, the same types.
// ClickHouse reads the exported files by position, so any difference puts
// values into the wrong columns.
//
//   row_tables_test SCHEMA.sql
//   row_tables_test --codes    the table of each extension code, for the
//                              loader's copy to be checked against

#include "row-tables.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Compares the exporter's row_tables with the CREATE TABLE statements of a SQL file, in both
// directions. read_schema and type_text bring both sides to the same text, such as "id UInt64", so
// main can compare whole column lists, and a difference in number, order, name or type counts as a
// failure. Failures are printed and counted, so one run shows them all. With --codes nothing is
// compared, and print_codes lists the table of each code instead.
std::string type_text(const RowColumn &column)
{
    static const std::map<ColumnType, std::string> names{
        { ColumnType::uint8, "UInt8" },     { ColumnType::uint16, "UInt16" },   { ColumnType::uint32, "UInt32" },
        { ColumnType::uint64, "UInt64" },   { ColumnType::int32, "Int32" },     { ColumnType::int64, "Int64" },
        { ColumnType::float32, "Float32" }, { ColumnType::float64, "Float64" }, { ColumnType::datetime, "DateTime" },
        { ColumnType::string, "String" },
    };
    // A fixed string carries its size, so it is built here: nullable with size 16, it gives
    // Nullable(FixedString(16)). For any other type missing from the map, names.at throws, so a
    // new ColumnType needs an entry.
    const std::string plain = column.type == ColumnType::fixed_string
                                  ? "FixedString(" + std::to_string(column.size) + ")"
                                  : names.at(column.type);
    return column.nullable ? "Nullable(" + plain + ")" : plain;
}

std::string trimmed(const std::string &text)
{
    // Blank text gives npos, and the test below keeps substr from throwing on it.
    const size_t first = text.find_first_not_of(" \t\n");
    const size_t last = text.find_last_not_of(" \t\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// "name type" of each column of each CREATE TABLE, by table name.
std::map<std::string, std::vector<std::string>> read_schema(const char *path)
{
    std::ifstream file(path);
    if (!file)
        return {};
    std::string text, line;
    // Comments are cut first, as a comma or bracket in one would upset the split below. Without
    // "--", find gives npos and substr keeps the whole line.
    while (std::getline(file, line))
        text += line.substr(0, line.find("--")) + "\n";
    std::map<std::string, std::vector<std::string>> tables;
    const std::string create = "CREATE TABLE IF NOT EXISTS ";
    for (size_t at = text.find(create); at != std::string::npos; at = text.find(create, at + 1)) {
        const size_t name_start = at + create.size();
        const size_t open = text.find('(', name_start);
        const std::string name = trimmed(text.substr(name_start, open - name_start));
        std::vector<std::string> columns;
        std::string current;
        int depth = 0;
        size_t i = open + 1;
        // The opening bracket is already passed, so the list's own closing bracket takes depth to
        // -1, which stores the last column and ends the loop. In "a UInt8, b FixedString(4))" the
        // comma at depth 0 ends the first column, while the brackets around 4 go to depth 1 and
        // back and stay in the type.
        for (; i < text.size() && depth >= 0; ++i) {
            const char c = text[i];
            depth += (c == '(') - (c == ')');
            if ((c == ',' && depth == 0) || depth < 0) {
                std::istringstream words(current);
                std::string column, type;
                // The first word is the name and the rest of its line the type, so both must stand
                // on one line. An empty piece, as after a trailing comma, is dropped.
                words >> column;
                std::getline(words, type);
                if (!column.empty())
                    columns.push_back(column + " " + trimmed(type));
                current.clear();
            } else {
                current += c;
            }
        }
        tables[name] = columns;
    }
    return tables;
}

} // namespace

// "CODE TABLE" for each code a table holds, then "pdus TABLE" and "unknown TABLE".
int print_codes()
{
    for (size_t i = 0; i < row_tables.size(); ++i) {
        for (const uint16_t code : row_tables[i].codes) {
            // Zero entries are skipped, and a code is printed only under the table that
            // row_table_of gives for it, so the list agrees with that lookup.
            if (code != 0 && row_table_of(code) == i)
                printf("%u %.*s\n", static_cast<unsigned>(code), static_cast<int>(row_tables[i].name.size()),
                       row_tables[i].name.data());
        }
    }
    const std::string_view pdus = row_tables[pdu_table_index].name;
    const std::string_view unknown = row_tables[unknown_table_index].name;
    printf("pdus %.*s\nunknown %.*s\n", static_cast<int>(pdus.size()), pdus.data(), static_cast<int>(unknown.size()),
           unknown.data());
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 2 && std::string(argv[1]) == "--codes")
        return print_codes();
    if (argc != 2) {
        fprintf(stderr, "usage: row_tables_test SCHEMA.sql | --codes\n");
        return 2;
    }
    const auto schema = read_schema(argv[1]);
    // A file that cannot be opened also gives an empty map. Both cases end with 2, like wrong
    // usage, which keeps them apart from the 1 for a mismatch.
    if (schema.empty()) {
        fprintf(stderr, "%s: no CREATE TABLE statements\n", argv[1]);
        return 2;
    }
    int failures = 0;
    for (const RowTable &table : row_tables) {
        const std::string name(table.name);
        const auto found = schema.find(name);
        if (found == schema.end()) {
            fprintf(stderr, "%s: no table %s\n", argv[1], name.c_str());
            ++failures;
            continue;
        }
        std::vector<std::string> exported;
        for (size_t i = 0; i < table.count; ++i)
            exported.push_back(std::string(table.columns[i].name) + " " + type_text(table.columns[i]));
        if (exported != found->second) {
            fprintf(stderr, "%s: the columns differ\n  export:", name.c_str());
            for (const std::string &column : exported)
                fprintf(stderr, " [%s]", column.c_str());
            fprintf(stderr, "\n  schema:");
            for (const std::string &column : found->second)
                fprintf(stderr, " [%s]", column.c_str());
            fprintf(stderr, "\n");
            ++failures;
        }
    }
    // The loop above cannot see a schema table that row_tables lacks, so this one looks from the
    // other side.
    for (const auto &[name, columns] : schema) {
        bool exported = name == "tovik_loads"; // the loader's own
        for (const RowTable &table : row_tables)
            exported = exported || table.name == name;
        if (!exported) {
            fprintf(stderr, "%s: table %s is not exported\n", argv[1], name.c_str());
            ++failures;
        }
    }
    if (failures == 0)
        printf("%zu tables, as %s declares them\n", row_tables.size(), argv[1]);
    return failures == 0 ? 0 : 1;
}
