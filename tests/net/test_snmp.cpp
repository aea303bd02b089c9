// GetSnmp against net-snmp's snmpd, and against our own agent for the
// answers snmpd cannot give.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "netns.h"
#include "pml.h"
#include "snmp.h"
#include "snmp_sim.h"
#include "snmpd_fixture.h"

namespace {

using namespace zqtest;
using Bytes = std::vector<unsigned char>;

// Outcome of one GetSnmp call. count is the raw return value and bytes is what the buffer held,
// kept apart so that a test can check the two separately.
struct Got {
	unsigned count;
	Bytes bytes;
	int type, pml_result, result;
};

// Runs one GetSnmp with its three out-parameters landing in a zeroed Got, so one that the call
// left unset would read as 0.
Got get(const std::string &ip, int port, const std::string &oid, unsigned size = 1024)
{
	Got g{};
	Bytes buf(size + 1, 0xEE);
	g.count = GetSnmp(ip.c_str(), port, oid.c_str(), buf.data(), size, &g.type,
			  &g.pml_result, &g.result);
	// The smaller of count and size bounds the copy, so a count larger than the buffer shows up as
	// a failed comparison and not as a read past the end.
	g.bytes.assign(buf.begin(), buf.begin() + std::min(g.count, size));
	return g;
}

// Built from the string's length, so a NUL inside the text is kept and no terminator is added to
// the expected bytes.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

class Snmp : public ::testing::Test {
protected:
	void SetUp() override { ZQ_NEED_ROOT(); }
};

TEST_F(Snmp, OctetStringFromSnmpd)
{
	SnmpdConfig cfg;
	cfg.device_id = "MFG:ZQ;MDL:Alpha 9/X;CMD:PCL;";
	Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);

	Got g = get(agent.address(), 1, device_id_oid());
	EXPECT_EQ(g.result, ZQMUX_OK);
	EXPECT_EQ(g.type, PML_TYPE_STRING);
	EXPECT_EQ(g.pml_result, PML_RESULT_OK);
	EXPECT_EQ(g.bytes, text(cfg.device_id));
	EXPECT_EQ(g.count, cfg.device_id.size());

	// Cut to the caller's size, no NUL added.
	g = get(agent.address(), 1, device_id_oid(), 5);
	// With size 5 the count is the 5 bytes stored, not the 29 of the full ID. zqmux_get_device_id
	// differs here: it reports the whole length.
	EXPECT_EQ(g.count, 5u);
	EXPECT_EQ(g.bytes, text("MFG:Z"));
}

TEST_F(Snmp, IntegerBytesFromSnmpd)
{
	SnmpdConfig cfg;
	cfg.pml = {{"1.1.0", "integer", "0"},      {"1.2.0", "integer", "258"},
		   {"1.3.0", "integer", "-1"},     {"1.4.0", "integer", "256"},
		   {"1.5.0", "integer", "16909060"}, {"1.6.0", "integer", "-2147483648"}};
	Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);
	// Integers come back high byte first without their leading zero bytes: 258 is 00 00 01 02 and
	// leaves 01 02, while 0 leaves nothing. Zeros further down stay, so 256 gives 01 00. -1 has no
	// leading zero and keeps all four bytes.
	struct {
		std::string suffix;
		unsigned size;
		Bytes bytes;
	} cases[] = {
		{"1.1.0", 64, {}},
		{"1.2.0", 64, {0x01, 0x02}},
		{"1.3.0", 64, {0xFF, 0xFF, 0xFF, 0xFF}},
		{"1.4.0", 64, {0x01, 0x00}},
		{"1.4.0", 1, {}},              // cut to its low byte first, then zeros dropped
		{"1.5.0", 2, {0x03, 0x04}},    // 0x01020304 cut to its low 2 bytes
		{"1.5.0", 3, {0x02, 0x03, 0x04}},
		{"1.6.0", 64, {0x80, 0x00, 0x00, 0x00}},
	};
	for (auto &c : cases) {
		Got g = get(agent.address(), 1, pml_oid_prefix() + "." + c.suffix, c.size);
		EXPECT_EQ(g.result, ZQMUX_OK) << c.suffix;
		EXPECT_EQ(g.type, PML_TYPE_INTEGER) << c.suffix;
		EXPECT_EQ(g.pml_result, PML_RESULT_OK) << c.suffix;
		EXPECT_EQ(g.bytes, c.bytes) << c.suffix << " size " << c.size;
	}
}

TEST_F(Snmp, NoSuchNameAndOtherTypesFromSnmpd)
{
	SnmpdConfig cfg;
	cfg.pml = {{"1.1.0", "nosuch", ""}, {"1.2.0", "counter", "5"}};
	Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);

	// A missing object is still a completed exchange: result is ZQMUX_OK and the refusal is in
	// pml_result alone, so a caller has to look at both.
	Got g = get(agent.address(), 1, pml_oid_prefix() + ".1.1.0");
	EXPECT_EQ(g.result, ZQMUX_OK);
	EXPECT_EQ(g.count, 0u);
	EXPECT_EQ(g.type, PML_TYPE_NULL);
	EXPECT_EQ(g.pml_result, PML_RESULT_NO_SUCH_OBJECT);

	LogCapture log;
	g = get(agent.address(), 1, pml_oid_prefix() + ".1.2.0");
	EXPECT_EQ(g.result, ZQMUX_ERR_IO);
	EXPECT_EQ(g.count, 0u);
	EXPECT_EQ(g.type, PML_TYPE_NULL);
	EXPECT_EQ(g.pml_result, PML_RESULT_ERROR);
	// 65 is 0x41, the ASN.1 tag of Counter32. A type that is neither string, integer nor null is
	// an I/O error, even though the agent answered.
	EXPECT_TRUE(log.has("unable to GetSnmp: data type=65\n", LOG_ERR));
}

TEST_F(Snmp, CommunityByDevicePortAndTheRetriesOfASilentAgent)
{
	SnmpdConfig cfg;
	// The agent answers only for device port 2. The device port selects the community and not a
	// UDP port, so asking for port 1 reaches the same agent and gets silence.
	cfg.device_ports = {2};
	Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);
	EXPECT_EQ(get(agent.address(), 2, device_id_oid()).result, ZQMUX_OK);

	// snmpd drops the other community without a word: 1 s, two retries.
	LogCapture log;
	auto t0 = std::chrono::steady_clock::now();
	Got g = get(agent.address(), 1, device_id_oid());
	double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_EQ(g.result, ZQMUX_ERR_IO);
	EXPECT_EQ(g.count, 0u);
	// Three sends with 1 s of waiting after each make about 3 s; the bounds leave room for timer
	// slack and a loaded machine.
	EXPECT_GT(s, 2.5);
	EXPECT_LT(s, 10.0);
	EXPECT_TRUE(log.lines().empty()) << "GetSnmp leaves the message to its callers";
}

TEST_F(Snmp, RequestsAsSent)
{
	// A handler that returns nullopt sends no reply, so the retries are recorded along with the
	// first request.
	SnmpSim sim([](const ber::Message &) { return std::nullopt; });
	ZQ_ASSERT_READY(sim);
	get(sim.address(), 0, device_id_oid());
	auto reqs = sim.requests();
	ASSERT_EQ(reqs.size(), 3u); // the first try and two retries
	for (auto &r : reqs) {
		// Version 0 on the wire means SNMPv1.
		EXPECT_EQ(r.version, 0);
		EXPECT_EQ(r.community, "");
		EXPECT_EQ(r.pdu_type, ber::GET);
		// An assertion, because the next two lines index binds[0].
		ASSERT_EQ(r.binds.size(), 1u);
		EXPECT_EQ(r.binds[0].oid, device_id_oid());
		EXPECT_EQ(r.binds[0].type, ber::NUL);
	}
}

TEST_F(Snmp, CommunitiesOfTheDevicePorts)
{
	// An immediate answer keeps each get to a single request, so reqs[n] below belongs to device
	// port n.
	SnmpSim sim([](const ber::Message &m) { return SnmpSim::octets(m, "x"); });
	ZQ_ASSERT_READY(sim);
	for (int port = 0; port < 4; port++)
		EXPECT_EQ(get(sim.address(), port, device_id_oid()).result, ZQMUX_OK);
	auto reqs = sim.requests();
	ASSERT_EQ(reqs.size(), 4u);
	EXPECT_EQ(reqs[0].community, ZQMUX_SNMP_COMMUNITY_0);
	EXPECT_EQ(reqs[1].community, ZQMUX_SNMP_COMMUNITY_1);
	EXPECT_EQ(reqs[2].community, ZQMUX_SNMP_COMMUNITY_2);
	EXPECT_EQ(reqs[3].community, ZQMUX_SNMP_COMMUNITY_3);
}

TEST_F(Snmp, DevicePortOutsideTheTableSendsNothing)
{
	SnmpSim sim([](const ber::Message &m) { return SnmpSim::octets(m, "x"); });
	ZQ_ASSERT_READY(sim);
	// The valid ports are 0 to 3: 4 is the first one past the end, and -1 would index before the
	// start if only the upper limit were checked.
	for (int port : {4, -1, 1000}) {
		LogCapture log;
		Got g = get(sim.address(), port, device_id_oid());
		EXPECT_EQ(g.result, ZQMUX_ERR_IO);
		EXPECT_EQ(g.count, 0u);
		EXPECT_TRUE(log.has("invalid snmp device port=" + std::to_string(port) + "\n", LOG_ERR));
	}
	EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Snmp, UnparsableOidSendsNothing)
{
	SnmpSim sim([](const ber::Message &m) { return SnmpSim::octets(m, "x"); });
	ZQ_ASSERT_READY(sim);
	// One component is not a number, so the call fails while reading the OID and no request goes
	// out.
	Got g = get(sim.address(), 1, "1.3.six.1");
	EXPECT_EQ(g.result, ZQMUX_ERR_IO);
	EXPECT_EQ(g.count, 0u);
	EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Snmp, AnswersOnlyOurAgentGives)
{
	// An SNMP error status still gives ZQMUX_OK with a null type, and pml_result carries the
	// translated code: 1 becomes 0x81, 3 becomes 0x85, 4 becomes 0x84, and both 5 and the unlisted
	// 7 become 0x80. A null message means that the log is not checked.
	struct {
		const char *what;
		std::function<SnmpAnswer(const ber::Message &)> answer;
		int result, type, pml_result;
		Bytes bytes;
		const char *message;
	} cases[] = {
		{"NULL value", [](auto &m) { return SnmpSim::value(m, ber::NUL, {}); }, ZQMUX_OK,
		 PML_TYPE_NULL, PML_RESULT_OK, {}, nullptr},
		{"tooBig", [](auto &) { return SnmpAnswer{1, 1, {}}; }, ZQMUX_OK, PML_TYPE_NULL,
		 0x81, {}, nullptr},
		{"badValue", [](auto &) { return SnmpAnswer{3, 1, {}}; }, ZQMUX_OK, PML_TYPE_NULL,
		 0x85, {}, nullptr},
		{"readOnly", [](auto &) { return SnmpAnswer{4, 1, {}}; }, ZQMUX_OK, PML_TYPE_NULL,
		 0x84, {}, nullptr},
		{"genErr", [](auto &) { return SnmpAnswer{5, 1, {}}; }, ZQMUX_OK, PML_TYPE_NULL,
		 0x80, {}, nullptr},
		{"status 7", [](auto &) { return SnmpAnswer{7, 1, {}}; }, ZQMUX_OK, PML_TYPE_NULL,
		 0x80, {}, nullptr},
		{"noError without a binding", [](auto &) { return SnmpAnswer{}; }, ZQMUX_ERR_IO,
		 PML_TYPE_NULL, PML_RESULT_ERROR, {}, "unable to GetSnmp: no variable in response\n"},
		{"Counter32", [](auto &m) { return SnmpSim::value(m, ber::COUNTER32, {0x05}); },
		 ZQMUX_ERR_IO, PML_TYPE_NULL, PML_RESULT_ERROR, {}, "unable to GetSnmp: data type=65\n"},
		{"OCTET STRING with a NUL", [](auto &m) { return SnmpSim::octets(m, std::string("a\0b", 3)); },
		 ZQMUX_OK, PML_TYPE_STRING, PML_RESULT_OK, {'a', 0, 'b'}, nullptr},
	};
	for (auto &c : cases) {
		// The handler holds a reference to the current case, so the agent lives inside the loop
		// body and ends with it.
		SnmpSim sim([&](const ber::Message &m) { return std::optional(c.answer(m)); });
		ZQ_ASSERT_READY(sim);
		LogCapture log;
		Got g = get(sim.address(), 1, pml_oid_prefix() + ".1.1.0");
		EXPECT_EQ(g.result, c.result) << c.what;
		EXPECT_EQ(g.type, c.type) << c.what;
		EXPECT_EQ(g.pml_result, c.pml_result) << c.what;
		EXPECT_EQ(g.bytes, c.bytes) << c.what;
		if (c.message) {
			EXPECT_TRUE(log.has(c.message, LOG_ERR)) << c.what;
		}
	}
}

} // namespace

namespace {

// net-snmp would send an empty peer name to this host's own agent; in a
// namespace of our own an agent on the wildcard address stands for it.
TEST_F(Snmp, EmptyAddressReachesNoAgent)
{
	NetnsPair pair;
	ZQ_ASSERT_READY(pair);
	// Declared out here because the agent must be created inside the namespace, where its socket
	// then belongs, yet has to outlive that lambda for the checks at the end.
	std::unique_ptr<SnmpSim> local;
	pair.run_in_a([&] {
		local = std::make_unique<SnmpSim>(
			[](const ber::Message &m) { return SnmpSim::octets(m, "MFG:ZQ;MDL:Local;"); },
			"0.0.0.0");
	});
	ZQ_ASSERT_READY(*local);
	Got g{};
	// Start values that no success would leave behind; r is still -7 at the end, which shows that
	// the failed set never wrote an outcome.
	int open_result = -1, set_result = -1, r = -7;
	pair.run_in_a([&] {
		g = get("", 1, device_id_oid());
		int dd = 0;
		open_result = zqmux_device_open("zq:/net/Local?ip=", 2, &dd);
		// The slot keeps the URI: the PML set reads it with no address.
		set_result = zqmux_set_pml(1, 0, (pml_oid_prefix() + ".1.1.0").c_str(),
					   PML_TYPE_INTEGER, "\x01", 1, &r);
	});
	EXPECT_EQ(g.result, ZQMUX_ERR_IO);
	EXPECT_EQ(g.count, 0u);
	EXPECT_EQ(open_result, ZQMUX_ERR_IO);
	EXPECT_EQ(set_result, ZQMUX_ERR_IO);
	EXPECT_EQ(r, -7);
	// The agent listens on the wildcard address, so a request sent to the local host for want of a
	// peer name would have been recorded here.
	EXPECT_TRUE(local->requests().empty());
}

} // namespace
