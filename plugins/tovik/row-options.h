/* row-options.h
 * The row export's argument: its folder and its options.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_ROW_OPTIONS_H
#define TOVIK_ROW_OPTIONS_H

#include "row-files.h"

/* Writes a message on the argument and the usage; false, for the caller to return. */
bool refuse(const char *argument, const char *why);

/* Reads the options after the folder into out; false once one was refused. */
bool read_options(RowExport &out, char **words);

#endif /* TOVIK_ROW_OPTIONS_H */
