/* SPDX-License-Identifier: Apache-2.0 */
/* Built with NEON enabled: the armhf baseline check must refuse it. */
#include <arm_neon.h>

uint8x16_t devcrypt_neon_fixture(uint8x16_t a, uint8x16_t b)
{
    return veorq_u8(a, b);
}
