// Start and end of a process linked with the library, run as a child
// process with its log captured by the syslog shim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

// Runs a program from the test binaries' directory with the shim preloaded and returns what it
// logged. The log file lies in dir, so it is read before dir goes out of scope.
std::vector<LogLine> run_logged(const std::string &prog, ProcessResult *res)
{
	TempDir dir;
	std::string log = dir.file("log");
	ProcessOptions opt;
	// AddressSanitizer stops a program when another library is loaded ahead of its runtime, as the
	// preloaded shim is; the option turns that check off.
	opt.set_env = {"LD_PRELOAD=" ZQ_TEST_SHIM, "ZQ_TEST_LOG=" + log,
		       "ASAN_OPTIONS=verify_asan_link_order=0"};
	*res = run_process({std::string(ZQ_TEST_BIN_DIR) + "/" + prog}, opt);
	return read_shim_log(log);
}

bool contains(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

TEST(Lifecycle, ExitClosesOpenChannelsInOrderThenDevice)
{
	ProcessResult res;
	auto lines = run_logged("cleanup_prog", &res);
	ASSERT_EQ(res.status, 0) << res.err;
	std::vector<std::string> seq;
	// Each line is cut down to its priority and the part that is the same in every run; lines of
	// no interest here are dropped. Priority 6 is LOG_INFO and 3 is LOG_ERR, so a trace line for
	// channel 2 becomes "6 trace cd=2".
	for (auto &l : lines) {
		std::string p = std::to_string(l.prio) + " ";
		const std::string &m = l.message;
		if (contains(m, "] zqmux_exit()\n"))
			seq.push_back(p + "exit");
		else if (m.rfind("device_cleanup", 0) == 0)
			seq.push_back(p + m);
		else if (contains(m, "] zqmux_channel_close() dd=1 cd="))
			seq.push_back(p + "trace " + m.substr(m.find("cd=")));
		else if (contains(m, "] zqmux_device_close() dd=1\n"))
			seq.push_back(p + "trace device_close");
	}
	std::vector<std::string> want = {
		"6 exit",
		"3 device_cleanup: device uri=zq:/usb/A?serial=1\n",
		"3 device_cleanup: close channel 2...\n",
		"6 trace cd=2\n",
		"3 device_cleanup: done closing channel 2\n",
		"3 device_cleanup: close channel 4...\n",
		"6 trace cd=4\n",
		"3 device_cleanup: done closing channel 4\n",
		"3 device_cleanup: close device dd=1...\n",
		"6 trace device_close",
		"3 device_cleanup: done closing device dd=1\n",
	};
	EXPECT_EQ(seq, want);
}

TEST(Lifecycle, SharedLibraryLogsStartAndEnd)
{
	ProcessResult res;
	auto lines = run_logged("c_header_prog", &res);
	ASSERT_EQ(res.status, 0) << res.err;
	EXPECT_EQ(res.out, "ok\n");
	// front() and back() need a line to exist, and two lines keep the start and the end apart.
	ASSERT_GE(lines.size(), 2u);
	char init[64], exit_[64];
	snprintf(init, sizeof(init), "] zqmux_init()\n");
	snprintf(exit_, sizeof(exit_), "] zqmux_exit()\n");
	EXPECT_TRUE(contains(lines.front().message, init));
	EXPECT_TRUE(contains(lines.back().message, exit_));
	for (auto &l : lines) {
		EXPECT_EQ(l.source, "io/zqmux/zqmux") << l.message;
		// This one message may be an error; every other line must be informational.
		EXPECT_EQ(l.prio, l.message == "invalid dstat state\n" ? LOG_ERR : LOG_INFO)
			<< l.message;
	}
}

} // namespace
