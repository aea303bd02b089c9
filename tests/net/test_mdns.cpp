// The mDNS lookup in a network namespace of its own, against a simulated
// responder in the namespace across the veth pair.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <sched.h>

#include "log_capture.h"
#include "mdns_sim.h"
#include "netns.h"
#include "pml.h"
#include "snmp_sim.h"

namespace {

using namespace zqtest;

const Bytes printer_query = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
			     0x00, 0x07, 0x70, 0x72, 0x69, 0x6E, 0x74, 0x65, 0x72, 0x05, 0x6C,
			     0x6F, 0x63, 0x61, 0x6C, 0x00, 0x00, 0x01, 0x00, 0x01};

struct Lookup {
	int result = -1;
	std::string ip = "untouched";
	double seconds = 0;
};

class Mdns : public ::testing::Test {
protected:
	void SetUp() override
	{
		ZQ_NEED_ROOT();
		pair = std::make_unique<NetnsPair>();
		ZQ_ASSERT_READY(*pair);
	}
	void responder(MdnsResponder::Script script)
	{
		sim = std::make_unique<MdnsResponder>(pair->fd_a(), std::move(script));
		ASSERT_TRUE(sim->ok()) << sim->error();
	}
	// Runs the lookup from the other namespace.
	Lookup lookup(const std::string &host, int sec)
	{
		Lookup l;
		EXPECT_TRUE(pair->run_in_b([&] {
			char ip[16];
			strcpy(ip, "untouched");
			auto t0 = std::chrono::steady_clock::now();
			l.result = mdns_lookup(host.c_str(), sec, ip);
			l.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
					    .count();
			l.ip = ip;
		}));
		return l;
	}
	static MdnsResponder::Script answer_with(Bytes reply, bool multicast = false)
	{
		return [reply, multicast](int, const Bytes &) {
			return std::vector<MdnsReply>{{reply, multicast}};
		};
	}
	static MdnsResponder::Script silent()
	{
		return [](int, const Bytes &) { return std::vector<MdnsReply>{}; };
	}

	std::unique_ptr<NetnsPair> pair;
	std::unique_ptr<MdnsResponder> sim;
};

TEST_F(Mdns, QueryForPrinterAndTheNoAnswerScheduleOfSecZero)
{
	responder(silent());
	LogCapture log;
	Lookup l = lookup("printer", 0);
	EXPECT_EQ(l.result, ZQMUX_ERR_IO);
	EXPECT_EQ(l.ip, "untouched");
	EXPECT_GT(l.seconds, 0.4);
	EXPECT_LT(l.seconds, 3.0);
	auto q = sim->queries();
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(q[0].data, printer_query);
	EXPECT_EQ(q[0].from, std::string(pair->addr_b()) + ":5353");

	EXPECT_TRUE(log.has("mdns lookup 'printer'\n", LOG_INFO));
	EXPECT_EQ(log.count_prefix("send socket="), 1);
	EXPECT_EQ(log.count_prefix("[0000]   00 00 00 00 00 01 00 00 00 00 00 00 07 70 72 69 "), 1);
	EXPECT_TRUE(log.has("error timeout mdns lookup printer.local\n", LOG_ERR));
	EXPECT_EQ(log.count_prefix("mdns lookup printer.local retry"), 0);
}

TEST_F(Mdns, SecOneGivesThreeQueriesAndTwoRetries)
{
	responder(silent());
	LogCapture log;
	Lookup l = lookup("printer", 1);
	EXPECT_EQ(l.result, ZQMUX_ERR_IO);
	EXPECT_GT(l.seconds, 1.4);
	EXPECT_LT(l.seconds, 5.0);
	EXPECT_EQ(sim->queries().size(), 3u);
	EXPECT_TRUE(log.has("mdns lookup printer.local retry 1...\n", LOG_ERR));
	EXPECT_TRUE(log.has("mdns lookup printer.local retry 2...\n", LOG_ERR));
	EXPECT_EQ(log.count_prefix("mdns lookup printer.local retry"), 2);
}

TEST_F(Mdns, AnswerIsTheSourceAddressNotTheRecord)
{
	responder(answer_with(mdns_answer("printer.local", "10.9.8.7")));
	LogCapture log;
	Lookup l = lookup("printer", 10);
	EXPECT_EQ(l.result, ZQMUX_OK);
	EXPECT_EQ(l.ip, pair->addr_a());
	int len = (int)mdns_answer("printer.local").size();
	EXPECT_EQ(log.count_prefix("recv socket="), 1);
	bool found = false;
	for (auto &m : log.messages())
		if (m.rfind("recv socket=", 0) == 0)
			found = m.find(" len=" + std::to_string(len) + " port=5353 ip=" +
				       pair->addr_a() + "\n") != std::string::npos;
	EXPECT_TRUE(found);
	EXPECT_EQ(log.count_prefix("[0000]   00 00 84 00 "), 1);
	EXPECT_EQ(sim->queries().size(), 1u);
}

TEST_F(Mdns, AnswerToTheGroupIsHeard)
{
	// The responder answers a query from port 5353 by multicast, as
	// responders do; the lookup's own membership lets it hear that.
	responder(answer_with(mdns_answer("printer.local"), true));
	Lookup l = lookup("printer", 2);
	EXPECT_EQ(l.result, ZQMUX_OK);
	EXPECT_EQ(l.ip, pair->addr_a());
}

TEST_F(Mdns, MatchIgnoresLetterCase)
{
	responder(answer_with(mdns_answer("PRINTER.LoCaL")));
	Lookup l = lookup("Printer", 2);
	EXPECT_EQ(l.result, ZQMUX_OK);
	EXPECT_EQ(l.ip, pair->addr_a());
}

TEST_F(Mdns, NonMatchingRepliesUseRetries)
{
	Bytes good = mdns_answer("printer.local");
	Bytes cut(good.begin(), good.begin() + 20); // ends before the name's zero byte
	std::vector<Bytes> replies = {mdns_answer("printer.local.x"), mdns_answer("printer2.local"),
				      cut, good};
	responder([replies](int n, const Bytes &) {
		return std::vector<MdnsReply>{{replies[std::min<size_t>(n, replies.size() - 1)]}};
	});
	LogCapture log;
	Lookup l = lookup("printer", 10);
	EXPECT_EQ(l.result, ZQMUX_OK);
	EXPECT_EQ(sim->queries().size(), 4u);
	std::string bad = "error mdns lookup printer.local: bad hostname in reply from ip=" +
			  std::string(pair->addr_a()) + " port=5353\n";
	EXPECT_EQ(log.count(bad, LOG_ERR), 3);
	EXPECT_TRUE(log.has("mdns lookup printer.local retry 3...\n", LOG_ERR));
	EXPECT_LT(l.seconds, 1.0) << "a bad reply ends its try at once";
}

TEST_F(Mdns, AQueryForTheSameNameIsNoAnswer)
{
	// Another host on the link asks for the same name: the group member
	// hears that query, and its sender is not the printer. The copy of the
	// lookup's own query comes first, then the answer.
	Bytes answer = mdns_answer("printer.local");
	responder([answer](int, const Bytes &q) {
		return std::vector<MdnsReply>{{q, true}, {answer, true}};
	});
	LogCapture log;
	Lookup l = lookup("printer", 2);
	EXPECT_EQ(l.result, ZQMUX_OK);
	EXPECT_EQ(l.ip, pair->addr_a());
	std::string bad = "error mdns lookup printer.local: bad hostname in reply from ip=" +
			  std::string(pair->addr_a()) + " port=5353\n";
	EXPECT_EQ(log.count(bad, LOG_ERR), 1);
	int taken = 0;
	for (auto &m : log.messages())
		if (m.rfind("recv socket=", 0) == 0)
			taken += m.find(" len=" + std::to_string(answer.size()) + " ") != std::string::npos;
	EXPECT_EQ(taken, 1) << "the answer, not the query, is taken";

	// Only queries, never an answer: the budget runs out.
	sim.reset();
	responder([](int, const Bytes &q) { return std::vector<MdnsReply>{{q, true}}; });
	log.clear();
	l = lookup("printer", 1);
	EXPECT_EQ(l.result, ZQMUX_ERR_IO);
	EXPECT_EQ(l.ip, "untouched");
	EXPECT_EQ(log.count(bad, LOG_ERR), 3);
	EXPECT_TRUE(log.has("error timeout mdns lookup printer.local\n", LOG_ERR));
}

TEST_F(Mdns, BadRepliesInABurstUseUpTheBudgetWithoutWaiting)
{
	// Twenty wrong answers to the first query: sec 10 allows 20 retries,
	// which they use up at once; the 21st query then waits its 500 ms.
	responder([](int n, const Bytes &) {
		std::vector<MdnsReply> out;
		if (n == 0)
			for (int i = 0; i < 20; i++)
				out.push_back({mdns_answer("scanner.local")});
		return out;
	});
	LogCapture log;
	Lookup l = lookup("printer", 10);
	EXPECT_EQ(l.result, ZQMUX_ERR_IO);
	EXPECT_LT(l.seconds, 3.0);
	EXPECT_GT(l.seconds, 0.4);
	EXPECT_EQ(log.count_prefix("send socket="), 21);
	for (int i = 1; i <= 20; i++)
		EXPECT_TRUE(log.has("mdns lookup printer.local retry " + std::to_string(i) + "...\n"))
			<< i;
	EXPECT_EQ(log.count_prefix("mdns lookup printer.local retry"), 20);
	EXPECT_TRUE(log.has("error timeout mdns lookup printer.local\n", LOG_ERR));
	EXPECT_TRUE(wait_until([&] { return sim->queries().size() == 21; }, std::chrono::seconds(2)));
}

TEST_F(Mdns, LongestHostAndEmptyParts)
{
	responder(silent());
	std::string host(232, 'h');
	lookup(host, 0);
	lookup("a..b", 0);
	lookup(".x", 0);
	auto q = sim->queries();
	ASSERT_EQ(q.size(), 3u);
	EXPECT_EQ(q[0].data.size(), 256u);
	EXPECT_EQ(q[0].data[12], 232);
	Bytes ab = {1, 'a', 0, 1, 'b', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1};
	EXPECT_EQ(Bytes(q[1].data.begin() + 12, q[1].data.end()), ab);
	Bytes x = {0, 1, 'x', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1};
	EXPECT_EQ(Bytes(q[2].data.begin() + 12, q[2].data.end()), x);
}

TEST_F(Mdns, MatchEndsAtTheFirstZeroByteOfTheName)
{
	// "a..b" encodes as 01 'a' 00 ...: the comparison stops at that
	// inner zero byte, so a reply naming "a" alone is the answer.
	responder(answer_with(mdns_answer("a")));
	Lookup l = lookup("a..b", 0);
	EXPECT_EQ(l.result, ZQMUX_OK);
	EXPECT_EQ(l.ip, pair->addr_a());

	// A host beginning with a dot compares the one zero byte only.
	sim.reset();
	Bytes root = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
	responder(answer_with(root));
	l = lookup(".x", 0);
	EXPECT_EQ(l.result, ZQMUX_OK);

	// A reply that ends before that zero byte still does not match.
	sim.reset();
	responder(answer_with(Bytes{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 'a'}));
	l = lookup("a..b", 0);
	EXPECT_EQ(l.result, ZQMUX_ERR_IO);
	EXPECT_EQ(l.ip, "untouched");
}

TEST_F(Mdns, NoRouteForTheGroupStillRunsTheTries)
{
	// A namespace with nothing but lo, down: the group cannot be joined
	// and the send goes nowhere, yet the lookup runs its tries and ends
	// with the time-out line.
	LogCapture log;
	int result = -1;
	bool unshared = false;
	std::thread t([&] {
		if (unshare(CLONE_NEWNET) != 0)
			return;
		unshared = true;
		char ip[16] = "untouched";
		result = mdns_lookup("printer", 0, ip);
	});
	t.join();
	ASSERT_TRUE(unshared);
	EXPECT_EQ(result, ZQMUX_ERR_IO);
	EXPECT_EQ(log.count_prefix("send socket="), 1);
	EXPECT_TRUE(log.has("error timeout mdns lookup printer.local\n", LOG_ERR));
	EXPECT_EQ(log.count_prefix("unable to setsockopt"), 0);
}

TEST_F(Mdns, OverlongHostRefusedBeforeAnySocket)
{
	responder(silent());
	LogCapture log;
	Lookup l = lookup(std::string(233, 'h'), 10);
	EXPECT_EQ(l.result, ZQMUX_ERR_IO);
	EXPECT_EQ(l.ip, "untouched");
	EXPECT_LT(l.seconds, 0.3);
	EXPECT_TRUE(log.has("invalid mdns host length=233 max=232\n", LOG_ERR));
	EXPECT_EQ(log.count_prefix("send socket="), 0);
	EXPECT_TRUE(sim->queries().empty());
}

TEST_F(Mdns, PortTakenWithoutAddressReuse)
{
	responder(silent());
	LogCapture log;
	Lookup l;
	pair->run_in_b([&] {
		int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_in me{};
		me.sin_family = AF_INET;
		me.sin_port = htons(5353);
		ASSERT_EQ(bind(fd, (sockaddr *)&me, sizeof(me)), 0);
		char ip[16] = "untouched";
		l.result = mdns_lookup("printer", 10, ip);
		l.ip = ip;
		close(fd);
	});
	EXPECT_EQ(l.result, ZQMUX_ERR_IO);
	EXPECT_EQ(l.ip, "untouched");
	EXPECT_TRUE(log.has("unable to bind udp socket: Address already in use\n", LOG_ERR));
	EXPECT_TRUE(sim->queries().empty());
}

TEST_F(Mdns, LongReplyIsCutTo256Bytes)
{
	Bytes big = mdns_answer("printer.local");
	big.resize(400, 0x55);
	responder(answer_with(big));
	LogCapture log;
	Lookup l = lookup("printer", 1);
	EXPECT_EQ(l.result, ZQMUX_OK);
	bool found = false;
	for (auto &m : log.messages())
		found |= m.rfind("recv socket=", 0) == 0 && m.find(" len=256 ") != std::string::npos;
	EXPECT_TRUE(found);
}

TEST_F(Mdns, ZcParameterOfAUriIsResolved)
{
	responder(answer_with(mdns_answer("myhost.local")));
	std::string addr;
	pair->run_in_b([&] {
		char buf[256];
		int n = address_from_uri("zq:/net/A?zc=myhost&port=2", buf, sizeof(buf));
		addr.assign(buf, n);
	});
	EXPECT_EQ(addr, pair->addr_a());
	auto q = sim->queries();
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(Bytes(q[0].data.begin() + 12, q[0].data.end() - 4), dns_name("myhost.local"));
}

TEST_F(Mdns, MdnsUriMaker)
{
	responder(answer_with(mdns_answer("zqprinter.local")));
	std::unique_ptr<SnmpSim> agent;
	pair->run_in_a([&] {
		agent = std::make_unique<SnmpSim>(
			[](const ber::Message &m) { return SnmpSim::octets(m, "MFG:ZQ;MDL:Alpha 9;"); },
			pair->addr_a());
	});
	ZQ_ASSERT_READY(*agent);
	struct {
		int port;
		std::string uri;
	} cases[] = {{1, "zq:/net/Alpha_9?zc=zqprinter"}, {3, "zq:/net/Alpha_9?zc=zqprinter&port=3"}};
	for (auto &c : cases) {
		char uri[256] = "X";
		int n = -7, r = -1;
		pair->run_in_b([&] { r = zqmux_make_mdns_uri("zqprinter", c.port, uri, sizeof(uri), &n); });
		EXPECT_EQ(r, ZQMUX_OK);
		EXPECT_EQ(uri, c.uri);
		EXPECT_EQ(n, (int)c.uri.size());
	}
	auto reqs = agent->requests();
	ASSERT_EQ(reqs.size(), 2u);
	EXPECT_EQ(reqs[1].community, ZQMUX_SNMP_COMMUNITY_3);

	for (int size : {0, -1}) { // no room: nothing written, the whole count
		char none[4] = {'a', 'b', 'c', 'd'};
		int n = -7, r = -1;
		pair->run_in_b([&] { r = zqmux_make_mdns_uri("zqprinter", 1, none, size, &n); });
		EXPECT_EQ(r, ZQMUX_OK);
		EXPECT_EQ(std::string(none, 4), "abcd") << size;
		EXPECT_EQ(n, (int)cases[0].uri.size()) << size;
	}
}

TEST_F(Mdns, MdnsUriMakerFailures)
{
	// Wrong names use the budget up at once: the lookup fails fast.
	responder([](int, const Bytes &) {
		std::vector<MdnsReply> out;
		for (int i = 0; i < 25; i++)
			out.push_back({mdns_answer("other.local")});
		return out;
	});
	LogCapture log;
	char uri[256] = "X";
	int n = -7, r = -1;
	pair->run_in_b([&] { r = zqmux_make_mdns_uri("zqprinter", 1, uri, sizeof(uri), &n); });
	EXPECT_EQ(r, ZQMUX_ERR_INVALID_HOST);
	EXPECT_STREQ(uri, "");
	EXPECT_EQ(n, 0);
	EXPECT_TRUE(log.has("invalid host zqprinter, check firewall UDP/5353 or try using IP\n", LOG_ERR));

	// Found, but the machine there is no device of the vendor.
	sim.reset();
	responder(answer_with(mdns_answer("zqprinter.local")));
	std::unique_ptr<SnmpSim> agent;
	pair->run_in_a([&] {
		agent = std::make_unique<SnmpSim>(
			[](const ber::Message &m) { return SnmpSim::octets(m, "MFG:Other;MDL:Alpha 9;"); },
			pair->addr_a());
	});
	ZQ_ASSERT_READY(*agent);
	log.clear();
	pair->run_in_b([&] { r = zqmux_make_mdns_uri("zqprinter", 1, uri, sizeof(uri), &n); });
	EXPECT_EQ(r, ZQMUX_ERR_INVALID_HOST);
	EXPECT_STREQ(uri, "");
	EXPECT_TRUE(log.has("invalid host zqprinter, or try using IP\n", LOG_ERR));
}

} // namespace
