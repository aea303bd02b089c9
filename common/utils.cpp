/*
 * Ini-style key lookup and configuration lookup.
 *
 * The reader is deliberately simple and line-oriented: lines are read in
 * pieces of at most 254 characters and each piece is judged on its own,
 * so the models database's includes and labels are lines that never match.
 * Nothing is kept between calls; every lookup opens, reads and closes.
 */
#define ZQ_LOG_SOURCE "common/utils"

#include "utils.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zq_log.h"

namespace {

constexpr int LINE_PIECE_SIZE = 255;  // fgets buffer: 254 characters
constexpr int SECTION_SIZE = 32;      // 31 characters

struct file_closer {
	void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Drops trailing blanks, but never the first character.
void trim_trailing_spaces(char *s, size_t &len)
{
	while (len > 1 && s[len - 1] == ' ')
		len--;
	s[len] = 0;
}

void set_section(const char *piece, char *section)
{
	const char *close = (const char *)memchr(piece, ']', strnlen(piece, SECTION_SIZE - 1));
	size_t n = close ? (size_t)(close - piece) + 1 : strnlen(piece, SECTION_SIZE - 1);
	memcpy(section, piece, n);
	section[n] = 0;
}

// Splits one key line piece into key and value (both at most 254
// characters, so the piece-sized buffers cannot overflow).
void split_key_line(const char *piece, char *key, char *value)
{
	const char *p = piece;
	if (*p == '#') {
		const char *nl = strchr(p, '\n');
		p = nl ? nl + 1 : p + strlen(p);
	}

	size_t end = strcspn(p, "=");
	size_t klen = end;
	memcpy(key, p, klen);
	trim_trailing_spaces(key, klen);

	value[0] = 0;
	if (p[end] != '=')
		return;
	p += end + 1;
	while (*p == ' ')
		p++;
	size_t vlen = strcspn(p, "\n");
	memcpy(value, p, vlen);
	trim_trailing_spaces(value, vlen);
}

} // namespace

int lookup_ini_value(const char *path, const char *section, const char *key,
		     char *value, int size)
{
	file_ptr fp(fopen(path, "r"));
	if (!fp) {
		ZQ_LOG(LOG_ERR, "unable to open %s: %m\n", path);
		return UTILS_LOOKUP_FAILED;
	}

	char current[SECTION_SIZE] = "";
	char piece[LINE_PIECE_SIZE];
	char k[LINE_PIECE_SIZE];
	char v[LINE_PIECE_SIZE];

	while (fgets(piece, sizeof(piece), fp.get())) {
		if (piece[0] == '[') {
			set_section(piece, current);
			continue;
		}
		split_key_line(piece, k, v);
		if (strcasecmp(current, section) == 0 && strcasecmp(k, key) == 0) {
			if (size > 0) {
				size_t n = strnlen(v, (size_t)size - 1);
				memset(value, 0, (size_t)size);
				memcpy(value, v, n);
			}
			return UTILS_LOOKUP_OK;
		}
	}

	ZQ_LOG(LOG_ERR, "unable to find %s %s in %s\n", section, key, path);
	return UTILS_LOOKUP_FAILED;
}

int lookup_conf_value(const char *section, const char *key, char *value,
		      int size)
{
	const char *etc = getenv("ETC");
	if (!etc) {
		errno = ENOENT;
		ZQ_LOG(LOG_ERR, "unable to open %s: %m\n", "$ETC\\" ZQ_CONF_FILE_NAME);
		return UTILS_LOOKUP_FAILED;
	}
	std::string path = std::string(etc) + "\\" ZQ_CONF_FILE_NAME;
	return lookup_ini_value(path.c_str(), section, key, value, size);
}
