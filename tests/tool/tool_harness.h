// Runs the built zq-locate as a child process with its log captured, in
// a controlled environment: no zq_model, ETC, DISPLAY or XAUTHORITY
// unless a test gives them, and a library path that holds no
// notification library unless a test names a double's directory.
// Optionally inside private PID and mount namespaces (a /proc of its own
// with "X server" processes, the device rules file on an overlay of /etc,
// a datagram listener on /dev/log).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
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
	// With private_proc: how each holder runs, by position (absent or
	// empty: plainly). "nodump": it makes itself non-dumpable. "setuid":
	// a set-user-id copy that its user owns, run by root. "setuid-root":
	// a set-user-id copy that root owns, run by its user.
	std::vector<std::string> holder_modes;
	unsigned tool_uid = 0;
	bool rules_file = false; // the device rules file, on an overlay of /etc
	std::string netns;       // run in this named network namespace
	// Shell redirections of the tool's standard descriptors (">/dev/full",
	// ">&-", "2>&-"); empty: the pipes that res.out and res.err read.
	std::string stdout_redirect;
	// The C library's own syslog, which holds a socket, to a datagram
	// listener on /dev/log (on an overlay of /dev in a private mount
	// namespace) instead of the shim, which holds none.
	bool dev_log = false;
	int timeout_sec = 60;
};

struct ToolRun {
	ProcessResult res;
	std::vector<LogLine> log;
	// With dev_log: every datagram as received. A log line is parsed off
	// each; one without a syslog header is kept whole with prio -1.
	std::vector<std::string> datagrams;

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

// Stands for the system logger: a datagram socket that is read for the
// whole run, as a logger reads, since a full queue would block the
// sender.
class DevLogListener {
public:
	explicit DevLogListener(const std::string &path) : path_(path)
	{
		fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_un sa{};
		sa.sun_family = AF_UNIX;
		if (fd_ < 0 || path.size() >= sizeof(sa.sun_path))
			return;
		memcpy(sa.sun_path, path.c_str(), path.size() + 1);
		if (bind(fd_, (sockaddr *)&sa, sizeof(sa)) != 0 || chmod(path.c_str(), 0666) != 0)
			return;
		ok_ = true;
		reader_ = std::thread([this] { read_until_stopped(); });
	}
	~DevLogListener() { stop(); if (fd_ >= 0) close(fd_); }
	DevLogListener(const DevLogListener &) = delete;
	DevLogListener &operator=(const DevLogListener &) = delete;
	bool ok() const { return ok_; }

	// Once the sender is gone: everything it sent, in order.
	std::vector<std::string> stop()
	{
		stopping_ = true;
		if (reader_.joinable())
			reader_.join();
		return got_;
	}

private:
	void read_until_stopped()
	{
		// After the stop, what is still queued is read to its end.
		for (bool last = false; !last;) {
			last = stopping_;
			pollfd p{fd_, POLLIN, 0};
			while (poll(&p, 1, last ? 0 : 20) > 0) {
				char buf[65536];
				ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
				if (n < 0)
					break;
				got_.emplace_back(buf, n);
			}
		}
	}

	std::string path_;
	int fd_ = -1;
	bool ok_ = false;
	std::atomic<bool> stopping_{false};
	std::thread reader_;
	std::vector<std::string> got_;
};

// A log line from a datagram of the C library's syslog: "<PRI>Mmm dd
// hh:mm:ss TAG: TEXT".
inline LogLine parse_syslog_datagram(const std::string &d)
{
	static const std::regex header(
		R"(^<([0-9]+)>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} zq-locate: )");
	std::smatch m;
	if (!std::regex_search(d, m, header))
		return {-1, "", d, 0};
	return parse_log_text(LOG_PRI(std::stoi(m[1].str())), d.substr(m[0].length()));
}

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
	eval "mode=\${ZQT_HOLDER_MODE_$i:-}"
	ready="$ZQT_DIR/ready/$i"
	bin="$ZQT_HOLDER_BIN"
	nodump=""
	setuid=""
	case "$mode" in
	nodump) nodump=1 ;;
	setuid|setuid-root)
		setuid=1
		# A file system of our own, since the run's may be nosuid.
		if [ ! -d "$ZQT_DIR/suid" ]; then
			mkdir "$ZQT_DIR/suid"
			mount -t tmpfs -o mode=0755 tmpfs "$ZQT_DIR/suid"
		fi
		bin="$ZQT_DIR/suid/holder-$i"
		cp "$ZQT_HOLDER_BIN" "$bin"
		if [ "$mode" = setuid ]; then chown "$uid" "$bin"; uid=0; fi
		chmod 4755 "$bin" ;;
	esac
	as=""
	[ "$uid" -eq 0 ] || as="setpriv --reuid=$uid --regid=$uid --clear-groups --"
	# shellcheck disable=SC2086
	ZQT_READY="$ready" ZQT_NONDUMPABLE="$nodump" ZQT_SETUID="$setuid" $as "$bin" $args &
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
	# The build tree may lie in a home directory closed to other users
	# (a checkout in /root): such a tool reaches its binary, its library,
	# the log shim and the notification double through the run's
	# directory instead.
	mkdir "$ZQT_DIR/build"
	mount --bind "$ZQT_BUILD" "$ZQT_DIR/build"
	reach() {
		out="" rest="$1:"
		while [ -n "$rest" ]; do
			p=${rest%%:*} rest=${rest#*:}
			case $p in "$ZQT_BUILD"/*) p="$ZQT_DIR/build${p#"$ZQT_BUILD"}" ;; esac
			out="${out:+$out:}$p"
		done
		printf '%s' "$out"
	}
	tool=$(reach "$1")
	shift
	set -- "$tool" "$@"
	ZQT_PRELOAD=$(reach "$ZQT_PRELOAD")
	LD_LIBRARY_PATH=$(reach "$LD_LIBRARY_PATH")
	export LD_LIBRARY_PATH
fi
if [ -n "${ZQT_DEVLOG:-}" ]; then
	mkdir "$ZQT_DIR/dev-upper" "$ZQT_DIR/dev-work"
	mount -t overlay overlay -o "lowerdir=/dev,upperdir=$ZQT_DIR/dev-upper,workdir=$ZQT_DIR/dev-work" /dev
	: > /dev/log
	mount --bind "$ZQT_DEVLOG" /dev/log
fi
eval "exec $as env LD_PRELOAD=\"\$ZQT_PRELOAD\" \"\$@\" ${ZQT_REDIRECT:-}"
)SH";

inline ToolRun run_tool(const std::vector<std::string> &args, const ToolOptions &o = {})
{
	TempDir dir;
	std::string log = dir.file("log");
	std::string libdir = o.notify_dir.empty() ? dir.path() : o.notify_dir;
	std::string preload = o.dev_log ? "" : ZQ_TEST_SHIM;
	for (auto &p : o.preload)
		preload += (preload.empty() ? "" : ":") + p;
	const char *asan = getenv("ASAN_OPTIONS");
	std::string asan_opts = std::string(asan ? asan : "") + ":verify_asan_link_order=0";

	ProcessOptions popt;
	popt.timeout_sec = o.timeout_sec;
	popt.unset_env = {"zq_model", "ETC", "DISPLAY", "XAUTHORITY", "POSIXLY_CORRECT",
			  "LD_PRELOAD"};
	popt.set_env = {"ZQ_TEST_LOG=" + log, "LD_LIBRARY_PATH=" + libdir,
			"ASAN_OPTIONS=" + asan_opts};
	std::vector<std::string> argv;
	if (!o.private_proc && !o.rules_file && !o.dev_log) {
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
		popt.set_env.push_back("ZQT_REDIRECT=" + o.stdout_redirect);
		popt.set_env.push_back("ZQT_DIR=" + dir.path());
		popt.set_env.push_back("ZQT_BUILD=" ZQ_BINARY_DIR);
		popt.set_env.push_back("ZQT_HOLDER_BIN=" ZQ_AUTH_HOLDER);
		popt.set_env.push_back("ZQT_HOLDERS=" + std::to_string(o.holders.size()));
		for (size_t i = 0; i < o.holders.size(); i++)
			popt.set_env.push_back("ZQT_HOLDER_" + std::to_string(i + 1) + "=" +
					       o.holders[i]);
		for (size_t i = 0; i < o.holder_uids.size(); i++)
			popt.set_env.push_back("ZQT_HOLDER_UID_" + std::to_string(i + 1) + "=" +
					       std::to_string(o.holder_uids[i]));
		for (size_t i = 0; i < o.holder_modes.size(); i++)
			popt.set_env.push_back("ZQT_HOLDER_MODE_" + std::to_string(i + 1) + "=" +
					       o.holder_modes[i]);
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

	std::unique_ptr<DevLogListener> listener;
	if (o.dev_log) {
		listener = std::make_unique<DevLogListener>(dir.file("dev-log"));
		EXPECT_TRUE(listener->ok()) << "no listener for /dev/log";
		popt.set_env.push_back("ZQT_DEVLOG=" + dir.file("dev-log"));
	}

	ToolRun run;
	run.res = run_process(argv, popt);
	if (listener) {
		run.datagrams = listener->stop();
		for (auto &d : run.datagrams)
			run.log.push_back(parse_syslog_datagram(d));
	} else {
		run.log = read_shim_log(log);
	}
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
