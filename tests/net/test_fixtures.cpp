// The test peers themselves: namespaces come and go, snmpd answers what
// its config says and is gone when its owner is.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "netns.h"
#include "snmpd_fixture.h"

namespace {

using namespace zqtest;

bool netns_exists(const std::string &name)
{
	// A named namespace appears as a file in this directory, so its presence tells whether the
	// name is still registered.
	return access(("/run/netns/" + name).c_str(), F_OK) == 0;
}

// One GET with our own coding; the parsed reply, if any came.
std::optional<ber::Message> get(const std::string &addr, const std::string &community,
				const std::string &oid)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(161);
	inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
	// The value in a GET is only a placeholder, hence the NUL type with no content.
	auto msg = ber::message(community, ber::GET, 7, 0, 0, {{oid, ber::NUL, {}}});
	sendto(fd, msg.data(), msg.size(), 0, (sockaddr *)&to, sizeof(to));
	pollfd p{fd, POLLIN, 0};
	std::optional<ber::Message> out;
	// Silence ends after 1.5 seconds with an empty result, as does a reply that does not parse. A
	// test expecting no answer therefore waits the full time.
	if (poll(&p, 1, 1500) == 1) {
		uint8_t buf[4096];
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n > 0)
			out = ber::parse(buf, n);
	}
	close(fd);
	return out;
}

TEST(Fixtures, NetnsPairCarriesUdpAndIsRemoved)
{
	ZQ_NEED_ROOT();
	// Copied out of the inner block because the pair is destroyed at its end, and the names are
	// needed after that to check the removal.
	std::string a, b;
	{
		NetnsPair pair;
		ZQ_ASSERT_READY(pair);
		a = pair.name_a();
		b = pair.name_b();
		EXPECT_TRUE(netns_exists(a));
		EXPECT_TRUE(netns_exists(b));

		// Created and bound inside a, the socket stays tied to that namespace, so the poll and the
		// receive further down work from the test's own thread.
		int rx = -1;
		ASSERT_TRUE(pair.run_in_a([&] {
			rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
			sockaddr_in me{};
			me.sin_family = AF_INET;
			me.sin_port = htons(5000);
			inet_pton(AF_INET, pair.addr_a(), &me.sin_addr);
			ASSERT_EQ(bind(rx, (sockaddr *)&me, sizeof(me)), 0) << strerror(errno);
		}));
		ASSERT_TRUE(pair.run_in_b([&] {
			int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
			sockaddr_in to{};
			to.sin_family = AF_INET;
			to.sin_port = htons(5000);
			inet_pton(AF_INET, pair.addr_a(), &to.sin_addr);
			EXPECT_EQ(sendto(tx, "hi", 2, 0, (sockaddr *)&to, sizeof(to)), 2);
			// The multicast route is there: a send to the group works.
			to.sin_addr.s_addr = inet_addr("224.0.0.251");
			EXPECT_EQ(sendto(tx, "mc", 2, 0, (sockaddr *)&to, sizeof(to)), 2)
				<< strerror(errno);
			close(tx);
		}));
		pollfd p{rx, POLLIN, 0};
		ASSERT_EQ(poll(&p, 1, 2000), 1);
		char buf[8];
		sockaddr_in from{};
		socklen_t fl = sizeof(from);
		EXPECT_EQ(recvfrom(rx, buf, sizeof(buf), 0, (sockaddr *)&from, &fl), 2);
		// The sender must be b's address, which shows that the datagram crossed the veth pair.
		EXPECT_STREQ(inet_ntoa(from.sin_addr), pair.addr_b());
		close(rx);
	}
	EXPECT_FALSE(netns_exists(a));
	EXPECT_FALSE(netns_exists(b));
}

TEST(Fixtures, LoopbackAddressesDiffer)
{
	std::string x = unique_loopback_address(), y = unique_loopback_address();
	EXPECT_NE(x, y);
	// rfind from position 0 can match only at the start, so this is a prefix test.
	EXPECT_EQ(x.rfind("127.", 0), 0u);
	EXPECT_NE(x, "127.0.0.1");
}

TEST(Fixtures, SnmpdServesDeviceIdPerCommunityAndStops)
{
	ZQ_NEED_ROOT();
	// Declared outside the block so that the process can be looked for once the agent's destructor
	// has run.
	pid_t pid;
	{
		SnmpdConfig cfg;
		cfg.device_id = "MFG:ZQ;MDL:Alpha 9/X;";
		cfg.device_ports = {2};
		Snmpd agent(cfg);
		ZQ_ASSERT_READY(agent);
		pid = agent.pid();
		auto r = get(agent.address(), community_of_port(2), device_id_oid());
		ASSERT_TRUE(r);
		EXPECT_EQ(r->pdu_type, ber::RESPONSE);
		EXPECT_EQ(r->error_status, 0);
		ASSERT_EQ(r->binds.size(), 1u);
		EXPECT_EQ(r->binds[0].type, ber::OCTET_STRING);
		EXPECT_EQ(std::string(r->binds[0].value.begin(), r->binds[0].value.end()),
			  "MFG:ZQ;MDL:Alpha 9/X;");
		// Another device port's community is not accepted: no answer.
		EXPECT_FALSE(get(agent.address(), community_of_port(1), device_id_oid()));
	}
	// Signal 0 delivers nothing and only checks that the pid exists. A child that ended but was
	// not waited for would still be found, so this also requires the fixture to have reaped it.
	EXPECT_NE(kill(pid, 0), 0);
}

TEST(Fixtures, SnmpdPassPersistServesAndLogs)
{
	ZQ_NEED_ROOT();
	SnmpdConfig cfg;
	cfg.device_ports = {1};
	// 258 is 0x0102 and takes two content bytes, so a wrong byte order would show up as 513. The
	// second entry has no value and makes the agent report an error instead.
	cfg.pml = {{"1.5.0", "integer", "258"}, {"1.6.0", "nosuch", ""}};
	Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);
	auto r = get(agent.address(), community_of_port(1), pml_oid_prefix() + ".1.5.0");
	ASSERT_TRUE(r);
	ASSERT_EQ(r->binds.size(), 1u);
	EXPECT_EQ(r->binds[0].type, ber::INTEGER);
	EXPECT_EQ(ber::decode_int(r->binds[0].value.data(), r->binds[0].value.size()), 258);
	r = get(agent.address(), community_of_port(1), pml_oid_prefix() + ".1.6.0");
	ASSERT_TRUE(r);
	EXPECT_EQ(r->error_status, 2); // noSuchName
	auto log = agent.pml_log();
	// One entry for each of the two GETs, in the order sent; the request that failed is logged
	// too.
	ASSERT_EQ(log.size(), 2u);
	EXPECT_EQ(log[0], "get " + pml_oid_prefix() + ".1.5.0");
}

TEST(Fixtures, SnmpdInsideANamespace)
{
	ZQ_NEED_ROOT();
	NetnsPair pair;
	ZQ_ASSERT_READY(pair);
	SnmpdConfig cfg;
	cfg.device_ports = {1};
	cfg.netns_fd = pair.fd_a();
	cfg.address = pair.addr_a();
	Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);
	std::optional<ber::Message> r;
	// The query has to start in b, where the route to a's address exists; the reply is handed out
	// through the captured variable.
	ASSERT_TRUE(pair.run_in_b([&] { r = get(pair.addr_a(), community_of_port(1), device_id_oid()); }));
	ASSERT_TRUE(r);
	// The config sets no device ID, so only the presence of one binding is checked, not its value.
	EXPECT_EQ(r->binds.size(), 1u);
}

} // namespace
