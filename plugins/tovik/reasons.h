/* reasons.h
 * Why the system refused a file or a folder, in a user's words, for the
 * plugin's one-line messages.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef TOVIK_REASONS_H
#define TOVIK_REASONS_H

#include <glib.h>

#include <cerrno>

inline const char *failure_reason(int error)
{
    switch (error) {
    case EACCES:
    case EPERM: return "permission denied";
    case ENOENT: return "no such file or folder";
    case ENOTDIR: return "a part of the path is not a folder";
    case ENOSPC: return "the disk is full";
    case EDQUOT: return "the disk quota is used up";
    case EROFS: return "the file system is read-only";
    case EEXIST: return "a file of that name is in the way";
    case EISDIR: return "a folder of that name is in the way";
    case ENAMETOOLONG: return "the name is too long";
    case EIO: return "an input/output error";
    default: return g_strerror(error);
    }
}

#endif /* TOVIK_REASONS_H */
