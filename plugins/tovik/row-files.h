/* row-files.h
 * The row export's files: one a table and a format, written through a
 * buffer under a temporary name, taking its own name when the whole capture
 * was read, and removed on any other end; and beside them the manifest, each
 * file's table, format and rows, for the programs that load them.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_ROW_FILES_H
#define TOVIK_ROW_FILES_H

#include "row-tables.h"

#include <glib.h>

#include <array>
#include <cstddef>
#include <cstdint>

enum Format { tsv, rowbinary, format_count };
constexpr const char *format_suffix[format_count] = { ".tsv", ".rowbinary" };

/* One table's file, written through a buffer. */
struct TableFile {
    static constexpr size_t capacity = size_t{ 1 } << 20;

    int fd = -1;
    char *partial = nullptr; /* the name it is written under */
    char *path = nullptr;    /* the name it takes at the end */
    char *name = nullptr;    /* as the summary shows it */
    char *buffer = nullptr;
    size_t used = 0;
    uint64_t rows = 0;
};

struct RowExport {
    char *argument = nullptr;
    char *dir = nullptr;
    char capture[64];        /* its text, not terminated */
    GByteArray *file = nullptr;
    char *file_text = nullptr; /* the file column as TabSeparated writes it, made once */
    size_t file_text_size = 0;
    uint64_t frame_offset = 0;
    uint64_t first_frame = 1;
    bool formats[format_count] = {};
    std::array<std::array<TableFile, row_tables.size()>, format_count> files{};
    uint32_t last_frame = 0; /* frame numbers start at 1 */
    bool reading = false;    /* from the listener's registration to the host's draw */
    bool drawn = false;      /* the host drew the statistics */
    bool finished = false;   /* the tables took their names */
    bool failed = false;     /* a file could not be written: no table */
    bool read_ended = false; /* after the failure, tshark was asked to end its read */
};

/* The manifest's name in the folder. */
constexpr const char *manifest_name = "manifest.json";

/* Closes and removes the files not yet renamed. */
void discard_partials(RowExport &out);

/* After a failure to write a file (error is errno's): the message, no table
 * left, and tshark asked to end its read. */
void give_up(RowExport &out, const char *file, int error);

/* Writes the buffer out (after a failure, drops it). */
void write_out(RowExport &out, TableFile &file);

/* Room for a value of up to size bytes, each written in up to 4 characters. */
inline char *room(RowExport &out, TableFile &file, size_t size)
{
    if (TableFile::capacity - file.used < 4 * size + 64)
        write_out(out, file);
    return file.buffer + file.used;
}

/* Opens a table's file under its temporary name (with the header line of
 * the text format); false after give_up. */
bool open_table(RowExport &out, size_t format, size_t table);

/* The tap listener's draw and free callbacks: the end of the capture, and
 * the end of the export (without the former, no table is replaced; after a
 * failure, tshark's status for it). */
void finish_tables(void *tapdata);
void free_export(void *tapdata);

#endif /* TOVIK_ROW_FILES_H */
