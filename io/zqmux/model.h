/*
 * The models database reader: per-model attributes from "models.dat",
 * then "unreleased.dat", under the installation directory named by
 * zorap.conf. Not installed.
 *
 * Lookups share static state (the installation directory, kept once
 * found, and the label list of the file being searched), so they run
 * one at a time; nothing here takes a lock.
 */
#ifndef ZQMUX_MODEL_H
#define ZQMUX_MODEL_H

#include <stdint.h>
#include <stdio.h>

constexpr int PLUGIN_REQUIRED = 1;
constexpr int PLUGIN_OPTIONAL = 2;

/* A model's attributes; see model_parse_attributes for the defaults. */
struct model_attributes {
	int32_t io_mode;      // "io-mode", default 1
	int32_t io_mfp_mode;  // "io-mfp-mode", default 3
	int32_t scan_type;    // "scan-type", default 0
	int32_t status_type;  // "status-type", default 2
	int32_t support_type; // "support-type", default 0; 2: supported
	int32_t plugin;       // "plugin": PLUGIN_REQUIRED or _OPTIONAL; no default
	int32_t scan_src;     // "scan-src"; no default
};

/* The defaults, then the attributes of the URI's model. ZQMUX_OK, or
 * ZQMUX_ERR_MODEL_DATA when the model is in neither file. */
int model_lookup_attributes(const char *uri, model_attributes *attributes);

/* Clears out (size bytes) and writes the model's section, labels
 * expanded, NUL-terminated; *len gets its length. 0 or
 * ZQMUX_ERR_MODEL_DATA. */
int model_load_section(const char *uri, char *out, int size, int *len);

/* 1 when the file at path holds a section named model (case ignored),
 * with its text in out and its length in *len; else 0. */
int model_scan_file(const char *path, const char *model, char *out, int size,
		    int *len);

/* Reads the body of label name from file, positioned after its header
 * line, into a new record at the front of the label list. 0, or 1 when
 * the label was not added. */
int model_read_label(FILE *file, const char *include_file, const char *name);

/* Releases every label; the list is empty afterwards. Returns 0. */
int model_free_labels();

/* Sets the defaults, then applies the key=value lines of the first
 * length characters of text. Returns 0. */
int model_parse_attributes(const char *text, int length,
			   model_attributes *attributes);

/* Splits the next key=value line of the first length characters of text
 * into key and value (257 bytes each). Returns the characters consumed;
 * *tail (when given) points just after them. */
int model_split_key_value(const char *text, int length, char *key, char *value,
			  const char **tail);

#endif
