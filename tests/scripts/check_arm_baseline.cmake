# SPDX-License-Identifier: Apache-2.0

# cmake -DREADELF=<readelf> -DLIB=<shared object> -P check_arm_baseline.cmake
# Fails when the ARM build attributes of LIB ask for more than Debian's armhf
# baseline, ARMv7-A with VFPv3-D16 and no NEON: a Tag_Advanced_SIMD_arch
# entry, or a CPU or floating-point architecture above it. A device without
# NEON would stop on the first such instruction, which an emulator that
# accepts NEON does not show.
execute_process(COMMAND ${READELF} -A ${LIB} OUTPUT_VARIABLE attrs RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT attrs MATCHES "Tag_CPU_arch:")
    message(FATAL_ERROR "${READELF} -A ${LIB} gave no ARM build attributes")
endif()
set(found "")
if(attrs MATCHES "Tag_Advanced_SIMD_arch: ([^\n]*)")
    list(APPEND found "Tag_Advanced_SIMD_arch: ${CMAKE_MATCH_1}")
endif()
if(attrs MATCHES "Tag_CPU_arch: ([^\n]*)" AND NOT CMAKE_MATCH_1 MATCHES "^v[4-7]")
    list(APPEND found "Tag_CPU_arch: ${CMAKE_MATCH_1}")
endif()
if(attrs MATCHES "Tag_FP_arch: ([^\n]*)" AND NOT CMAKE_MATCH_1 MATCHES "^(VFPv[12]|VFPv3-D16)$")
    list(APPEND found "Tag_FP_arch: ${CMAKE_MATCH_1}")
endif()
if(found)
    list(JOIN found "; " found)
    message(FATAL_ERROR "${LIB} needs more than ARMv7-A with VFPv3-D16: ${found}")
endif()
message(STATUS "${LIB}: within ARMv7-A, VFPv3-D16, no NEON")
