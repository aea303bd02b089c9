// The tool's model-name check: the support check of zq-locate for a model
// name from the input, against a models file from the input, and the
// tool's own reader of the configuration file. The tool's file is
// compiled in here with its main renamed and its exit calls caught, so
// the check runs as the tool runs it, input after input.
#include <dirent.h>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdarg>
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
std::jmp_buf tool_exit_point;
int tool_exit_status;
} // namespace

[[noreturn]] static void tool_exit(int status)
{
	tool_exit_status = status;
	std::longjmp(tool_exit_point, 1);
}

#define main zq_locate_main
#define exit(status) tool_exit(status)
#include "zq-locate.cpp"
#undef exit
#undef main

#include "fuzz_support.h"

namespace {

std::string fixed_conf;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	const std::string &dir = fuzz::scratch_dir();
	setenv("ETC", (dir + "/etc").c_str(), 1);
	fixed_conf = "[dirs]\nhome=" + dir + "/home\n";
	for (const char *sub : {"/home", "/home/data", "/home/data/models"})
		mkdir((dir + sub).c_str(), 0700);
	// The usage text the check prints for a refused name.
	if (!freopen("/dev/null", "w", stdout))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::input in(data, size);
	std::string model = in.until(0);
	std::vector<uint8_t> conf = in.counted(true);
	std::vector<uint8_t> models = in.rest();

	// The tool's configuration reader over the input's file.
	fuzz::write_file("etc\\zorap.conf", conf);
	read_conf_home_dir();
	if (strnlen(conf_home_dir, sizeof(conf_home_dir)) >= sizeof(conf_home_dir))
		__builtin_trap();

	// The check itself, with the models file at the installed place.
	fuzz::write_file("etc\\zorap.conf", fixed_conf);
	fuzz::write_file("home/data/models/models.dat", models);
	// putenv keeps this buffer itself: setenv would keep a copy of every
	// value it was ever given, and a long run would grow without end.
	static char model_env[1100];
	snprintf(model_env, sizeof(model_env), "zq_model=%.1000s", fuzz::c_text(model).get());
	putenv(model_env);
	if (setjmp(tool_exit_point) == 0)
		run_support_check(0);
	if (tool_exit_status < CHECK_PRINTER || tool_exit_status > CHECK_FAX_PLUGIN_OPTIONAL)
		__builtin_trap();
	return 0;
}
