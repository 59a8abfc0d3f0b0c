/* row-files.cpp
 * The row export's files from opening to their names or their removal.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "row-files.h"

#include "reasons.h"
#include "wireshark-compat.h"

#include <fcntl.h>
#include <signal.h>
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

namespace {

/* tshark has one stop flag for its read, set by its handler of SIGTERM (and
 * SIGINT, SIGHUP): the read ends before the next frame, its own output files
 * are closed, and no statistic is drawn. Its handler is there only while it
 * reads; false where there is none to set the flag. */
bool end_the_read(void)
{
    struct sigaction current;
    if (sigaction(SIGTERM, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)
        return false;
    return raise(SIGTERM) == 0;
}

} // namespace

void give_up(RowExport &out, const char *file, int error)
{
    if (out.failed)
        return;
    fprintf(stderr, "tovik: -z %s: cannot write %s: %s; no table written\n", out.argument, file, failure_reason(error));
    discard_partials(out);
    out.failed = true;
    out.read_ended = out.reading && end_the_read();
}

namespace {

/* 0, or errno's reason the bytes could not all be written. */
int write_all(int fd, const char *data, size_t left)
{
    while (left > 0) {
        const ssize_t done = write(fd, data, left);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += done;
        left -= static_cast<size_t>(done);
    }
    return 0;
}

} // namespace

void write_out(RowExport &out, TableFile &file)
{
    const int error = file.fd >= 0 ? write_all(file.fd, file.buffer, file.used) : 0;
    file.used = 0;
    if (error != 0)
        give_up(out, file.path, error);
}

namespace {

/* Written under a temporary name before the tables take theirs, so that a
 * failure leaves the tables unreplaced; false after give_up. */
bool write_manifest(RowExport &out, char **partial)
{
    GString *text = g_string_new("{\"tables\": [");
    const char *separator = "\n";
    for (size_t format = 0; format < format_count; ++format) {
        for (size_t table = 0; table < row_tables.size(); ++table) {
            const TableFile &file = out.files[format][table];
            if (file.name == nullptr)
                continue;
            const std::string_view name = row_tables[table].name;
            g_string_append_printf(text, "%s  {\"table\": \"%.*s\", \"format\": \"%s\", \"file\": \"%s\", "
                                   "\"rows\": %" PRIu64 "}",
                                   separator, static_cast<int>(name.size()), name.data(), format_suffix[format] + 1,
                                   file.name, file.rows);
            separator = ",\n";
        }
    }
    g_string_append(text, "\n]}\n");
    char *hidden = g_strdup_printf(".%s.%ld.partial", manifest_name, static_cast<long>(getpid()));
    *partial = g_build_filename(out.dir, hidden, nullptr);
    g_free(hidden);
    char *path = g_build_filename(out.dir, manifest_name, nullptr);
    int error = 0;
    const int fd = open(*partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = errno;
        g_free(*partial);
        *partial = nullptr;
    } else {
        error = write_all(fd, text->str, text->len);
        if (close(fd) != 0 && error == 0)
            error = errno;
        /* A manifest already there would describe the tables about to be replaced. */
        if (error == 0 && unlink(path) != 0 && errno != ENOENT)
            error = errno;
    }
    g_string_free(text, TRUE);
    if (error != 0) {
        if (*partial != nullptr)
            unlink(*partial);
        g_free(*partial);
        *partial = nullptr;
        give_up(out, path, error);
    }
    g_free(path);
    return error == 0;
}

} // namespace

/* The whole capture was read: the manifest is written, then the tables take
 * their names and the manifest its own. */
void finish_tables(void *tapdata)
{
    RowExport &out = *static_cast<RowExport *>(tapdata);
    out.reading = false;
    out.drawn = true;
    if (out.finished || out.failed)
        return;
    for (auto &format : out.files) {
        for (TableFile &file : format) {
            if (file.fd < 0)
                continue;
            write_out(out, file);
            if (out.failed)
                return;
            if (close(file.fd) != 0) {
                file.fd = -1;
                give_up(out, file.path, errno);
                return;
            }
            file.fd = -1;
        }
    }
    char *manifest = nullptr;
    if (!write_manifest(out, &manifest))
        return;
    char *manifest_path = g_build_filename(out.dir, manifest_name, nullptr);
    const char *failed_path = nullptr;
    int error = 0;
    for (auto &format : out.files) {
        for (TableFile &file : format) {
            if (failed_path != nullptr || file.partial == nullptr)
                continue;
            if (rename(file.partial, file.path) != 0) {
                error = errno;
                failed_path = file.path;
                continue;
            }
            g_free(file.partial);
            file.partial = nullptr;
        }
    }
    if (failed_path == nullptr && rename(manifest, manifest_path) != 0) {
        error = errno;
        failed_path = manifest_path;
    }
    if (failed_path != nullptr) {
        unlink(manifest);
        give_up(out, failed_path, error);
    }
    g_free(manifest);
    g_free(manifest_path);
    if (out.failed)
        return;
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
    /* No listener can give tshark its status. A capture file's read that the
     * export ended is never drawn, and before 4.6 tshark then ends with 2, its
     * status for output it cannot write. After any other failure (at the
     * draw, in a live capture, whose stop is drawn, or from 4.6 on) the export
     * ends tshark with that status here, the last the host calls, once it
     * has closed its own outputs. */
    const bool status_owed = out->failed && (!out->read_ended || out->drawn ||
                                             ws::interrupted_read_status != ws::write_failed_status);
    delete out;
    if (status_owed)
        exit(ws::write_failed_status);
}

bool open_table(RowExport &out, size_t format, size_t table)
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
        return false;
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
    return !out.failed;
}
