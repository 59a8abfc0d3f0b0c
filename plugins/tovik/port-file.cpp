/* port-file.cpp
 * The port file: whitespace-separated decimal port numbers. Words that are
 * not numbers are skipped with a line that says so.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "port-file.h"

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

} // namespace

bool read_port_file(void (*on_port)(int port))
{
    FILE *ports = fopen(tovik_ports_path, "r");
    if (ports == nullptr) {
        fprintf(stderr, "tovik: cannot read the port file %s: %s\n", tovik_ports_path, g_strerror(errno));
        return false;
    }

    /* The format reports each port on standard output, where the host's own
     * output goes too. */
    PortToken token;
    while (read_token(ports, token)) {
        int port;
        if (!parse_port(token, port)) {
            printf("Skipping \"%s%s\" in %s: not a port number\n", token.text,
                   token.length >= sizeof token.text ? "..." : "", tovik_ports_path);
            continue;
        }
        printf("Port number = %d\n", port);
        warn_out_of_range(port);
        on_port(port);
    }
    if (ferror(ports))
        fprintf(stderr, "tovik: reading the port file %s failed: %s\n", tovik_ports_path, g_strerror(errno));
    fclose(ports);
    return true;
}
