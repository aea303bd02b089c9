/*
 * Shared utilities of the product family: ini-style key lookup and the
 * configuration file, plug-ins, shared libraries and temporary files.
 */
#ifndef ZQ_COMMON_UTILS_H
#define ZQ_COMMON_UTILS_H

#include <stdio.h>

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

/* Release of the installed plug-in: "[plugin]" "version" of this file. */
#define ZQ_PLUGIN_STATE_FILE "/var/lib/zq/zorap.state"

/* Plug-in types: the directory under the installation directory. */
#define PLUGIN_TYPE_PRINT 0 /* "%s/prnt/plugins/%s" */
#define PLUGIN_TYPE_SCAN 1  /* "%s/scan/plugins/%s" */
#define PLUGIN_TYPE_FAX 2   /* "%s/fax/plugins/%s" */

/*
 * Loads a shared library (RTLD_NOW | RTLD_GLOBAL); a bare file name is
 * searched along the library path. Returns the handle, or NULL (logged).
 * The caller gives the handle back with close_library.
 */
void *open_library(const char *name);

/* Address of symbol in the library, or NULL (logged). */
void *find_library_symbol(void *handle, const char *symbol);

/* Unloads the library: dlclose's result; -1 (logged) for a NULL handle. */
int close_library(void *pLibHandler);

/*
 * Compares the product's release ("[zorap]" "version" of zorap.conf) with
 * the installed plug-in's (the state file): 0 equal, 1 different, 2 one
 * of them cannot be read.
 */
int validate_plugin_version(void);

/*
 * Loads plug-in library name of the given type from the installation
 * directory, provided the plug-in's release is the product's. Returns
 * the handle, or NULL (logged).
 */
void *open_plugin_library(int type, const char *name);

/*
 * Creates a uniquely named file from the template, which is changed in
 * place: "_XXXXXX" is appended when it holds no "XXXXXX" (the buffer must
 * have room for 7 more characters), then mkstemp fills in the X's. A
 * template with a directory part needs that directory searchable by
 * others. Returns the descriptor and stores a "w+" stream on it in
 * *stream; 0 when the arguments or the directory check fail (*stream
 * untouched); -1 when no file can be made (*stream NULL).
 */
int make_temp_file(char *tmpl, FILE **stream);

#endif
