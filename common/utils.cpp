/*
 * Shared utilities: ini-style key lookup and configuration lookup, thin
 * wrappers over the dynamic loader that log every failure, plug-in
 * loading, and temporary files.
 *
 * The reader is deliberately simple and line-oriented: lines are read in
 * pieces of at most 254 characters and each piece is judged on its own,
 * so the models database's includes and labels are lines that never match.
 * Nothing is kept between calls; every lookup opens, reads and closes.
 */
#define ZQ_LOG_SOURCE "common/utils"

#include "utils.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "zq_log.h"

namespace {

constexpr int LINE_PIECE_SIZE = 255;  // fgets buffer: 254 characters
constexpr int SECTION_SIZE = 32;      // 31 characters
constexpr int VERSION_SIZE = 128;     // releases: 127 characters
constexpr int PATH_SIZE = 256;        // home directory, plug-in path
constexpr int TEMP_DIR_SIZE = 64;     // directory part of a template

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

// Hands out a file's text in the pieces fgets with a LINE_PIECE_SIZE
// buffer would: up to and including a newline, at most 254 characters.
// Reads in large blocks, since the models database is read whole up to
// the model's section three times per support check.
class piece_reader {
public:
	explicit piece_reader(FILE *f) : f_(f) {}

	// The next piece, NUL-terminated in piece (which may also hold NUL
	// bytes of the file, as with fgets); false at the end of the file.
	bool next(char (&piece)[LINE_PIECE_SIZE])
	{
		const char *p;
		size_t n;
		if (!next_view(&p, &n))
			return false;
		memcpy(piece, p, n);
		piece[n] = 0;
		return true;
	}

	// The next piece's first byte without copying it; false at the end.
	bool peek(char *first)
	{
		if (!fill())
			return false;
		*first = buf_[pos_];
		return true;
	}

	// Passes over the next piece.
	void skip()
	{
		const char *p;
		size_t n;
		next_view(&p, &n);
	}

private:
	static constexpr size_t MAX_PIECE = LINE_PIECE_SIZE - 1;

	// At least one whole piece's worth of bytes in the buffer, unless the
	// file ends first; false when nothing is left.
	bool fill()
	{
		if (len_ - pos_ < MAX_PIECE && !eof_) {
			memmove(buf_, buf_ + pos_, len_ - pos_);
			len_ -= pos_;
			pos_ = 0;
			while (len_ < MAX_PIECE && !eof_) {
				size_t got = fread(buf_ + len_, 1, sizeof(buf_) - len_, f_);
				if (got == 0)
					eof_ = true;
				len_ += got;
			}
		}
		return pos_ < len_;
	}

	bool next_view(const char **p, size_t *n)
	{
		if (!fill())
			return false;
		size_t avail = std::min(len_ - pos_, MAX_PIECE);
		const char *start = buf_ + pos_;
		const char *nl = (const char *)memchr(start, '\n', avail);
		*p = start;
		*n = nl ? (size_t)(nl - start) + 1 : avail;
		pos_ += *n;
		return true;
	}

	FILE *f_;
	char buf_[65536];
	size_t pos_ = 0, len_ = 0;
	bool eof_ = false;
};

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
	bool in_section = section[0] == 0; // key lines before any section line
	char piece[LINE_PIECE_SIZE];
	char k[LINE_PIECE_SIZE];
	char v[LINE_PIECE_SIZE];

	auto reader = std::make_unique<piece_reader>(fp.get());
	char first;
	while (reader->peek(&first)) {
		// Key lines outside the wanted section cannot match: not parsed.
		if (first != '[' && !in_section) {
			reader->skip();
			continue;
		}
		reader->next(piece);
		if (piece[0] == '[') {
			set_section(piece, current);
			in_section = strcasecmp(current, section) == 0;
			continue;
		}
		split_key_line(piece, k, v);
		if (in_section && strcasecmp(k, key) == 0) {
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

void *open_library(const char *name)
{
	if (name == nullptr || name[0] == 0) {
		ZQ_LOG(LOG_ERR, "Invalid Library name\n");
		return nullptr;
	}
	void *handle = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
	if (handle == nullptr) {
		const char *why = dlerror();
		ZQ_LOG(LOG_ERR, "unable to load library %s: %s\n", name, why ? why : "");
	}
	return handle;
}

void *find_library_symbol(void *handle, const char *symbol)
{
	if (handle == nullptr) {
		ZQ_LOG(LOG_ERR, "Invalid Library hanlder\n");
		return nullptr;
	}
	if (symbol == nullptr || symbol[0] == 0) {
		ZQ_LOG(LOG_ERR, "Invalid Library symbol\n");
		return nullptr;
	}
	dlerror(); // the error text must describe this lookup
	void *addr = dlsym(handle, symbol);
	if (addr == nullptr) {
		const char *why = dlerror();
		ZQ_LOG(LOG_ERR, "Can't find %s symbol in Library:%s\n", symbol, why ? why : "");
	}
	return addr;
}

int close_library(void *pLibHandler)
{
	if (pLibHandler == nullptr) {
		ZQ_LOG(LOG_ERR, "Invalid Library hanlder pLibHandler = NULL.\n");
		return -1;
	}
	return dlclose(pLibHandler);
}

int validate_plugin_version(void)
{
	char product[VERSION_SIZE];
	char plugin[VERSION_SIZE];
	if (lookup_conf_value("[zorap]", "version", product, sizeof(product)) != UTILS_LOOKUP_OK)
		return 2;
	if (lookup_ini_value(ZQ_PLUGIN_STATE_FILE, "[plugin]", "version", plugin,
			     sizeof(plugin)) != UTILS_LOOKUP_OK) {
		ZQ_LOG(LOG_ERR, "validate_plugin_version() Failed to get Plugin version from [%s]\n",
		       ZQ_PLUGIN_STATE_FILE);
		return 2;
	}
	if (strcmp(plugin, product) != 0) {
		ZQ_LOG(LOG_ERR,
		       "validate_plugin_version() Plugin version[%s] mismatch with ZORAP version[%s]\n",
		       plugin, product);
		return 1;
	}
	return 0;
}

void *open_plugin_library(int type, const char *name)
{
	if (name == nullptr || name[0] == 0) {
		ZQ_LOG(LOG_ERR, "Invalid Library name\n");
		return nullptr;
	}
	char home[PATH_SIZE];
	if (lookup_conf_value("[dirs]", "home", home, sizeof(home)) != UTILS_LOOKUP_OK) {
		ZQ_LOG(LOG_ERR, "Failed to find the home directory from zorap.conf file\n");
		return nullptr;
	}
	if (validate_plugin_version() != 0) {
		ZQ_LOG(LOG_ERR, "Plugin version is not matching \n");
		return nullptr;
	}

	const char *format;
	switch (type) {
	case PLUGIN_TYPE_PRINT:
		format = "%s/prnt/plugins/%s";
		break;
	case PLUGIN_TYPE_SCAN:
		format = "%s/scan/plugins/%s";
		break;
	case PLUGIN_TYPE_FAX:
		format = "%s/fax/plugins/%s";
		break;
	default:
		ZQ_LOG(LOG_ERR, "Invalid Library Type =%d \n", type);
		return nullptr;
	}
	char path[PATH_SIZE];
	int n = snprintf(path, sizeof(path), format, home, name);
	if (n < 0 || n >= (int)sizeof(path)) {
		// A cut path may name another library: never load it.
		errno = ENAMETOOLONG;
		ZQ_LOG(LOG_ERR, "unable to load library %s: %m\n", path);
		return nullptr;
	}
	return open_library(path);
}

int make_temp_file(char *tmpl, FILE **stream)
{
	if (tmpl == nullptr || stream == nullptr || tmpl[0] == 0) {
		ZQ_LOG(LOG_ERR, "Invalid Filename/ pointer\n");
		return 0;
	}
	if (strstr(tmpl, "XXXXXX") == nullptr)
		strcat(tmpl, "_XXXXXX"); // room for it is the caller's contract

	if (const char *slash = strrchr(tmpl, '/')) {
		char dir[TEMP_DIR_SIZE];
		size_t n = (size_t)(slash - tmpl);
		if (n >= sizeof(dir)) {
			// Testing a cut directory would test another one.
			memcpy(dir, tmpl, sizeof(dir) - 1);
			dir[sizeof(dir) - 1] = 0;
			ZQ_LOG(LOG_ERR, "Failed to check directory [%s] errno[%d]\n", dir,
			       ENAMETOOLONG);
			return 0;
		}
		memcpy(dir, tmpl, n);
		dir[n] = 0;
		struct stat st;
		if (stat(dir, &st) != 0) {
			int e = errno;
			ZQ_LOG(LOG_ERR, "Failed to check directory [%s] errno[%d]\n", dir, e);
			return 0;
		}
		if (!(st.st_mode & S_IXOTH)) {
			ZQ_LOG(LOG_ERR, "Insufficient directory [%s] permissions\n", dir);
			return 0;
		}
	}

	int fd = mkstemp(tmpl);
	if (fd != -1 && fd < 3) {
		// With a standard descriptor closed the file may get 0, which the
		// caller reads as failure: it is moved above 2 first.
		int moved = fcntl(fd, F_DUPFD, 3);
		close(fd);
		if (moved == -1)
			unlink(tmpl); // nothing is left behind that no one owns
		fd = moved;
	}
	if (fd == -1) {
		*stream = nullptr;
		return -1;
	}
	*stream = fdopen(fd, "w+");
	return fd;
}
