/* row-files.cpp
 * The row export's files from opening to their names or their removal.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "row-files.h"

#include "reasons.h"
#include "wireshark-compat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

void discard_partials(RowExport &out)
{
    for (auto &format : out.files) {
        for (TableFile &file : format) {
            if (file.fd >= 0)
                close(file.fd);
            file.fd = -1;
            if (file.partial != nullptr)
                unlink(file.partial);
            g_free(file.partial);
            file.partial = nullptr;
        }
    }
}

[[noreturn]] void give_up(RowExport &out, const char *file, int error)
{
    fprintf(stderr, "tovik: -z %s: cannot write %s: %s; no table written\n", out.argument, file, failure_reason(error));
    discard_partials(out);
    exit(ws::write_failed_status);
}

void write_out(RowExport &out, TableFile &file)
{
    const char *data = file.buffer;
    size_t left = file.used;
    while (left > 0) {
        const ssize_t done = write(file.fd, data, left);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            give_up(out, file.path, errno);
        }
        data += done;
        left -= static_cast<size_t>(done);
    }
    file.used = 0;
}

/* The whole capture was read: the tables take their names. */
void finish_tables(void *tapdata)
{
    RowExport &out = *static_cast<RowExport *>(tapdata);
    if (out.finished)
        return;
    for (auto &format : out.files) {
        for (TableFile &file : format) {
            if (file.fd < 0)
                continue;
            write_out(out, file);
            if (close(file.fd) != 0) {
                file.fd = -1;
                give_up(out, file.path, errno);
            }
            file.fd = -1;
        }
    }
    for (auto &format : out.files) {
        for (TableFile &file : format) {
            if (file.partial == nullptr)
                continue;
            if (rename(file.partial, file.path) != 0)
                give_up(out, file.path, errno);
            g_free(file.partial);
            file.partial = nullptr;
        }
    }
    out.finished = true;
    printf("TOVIK rows in %s:\n", out.dir);
    for (size_t format = 0; format < format_count; ++format) {
        for (const TableFile &file : out.files[format]) {
            if (file.name != nullptr)
                printf("  %-30s %12" PRIu64 "\n", file.name, file.rows);
        }
    }
    fflush(stdout);
}

/* Without the end of the capture (an interrupted read), no table is replaced. */
void free_export(void *tapdata)
{
    RowExport *out = static_cast<RowExport *>(tapdata);
    discard_partials(*out);
    for (auto &format : out->files) {
        for (TableFile &file : format) {
            g_free(file.path);
            g_free(file.name);
            g_free(file.buffer);
        }
    }
    g_byte_array_free(out->file, TRUE);
    g_free(out->file_text);
    g_free(out->dir);
    g_free(out->argument);
    delete out;
}

void open_table(RowExport &out, size_t format, size_t table)
{
    TableFile &file = out.files[format][table];
    const std::string_view name = row_tables[table].name;
    file.name = g_strdup_printf("%.*s%s", static_cast<int>(name.size()), name.data(), format_suffix[format]);
    file.path = g_build_filename(out.dir, file.name, nullptr);
    char *hidden = g_strdup_printf(".%s.%ld.partial", file.name, static_cast<long>(getpid()));
    file.partial = g_build_filename(out.dir, hidden, nullptr);
    g_free(hidden);
    file.fd = open(file.partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0) {
        const int error = errno;
        g_free(file.partial);
        file.partial = nullptr;
        give_up(out, file.path, error);
    }
    file.buffer = static_cast<char *>(g_malloc(TableFile::capacity));
    if (format == tsv) {
        /* The header: ClickHouse's TabSeparatedWithNames reads past it. */
        char *o = file.buffer;
        const RowTable &described = row_tables[table];
        for (size_t column = 0; column < described.count; ++column) {
            if (column > 0)
                *o++ = '\t';
            memcpy(o, described.columns[column].name.data(), described.columns[column].name.size());
            o += described.columns[column].name.size();
        }
        *o++ = '\n';
        file.used = static_cast<size_t>(o - file.buffer);
        write_out(out, file);
    }
}
