// SNMP from several threads at once: URI makers and PML gets against
// several snmpd agents, each thread checking that it got its own device's
// answer; and the library leaves the caller's environment alone.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "netns.h"
#include "pml.h"
#include "snmpd_fixture.h"

namespace {

using namespace zqtest;

constexpr int AGENTS = 3;
constexpr int ROUNDS = 8;

TEST(SnmpThreads, EachThreadGetsItsOwnDevicesAnswer)
{
	ZQ_NEED_ROOT();
	// ctest runs every test in a process of its own: nothing has set it.
	ASSERT_EQ(getenv("MIBS"), nullptr);

	std::vector<std::unique_ptr<Snmpd>> agents;
	for (int i = 0; i < AGENTS; i++) {
		SnmpdConfig cfg;
		cfg.device_id = "MFG:ZQ;MDL:Model " + std::to_string(i) + ";CMD:PCL;";
		cfg.device_ports = {1};
		cfg.pml = {{"1.6.0", "string", "agent-" + std::to_string(i)}};
		agents.push_back(std::make_unique<Snmpd>(cfg));
		ZQ_ASSERT_READY(*agents.back());
	}
	int dd = 0;
	ASSERT_EQ(zqmux_device_open(("zq:/net/Model_0?ip=" + agents[0]->address()).c_str(), 2, &dd),
		  ZQMUX_OK);

	std::mutex mu;
	std::vector<std::string> wrong;
	auto note = [&](const std::string &what) {
		std::lock_guard<std::mutex> g(mu);
		wrong.push_back(what);
	};
	const std::string pml_oid = pml_oid_prefix() + ".1.6.0";
	std::vector<std::function<void()>> jobs;
	for (int i = 0; i < AGENTS; i++) {
		std::string addr = agents[i]->address();
		// The URI maker: the device ID of this agent.
		jobs.push_back([&, i, addr] {
			std::string want = "zq:/net/Model_" + std::to_string(i) + "?ip=" + addr;
			for (int n = 0; n < ROUNDS; n++) {
				char uri[256];
				int bytes = 0;
				int r = zqmux_make_net_uri(addr.c_str(), 1, uri, sizeof(uri), &bytes);
				if (r != ZQMUX_OK || want != uri)
					note("uri " + std::to_string(i) + ": " + std::to_string(r) + " " + uri);
			}
		});
		// The PML primitive straight to this agent.
		jobs.push_back([&, i, addr] {
			std::string want = "agent-" + std::to_string(i);
			for (int n = 0; n < ROUNDS; n++) {
				char buf[64];
				int type, outcome, result;
				unsigned got = GetSnmp(addr.c_str(), 1, pml_oid.c_str(), buf, sizeof(buf),
						       &type, &outcome, &result);
				if (result != ZQMUX_OK || std::string(buf, got) != want)
					note("pml " + std::to_string(i) + ": " + std::string(buf, got));
			}
		});
	}
	// PML gets through the API on the open device.
	for (int k = 0; k < 2; k++)
		jobs.push_back([&] {
			for (int n = 0; n < ROUNDS; n++) {
				char buf[64];
				int bytes = 0, type = 0, outcome = 0;
				int r = zqmux_get_pml(1, 0, pml_oid.c_str(), buf, sizeof(buf), &bytes,
						      &type, &outcome);
				if (r != ZQMUX_OK || std::string(buf, bytes) != "agent-0")
					note("get_pml: " + std::to_string(r));
			}
		});

	std::latch start((std::ptrdiff_t)jobs.size());
	std::vector<std::thread> threads;
	for (auto &job : jobs)
		threads.emplace_back([&start, &job] {
			start.arrive_and_wait();
			job();
		});
	for (auto &t : threads)
		t.join();
	zqmux_device_close(1);

	EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
	// The caller's environment is unchanged, and no MIB was loaded: the
	// MIB names of the standard modules are unknown.
	EXPECT_EQ(getenv("MIBS"), nullptr);
	oid name[MAX_OID_LEN];
	size_t len = MAX_OID_LEN;
	EXPECT_EQ(read_objid("sysDescr.0", name, &len), 0);
}

} // namespace
