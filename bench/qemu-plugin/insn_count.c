/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * A TCG plugin for qemu-user that counts the guest instructions a program
 * executes, for the device benchmark (bench/count/count.py runs the armhf
 * cases under qemu-arm with it). Every translated block adds its number of
 * instructions to one counter each time it runs; the total goes to the file
 * named by out=FILE (or to qemu's log) when the program exits.
 *
 *   qemu-arm -cpu cortex-a7 -plugin ./libinsn_count.so,out=count.txt prog args
 *
 * qemu installs no header for its plugin interface here, so the few
 * declarations used are written below from qemu's documented plugin
 * interface, version 1 (qemu 7.x). The plugin refuses to run under any
 * other interface version, since the layouts below are those of version 1.
 */
#include <inttypes.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

/* The interface version these declarations follow. */
enum { WRITTEN_FOR_VERSION = 1 };

typedef uint64_t qemu_plugin_id_t;

typedef struct {
    const char *target_name;
    struct {
        int min;
        int cur;
    } version;
    bool system_emulation;
    /* A union of system-emulation fields follows; not read here. */
} qemu_info_t;

struct qemu_plugin_tb;

enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op,
                                              void *ptr, uint64_t imm);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);
void qemu_plugin_outs(const char *string);

/* qemu reads this to decide whether it can load the plugin at all. */
EXPORT int qemu_plugin_version = WRITTEN_FOR_VERSION;

static uint64_t executed;
static char out_path[4096];

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed,
                                             qemu_plugin_tb_n_insns(tb));
}

static void report_at_exit(qemu_plugin_id_t id, void *userdata)
{
    (void)id;
    (void)userdata;
    char line[64];
    snprintf(line, sizeof line, "insns %" PRIu64 "\n", executed);
    if (out_path[0] == '\0') {
        qemu_plugin_outs(line);
        return;
    }
    FILE *f = fopen(out_path, "w");
    if (f == NULL || fputs(line, f) == EOF || fclose(f) != 0) {
        fprintf(stderr, "insn_count: cannot write %s\n", out_path);
    }
}

EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv)
{
    if (info->version.cur != WRITTEN_FOR_VERSION || info->version.min > WRITTEN_FOR_VERSION) {
        fprintf(stderr,
                "insn_count: written for qemu plugin interface version %d, this qemu reports "
                "%d (oldest supported %d); refusing to count\n",
                WRITTEN_FOR_VERSION, info->version.cur, info->version.min);
        return -1;
    }
    if (info->system_emulation) {
        fprintf(stderr, "insn_count: counts user-mode programs only\n");
        return -1;
    }
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "out=", 4) == 0 && strlen(argv[i] + 4) < sizeof out_path) {
            strcpy(out_path, argv[i] + 4);
        } else {
            fprintf(stderr, "insn_count: unknown argument %s (takes out=FILE)\n", argv[i]);
            return -1;
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, report_at_exit, NULL);
    return 0;
}
