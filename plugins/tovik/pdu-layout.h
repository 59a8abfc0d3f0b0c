/* pdu-layout.h
 * The sizes and offsets of a TOVIK PDU that every part reads by: the
 * header, the end of the chain, and the fixed-size keys of the analysed
 * extensions.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_PDU_LAYOUT_H
#define TOVIK_PDU_LAYOUT_H

#include <cstdint>

constexpr int tovik_header_length = 18;
constexpr int tovik_type_offset = 4;
constexpr uint16_t tovik_end_of_packet = 0;

/* A Flow Extension's name and a Navrel extension's session key. */
constexpr int flow_name_size = 8;
constexpr int session_key_size = 8;

#endif /* TOVIK_PDU_LAYOUT_H */
