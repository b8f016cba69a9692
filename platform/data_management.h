/* data_management.h - the device configuration store (stand-in). */
#ifndef DATA_MANAGEMENT_H
#define DATA_MANAGEMENT_H

#ifdef __cplusplus
extern "C" {
#endif

/* get_config_data: reads entry id into buf (NUL-terminated, at most size
 * bytes). 0 on success, any other value on failure. */
int get_config_data(int id, char *buf, int size);
/* set_config_data_temp: replaces entry id by the len bytes of text. 0 on
 * success, any other value on failure. */
int set_config_data_temp(int id, const char *text, int len);

#ifdef __cplusplus
}
#endif

#endif /* DATA_MANAGEMENT_H */
