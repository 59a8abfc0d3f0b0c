/* engine.cpp
 * Starts the host's dissection engine the way its own fuzz harness does
 * (fuzz/fuzzshark.c in Wireshark's source), with the differences a plugin
 * needs: the plugin is registered before the engine starts, exactly as the
 * host's plugin loader registers it; frames are real Ethernet/IP/UDP frames,
 * so the datagram reaches the plugin through UDP's port table or its
 * heuristics; and a capture is dissected in passes, as tshark and the window
 * do.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "engine.h"

#include "port-file.h"
#include "row-export.h"

#include <epan/column-info.h>
#include <epan/column.h>
#include <epan/disabled_protos.h>
#include <epan/dfilter/dfilter.h>
#include <epan/prefs.h>
#include <epan/print.h>
#include <epan/print_stream.h>
#include <epan/stat_tap_ui.h>
#include <epan/stats_tree_priv.h>
#include <epan/tap.h>
#include <epan/timestamp.h>
#include <wiretap/wtap.h>
#include <wsutil/filesystem.h>
#include <wsutil/privileges.h>
#include <wsutil/report_message.h>
#include <wsutil/wslog.h>

#include <glib.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

extern "C" void plugin_register(void);

/* The port file the plugin reads in this build (see port-file.h): made in a
 * temporary folder before the engine starts, removed once it has been read. */
char tovik_ports_path[PATH_MAX];

/* Opaque to the host; its session asks it for frame times. */
struct packet_provider_data {
    fuzz::Capture *capture;
};

namespace fuzz {

namespace {

/* Some typed fields wanted and the lines not, as fuzz/fuzz.py's filter run. */
constexpr const char unseen_filter[] = "tovik.flow.name || tovik.gps.time || tovik.ext.body";

/* The row export in both forms, as tovik-load starts it. */
constexpr const char rows_command[] = "tovik,rows,%s,format=both";

/* Dissectors of the host turned off, as the host's own fuzzshark turns some
 * off, because of a fault of theirs that would end every run. QUIC: on the
 * second pass over some coalesced packets 4.0.17 fails its assertion
 * "quic_packet" (packet-quic.c:4253; one 88-byte datagram to a port nobody
 * bound is enough, in tshark -2 too), which its heuristic takes from UDP. */
constexpr const char *disabled_host_dissectors[] = { "quic" };

column_info columns;
dfilter_t *filter;
FILE *discard;
print_stream_t *print_stream;
stats_tree *statistics;
GSList *table_uis;
int ethernet_encapsulation;
unsigned long long datagrams_made;
unsigned long long dissections_run;

/* For fuzz/fuzz-inprocess, which sums what every process of a run did. */
void append_counts(void)
{
    const int fd = open(g_getenv("TOVIK_FUZZ_COUNTS"), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0)
        return;
    char line[64];
    const int length = snprintf(line, sizeof line, "%llu %llu\n", datagrams_made, dissections_run);
    if (write(fd, line, static_cast<size_t>(length)) != length)
        perror("tovik-fuzz: counts");
    close(fd);
}

void report_failure(const char *format, va_list ap)
{
    fputs("tovik-fuzz: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
}

void report_open_failure(const char *name, int err, gboolean)
{
    fprintf(stderr, "tovik-fuzz: cannot open %s: %s\n", name, g_strerror(err));
}

void report_read_failure(const char *name, int err)
{
    fprintf(stderr, "tovik-fuzz: cannot read %s: %s\n", name, g_strerror(err));
}

void report_write_failure(const char *name, int err)
{
    fprintf(stderr, "tovik-fuzz: cannot write %s: %s\n", name, g_strerror(err));
}

/* Capture files are never opened here. */
void report_capture_file_failure(const char *, int, gchar *) {}
void report_capture_dump_failure(const char *, int, gchar *, int) {}
void report_capture_write_failure(const char *, const char *, int, gchar *, guint32, int) {}

void make_port_file(char *folder, size_t room)
{
    const char *tmp = g_getenv("TMPDIR");
    snprintf(folder, room, "%s/tovik-fuzz.XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    if (mkdtemp(folder) == nullptr) {
        perror("tovik-fuzz: mkdtemp");
        exit(1);
    }
    snprintf(tovik_ports_path, sizeof tovik_ports_path, "%s/ports", folder);
    FILE *ports = fopen(tovik_ports_path, "w");
    if (ports == nullptr || fprintf(ports, "%u\n%u\n", bound_port, second_bound_port) < 0 ||
        fclose(ports) != 0) {
        perror("tovik-fuzz: writing the port file");
        exit(1);
    }
}

bool write_file(const char *path, const char *text)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    const ssize_t length = static_cast<ssize_t>(strlen(text));
    const bool written = write(fd, text, static_cast<size_t>(length)) == length;
    return close(fd) == 0 && written;
}

/* The host reads its name-resolution files (manuf, services, wka,
 * enterprises.tsv: about 9 MB) again for every capture it opens, which
 * takes it some 80 ms and 11 MB that it does not give back. A target that
 * opens a capture for each input would spend all its time there, so in a
 * mount namespace of its own those files are empty. Nothing TOVIK shows
 * depends on names. */
void hide_name_files(void)
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNS | (uid != 0 ? CLONE_NEWUSER : 0)) != 0) {
        perror("tovik-fuzz: no mount namespace, so each capture costs the host its name files again");
        return;
    }
    if (uid != 0) {
        char map[64];
        write_file("/proc/self/setgroups", "deny");
        snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
        write_file("/proc/self/uid_map", map);
        snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
        write_file("/proc/self/gid_map", map);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        perror("tovik-fuzz: mount namespace");
        return;
    }
    static const char *const names[] = { "manuf", "services", "wka", "enterprises.tsv" };
    for (const char *name : names) {
        char *path = g_build_filename(get_datafile_dir(), name, nullptr);
        if (access(path, F_OK) == 0 && mount("/dev/null", path, nullptr, MS_BIND, nullptr) != 0)
            fprintf(stderr, "tovik-fuzz: cannot hide %s: %s\n", path, g_strerror(errno));
        g_free(path);
    }
}

gboolean add_table_listener(const void *, void *value, void *)
{
    auto *ui = static_cast<stat_tap_table_ui *>(value);
    if (strcmp(ui->tap_name, "tovik") != 0)
        return FALSE;
    /* What tshark's -z NAME does for a statistics table. */
    ui->stat_tap_init_cb(ui);
    auto *data = g_new0(stat_data_t, 1);
    data->stat_tap_data = ui;
    GString *error = register_tap_listener(ui->tap_name, data, nullptr, 0, nullptr, ui->packet_func,
                                           nullptr, nullptr);
    if (error != nullptr) {
        fprintf(stderr, "tovik-fuzz: cannot tap %s: %s\n", ui->cli_string, error->str);
        exit(1);
    }
    table_uis = g_slist_prepend(table_uis, ui);
    return FALSE;
}

/* What tshark's -z tovik,tree and -z for each of the plugin's tables do. */
void listen_to_statistics(void)
{
    stats_tree_cfg *config = stats_tree_get_cfg_by_abbr("tovik");
    if (config != nullptr) {
        statistics = stats_tree_new(config, nullptr, nullptr);
        GString *error = register_tap_listener(config->tapname, statistics, nullptr, config->flags,
                                               stats_tree_reset, stats_tree_packet, nullptr, nullptr);
        if (error != nullptr) {
            fprintf(stderr, "tovik-fuzz: cannot tap the statistics tree: %s\n", error->str);
            exit(1);
        }
    }
    stat_tap_iterate_tables(add_table_listener, nullptr);
}

void read_statistics_node(const stat_node *node)
{
    for (; node != nullptr; node = node->next) {
        fputs(node->name, discard);
        read_statistics_node(node->children);
    }
}

/* Every text cell, as printing the tables reads them. */
void read_tables(void)
{
    if (statistics != nullptr)
        read_statistics_node(statistics->root.children);
    for (GSList *entry = table_uis; entry != nullptr; entry = entry->next) {
        auto *ui = static_cast<stat_tap_table_ui *>(entry->data);
        for (unsigned t = 0; ui->tables != nullptr && t < ui->tables->len; ++t) {
            stat_tap_table *table = g_array_index(ui->tables, stat_tap_table *, t);
            for (unsigned row = 0; row < table->num_elements; ++row) {
                for (unsigned column = 0; column < table->num_fields; ++column) {
                    const stat_tap_table_item_type *cell = stat_tap_get_field_data(table, row, column);
                    if (cell->type == TABLE_ITEM_STRING && cell->value.string_value != nullptr)
                        fputs(cell->value.string_value, discard);
                }
            }
        }
    }
}

void reset_statistics(void)
{
    if (statistics != nullptr)
        stats_tree_reset(statistics);
    for (GSList *entry = table_uis; entry != nullptr; entry = entry->next)
        reset_stat_table(static_cast<stat_tap_table_ui *>(entry->data));
}

/* The row export writes each table into a file of its folder, which would
 * grow with every input; its descriptors are pointed at /dev/null instead,
 * and the folder removed, so what runs per packet is the export's own code
 * (rows made, escaped, buffered and written) but nothing is kept. */
void start_row_export(const char *folder)
{
    char rows[PATH_MAX];
    snprintf(rows, sizeof rows, "%s/rows", folder);
    char command[PATH_MAX + 64];
    snprintf(command, sizeof command, rows_command, rows);
    /* The export is tshark's alone, as the window redraws its statistics. */
    char *program = g_strdup(g_get_prgname());
    g_set_prgname("tshark");
    if (!process_stat_cmd_arg(command)) {
        fprintf(stderr, "tovik-fuzz: -z %s: no such statistic\n", command);
        exit(1);
    }
    start_requested_stats();
    g_set_prgname(program);
    g_free(program);
    tovik_rows_wanted = false;

    const int sink = open("/dev/null", O_WRONLY);
    DIR *descriptors = opendir("/proc/self/fd");
    if (sink < 0 || descriptors == nullptr) {
        perror("tovik-fuzz: the row export's sink");
        exit(1);
    }
    const size_t prefix = strlen(rows);
    unsigned redirected = 0;
    for (struct dirent *entry; (entry = readdir(descriptors)) != nullptr;) {
        char link[PATH_MAX + 32];
        char target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
        const ssize_t length = readlink(link, target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        if (strncmp(target, rows, prefix) == 0 && target[prefix] == '/') {
            if (dup2(sink, atoi(entry->d_name)) < 0) {
                perror("tovik-fuzz: the row export's sink");
                exit(1);
            }
            unlink(target);
            ++redirected;
        }
    }
    closedir(descriptors);
    close(sink);
    if (redirected == 0 || rmdir(rows) != 0) {
        fprintf(stderr, "tovik-fuzz: the row export opened no files in %s\n", rows);
        exit(1);
    }
}

const nstime_t *frame_time(struct packet_provider_data *provider, guint32 number)
{
    const Capture *capture = provider->capture;
    if (number > 0 && number + 1 == capture->first_number)
        return &capture->time_before_first;
    if (number < capture->first_number || number - capture->first_number >= capture->count)
        return nullptr;
    return &capture->frames[number - capture->first_number].time;
}

/* ------------------------------------------------------------ frames */

void put16(uint8_t *out, unsigned value)
{
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

uint16_t internet_checksum(uint32_t sum, const uint8_t *data, size_t length)
{
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2 != 0)
        sum += static_cast<uint32_t>(data[length - 1] << 8);
    while (sum >> 16 != 0)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

struct Endpoint {
    uint8_t address; /* the last byte of 10.0.0.x or fd00::x */
    uint16_t port;
};

constexpr Endpoint senders[4] = { { 1, 40000 }, { 1, 40001 }, { 2, 40000 }, { 2, 40001 } };
constexpr Endpoint receivers[3] = { { 100, bound_port }, { 100, second_bound_port }, { 100, unbound_port } };
constexpr uint8_t router_address = 254;

constexpr size_t ethernet_length = 14;
constexpr size_t ipv4_length = 20;
constexpr size_t ipv6_length = 40;
constexpr size_t udp_length = 8;
constexpr size_t icmp_length = 8;
constexpr size_t largest_headers = ethernet_length + 2 * ipv6_length + icmp_length + udp_length;

void put_address(uint8_t *out, bool ipv6, uint8_t last)
{
    if (ipv6) {
        memset(out, 0, 16);
        out[0] = 0xfd;
        out[15] = last;
    } else {
        out[0] = 10;
        out[1] = 0;
        out[2] = 0;
        out[3] = last;
    }
}

/* An IP header at out for a packet whose payload says it is payload_length
 * long; the addresses' last bytes from and to. */
size_t put_ip_header(uint8_t *out, bool ipv6, uint8_t protocol, uint8_t from, uint8_t to, size_t payload_length)
{
    if (ipv6) {
        memset(out, 0, ipv6_length);
        out[0] = 0x60;
        put16(out + 4, static_cast<unsigned>(payload_length));
        out[6] = protocol;
        out[7] = 64;
        put_address(out + 8, true, from);
        put_address(out + 24, true, to);
        return ipv6_length;
    }
    memset(out, 0, ipv4_length);
    out[0] = 0x45;
    put16(out + 2, static_cast<unsigned>(ipv4_length + payload_length));
    out[8] = 64;
    out[9] = protocol;
    put_address(out + 12, false, from);
    put_address(out + 16, false, to);
    put16(out + 10, internet_checksum(0, out, ipv4_length));
    return ipv4_length;
}

/* The ICMP or ICMPv6 checksum over what was built, pseudo-header included for v6. */
void put_icmp_checksum(uint8_t *icmp, size_t length, bool ipv6, const uint8_t *ip_header)
{
    uint32_t sum = 0;
    if (ipv6) {
        for (size_t i = 8; i < 40; i += 2)
            sum += static_cast<uint32_t>(ip_header[i] << 8 | ip_header[i + 1]);
        sum += static_cast<uint32_t>(length);
        sum += 58;
    }
    put16(icmp + 2, internet_checksum(sum, icmp, length));
}

} // namespace

Carriage carriage_from_byte(uint8_t byte)
{
    return Carriage{ static_cast<unsigned>(byte & 3u),        static_cast<unsigned>(byte >> 2 & 3u),
                     (byte & 0x10) != 0,                       (byte & 0x20) != 0,
                     (byte & 0x40) != 0,                       (byte & 0x80) != 0,
                     false };
}

void set_tovik_preference(const char *name, bool value, bool applied)
{
    module_t *module = prefs_find_module("tovik");
    if (module == nullptr || prefs_find_preference(module, name) == nullptr)
        return;
    char setting[128];
    snprintf(setting, sizeof setting, "tovik.%s:%s", name, value ? "TRUE" : "FALSE");
    char *error = nullptr;
    if (prefs_set_pref(setting, &error) != PREFS_SET_OK) {
        fprintf(stderr, "tovik-fuzz: cannot set %s: %s\n", setting, error != nullptr ? error : "");
        exit(1);
    }
    g_free(error);
    if (applied)
        prefs_apply(module);
}

void set_heuristic(bool enabled)
{
    if (!proto_enable_heuristic_by_name("tovik_udp", enabled)) {
        fputs("tovik-fuzz: the plugin registered no heuristic tovik_udp\n", stderr);
        exit(1);
    }
}

void set_rows(bool enabled)
{
    tovik_rows_wanted = enabled;
}

void start_engine(void)
{
    static const report_message_routines routines = {
        report_failure,           report_failure,           report_open_failure,
        report_read_failure,      report_write_failure,     report_capture_file_failure,
        report_capture_dump_failure, report_capture_file_failure, report_capture_write_failure,
        report_capture_file_failure,
    };

    /* Packet memory as plain mallocs that AddressSanitizer watches; the
     * host's checks abort, as in its own fuzzing. */
    g_setenv("WIRESHARK_DEBUG_WMEM_OVERRIDE", "simple", TRUE);
    g_setenv("G_SLICE", "always-malloc", TRUE);
    g_setenv("WIRESHARK_ABORT_ON_DISSECTOR_BUG", "1", TRUE);
    g_setenv("WIRESHARK_ABORT_ON_TOO_MANY_ITEMS", "1", TRUE);
    g_setenv("TZ", "UTC", FALSE);

    char folder[PATH_MAX];
    make_port_file(folder, sizeof folder);
    /* No personal settings: a folder that does not exist. */
    char config[PATH_MAX + 8];
    snprintf(config, sizeof config, "%s/config", folder);
    g_setenv("WIRESHARK_CONFIG_DIR", config, TRUE);

    ws_log_init("tovik-fuzz", report_failure);
    init_process_policies();
    char *error = configuration_init("tovik-fuzz", nullptr);
    if (error != nullptr) {
        fprintf(stderr, "tovik-fuzz: %s\n", error);
        g_free(error);
    }
    hide_name_files();
    init_report_message("tovik-fuzz", &routines);
    timestamp_set_type(TS_RELATIVE);
    timestamp_set_precision(TS_PREC_AUTO);
    timestamp_set_seconds_type(TS_SECONDS_DEFAULT);

    /* The trace lines and the port file's lines go to standard output;
     * libFuzzer reports on standard error. */
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        perror("tovik-fuzz: /dev/null");
        exit(1);
    }
    discard = fopen("/dev/null", "w");
    /* TOVIK_FUZZ_PRINT=1 shows what the details passes print, as tshark -V would. */
    print_stream = print_stream_text_stdio_new(g_getenv("TOVIK_FUZZ_PRINT") != nullptr ? stderr : discard);
    if (g_getenv("TOVIK_FUZZ_COUNTS") != nullptr)
        atexit(append_counts);

    wtap_init(FALSE);
    /* What the host's plugin loader does with a module it opened. The
     * engine loads no plugin of its own, so an installed tovik.so cannot
     * register the protocol twice. */
    plugin_register();
    if (!epan_init(nullptr, nullptr, FALSE)) {
        fputs("tovik-fuzz: the dissection engine did not start\n", stderr);
        exit(2);
    }
    e_prefs *preferences = epan_load_settings();
    unlink(tovik_ports_path);
    for (const char *name : disabled_host_dissectors)
        proto_disable_proto_by_name(name);

    build_column_format_array(&columns, preferences->num_cols, TRUE);
    ethernet_encapsulation = WTAP_ENCAP_ETHERNET;
    if (!dfilter_compile(unseen_filter, &filter, &error)) {
        fprintf(stderr, "tovik-fuzz: filter %s: %s\n", unseen_filter, error);
        exit(1);
    }
    listen_to_statistics();
    start_row_export(folder);
    rmdir(folder);

    /* From here on any warning of the host is a find. */
    ws_log_set_fatal(LOG_LEVEL_WARNING);
}

/* ------------------------------------------------------------ captures */

void open_capture(Capture &capture, size_t room)
{
    static const packet_provider_funcs provider_funcs = { frame_time, nullptr, nullptr, nullptr };
    static packet_provider_data provider;

    capture.frames = static_cast<Frame *>(calloc(room, sizeof(Frame)));
    capture.count = 0;
    capture.room = room;
    capture.first_number = 1;
    nstime_set_zero(&capture.elapsed);
    capture.reference = nullptr;
    capture.previous = nullptr;
    capture.cumulative_bytes = 0;
    provider.capture = &capture;
    capture.session = epan_new(&provider, &provider_funcs);
    capture.visible = epan_dissect_new(capture.session, TRUE, TRUE);
    capture.unseen = epan_dissect_new(capture.session, TRUE, FALSE);
    capture.none = epan_dissect_new(capture.session, FALSE, FALSE);
    reset_statistics();
}

bool add_datagram(Capture &capture, const uint8_t *payload, size_t length, const Carriage &carriage)
{
    if (capture.count == capture.room)
        return false;
    /* what the headers claim but the capture lacks */
    const size_t missing = carriage.cut_short ? 32 : 0;
    const bool ipv6 = carriage.ipv6;

    Endpoint from = senders[carriage.sender];
    if (carriage.from_port_zero)
        from.port = 0;
    Endpoint to = carriage.receiver < 3 ? receivers[carriage.receiver] : receivers[0];
    if (carriage.receiver == 3) {
        const Endpoint swap = from;
        from = to;
        to = swap;
    }

    Frame &frame = capture.frames[capture.count];
    frame.bytes = static_cast<uint8_t *>(malloc(largest_headers + length));
    uint8_t *out = frame.bytes;
    memcpy(out, "\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01", 12);
    put16(out + 12, ipv6 ? 0x86DD : 0x0800);
    out += ethernet_length;

    const size_t ip_length = ipv6 ? ipv6_length : ipv4_length;
    const size_t datagram_length = udp_length + length + missing;
    uint8_t *icmp = nullptr;
    uint8_t *outer_ip = out;
    if (carriage.in_icmp_error) {
        /* A router tells the sender that the datagram could not be delivered. */
        out += put_ip_header(out, ipv6, ipv6 ? 58 : 1, router_address, from.address,
                             icmp_length + ip_length + datagram_length);
        icmp = out;
        memset(icmp, 0, icmp_length);
        icmp[0] = ipv6 ? 1 : 3; /* destination unreachable */
        icmp[1] = ipv6 ? 4 : 3; /* port unreachable */
        out += icmp_length;
    }
    out += put_ip_header(out, ipv6, 17, from.address, to.address, datagram_length);
    put16(out, from.port);
    put16(out + 2, to.port);
    put16(out + 4, static_cast<unsigned>(datagram_length));
    put16(out + 6, 0);
    out += udp_length;
    if (length > 0)
        memcpy(out, payload, length);
    out += length;
    if (icmp != nullptr)
        put_icmp_checksum(icmp, static_cast<size_t>(out - icmp), ipv6, outer_ip);

    frame.captured = static_cast<uint32_t>(out - frame.bytes);
    frame.reported = static_cast<uint32_t>(frame.captured + missing);
    /* Exactly the captured length, so that AddressSanitizer sees any read past it. */
    frame.bytes = static_cast<uint8_t *>(realloc(frame.bytes, frame.captured));

    const Frame *before = capture.count > 0 ? &capture.frames[capture.count - 1] : nullptr;
    frame.time.secs = before != nullptr ? before->time.secs : 1766390400;
    frame.time.nsecs = before != nullptr ? before->time.nsecs : 0;
    if (before != nullptr) {
        if (carriage.close_in_time) {
            frame.time.nsecs += 1000000;
            if (frame.time.nsecs >= 1000000000) {
                frame.time.nsecs -= 1000000000;
                ++frame.time.secs;
            }
        } else {
            ++frame.time.secs;
        }
    }
    ++capture.count;
    ++datagrams_made;
    return true;
}

void dissect(Capture &capture, size_t index, Tree tree, bool with_taps)
{
    Frame &frame = capture.frames[index];
    wtap_rec record;
    memset(&record, 0, sizeof record);
    record.rec_type = REC_TYPE_PACKET;
    record.presence_flags = WTAP_HAS_TS | WTAP_HAS_CAP_LEN;
    record.ts = frame.time;
    record.rec_header.packet_header.caplen = frame.captured;
    record.rec_header.packet_header.len = frame.reported;
    record.rec_header.packet_header.pkt_encap = ethernet_encapsulation;

    const bool first_time = frame.data.num == 0;
    if (first_time) {
        frame_data_init(&frame.data, capture.first_number + static_cast<guint32>(index), &record, 0, capture.cumulative_bytes);
        frame_data_set_before_dissect(&frame.data, &capture.elapsed, &capture.reference, capture.previous);
    }

    epan_dissect_t *edt = tree == Tree::visible ? capture.visible : tree == Tree::unseen ? capture.unseen : capture.none;
    if (tree == Tree::unseen)
        epan_dissect_prime_with_dfilter(edt, filter);
    tvbuff_t *tvb = tvb_new_real_data(frame.bytes, frame.captured, static_cast<gint>(frame.reported));
    if (with_taps)
        epan_dissect_run_with_taps(edt, WTAP_FILE_TYPE_SUBTYPE_UNKNOWN, &record, tvb, &frame.data, &columns);
    else
        epan_dissect_run(edt, WTAP_FILE_TYPE_SUBTYPE_UNKNOWN, &record, tvb, &frame.data, &columns);
    epan_dissect_fill_in_columns(edt, FALSE, TRUE);
    if (tree == Tree::visible)
        proto_tree_print(print_dissections_expanded, TRUE, edt, nullptr, print_stream);
    else if (tree == Tree::unseen)
        dfilter_apply_edt(filter, edt);

    if (first_time) {
        frame_data_set_after_dissect(&frame.data, &capture.cumulative_bytes);
        capture.previous = &frame.data;
    }
    epan_dissect_reset(edt);
    ++dissections_run;
}

void clear_frames(Capture &capture)
{
    for (size_t i = 0; i < capture.count; ++i) {
        if (capture.frames[i].data.num != 0)
            frame_data_destroy(&capture.frames[i].data);
        free(capture.frames[i].bytes);
    }
    if (capture.count > 0)
        capture.time_before_first = capture.frames[capture.count - 1].time;
    memset(capture.frames, 0, capture.room * sizeof(Frame));
    capture.first_number += static_cast<uint32_t>(capture.count);
    capture.count = 0;
    nstime_set_zero(&capture.elapsed);
    capture.reference = nullptr;
    capture.previous = nullptr;
    capture.cumulative_bytes = 0;
}

void close_capture(Capture &capture)
{
    read_tables();
    epan_dissect_free(capture.visible);
    epan_dissect_free(capture.unseen);
    epan_dissect_free(capture.none);
    clear_frames(capture);
    free(capture.frames);
    epan_free(capture.session);
    capture.session = nullptr;
}

} // namespace fuzz
