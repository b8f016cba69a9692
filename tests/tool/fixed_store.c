/* SPDX-License-Identifier: Apache-2.0 */

/* A device store for the command's tests, in place of the stand-in: put
 * first with LD_LIBRARY_PATH, it answers get_config_data with one fixed
 * 512-bit pair and keeps no files. set_config_data_temp changes nothing: it
 * appends the entry id to the file $FIXED_STORE_LOG and fails. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *entry_text(int id)
{
    switch (id) {
    case 419:
        return "010001";
    case 420:
        return "32EED869556C97B26FE2B956B8A6CBBBFE43E74E69DBC45B148DB80FE029A471"
               "D062E725E63954FD1721F4B1209D5B368BC9E6111D6AE6208FBF5B5A11FC67A1";
    case 421:
        return "BE4BF80140B2204C3C255233B8EB1785E7468EBCD6CD7DF27FB6651A9BDC660A"
               "F113BE36579C8553D09A30F36D1CD1DEB16AB710E37CD2735B2680904DAF68D5";
    default:
        return NULL;
    }
}

__attribute__((visibility("default"))) int get_config_data(int id, char *buf, int size)
{
    const char *text = entry_text(id);
    if (text == NULL || buf == NULL || size <= 0 || strlen(text) >= (size_t)size) {
        return -1;
    }
    memcpy(buf, text, strlen(text) + 1);
    return 0;
}

__attribute__((visibility("default"))) int set_config_data_temp(int id, const char *text, int len)
{
    const char *log = getenv("FIXED_STORE_LOG");
    FILE *f = log != NULL ? fopen(log, "a") : NULL;
    (void)text;
    (void)len;
    if (f != NULL) {
        fprintf(f, "%d\n", id);
        fclose(f);
    }
    return -1;
}
