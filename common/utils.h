/*
 * Shared utilities of the product family: ini-style key lookup and the
 * configuration file, plug-ins, shared libraries and temporary files.
 */
#ifndef ZQ_COMMON_UTILS_H
#define ZQ_COMMON_UTILS_H

/* Results of the lookups. */
#define UTILS_LOOKUP_OK 0
#define UTILS_LOOKUP_FAILED 4

/*
 * Value of key in section ("[name]", brackets included) of the ini-style
 * file at path. Returns 0 and fills value (NUL-padded, cut to size - 1),
 * or 4 when the file cannot be opened or holds no match; value is then
 * untouched.
 */
int lookup_ini_value(const char *path, const char *section, const char *key,
		     char *value, int size);

/* The same lookup in $ETC\zorap.conf. */
int lookup_conf_value(const char *section, const char *key, char *value,
		      int size);

/* Path of the configuration file: the value of ETC, one backslash and
 * "zorap.conf"; empty when ETC is not set. */
#define ZQ_CONF_FILE_NAME "zorap.conf"

#endif
