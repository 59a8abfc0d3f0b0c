/* afl-cmplog-exec.cpp
 * Linked into AFL++'s fast binaries only. To start the CMPLOG binary given
 * with -c, Debian's afl-fuzz 4.04c executes the fast binary with the CMPLOG
 * binary's path as argv[0] (it sets argv[0] but executes the main target's
 * path), so the comparisons would never be logged. The fast binary then
 * executes what argv[0] names, before anything else runs: AFL++'s fork
 * server starts later, from the driver's main, in the binary meant. An
 * afl-fuzz that executes the CMPLOG binary itself never gets here.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr char cmplog_suffix[] = "_cmplog";

bool names_cmplog_binary(const char *path)
{
    const size_t length = strlen(path);
    const size_t suffix_length = sizeof cmplog_suffix - 1;
    return length >= suffix_length && strcmp(path + length - suffix_length, cmplog_suffix) == 0;
}

/* glibc passes a constructor the program's arguments. */
__attribute__((constructor)) void run_cmplog_binary_when_meant(int, char **argv)
{
    if (argv == nullptr || argv[0] == nullptr || !names_cmplog_binary(argv[0]))
        return;
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length < 0)
        return;
    self[length] = '\0';
    if (names_cmplog_binary(self))
        return;
    execv(argv[0], argv);
    perror("tovik-fuzz: executing the CMPLOG binary");
    _exit(1);
}

} // namespace
