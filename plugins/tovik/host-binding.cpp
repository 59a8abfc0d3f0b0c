/* host-binding.cpp
 * The TOVIK plugin's face to the host: the exported symbols, registration of
 * the protocol, its preferences, subtrees, tap and statistics, the
 * bindings to UDP (the ports listed in the port file, the port preference,
 * Decode As and the heuristic), the guard that keeps those ports' datagrams
 * from other dissectors' conversations, and when the port file's lines go out.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "tovik.h"

#include "decoders.h"
#include "field-table.h"
#include "port-file.h"
#include "row-export.h"
#include "sequence-analysis.h"
#include "statistics.h"

#include <epan/conversation.h>
#include <epan/ipproto.h>
#include <epan/prefs.h>
#include <epan/tap.h>
#if TOVIK_PLUGIN_DESCRIBES_ITSELF
#include <wsutil/plugins.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

/* Declared before their definitions so that they get C linkage and stay
 * visible: a namespace-scope const array would otherwise be internal. */
extern "C" {
WS_DLL_PUBLIC const char plugin_version[];
WS_DLL_PUBLIC const int plugin_want_major;
WS_DLL_PUBLIC const int plugin_want_minor;
WS_DLL_PUBLIC void plugin_register(void);
#if TOVIK_PLUGIN_DESCRIBES_ITSELF
WS_DLL_PUBLIC uint32_t plugin_describe(void);
#endif
}

const char plugin_version[] = "0.0.1";
const int plugin_want_major = WIRESHARK_VERSION_MAJOR;
const int plugin_want_minor = WIRESHARK_VERSION_MINOR;

int proto_tovik = -1;
int ett_tovik = -1;
int ett_tovik_record = -1;
int ett_tovik_values = -1;
int ett_tovik_analysis = -1;
int tovik_tap = -1;
ws::pref_bool tovik_trace_lines = true;
ws::pref_bool tovik_show_values = false;
ws::pref_bool tovik_analyze_sequences = true;
ws::pref_bool tovik_analysis_visible = false;

namespace {

/* Registered alongside ett_tovik for the subtrees that the format reserves;
 * the format's items use only ett_tovik, and the plugin's own subtrees
 * (typed values, analysis) have indices of their own. */
int ett_tovik_reserved[4] = { -1, -1, -1, -1 };

/* One handle for every port: the named one. Distinct handles of the same
 * protocol in one table make the host complain about duplicate names. */
dissector_handle_t tovik_handle;

/* The port file's ports, kept so that they can be bound again without
 * reading the file twice. */
GArray *file_ports;

ws::pref_bool port_lines = true;

/* sharkd's and rawshark's standard output is a protocol for the program that
 * drives them (JSON-RPC, records), so the plugin writes nothing there; their
 * trace_lines preference still exists but moves this variable instead. */
bool stdout_is_a_protocol;
ws::pref_bool ignored_trace_lines = true;

bool program_speaks_on_stdout()
{
    const char *program = g_get_prgname(); /* set by the host's ws_log_init() */
    return program != nullptr && (strcmp(program, "sharkd") == 0 || strcmp(program, "rawshark") == 0);
}

/* The host sets up a dissection (a file opened, a capture started) only
 * after it has applied the preference files, the profile and -o, so the
 * port file's lines wait for this; the apply routine would not do, since the
 * host calls it only for a module whose preferences changed. Every file,
 * rescan and profile switch sets up again; the report goes out once. */
void write_port_lines(void)
{
    write_port_file_report(port_lines && !stdout_is_a_protocol);
}

void bind_port(int port)
{
    /* Passed on as read, out-of-range values included. */
    dissector_add_uint("udp.port", static_cast<uint32_t>(port), tovik_handle);
}

void bind_file_port(int port)
{
    bind_port(port);
    g_array_append_val(file_ports, port);
}

/* UDP hands a datagram to the dissector of its conversation before it looks
 * at the ports, and some dissectors claim every later datagram of the address
 * and port that sent them one, to any destination: DOF (5567) a conversation
 * with any second address and port, TFTP (69) one with any second port. A
 * TOVIK sender that once sends to such a port would have its datagrams to the
 * TOVIK ports taken. The host prefers a conversation of the exact addresses
 * and ports to any wildcarded one, so the guard, in UDP's place in the IP
 * protocol table, gives each datagram that UDP's port rule hands to TOVIK an
 * exact conversation with TOVIK as its dissector before UDP dissects it. The
 * guard's protocol is a helper of UDP's (on and off with it) that adds no
 * layer: the layers stay ip:udp:tovik. */
dissector_handle_t udp_handle;
dissector_handle_t guard_handle;
dissector_table_t udp_ports; /* found once at hand-off: the guard sees every UDP datagram */

/* The port UDP's rule looks at first (the lower, when both are bound) decides. */
bool port_rule_picks_tovik(uint32_t source, uint32_t destination)
{
    const uint32_t low = source < destination ? source : destination;
    const uint32_t high = source < destination ? destination : source;
    dissector_handle_t first = low != 0 ? dissector_get_uint_handle(udp_ports, low) : nullptr;
    if (first != nullptr)
        return first == tovik_handle;
    return high != 0 && dissector_get_uint_handle(udp_ports, high) == tovik_handle;
}

void claim_conversation(packet_info *pinfo, uint32_t source, uint32_t destination)
{
    conversation_t *found = find_conversation(pinfo->num, &pinfo->src, &pinfo->dst, CONVERSATION_UDP, source,
                                              destination, 0);
    if (found != nullptr && conversation_get_dissector(found, pinfo->num) == tovik_handle)
        return;
    /* From this frame on, the exact conversation is found before the one found now. */
    conversation_t *exact = conversation_new(pinfo->num, &pinfo->src, &pinfo->dst, CONVERSATION_UDP, source,
                                             destination, 0);
    conversation_set_dissector(exact, tovik_handle);
}

int guard_udp(tvbuff_t *tvb, packet_info *pinfo, proto_tree *tree, void *data)
{
    /* The first pass makes the conversations; a datagram quoted in an ICMP error is no datagram of its flow. */
    if (!PINFO_FD_VISITED(pinfo) && !pinfo->flags.in_error_pkt && tvb_captured_length(tvb) >= 4) {
        const uint32_t source = ws::get_uint16(tvb, 0, ENC_BIG_ENDIAN);
        const uint32_t destination = ws::get_uint16(tvb, 2, ENC_BIG_ENDIAN);
        if (port_rule_picks_tovik(source, destination))
            claim_conversation(pinfo, source, destination);
    }
    return call_dissector_with_data(udp_handle, tvb, pinfo, tree, data);
}

/* When the port preference changes, the host unbinds the old range's ports,
 * port-file ports among them; those are bound again here. */
void apply_preferences(void)
{
    if (file_ports == nullptr)
        return;
    for (unsigned i = 0; i < file_ports->len; ++i) {
        const int port = g_array_index(file_ports, int, i);
        if (dissector_get_uint_handle(udp_ports, static_cast<uint32_t>(port)) != tovik_handle)
            bind_port(port);
    }
}

void proto_register_tovik(void)
{
    static int *ett[] = {
        &ett_tovik,
        &ett_tovik_reserved[0],
        &ett_tovik_reserved[1],
        &ett_tovik_reserved[2],
        &ett_tovik_reserved[3],
        &ett_tovik_record,
        &ett_tovik_values,
        &ett_tovik_analysis,
    };

    proto_tovik = proto_register_protocol("TOVIK", "TOVIK", "tovik");
    register_tovik_fields(proto_tovik);
    proto_register_subtree_array(ett, array_length(ett));
    tovik_handle = register_dissector("tovik", dissect_tovik, proto_tovik);
    const int proto_udp = proto_get_id_by_filter_name("udp");
    if (proto_udp >= 0)
        guard_handle = create_dissector_handle(
            guard_udp, proto_register_protocol_in_name_only("UDP, TOVIK ports before conversations", "UDP/TOVIK",
                                                            "udp.tovik", proto_udp, FT_PROTOCOL));
    tovik_tap = register_tap("tovik");

    stdout_is_a_protocol = program_speaks_on_stdout();
    if (stdout_is_a_protocol)
        tovik_trace_lines = false;
    module_t *module = prefs_register_protocol(proto_tovik, apply_preferences);
    prefs_register_bool_preference(module, "trace_lines", "Trace lines",
                                   "Write a line to standard output for each decoded extension "
                                   "(turn off for exports that must parse)",
                                   stdout_is_a_protocol ? &ignored_trace_lines : &tovik_trace_lines);
    prefs_register_bool_preference(module, "port_lines", "Port lines",
                                   "Write \"Port number = N\" to standard output for each port read from "
                                   "/root/ports, once, when the first capture is opened (and \"Skipping ...\" "
                                   "for a word that is not a number, which goes to standard error when this is "
                                   "off). For output that another program reads (-T json, ek, pdml or fields, "
                                   "-w -), turn it off with the trace lines: -o tovik.port_lines:FALSE "
                                   "-o tovik.trace_lines:FALSE. sharkd and rawshark never get either kind.",
                                   &port_lines);
    prefs_register_bool_preference(module, "show_values", "Show typed values in the packet details",
                                   "Show each extension's typed values in a subtree of its item, where they "
                                   "can be clicked (apply as column or filter); off, they are hidden items "
                                   "that exports find in the TOVIK layer",
                                   &tovik_show_values);
    prefs_register_bool_preference(module, "analyze_sequences", "Analyze sequences",
                                   "Find lost, duplicated and late datagrams of each flow, and the blocks of "
                                   "each Navrel message",
                                   &tovik_analyze_sequences);
    prefs_register_bool_preference(module, "analysis_visible", "Show the sequence analysis in the packet details",
                                   "Show the sequence analysis in a subtree of each extension item; off, its "
                                   "items are hidden, still found by filters, columns and exports",
                                   &tovik_analysis_visible);
    register_init_routine(write_port_lines);
    register_sequence_analysis();
}

void proto_reg_handoff_tovik(void)
{
    index_extension_fields(proto_tovik);
    index_row_fields();
    /* The plugin cannot work without its port file, and the format says so
     * on standard output and ends the program. This runs while the host
     * starts, before any file or tap, and a handoff returns nothing: the host
     * has no other way for it to end the program. */
    udp_ports = find_dissector_table("udp.port");
    file_ports = g_array_new(FALSE, FALSE, sizeof(int));
    if (!read_port_file(bind_file_port)) {
        FILE *out = stdout_is_a_protocol ? stderr : stdout;
        fputs("Can't open the ports file! \n", out);
        fputs("Make sure the file exists in the /root directory! \n", out);
        exit(1);
    }

    /* Offered in Decode As, and on the ports of the tovik.udp.port preference. */
    dissector_add_for_decode_as("udp.port", tovik_handle);
    dissector_add_uint_range_with_preference("udp.port", "", tovik_handle);
    heur_dissector_add("udp", dissect_tovik_heur, "TOVIK over UDP", "tovik_udp", proto_tovik,
                       HEURISTIC_DISABLE);
    udp_handle = find_dissector("udp");
    if (udp_handle != nullptr && guard_handle != nullptr && udp_ports != nullptr)
        dissector_add_uint("ip.proto", IP_PROTO_UDP, guard_handle);
    register_tovik_statistics();
    register_row_export();
}

} // namespace

void plugin_register(void)
{
    static proto_plugin plugin;

    plugin.register_protoinfo = proto_register_tovik;
    plugin.register_handoff = proto_reg_handoff_tovik;
    proto_register_plugin(&plugin);
}

#if TOVIK_PLUGIN_DESCRIBES_ITSELF
uint32_t plugin_describe(void)
{
    return WS_PLUGIN_DESC_DISSECTOR;
}
#endif
