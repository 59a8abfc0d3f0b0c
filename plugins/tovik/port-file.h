/* port-file.h
 * The port file: the UDP ports that carry TOVIK, read once at start-up.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_PORT_FILE_H
#define TOVIK_PORT_FILE_H

#include <cstddef>

#ifndef TOVIK_PORTS_PATH_FROM_HARNESS
constexpr const char tovik_ports_path[] = "/root/ports";
#else
/* The fuzz targets alone define TOVIK_PORTS_PATH_FROM_HARNESS: they make the
 * port file in a temporary folder and put its path here before the host
 * starts. */
extern char tovik_ports_path[];
#endif

/* Reads the port file and calls on_port(port) for each word that is a port
 * number, as read (out-of-range values included). What it read is kept for
 * write_port_file_report: a line for each word, in the file's order. False
 * when the file cannot be opened. */
bool read_port_file(void (*on_port)(int port));

/* Writes the kept report once, and flushes it: on standard output with
 * lines_on_stdout ("Port number = N", and "Skipping ..." for a word that
 * is not a number); without it, only the skipped words, on standard error.
 * Later calls write nothing. */
void write_port_file_report(bool lines_on_stdout);

#endif /* TOVIK_PORT_FILE_H */
