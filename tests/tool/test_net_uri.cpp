// zq-locate -i against net-snmp's snmpd serving a device ID on a loopback
// address of the test's own: the URI pair, device ports, a device of
// another maker, and the check after a URI mode.
#include <string>
#include <vector>

#include "check_fixture.h"
#include "snmpd_fixture.h"
#include "tool_harness.h"

namespace {

ToolRun locate(const std::vector<std::string> &args, std::vector<std::string> env = {})
{
	ToolOptions o;
	o.env = zqtest::snmp_client_env();
	for (auto &e : env)
		o.env.push_back(e);
	return run_tool(args, o);
}

std::string pair(const std::string &uri)
{
	return uri + "\n" + "zqscan" + uri.substr(2) + "\n";
}

class NetUri : public ::testing::Test {
protected:
	void SetUp() override
	{
		ZQ_NEED_ROOT();
		zqtest::SnmpdConfig cfg;
		cfg.device_id = "MFG:ZQ;CMD:PCL;MDL:Pelorant 7731/MFP;CLS:PRINTER;";
		cfg.device_ports = {1, 2};
		agent_ = std::make_unique<zqtest::Snmpd>(cfg);
		ZQ_ASSERT_READY(*agent_);
	}
	std::string addr() const { return agent_->address(); }
	std::unique_ptr<zqtest::Snmpd> agent_;
};

TEST_F(NetUri, PrintsThePairForDevicePort1)
{
	for (auto args : {std::vector<std::string>{"-i", addr()},
			  {"-i", addr(), "-p", "1"},
			  {"-p", " +1", "-i", addr()}}) {
		auto r = locate(args);
		EXPECT_EQ(r.res.status, 0) << r.res.err;
		EXPECT_EQ(r.res.out, pair("zq:/net/Pelorant_7731_MFP?ip=" + addr()));
		EXPECT_EQ(r.res.err, "");
		expect_start_and_end(r);
	}
}

TEST_F(NetUri, UrisThatCannotBeWrittenFailTheRun)
{
	ToolOptions o;
	o.env = zqtest::snmp_client_env();
	o.stdout_redirect = ">/dev/full";
	auto r = run_tool({"-i", addr()}, o);
	EXPECT_EQ(r.res.status, 1);
	EXPECT_EQ(r.res.err, "unable to write standard output: No space left on device\n");

	// A check after the URI: the failed output decides, not the check.
	CheckFixture fx(kModels);
	o.env.push_back("ETC=" + fx.etc());
	o.env.push_back("zq_model=ZQ Plugin Required");
	r = run_tool({"-i", addr(), "-c", "-n"}, o);
	EXPECT_EQ(r.res.status, 1);
	EXPECT_EQ(r.res.err, "unable to write standard output: No space left on device\n");
}

TEST_F(NetUri, ClosedOutputKeepsTheUrisOutOfTheLog)
{
	ToolOptions o;
	o.env = zqtest::snmp_client_env();
	o.dev_log = true;
	o.stdout_redirect = ">&-";
	auto r = run_tool({"-i", addr()}, o);
	EXPECT_EQ(r.res.status, 1);
	EXPECT_EQ(r.res.err, "unable to write standard output: Bad file descriptor\n");
	// The maker did log through the listener; every datagram is a log
	// line, none holds a URI.
	EXPECT_GE(r.log.size(), 3u) << testing::PrintToString(r.datagrams);
	for (auto &l : r.log) {
		EXPECT_EQ(l.source.rfind("io/zqmux/", 0), 0u) << l.message;
		EXPECT_EQ(l.message.find("zq:/net/"), std::string::npos) << l.message;
	}
	expect_start_and_end(r);
}

TEST_F(NetUri, DevicePort2)
{
	auto r = locate({"-i", addr(), "-p", "2"});
	EXPECT_EQ(r.res.status, 0) << r.res.err;
	EXPECT_EQ(r.res.out, pair("zq:/net/Pelorant_7731_MFP?ip=" + addr() + "&port=2"));
	bool traced = false;
	for (auto &m : r.messages())
		traced |= m.find("] zqmux_make_net_uri() ip=" + addr() + " port=2\n") != std::string::npos;
	EXPECT_TRUE(traced);
}

// A port text without digits is device port 0, whose community the agent
// does not accept: nothing is printed and the status stays 0.
TEST_F(NetUri, PortWithoutDigitsIsPort0)
{
	auto r = locate({"-i", addr(), "-p", "abc"});
	EXPECT_EQ(r.res.status, 0);
	EXPECT_EQ(r.res.out, "");
	bool traced = false;
	for (auto &m : r.messages())
		traced |= m.find("] zqmux_make_net_uri() ip=" + addr() + " port=0\n") != std::string::npos;
	EXPECT_TRUE(traced) << testing::PrintToString(r.messages());
	EXPECT_TRUE(r.has("invalid ip " + addr() + "\n", LOG_ERR));
}

// A number beyond int's range stays out of range instead of wrapping
// round to a valid port (4294967297 would wrap to 1).
TEST_F(NetUri, HugePortDoesNotWrap)
{
	auto r = locate({"-i", addr(), "-p", "4294967297"});
	EXPECT_EQ(r.res.status, 0);
	EXPECT_EQ(r.res.out, "");
	EXPECT_TRUE(r.has("invalid ip port=2147483647\n", LOG_ERR))
		<< testing::PrintToString(r.messages());
}

TEST_F(NetUri, CheckAfterTheUriDecidesTheStatus)
{
	CheckFixture fx(kModels);
	auto env = fx.env("ZQ Fax");
	auto r = locate({"-c", "-n", "-i", addr()}, env);
	EXPECT_EQ(r.res.status, 4);
	EXPECT_EQ(r.res.out, pair("zq:/net/Pelorant_7731_MFP?ip=" + addr()));
}

TEST(NetUriPeers, OtherMakersDevicePrintsNothing)
{
	ZQ_NEED_ROOT();
	zqtest::SnmpdConfig cfg;
	cfg.device_id = "MFG:Other Corp;MDL:Other 1;";
	cfg.device_ports = {1};
	zqtest::Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);
	auto r = locate({"-i", agent.address()});
	EXPECT_EQ(r.res.status, 0);
	EXPECT_EQ(r.res.out, "");
	EXPECT_EQ(r.res.err, "");
	EXPECT_TRUE(r.has("invalid ip " + agent.address() + "\n", LOG_ERR));
}

TEST(NetUriPeers, InvalidPortIsRefusedWithoutTraffic)
{
	auto r = locate({"-i", "127.0.0.1", "-p", "7"});
	EXPECT_EQ(r.res.status, 0);
	EXPECT_EQ(r.res.out, "");
	EXPECT_TRUE(r.has("invalid ip port=7\n", LOG_ERR));
}

} // namespace
