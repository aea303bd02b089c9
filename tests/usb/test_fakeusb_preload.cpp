// fakeusb_preload under a real program that links the real libusb.
#include <gtest/gtest.h>

#include "models_fixture.h"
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

namespace {

// The shared library (with the real libusb under it) driven by a
// scenario file, with a models installation and its log captured.
struct ApiRun {
	ProcessResult res;
	std::vector<LogLine> log;
};

ApiRun run_api(const ModelsFixture &fx, const std::string &scenario,
	       const std::vector<std::string> &args)
{
	std::string log_path = fx.dir().file("syslog.txt");
	std::filesystem::remove(log_path);
	std::string scenario_path = fx.dir().write("bus.txt", scenario);
	const char *asan = getenv("ASAN_OPTIONS");
	ProcessOptions opt;
	opt.set_env = {std::string("LD_PRELOAD=") + ZQ_TEST_SHIM + ":" + FAKEUSB_PRELOAD,
		       std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
			       ":verify_asan_link_order=0",
		       "FAKEUSB_SCENARIO=" + scenario_path, "ZQ_TEST_LOG=" + log_path,
		       "ETC=" + fx.etc()};
	std::vector<std::string> argv{USB_API_PROG};
	argv.insert(argv.end(), args.begin(), args.end());
	ApiRun r;
	r.res = run_process(argv, opt);
	r.log = read_shim_log(log_path);
	return r;
}

bool logged(const ApiRun &r, const std::string &msg)
{
	for (auto &l : r.log)
		if (l.message == msg)
			return true;
	return false;
}

const char *kPrinters = R"(
device 1 7 0xF1E7 0x0042
  manufacturer "Zembrik-Olathon"
  product "ZQ Alpha 9"
  serial "SN1"
  printer
device 1 8 0xF1E7 0x0043
  manufacturer "Zembrik-Olathon"
  product "ZQ Beta"
  serial "SN2"
  printer
device 2 3 0x1111 0x0001
  product "Other"
  printer
)";

TEST(FakeUsbPreload, ProbeThroughTheSharedLibrary)
{
	ModelsFixture fx;
	fx.models("[ZQ_Alpha_9]\nsupport-type=2\n[ZQ_Beta]\nsupport-type=1\n");
	auto r = run_api(fx, kPrinters, {"probe"});
	std::string line = "direct zq:/usb/ZQ_Alpha_9?serial=SN1 \"ZQ Alpha 9\" "
			   "\"ZQ Alpha 9 USB SN1 ZORAP\" \"MFG:Zembrik-Olathon;MDL:ZQ Alpha 9;"
			   "CLS:PRINTER;DES:ZQ Alpha 9;SN:SN1;\"\n";
	EXPECT_EQ(r.res.status, 0) << r.res.err;
	EXPECT_EQ(r.res.out, "0 count=1 bytes=" + std::to_string(line.size()) + "\n" + line);
	EXPECT_TRUE(logged(r, "ignoring zq:/usb/ZQ_Beta?serial=SN2 support=1\n"));
}

TEST(FakeUsbPreload, UriMakersThroughTheSharedLibrary)
{
	ModelsFixture fx;
	auto r = run_api(fx, kPrinters, {"uri", "001", "8"});
	EXPECT_EQ(r.res.out, "0 bytes=26 zq:/usb/ZQ_Beta?serial=SN2\n") << r.res.err;
	r = run_api(fx, kPrinters, {"serial", "SN1"});
	EXPECT_EQ(r.res.out, "0 bytes=29 zq:/usb/ZQ_Alpha_9?serial=SN1\n") << r.res.err;
	r = run_api(fx, kPrinters, {"uri", "2", "3"});
	EXPECT_EQ(r.res.out, "38 bytes=0 \n");
	EXPECT_TRUE(logged(r, "invalid vendor id: 4369\n"));
}

// The device open through the shared library: the escaped serial of the
// URI names the device that reports it, not the one its escapes spell.
TEST(FakeUsbPreload, OpenThroughTheSharedLibrary)
{
	ModelsFixture fx;
	const char *bus = R"(
device 1 7 0xF1E7 0x0042
  product "ZQ Alpha 9"
  serial "SNA"
  printer
  control 0xA1 0 0 0 reply 0x00 0x08 0x4d 0x44 0x4c 0x3a 0x41 0x3b
device 1 8 0xF1E7 0x0042
  product "ZQ Alpha 9"
  serial "SN%41 x"
  printer
  control 0xA1 0 0 0 reply 0x00 0x08 0x4d 0x44 0x4c 0x3a 0x42 0x3b
)";
	auto r = run_api(fx, bus, {"uri", "1", "8"});
	EXPECT_EQ(r.res.out, "0 bytes=37 zq:/usb/ZQ_Alpha_9?serial=SN%2541%20x\n") << r.res.err;
	r = run_api(fx, bus, {"open", "zq:/usb/ZQ_Alpha_9?serial=SN%2541%20x"});
	EXPECT_EQ(r.res.out, "0 bytes=6 MDL:B;\n") << r.res.err;
	r = run_api(fx, bus, {"open", "zq:/usb/ZQ_Alpha_9?serial=SN%41"});
	EXPECT_EQ(r.res.out, "0 bytes=6 MDL:A;\n") << r.res.err;
	r = run_api(fx, bus, {"open", "zq:/usb/ZQ_Alpha_9?serial=SN%41 x"});
	EXPECT_EQ(r.res.out, "12 bytes=0 \n") << r.res.err;
}

} // namespace
