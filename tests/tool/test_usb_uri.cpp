// zq-locate -o, -b/-d and -s under the preloaded fakeusb with a models
// file that supports one of the devices, the order of the modes, and -z
// against avahi-daemon in a network namespace of the test's own.
#include <memory>
#include <string>
#include <vector>

#include "../net/avahi_fixture.h"
#include "check_fixture.h"
#include "snmpd_fixture.h"
#include "tool_harness.h"
#include "zqmux_config.h"

namespace {

std::string hex(unsigned v)
{
	char b[16];
	snprintf(b, sizeof(b), "0x%04X", v);
	return b;
}

// Alpha 9 is supported (type 2), Beta 2 only known (type 1); the third
// device is another maker's.
std::string scenario()
{
	return "device 1 7 " + hex(ZQMUX_VENDOR_ID) + " 0x0042\n"
	       "  manufacturer \"Zembrik-Olathon\"\n"
	       "  product \"ZQ Alpha 9\"\n"
	       "  serial \"SN0001\"\n"
	       "  printer\n"
	       "device 1 8 " + hex(ZQMUX_VENDOR_ID) + " 0x0043\n"
	       "  manufacturer \"Zembrik-Olathon\"\n"
	       "  product \"ZQ Beta 2\"\n"
	       "  serial \"SN0002\"\n"
	       "  printer\n"
	       "device 2 3 0x1111 0x0001\n"
	       "  manufacturer \"Other\"\n"
	       "  product \"ZQ Alpha 9\"\n"
	       "  serial \"SN9999\"\n"
	       "  printer\n";
}

const char *kUsbModels = "[ZQ_Alpha_9]\nsupport-type=2\nplugin=0\nfax-type=0\n"
			 "[ZQ_Beta_2]\nsupport-type=1\nplugin=0\nfax-type=0\n";

const std::string kProbeLine =
	"direct zq:/usb/ZQ_Alpha_9?serial=SN0001 \"ZQ Alpha 9\" \"ZQ Alpha 9 USB SN0001 ZORAP\" "
	"\"MFG:Zembrik-Olathon;MDL:ZQ Alpha 9;CLS:PRINTER;DES:ZQ Alpha 9;SN:SN0001;\"\n";

std::string pair(const std::string &uri) { return uri + "\n" + "zqscan" + uri.substr(2) + "\n"; }

class UsbModes : public ::testing::Test {
protected:
	ToolRun locate(const std::vector<std::string> &args, const std::string &bus = scenario(),
		       ToolOptions o = {})
	{
		o.preload.push_back(FAKEUSB_PRELOAD);
		o.env.push_back("FAKEUSB_SCENARIO=" + fx_.dir().write("bus.txt", bus));
		o.env.push_back("ETC=" + fx_.etc());
		for (auto &e : zqtest::snmp_client_env())
			o.env.push_back(e);
		return run_tool(args, o);
	}
	CheckFixture fx_{kUsbModels};
};

TEST_F(UsbModes, ProbeListsTheSupportedDevice)
{
	auto r = locate({"-o"});
	EXPECT_EQ(r.res.status, 0) << r.res.err;
	EXPECT_EQ(r.res.out, kProbeLine);
	EXPECT_EQ(r.res.err, "");
	expect_start_and_end(r);
}

TEST_F(UsbModes, ProbeOfAnEmptyBusPrintsNothing)
{
	auto r = locate({"-o"}, "");
	EXPECT_EQ(r.res.status, 0);
	EXPECT_EQ(r.res.out, "");
}

TEST_F(UsbModes, BusAndDeviceNumber)
{
	auto r = locate({"-b", "1", "-d", "7"});
	EXPECT_EQ(r.res.status, 0) << r.res.err;
	EXPECT_EQ(r.res.out, pair("zq:/usb/ZQ_Alpha_9?serial=SN0001"));
	// A URI needs no support: the known-only model gets one too.
	r = locate({"-d", "008", "-b", "001"});
	EXPECT_EQ(r.res.out, pair("zq:/usb/ZQ_Beta_2?serial=SN0002"));
	// Another maker's device, or none there: nothing, status 0.
	for (auto args : {std::vector<std::string>{"-b", "2", "-d", "3"}, {"-b", "1", "-d", "9"}}) {
		r = locate(args);
		EXPECT_EQ(r.res.status, 0);
		EXPECT_EQ(r.res.out, "");
	}
}

TEST_F(UsbModes, SerialNumber)
{
	auto r = locate({"-s", "SN0002"});
	EXPECT_EQ(r.res.status, 0) << r.res.err;
	EXPECT_EQ(r.res.out, pair("zq:/usb/ZQ_Beta_2?serial=SN0002"));
	r = locate({"-s", "SN9999"});
	EXPECT_EQ(r.res.out, "");
	EXPECT_EQ(r.res.status, 0);
}

TEST_F(UsbModes, FixedOrderWhateverTheCommandLine)
{
	std::string want = kProbeLine + pair("zq:/usb/ZQ_Beta_2?serial=SN0002") +
			   pair("zq:/usb/ZQ_Alpha_9?serial=SN0001");
	for (auto args : {std::vector<std::string>{"-s", "SN0001", "-b", "1", "-d", "8", "-o"},
			  {"-o", "-b", "1", "-s", "SN0001", "-d", "8"},
			  {"-d", "8", "-s", "SN0001", "-o", "-o", "-b", "1"}}) {
		auto r = locate(args);
		EXPECT_EQ(r.res.status, 0) << r.res.err;
		EXPECT_EQ(r.res.out, want) << testing::PrintToString(args);
	}
}

// The check comes last and decides the status, after every URI.
TEST_F(UsbModes, CheckAfterUsbModes)
{
	ToolOptions o;
	o.env = {"zq_model=ZQ Alpha 9"};
	auto r = locate({"-c", "-s", "SN0001", "-o"}, scenario(), o);
	EXPECT_EQ(r.res.status, 0);
	EXPECT_EQ(r.res.out, kProbeLine + pair("zq:/usb/ZQ_Alpha_9?serial=SN0001"));
	o.env = {"zq_model=ZQ Beta 2"};
	r = locate({"-s", "SN0002", "-c"}, scenario(), o);
	EXPECT_EQ(r.res.status, 0);
	o.env = {"zq_model=ZQ Gamma"};
	r = locate({"-s", "SN0002", "-c"}, scenario(), o);
	EXPECT_EQ(r.res.status, 1);
	EXPECT_EQ(r.res.out, pair("zq:/usb/ZQ_Beta_2?serial=SN0002"));
}

// Serials that need escapes: the URI of the listing (up to its first
// blank, as a print system reads it), of -b/-d and of -s is one text.
TEST_F(UsbModes, ListingAndMakersAgreeOnEscapedSerials)
{
	struct Case {
		const char *scenario_serial, *serial, *uri;
	};
	const Case cases[] = {
		{"SN B7 2", "SN B7 2", "zq:/usb/ZQ_Alpha_9?serial=SN%20B7%202"},
		{"  SN 9  ", "SN 9", "zq:/usb/ZQ_Alpha_9?serial=SN%209"},
		{"SN\\\"G5\\\\", "SN\"G5\\", "zq:/usb/ZQ_Alpha_9?serial=SN%22G5%5C"},
		{"SN%41+1", "SN%41+1", "zq:/usb/ZQ_Alpha_9?serial=SN%2541%2B1"},
		{"SN\\x01\\xE9", "SN\x01\xE9", "zq:/usb/ZQ_Alpha_9?serial=SN%01%E9"},
	};
	for (const Case &c : cases) {
		std::string bus = "device 1 7 " + hex(ZQMUX_VENDOR_ID) + " 0x0042\n"
				  "  product \"ZQ Alpha 9\"\n"
				  "  serial \"" + c.scenario_serial + "\"\n"
				  "  printer\n";
		auto listing = locate({"-o"}, bus);
		ASSERT_EQ(listing.res.out.rfind("direct ", 0), 0u) << listing.res.out;
		size_t end = listing.res.out.find(' ', 7);
		EXPECT_EQ(listing.res.out.substr(7, end - 7), c.uri);
		EXPECT_EQ(locate({"-b", "1", "-d", "7"}, bus).res.out, pair(c.uri));
		EXPECT_EQ(locate({"-s", c.serial}, bus).res.out, pair(c.uri));
	}
}

// -o, -i, -b/-d and -s together, against snmpd and fakeusb.
TEST_F(UsbModes, ProbeBeforeNetworkBeforeUsb)
{
	ZQ_NEED_ROOT();
	zqtest::SnmpdConfig cfg;
	cfg.device_id = "MFG:ZQ;MDL:Pelorant 7731;";
	cfg.device_ports = {1};
	zqtest::Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);
	std::string want = kProbeLine + pair("zq:/net/Pelorant_7731?ip=" + agent.address()) +
			   pair("zq:/usb/ZQ_Alpha_9?serial=SN0001") +
			   pair("zq:/usb/ZQ_Beta_2?serial=SN0002");
	for (auto args : {std::vector<std::string>{"-s", "SN0002", "-i", agent.address(), "-b", "1",
						   "-d", "7", "-o"},
			  {"-i", agent.address(), "-o", "-s", "SN0002", "-d", "7", "-b", "1"}}) {
		auto r = locate(args);
		EXPECT_EQ(r.res.status, 0) << r.res.err;
		EXPECT_EQ(r.res.out, want) << testing::PrintToString(args);
	}
}

// -z resolves the host name through avahi-daemon in one namespace; the
// tool runs in the other. With -i and -o: listing, network pair, mDNS pair.
TEST_F(UsbModes, MdnsHostThroughAvahi)
{
	ZQ_NEED_ROOT();
	zqtest::NetnsPair net;
	ZQ_ASSERT_READY(net);
	zqtest::AvahiDaemon avahi(net, "zqprinter");
	ZQ_ASSERT_READY(avahi);
	zqtest::SnmpdConfig cfg;
	cfg.device_id = "MFG:VESTRA;MDL:Pelorant 7731 MFP;";
	cfg.device_ports = {1, 2};
	cfg.netns_fd = net.fd_a();
	cfg.address = net.addr_a();
	zqtest::Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);

	ToolOptions o;
	o.netns = net.name_b();
	auto r = locate({"-z", "zqprinter"}, scenario(), o);
	EXPECT_EQ(r.res.status, 0) << r.res.err;
	EXPECT_EQ(r.res.out, pair("zq:/net/Pelorant_7731_MFP?zc=zqprinter"))
		<< testing::PrintToString(r.messages()) << avahi.log();

	r = locate({"-p", "2", "-z", "zqprinter", "-o", "-i", net.addr_a()}, scenario(), o);
	EXPECT_EQ(r.res.status, 0) << r.res.err;
	EXPECT_EQ(r.res.out, kProbeLine +
				     pair("zq:/net/Pelorant_7731_MFP?ip=" + std::string(net.addr_a()) +
					  "&port=2") +
				     pair("zq:/net/Pelorant_7731_MFP?zc=zqprinter&port=2"));
}

} // namespace
