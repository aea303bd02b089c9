// One network device used from three threads at once: one prints job
// after job and one scans page after page, each job and page on a channel
// of its own, while the third gets PML objects over SNMP from snmpd.
// Every job arrives whole on its own connection, every page is read
// whole, and every PML value is the agent's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "device_sim.h"
#include "netns.h"
#include "snmpd_fixture.h"
#include "thread_load.h"
#include "zqmux_internal.h"

namespace {

using namespace zqtest;

constexpr auto LOAD_TIME = std::chrono::milliseconds(2500);
constexpr size_t JOB_BYTES = 1 << 20;
constexpr size_t WRITE_BYTES = 65536;
constexpr size_t PAGE_BYTES = 300000;
constexpr int PRINT_PORT = 9100;
constexpr int SCAN_PORT = 9290;

// Bytes of a job or page: a mix of its number and the offset, so that a
// piece lost, doubled or from another job changes them.
std::string pattern(unsigned seed, size_t n)
{
	std::string s(n, '\0');
	uint32_t x = 0x9e3779b9u * (seed + 1);
	for (auto &c : s) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		c = (char)(x >> 24);
	}
	return s;
}

// What each print connection received, in the order they were accepted.
struct Jobs {
	std::mutex mu;
	std::vector<std::string> received;
};

Behavior job_sink(Jobs &jobs)
{
	return [&jobs](Conn &c) {
		size_t me;
		{
			std::lock_guard<std::mutex> g(jobs.mu);
			me = jobs.received.size();
			jobs.received.emplace_back();
		}
		std::vector<char> buf(65536);
		while (!c.stopping()) {
			pollfd p{c.fd(), POLLIN, 0};
			if (poll(&p, 1, 20) != 1)
				continue;
			ssize_t n = recv(c.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
			if (n == 0)
				return;
			if (n < 0) {
				if (errno == EAGAIN || errno == EINTR)
					continue;
				return;
			}
			std::lock_guard<std::mutex> g(jobs.mu);
			jobs.received[me].append(buf.data(), (size_t)n);
		}
	};
}

// The scan port: "0" once connected, then a page of PAGE_BYTES for each
// "page N" line the host sends.
Behavior page_source()
{
	return [](Conn &c) {
		if (!c.send_text("0\n"))
			return;
		for (;;) {
			std::string line = c.read_line(10000);
			unsigned page;
			if (line.empty() || sscanf(line.c_str(), "page %u", &page) != 1)
				return;
			if (!c.send_text(pattern(1000 + page, PAGE_BYTES)))
				return;
		}
	};
}

struct PmlValue {
	const char *suffix, *type, *text;
	int pml_type;
	std::string bytes;
};

TEST(NetThreadLoad, PrintScanAndPmlIntact)
{
	ZQ_NEED_ROOT();
	const std::vector<PmlValue> objects = {
		{"1.6.0", "string", "Ready", ZQMUX_PML_TYPE_STRING, "Ready"},
		{"1.5.0", "integer", "258", ZQMUX_PML_TYPE_INTEGER, "\x01\x02"},
		{"1.9.0", "string", "tray2", ZQMUX_PML_TYPE_STRING, "tray2"},
	};
	SnmpdConfig cfg;
	cfg.device_id = "MFG:ZQ;MDL:Alpha 9;CMD:PCL;";
	cfg.device_ports = {1};
	for (auto &o : objects)
		cfg.pml.push_back({o.suffix, o.type, o.text});
	Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);
	Jobs jobs; // outlives the device's connection threads
	DeviceSim dev(agent.address());
	ASSERT_TRUE(dev.listen(PRINT_PORT, job_sink(jobs))) << dev.error();
	ASSERT_TRUE(dev.listen(SCAN_PORT, page_source())) << dev.error();
	int dd = 0;
	ASSERT_EQ(zqmux_device_open(("zq:/net/Alpha_9?ip=" + agent.address()).c_str(), 2, &dd),
		  ZQMUX_OK);

	std::atomic<bool> stop{false};
	int printed = 0, scanned = 0, gets = 0;

	auto printer = [&] {
		while (!stop) {
			int cd = -1;
			ASSERT_EQ(zqmux_channel_open(1, "print", &cd), ZQMUX_OK) << "job " << printed;
			std::string job = pattern(printed, JOB_BYTES);
			for (size_t at = 0; at < job.size(); at += WRITE_BYTES) {
				int done = -1;
				ASSERT_EQ(zqmux_channel_write(1, cd, job.data() + at, (int)WRITE_BYTES, 10,
							      &done),
					  ZQMUX_OK)
					<< "job " << printed << " at " << at;
				ASSERT_EQ(done, (int)WRITE_BYTES);
			}
			EXPECT_EQ(zqmux_channel_close(1, cd), ZQMUX_OK) << "job " << printed;
			printed++;
		}
	};

	auto scanner = [&] {
		std::vector<char> buf(16384);
		while (!stop) {
			int cd = -1;
			ASSERT_EQ(zqmux_channel_open(1, "zq-scan", &cd), ZQMUX_OK) << "page " << scanned;
			std::string request = "page " + std::to_string(scanned) + "\n";
			int done = -1;
			ASSERT_EQ(zqmux_channel_write(1, cd, request.data(), (int)request.size(), 10,
						      &done),
				  ZQMUX_OK);
			std::string page;
			while (page.size() < PAGE_BYTES) {
				int n = -1;
				ASSERT_EQ(zqmux_channel_read(1, cd, buf.data(), (int)buf.size(), 10, &n),
					  ZQMUX_OK)
					<< "page " << scanned << " after " << page.size();
				ASSERT_GT(n, 0) << "page " << scanned << " after " << page.size();
				page.append(buf.data(), (size_t)n);
			}
			EXPECT_TRUE(page == pattern(1000 + scanned, PAGE_BYTES))
				<< "page " << scanned << " differs";
			EXPECT_EQ(zqmux_channel_close(1, cd), ZQMUX_OK) << "page " << scanned;
			scanned++;
		}
	};

	auto monitor = [&] {
		int cd = -1;
		ASSERT_EQ(zqmux_channel_open(1, "zq-message", &cd), ZQMUX_OK);
		while (!stop) {
			const PmlValue &o = objects[(size_t)gets % objects.size()];
			std::string oid = pml_oid_prefix() + "." + o.suffix;
			char value[64];
			int n = -1, type = -1, outcome = -1;
			ASSERT_EQ(zqmux_get_pml(1, cd, oid.c_str(), value, sizeof value, &n, &type,
						&outcome),
				  ZQMUX_OK)
				<< oid;
			ASSERT_EQ(std::string(value, (size_t)std::max(n, 0)), o.bytes) << oid;
			EXPECT_EQ(type, o.pml_type) << oid;
			EXPECT_EQ(outcome, ZQMUX_PML_RESULT_OK) << oid;
			gets++;
		}
		EXPECT_EQ(zqmux_channel_close(1, cd), ZQMUX_OK);
	};

	zqtest::run_for(LOAD_TIME, stop, {printer, scanner, monitor});

	zqmux_dstat_record ds{};
	ASSERT_EQ(zqmux_dstat(1, &ds), ZQMUX_OK);
	EXPECT_EQ(ds.channelCnt, 0);
	EXPECT_EQ(zqmux_device_close(1), ZQMUX_OK);

	EXPECT_GE(printed, 1);
	EXPECT_GE(scanned, 1);
	EXPECT_GT(gets, 0);
	// Each job's connection was closed by the host after its last byte;
	// the sink takes what is still in flight within the wait.
	ASSERT_TRUE(dev.wait_accepted(PRINT_PORT, printed));
	auto all_in = [&] {
		std::lock_guard<std::mutex> g(jobs.mu);
		for (auto &r : jobs.received)
			if (r.size() < JOB_BYTES)
				return false;
		return true;
	};
	for (int waited = 0; waited < 10000 && !all_in(); waited += 10)
		usleep(10000);
	std::lock_guard<std::mutex> g(jobs.mu);
	ASSERT_EQ(jobs.received.size(), (size_t)printed);
	for (int j = 0; j < printed; j++)
		EXPECT_TRUE(jobs.received[j] == pattern(j, JOB_BYTES)) << "job " << j << " differs";
}

} // namespace
