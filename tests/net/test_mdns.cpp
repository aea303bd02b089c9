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
#include "netd.h"
#include "signal_storm.h"
#include "snmp_sim.h"

namespace {

using namespace zqtest;

// The whole expected query: a 12-byte header whose one non-zero field is the question count of 1,
// the labels 07 "printer" and 05 "local", the closing zero byte, then type 1 (A) and class 1 (IN).
// That is 12 + 15 + 4 = 31 bytes.
const Bytes printer_query = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
			     0x00, 0x07, 0x70, 0x72, 0x69, 0x6E, 0x74, 0x65, 0x72, 0x05, 0x6C,
			     0x6F, 0x63, 0x61, 0x6C, 0x00, 0x00, 0x01, 0x00, 0x01};

struct Lookup {
	int result = -1;
	std::string ip = "untouched";
	double seconds = 0;
	int signals = 0; // taken during the lookup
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
	// Runs the lookup from the other namespace; with signals, SIGALRM
	// interrupts it every 100 ms.
	Lookup lookup(const std::string &host, int sec, bool signals = false)
	{
		Lookup l;
		EXPECT_TRUE(pair->run_in_b([&] {
			char ip[16];
			strcpy(ip, "untouched");
			std::unique_ptr<SignalStorm> storm;
			if (signals)
				storm = std::make_unique<SignalStorm>();
			auto t0 = std::chrono::steady_clock::now();
			l.result = mdns_lookup(host.c_str(), sec, ip);
			if (storm)
				l.signals = storm->delivered();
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
	// The answer to the group, a few hundred ms after each query.
	static MdnsResponder::Script answer_late(int ms = 300)
	{
		return [ms](int, const Bytes &) {
			return std::vector<MdnsReply>{{mdns_answer("printer.local"), true, ms}};
		};
	}
	// Queries heard apart by a whole try each, as on a silent link.
	void expect_try_schedule(size_t queries)
	{
		auto q = sim->queries();
		ASSERT_EQ(q.size(), queries);
		for (size_t i = 1; i < q.size(); i++)
			EXPECT_GT(std::chrono::duration<double>(q[i].at - q[i - 1].at).count(), 0.45)
				<< "query " << i;
	}

	std::unique_ptr<NetnsPair> pair;
	std::unique_ptr<MdnsResponder> sim;
};

// A lookup makes 2 * sec + 1 tries of 500 ms each. With sec 0 that is one query and about 0.5 s,
// hence the lower bound of 0.4 and no retry line.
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
	// The query has to leave from port 5353 itself, not from a port the system picks.
	EXPECT_EQ(q[0].from, std::string(pair->addr_b()) + ":5353");

	EXPECT_TRUE(log.has("mdns lookup 'printer'\n", LOG_INFO));
	EXPECT_EQ(log.count_prefix("send socket="), 1);
	EXPECT_EQ(log.count_prefix("[0000]   00 00 00 00 00 01 00 00 00 00 00 00 07 70 72 69 "), 1);
	EXPECT_TRUE(log.has("error timeout mdns lookup printer.local\n", LOG_ERR));
	EXPECT_EQ(log.count_prefix("mdns lookup printer.local retry"), 0);
}

// 2 * 1 + 1 = 3 tries of 500 ms take about 1.5 s. The first try is not a retry, so the log counts
// two.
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
	// An A record holds four address bytes whatever the address is, so this answer has the same
	// length as the one sent above.
	int len = (int)mdns_answer("printer.local").size();
	EXPECT_EQ(log.count_prefix("recv socket="), 1);
	// Each "recv" line overwrites found, so it tells about the last one. The count of 1 checked
	// before makes that the only one.
	bool found = false;
	for (auto &m : log.messages())
		if (m.rfind("recv socket=", 0) == 0)
			found = m.find(" len=" + std::to_string(len) + " port=5353 ip=" +
				       pair->addr_a() + "\n") != std::string::npos;
	EXPECT_TRUE(found);
	// 84 00 are the DNS flags of a reply: the response bit and the authoritative bit.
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

// The case differs on both sides, "Printer" in the call and "PRINTER.LoCaL" in the reply, so a
// byte-for-byte comparison would fail here.
TEST_F(Mdns, MatchIgnoresLetterCase)
{
	responder(answer_with(mdns_answer("PRINTER.LoCaL")));
	Lookup l = lookup("Printer", 2);
	EXPECT_EQ(l.result, ZQMUX_OK);
	EXPECT_EQ(l.ip, pair->addr_a());
}

TEST_F(Mdns, NonMatchingRepliesAreSkippedWithinTheTry)
{
	Bytes good = mdns_answer("printer.local");
	Bytes cut(good.begin(), good.begin() + 20); // ends before the name's zero byte
	responder([=](int, const Bytes &) {
		return std::vector<MdnsReply>{{mdns_answer("printer.local.x")},
					      {mdns_answer("printer2.local")},
					      {cut},
					      {good, false, 200}};
	});
	LogCapture log;
	Lookup l = lookup("printer", 10);
	EXPECT_EQ(l.result, ZQMUX_OK);
	EXPECT_EQ(l.ip, pair->addr_a());
	EXPECT_EQ(sim->queries().size(), 1u);
	std::string bad = "error mdns lookup printer.local: bad hostname in reply from ip=" +
			  std::string(pair->addr_a()) + " port=5353\n";
	EXPECT_EQ(log.count(bad, LOG_ERR), 3);
	EXPECT_EQ(log.count_prefix("mdns lookup printer.local retry"), 0);
	EXPECT_GT(l.seconds, 0.15);
	EXPECT_LT(l.seconds, 0.5);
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

TEST_F(Mdns, SignalsNeitherEndNorRestartTheTries)
{
	responder(answer_late());
	LogCapture log;
	Lookup l = lookup("printer", 10, true);
	EXPECT_EQ(l.result, ZQMUX_OK);
	EXPECT_EQ(l.ip, pair->addr_a());
	EXPECT_GT(l.seconds, 0.25);
	EXPECT_LT(l.seconds, 0.5);
	EXPECT_GE(l.signals, 2);
	EXPECT_EQ(sim->queries().size(), 1u);

	sim.reset();
	responder(silent());
	log.clear();
	l = lookup("printer", 1, true);
	EXPECT_EQ(l.result, ZQMUX_ERR_IO);
	EXPECT_GT(l.seconds, 1.45);
	EXPECT_LT(l.seconds, 2.5);
	EXPECT_GE(l.signals, 10);
	expect_try_schedule(3);
	EXPECT_EQ(log.count_prefix("error mdns lookup printer.local: Interrupted"), 0);
	EXPECT_TRUE(log.has("error timeout mdns lookup printer.local\n", LOG_ERR));
}

// Another host on the link, beside the responder across the veth pair,
// with an address of its own: it repeats every query it hears, or sends
// other names' queries and responses every 5 ms. The lookup skips what it
// sends and keeps the schedule of a silent link.
struct BusyCase {
	const char *what;
	MdnsLinkPeer::kind peer;
	bool answered; // 300 ms after each query
};

std::ostream &operator<<(std::ostream &os, const BusyCase &c)
{
	return os << c.what;
}

class BusyLink : public Mdns, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyLink, TheAnswerIsTakenAndTheScheduleKept)
{
	const BusyCase &c = GetParam();
	const char *other_host = "192.0.2.3";
	ASSERT_EQ(run_command({"ip", "-n", pair->name_a(), "addr", "add",
			       std::string(other_host) + "/24", "dev", pair->if_a()}),
		  0);
	responder(c.answered ? answer_late() : silent());
	MdnsLinkPeer peer(pair->fd_a(), other_host, c.peer);
	ASSERT_TRUE(peer.ok());
	LogCapture log;
	Lookup l = lookup("printer", c.answered ? 10 : 1);
	std::string from_peer = "error mdns lookup printer.local: bad hostname in reply from ip=" +
				std::string(other_host) + " port=5353\n";
	EXPECT_GE(log.count(from_peer, LOG_ERR), c.peer == MdnsLinkPeer::kind::echo ? 1 : 20)
		<< "the peer's datagrams reach the lookup";
	if (c.answered) {
		EXPECT_EQ(l.result, ZQMUX_OK);
		EXPECT_EQ(l.ip, pair->addr_a());
		EXPECT_GT(l.seconds, 0.25);
		EXPECT_LT(l.seconds, 0.5);
		expect_try_schedule(1);
	} else {
		EXPECT_EQ(l.result, ZQMUX_ERR_IO);
		EXPECT_EQ(l.ip, "untouched");
		EXPECT_GT(l.seconds, 1.45);
		EXPECT_LT(l.seconds, 2.5);
		expect_try_schedule(3);
		EXPECT_EQ(log.count_prefix("mdns lookup printer.local retry"), 2);
		EXPECT_TRUE(log.has("error timeout mdns lookup printer.local\n", LOG_ERR));
	}
}

INSTANTIATE_TEST_SUITE_P(
	Peers, BusyLink,
	::testing::Values(BusyCase{"repeater_answered", MdnsLinkPeer::kind::echo, true},
			  BusyCase{"repeater_silent", MdnsLinkPeer::kind::echo, false},
			  BusyCase{"chatter_answered", MdnsLinkPeer::kind::chatter, true},
			  BusyCase{"chatter_silent", MdnsLinkPeer::kind::chatter, false}),
	[](const ::testing::TestParamInfo<BusyCase> &i) { return std::string(i.param.what); });

// An empty part of the host becomes a zero byte in the name, and ".local" is still added after it.
// With sec 0 each lookup sends one query, so q[0] to q[2] follow the order of the calls.
TEST_F(Mdns, LongestHostAndEmptyParts)
{
	responder(silent());
	// 232 is the longest host that fits a 256-byte query: 12 header bytes, 1 + 232 for the host, 1
	// + 5 for "local", 1 zero byte and 4 for type and class.
	std::string host(232, 'h');
	lookup(host, 0);
	lookup("a..b", 0);
	lookup(".x", 0);
	auto q = sim->queries();
	ASSERT_EQ(q.size(), 3u);
	EXPECT_EQ(q[0].data.size(), 256u);
	EXPECT_EQ(q[0].data[12], 232);
	Bytes ab = {1, 'a', 0, 1, 'b', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1};
	// The first 12 bytes are the header; the comparison starts at the name.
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
	// A header announcing one answer, then a single zero byte and no record at all. It is accepted
	// because the match looks at the name alone.
	Bytes root = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
	responder(answer_with(root));
	l = lookup(".x", 0);
	EXPECT_EQ(l.result, ZQMUX_OK);

	// A reply that ends before that zero byte still does not match.
	sim.reset();
	// Twelve header bytes, 01 and 'a': the data ends exactly where the zero byte would be
	// compared.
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
	// unshare() moves just the calling thread to a new network namespace. Doing it in a thread of
	// its own keeps the test's main thread where it was, and the namespace goes away with the
	// thread.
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
	// The "send" line is logged although no packet can leave.
	EXPECT_EQ(log.count_prefix("send socket="), 1);
	EXPECT_TRUE(log.has("error timeout mdns lookup printer.local\n", LOG_ERR));
	EXPECT_EQ(log.count_prefix("unable to setsockopt"), 0);
}

// 233 characters would need a query of 257 bytes, one more than the 256 allowed. A single try
// lasts 500 ms, so a time below 0.3 s shows that none was made.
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
		// Linux lets UDP sockets share a port only when all of them ask for it. This one does not,
		// so it keeps 5353 for itself and the bind in the lookup fails.
		int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_in me{};
		me.sin_family = AF_INET;
		me.sin_port = htons(5353);
		ASSERT_EQ(bind(fd, (sockaddr *)&me, sizeof(me)), 0);
		char ip[16] = "untouched";
		l.result = mdns_lookup("printer", 10, ip);
		// The buffer ends with the lambda, so its text is copied out here.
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
	// Padding after the record takes the datagram to 400 bytes. The name stands near the start, so
	// it survives the cut and the reply still matches.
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
		int n = netd_address_from_uri("zq:/net/A?zc=myhost&port=2", buf, sizeof(buf));
		addr.assign(buf, n);
	});
	EXPECT_EQ(addr, pair->addr_a());
	auto q = sim->queries();
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(Bytes(q[0].data.begin() + 12, q[0].data.end() - 4), dns_name("myhost.local"));
}

// A host that does not answer: the whole schedule of MDNS_LOOKUP_SEC
// (10 s: 21 queries), then the empty text.
TEST_F(Mdns, ZcHostWithoutAnswerGivesEmptyText)
{
	responder(silent());
	int n = -1;
	std::string addr = "untouched";
	pair->run_in_b([&] {
		char buf[256] = "junk";
		n = netd_address_from_uri("zq:/net/A?zc=nohost", buf, sizeof(buf));
		addr = buf;
	});
	EXPECT_EQ(n, 0);
	EXPECT_EQ(addr, "");
	auto q = sim->queries();
	ASSERT_EQ(q.size(), 21u);
	EXPECT_EQ(Bytes(q[0].data.begin() + 12, q[0].data.end() - 4), dns_name("nohost.local"));
}

// An address in the URI wins over its zc= host, which is then not
// looked up.
TEST_F(Mdns, AddressParametersNeedNoLookup)
{
	responder(answer_with(mdns_answer("h.local")));
	struct {
		const char *uri;
		const char *want;
	} cases[] = {
		{"zq:/net/A?zc=h&ip=5.6.7.8", "5.6.7.8"},
		{"zq:/net/A?device=2.2.2.2&zc=h", "2.2.2.2"},
		{"zq:/net/A?zc=h&device=", ""},
		{"zq:/net/A", ""},
	};
	for (auto &c : cases) {
		std::string addr;
		pair->run_in_b([&] {
			char buf[256] = "junk";
			int n = netd_address_from_uri(c.uri, buf, sizeof(buf));
			addr.assign(buf, n);
		});
		EXPECT_EQ(addr, c.want) << c.uri;
	}
	EXPECT_TRUE(sim->queries().empty());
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
	// The lookup fails (a host it refuses to send, which fails at once).
	responder(silent());
	LogCapture log;
	char uri[256] = "X";
	int n = -7, r = -1;
	std::string overlong(233, 'h');
	pair->run_in_b([&] { r = zqmux_make_mdns_uri(overlong.c_str(), 1, uri, sizeof(uri), &n); });
	EXPECT_EQ(r, ZQMUX_ERR_INVALID_HOST);
	EXPECT_STREQ(uri, "");
	EXPECT_EQ(n, 0);
	EXPECT_TRUE(log.has("invalid host " + overlong + ", check firewall UDP/5353 or try using IP\n",
			    LOG_ERR));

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
