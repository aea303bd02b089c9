// PML get and set of a network device: over SNMP to snmpd (its pass_persist
// helper holds the objects) and to our own agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "netns.h"
#include "pml.h"
#include "snmp_sim.h"
#include "snmpd_fixture.h"

namespace {

using namespace zqtest;
using Bytes = std::vector<unsigned char>;

// The model "Alpha 9/X" appears in the URI of open() as Alpha_9_X, with the space and the slash
// turned into underscores.
const char *device_id = "MFG:ZQ;MDL:Alpha 9/X;CMD:PCL;";

// A test starts an agent, opens it as device 1 with open(), then calls get() and set(), which
// travel as SNMP requests instead of channel packets. The device table outlives the test, so
// TearDown() has to free slot 1 for the next one.
class PmlSnmp : public ::testing::Test {
protected:
	void SetUp() override { ZQ_NEED_ROOT(); }
	void TearDown() override
	{
		// The slot may be empty here, because the open was refused or because the test closed the
		// device itself.
		if (dtab->device[1].index)
			zqmux_device_close(1);
	}
	int open(const std::string &address, const std::string &params = "")
	{
		int dd = 0;
		// params is put straight behind the address, so it has to start with '&'.
		return zqmux_device_open(("zq:/net/Alpha_9_X?ip=" + address + params).c_str(), 2, &dd);
	}
	int get(const std::string &suffix, int size = 64)
	{
		data.assign(size, 0xEE);
		// Unlike the outputs, which are marked afresh for each call, the device stays open from
		// one call to the next.
		bytes_read = type = outcome = -7;
		std::string oid = pml_oid_prefix() + "." + suffix;
		// The channel descriptor is not used on this road.
		return zqmux_get_pml(1, 99, oid.c_str(), data.data(), size, &bytes_read, &type,
				     &outcome);
	}
	int set(const std::string &suffix, int t, const Bytes &value, int *result)
	{
		std::string oid = pml_oid_prefix() + "." + suffix;
		return zqmux_set_pml(1, 0, oid.c_str(), t, value.data(), (int)value.size(), result);
	}
	// To be used after a successful get() only: a failed one leaves bytes_read at -7, which is no
	// valid range.
	Bytes value() const { return Bytes(data.begin(), data.begin() + bytes_read); }

	Bytes data;
	int bytes_read = -7, type = -7, outcome = -7;
};

TEST_F(PmlSnmp, GetFromSnmpd)
{
	SnmpdConfig cfg;
	cfg.device_id = device_id;
	// The first three objects lead to answers, one of them a device error. A counter is neither an
	// integer nor a string, and such a value fails the call.
	cfg.pml = {{"1.5.0", "integer", "258"},
		   {"1.6.0", "string", "Ready"},
		   {"1.7.0", "nosuch", ""},
		   {"1.8.0", "counter", "9"}};
	Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);
	ASSERT_EQ(open(agent.address()), ZQMUX_OK);

	LogCapture log;
	ASSERT_EQ(get("1.5.0"), ZQMUX_OK);
	// An integer comes back big-endian without leading zero bytes: 258 is 0x0102.
	EXPECT_EQ(value(), (Bytes{0x01, 0x02}));
	EXPECT_EQ(type, PML_TYPE_INTEGER);
	EXPECT_EQ(outcome, PML_RESULT_OK);
	EXPECT_TRUE(log.has("get_pml result len=2 datatype=8 pmlresult=0\n", LOG_INFO));

	ASSERT_EQ(get("1.6.0"), ZQMUX_OK);
	EXPECT_EQ(value(), (Bytes{'R', 'e', 'a', 'd', 'y'}));
	EXPECT_EQ(type, PML_TYPE_STRING);

	ASSERT_EQ(get("1.6.0", 3), ZQMUX_OK); // cut to the caller's size
	EXPECT_EQ(value(), (Bytes{'R', 'e', 'a'}));

	ASSERT_EQ(get("1.7.0"), ZQMUX_OK); // a device error is an answer
	EXPECT_EQ(bytes_read, 0);
	EXPECT_EQ(type, PML_TYPE_NULL);
	EXPECT_EQ(outcome, PML_RESULT_NO_SUCH_OBJECT);

	// Unlike the missing object before, this is a failure of the call itself, and the three
	// outputs stay unwritten.
	log.clear();
	EXPECT_EQ(get("1.8.0"), ZQMUX_ERR_IO);
	EXPECT_TRUE(log.has("GetPml failed ret=12\n", LOG_ERR));
	EXPECT_EQ(bytes_read, -7);
	EXPECT_EQ(type, -7);
	EXPECT_EQ(outcome, -7);
}

TEST_F(PmlSnmp, SetToSnmpd)
{
	SnmpdConfig cfg;
	cfg.device_id = device_id;
	cfg.pml = {{"1.5.0", "integer", "1"}, {"1.6.0", "string", "x"}, {"1.9.0", "integer", "1"},
		   {"1.10.0", "integer", "1"}};
	// The helper refuses sets of these two objects, each for a different reason.
	cfg.set_errors = {{"1.9.0", "wrong-value"}, {"1.10.0", "not-writable"}};
	Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);
	ASSERT_EQ(open(agent.address()), ZQMUX_OK);
	std::string p = pml_oid_prefix();

	LogCapture log;
	int r = -7;
	ASSERT_EQ(set("1.5.0", PML_TYPE_INTEGER, {0x01, 0x02}, &r), ZQMUX_OK);
	EXPECT_EQ(r, PML_RESULT_OK);
	EXPECT_TRUE(log.has("set_pml result pmlresult=0\n", LOG_INFO));
	// Only the first four bytes count.
	ASSERT_EQ(set("1.5.0", PML_TYPE_INT_ALT, {0x00, 0x00, 0x01, 0x03, 0x07, 0x07}, &r), ZQMUX_OK);
	// Four bytes are read as a signed 32-bit number, so FF FF FF FE is -2. The empty value after
	// it is sent as 0.
	ASSERT_EQ(set("1.5.0", PML_TYPE_INTEGER, {0xFF, 0xFF, 0xFF, 0xFE}, &r), ZQMUX_OK);
	ASSERT_EQ(set("1.5.0", PML_TYPE_INTEGER, {}, &r), ZQMUX_OK);
	ASSERT_EQ(set("1.6.0", PML_TYPE_STRING, {'a', 'b', 'c'}, &r), ZQMUX_OK);

	std::vector<std::string> sets;
	// The helper's log is filtered down to its set lines, which then match the five calls above in
	// order.
	for (auto &l : agent.pml_log())
		if (l.rfind("set ", 0) == 0)
			sets.push_back(l);
	ASSERT_EQ(sets.size(), 5u);
	EXPECT_EQ(sets[0], "set " + p + ".1.5.0 integer 258");
	EXPECT_EQ(sets[1], "set " + p + ".1.5.0 integer 259");
	EXPECT_EQ(sets[2], "set " + p + ".1.5.0 integer -2");
	EXPECT_EQ(sets[3], "set " + p + ".1.5.0 integer 0");
	EXPECT_NE(sets[4].find(p + ".1.6.0"), std::string::npos);

	ASSERT_EQ(get("1.6.0"), ZQMUX_OK); // what was set comes back
	EXPECT_EQ(value(), (Bytes{'a', 'b', 'c'}));

	// Device errors: SNMPv1 carries them as badValue and noSuchName.
	ASSERT_EQ(set("1.9.0", PML_TYPE_INTEGER, {0x05}, &r), ZQMUX_OK);
	EXPECT_EQ(r, PML_RESULT_BAD_VALUE);
	ASSERT_EQ(set("1.10.0", PML_TYPE_INTEGER, {0x05}, &r), ZQMUX_OK);
	// SNMPv1 has no status for an object that cannot be written, so the caller sees the same
	// outcome as for one that does not exist.
	EXPECT_EQ(r, PML_RESULT_NO_SUCH_OBJECT);
}

TEST_F(PmlSnmp, DevicePortFromTheUri)
{
	std::vector<std::string> communities;
	SnmpSim sim([&](const ber::Message &m) -> std::optional<SnmpAnswer> {
		// Opening the device asks for its ID and needs a real device ID back. Other requests come
		// from the PML calls and get a plain integer.
		if (m.binds.size() == 1 && m.binds[0].oid == device_id_oid())
			return SnmpSim::octets(m, device_id);
		return SnmpSim::integer(m, 1);
	});
	ZQ_ASSERT_READY(sim);
	struct {
		std::string params;
		std::string community; // of the PML requests
	} cases[] = {
		{"", ZQMUX_SNMP_COMMUNITY_1},
		{"&port=2", ZQMUX_SNMP_COMMUNITY_2},
		{"&port=0", ZQMUX_SNMP_COMMUNITY_0},
		// The device open sees PORT= in any case, the PML functions only
		// port= in exact case: device port 1.
		{"&PORT=3", ZQMUX_SNMP_COMMUNITY_1},
	};
	for (auto &c : cases) {
		ASSERT_EQ(open(sim.address(), c.params), ZQMUX_OK) << c.params;
		// Opening the device sends requests too. Counting them first makes [before] the get and
		// [before + 1] the set.
		size_t before = sim.requests().size();
		int r = -7;
		EXPECT_EQ(get("1.1.0"), ZQMUX_OK) << c.params;
		EXPECT_EQ(set("1.1.0", PML_TYPE_INTEGER, {1}, &r), ZQMUX_OK) << c.params;
		auto reqs = sim.requests();
		ASSERT_EQ(reqs.size(), before + 2) << c.params;
		EXPECT_EQ(reqs[before].pdu_type, ber::GET);
		EXPECT_EQ(reqs[before].community, c.community) << c.params;
		EXPECT_EQ(reqs[before + 1].pdu_type, ber::SET);
		EXPECT_EQ(reqs[before + 1].community, c.community) << c.params;
		ASSERT_EQ(reqs[before + 1].binds.size(), 1u);
		EXPECT_EQ(reqs[before + 1].binds[0].type, ber::INTEGER);
		// The next round opens again and uses descriptor 1, so the slot has to be free by then.
		zqmux_device_close(1);
	}
}

TEST_F(PmlSnmp, SetValueForms)
{
	SnmpSim sim([&](const ber::Message &m) -> std::optional<SnmpAnswer> {
		// A set is answered as SNMP agents do on success, by returning the variables it carried.
		if (m.pdu_type == ber::SET) {
			SnmpAnswer a;
			a.binds = m.binds;
			return a;
		}
		return SnmpSim::octets(m, device_id);
	});
	ZQ_ASSERT_READY(sim);
	ASSERT_EQ(open(sim.address()), ZQMUX_OK);
	int r = -7;
	ASSERT_EQ(set("2.1.0", PML_TYPE_INTEGER, {0x01, 0x02}, &r), ZQMUX_OK);
	ASSERT_EQ(set("2.1.0", 0x0C, {0x01, 0x02}, &r), ZQMUX_OK); // any other type: octets
	Bytes big(2000, 0x33);                                      // no 10-bit limit here
	ASSERT_EQ(set("2.1.0", PML_TYPE_STRING, big, &r), ZQMUX_OK);
	auto reqs = sim.requests();
	// One request from opening the device and three sets, so the sets start at index 1.
	ASSERT_EQ(reqs.size(), 4u);
	EXPECT_EQ(reqs[1].binds[0].type, ber::INTEGER);
	EXPECT_EQ(ber::decode_int(reqs[1].binds[0].value.data(), reqs[1].binds[0].value.size()), 258);
	EXPECT_EQ(reqs[2].binds[0].type, ber::OCTET_STRING);
	EXPECT_EQ(reqs[2].binds[0].value, (ber::Bytes{0x01, 0x02}));
	// The value arrives whole. The limit of 1023 bytes comes from the length field of a PML
	// packet, and no such packet is built here.
	EXPECT_EQ(reqs[3].binds[0].value.size(), 2000u);
}

TEST_F(PmlSnmp, SetErrorStatusesAndFailures)
{
	// Shared with the agent's handler, which reads it while the test is waiting inside the set
	// call; hence atomic.
	std::atomic<int> status{0};
	SnmpSim sim([&](const ber::Message &m) -> std::optional<SnmpAnswer> {
		if (m.pdu_type == ber::SET)
			return SnmpAnswer{status.load(), 1, m.binds};
		return SnmpSim::octets(m, device_id);
	});
	ZQ_ASSERT_READY(sim);
	ASSERT_EQ(open(sim.address()), ZQMUX_OK);
	struct {
		int status, outcome;
	} cases[] = {{1, 0x81}, {2, 0x83}, {3, 0x85}, {4, 0x84}, {5, 0x80}, {9, 0x80}};
	for (auto &c : cases) {
		status = c.status;
		LogCapture log;
		int r = -7;
		// An error status from the agent is an answer: the call succeeds and the status shows up
		// as the outcome alone.
		ASSERT_EQ(set("2.1.0", PML_TYPE_INTEGER, {1}, &r), ZQMUX_OK) << c.status;
		EXPECT_EQ(r, c.outcome) << c.status;
		char line[64];
		snprintf(line, sizeof(line), "set_pml result pmlresult=%x\n", c.outcome);
		EXPECT_TRUE(log.has(line, LOG_INFO));
	}

	LogCapture log;
	int r = -7;
	// This OID text cannot be parsed. The agent would still answer with status 9, which would give
	// ZQMUX_OK and 80, so the error shows that the set failed before an answer counted.
	EXPECT_EQ(zqmux_set_pml(1, 0, "1.3.x", PML_TYPE_INTEGER, "\x01", 1, &r), ZQMUX_ERR_IO);
	EXPECT_TRUE(log.has("SetPml failed ret=12\n", LOG_ERR));
	EXPECT_EQ(r, -7);
}

// Having no answer differs from an error status: the call itself fails and r stays unwritten.
TEST_F(PmlSnmp, SilentAgentFailsTheSet)
{
	std::atomic<bool> silent{false};
	SnmpSim sim([&](const ber::Message &m) -> std::optional<SnmpAnswer> {
		if (silent)
			return std::nullopt;
		return SnmpSim::octets(m, device_id);
	});
	ZQ_ASSERT_READY(sim);
	ASSERT_EQ(open(sim.address()), ZQMUX_OK);
	// The agent has to answer while the device is being opened, so it goes silent after that.
	silent = true;
	LogCapture log;
	int r = -7;
	EXPECT_EQ(set("2.1.0", PML_TYPE_INTEGER, {1}, &r), ZQMUX_ERR_IO);
	EXPECT_TRUE(log.has("SetPml failed ret=12\n", LOG_ERR));
	EXPECT_EQ(r, -7);
}

TEST_F(PmlSnmp, DevicePortOutsideTheTableIsRefused)
{
	SnmpSim sim([](const ber::Message &m) { return SnmpSim::octets(m, device_id); });
	ZQ_ASSERT_READY(sim);
	// The open refuses port 7, but the slot keeps its URI, and the PML
	// functions read the URI of slot 1 whether a device is open or not.
	EXPECT_EQ(open(sim.address(), "&port=7"), ZQMUX_ERR_INVALID_PORT);
	LogCapture log;
	EXPECT_EQ(get("1.1.0"), ZQMUX_ERR_IO);
	EXPECT_TRUE(log.has("invalid snmp device port=7\n", LOG_ERR));
	EXPECT_TRUE(log.has("GetPml failed ret=12\n", LOG_ERR));
	int r = -7;
	log.clear();
	EXPECT_EQ(set("1.1.0", PML_TYPE_INTEGER, {1}, &r), ZQMUX_ERR_IO);
	EXPECT_TRUE(log.has("invalid snmp device port=7\n", LOG_ERR));
	EXPECT_TRUE(log.has("SetPml failed ret=12\n", LOG_ERR));
	// The port is checked before anything is sent, so neither the refused open nor the two calls
	// reach the agent.
	EXPECT_TRUE(sim.requests().empty());
}

} // namespace
