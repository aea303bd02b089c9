// CUPS's cupsd as a test peer, with one discovery back end of the
// test's own (header-only).
//
//   Cupsd cups("zq", script);   // script: the back end's text
//   ZQ_ASSERT_READY(cups);
//   ProcessResult r = cups.lpinfo({"-l", "-v"});
//
// cupsd runs in a network namespace of its own with only loopback up,
// listens on a unix socket in the fixture's directory alone, and keeps
// its configuration, spool, cache, state and logs there. In a private
// mount namespace, tmpfs lies over the machine's run, spool, cache and
// log directories of the print system, and the fixture's back-end
// directory over /usr/lib/cups/backend, so that cups-deviced runs no
// back end but the test's (the distribution's probe the network).
// cupsd is stopped by its pid when the fixture goes.
#pragma once

#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "netns.h"
#include "process.h"

namespace zqtest {

inline const char *kCupsd = "/usr/sbin/cupsd";
inline const char *kLpinfo = "/usr/sbin/lpinfo";
inline const char *kCupsDeviced = "/usr/lib/cups/daemon/cups-deviced"; // Debian's cups
inline const char *kCupsBackendDir = "/usr/lib/cups/backend";

// Fails a test whose peer program is missing when privileged tests are
// required (the peers are installed by scripts/install-deps), else skips.
#define ZQ_NEED_PROGRAM(path)                                                         \
	do {                                                                          \
		if (access((path), X_OK) != 0) {                                      \
			if (zqtest::privileged_tests_required())                      \
				FAIL() << (path) << " is missing (scripts/install-deps)"; \
			GTEST_SKIP() << (path) << " is missing";                      \
		}                                                                     \
	} while (0)

// A network namespace of the test's own with loopback up and nothing else;
// named like NetnsPair's, so that one left by a crashed run is removed.
class LoopbackNetns {
public:
	LoopbackNetns()
	{
		static std::atomic<int> counter{0};
		name_ = std::string(NetnsPair::kPrefix) + std::to_string(getpid()) + "-lo" +
			std::to_string(counter++);
		std::string out;
		if (run_command({"ip", "netns", "add", name_}, &out) != 0) {
			error_ = "ip netns add " + name_ + ": " + out;
			return;
		}
		made_ = true;
		if (run_command({"ip", "-n", name_, "link", "set", "lo", "up"}, &out) != 0) {
			error_ = "lo up: " + out;
			return;
		}
		fd_ = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
		if (fd_ < 0)
			error_ = "cannot open the namespace: " + std::string(strerror(errno));
	}
	~LoopbackNetns()
	{
		if (fd_ >= 0)
			close(fd_);
		if (made_)
			run_command({"ip", "netns", "del", name_});
	}
	LoopbackNetns(const LoopbackNetns &) = delete;
	LoopbackNetns &operator=(const LoopbackNetns &) = delete;

	bool ok() const { return fd_ >= 0; }
	const std::string &error() const { return error_; }
	int fd() const { return fd_; }

private:
	std::string name_, error_;
	int fd_ = -1;
	bool made_ = false;
};

class Cupsd {
public:
	// backend: the file name in the back-end directory; script: its text.
	// Mode 0700 and owner root make cups-deviced run it as root.
	Cupsd(const std::string &backend, const std::string &script)
	{
		if (!net_.ok()) {
			error_ = net_.error();
			return;
		}
		const std::string d = dir_.path();
		chmod(d.c_str(), 0755); // cupsd's own children run as lp
		for (const char *sub : {"root", "spool", "cache", "state", "tmp", "log", "backend"})
			std::filesystem::create_directories(dir_.file(sub));
		std::string be = dir_.write("backend/" + backend, script);
		chmod(be.c_str(), 0700);
		socket_ = dir_.file("cups.sock");
		dir_.write("cupsd.conf", "LogLevel debug\n"
					 "Listen " + socket_ + "\n"
					 "Browsing No\n"
					 "BrowseLocalProtocols none\n"
					 "WebInterface No\n"
					 "DefaultAuthType None\n"
					 "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
					 "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
					 "  </Limit>\n</Policy>\n");
		dir_.write("cups-files.conf", "ServerRoot " + dir_.file("root") + "\n"
					      "RequestRoot " + dir_.file("spool") + "\n"
					      "CacheDir " + dir_.file("cache") + "\n"
					      "StateDir " + dir_.file("state") + "\n"
					      "TempDir " + dir_.file("tmp") + "\n"
					      "AccessLog " + dir_.file("log/access_log") + "\n"
					      "ErrorLog " + error_log_path() + "\n"
					      "PageLog " + dir_.file("log/page_log") + "\n"
					      "SystemGroup root\n");

		DaemonSpec how;
		how.argv = {kCupsd, "-f", "-c", dir_.file("cupsd.conf"), "-s",
			     dir_.file("cups-files.conf")};
		how.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
		how.netns_fd = net_.fd();
		how.log_path = dir_.file("cupsd.out");
		// The machine's own directories of the print system, hidden.
		for (const char *p : {"/run", "/var/spool/cups", "/var/cache/cups", "/var/log/cups"})
			if (std::filesystem::is_directory(p))
				how.private_mounts.push_back({p, ""});
		how.private_mounts.push_back({kCupsBackendDir, dir_.file("backend")});
		daemon_ = spawn_daemon(how);
		if (daemon_.pid() <= 0) {
			error_ = "cannot start cupsd";
			return;
		}
		ok_ = wait_until([&] { return !daemon_.running() || listening(); },
				 std::chrono::seconds(20)) &&
		      daemon_.running();
		if (!ok_)
			error_ = "cupsd did not start: " + read_file(dir_.file("cupsd.out")) +
				 read_file(error_log_path());
	}
	Cupsd(const Cupsd &) = delete;
	Cupsd &operator=(const Cupsd &) = delete;

	bool ok() const { return ok_; }
	const std::string &error() const { return error_; }
	const std::string &socket() const { return socket_; }
	const TempDir &dir() const { return dir_; }
	std::string error_log_path() const { return dir_.file("log/error_log"); }
	std::string error_log() const { return read_file(error_log_path()); }
	pid_t pid() const { return daemon_.pid(); }
	void stop() { daemon_.stop(); }

	// lpinfo with these arguments against this cupsd alone.
	ProcessResult lpinfo(const std::vector<std::string> &args) const
	{
		std::vector<std::string> argv{kLpinfo};
		argv.insert(argv.end(), args.begin(), args.end());
		ProcessOptions o;
		o.timeout_sec = 90;
		o.unset_env = {"LD_PRELOAD", "CUPS_USER", "CUPS_ENCRYPTION"};
		// A UTF-8 locale: lpinfo writes the texts as they came.
		o.set_env = {"CUPS_SERVER=" + socket_, "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
		return run_process(argv, o);
	}

private:
	bool listening() const
	{
		int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd < 0)
			return false;
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		if (socket_.size() >= sizeof(a.sun_path)) {
			close(fd);
			return false;
		}
		memcpy(a.sun_path, socket_.c_str(), socket_.size() + 1);
		bool ok = connect(fd, (sockaddr *)&a, sizeof(a)) == 0;
		close(fd);
		return ok;
	}

	LoopbackNetns net_;
	TempDir dir_;
	std::string socket_, error_;
	Daemon daemon_;
	bool ok_ = false;
};

} // namespace zqtest
