// The lookup and the mDNS URI maker against avahi-daemon, with the library
// in the namespace across the veth pair and nothing else there, or beside
// another member of the group as a desktop's responder would be.
#include <gtest/gtest.h>

#include <memory>

#include "avahi_fixture.h"
#include "log_capture.h"
#include "netns.h"
#include "netd.h"
#include "snmpd_fixture.h"

namespace {

using namespace zqtest;

// The daemon answers from side a of the pair, and library calls run in side b through run_in_b().
class Avahi : public ::testing::Test {
protected:
	void SetUp() override
	{
		ZQ_NEED_ROOT();
		pair = std::make_unique<NetnsPair>();
		ZQ_ASSERT_READY(*pair);
		avahi = std::make_unique<AvahiDaemon>(*pair, "zqprinter");
		ZQ_ASSERT_READY(*avahi);
	}
	void TearDown() override
	{
		// Runs after a failed assertion too, so an open device does not leak into the next test.
		if (dtab->device[1].index)
			zqmux_device_close(1);
	}
	int lookup(const std::string &host, int sec, std::string *ip)
	{
		// The -1 and "untouched" are markers: they survive if the lookup never ran or wrote no
		// address.
		int r = -1;
		pair->run_in_b([&] {
			char buf[16] = "untouched";
			r = mdns_lookup(host.c_str(), sec, buf);
			*ip = buf;
		});
		return r;
	}

	// Declared before avahi, so it is destroyed after it and the daemon never outlives its
	// namespaces.
	std::unique_ptr<NetnsPair> pair;
	std::unique_ptr<AvahiDaemon> avahi;
};

TEST_F(Avahi, LookupWithNothingElseOnTheClient)
{
	std::string ip;
	EXPECT_EQ(lookup("zqprinter", 10, &ip), ZQMUX_OK) << avahi->log();
	EXPECT_EQ(ip, pair->addr_a());
	// Names compare without regard to case, on both sides.
	EXPECT_EQ(lookup("ZQPrinter", 10, &ip), ZQMUX_OK);
	EXPECT_EQ(ip, pair->addr_a());
}

TEST_F(Avahi, LookupBesideAnotherMemberOfTheGroup)
{
	// Kept outside the lambda so the socket stays open during the lookup. It belongs to the
	// namespace it was created in, whichever thread closes it.
	int other = -1;
	pair->run_in_b([&] {
		other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		int one = 1;
		// Two sockets can share port 5353 here because both ask for address reuse; without it the
		// lookup's own bind would fail.
		setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		sockaddr_in me{};
		me.sin_family = AF_INET;
		me.sin_port = htons(5353);
		ASSERT_EQ(bind(other, (sockaddr *)&me, sizeof(me)), 0);
		ip_mreq group{};
		group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
		ASSERT_EQ(setsockopt(other, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)), 0);
	});
	std::string ip;
	EXPECT_EQ(lookup("zqprinter", 10, &ip), ZQMUX_OK);
	EXPECT_EQ(ip, pair->addr_a());
	close(other);
}

TEST_F(Avahi, UnknownHostGetsNoAnswer)
{
	LogCapture log;
	std::string ip;
	// One second means three tries of about half a second each.
	EXPECT_EQ(lookup("nosuchprinter", 1, &ip), ZQMUX_ERR_IO);
	EXPECT_EQ(ip, "untouched");
	EXPECT_TRUE(log.has("error timeout mdns lookup nosuchprinter.local\n", LOG_ERR));
}

TEST_F(Avahi, MdnsUriOpensTheDevice)
{
	SnmpdConfig cfg;
	// The space and the slash in the model both become underscores in the URI, giving Alpha_9_X.
	cfg.device_id = "MFG:ZQ;MDL:Alpha 9/X;CMD:PCL;";
	cfg.device_ports = {1, 2};
	// The agent sits at the address avahi gives for zqprinter, so the name leads the URI maker to
	// it.
	cfg.netns_fd = pair->fd_a();
	cfg.address = pair->addr_a();
	Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);

	char uri[256] = "X";
	// Neither start value can pass for a result, so the checks below prove that the call set both.
	int n = -7, r = -1;
	pair->run_in_b([&] { r = zqmux_make_mdns_uri("zqprinter", 2, uri, sizeof(uri), &n); });
	ASSERT_EQ(r, ZQMUX_OK);
	EXPECT_STREQ(uri, "zq:/net/Alpha_9_X?zc=zqprinter&port=2");
	EXPECT_EQ(n, (int)strlen(uri));

	// The URI names the host, which the open looks up again.
	int dd = 0, open_result = -1, id_result = -1, id_len = 0;
	char id[1024] = {};
	pair->run_in_b([&] {
		open_result = zqmux_device_open(uri, 2, &dd);
		if (open_result == ZQMUX_OK)
			id_result = zqmux_get_device_id(1, id, sizeof(id), &id_len);
	});
	ASSERT_EQ(open_result, ZQMUX_OK);
	EXPECT_STREQ(dtab->device[1].ip, pair->addr_a());
	EXPECT_EQ(dtab->device[1].port, 2);
	EXPECT_EQ(id_result, ZQMUX_OK);
	// Building the string from id_len checks the reported length along with the text.
	EXPECT_EQ(std::string(id, id_len), cfg.device_id);
}

} // namespace
