// Runs the built zq-locate as a child process with its log captured, in
// a controlled environment: no zq_model, ETC, DISPLAY or XAUTHORITY
// unless a test gives them, and a library path that holds no
// notification library unless a test names a double's directory.
// Optionally inside private PID and mount namespaces (a /proc of its own
// with "X server" processes, the device rules file on an overlay of /etc).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netns.h"
#include "process.h"

inline const std::string kTool = ZQ_TOOL;
inline const std::string kVersion = ZQ_VERSION;
inline const std::string kRulesFile = "/etc/udev/rules.d/86-zqmux-zq_pelorant_7731.rules";

// The usage text, written out here on its own.
inline std::string expected_usage()
{
	std::string border = "+--------------+---------+-----+-----------------+-----------------+\n";
	std::string s = "ZORAP Make URI " + kVersion + "\n";
	s += "usage: zq-locate -i ip [-p port]\n";
	s += "usage: zq-locate -z hostname\n";
	s += "usage: zq-locate -b busnum -d devnum\n";
	s += "usage: zq-locate -s serialnum\n";
	s += "usage: zq-locate -l /dev/parportx\n";
	s += "usage: zq-locate -m hostname [-p port]\n";
	s += "usage: zq-locate -o (probe)\n";
	s += "usage: zq-locate -c [-n (no notifier)] (check support)\n";
	s += "\nSupport matrix:\n";
	s += border;
	s += "| return value | printer | fax | plugin_required | plugin_optional |\n";
	s += border;
	const char *rows[] = {
		"|       0      |   yes   |     |                 |                 |\n",
		"|       1      |    *    |  *  |        *        |        *        |\n",
		"|       2      |   yes   |     |       yes       |                 |\n",
		"|       3      |   yes   |     |                 |       yes       |\n",
		"|       4      |   yes   | yes |                 |                 |\n",
		"|       5      |   yes   | yes |       yes       |                 |\n",
		"|       6      |   yes   | yes |                 |       yes       |\n",
	};
	for (const char *r : rows)
		s += std::string(r) + border;
	s += "    * no support or error\n";
	return s;
}

struct ToolOptions {
	std::vector<std::string> env;   // "KEY=VALUE" for the tool
	std::string notify_dir;         // a libnotify double's directory, or none
	std::vector<std::string> preload; // further preloaded libraries
	// Private PID namespace with its own /proc; each entry starts one
	// auth_holder with these blank-separated arguments, in this order.
	bool private_proc = false;
	std::vector<std::string> holders;
	// With private_proc: the user of each holder, by position (absent or
	// 0: root), and of the tool itself (0: root). A tool of another user
	// needs the files it reads readable by that user.
	std::vector<unsigned> holder_uids;
	unsigned tool_uid = 0;
	bool rules_file = false; // the device rules file, on an overlay of /etc
	std::string netns;       // run in this named network namespace
	// A shell redirection of the tool's standard output (">/dev/full",
	// ">&-"); empty: the pipe that res.out reads.
	std::string stdout_redirect;
	int timeout_sec = 60;
};

struct ToolRun {
	ProcessResult res;
	std::vector<LogLine> log;

	std::vector<std::string> messages() const
	{
		std::vector<std::string> out;
		for (auto &l : log)
			out.push_back(l.message);
		return out;
	}
	// Messages of one source ("io/zqmux/zq-locate", "common/utils", ...).
	std::vector<std::string> from(const std::string &source) const
	{
		std::vector<std::string> out;
		for (auto &l : log)
			if (l.source == source)
				out.push_back(l.message);
		return out;
	}
	int count(const std::string &msg, int prio = -1) const
	{
		int n = 0;
		for (auto &l : log)
			if (l.message == msg && (prio < 0 || l.prio == prio))
				n++;
		return n;
	}
	bool has(const std::string &msg, int prio = -1) const { return count(msg, prio) > 0; }
	// What the libnotify double was asked, in order (its lines carry no
	// source prefix).
	std::vector<std::string> notify_calls() const
	{
		static const std::string tag = "libnotify double: ";
		std::vector<std::string> out;
		for (auto &l : log)
			if (l.message.compare(0, tag.size(), tag) == 0)
				out.push_back(l.message.substr(tag.size(),
							       l.message.size() - tag.size() - 1));
		return out;
	}
	// Position of the first message equal to msg, or -1.
	int index_of(const std::string &msg) const
	{
		for (size_t i = 0; i < log.size(); i++)
			if (log[i].message == msg)
				return (int)i;
		return -1;
	}
};

// Runs inside the namespaces: sets up the rules file and the holders
// (their arguments come from the environment, so that this shell's own
// command line never holds them), then becomes the tool.
inline const char *kNamespaceScript = R"SH(
set -eu
if [ -n "${ZQT_UPPER:-}" ]; then
	mount -t overlay overlay -o "lowerdir=/etc,upperdir=$ZQT_UPPER,workdir=$ZQT_WORK" /etc
	mkdir -p "$(dirname "$ZQT_RULES")"
	: > "$ZQT_RULES"
fi
# Holders and the tool may run as other users: they reach their files
# through the run's directory.
chmod 0711 "$ZQT_DIR"
mkdir -m 1777 "$ZQT_DIR/ready"
i=1
while [ "$i" -le "${ZQT_HOLDERS:-0}" ]; do
	eval "args=\$ZQT_HOLDER_$i"
	eval "uid=\${ZQT_HOLDER_UID_$i:-0}"
	ready="$ZQT_DIR/ready/$i"
	as=""
	[ "$uid" -eq 0 ] || as="setpriv --reuid=$uid --regid=$uid --clear-groups --"
	# shellcheck disable=SC2086
	ZQT_READY="$ready" $as "$ZQT_HOLDER_BIN" $args &
	n=0
	while [ ! -e "$ready" ]; do
		n=$((n + 1))
		[ "$n" -lt 1000 ] || { echo "holder $i did not start" >&2; exit 99; }
		sleep 0.01
	done
	i=$((i + 1))
done
as=""
if [ "${ZQT_TOOL_UID:-0}" -ne 0 ]; then
	: >> "$ZQ_TEST_LOG"
	chown "$ZQT_TOOL_UID" "$ZQ_TEST_LOG"
	as="setpriv --reuid=$ZQT_TOOL_UID --regid=$ZQT_TOOL_UID --clear-groups --"
fi
exec $as env LD_PRELOAD="$ZQT_PRELOAD" "$@"
)SH";

inline ToolRun run_tool(const std::vector<std::string> &args, const ToolOptions &o = {})
{
	TempDir dir;
	std::string log = dir.file("log");
	std::string libdir = o.notify_dir.empty() ? dir.path() : o.notify_dir;
	std::string preload = ZQ_TEST_SHIM;
	for (auto &p : o.preload)
		preload += ":" + p;
	const char *asan = getenv("ASAN_OPTIONS");
	std::string asan_opts = std::string(asan ? asan : "") + ":verify_asan_link_order=0";

	ProcessOptions popt;
	popt.timeout_sec = o.timeout_sec;
	popt.unset_env = {"zq_model", "ETC", "DISPLAY", "XAUTHORITY", "POSIXLY_CORRECT",
			  "LD_PRELOAD"};
	popt.set_env = {"ZQ_TEST_LOG=" + log, "LD_LIBRARY_PATH=" + libdir,
			"ASAN_OPTIONS=" + asan_opts};
	std::vector<std::string> argv;
	if (!o.private_proc && !o.rules_file) {
		popt.set_env.push_back("LD_PRELOAD=" + preload);
		if (!o.netns.empty())
			argv = {"/usr/bin/nsenter", "--net=/run/netns/" + o.netns};
		if (!o.stdout_redirect.empty())
			argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + o.stdout_redirect});
		argv.push_back(kTool);
	} else {
		argv = {"/usr/bin/unshare", "--mount", "--pid", "--fork", "--mount-proc",
			"/bin/sh", "-c", kNamespaceScript, "sh", kTool};
		popt.set_env.push_back("ZQT_PRELOAD=" + preload);
		popt.set_env.push_back("ZQT_DIR=" + dir.path());
		popt.set_env.push_back("ZQT_HOLDER_BIN=" ZQ_AUTH_HOLDER);
		popt.set_env.push_back("ZQT_HOLDERS=" + std::to_string(o.holders.size()));
		for (size_t i = 0; i < o.holders.size(); i++)
			popt.set_env.push_back("ZQT_HOLDER_" + std::to_string(i + 1) + "=" +
					       o.holders[i]);
		for (size_t i = 0; i < o.holder_uids.size(); i++)
			popt.set_env.push_back("ZQT_HOLDER_UID_" + std::to_string(i + 1) + "=" +
					       std::to_string(o.holder_uids[i]));
		popt.set_env.push_back("ZQT_TOOL_UID=" + std::to_string(o.tool_uid));
		if (o.rules_file) {
			std::filesystem::create_directories(dir.file("upper"));
			std::filesystem::create_directories(dir.file("work"));
			popt.set_env.push_back("ZQT_UPPER=" + dir.file("upper"));
			popt.set_env.push_back("ZQT_WORK=" + dir.file("work"));
			popt.set_env.push_back("ZQT_RULES=" + kRulesFile);
		}
	}
	for (auto &e : o.env)
		popt.set_env.push_back(e);
	argv.insert(argv.end(), args.begin(), args.end());

	ToolRun run;
	run.res = run_process(argv, popt);
	run.log = read_shim_log(log);
	return run;
}

// The library's start line first and its end line last.
inline void expect_start_and_end(const ToolRun &r)
{
	ASSERT_GE(r.log.size(), 2u);
	EXPECT_EQ(r.log.front().source, "io/zqmux/zqmux");
	EXPECT_NE(r.log.front().message.find("] zqmux_init()\n"), std::string::npos)
		<< r.log.front().message;
	EXPECT_EQ(r.log.back().source, "io/zqmux/zqmux");
	EXPECT_NE(r.log.back().message.find("] zqmux_exit()\n"), std::string::npos)
		<< r.log.back().message;
}
