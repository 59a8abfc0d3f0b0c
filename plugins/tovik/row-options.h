/* row-options.h
 * The row export's argument: its folder and its options.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_ROW_OPTIONS_H
#define TOVIK_ROW_OPTIONS_H

#include "row-files.h"

/* Ends tshark with the usage after a message on the argument. */
[[noreturn]] void refuse(const char *argument, const char *why);

/* Reads the options after the folder into out. */
void read_options(RowExport &out, char **words);

#endif /* TOVIK_ROW_OPTIONS_H */
