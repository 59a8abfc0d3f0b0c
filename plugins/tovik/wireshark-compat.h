/* wireshark-compat.h
 * The one place that maps the names the supported Wireshark releases (4.0,
 * 4.4, 4.6) give the same operation; the rest of the plugin uses the names
 * on the left.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_WIRESHARK_COMPAT_H
#define TOVIK_WIRESHARK_COMPAT_H

#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <epan/packet.h>
#include <wsutil/to_str.h>
#include <ws_version.h>

#define TOVIK_WIRESHARK_AT_LEAST(major, minor)                                      \
    (WIRESHARK_VERSION_MAJOR > (major) ||                                           \
     (WIRESHARK_VERSION_MAJOR == (major) && WIRESHARK_VERSION_MINOR >= (minor)))

/* 4.2 asks a plugin what it registers; earlier releases look for nothing. */
#define TOVIK_PLUGIN_DESCRIBES_ITSELF TOVIK_WIRESHARK_AT_LEAST(4, 2)

namespace ws {

#if TOVIK_WIRESHARK_AT_LEAST(4, 2)
using heuristic_result = bool;
using pref_bool = bool;

inline uint8_t get_uint8(tvbuff_t *tvb, int offset) { return tvb_get_uint8(tvb, offset); }
inline uint16_t get_uint16(tvbuff_t *tvb, int offset, unsigned encoding) { return tvb_get_uint16(tvb, offset, encoding); }
inline int32_t get_int32(tvbuff_t *tvb, int offset, unsigned encoding) { return tvb_get_int32(tvb, offset, encoding); }
inline uint32_t get_uint32(tvbuff_t *tvb, int offset, unsigned encoding) { return tvb_get_uint32(tvb, offset, encoding); }
inline int64_t get_int64(tvbuff_t *tvb, int offset, unsigned encoding) { return tvb_get_int64(tvb, offset, encoding); }
#else
using heuristic_result = gboolean;
using pref_bool = gboolean;

inline uint8_t get_uint8(tvbuff_t *tvb, int offset) { return tvb_get_guint8(tvb, offset); }
inline uint16_t get_uint16(tvbuff_t *tvb, int offset, unsigned encoding) { return tvb_get_guint16(tvb, offset, encoding); }
inline int32_t get_int32(tvbuff_t *tvb, int offset, unsigned encoding) { return tvb_get_gint32(tvb, offset, encoding); }
inline uint32_t get_uint32(tvbuff_t *tvb, int offset, unsigned encoding) { return tvb_get_guint32(tvb, offset, encoding); }
inline int64_t get_int64(tvbuff_t *tvb, int offset, unsigned encoding) { return tvb_get_gint64(tvb, offset, encoding); }
#endif

/* The status a program of the host ends with when it cannot write its
 * output: from 4.6 on each failure has a status of its own. */
#if TOVIK_WIRESHARK_AT_LEAST(4, 6)
#include <ws_exit_codes.h>
constexpr int write_failed_status = WS_EXIT_WRITE_ERROR;
#else
constexpr int write_failed_status = 2;
#endif

/* tshark stops reading a capture at the next frame once SIGTERM, SIGINT or
 * SIGHUP has set its stop flag, the one way it offers to end a read; a tap
 * listener's TAP_PACKET_FAILED only stops the calls to that listener. It then
 * ends with 2 before 4.6, which is also its status for output it cannot write,
 * and with 0 from 4.6 on (measured on 4.0.17, 4.4.19 and 4.6.9). */
#if TOVIK_WIRESHARK_AT_LEAST(4, 6)
constexpr int interrupted_read_status = 0;
#else
constexpr int interrupted_read_status = 2;
#endif

/* 4.6 asks a -z statistic's start whether it started, and on a no ends with
 * its status for a wrong option (1). Before 4.6 the start cannot say no: the
 * host's own statistics end tshark there with exit(1), before any read. */
#if TOVIK_WIRESHARK_AT_LEAST(4, 6)
using stat_started = bool;
inline bool stat_start_done() { return true; }
inline bool stat_start_refused() { return false; }
#else
using stat_started = void;
inline void stat_start_done() {}
[[noreturn]] inline void stat_start_refused() { exit(1); }
#endif

#if TOVIK_WIRESHARK_AT_LEAST(4, 2)
inline bool exports_can_write_time(int64_t) { return true; }
#else
/* 4.0 writes an absolute time into -T ek through a buffer that holds a year
 * of at most four digits, and beyond that puts stray memory into the output;
 * a time it cannot convert at all it writes as "Not representable". */
inline bool exports_can_write_time(int64_t seconds)
{
    constexpr int64_t year_0 = -62167219200;     /* 0000-01-01 00:00:00 UTC */
    constexpr int64_t year_10000 = 253402300800; /* 10000-01-01 00:00:00 UTC */
    if (seconds >= year_0 && seconds < year_10000)
        return true;
    const time_t instant = static_cast<time_t>(seconds);
    struct tm utc;
    if (static_cast<int64_t>(instant) != seconds || gmtime_r(&instant, &utc) == nullptr)
        return true;
    return false;
}
#endif

} // namespace ws

#endif /* TOVIK_WIRESHARK_COMPAT_H */

