// Models of every kind, as a device's own device ID or USB product string
// gives them, through zq-locate's -i, -z, -b/-d, -s and -o over snmpd,
// avahi-daemon and the preloaded fakeusb: each mode prints exactly its
// URI pair (or its listing line), the modes agree on one URI, and the
// device open of that URI reaches the device that was asked for, never a
// second one that listens at an address, or carries a serial, that the
// model names.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../net/avahi_fixture.h"
#include "../net/device_sim.h"
#include "check_fixture.h"
#include "snmpd_fixture.h"
#include "tool_harness.h"
#include "usb_scenario.h"
#include "zqmux.h"

namespace {

struct ModelCase {
	const char *name;
	std::string text;  // the model as the device has it; "{B}" stands for
			   // the second device's address
	std::string path;  // the URI's model part
	std::string decoy; // the second device's model; empty: a model of its own
};

void PrintTo(const ModelCase &c, std::ostream *os) { *os << c.name; }

// Bytes that no path may carry as they are, and those that may.
std::vector<ModelCase> byte_cases()
{
	return {
		{"plain", "Pelorant 7731/MFP", "Pelorant_7731_MFP", ""},
		{"controls", "Alpha\x01\t9", "Alpha%01%099", ""},
		{"newline", "Alpha\n9", "Alpha%0A9", ""},
		{"del", "Alpha\x7f", "Alpha%7F", ""},
		{"above_7f", "Alpha \xE9", "Alpha_%E9", ""},
		{"question", "Alpha?9", "Alpha%3F9", ""},
		{"hash", "Alpha#9", "Alpha%239", ""},
		{"percent", "Alpha%41", "Alpha%2541", ""},
		{"quote", "Alpha\"9", "Alpha%229", ""},
		{"backslash", "Alpha\\9", "Alpha%5C9", ""},
		{"angles", "Alpha<9>", "Alpha%3C9%3E", ""},
		{"kept", "A&B=C+D", "A&B=C+D", ""},
	};
}

// The second device is what the URI made on the model's text would name
// if the model could stand for a parameter.
std::vector<ModelCase> net_cases()
{
	auto v = byte_cases();
	v.push_back({"ip_after_question", "X?ip={B}&", "X%3Fip={B}&", "X"});
	v.push_back({"ip_after_amp", "X&ip={B}&", "X&ip={B}&", "X&ip={B}&"});
	v.push_back({"device", "device={B}&", "device={B}&", "device={B}&"});
	v.push_back({"port", "X&port=2", "X&port=2", ""});
	v.push_back({"serial", "X serial=SN0002+", "X_serial=SN0002+", ""});
	return v;
}

std::vector<ModelCase> usb_cases()
{
	std::vector<ModelCase> v;
	for (auto &c : byte_cases())
		v.push_back({c.name, "ZQ " + c.text, "ZQ_" + c.path, ""});
	v.push_back({"serial_after_question", "ZQ Alpha 9?serial=SN0002+",
		     "ZQ_Alpha_9%3Fserial=SN0002+", "ZQ Alpha 9"});
	v.push_back({"serial_in_path", "ZQ Alpha 9 serial=SN0002+", "ZQ_Alpha_9_serial=SN0002+",
		     "ZQ Alpha 9 serial=SN0002+"});
	v.push_back({"serial_after_amp", "ZQ A&serial=SN0002+", "ZQ_A&serial=SN0002+",
		     "ZQ A&serial=SN0002+"});
	v.push_back({"ip", "ZQ A?ip=127.0.0.1", "ZQ_A%3Fip=127.0.0.1", ""});
	return v;
}

std::string with_address(std::string s, const std::string &b)
{
	for (size_t at; (at = s.find("{B}")) != std::string::npos;)
		s.replace(at, 3, b);
	return s;
}

std::string pair(const std::string &uri) { return uri + "\n" + "zqscan" + uri.substr(2) + "\n"; }

// The URI that a run printed first: what a print system would keep.
std::string first_line(const ToolRun &r) { return r.res.out.substr(0, r.res.out.find('\n')); }

// The model as clean_model has it: each run of blanks and "/" one "_".
std::string cleaned(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size();) {
		if (s[i] == ' ' || s[i] == '/') {
			while (i < s.size() && (s[i] == ' ' || s[i] == '/'))
				i++;
			out += '_';
		} else {
			out += s[i++];
		}
	}
	return out;
}

// A device on the network: an agent that serves its ID and a print port.
struct NetDevice {
	NetDevice(const std::string &id, const std::string &address, int netns_fd = -1)
	{
		zqtest::SnmpdConfig cfg;
		cfg.device_id = id;
		cfg.device_ports = {1};
		cfg.address = address;
		cfg.netns_fd = netns_fd;
		agent = std::make_unique<zqtest::Snmpd>(cfg);
		auto make = [&] {
			sim = std::make_unique<zqtest::DeviceSim>(agent->address());
			listening = sim->listen(9100, zqtest::DeviceSim::sink());
		};
		if (netns_fd < 0)
			make();
		else
			zqtest::run_in_netns(netns_fd, make);
	}
	bool ok() const { return agent->ok() && listening; }
	std::string error() const { return agent->error() + (listening ? "" : sim->error()); }
	std::string address() const { return agent->address(); }

	std::unique_ptr<zqtest::Snmpd> agent;
	std::unique_ptr<zqtest::DeviceSim> sim;
	bool listening = false;
};

// Each device's ID tells which one the open reached, whatever the model.
std::string id_with(const std::string &model, const char *which)
{
	return "MFG:ZQ;MDL:" + model + ";CLS:PRINTER;DES:" + which + ";";
}

// Opens uri and checks that the device gives id; with a job, prints it.
void open_device(const std::string &uri, const std::string &id, const std::string &job = "")
{
	int dd = 0, cd = 0, n = 0;
	ASSERT_EQ(zqmux_device_open(uri.c_str(), ZQMUX_IO_MODE_DOT4, &dd), ZQMUX_OK) << uri;
	char buf[1024] = {};
	EXPECT_EQ(zqmux_get_device_id(dd, buf, sizeof(buf) - 1, &n), ZQMUX_OK);
	EXPECT_EQ(std::string(buf, n > 0 ? n : 0), id);
	if (!job.empty()) {
		EXPECT_EQ(zqmux_channel_open(dd, "print", &cd), ZQMUX_OK);
		if (cd) {
			EXPECT_EQ(zqmux_channel_write(dd, cd, job.data(), (int)job.size(), 5, &n),
				  ZQMUX_OK);
			zqmux_channel_close(dd, cd);
		}
	}
	zqmux_device_close(dd);
}

// ---- -i over snmpd on loopback addresses of the test's own -----------

class NetModels : public ::testing::TestWithParam<ModelCase> {};

TEST_P(NetModels, IpUriIsTwoLinesAndOpensTheDeviceAskedFor)
{
	ZQ_NEED_ROOT();
	const ModelCase &c = GetParam();
	const std::string b = zqtest::unique_loopback_address();
	NetDevice second(id_with(c.decoy.empty() ? "Decoy" : with_address(c.decoy, b), "second"), b);
	ZQ_ASSERT_READY(second);
	const std::string model = with_address(c.text, b);
	NetDevice first(id_with(model, "first"), zqtest::unique_loopback_address());
	ZQ_ASSERT_READY(first);

	ToolOptions o;
	o.env = zqtest::snmp_client_env();
	auto r = run_tool({"-i", first.address()}, o);
	const std::string want = "zq:/net/" + with_address(c.path, b) + "?ip=" + first.address();
	EXPECT_EQ(r.res.status, 0) << r.res.err;
	EXPECT_EQ(r.res.out, pair(want)) << "exactly the two lines";

	open_device(first_line(r), id_with(model, "first"), "job for the first device");
	EXPECT_TRUE(first.sim->wait_received(9100, 24, 5000));
	EXPECT_EQ(first.sim->log(9100).received, "job for the first device");
	EXPECT_EQ(second.sim->log(9100).accepted, 0) << "the second device was reached";
}

INSTANTIATE_TEST_SUITE_P(Table, NetModels, ::testing::ValuesIn(net_cases()),
			 [](const auto &info) { return std::string(info.param.name); });

// ---- -z through avahi-daemon, beside -i ---------------------------------

// The device in one namespace, answered for by avahi; the tool and the
// open in the other, where the second device listens on the loopback.
TEST(MdnsModels, EveryModelGivesTheIpUrisModelAndOpensTheDeviceAskedFor)
{
	ZQ_NEED_ROOT();
	zqtest::NetnsPair net;
	ZQ_ASSERT_READY(net);
	zqtest::AvahiDaemon avahi(net, "zqprinter");
	ZQ_ASSERT_READY(avahi);
	const std::string b = "127.0.0.2";

	for (const ModelCase &c : net_cases()) {
		SCOPED_TRACE(c.name);
		const std::string model = with_address(c.text, b);
		std::unique_ptr<NetDevice> second;
		if (!c.decoy.empty()) {
			second = std::make_unique<NetDevice>(
				id_with(with_address(c.decoy, b), "second"), b, net.fd_b());
			ZQ_ASSERT_READY(*second);
		}
		NetDevice first(id_with(model, "first"), net.addr_a(), net.fd_a());
		ZQ_ASSERT_READY(first);

		ToolOptions o;
		o.env = zqtest::snmp_client_env();
		o.netns = net.name_b();
		auto r = run_tool({"-z", "zqprinter", "-i", net.addr_a()}, o);
		const std::string path = "zq:/net/" + with_address(c.path, b);
		const std::string want = path + "?zc=zqprinter";
		EXPECT_EQ(r.res.out, pair(path + "?ip=" + net.addr_a()) + pair(want))
			<< testing::PrintToString(r.messages());

		// The ID tells the device (a print job costs a second a case).
		const std::string kept = r.res.out.substr(r.res.out.find("zq:", 1));
		net.run_in_b([&] { open_device(kept.substr(0, kept.find('\n')), id_with(model, "first")); });
	}
}

// ---- -b/-d, -s and -o over the preloaded fakeusb ------------------------

class UsbModels : public ::testing::TestWithParam<ModelCase> {
protected:
	ToolRun locate(const std::vector<std::string> &args)
	{
		ToolOptions o;
		o.preload.push_back(FAKEUSB_PRELOAD);
		o.env = {"FAKEUSB_SCENARIO=" + bus_path_, "ETC=" + fx_->etc()};
		return run_tool(args, o);
	}
	std::string bus_path_;
	std::unique_ptr<CheckFixture> fx_;
};

// The listing's URI field (up to the first blank, as a print system
// reads it) of each line.
std::vector<std::string> listed_uris(const std::string &listing)
{
	std::vector<std::string> out;
	std::istringstream in(listing);
	for (std::string line; std::getline(in, line);) {
		EXPECT_EQ(line.rfind("direct ", 0), 0u) << line;
		out.push_back(line.substr(7, line.find(' ', 7) - 7));
	}
	return out;
}

TEST_P(UsbModels, EveryModeGivesOneUriThatOpensTheDeviceAskedFor)
{
	const ModelCase &c = GetParam();
	const std::string decoy = c.decoy.empty() ? "ZQ Decoy" : c.decoy;
	const std::string id1 = "MFG:ZQ;MDL:first;", id2 = "MFG:ZQ;MDL:second;";
	// Both models supported, where a models file can name them at all.
	std::string models;
	for (auto &m : {c.text, decoy})
		if (m.find('\n') == std::string::npos)
			models += "[" + cleaned(m) + "]\nsupport-type=2\n";
	fx_ = std::make_unique<CheckFixture>(models);
	bus_path_ = fx_->dir().write(
		"bus.txt", usbscenario::printer(1, c.text, "SN0001", "Zembrik-Olathon", id1) +
				   usbscenario::printer(2, decoy, "SN0002", "Zembrik-Olathon", id2));

	const std::string want = "zq:/usb/" + c.path + "?serial=SN0001";
	auto by_bus = locate({"-b", "1", "-d", "1"});
	EXPECT_EQ(by_bus.res.out, pair(want)) << "exactly the two lines";
	auto by_serial = locate({"-s", "SN0001"});
	EXPECT_EQ(by_serial.res.out, pair(want)) << "exactly the two lines";

	auto uris = listed_uris(locate({"-o"}).res.out);
	const bool listable = c.text.find('\n') == std::string::npos;
	ASSERT_EQ(uris.size(), listable ? 2u : 1u);
	if (listable) {
		EXPECT_EQ(uris[0], want);
	}

	EXPECT_EQ(usbscenario::open_device(first_line(by_bus), bus_path_, fx_->etc()),
		  "0 bytes=" + std::to_string(id1.size()) + " " + id1 + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, UsbModels, ::testing::ValuesIn(usb_cases()),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
