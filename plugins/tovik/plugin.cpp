/* plugin.cpp
 * The TOVIK plugin's face to the host: the exported symbols, registration of
 * the protocol, its fields and subtrees, and the binding to the UDP ports
 * listed in /root/ports.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "tovik.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <ws_version.h>

/* Declared before their definitions so that they get C linkage and stay
 * visible: a namespace-scope const array would otherwise be internal. */
extern "C" {
WS_DLL_PUBLIC const char plugin_version[];
WS_DLL_PUBLIC const int plugin_want_major;
WS_DLL_PUBLIC const int plugin_want_minor;
WS_DLL_PUBLIC void plugin_register(void);
}

const char plugin_version[] = "0.0.1";
const int plugin_want_major = WIRESHARK_VERSION_MAJOR;
const int plugin_want_minor = WIRESHARK_VERSION_MINOR;

int proto_tovik = -1;
int hf_tovik_data = -1;
int hf_tovik_magic = -1;
int hf_tovik_checksum = -1;
int hf_tovik_txtime = -1;
int hf_tovik_len = -1;
int hf_tovik_type = -1;
int hf_tovik_text = -1;
gint ett_tovik = -1;

namespace {

/* Registered alongside ett_tovik for the subtrees that the format reserves;
 * the dissector itself uses only ett_tovik. */
gint ett_tovik_reserved[4] = { -1, -1, -1, -1 };

/* One handle for every port: the named one. Distinct handles of the same
 * protocol in one table make the host complain about duplicate names. */
dissector_handle_t tovik_handle;

constexpr const char ports_path[] = "/root/ports";

void proto_register_tovik(void)
{
    static hf_register_info hf[] = {
        { &hf_tovik_data,
          { "Data", "tovik.data", FT_NONE, BASE_NONE, nullptr, 0x0,
            "TOVIK PDU", HFILL } },
        { &hf_tovik_magic,
          { "Magic Number", "tovik.header", FT_BYTES, BASE_NONE, nullptr, 0x0,
            "TOVIK Header", HFILL } },
        { &hf_tovik_checksum,
          { "Checksum", "tovik.header", FT_UINT64, BASE_DEC, nullptr, 0x0,
            "TOVIK Header", HFILL } },
        { &hf_tovik_txtime,
          { "System Tx Time", "tovik.header", FT_UINT64, BASE_DEC, nullptr, 0x0,
            "TOVIK Header", HFILL } },
        { &hf_tovik_len,
          { "Package Length2", "tovik.len", FT_UINT32, BASE_DEC, nullptr, 0x0,
            "Package Length3", HFILL } },
        { &hf_tovik_type,
          { "Type", "tovik.type", FT_UINT8, BASE_DEC, VALS(packet_type_names), 0x0,
            "Package Type", HFILL } },
        { &hf_tovik_text,
          { "Text", "tovik.text", FT_STRING, BASE_NONE, nullptr, 0x0,
            "Text", HFILL } },
    };

    static gint *ett[] = {
        &ett_tovik,
        &ett_tovik_reserved[0],
        &ett_tovik_reserved[1],
        &ett_tovik_reserved[2],
        &ett_tovik_reserved[3],
    };

    proto_tovik = proto_register_protocol("TOVIK", "TOVIK", "tovik");
    proto_register_field_array(proto_tovik, hf, array_length(hf));
    proto_register_subtree_array(ett, array_length(ett));
    tovik_handle = register_dissector("tovik", dissect_tovik, proto_tovik);
}

/* A whitespace-separated word of the port file; long words keep their head. */
struct PortToken {
    char text[24];
    size_t length; /* the whole word's, may exceed what text holds */
};

bool read_token(FILE *file, PortToken &token)
{
    int c;
    do {
        c = getc(file);
    } while (c != EOF && isspace(c));
    if (c == EOF)
        return false;

    token.length = 0;
    for (; c != EOF && !isspace(c); c = getc(file)) {
        if (token.length < sizeof token.text - 1)
            token.text[token.length] = isprint(c) ? static_cast<char>(c) : '?';
        ++token.length;
    }
    const size_t kept = token.length < sizeof token.text - 1 ? token.length : sizeof token.text - 1;
    token.text[kept] = '\0';
    return true;
}

/* An optionally signed decimal integer that fits an int, as "%d" reads it. */
bool parse_port(const PortToken &token, int &port)
{
    if (token.length >= sizeof token.text)
        return false;
    const char *digits = token.text;
    if (*digits == '+' || *digits == '-')
        ++digits;
    if (*digits == '\0')
        return false;
    for (const char *p = digits; *p != '\0'; ++p) {
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
    }
    errno = 0;
    const long value = strtol(token.text, nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    port = static_cast<int>(value);
    return true;
}

void proto_reg_handoff_tovik(void)
{
    FILE *ports = fopen(ports_path, "r");
    if (ports == nullptr) {
        fputs("Can't open the ports file! \n", stdout);
        fputs("Make sure the file exists in the /root directory! \n", stdout);
        exit(1);
    }

    /* Offered in Decode As whatever the file lists. */
    dissector_add_for_decode_as("udp.port", tovik_handle);

    PortToken token;
    while (read_token(ports, token)) {
        int port;
        if (!parse_port(token, port)) {
            printf("Skipping \"%s%s\" in %s: not a port number\n", token.text,
                   token.length >= sizeof token.text ? "..." : "", ports_path);
            continue;
        }
        printf("Port number = %d\n", port);
        /* Passed on as read, out-of-range values included. */
        dissector_add_uint("udp.port", static_cast<guint32>(port), tovik_handle);
    }
    fclose(ports);
}

} // namespace

void plugin_register(void)
{
    static proto_plugin plugin;

    plugin.register_protoinfo = proto_register_tovik;
    plugin.register_handoff = proto_reg_handoff_tovik;
    proto_register_plugin(&plugin);
}
