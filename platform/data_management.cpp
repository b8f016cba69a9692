// Placeholder; the file-backed store replaces it.
#include "data_management.h"

extern "C" __attribute__((visibility("default"))) int get_config_data(int, char *, int) { return -1; }
extern "C" __attribute__((visibility("default"))) int set_config_data_temp(int, const char *, int) { return -1; }
