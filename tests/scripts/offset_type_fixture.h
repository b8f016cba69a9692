/* SPDX-License-Identifier: Apache-2.0 */

/* A header whose interface depends on _FILE_OFFSET_BITS, which
 * check_header_types.cmake must refuse. */
#include <sys/types.h>
int fixture_seek(int fd, off_t where);
