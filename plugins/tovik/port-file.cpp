/* port-file.cpp
 * The port file: whitespace-separated decimal port numbers. Words that are
 * not numbers are skipped with a line that says so.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "port-file.h"

#include "reasons.h"

#include <glib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

/* A whitespace-separated word of the port file; long words keep their head. */
struct PortToken {
    char text[24];
    size_t length; /* the whole word's, may exceed what text holds */
};

/* GLib's ASCII classes, so that the locale cannot change what a word is;
 * GLib leaves out the vertical tab, which separates words here as in C. */
bool is_space(int c) { return g_ascii_isspace(static_cast<char>(c)) || c == '\v'; }

bool read_token(FILE *file, PortToken &token)
{
    int c;
    do {
        c = getc(file);
    } while (c != EOF && is_space(c));
    if (c == EOF)
        return false;

    token.length = 0;
    for (; c != EOF && !is_space(c); c = getc(file)) {
        if (token.length < sizeof token.text - 1)
            token.text[token.length] = g_ascii_isprint(static_cast<char>(c)) ? static_cast<char>(c) : '?';
        ++token.length;
    }
    const size_t kept = token.length < sizeof token.text - 1 ? token.length : sizeof token.text - 1;
    token.text[kept] = '\0';
    return true;
}

/* An optionally signed decimal integer that fits an int, as "%d" reads it. */
bool parse_port(const PortToken &token, int &port)
{
    if (token.length >= sizeof token.text)
        return false;
    const char *digits = token.text;
    if (*digits == '+' || *digits == '-')
        ++digits;
    if (*digits == '\0')
        return false;
    for (const char *p = digits; *p != '\0'; ++p) {
        if (!g_ascii_isdigit(*p))
            return false;
    }
    errno = 0;
    const long value = strtol(token.text, nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    port = static_cast<int>(value);
    return true;
}

/* Warnings go to standard error, apart from what the format prints. */
void warn_out_of_range(int port)
{
    if (port < 1 || port > 65535)
        fprintf(stderr, "tovik: port %d in %s is outside 1-65535: no datagram will match it\n", port,
                tovik_ports_path);
}

/* What the file held, as the lines that report it; written later, once the
 * host has settled whether they are wanted. */
GString *report_lines;    /* for standard output */
GString *skipped_words;   /* for standard error, when the lines are off */

void keep_skipped_word(const PortToken &token)
{
    const char *cut = token.length >= sizeof token.text ? "..." : "";
    g_string_append_printf(report_lines, "Skipping \"%s%s\" in %s: not a port number\n", token.text, cut,
                           tovik_ports_path);
    g_string_append_printf(skipped_words, "tovik: \"%s%s\" in %s is not a port number: skipped\n", token.text,
                           cut, tovik_ports_path);
}

} // namespace

bool read_port_file(void (*on_port)(int port))
{
    FILE *ports = fopen(tovik_ports_path, "r");
    if (ports == nullptr) {
        fprintf(stderr, "tovik: cannot read the port file %s: %s\n", tovik_ports_path, failure_reason(errno));
        return false;
    }

    report_lines = g_string_new(nullptr);
    skipped_words = g_string_new(nullptr);
    PortToken token;
    while (read_token(ports, token)) {
        int port;
        if (!parse_port(token, port)) {
            keep_skipped_word(token);
            continue;
        }
        g_string_append_printf(report_lines, "Port number = %d\n", port);
        warn_out_of_range(port);
        on_port(port);
    }
    if (ferror(ports))
        fprintf(stderr, "tovik: reading the port file %s failed: %s\n", tovik_ports_path, failure_reason(errno));
    fclose(ports);
    return true;
}

void write_port_file_report(bool lines_on_stdout)
{
    if (report_lines == nullptr)
        return;
    /* Flushed at once, so that nothing written before stays behind them in a
     * buffer and they never trail what the host writes later. */
    FILE *out = lines_on_stdout ? stdout : stderr;
    const GString *text = lines_on_stdout ? report_lines : skipped_words;
    fwrite(text->str, 1, text->len, out);
    fflush(out);
    g_string_free(report_lines, TRUE);
    g_string_free(skipped_words, TRUE);
    report_lines = nullptr;
    skipped_words = nullptr;
}
