/* engine.h
 * The host's dissection engine inside a libFuzzer process: started once,
 * with the plugin registered the way the host registers a plugin, and
 * captures of frames built from fuzz input, dissected the ways tshark and
 * the window dissect them.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_FUZZ_ENGINE_H
#define TOVIK_FUZZ_ENGINE_H

#include <epan/epan.h>
#include <epan/epan_dissect.h>
#include <epan/frame_data.h>

#include <stddef.h>
#include <stdint.h>

namespace fuzz {

/* The port file lists the first two; nobody binds the third. */
constexpr uint16_t bound_port = 5555;
constexpr uint16_t second_bound_port = 5556;
constexpr uint16_t unbound_port = 7777;

/* Starts the engine: call once, from LLVMFuzzerInitialize. */
void start_engine(void);

/* A boolean preference of the tovik module, set at once (the plugin reads
 * the variable itself) and, when applied, with the module's apply callback
 * run, as a user's change runs it. A name the plugin has not registered is
 * left alone. */
void set_tovik_preference(const char *name, bool value, bool applied = true);

/* The heuristic tovik_udp on UDP, off by default. */
void set_heuristic(bool enabled);

/* The row export (tshark -z tovik,rows,DIR,format=both), started with the
 * engine into a sink, keeps and writes rows for the datagrams that follow;
 * off by default. */
void set_rows(bool enabled);

/* How a datagram travels: one of four senders, to one of four receivers
 * (two bound ports, the unbound one, or back from a bound port to the
 * sender), over IPv4 or IPv6, quoted inside an ICMP error or not, captured
 * whole or cut short of what its headers say. */
struct Carriage {
    unsigned sender;   /* 0..3 */
    unsigned receiver; /* 0..3 */
    bool ipv6;
    bool in_icmp_error;
    bool cut_short;
    bool close_in_time; /* a millisecond after the frame before, not a second */
    bool from_port_zero; /* the sender's port 0, as one that wants no reply sends */
};

/* Reads a carriage from one byte, one field per bit group (a sender's own
 * port, never 0). */
Carriage carriage_from_byte(uint8_t byte);

/* What the host builds while dissecting a frame. */
enum class Tree {
    none,    /* columns only, as tshark without -V and the packet list do */
    visible, /* the details, as tshark -V and the details pane do; printed */
    unseen,  /* a tree nobody sees, primed with a display filter */
};

struct Frame {
    uint8_t *bytes; /* exactly the captured bytes, so that reads past them are caught */
    uint32_t captured;
    uint32_t reported;
    nstime_t time;
    frame_data data;
};

/* One capture: its own host session (the analysis state starts empty, as
 * when the host opens another file), its frames with their frame_data kept
 * across passes, and the statistics reset. */
struct Capture {
    epan_t *session;
    Frame *frames;
    size_t count;
    size_t room;
    /* The number of frames[0]: frames cleared from a session leave their
     * numbers behind, as a capture's frames each have their own (the row
     * export writes one PDU row a frame number). */
    uint32_t first_number;
    nstime_t time_before_first; /* of the frame numbered first_number - 1, which the host's deltas ask for */
    /* first-pass bookkeeping, as tshark keeps it */
    nstime_t elapsed;
    const frame_data *reference;
    const frame_data *previous;
    uint32_t cumulative_bytes;
    epan_dissect_t *visible;
    epan_dissect_t *unseen;
    epan_dissect_t *none;
};

void open_capture(Capture &capture, size_t room);
/* Adds a frame carrying payload; false when the capture is full. */
bool add_datagram(Capture &capture, const uint8_t *payload, size_t length, const Carriage &carriage);
/* The first pass dissects frames in order, once each, and builds the state;
 * later passes see frames already visited, in any order. */
void dissect(Capture &capture, size_t index, Tree tree, bool with_taps);
/* Forgets the frames but keeps the session and its state. */
void clear_frames(Capture &capture);
/* Reads what the statistics hold, as their printing would; then ends the session. */
void close_capture(Capture &capture);

} // namespace fuzz

#endif /* TOVIK_FUZZ_ENGINE_H */
