/* statistics.h
 * The TOVIK statistics tree (tshark -z tovik,tree; Statistics > TOVIK).
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_STATISTICS_H
#define TOVIK_STATISTICS_H

/* Registers the tree on the tap the dissector queues each PDU's tvb to. */
void register_tovik_statistics(void);

#endif /* TOVIK_STATISTICS_H */
