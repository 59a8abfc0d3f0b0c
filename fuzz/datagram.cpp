/* datagram.cpp
 * Fuzz target: the input is one TOVIK PDU, the payload of a UDP datagram to
 * a port of the port file, dissected with the details built and printed (as
 * tshark -V), with a tree nobody sees primed with a filter and feeding the
 * statistics, and with the columns alone.
 *
 * Inputs of odd length have their typed values shown in the details
 * (tovik.show_values), the others hidden, so both layouts of the tree are
 * fuzzed without a preference change on every input; inputs whose length
 * leaves 2 or 3 over a multiple of 4 keep rows for the row export (both
 * forms, into a sink), written in the pass with the taps; and those that
 * leave 4 to 7 over a multiple of 8 have the trace lines off
 * (tovik.trace_lines), as an export that must parse has them.
 *
 * How the datagram travels goes by its length over a multiple of 32: to the
 * bound port for 0 to 7 over (where every seed starts), for 8 to 15 as a
 * reply from the bound port, for 16 to 23 from port 0 over IPv6 to the
 * second bound port, and for 24 to 31 quoted in an ICMP error; so the guard
 * on UDP's conversations sees both port orders and a missing port.
 *
 * One host session serves every input, so that an input costs what its
 * dissection costs. With the sequence analysis off the plugin keeps nothing
 * from one datagram to the next, and each input is judged on its own; the
 * sequence target fuzzes the analysis, with a session for each input.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "engine.h"

#include <stddef.h>
#include <stdint.h>

namespace {

/* The host keeps a little of every first-pass frame for the rest of its
 * session; a new session now and then bounds that. More inputs than the
 * seeds and a minute's finds, so that a replay of AFL++'s queue and one of
 * the merged corpus both run in one session (a new one resets the tables). */
constexpr unsigned inputs_per_session = 5000;

fuzz::Capture capture;
unsigned inputs_in_session;
bool values_shown;
bool traced = true;

fuzz::Carriage carriage_of(size_t size)
{
    fuzz::Carriage carriage{};
    switch (size / 8 % 4) {
    case 1:
        carriage.receiver = 3;
        break;
    case 2:
        carriage.from_port_zero = true;
        carriage.ipv6 = true;
        carriage.receiver = 1;
        break;
    case 3:
        carriage.in_icmp_error = true;
        carriage.sender = 2;
        break;
    default:
        break;
    }
    return carriage;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::start_engine();
    fuzz::set_tovik_preference("analyze_sequences", false);
    fuzz::open_capture(capture, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* the largest UDP payload over IPv4 */
    if (size > 65507)
        return -1;
    if (++inputs_in_session > inputs_per_session) {
        fuzz::close_capture(capture);
        fuzz::open_capture(capture, 1);
        inputs_in_session = 1;
    }
    /* Set without the plugin's apply callback: it would run only when the
     * length before asked for other settings, so an input's coverage would
     * depend on the input before it. AFL++'s colorization compares each
     * changed copy of an input with the input's own first run, and then
     * found every byte to change the path, leaving CMPLOG no byte to
     * place a compared value in. The callback rebinds the ports, which
     * these settings do not touch. */
    if (values_shown != (size % 2 != 0)) {
        values_shown = !values_shown;
        fuzz::set_tovik_preference("show_values", values_shown, false);
    }
    if (traced != (size % 8 < 4)) {
        traced = !traced;
        fuzz::set_tovik_preference("trace_lines", traced, false);
    }
    fuzz::set_rows(size % 4 >= 2);
    fuzz::add_datagram(capture, data, size, carriage_of(size));
    fuzz::dissect(capture, 0, fuzz::Tree::visible, false);
    fuzz::dissect(capture, 0, fuzz::Tree::unseen, true);
    fuzz::dissect(capture, 0, fuzz::Tree::none, false);
    fuzz::clear_frames(capture);
    return 0;
}
