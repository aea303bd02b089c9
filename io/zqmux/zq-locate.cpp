/*
 * zq-locate: turns what is known of a device (network address, mDNS host
 * name, USB bus and device number, USB serial number) into its device
 * URI, lists attached USB devices for a print system's discovery, and
 * answers a model support check through its exit status.
 *
 * One run, one pass: options, mode test, each requested mode once in a
 * fixed order, exit. The library's start and end routines run as the
 * shared library's constructor and destructor, so every run logs them;
 * every path ends in exit() so that the destructor runs.
 */
#define ZQ_LOG_SOURCE "io/zqmux/zq-locate"

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "utils.h"
#include "zq_log.h"
#include "zqmux.h"
#include "zqmux_config.h"

namespace {

constexpr char OPTION_STRING[] = "vhocni:p:b:d:l:s:z:";
constexpr int TEXT_SIZE = 256;       // option texts, URI, model copy, paths
constexpr int PROBE_BUFFER_SIZE = 16384;
constexpr int KEY_VALUE_SIZE = 32;   // one value of the models file
constexpr int LINE_PIECE_SIZE = 255; // configuration reader: 254 characters
constexpr int CONF_SECTION_SIZE = 33;
// The longest process entry name looked at: the longest whose
// "/proc/%s/cmdline" fits in 32 bytes.
constexpr size_t PROC_NAME_MAX = 32 - sizeof("/proc//cmdline");
constexpr int PROC_STATUS_SIZE = 4096; // the "Uid:" line is near the top
constexpr int CMDLINE_TEXT_SIZE = 256;
constexpr int AUTH_NAME_SIZE = 128;
constexpr int NOTICE_TIMEOUT_MS = 30000;

constexpr char RULES_FILE[] = "/etc/udev/rules.d/86-zqmux-zq_pelorant_7731.rules";
constexpr char NOTIFY_LIBRARY[] = "libnotify.so.1";

// Exit statuses of the support check: the rows of the support matrix.
enum check_status {
	CHECK_PRINTER = 0,
	CHECK_UNSUPPORTED = 1, // no support or error
	CHECK_PLUGIN_REQUIRED = 2,
	CHECK_PLUGIN_OPTIONAL = 3,
	CHECK_FAX = 4,
	CHECK_FAX_PLUGIN_REQUIRED = 5,
	CHECK_FAX_PLUGIN_OPTIONAL = 6,
};

// Values of the models key "plugin"; any other means no plug-in.
constexpr long PLUGIN_REQUIRED = 1;
constexpr long PLUGIN_OPTIONAL = 2;

int verbose_count;
char conf_home_dir[TEXT_SIZE];

struct run_settings {
	char ip[TEXT_SIZE] = "";
	int port = 1;
	char host[TEXT_SIZE] = "";
	char bus[TEXT_SIZE] = "";
	char dev[TEXT_SIZE] = "";
	char serial[TEXT_SIZE] = "";
	char parport[TEXT_SIZE] = "";
	int probe_requests = 0;
	int check_requests = 0;
	int notify = 1;
};

struct file_closer {
	void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct fd_owner {
	int fd;
	explicit fd_owner(int d) : fd(d) {}
	~fd_owner()
	{
		if (fd >= 0)
			close(fd);
	}
	fd_owner(const fd_owner &) = delete;
	fd_owner &operator=(const fd_owner &) = delete;
};

struct dir_closer {
	void operator()(DIR *d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// Gives a library handle back on every path, a NULL one included (whose
// close is logged).
struct library_handle {
	void *h;
	~library_handle() { close_library(h); }
};

// snprintf for texts that are cut at their buffer's size on purpose.
__attribute__((format(printf, 3, 4))) void format_cut(char *dst, size_t size,
						      const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(dst, size, fmt, ap);
	va_end(ap);
}

void show_usage()
{
	static const char text[] =
		"usage: zq-locate -i ip [-p port]\n"
		"usage: zq-locate -z hostname\n"
		"usage: zq-locate -b busnum -d devnum\n"
		"usage: zq-locate -s serialnum\n"
		"usage: zq-locate -l /dev/parportx\n"
		"usage: zq-locate -m hostname [-p port]\n"
		"usage: zq-locate -o (probe)\n"
		"usage: zq-locate -c [-n (no notifier)] (check support)\n"
		"\nSupport matrix:\n"
		"+--------------+---------+-----+-----------------+-----------------+\n"
		"| return value | printer | fax | plugin_required | plugin_optional |\n"
		"+--------------+---------+-----+-----------------+-----------------+\n"
		"|       0      |   yes   |     |                 |                 |\n"
		"+--------------+---------+-----+-----------------+-----------------+\n"
		"|       1      |    *    |  *  |        *        |        *        |\n"
		"+--------------+---------+-----+-----------------+-----------------+\n"
		"|       2      |   yes   |     |       yes       |                 |\n"
		"+--------------+---------+-----+-----------------+-----------------+\n"
		"|       3      |   yes   |     |                 |       yes       |\n"
		"+--------------+---------+-----+-----------------+-----------------+\n"
		"|       4      |   yes   | yes |                 |                 |\n"
		"+--------------+---------+-----+-----------------+-----------------+\n"
		"|       5      |   yes   | yes |       yes       |                 |\n"
		"+--------------+---------+-----+-----------------+-----------------+\n"
		"|       6      |   yes   | yes |                 |       yes       |\n"
		"+--------------+---------+-----+-----------------+-----------------+\n"
		"    * no support or error\n";
	printf("ZORAP Make URI %s\n", ZORAP_VERSION);
	fputs(text, stdout);
}

// ---- standard descriptors --------------------------------------------------

// A standard descriptor that the caller closed would be the lowest free
// one, and the first socket or file opened would take it: the library's
// start line opens the log socket, and the URIs would go to the system
// log. Each closed one is held by /dev/null opened the other way round,
// so that our writes there still fail (EBADF) and are reported as for a
// closed descriptor. Runs from the preinit list, before the constructors
// of every library, the log's first caller among them.
void hold_standard_descriptors(int, char **, char **)
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		int held = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY));
		if (held == fd)
			continue;
		// Lower ones are held already, so any other value is a failure.
		static const char msg[] = "unable to hold a closed standard descriptor\n";
		ssize_t w = write(STDERR_FILENO, msg, sizeof(msg) - 1);
		(void)w;
		_exit(1);
	}
}

__attribute__((section(".preinit_array"), used)) void (*const hold_standard_descriptors_entry)(
	int, char **, char **) = hold_standard_descriptors;

// ---- options ------------------------------------------------------------

// The command-line element that holds the nth option character getopt
// returned, found by walking the original argument vector the way getopt
// does (getopt may permute its own copy, and knows nothing of elements).
const char *option_holder(const std::vector<const char *> &args, int nth)
{
	bool stop_at_operand = getenv("POSIXLY_CORRECT") != nullptr;
	int count = 0;
	for (size_t i = 1; i < args.size(); i++) {
		const char *a = args[i];
		if (strcmp(a, "--") == 0)
			break;
		if (a[0] != '-' || a[1] == 0) {
			if (stop_at_operand)
				break;
			continue;
		}
		for (size_t j = 1; a[j]; j++) {
			if (++count == nth)
				return a;
			char c = a[j];
			const char *o = (c == ':' || c == ';') ? nullptr : strchr(OPTION_STRING, c);
			if (o && o[1] == ':') {
				if (a[j + 1] == 0)
					i++; // its argument is the next element
				break;
			}
		}
	}
	return "";
}

// Ends the run with status, unless standard output could not be written
// or flushed: then the run failed, whatever it found, since a caller
// would read a missing URI or listing as none.
[[noreturn]] void finish(int status)
{
	errno = 0;
	bool flushed = fflush(stdout) == 0;
	if (!flushed || ferror(stdout)) {
		int e = errno;
		fprintf(stderr, "unable to write standard output: %s\n",
			strerror(!flushed && e ? e : EIO));
		exit(1);
	}
	exit(status);
}

[[noreturn]] void reject_option(const std::vector<const char *> &args, int nth)
{
	show_usage();
	fprintf(stderr, "unknown argument: %s\n", option_holder(args, nth));
	finish(-1);
}

// Copies an option argument into its 256-byte text; false when it does
// not fit (the caller refuses it like an option without its argument).
bool set_text(char (&dst)[TEXT_SIZE], const char *arg)
{
	size_t n = strnlen(arg, TEXT_SIZE);
	if (n >= TEXT_SIZE)
		return false;
	memcpy(dst, arg, n + 1);
	return true;
}

// strtol's value as an int; a number beyond int's range stays beyond the
// valid values instead of wrapping into them.
int clamp_to_int(long v)
{
	if (v > INT_MAX)
		return INT_MAX;
	if (v < INT_MIN)
		return INT_MIN;
	return (int)v;
}

int decimal_value(const char *text)
{
	return clamp_to_int(strtol(text, nullptr, 10));
}

void print_uri_pair(const char *uri)
{
	printf("%s\n", uri);
	// "zq:/..." becomes "zqscan:/...".
	printf("zqscan%s\n", uri + strnlen(uri, 2));
}

// ---- desktop notification -------------------------------------------------

// A process's uids as its status file gives them: "Uid:" and the real,
// effective, saved and file-system uid. A process of another user that
// made itself non-dumpable, or a setuid program, shows every /proc file
// as root's, so the files' owner says nothing; these uids do.
bool read_process_uids(int proc_dir, uid_t (&uids)[4])
{
	fd_owner fd(openat(proc_dir, "status", O_RDONLY | O_CLOEXEC));
	if (fd.fd < 0)
		return false;
	char text[PROC_STATUS_SIZE];
	size_t len = 0;
	ssize_t n;
	while (len < sizeof(text) - 1 &&
	       (n = read(fd.fd, text + len, sizeof(text) - 1 - len)) > 0)
		len += (size_t)n;
	text[len] = 0;
	// The name line before it has its newlines escaped by the kernel.
	const char *p = strstr(text, "\nUid:");
	if (!p)
		return false;
	p += strlen("\nUid:");
	for (uid_t &u : uids) {
		while (*p == '\t' || *p == ' ')
			p++;
		if (!isdigit((unsigned char)*p))
			return false;
		char *end;
		errno = 0;
		unsigned long v = strtoul(p, &end, 10);
		if (errno != 0 || v > UINT_MAX)
			return false;
		u = (uid_t)v;
		p = end;
	}
	return true;
}

// Root's and this run's real user's, and no one else's.
bool trusted_uid(uid_t uid)
{
	return uid == 0 || uid == getuid();
}

// Whether root or this run's real user runs the process: each of its uids
// is one of the two.
bool run_by_trusted_user(int proc_dir)
{
	uid_t uids[4];
	if (!read_process_uids(proc_dir, uids))
		return false;
	for (uid_t u : uids)
		if (!trusted_uid(u))
			return false;
	return true;
}

// An authority file counts only when it is a regular file itself (not a
// link to one), root's or the real user's, that no group or other user
// can write. Opened as a path only: nothing is read, and a FIFO or a
// device is not opened for I/O.
bool trusted_authority_file(const char *name)
{
	fd_owner fd(open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
	struct stat st;
	return fd.fd >= 0 && fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) &&
	       trusted_uid(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Points DISPLAY and XAUTHORITY at the X server found among the running
// processes: the first one started with "-auth FILE" that root or this
// run's real user runs, with a FILE that it or root owns. Any local user
// can start a process with such arguments, and the notice must not read
// an authority file of theirs; an untrusted process or file counts as a
// process without "-auth".
int set_x_display_from_proc()
{
	dir_ptr proc(opendir("/proc"));
	if (!proc) {
		ZQ_LOG(LOG_ERR, "unable to open /proc: %m\n");
		return 1;
	}
	while (struct dirent *e = readdir(proc.get())) {
		if (!isdigit((unsigned char)e->d_name[0]) || strlen(e->d_name) > PROC_NAME_MAX)
			continue;
		// Status and command line are read through one descriptor of
		// the process's directory, so both are of the same process even
		// if its id is taken again in between.
		fd_owner dir(openat(dirfd(proc.get()), e->d_name,
				    O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		if (dir.fd < 0 || !run_by_trusted_user(dir.fd))
			continue;
		int cmdline = openat(dir.fd, "cmdline", O_RDONLY | O_CLOEXEC);
		file_ptr f(cmdline >= 0 ? fdopen(cmdline, "r") : nullptr);
		if (!f) {
			if (cmdline >= 0)
				close(cmdline);
			continue;
		}
		char text[CMDLINE_TEXT_SIZE];
		size_t len = 0;
		int ch;
		while (len < sizeof(text) - 1 && (ch = fgetc(f.get())) != EOF)
			text[len++] = ch == 0 ? ' ' : (char)ch;
		text[len] = 0;
		f.reset();

		const char *auth = strstr(text, "-auth ");
		if (!auth)
			continue;
		auth += strlen("-auth ");
		while (*auth == ' ')
			auth++;
		char name[AUTH_NAME_SIZE];
		size_t n = strcspn(auth, " ");
		if (n > sizeof(name) - 1)
			n = sizeof(name) - 1;
		memcpy(name, auth, n);
		name[n] = 0;
		if (!trusted_authority_file(name))
			continue;
		setenv("XAUTHORITY", name, 1);
		setenv("DISPLAY", ":0.0", 1);
		break;
	}
	return 0;
}

// The notification library's four entries, as it declares them.
using notify_init_fn = int (*)(const char *app_name);
using notify_notification_new_fn = void *(*)(const char *summary, const char *body,
					     const char *icon, void *attach);
using notify_notification_set_timeout_fn = void (*)(void *notification, int timeout);
using notify_notification_show_fn = int (*)(void *notification, void **error);

template <typename Fn> Fn library_entry(void *lib, const char *name)
{
	return reinterpret_cast<Fn>(find_library_symbol(lib, name));
}

int show_desktop_notice(const char *summary, const char *body)
{
	set_x_display_from_proc();

	library_handle lib{open_library(NOTIFY_LIBRARY)};
	if (!lib.h) {
		ZQ_LOG(LOG_ERR, "failed to open libnotify: %m\n");
		return 1;
	}
	auto init = library_entry<notify_init_fn>(lib.h, "notify_init");
	if (!init)
		return 1;
	init("Basics");
	auto make = library_entry<notify_notification_new_fn>(lib.h, "notify_notification_new");
	if (!make)
		return 1;
	void *notice = make(summary, body, nullptr, nullptr);
	auto set_timeout = library_entry<notify_notification_set_timeout_fn>(
		lib.h, "notify_notification_set_timeout");
	if (!set_timeout)
		return 1;
	set_timeout(notice, NOTICE_TIMEOUT_MS);
	auto show = library_entry<notify_notification_show_fn>(lib.h, "notify_notification_show");
	if (!show)
		return 1;
	show(notice, nullptr);
	return 0;
}

// ---- support check --------------------------------------------------------

// Section name of a model in the models database: leading blanks skipped,
// up to the first ';', runs of blanks and slashes as one '_', lower case,
// no trailing '_' (but never an empty name from a lone '_').
void model_section_name(const char *model, char (&name)[TEXT_SIZE])
{
	const char *p = model;
	while (*p == ' ')
		p++;
	size_t n = 0;
	while (*p && *p != ';' && n < sizeof(name) - 1) {
		if (*p == ' ' || *p == '/') {
			while (*p == ' ' || *p == '/')
				p++;
			name[n++] = '_';
			continue;
		}
		unsigned char c = (unsigned char)*p++;
		name[n++] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : (char)c;
	}
	while (n > 1 && name[n - 1] == '_')
		n--;
	name[n] = 0;
}

// Removes trailing blanks, but never the first character.
void trim_trailing_spaces(char *s, size_t len)
{
	while (len > 1 && s[len - 1] == ' ')
		len--;
	s[len] = 0;
}

// The installation directory from "[dirs]" "home" of zorap.conf. Unlike
// the ini lookup it matches the section by its first six characters, so
// "[dirs-old]" counts as "[dirs]". False when the file cannot be opened.
bool read_conf_home_dir()
{
	conf_home_dir[0] = 0;
	const char *etc = getenv("ETC");
	if (!etc) {
		errno = ENOENT;
		ZQ_LOG(LOG_ERR, "unable to open %s: %m\n", "$ETC\\" ZQ_CONF_FILE_NAME);
		return false;
	}
	std::string path = std::string(etc) + "\\" ZQ_CONF_FILE_NAME;
	file_ptr fp(fopen(path.c_str(), "r"));
	if (!fp) {
		ZQ_LOG(LOG_ERR, "unable to open %s: %m\n", path.c_str());
		return false;
	}

	char section[CONF_SECTION_SIZE] = "";
	char line[LINE_PIECE_SIZE];
	char key[TEXT_SIZE];
	char value[TEXT_SIZE];
	while (fgets(line, sizeof(line), fp.get())) {
		if (line[0] == '[') {
			size_t n = strnlen(line, sizeof(section) - 1);
			memcpy(section, line, n);
			section[n] = 0;
			continue;
		}
		key[0] = 0;
		value[0] = 0;
		if (line[0] != '#') {
			size_t klen = strcspn(line, "=");
			memcpy(key, line, klen);
			trim_trailing_spaces(key, klen);
			if (line[klen] == '=') {
				const char *v = line + klen + 1;
				while (*v == ' ')
					v++;
				size_t vlen = strcspn(v, "\n");
				memcpy(value, v, vlen);
				trim_trailing_spaces(value, vlen);
			}
		}
		if (strncasecmp(section, "[dirs]", 6) == 0 && strcasecmp(key, "home") == 0) {
			size_t n = strnlen(value, sizeof(conf_home_dir) - 1);
			memcpy(conf_home_dir, value, n);
			conf_home_dir[n] = 0;
			break;
		}
	}
	return true;
}

[[noreturn]] void run_support_check(int notify)
{
	const char *model = getenv("zq_model");
	if (!model) {
		fprintf(stderr, "error no zq_model environment variable set\n");
		ZQ_LOG(LOG_ERR, "error no zq_model environment variable set\n");
		finish(CHECK_UNSUPPORTED);
	}
	// A model that does not fit its copy is refused like an empty one:
	// a cut name could be another model's.
	char copy[TEXT_SIZE];
	if (!set_text(copy, model) || copy[0] == 0) {
		ZQ_LOG(LOG_ERR, "invalid parameter(s)\n");
		show_usage();
		finish(CHECK_UNSUPPORTED);
	}

	char name[TEXT_SIZE];
	model_section_name(copy, name);
	char section[TEXT_SIZE];
	format_cut(section, sizeof(section), "[%s]", name);

	if (!read_conf_home_dir())
		finish(CHECK_UNSUPPORTED);
	char models[TEXT_SIZE];
	format_cut(models, sizeof(models), "%s/data/models/models.dat", conf_home_dir);

	char v[KEY_VALUE_SIZE];
	if (lookup_ini_value(models, section, "support-type", v, sizeof(v)) != UTILS_LOOKUP_OK)
		finish(CHECK_UNSUPPORTED);
	long support = strtol(v, nullptr, 10);
	if (lookup_ini_value(models, section, "plugin", v, sizeof(v)) != UTILS_LOOKUP_OK)
		finish(CHECK_UNSUPPORTED);
	long plugin = strtol(v, nullptr, 10);
	if (lookup_ini_value(models, section, "fax-type", v, sizeof(v)) != UTILS_LOOKUP_OK)
		finish(CHECK_UNSUPPORTED);
	long fax = strtol(v, nullptr, 10);

	if (support == 0) {
		ZQ_LOG(LOG_ERR, "%s is not supported by ZORAP %s\n", model, ZORAP_VERSION);
		finish(CHECK_UNSUPPORTED);
	}

	struct stat st;
	if (stat(RULES_FILE, &st) != 0 && notify != 0) {
		if (plugin == PLUGIN_REQUIRED) {
			ZQ_LOG(LOG_ERR, "%s requires a proprietary plugin\n", model);
			show_desktop_notice(model, "requires a proprietary plugin, run zq-setup");
		} else if (plugin == PLUGIN_OPTIONAL) {
			ZQ_LOG(LOG_ERR, "%s has a optional proprietary plugin\n", model);
			show_desktop_notice(model, "has a optional proprietary plugin, run zq-setup");
		}
	}

	bool has_fax = fax > 0;
	if (plugin == PLUGIN_REQUIRED)
		finish(has_fax ? CHECK_FAX_PLUGIN_REQUIRED : CHECK_PLUGIN_REQUIRED);
	if (plugin == PLUGIN_OPTIONAL)
		finish(has_fax ? CHECK_FAX_PLUGIN_OPTIONAL : CHECK_PLUGIN_OPTIONAL);
	finish(has_fax ? CHECK_FAX : CHECK_PRINTER);
}

} // namespace

int main(int argc, char **argv)
{
	// getopt may reorder argv; the original order names rejected options.
	std::vector<const char *> args(argv, argv + argc);
	run_settings s;

	int returned = 0;
	int c;
	while ((c = getopt(argc, argv, OPTION_STRING)) != -1) {
		returned++;
		bool fits = true;
		switch (c) {
		case 'v':
			verbose_count++;
			break;
		case 'h':
			show_usage();
			finish(0);
		case 'o':
			s.probe_requests++;
			break;
		case 'c':
			s.check_requests++;
			break;
		case 'n':
			s.notify = 0;
			break;
		case 'i':
			fits = set_text(s.ip, optarg);
			break;
		case 'p':
			s.port = decimal_value(optarg);
			break;
		case 'b':
			fits = set_text(s.bus, optarg);
			break;
		case 'd':
			fits = set_text(s.dev, optarg);
			break;
		case 'l':
			fits = set_text(s.parport, optarg);
			break;
		case 's':
			fits = set_text(s.serial, optarg);
			break;
		case 'z':
			fits = set_text(s.host, optarg);
			break;
		default:
			reject_option(args, returned);
		}
		if (!fits)
			reject_option(args, returned);
	}

	bool usb = s.bus[0] && s.dev[0];
	if (!s.ip[0] && !usb && s.probe_requests == 0 && !s.parport[0] &&
	    s.check_requests == 0 && !s.serial[0] && !s.host[0]) {
		fprintf(stderr, "invalid command parameter(s)\n");
		show_usage();
		finish(1);
	}

	char uri[TEXT_SIZE] = "";
	int bytes = 0;
	if (s.probe_requests > 0) {
		static char listing[PROBE_BUFFER_SIZE];
		int count = 0;
		zqmux_probe_devices(ZQMUX_PROBE_BUS_ANY, listing, sizeof(listing), &count, &bytes);
		if (bytes != 0)
			fwrite(listing, 1, strnlen(listing, sizeof(listing)), stdout);
	}
	if (s.ip[0] && zqmux_make_net_uri(s.ip, s.port, uri, sizeof(uri), &bytes) == ZQMUX_OK)
		print_uri_pair(uri);
	if (s.host[0] && zqmux_make_mdns_uri(s.host, s.port, uri, sizeof(uri), &bytes) == ZQMUX_OK)
		print_uri_pair(uri);
	if (usb && zqmux_make_usb_uri(s.bus, s.dev, uri, sizeof(uri), &bytes) == ZQMUX_OK)
		print_uri_pair(uri);
	if (s.serial[0] &&
	    zqmux_make_usb_serial_uri(s.serial, uri, sizeof(uri), &bytes) == ZQMUX_OK)
		print_uri_pair(uri);
	if (s.check_requests > 0)
		run_support_check(s.notify);
	finish(0);
}
