// SPDX-License-Identifier: Apache-2.0

// A path walked one component at a time from directory descriptors, each
// component opened with O_PATH | O_NOFOLLOW and every symbolic link met
// followed by the walk itself, under a rule of whose links may be followed.
// What the walk ends at is a descriptor, so that what was judged is what is
// then used: files are made, opened, renamed and removed relative to it,
// never by the path again. Compiled into the configuration-store stand-in
// and into the devcrypt command; it takes nothing from the heap.
#ifndef DEVCRYPT_PATH_WALK_H
#define DEVCRYPT_PATH_WALK_H

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <climits>
#include <string_view>

namespace pathwalk {

// Paths are built in fixed buffers on the stack, so that a walk (and a read
// of the store) takes nothing from the heap.
using PathText = std::array<char, PATH_MAX>;

// Appends text to the NUL-terminated path; false when it does not fit.
bool append(PathText &path, std::string_view text);

// Whose symbolic links the walk follows.
enum class LinkRule {
    // Links of the caller or of root only.
    caller_or_root,
    // As the kernel's fs.protected_symlinks=1, whatever the machine's
    // setting: in a sticky world-writable directory, only links of the
    // caller or of the directory's owner; elsewhere any link.
    protected_symlinks,
};

struct Options {
    LinkRule rule = LinkRule::caller_or_root;
    // Missing directories are made on the way (mode dir_mode), instead of
    // ending the walk.
    bool make_dirs = false;
    mode_t dir_mode = 0700;
    // The last component is an entry of its directory, found (links
    // followed) but not walked into: it may be missing, or any kind of file.
    bool last_is_entry = false;
};

enum class Walked {
    ok,
    missing,      // a directory on the way does not exist (errno ENOENT)
    refused_link, // a link the rule does not follow
    failed,       // errno says why (ELOOP past 40 links, ENOTDIR, ...)
};

// Where a walk ended.
struct Place {
    // An O_PATH descriptor of the directory reached, or of the directory
    // that holds the entry; the caller closes it.
    int dir = -1;
    // With last_is_entry: the entry's name in dir ("" when the path names a
    // directory, as "x/" or "."), whether it exists, and what it is then.
    char name[NAME_MAX + 1] = {};
    bool exists = false;
    struct stat st {};
};

// Walks path (relative to the working directory, or absolute). The root's
// components are opened by their absolute names rather than from a
// descriptor of "/": an emulator that puts a prefix before absolute paths
// (qemu-arm -L) then sees them as it sees every other path.
Walked walk(const char *path, const Options &options, Place &place);

} // namespace pathwalk

#endif // DEVCRYPT_PATH_WALK_H
