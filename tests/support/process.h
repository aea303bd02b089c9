// Runs a program as a child process for process tests: its standard
// output and error, its exit status, and the log captured by the
// preloaded syslog shim.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"

// Forks a program, collects its two output streams through pipes until both close or time runs
// out, then reaps it and reports how it ended. When the child runs with the syslog shim and a log
// path in its environment, read_shim_log turns that file into the same LogLine records that
// in-process capture yields. TempDir supplies a place for such files and must outlive the child
// that uses them.
struct ProcessResult {
	int status = -1;    // exit status, or 128 + signal
	bool timed_out = false;
	std::string out;
	std::string err;
};

struct ProcessOptions {
	std::vector<std::string> set_env;   // "KEY=VALUE"
	std::vector<std::string> unset_env; // "KEY"
	int timeout_sec = 60;               // kills the child after this
	std::string cwd;
};

// argv[0] must be a path, since execv does not search PATH. Status stays -1 if the pipes cannot be
// made; 126 means the working directory could not be entered and 127 that the exec failed.
inline ProcessResult run_process(const std::vector<std::string> &argv,
				 const ProcessOptions &opt = {})
{
	ProcessResult r;
	int out_pipe[2], err_pipe[2];
	if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
		return r;

	pid_t pid = fork();
	if (pid == 0) {
		dup2(out_pipe[1], 1);
		dup2(err_pipe[1], 2);
		int devnull = open("/dev/null", O_RDONLY);
		if (devnull >= 0)
			dup2(devnull, 0);
		// Removal comes first, so a key in both lists ends up set.
		for (auto &k : opt.unset_env)
			unsetenv(k.c_str());
		for (auto &kv : opt.set_env) {
			// Splits at the first '=', so "A=b=c" sets A to "b=c".
			auto eq = kv.find('=');
			setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
		}
		if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
			_exit(126);
		std::vector<char *> args;
		for (auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	// The parent must drop its write ends, or the reads below would never see end of file.
	close(out_pipe[1]);
	close(err_pipe[1]);

	// One deadline covers the whole run; output from the child does not extend it.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout_sec);
	struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
	int open_fds = 2;
	while (open_fds > 0) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				    deadline - std::chrono::steady_clock::now())
				    .count();
		if (left <= 0) {
			kill(pid, SIGKILL);
			r.timed_out = true;
			break;
		}
		if (poll(fds, 2, (int)left) < 0)
			break;
		// Both pipes are drained in turn, so the child cannot stall on a full one while the parent
		// waits on the other.
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
				continue;
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n <= 0) {
				close(fds[i].fd);
				// poll ignores negative descriptors, which retires this entry while the other
				// continues.
				fds[i].fd = -1;
				open_fds--;
			} else {
				(i == 0 ? r.out : r.err).append(buf, n);
			}
		}
	}
	for (auto &f : fds)
		if (f.fd >= 0)
			close(f.fd);
	int st = 0;
	waitpid(pid, &st, 0);
	// A child killed at the deadline gives 128 + 9 = 137.
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	return r;
}

// Lines written by the syslog shim: "PRIO TEXT".
inline std::vector<LogLine> read_shim_log(const std::string &path)
{
	std::vector<LogLine> out;
	std::ifstream in(path);
	std::string line;
	while (std::getline(in, line)) {
		auto sp = line.find(' ');
		if (sp == std::string::npos)
			continue;
		// getline strips the newline; putting it back lets messages compare equal to those
		// captured in-process.
		out.push_back(parse_log_text(std::atoi(line.substr(0, sp).c_str()),
					     line.substr(sp + 1) + "\n"));
	}
	return out;
}

// A fresh directory under the system's temporary directory, removed at
// the end of the scope.
class TempDir {
public:
	TempDir()
	{
		// mkdtemp overwrites the X's in place, so the template must be a writable string.
		std::string tmpl = (std::filesystem::temp_directory_path() / "zqmux-test-XXXXXX").string();
		char *p = mkdtemp(tmpl.data());
		path_ = p ? p : "";
	}
	~TempDir()
	{
		// The error_code form keeps a failed removal from throwing out of the destructor.
		std::error_code ec;
		if (!path_.empty())
			std::filesystem::remove_all(path_, ec);
	}
	// A copy would delete the directory while the other object still used it.
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }
	std::string write(const std::string &name, const std::string &content) const
	{
		auto p = std::filesystem::path(file(name));
		std::filesystem::create_directories(p.parent_path());
		// The temporary stream closes at the end of this statement, so the content is flushed
		// before the path is returned.
		std::ofstream(p, std::ios::binary) << content;
		return p.string();
	}

private:
	std::string path_;
};
