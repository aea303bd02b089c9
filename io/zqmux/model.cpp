/*
 * Models database reader.
 *
 * A models file is line-oriented text: "[name]" starts a model's
 * section, "%include file" loads a file of labels (shared attribute
 * blocks, each "[label]" and its lines), and inside the section being
 * loaded "%label%" puts a label's body in place. While the section is
 * looked for, lines are read in pieces of at most 254 characters, each
 * judged by its first characters; the section and label bodies are read
 * a character at a time into fixed buffers. Every file is outside
 * input: every copy is bounded by its buffer, and what does not fit is
 * dropped or refused with a message.
 *
 * State: model_home_dir (kept once found, re-read while empty) and the
 * label list of the file being searched, which never outlives the
 * search of one file.
 */
#define ZQ_LOG_SOURCE "io/zqmux/model"

#include "model.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zq_log.h"
#include "zqmux_internal.h"

namespace {

constexpr int PIECE_SIZE = 255;         // fgets buffer: 254 characters
constexpr size_t NAME_CHARS = 127;      // counted of a header or reference
constexpr int INCLUDE_PATH_SIZE = 128;  // 127 characters
constexpr int LABEL_BODY_SIZE = 4096;   // 4095 characters
constexpr int KEY_VALUE_CHARS = 256;    // each held in 257 bytes
constexpr size_t CONF_SECTION_CHARS = 32;
constexpr int HOME_DIR_SIZE = 256;
constexpr int MODELS_PATH_SIZE = 256;
constexpr int MODEL_NAME_SIZE = 256;
constexpr int SECTION_TEXT_SIZE = 4096;

struct model_label {
	char *name;
	char *include_file;
	int size;
	char *data;
	model_label *next;
	model_label *prev;
};

// Circular list around a static sentinel; new labels go to the front.
model_label label_list = {nullptr, nullptr, 0, nullptr, &label_list, &label_list};

char model_home_dir[HOME_DIR_SIZE];

struct file_closer {
	void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

/*
 * Characters that a piece's line end accounts for at its end: 1 when
 * the piece ends with a line end or was cut at the piece size, 0 when
 * it is a last line that the file ends without a line end (there is no
 * line end to drop then, so no character of the text is dropped for it).
 */
size_t line_end_chars(const char *piece, size_t len)
{
	if (len > 0 && piece[len - 1] == '\n')
		return 1;
	return len >= (size_t)PIECE_SIZE - 1 ? 1 : 0;
}

// Name of a "[" line: the first 127 characters after "[" less the "]"
// and the line end. name holds NAME_CHARS + 1 bytes.
void header_name(const char *piece, char *name)
{
	size_t len = strlen(piece);
	size_t n = strnlen(piece + 1, NAME_CHARS);
	size_t drop = 1 + (n == len - 1 ? line_end_chars(piece, len) : 1);
	n = n >= drop ? n - drop : 0;
	memcpy(name, piece + 1, n);
	name[n] = 0;
}

model_label *find_label(const char *name)
{
	for (model_label *l = label_list.next; l != &label_list; l = l->next)
		if (strcasecmp(l->name, name) == 0)
			return l;
	return nullptr;
}

bool include_loaded(const char *path)
{
	for (model_label *l = label_list.next; l != &label_list; l = l->next)
		if (strcmp(l->include_file, path) == 0)
			return true;
	return false;
}

void free_label(model_label *l)
{
	if (!l)
		return;
	free(l->include_file);
	free(l->name);
	free(l->data);
	free(l);
}

/*
 * Reads body lines a character at a time, up to the end of the file or
 * a line that begins with "[" (left unread for the caller). Lines that
 * begin with a blank or "#" and empty lines are skipped; line(c) gets
 * the first character of every other line, reads the rest of it and
 * returns the character that ended it (line end or EOF).
 */
template <class Line>
void read_body_lines(FILE *f, Line line)
{
	int c = getc(f);
	if (c == '[')
		ungetc(c, f);
	while (c != EOF && c != '[') {
		if (c == ' ' || c == '#') {
			while (c != '\n' && c != EOF)
				c = getc(f);
		} else if (c != '\n') {
			c = line(c);
		}
		if (c == EOF)
			break;
		c = getc(f);
		if (c == '[')
			ungetc(c, f);
	}
}

// Passes a line that begins with c, and a closing line feed, to store.
template <class Store>
int copy_line(FILE *f, int c, Store store)
{
	while (c != '\n' && c != EOF) {
		store(c);
		c = getc(f);
	}
	store('\n');
	return c;
}

// Loads the labels of the file that a "%include" piece names, relative
// to the directory of the models file at path.
void load_include(const char *path, const char *piece)
{
	size_t len = strlen(piece);
	const char *file_name = "";
	size_t name_len = 0;
	if (len > 9) { // the ninth character (normally a blank) is skipped
		file_name = piece + 9;
		name_len = len - 9 - line_end_chars(piece, len);
	}
	const char *slash = strrchr(path, '/');
	int dir_len = slash ? (int)(slash - path + 1) : 0;
	char include_path[INCLUDE_PATH_SIZE];
	snprintf(include_path, sizeof(include_path), "%.*s%.*s", dir_len, path,
		 (int)name_len, file_name);

	if (include_loaded(include_path)) {
		ZQ_LOG(LOG_ERR, "error duplicate include file %s\n", include_path);
		return;
	}
	file_ptr f(fopen(include_path, "r"));
	if (!f) {
		ZQ_LOG(LOG_ERR, "open %s failed: %m\n", include_path);
		return;
	}
	char line[PIECE_SIZE];
	char name[NAME_CHARS + 1];
	while (fgets(line, sizeof(line), f.get())) {
		if (line[0] != '[')
			continue;
		header_name(line, name);
		model_read_label(f.get(), include_path, name);
	}
}

// Reads the model's section, from just after its header, into out.
void load_section(FILE *f, char *out, int size, int *len)
{
	int pos = 0;
	auto store = [&](int ch) {
		if (pos < size - 1)
			out[pos++] = (char)ch;
	};

	read_body_lines(f, [&](int c) {
		if (c != '%')
			return copy_line(f, c, store);
		// a label reference: "%", the name and one closing character
		char name[NAME_CHARS + 1];
		size_t n = 0;
		while ((c = getc(f)) != '\n' && c != EOF)
			if (n < NAME_CHARS)
				name[n++] = (char)c;
		if (n > 0)
			n--;
		name[n] = 0;
		model_label *l = find_label(name);
		int room = size - pos;
		if (!l) {
			ZQ_LOG(LOG_ERR, "error undefined label %s\n", name);
		} else if (l->size < room) {
			memcpy(out + pos, l->data, (size_t)l->size);
			pos += l->size;
		} else {
			ZQ_LOG(LOG_ERR, "error label %s size=%d buf=%d\n", name, l->size, room);
		}
		return c;
	});
	if (size > 0)
		out[pos] = 0;
	*len = pos;
}

// The installation directory from the "[dirs]" "home" of zorap.conf.
void read_home_dir()
{
	const char *etc = getenv("ETC");
	if (!etc) {
		errno = ENOENT;
		ZQ_LOG(LOG_ERR, "unable to open %s: %m\n", "$ETC\\zorap.conf");
		return;
	}
	std::string path = std::string(etc) + "\\zorap.conf";
	file_ptr f(fopen(path.c_str(), "r"));
	if (!f) {
		ZQ_LOG(LOG_ERR, "unable to open %s: %m\n", path.c_str());
		return;
	}

	char section[CONF_SECTION_CHARS + 1] = "";
	char piece[PIECE_SIZE];
	char key[KEY_VALUE_CHARS + 1];
	char value[KEY_VALUE_CHARS + 1];
	while (fgets(piece, sizeof(piece), f.get())) {
		if (piece[0] == '[') {
			size_t n = strnlen(piece, CONF_SECTION_CHARS);
			memcpy(section, piece, n);
			section[n] = 0;
			continue;
		}
		model_split_key_value(piece, (int)strlen(piece), key, value, nullptr);
		if (strncasecmp(section, "[dirs]", 6) == 0 && strcasecmp(key, "home") == 0) {
			copy_text_field(model_home_dir, sizeof(model_home_dir), value);
			break;
		}
	}
}

// Drops trailing blanks, but never the first character.
void trim_blanks(char *s, int &n)
{
	while (n > 1 && s[n - 1] == ' ')
		n--;
	s[n] = 0;
}

int32_t decimal_value(const char *s)
{
	long v = strtol(s, nullptr, 10);
	if (v > INT32_MAX)
		return INT32_MAX;
	if (v < INT32_MIN)
		return INT32_MIN;
	return (int32_t)v;
}

struct attribute_key {
	const char *key;
	int32_t model_attributes::*field;
};

constexpr attribute_key attribute_keys[] = {
	{"io-mode", &model_attributes::io_mode},
	{"io-mfp-mode", &model_attributes::io_mfp_mode},
	{"scan-type", &model_attributes::scan_type},
	{"scan-src", &model_attributes::scan_src},
	{"status-type", &model_attributes::status_type},
	{"support-type", &model_attributes::support_type},
	{"plugin", &model_attributes::plugin},
};

} // namespace

int model_lookup_attributes(const char *uri, model_attributes *attributes)
{
	model_parse_attributes(nullptr, 0, attributes);
	char section[SECTION_TEXT_SIZE];
	int len = 0;
	if (model_load_section(uri, section, sizeof(section), &len) != 0)
		return ZQMUX_ERR_MODEL_DATA;
	model_parse_attributes(section, len, attributes);
	return ZQMUX_OK;
}

int model_load_section(const char *uri, char *out, int size, int *len)
{
	if (size > 0)
		memset(out, 0, (size_t)size);
	model_free_labels();
	if (!model_home_dir[0])
		read_home_dir();

	char model[MODEL_NAME_SIZE];
	model_from_uri(uri, model, sizeof(model));

	static constexpr const char *files[] = {
		"%s/data/models/models.dat",
		"%s/data/models/unreleased/unreleased.dat",
	};
	for (const char *format : files) {
		char path[MODELS_PATH_SIZE];
		snprintf(path, sizeof(path), format, model_home_dir);
		int found = model_scan_file(path, model, out, size, len);
		model_free_labels();
		if (found)
			return 0;
		ZQ_LOG(LOG_ERR, "no %s attributes found in %s\n", model, path);
	}
	return ZQMUX_ERR_MODEL_DATA;
}

int model_scan_file(const char *path, const char *model, char *out, int size,
		    int *len)
{
	file_ptr f(fopen(path, "r"));
	if (!f)
		return 0;

	char piece[PIECE_SIZE];
	char name[NAME_CHARS + 1];
	while (fgets(piece, sizeof(piece), f.get())) {
		if (piece[0] == '[') {
			header_name(piece, name);
			if (strcasecmp(name, model) == 0) {
				load_section(f.get(), out, size, len);
				return 1;
			}
		} else if (strncmp(piece, "%include", 8) == 0) {
			load_include(path, piece);
		}
	}
	return 0;
}

int model_read_label(FILE *file, const char *include_file, const char *name)
{
	if (find_label(name)) {
		ZQ_LOG(LOG_ERR, "error duplicate label %s\n", name);
		return 1;
	}

	auto *l = (model_label *)calloc(1, sizeof(model_label));
	if (l) {
		l->include_file = strdup(include_file);
		l->name = strdup(name);
	}
	if (!l || !l->include_file || !l->name) {
		ZQ_LOG(LOG_ERR, "unable to creat label record: %m\n");
		free_label(l);
		return 1;
	}

	char body[LABEL_BODY_SIZE];
	int n = 0;
	auto store = [&](int ch) {
		if (n < LABEL_BODY_SIZE - 1)
			body[n++] = (char)ch;
	};
	read_body_lines(file, [&](int c) { return copy_line(file, c, store); });
	body[n] = 0;

	l->data = (char *)malloc((size_t)n + 1);
	if (!l->data) {
		ZQ_LOG(LOG_ERR, "unable to creat label record: %m\n");
		free_label(l);
		return 1;
	}
	memcpy(l->data, body, (size_t)n + 1);
	l->size = n;

	l->prev = &label_list;
	l->next = label_list.next;
	label_list.next->prev = l;
	label_list.next = l;
	return 0;
}

int model_free_labels()
{
	model_label *l = label_list.next;
	while (l != &label_list) {
		model_label *next = l->next;
		free_label(l);
		l = next;
	}
	label_list.next = label_list.prev = &label_list;
	return 0;
}

int model_parse_attributes(const char *text, int length,
			   model_attributes *attributes)
{
	attributes->io_mode = 1;
	attributes->io_mfp_mode = 3;
	attributes->scan_type = 0;
	attributes->status_type = 2;
	attributes->support_type = 0;
	if (!text || length <= 0)
		return 0;

	char key[KEY_VALUE_CHARS + 1];
	char value[KEY_VALUE_CHARS + 1];
	int consumed = 0;
	while (consumed < length) {
		// Consumes at least one character while any remain.
		consumed += model_split_key_value(text + consumed, length - consumed,
						  key, value, nullptr);
		for (const auto &k : attribute_keys)
			if (strcasecmp(key, k.key) == 0) {
				attributes->*k.field = decimal_value(value);
				break;
			}
	}
	return 0;
}

int model_split_key_value(const char *text, int length, char *key, char *value,
			  const char **tail)
{
	int pos = 0, k = 0, v = 0;
	key[0] = 0;
	value[0] = 0;
	if (!text || length <= 0) {
		if (tail)
			*tail = text;
		return 0;
	}

	if (text[0] == '#') { // one comment line
		pos = 1;
		while (pos < length && text[pos] != '\n')
			pos++;
		if (pos < length)
			pos++;
	}

	// A line end does not end a key: a line without "=" runs on.
	while (pos < length && text[pos] != '=' && k < KEY_VALUE_CHARS)
		key[k++] = text[pos++];
	trim_blanks(key, k);
	if (pos < length && text[pos] == '=') {
		pos++;
		while (pos < length && text[pos] == ' ')
			pos++;
	}

	while (pos < length && text[pos] != '\n' && v < KEY_VALUE_CHARS)
		value[v++] = text[pos++];
	trim_blanks(value, v);
	if (pos < length && text[pos] == '\n')
		pos++;

	if (tail)
		*tail = text + pos;
	return pos;
}
