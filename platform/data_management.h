/* SPDX-License-Identifier: Apache-2.0 */

/* data_management.h - the device configuration store (stand-in).
 *
 * The store is a directory with one file per entry, named by the entry id in
 * decimal. The directory is $DEVCRYPT_STORE_DIR when that is set and not
 * empty, otherwise ${XDG_STATE_HOME:-$HOME/.local/state}/devcrypt/store. The
 * first write creates it, and any missing parent, with mode 0700; a read
 * creates nothing, and a store not created yet reads as provisioned and
 * empty. Entry files have mode 0600 (they may hold private key material). A
 * directory that is not owned by the calling user, or that anyone else may
 * write, is not used: reads and writes fail; so do reads of such an entry
 * file, and of an entry that is not a regular file (a FIFO included: the
 * read does not wait for it). Neither is a directory path that meets, in any
 * component or in any link's target, a symbolic link of a user other than
 * the caller or root. The provisioned entries 419, 420 and 421 exist from
 * the start and read as the empty text until written. */
#ifndef DATA_MANAGEMENT_H
#define DATA_MANAGEMENT_H

#ifdef __cplusplus
extern "C" {
#endif

/* get_config_data: reads entry id into buf as a NUL-terminated text. 0 on
 * success. Fails (non-zero) when buf is null, size is 0 or negative, the
 * store cannot be read, the entry is neither written nor provisioned, or the
 * text and its NUL do not fit in size bytes; buf is then left untouched
 * (save for an entry file changed in place while it is read, which the
 * store never does: what reached buf is zeroed). It allocates nothing on the
 * heap, and leaves no other copy of the text behind. */
int get_config_data(int id, char *buf, int size);
/* set_config_data_temp: replaces entry id by the len bytes at text, at once
 * (a reader sees the old or the new text, never a mix). 0 on success;
 * non-zero when text is null, len is negative or the store cannot be
 * written, and the entry then keeps its old text (errno then says why, as
 * the system call that failed set it). Writes of one entry from
 * several processes take turns; a write that waits 5 s for its turn (another
 * writer was stopped inside its write) fails. Reads never wait. A writer that
 * dies leaves no copy of its text with a name where the file system has
 * unnamed files (O_TMPFILE), save in the moment between naming the text and
 * renaming it over the entry; whatever it left goes with the next write of
 * its entry. */
int set_config_data_temp(int id, const char *text, int len);

#ifdef __cplusplus
}
#endif

#endif /* DATA_MANAGEMENT_H */
