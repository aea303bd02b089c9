// The print system's own discovery: CUPS's lpinfo -v, through cupsd and
// cups-deviced, runs a back end of the test's that calls zq-locate -o over
// the preloaded fakeusb. Every simulated printer, whatever its serial,
// must be listed with the URI that -b/-d and -s give for it, with its
// quoted fields as the device has them, and that URI must open it.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "check_fixture.h"
#include "cupsd_fixture.h"
#include "tool_harness.h"
#include "usb_scenario.h"
#include "zqmux_config.h"

namespace {

struct Printer {
	std::string product, serial, manufacturer;
	std::string uri; // as the makers must write it
};

const std::vector<Printer> &printers()
{
	static const std::vector<Printer> table{
		{"ZQ Alpha 9", "SN0001", "Zembrik-Olathon", "zq:/usb/ZQ_Alpha_9?serial=SN0001"},
		{"ZQ Alpha 9", "SN B7 2", "Zembrik-Olathon", "zq:/usb/ZQ_Alpha_9?serial=SN%20B7%202"},
		{"ZQ Alpha 9", "  SN 9  ", "Zembrik-Olathon", "zq:/usb/ZQ_Alpha_9?serial=SN%209"},
		{"ZQ Gamma 5", "SN\"G5", "Zo\"rap\\", "zq:/usb/ZQ_Gamma_5?serial=SN%22G5"},
		{"ZQ Alpha 9", "SN\\5", "Zembrik-Olathon", "zq:/usb/ZQ_Alpha_9?serial=SN%5C5"},
		{"ZQ Alpha 9", "SN%41", "Zembrik-Olathon", "zq:/usb/ZQ_Alpha_9?serial=SN%2541"},
		{"ZQ Alpha 9", "SN+1", "Zembrik-Olathon", "zq:/usb/ZQ_Alpha_9?serial=SN%2B1"},
		{"ZQ Alpha 9", "SN\x01\t1", "Zembrik-Olathon", "zq:/usb/ZQ_Alpha_9?serial=SN%01%091"},
		{"ZQ Alpha 9", "SN\xE9", "Zembrik-Olathon", "zq:/usb/ZQ_Alpha_9?serial=SN%E9"},
		{"ZQ Alpha 9", "A#<>\x7f", "Zembrik-Olathon", "zq:/usb/ZQ_Alpha_9?serial=A%23%3C%3E%7F"},
		{"ZQ Empty", "", "Zembrik-Olathon", "zq:/usb/ZQ_Empty?serial=0"},
		{"ZQ Blank", "   ", "Zembrik-Olathon", "zq:/usb/ZQ_Blank?serial=0"},
		// What a URI left unescaped would name instead of "SN%41", "SN+1".
		{"ZQ Alpha 9", "SNA", "Zembrik-Olathon", "zq:/usb/ZQ_Alpha_9?serial=SNA"},
		{"ZQ Alpha 9", "SN", "Zembrik-Olathon", "zq:/usb/ZQ_Alpha_9?serial=SN"},
		// Products that a URI left unescaped would let name another
		// printer (the next one), or break up.
		{"ZQ Alpha 9?serial=SN0002+", "SN0001", "Zembrik-Olathon",
		 "zq:/usb/ZQ_Alpha_9%3Fserial=SN0002+?serial=SN0001"},
		{"ZQ Alpha 9", "SN0002", "Zembrik-Olathon", "zq:/usb/ZQ_Alpha_9?serial=SN0002"},
		{"ZQ Odd\t5#%\"<>\\", "SN0003", "Zembrik-Olathon",
		 "zq:/usb/ZQ_Odd%095%23%25%22%3C%3E%5C?serial=SN0003"},
	};
	return table;
}

const char *kModels = "[ZQ_Alpha_9]\nsupport-type=2\n[ZQ_Gamma_5]\nsupport-type=2\n"
		      "[ZQ_Empty]\nsupport-type=2\n[ZQ_Blank]\nsupport-type=2\n"
		      "[ZQ_Alpha_9?serial=SN0002+]\nsupport-type=2\n"
		      "[ZQ_Odd\t5#%\"<>\\]\nsupport-type=2\n";

std::string id_of(size_t i) { return "MFG:ZQ;MDL:printer " + std::to_string(i) + ";"; }

std::string scenario_of(size_t i)
{
	const Printer &p = printers()[i];
	return usbscenario::printer((unsigned)i + 1, p.product, p.serial, p.manufacturer, id_of(i));
}

std::string trimmed(std::string s)
{
	size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
	return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The quoted fields as the probe line carries them once unescaped: the
// strings as the device has them, control characters as blanks.
std::string shown(std::string s)
{
	for (char &c : s)
		if ((unsigned char)c < 0x20 || c == 0x7f)
			c = ' ';
	return s;
}

struct Listed {
	std::string device_class, info, make_and_model, device_id, location;
};

// lpinfo -l -v: "Device: uri = ..." and then one indented "key = value"
// line per attribute.
std::map<std::string, Listed> parse_long_listing(const std::string &out)
{
	std::map<std::string, Listed> devices;
	Listed *cur = nullptr;
	std::istringstream in(out);
	for (std::string line; std::getline(in, line);) {
		static const std::string head = "Device: uri = ";
		if (line.rfind(head, 0) == 0) {
			cur = &devices[line.substr(head.size())];
			continue;
		}
		size_t eq = line.find(" = ");
		if (!cur || eq == std::string::npos)
			continue;
		std::string key = trimmed(line.substr(0, eq)), value = line.substr(eq + 3);
		if (key == "class")
			cur->device_class = value;
		else if (key == "info")
			cur->info = value;
		else if (key == "make-and-model")
			cur->make_and_model = value;
		else if (key == "device-id")
			cur->device_id = value;
		else if (key == "location")
			cur->location = value;
	}
	return devices;
}

std::string single_quoted(const std::string &s)
{
	EXPECT_EQ(s.find('\''), std::string::npos) << s;
	return "'" + s + "'";
}

class CupsDiscovery : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (size_t i = 0; i < printers().size(); i++)
			bus_ += scenario_of(i);
		bus_path_ = fx_.dir().write("bus.txt", bus_);
		chmod(fx_.dir().path().c_str(), 0755);
	}

	// The back end: zq-locate -o over the simulated bus, its log kept by
	// the shim in a file of the test's.
	std::string backend_script(const std::string &log) const
	{
		const char *asan = getenv("ASAN_OPTIONS");
		const char *ubsan = getenv("UBSAN_OPTIONS");
		return "#!/bin/sh\n"
		       "exec env -i PATH=/usr/bin:/bin"
		       " LD_PRELOAD=" + single_quoted(std::string(ZQ_TEST_SHIM) + ":" + FAKEUSB_PRELOAD) +
		       " ZQ_TEST_LOG=" + single_quoted(log) +
		       " FAKEUSB_SCENARIO=" + single_quoted(bus_path_) +
		       " ETC=" + single_quoted(fx_.etc()) +
		       " ASAN_OPTIONS=" + single_quoted(std::string(asan ? asan : "") +
							":verify_asan_link_order=0") +
		       " UBSAN_OPTIONS=" + single_quoted(ubsan ? ubsan : "") +
		       " " + single_quoted(kTool) + " -o\n";
	}

	ToolRun locate(const std::vector<std::string> &args, const std::string &bus_path)
	{
		ToolOptions o;
		o.preload.push_back(FAKEUSB_PRELOAD);
		o.env = {"FAKEUSB_SCENARIO=" + bus_path, "ETC=" + fx_.etc()};
		return run_tool(args, o);
	}

	// The first line of a URI pair, or "" when the tool printed none.
	static std::string first_line(const ToolRun &r)
	{
		size_t nl = r.res.out.find('\n');
		return nl == std::string::npos ? "" : r.res.out.substr(0, nl);
	}

	// Opens the URI through the shared library over the same bus; the
	// device ID that the opened device gives.
	std::string open_device(const std::string &uri)
	{
		return usbscenario::open_device(uri, bus_path_, fx_.etc());
	}

	CheckFixture fx_{kModels};
	std::string bus_, bus_path_;
};

TEST_F(CupsDiscovery, LpinfoListsEveryPrinterWithTheUriThatOpensIt)
{
	ZQ_NEED_ROOT();
	ZQ_NEED_PROGRAM(zqtest::kCupsd);
	ZQ_NEED_PROGRAM(zqtest::kLpinfo);
	ZQ_NEED_PROGRAM(zqtest::kCupsDeviced);

	// Readable and writable for a back end run as lp all the same.
	TempDir logs;
	chmod(logs.path().c_str(), 0755);
	const std::string log = logs.write("backend-log", "");
	chmod(log.c_str(), 0666);
	zqtest::Cupsd cups("zq", backend_script(log));
	ZQ_ASSERT_READY(cups);

	auto brief = cups.lpinfo({"-v"});
	ASSERT_EQ(brief.status, 0) << brief.err << cups.error_log();
	auto full = cups.lpinfo({"-l", "-v"});
	ASSERT_EQ(full.status, 0) << full.err << cups.error_log();
	const auto listed = parse_long_listing(full.out);
	const std::string why = "lpinfo -l -v:\n" + full.out + "\ncupsd:\n" + cups.error_log();
	EXPECT_EQ(cups.error_log().find("Bad line"), std::string::npos) << why;
	size_t ours = 0;
	for (auto &[uri, d] : listed)
		ours += uri.rfind("zq:", 0) == 0;
	EXPECT_EQ(ours, printers().size()) << why;

	for (size_t i = 0; i < printers().size(); i++) {
		const Printer &p = printers()[i];
		SCOPED_TRACE("printer " + std::to_string(i) + ": " + p.uri);

		// The makers, through the tool: -b/-d over the whole bus, -s over
		// the printer alone ("-s 0" names the first printer of serial 0).
		const std::string serial = trimmed(p.serial).empty() ? "0" : trimmed(p.serial);
		auto by_bus = locate({"-b", "1", "-d", std::to_string(i + 1)}, bus_path_);
		EXPECT_EQ(first_line(by_bus), p.uri) << by_bus.res.err;
		auto by_serial = locate({"-s", serial},
					fx_.dir().write("bus" + std::to_string(i) + ".txt", scenario_of(i)));
		EXPECT_EQ(first_line(by_serial), p.uri) << by_serial.res.err;

		EXPECT_NE(brief.out.find("direct " + p.uri + "\n"), std::string::npos) << brief.out;
		auto it = listed.find(p.uri);
		ASSERT_NE(it, listed.end()) << why;
		const Listed &d = it->second;
		std::string display = p.product.substr(3); // each begins with "ZQ "
		EXPECT_EQ(d.device_class, "direct");
		EXPECT_EQ(d.make_and_model, "ZQ " + shown(display));
		EXPECT_EQ(d.info, "ZQ " + shown(display) + " USB " + shown(serial) + " ZORAP");
		EXPECT_EQ(d.device_id, "MFG:" + shown(trimmed(p.manufacturer)) + ";MDL:" +
					       shown(p.product) + ";CLS:PRINTER;DES:" + shown(p.product) +
					       ";SN:" + shown(p.serial) + ";");
		EXPECT_EQ(d.location, "");

		// The URI the print system keeps opens this printer, no other.
		EXPECT_EQ(open_device(it->first),
			  "0 bytes=" + std::to_string(id_of(i).size()) + " " + id_of(i) + "\n");
	}

	// The back end really ran zq-locate, which logged its start and end.
	std::string backend_log = zqtest::read_file(log);
	EXPECT_NE(backend_log.find("zqmux_init()"), std::string::npos) << why;
	EXPECT_NE(backend_log.find("zqmux_exit()"), std::string::npos) << why;

	pid_t pid = cups.pid();
	cups.stop();
	EXPECT_NE(kill(pid, 0), 0) << "cupsd is gone";
}

} // namespace
