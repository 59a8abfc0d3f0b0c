/* sequence.cpp
 * Fuzz target: the input is a capture of its own, several datagrams that
 * the host dissects on its first pass in order (where the analysis builds
 * its state), again in order as its second pass does, and then in an order
 * drawn from the input, as the window's random access does.
 *
 * Input: an options byte (heuristic, analysis shown, values shown, which
 * pass builds the details, which pass feeds the taps, rows kept for the row
 * export), an order byte, then records of a carriage byte
 * (see Carriage), a two-byte big-endian length and that many payload bytes
 * (fewer when the input ends first).
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "engine.h"

#include <stddef.h>
#include <stdint.h>

namespace {

constexpr size_t most_frames = 64;

enum Option : uint8_t {
    heuristic_on = 1 << 0,
    analysis_visible = 1 << 1,
    show_values = 1 << 2,
    details_on_first_pass = 1 << 3, /* one pass with -V; otherwise tshark -2 with a filter */
    taps_on_first_pass = 1 << 4,
    rows_kept = 1 << 5, /* the row export's, in both forms, into a sink */
};

/* The order of the third pass: a Fisher-Yates shuffle driven by a small
 * generator seeded from the input. */
void shuffle(size_t *order, size_t count, uint32_t seed)
{
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; ++i)
        order[i] = i;
    for (size_t i = count; i > 1; --i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const size_t j = state % i;
        const size_t kept = order[i - 1];
        order[i - 1] = order[j];
        order[j] = kept;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::start_engine();
    fuzz::set_tovik_preference("analyze_sequences", true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return -1;
    const uint8_t options = data[0];
    const uint8_t order_seed = data[1];
    fuzz::set_heuristic((options & heuristic_on) != 0);
    fuzz::set_tovik_preference("analysis_visible", (options & analysis_visible) != 0);
    fuzz::set_tovik_preference("show_values", (options & show_values) != 0);
    fuzz::set_rows((options & rows_kept) != 0);

    fuzz::Capture capture;
    fuzz::open_capture(capture, most_frames);
    for (size_t at = 2; at + 3 <= size;) {
        const fuzz::Carriage carriage = fuzz::carriage_from_byte(data[at]);
        size_t length = static_cast<size_t>(data[at + 1] << 8 | data[at + 2]);
        at += 3;
        if (length > size - at)
            length = size - at;
        if (!fuzz::add_datagram(capture, data + at, length, carriage))
            break;
        at += length;
    }

    const bool details_first = (options & details_on_first_pass) != 0;
    const bool taps_first = (options & taps_on_first_pass) != 0;
    for (size_t i = 0; i < capture.count; ++i)
        fuzz::dissect(capture, i, details_first ? fuzz::Tree::visible : fuzz::Tree::unseen, taps_first);
    for (size_t i = 0; i < capture.count; ++i)
        fuzz::dissect(capture, i, details_first ? fuzz::Tree::none : fuzz::Tree::visible, !taps_first);
    size_t order[most_frames];
    shuffle(order, capture.count, order_seed);
    for (size_t i = 0; i < capture.count; ++i)
        fuzz::dissect(capture, order[i], (order_seed >> (i % 8) & 1) != 0 ? fuzz::Tree::visible : fuzz::Tree::none,
                      false);
    fuzz::close_capture(capture);
    return 0;
}
