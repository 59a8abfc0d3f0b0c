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

/* Reads the port file, prints a line for each word it holds and calls
 * on_port(port) for each word that is a port number, as read (out-of-range
 * values included). False when the file cannot be opened. */
bool read_port_file(void (*on_port)(int port));

#endif /* TOVIK_PORT_FILE_H */
