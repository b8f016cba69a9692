/* SPDX-License-Identifier: Apache-2.0 */

/* Preloaded into the devcrypt command by its tests: when the process ends
 * (after the command's own destructors), it counts the copies of a text,
 * read at load from the file $DEVCRYPT_SCAN_FILE, left in the stack below
 * the arguments and environment, as a core taken then would show them, and
 * prints "stack copies: N" on standard error. It is linked to bind its
 * symbols at load and compares byte by byte, so that it leaves no copy of
 * its own. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char needle[128];
static size_t needle_len;
static const char *strings_start; /* argv[0]: the arguments, then the environment */
static char maps[1 << 16];

__attribute__((constructor)) static void load(int argc, char **argv, char **envp)
{
    (void)argc;
    (void)envp;
    const char *file = getenv("DEVCRYPT_SCAN_FILE");
    if (file == NULL || argv == NULL || argv[0] == NULL) {
        return;
    }
    strings_start = argv[0];
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const ssize_t n = read(fd, needle, sizeof needle - 1);
    close(fd);
    needle_len = n > 0 ? (size_t)n : 0;
    while (needle_len > 0 && (needle[needle_len - 1] == '\n' || needle[needle_len - 1] == ' ')) {
        --needle_len;
    }
}

__attribute__((destructor)) static void scan(void)
{
    if (needle_len == 0) {
        return;
    }
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    size_t used = 0;
    ssize_t n;
    while (used < sizeof maps - 1 && (n = read(fd, maps + used, sizeof maps - 1 - used)) > 0) {
        used += (size_t)n;
    }
    close(fd);
    maps[used] = '\0';
    const char *line = strstr(maps, "[stack]");
    if (line == NULL) {
        return;
    }
    while (line > maps && line[-1] != '\n') {
        --line;
    }
    char *end = NULL;
    const unsigned long lo = strtoul(line, &end, 16);
    const unsigned long hi = strtoul(end + 1, NULL, 16);
    const unsigned long top = (unsigned long)strings_start < hi ? (unsigned long)strings_start : hi;
    long copies = 0;
    for (const volatile char *p = (const char *)lo; (unsigned long)p + needle_len <= top; ++p) {
        size_t i = 0;
        while (i < needle_len && p[i] == needle[i]) {
            ++i;
        }
        copies += i == needle_len;
    }
    char msg[64];
    const int len = snprintf(msg, sizeof msg, "stack copies: %ld\n", copies);
    if (len > 0) {
        (void)!write(STDERR_FILENO, msg, (size_t)len);
    }
}
