// Network namespaces and daemons of a test's own (header-only).
//
//   NetnsPair pair;            // namespaces "zqn<pid>-<n>a" and "...b", each
//   ZQ_ASSERT_READY(pair);     // with lo up and a veth end (addr_a / addr_b,
//                              // 192.0.2.1 and .2 /24) and a route for
//                              // 224.0.0.0/4; removed by the destructor.
//   pair.run_in_b([&] { ... }); // runs code on a thread inside b; sockets
//                              // made there live in b
//   DaemonSpec spec;           // argv, env, netns_fd, log_path, private_mounts
//   Daemon d = spawn_daemon(spec);
//                              // forked, moved into a, optionally in a private
//                              // mount namespace with tmpfs or bind mounts
//                              // over fixed paths, exec'd; killed by its pid
//                              // (TERM, then KILL) when d goes out of scope
//
// Names carry the pid, so parallel runs never collide; namespaces left by a
// crashed run of ours (its pid gone) are removed by the next NetnsPair.
// Everything here needs root: start privileged tests with ZQ_NEED_ROOT(),
// which fails instead of skipping when ZQMUX_REQUIRE_PRIVILEGED_TESTS=1.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zqtest {

inline bool privileged_tests_required()
{
	const char *v = getenv("ZQMUX_REQUIRE_PRIVILEGED_TESTS");
	return v && strcmp(v, "1") == 0;
}

// Skips a test that needs root, or fails it when privileged tests are
// required. Use inside a gtest test body or SetUp.
#define ZQ_NEED_ROOT()                                                             \
	do {                                                                       \
		if (geteuid() != 0) {                                              \
			if (zqtest::privileged_tests_required())                   \
				FAIL() << "root needed, and privileged tests are required"; \
			GTEST_SKIP() << "needs root";                              \
		}                                                                  \
	} while (0)

// Fails the test when a fixture could not be set up (never a skip).
#define ZQ_ASSERT_READY(fixture) ASSERT_TRUE((fixture).ok()) << (fixture).error()

// Runs argv without a shell; returns the exit status and appends the
// program's output to *out.
inline int run_command(const std::vector<std::string> &argv, std::string *out = nullptr)
{
	int pipefd[2];
	if (pipe2(pipefd, O_CLOEXEC) != 0)
		return -1;
	std::vector<char *> args;
	for (auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(pipefd[1], 1);
		dup2(pipefd[1], 2);
		execvp(args[0], args.data());
		_exit(127);
	}
	close(pipefd[1]);
	char buf[512];
	ssize_t n;
	while ((n = read(pipefd[0], buf, sizeof(buf))) > 0)
		if (out)
			out->append(buf, n);
	close(pipefd[0]);
	int st = 0;
	if (pid < 0 || waitpid(pid, &st, 0) < 0)
		return -1;
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Runs fn on a new thread that first enters the network namespace netns_fd
// (-1: stays where it is); waits for it. Exceptions and a failed setns
// come back as false.
inline bool run_in_netns(int netns_fd, const std::function<void()> &fn)
{
	bool ok = true;
	std::thread t([&] {
		if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) != 0) {
			ok = false;
			return;
		}
		fn();
	});
	t.join();
	return ok;
}

// A thread that lives in a network namespace until it is joined; for
// simulated peers that run beside the code under test.
class NetnsThread {
public:
	NetnsThread() = default;
	NetnsThread(int netns_fd, std::function<void()> fn)
	{
		t_ = std::thread([netns_fd, fn = std::move(fn)] {
			if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) != 0)
				return;
			fn();
		});
	}
	NetnsThread(NetnsThread &&) = default;
	NetnsThread &operator=(NetnsThread &&o)
	{
		join();
		t_ = std::move(o.t_);
		return *this;
	}
	~NetnsThread() { join(); }
	void join()
	{
		if (t_.joinable())
			t_.join();
	}

private:
	std::thread t_;
};

class NetnsPair {
public:
	static constexpr const char *kPrefix = "zqn";

	NetnsPair()
	{
		remove_stale();
		static std::atomic<int> counter{0};
		std::string base = std::string(kPrefix) + std::to_string(getpid()) + "-" +
				   std::to_string(counter++);
		name_a_ = base + "a";
		name_b_ = base + "b";
		// Interface names are limited to 15 characters.
		std::string vbase = "zqv" + std::to_string(getpid()) + "x" +
				    std::to_string(counter.load() % 100);
		if_a_ = vbase + "a";
		if_b_ = vbase + "b";
		ok_ = setup();
		if (!ok_)
			teardown();
	}
	~NetnsPair() { teardown(); }
	NetnsPair(const NetnsPair &) = delete;
	NetnsPair &operator=(const NetnsPair &) = delete;

	bool ok() const { return ok_; }
	const std::string &error() const { return error_; }
	const std::string &name_a() const { return name_a_; }
	const std::string &name_b() const { return name_b_; }
	const std::string &if_a() const { return if_a_; }
	const std::string &if_b() const { return if_b_; }
	const char *addr_a() const { return "192.0.2.1"; }
	const char *addr_b() const { return "192.0.2.2"; }
	int fd_a() const { return fd_a_; }
	int fd_b() const { return fd_b_; }

	bool run_in_a(const std::function<void()> &fn) const { return run_in_netns(fd_a_, fn); }
	bool run_in_b(const std::function<void()> &fn) const { return run_in_netns(fd_b_, fn); }

private:
	bool ip(std::vector<std::string> args)
	{
		args.insert(args.begin(), "ip");
		std::string out;
		int st = run_command(args, &out);
		if (st != 0) {
			std::string cmd;
			for (auto &a : args)
				cmd += a + " ";
			error_ += cmd + "-> " + std::to_string(st) + ": " + out;
			return false;
		}
		return true;
	}

	bool side(const std::string &ns, const std::string &ifname, const char *addr)
	{
		return ip({"-n", ns, "link", "set", "lo", "up"}) &&
		       ip({"-n", ns, "addr", "add", std::string(addr) + "/24", "dev", ifname}) &&
		       ip({"-n", ns, "link", "set", ifname, "up"}) &&
		       ip({"-n", ns, "route", "add", "224.0.0.0/4", "dev", ifname});
	}

	bool setup()
	{
		if (!ip({"netns", "add", name_a_}))
			return false;
		made_a_ = true;
		if (!ip({"netns", "add", name_b_}))
			return false;
		made_b_ = true;
		if (!ip({"link", "add", if_a_, "netns", name_a_, "type", "veth", "peer", "name",
			 if_b_, "netns", name_b_}))
			return false;
		if (!side(name_a_, if_a_, addr_a()) || !side(name_b_, if_b_, addr_b()))
			return false;
		fd_a_ = open(("/run/netns/" + name_a_).c_str(), O_RDONLY | O_CLOEXEC);
		fd_b_ = open(("/run/netns/" + name_b_).c_str(), O_RDONLY | O_CLOEXEC);
		if (fd_a_ < 0 || fd_b_ < 0) {
			error_ += "cannot open the namespaces: " + std::string(strerror(errno));
			return false;
		}
		return true;
	}

	void teardown()
	{
		if (fd_a_ >= 0)
			close(fd_a_);
		if (fd_b_ >= 0)
			close(fd_b_);
		fd_a_ = fd_b_ = -1;
		// Deleting a namespace removes its veth end, and so the pair.
		if (made_a_)
			run_command({"ip", "netns", "del", name_a_});
		if (made_b_)
			run_command({"ip", "netns", "del", name_b_});
		made_a_ = made_b_ = false;
	}

	// Namespaces named by a run of ours whose process is gone.
	static void remove_stale()
	{
		DIR *d = opendir("/run/netns");
		if (!d)
			return;
		std::vector<std::string> stale;
		while (dirent *e = readdir(d)) {
			std::string n = e->d_name;
			if (n.rfind(kPrefix, 0) != 0)
				continue;
			size_t i = strlen(kPrefix), j = i;
			while (j < n.size() && isdigit((unsigned char)n[j]))
				j++;
			if (j == i || j >= n.size() || n[j] != '-')
				continue;
			pid_t pid = atoi(n.substr(i, j - i).c_str());
			if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
				stale.push_back(n);
		}
		closedir(d);
		for (auto &n : stale)
			run_command({"ip", "netns", "del", n});
	}

	std::string name_a_, name_b_, if_a_, if_b_, error_;
	int fd_a_ = -1, fd_b_ = -1;
	bool made_a_ = false, made_b_ = false, ok_ = false;
};

// A process of the test's own, killed by its pid when the owner goes.
class Daemon {
public:
	Daemon() = default;
	explicit Daemon(pid_t pid) : pid_(pid) {}
	Daemon(Daemon &&o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
	Daemon &operator=(Daemon &&o) noexcept
	{
		if (this != &o) {
			stop();
			pid_ = std::exchange(o.pid_, -1);
		}
		return *this;
	}
	~Daemon() { stop(); }

	pid_t pid() const { return pid_; }
	bool running() const
	{
		if (pid_ <= 0)
			return false;
		int st;
		return waitpid(pid_, &st, WNOHANG) == 0;
	}
	// TERM, up to two seconds to go, then KILL; always reaped.
	void stop()
	{
		if (pid_ <= 0)
			return;
		kill(pid_, SIGTERM);
		int st;
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
		while (waitpid(pid_, &st, WNOHANG) == 0) {
			if (std::chrono::steady_clock::now() > end) {
				kill(pid_, SIGKILL);
				waitpid(pid_, &st, 0);
				break;
			}
			usleep(10000);
		}
		pid_ = -1;
	}

private:
	pid_t pid_ = -1;
};

struct DaemonSpec {
	std::vector<std::string> argv;  // argv[0] a full path
	std::vector<std::string> env;   // the whole environment, "KEY=VALUE"
	int netns_fd = -1;              // network namespace to enter, or -1
	std::string log_path;           // stdout and stderr; empty: /dev/null
	// Private mount namespace when not empty: each {target, source} mounts
	// a fresh tmpfs on target (source empty) or binds source over it.
	std::vector<std::pair<std::string, std::string>> private_mounts;
};

// Forks and execs spec.argv; an invalid Daemon when fork fails. A child
// that cannot enter its namespaces exits with 126 before the exec.
inline Daemon spawn_daemon(const DaemonSpec &spec)
{
	std::vector<char *> args, envp;
	for (auto &a : spec.argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	for (auto &e : spec.env)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);
	const char *log = spec.log_path.empty() ? "/dev/null" : spec.log_path.c_str();

	pid_t pid = fork();
	if (pid != 0)
		return Daemon(pid);
	// Child: system calls only until the exec.
	int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd >= 0) {
		dup2(fd, 1);
		dup2(fd, 2);
	}
	int null_fd = open("/dev/null", O_RDONLY);
	if (null_fd >= 0)
		dup2(null_fd, 0);
	if (spec.netns_fd >= 0 && setns(spec.netns_fd, CLONE_NEWNET) != 0)
		_exit(126);
	if (!spec.private_mounts.empty()) {
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			_exit(126);
		for (auto &m : spec.private_mounts) {
			int r = m.second.empty()
					? mount("tmpfs", m.first.c_str(), "tmpfs", 0, "mode=0755")
					: mount(m.second.c_str(), m.first.c_str(), nullptr, MS_BIND, nullptr);
			if (r != 0)
				_exit(126);
		}
	}
	execve(args[0], args.data(), envp.data());
	_exit(127);
}

// Reads a whole file (empty when it cannot be read).
inline std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Waits up to timeout for pred; false when it never held.
inline bool wait_until(const std::function<bool()> &pred,
		       std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
	auto end = std::chrono::steady_clock::now() + timeout;
	while (!pred()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		usleep(20000);
	}
	return true;
}

} // namespace zqtest
