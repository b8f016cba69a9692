/* SPDX-License-Identifier: Apache-2.0 */

/* The stand-in store with a fault, for the command's tests: put first with
 * LD_LIBRARY_PATH, it hands every call on to the stand-in (loaded from the
 * build tree by its path), except that
 * - write call number $FAILING_STORE_WRITE of the process, counting from 1,
 *   changes nothing and fails with EIO;
 * - right after the process's third write, another writer's texts are
 *   written: $FAILING_STORE_OTHER is "ID=TEXT" items separated by ",". */
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

typedef int (*read_fn)(int, char *, int);
typedef int (*write_fn)(int, const char *, int);

static void *stand_in(const char *name)
{
    static void *lib;
    if (lib == NULL) {
        lib = dlopen(FAILING_STORE_STAND_IN, RTLD_NOW | RTLD_LOCAL);
    }
    return lib != NULL ? dlsym(lib, name) : NULL;
}

__attribute__((visibility("default"))) int get_config_data(int id, char *buf, int size)
{
    read_fn real = (read_fn)stand_in("get_config_data");
    return real != NULL ? real(id, buf, size) : -1;
}

/* Writes the items of $FAILING_STORE_OTHER. */
static void other_writer(write_fn real)
{
    const char *items = getenv("FAILING_STORE_OTHER");
    while (items != NULL && *items != '\0') {
        char *text = NULL;
        const long id = strtol(items, &text, 10);
        const size_t len = strcspn(text + 1, ",");
        (void)real((int)id, text + 1, (int)len);
        items = text + 1 + len;
        items += *items == ',' ? 1 : 0;
    }
}

__attribute__((visibility("default"))) int set_config_data_temp(int id, const char *text, int len)
{
    static long calls;
    const char *fail = getenv("FAILING_STORE_WRITE");
    write_fn real = (write_fn)stand_in("set_config_data_temp");
    int ret = -1;
    ++calls;
    if (fail != NULL && calls == strtol(fail, NULL, 10)) {
        errno = EIO;
        return -1;
    }
    if (real != NULL) {
        ret = real(id, text, len);
        if (calls == 3) {
            other_writer(real);
        }
    }
    return ret;
}
