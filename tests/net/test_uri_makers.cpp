// Network URIs from a device's ID over SNMP: snmpd for the vendor's and
// other devices, our own agent for the empty community and long IDs.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include <arpa/inet.h>

#include "log_capture.h"
#include "netns.h"
#include "netd.h"
#include "snmp_sim.h"
#include "snmpd_fixture.h"

namespace {

using namespace zqtest;

// What one call of the URI maker left behind: its return code, the text in the buffer and the
// reported length.
struct Made {
	int result;
	std::string uri;
	int bytes_read;
};

// The buffer is filled with 'X' and bytes_read preset to -7, so an output the call leaves
// untouched shows up in the checks. uri_size must not exceed the 300 bytes of the local buffer.
Made make_net(const std::string &ip, int port, int uri_size = 256)
{
	char uri[300];
	memset(uri, 'X', sizeof(uri));
	Made m{};
	m.bytes_read = -7;
	m.result = zqmux_make_net_uri(ip.c_str(), port, uri, uri_size, &m.bytes_read);
	// With no room nothing is written, so the buffer holds no terminator and must not be read as a
	// string.
	m.uri = uri_size > 0 ? uri : "";
	return m;
}

class UriMakers : public ::testing::Test {
protected:
	// The macro fails or skips from SetUp, and gtest then does not run the test body.
	void SetUp() override { ZQ_NEED_ROOT(); }
};

TEST_F(UriMakers, FromSnmpdForDevicePortsOneAndTwo)
{
	SnmpdConfig cfg;
	cfg.device_id = "MFG:ZQ;MDL:Alpha 9/X;CMD:PCL;";
	cfg.device_ports = {1, 2};
	Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);

	LogCapture log;
	Made m = make_net(agent.address(), 1);
	EXPECT_EQ(m.result, ZQMUX_OK);
	// The space and the slash of "Alpha 9/X" both become underscores. Device port 1 adds no
	// "&port=" part, unlike port 2 below.
	EXPECT_EQ(m.uri, "zq:/net/Alpha_9_X?ip=" + agent.address());
	EXPECT_EQ(m.bytes_read, (int)m.uri.size());
	EXPECT_EQ(log.count_prefix("[" + std::to_string(getpid()) + "] zqmux_make_net_uri() ip=" +
				   agent.address() + " port=1\n"),
		  1);

	m = make_net(agent.address(), 2);
	EXPECT_EQ(m.result, ZQMUX_OK);
	EXPECT_EQ(m.uri, "zq:/net/Alpha_9_X?ip=" + agent.address() + "&port=2");
	EXPECT_EQ(m.bytes_read, (int)m.uri.size());
}

TEST_F(UriMakers, RefusedDevices)
{
	// All three cases end in the same result and the same "invalid ip" message. id_read tells them
	// apart: the "unable to read device-id" message is expected just where no ID came back.
	struct {
		const char *what;
		std::string id;
		bool id_read;
	} cases[] = {
		{"another manufacturer", "MFG:Other Corp;MDL:Alpha 9;", true},
		{"no manufacturer", "MDL:Alpha 9;", true},
		{"no device ID object", "", false},
	};
	for (auto &c : cases) {
		SnmpdConfig cfg;
		cfg.device_id = c.id;
		Snmpd agent(cfg);
		ZQ_ASSERT_READY(agent);
		// A fresh capture for each device keeps an earlier case's messages out of these checks.
		// Captures must not overlap, since the destructor of one clears the sink for both.
		LogCapture log;
		Made m = make_net(agent.address(), 1);
		EXPECT_EQ(m.result, ZQMUX_ERR_INVALID_IP) << c.what;
		EXPECT_EQ(m.uri, "") << c.what;
		EXPECT_EQ(m.bytes_read, 0) << c.what;
		EXPECT_TRUE(log.has("invalid ip " + agent.address() + "\n", LOG_ERR)) << c.what;
		EXPECT_EQ(log.has("unable to read device-id\n", LOG_ERR), !c.id_read) << c.what;
	}
}

TEST_F(UriMakers, SilentAgentRefused)
{
	SnmpdConfig cfg;
	cfg.device_ports = {2}; // device port 1's community gets no answer
	Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);
	LogCapture log;
	Made m = make_net(agent.address(), 1);
	EXPECT_EQ(m.result, ZQMUX_ERR_INVALID_IP);
	EXPECT_EQ(m.uri, "");
	// messages() returns a copy, so both searches must run on this one vector for their iterators
	// to be comparable.
	auto msgs = log.messages();
	auto a = std::find(msgs.begin(), msgs.end(), "unable to read device-id\n");
	auto b = std::find(msgs.begin(), msgs.end(), "invalid ip " + agent.address() + "\n");
	// Both messages must be found before the order is compared: a missing second one would be
	// end(), and a < end() would pass.
	ASSERT_NE(a, msgs.end());
	ASSERT_NE(b, msgs.end());
	EXPECT_LT(a, b);
}

TEST_F(UriMakers, ModelCleanedOrEmpty)
{
	// Runs of spaces, slashes and underscores shrink to one underscore and vanish at the ends: " /
	// " gives "_", and the tail "9_ " gives "9". An ID without a model is still accepted and gives
	// "zq:/net/?ip=...".
	struct {
		std::string id, model;
	} cases[] = {
		{"MFG:Zembrik-Olathon;MDL:  Office  Jet / 9_ ;", "Office_Jet_9"},
		{"MANUFACTURER:Vestra Inc;MODEL:Vx 100;", "Vx_100"},
		{"MFG:ZQ;CMD:PCL;", ""},
	};
	for (auto &c : cases) {
		SnmpSim sim([&](const ber::Message &m) { return SnmpSim::octets(m, c.id); });
		ZQ_ASSERT_READY(sim);
		Made m = make_net(sim.address(), 1);
		EXPECT_EQ(m.result, ZQMUX_OK) << c.id;
		EXPECT_EQ(m.uri, "zq:/net/" + c.model + "?ip=" + sim.address()) << c.id;
	}
}

TEST_F(UriMakers, DevicePortZeroUsesTheEmptyCommunity)
{
	SnmpSim sim([](const ber::Message &m) { return SnmpSim::octets(m, "MFG:ZQ;MDL:A;"); });
	ZQ_ASSERT_READY(sim);
	Made m = make_net(sim.address(), 0);
	EXPECT_EQ(m.result, ZQMUX_OK);
	EXPECT_EQ(m.uri, "zq:/net/A?ip=" + sim.address() + "&port=0");
	auto reqs = sim.requests();
	ASSERT_EQ(reqs.size(), 1u);
	EXPECT_EQ(reqs[0].community, "");
	ASSERT_EQ(reqs[0].binds.size(), 1u);
	EXPECT_EQ(reqs[0].binds[0].oid, ZQMUX_ENTERPRISE_ARC ".2.3.9.1.1.7.0");
}

TEST_F(UriMakers, DevicePortOutsideTheTable)
{
	SnmpSim sim([](const ber::Message &m) { return SnmpSim::octets(m, "MFG:ZQ;MDL:A;"); });
	ZQ_ASSERT_READY(sim);
	for (int port : {4, -1, 99}) {
		LogCapture log;
		Made m = make_net(sim.address(), port);
		EXPECT_EQ(m.result, ZQMUX_ERR_INVALID_PORT) << port;
		EXPECT_EQ(m.uri, "") << port;
		EXPECT_EQ(m.bytes_read, 0) << port;
		EXPECT_TRUE(log.has("invalid ip port=" + std::to_string(port) + "\n", LOG_ERR));

		char uri[256] = "X";
		int n = -7;
		EXPECT_EQ(zqmux_make_mdns_uri("printer", port, uri, sizeof(uri), &n),
			  ZQMUX_ERR_INVALID_PORT);
		EXPECT_STREQ(uri, "");
		EXPECT_EQ(n, 0);
	}
	// The port is checked before any SNMP request goes out, so the agent has seen nothing after
	// all three ports.
	EXPECT_TRUE(sim.requests().empty());
}

TEST_F(UriMakers, UriCutToItsBuffer)
{
	SnmpSim sim([](const ber::Message &m) { return SnmpSim::octets(m, "MFG:ZQ;MDL:Alpha;"); });
	ZQ_ASSERT_READY(sim);
	std::string whole = "zq:/net/Alpha?ip=" + sim.address();
	// Ten bytes hold nine characters and the terminator, "zq:/net/A". bytes_read still gives the
	// uncut length, as snprintf does.
	Made m = make_net(sim.address(), 1, 10);
	EXPECT_EQ(m.result, ZQMUX_OK);
	EXPECT_EQ(m.uri, whole.substr(0, 9));
	EXPECT_EQ(m.bytes_read, (int)whole.size());

	for (int size : {0, -1, -300}) { // no room: nothing written
		char uri[4] = {'a', 'b', 'c', 'd'};
		int n = -7;
		// Called directly, not through make_net, so that the four bytes can be inspected. They
		// have no terminator, hence the explicit length in the comparison.
		EXPECT_EQ(zqmux_make_net_uri(sim.address().c_str(), 1, uri, size, &n), ZQMUX_OK);
		EXPECT_EQ(std::string(uri, 4), "abcd") << size;
		EXPECT_EQ(n, (int)whole.size()) << size;
	}
}

// A model's escapes that would make the URI longer than 255 characters:
// refused, not cut (the cut would fall in the address).
TEST_F(UriMakers, ModelEscapesThatDoNotFitAreRefused)
{
	std::mutex mu; // the agent answers on a thread of its own
	std::string model;
	SnmpSim sim([&](const ber::Message &m) {
		std::lock_guard<std::mutex> g(mu);
		return SnmpSim::octets(m, "MFG:ZQ;MDL:" + model + ";");
	});
	ZQ_ASSERT_READY(sim);
	// The largest number of '?' whose three-character escapes still fit. With a nine-character
	// address, (255 - 12 - 9) / 3 = 78, and the URI is 12 + 234 + 9 = 255 long; one more '?' makes
	// 258.
	const size_t k = (255 - 12 - sim.address().size()) / 3; // "zq:/net/" "?ip=" and the address
	auto set_model = [&](std::string s) {
		std::lock_guard<std::mutex> g(mu);
		model = std::move(s);
	};
	set_model(std::string(k, '?'));
	std::string escapes;
	for (size_t i = 0; i < k; i++)
		escapes += "%3F";
	Made m = make_net(sim.address(), 1);
	EXPECT_EQ(m.result, ZQMUX_OK);
	EXPECT_EQ(m.uri, "zq:/net/" + escapes + "?ip=" + sim.address());

	// make_net's default 256 bytes hold 255 characters and the terminator, so the refusal here
	// comes from the length limit and the success above was not a cut.
	set_model(std::string(k + 1, '?'));
	LogCapture log;
	m = make_net(sim.address(), 1);
	EXPECT_EQ(m.result, ZQMUX_ERR_INVALID_IP);
	EXPECT_EQ(m.uri, "");
	EXPECT_EQ(m.bytes_read, 0);
	EXPECT_TRUE(log.has("invalid uri length=" + std::to_string(12 + 3 * (k + 1) + sim.address().size()) +
			    " max=255\n", LOG_ERR));
}

TEST_F(UriMakers, LongDeviceIdKeepsItsFirst1023Bytes)
{
	// The ID is 20 + 1500 + 1 = 1521 bytes long. The manufacturer and model stand before the cut,
	// so the URI can still be made from what is kept.
	std::string id = "MFG:ZQ;MDL:Long;CMD:" + std::string(1500, 'P') + ";";
	SnmpSim sim([&](const ber::Message &m) { return SnmpSim::octets(m, id); });
	ZQ_ASSERT_READY(sim);
	char buf[DEVICE_ID_SIZE];
	// Without a terminator written after the 1023 bytes, the string comparison below would run on
	// into the 'X' filling.
	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(netd_snmp_device_id(sim.address().c_str(), 1, buf), 1023);
	EXPECT_EQ(std::string(buf), id.substr(0, 1023));
	EXPECT_EQ(make_net(sim.address(), 1).uri, "zq:/net/Long?ip=" + sim.address());
}

TEST_F(UriMakers, OnlyADottedQuadIsAnAddress)
{
	// Every text here reaches the agent when handed to net-snmp as a peer
	// name, but the TCP open of the URI could not use it.
	SnmpSim sim([](const ber::Message &m) { return SnmpSim::octets(m, "MFG:ZQ;MDL:Alpha;"); });
	ZQ_ASSERT_READY(sim);
	const std::string a = sim.address();
	in_addr bin{};
	ASSERT_EQ(inet_pton(AF_INET, a.c_str(), &bin), 1);
	// Host byte order puts the first octet in the top eight bits, as the shifts below expect.
	uint32_t h = ntohl(bin.s_addr);
	char short_form[32], hex_form[48];
	snprintf(short_form, sizeof(short_form), "%u.%u", h >> 24, h & 0xFFFFFF);
	snprintf(hex_form, sizeof(hex_form), "0x%x.0x%x.0x%x.0x%x", h >> 24, (h >> 16) & 255,
		 (h >> 8) & 255, h & 255);
	for (std::string ip : {"udp:" + a, a + ":161", "udp:" + a + ":161", std::string(short_form),
			       std::string(hex_form), a + " ", std::string("localhost")}) {
		LogCapture log;
		Made m = make_net(ip, 1);
		EXPECT_EQ(m.result, ZQMUX_ERR_INVALID_IP) << ip;
		EXPECT_EQ(m.uri, "") << ip;
		EXPECT_EQ(m.bytes_read, 0) << ip;
		EXPECT_TRUE(log.has("invalid ip " + ip + "\n", LOG_ERR)) << ip;
	}
	EXPECT_TRUE(sim.requests().empty()) << "a packet went out";
	// The plain address gets an answer from the same agent, which shows that the empty request
	// list above was not due to a dead agent.
	Made m = make_net(a, 1);
	EXPECT_EQ(m.result, ZQMUX_OK);
	EXPECT_EQ(m.uri, "zq:/net/Alpha?ip=" + a);
}

// A suite of its own, because gtest does not let TEST and TEST_F share a suite name. These calls
// are refused on their arguments, so root is not needed.
TEST(UriMakersArgs, EmptyAddressAndHost)
{
	LogCapture log;
	Made m = make_net("", 1);
	EXPECT_EQ(m.result, ZQMUX_ERR_INVALID_IP);
	EXPECT_EQ(m.uri, "");
	EXPECT_EQ(m.bytes_read, 0);
	EXPECT_TRUE(log.has("invalid ip \n", LOG_ERR));

	char uri[256] = "X";
	int n = -7;
	EXPECT_EQ(zqmux_make_mdns_uri("", 1, uri, sizeof(uri), &n), ZQMUX_ERR_INVALID_HOST);
	EXPECT_STREQ(uri, "");
	EXPECT_EQ(n, 0);
	EXPECT_TRUE(log.has("invalid host \n", LOG_ERR));
	// The empty host is refused before a lookup is logged.
	EXPECT_EQ(log.count_prefix("mdns lookup"), 0);
}

} // namespace
