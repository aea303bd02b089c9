// fakeusb_preload under a real program that links the real libusb.
#include <gtest/gtest.h>

#include "process.h"

namespace {

// Runs the program in a child process with the fake library preloaded, so its output shows what a
// real libusb caller gets. An empty path removes FAKEUSB_SCENARIO from the child's environment;
// otherwise a value set in the shell running the tests would leak in and NoScenarioIsAnEmptyBus
// would depend on it.
ProcessResult run_lsusb(const std::string &scenario_path)
{
	ProcessOptions opt;
	// The preloaded library comes before a sanitizer runtime.
	const char *asan = getenv("ASAN_OPTIONS");
	opt.set_env = {std::string("LD_PRELOAD=") + FAKEUSB_PRELOAD,
		       std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
			       ":verify_asan_link_order=0"};
	if (!scenario_path.empty())
		opt.set_env.push_back("FAKEUSB_SCENARIO=" + scenario_path);
	else
		opt.unset_env = {"FAKEUSB_SCENARIO"};
	return run_process({LSUSB_PROG}, opt);
}

TEST(FakeUsbPreload, ScenarioFileDrivesTheRealProgram)
{
	TempDir dir;
	std::string path = dir.write("bus.txt", R"(
device 1 7 0xF1E7 0x0042
  product "zq Alpha 9"
  printer
device 3 2 0x1111 0x0001
  open-error -3
device 2 5 0xF1E7 0x0043
  index product 4
  string 4 units 0x4E2D 0x0041
)");
	auto r = run_lsusb(path);
	EXPECT_EQ(r.status, 0) << r.err;
	// The index line moves the product string to slot 4, and 0x4E2D has no single-byte form, so
	// its two units print as "?A".
	EXPECT_EQ(r.out, "001 007 f1e7:0042 [zq Alpha 9]\n"
			 "003 002 1111:0001 [LIBUSB_ERROR_ACCESS]\n"
			 "002 005 f1e7:0043 [?A]\n");
}

TEST(FakeUsbPreload, NoScenarioIsAnEmptyBus)
{
	auto r = run_lsusb("");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
}

TEST(FakeUsbPreload, BadScenarioStopsTheProgram)
{
	TempDir dir;
	std::string path = dir.write("bad.txt", "device 1 1 1 1\nbogus\n");
	auto r = run_lsusb(path);
	EXPECT_EQ(r.status, 70);
	EXPECT_EQ(r.err, "fakeusb: " + path + ": line 2: unknown keyword bogus\n");
	EXPECT_EQ(r.out, "");
}

} // namespace
