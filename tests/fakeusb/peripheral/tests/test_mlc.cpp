// The peripheral's MLC commands, reply by reply, and the MLC reply faults.
#include "host_bytes.h"

namespace fakeusb::testing {
namespace {

// MLC has to be chosen explicitly, since a default configuration speaks 1284.4. The default
// "print" service on socket 2 stays in place.
peripheral_config mlc_config()
{
	peripheral_config c;
	c.protocol = link_protocol::mlc;
	return c;
}

TEST(MlcPeripheral, SessionRepliesByteForByte)
{
	// The steps share one peripheral and build on each other. Unlike the 1284.4 session there is
	// no lookup by name: the host uses socket 2 directly, and ConfigSocket settles the packet
	// sizes ahead of the open.
	peripheral p(mlc_config());
	struct step {
		const char *what;
		bytes host;
		bytes reply;
	};
	const step steps[] = {
		{"init", mlc::init, mlc::init_reply},
		{"config socket", mlc::config_socket(2), mlc::config_socket_reply(0x4000, 0x4000)},
		{"open", mlc::open(2), mlc::open_reply(1)},
		{"data", data(2, text("hello")),
		 {0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x03, 0x02, 0x02, 0x00, 0x01}},
		{"host answers it", {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x83, 0x00}, {}},
		{"credit request of 1", mlc::credit_request(2, 1), mlc::credit_request_reply(1)},
		{"close", mlc::close(2), mlc::close_reply},
		// Open again on the same link: no second ConfigSocket, sizes kept.
		{"open again", mlc::open(2), mlc::open_reply(1)},
		{"exit", mlc::exit, mlc::exit_reply},
	};
	for (auto &s : steps)
		EXPECT_EQ(hex(roundtrip(p, s.host)), hex(s.reply)) << s.what;
	EXPECT_EQ(errors_of(p), "");
	auto r = p.record();
	// OpenChannel (0x01) appears twice and ConfigSocket (0x07) once, which confirms that the
	// second open needed no new configuration. The host's 0x83 answer is not listed, being a
	// reply.
	EXPECT_EQ(r.commands(), (bytes{0x00, 0x07, 0x01, 0x04, 0x02, 0x01, 0x08}));
	EXPECT_EQ(r.channels.at(2).data_in, text("hello"));
	// Both opens are counted in the one record for socket 2, so closing a channel doesn't start a
	// new one.
	EXPECT_EQ(r.channels.at(2).opens, 2);
}

TEST(MlcPeripheral, ConfigSocketSizes)
{
	auto c = mlc_config();
	// The host asks for 16384 each way, and both of print's limits are below that, so the reply
	// must carry 4096 and 512. The scan service's limit of 20 bytes is small enough to split its
	// 40 bytes over several packets.
	c.services = {{.name = "print", .socket = 2, .max_h2p = 4096, .max_p2h = 512},
		      {.name = "zq-scan", .socket = 4, .kind = service_kind::source,
		       .max_p2h = 20, .source_bytes = 40}};
	peripheral p(c);
	roundtrip(p, mlc::init);
	EXPECT_EQ(hex(roundtrip(p, mlc::config_socket(2))), hex(mlc::config_socket_reply(4096, 512)));
	// Without ConfigSocket the open uses the service's own sizes.
	roundtrip(p, mlc::open(4));
	// The host never configured this socket, so the 20 comes from the service. After the header it
	// leaves 14 bytes per packet, and 40 bytes go as 14 + 14 + 12, using exactly the three credits
	// granted next.
	EXPECT_EQ(p.record().channels.at(4).max_p2h, 20);
	// 20-byte packets: 14 bytes of payload each.
	EXPECT_EQ(hex(roundtrip(p, mlc::credit(4, 3))),
		  hex(cat({mlc::credit_reply, data(4, pattern(4, 0, 14)), data(4, pattern(4, 14, 14)),
			   data(4, pattern(4, 28, 12))})));
	// ConfigSocket of an open socket is refused.
	EXPECT_EQ(hex(roundtrip(p, mlc::config_socket(4))), hex(mlc::config_socket_reply(0, 0, 1)));
	EXPECT_EQ(errors_of(p), "ConfigSocket for socket 4, which is open\n");
}

TEST(MlcPeripheral, OpenCarriesTheHostsCredit)
{
	auto c = mlc_config();
	c.services = {{.name = "zq-scan", .socket = 4, .kind = service_kind::source,
		       .credit = {.initial = 5}, .source_bytes = 3}};
	peripheral p(c);
	roundtrip(p, mlc::init);
	// Written out by hand because mlc::open sends a credit of 0. The last two bytes grant the
	// peripheral 2.
	bytes open{0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x01, 0x04, 0x04, 0x00, 0x02};
	// That credit counts at once, so the data follows the open reply without a Credit command. The
	// reply's 5 is the credit going the other way, from the service's initial setting.
	EXPECT_EQ(hex(roundtrip(p, open)), hex(cat({mlc::open_reply(5), data(4, pattern(4, 0, 3))})));
	auto ch = p.record().channels.at(4);
	EXPECT_EQ(ch.credit_from_host, 2u);
	// Two credits came with the open and the 3 bytes took one packet, so one is left. The host's
	// own five are counted separately and are untouched.
	EXPECT_EQ(ch.may_send, 1u);
	EXPECT_EQ(ch.host_may_send, 5u);
}

// The same scheme as for 1284.4, with MLC's shorter replies: a refused open has 10 bytes with
// credit 0, a refused close 8, and neither names a socket. The header rule is reversed, as MLC
// commands must carry credit 0 and a 1 is recorded. A wrong header credit or revision still gets
// the normal Init reply.
TEST(MlcPeripheral, RefusalsAndHostMistakes)
{
	struct cas {
		const char *what;
		bytes before;
		bytes host;
		bytes reply;
		const char *error;
	};
	const cas cases[] = {
		{"before init", {}, mlc::config_socket(2), {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x87, 0x01},
		 "command 0x07 before Init"},
		{"get socket is not mlc", mlc::init,
		 {0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x09, 'p', 'r', 'i', 'n', 't'},
		 {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x89, 0x01}, "unknown MLC command 0x09"},
		{"open of no service", mlc::init, mlc::open(3), mlc::open_reply(0, 1),
		 "MLC command 0x01 for socket 3, no such service"},
		{"open twice", cat({mlc::init, mlc::open(2)}), mlc::open(2), mlc::open_reply(0, 1),
		 "OpenChannel for socket 2, already open"},
		{"close not open", mlc::init, mlc::close(2),
		 {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x82, 0x01}, "CloseChannel for socket 2, which is not open"},
		{"header credit 1", {}, {0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x03}, mlc::init_reply,
		 "command 0x00 with header credit 1 status 0"},
		{"1284.4 revision", {}, {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x20}, mlc::init_reply,
		 "MLC Init revision 0x20"},
		{"short credit", cat({mlc::init, mlc::open(2)}),
		 {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x03, 0x02, 0x02},
		 {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x83, 0x01}, "MLC command 0x03 of 9 bytes, not 11"},
	};
	for (auto &k : cases) {
		// Made afresh for each row, so that the expected error is the only one in the list.
		peripheral p(mlc_config());
		roundtrip(p, k.before);
		EXPECT_EQ(hex(roundtrip(p, k.host)), hex(k.reply)) << k.what;
		EXPECT_EQ(errors_of(p), std::string(k.error) + "\n") << k.what;
	}
}

TEST(MlcPeripheral, HostRepliesAreCheckedForLength)
{
	peripheral p(mlc_config());
	roundtrip(p, mlc::init);
	// In MLC the answer to a CreditRequest has 10 bytes and the answer to a Credit 8. Neither
	// contains a socket, and both pass without a channel being open.
	write(p, {0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x84, 0x00, 0x00, 0x00});
	write(p, {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x83, 0x00});
	EXPECT_EQ(errors_of(p), "");
	// This is the 12-byte form that 1284.4 uses, so here it is recorded as a wrong length.
	write(p, {0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x84, 0x00, 0x02, 0x02, 0x00, 0x00});
	EXPECT_EQ(errors_of(p), "host reply 0x84 of 12 bytes, not 10\n");
}

// The reply faults the MLC host has to live with.
TEST(MlcPeripheral, StrayZeroAheadOfAReplyMakesALengthOfZero)
{
	// A socket must be open, because the faulty reply is provoked with a Credit command, which is
	// refused on a closed one.
	peripheral p(mlc_config());
	roundtrip(p, mlc::init);
	roundtrip(p, mlc::open(2));
	p.add_reply_fault({.command = 0x83, .before = {0x00}});   // no such command: unused
	// A fault is chosen by the host's command code, not by the reply's code with bit 7 set. The
	// extra bytes go in front of an otherwise unchanged reply, so 8 bytes become 9.
	p.add_reply_fault({.command = 0x03, .before = {0x00}});
	bytes got = roundtrip(p, mlc::credit(2, 1));
	// The host's first six bytes read 00 00 00 00 08 00: length 0.
	EXPECT_EQ(hex(got), "00 00 00 00 08 00 00 83 00");
	EXPECT_EQ(hex(roundtrip(p, mlc::credit(2, 1))), hex(mlc::credit_reply)); // one shot
}

// The fault overwrites the two length bytes and leaves the rest alone, so 8 bytes arrive whatever
// the header claims. For 16385 the field reads 40 01; for 6 it claims a bare header although two
// more bytes follow.
TEST(MlcPeripheral, ReplyLengthFields)
{
	struct cas {
		int length;
		const char *want;
	};
	const cas cases[] = {
		{0, "00 00 00 00 00 00 88 00"},     // shifted, still 0
		{16385, "00 00 40 01 00 00 88 00"}, // above the largest packet
		{6, "00 00 00 06 00 00 88 00"},
	};
	for (auto &k : cases) {
		peripheral p(mlc_config());
		roundtrip(p, mlc::init);
		// Given here even when it is 0: a fault that leaves this field unset keeps the reply's
		// true length, so 0 is a value of its own.
		p.add_reply_fault({.command = 0x08, .length_field = k.length});
		EXPECT_EQ(hex(roundtrip(p, mlc::exit)), k.want) << k.length;
	}
}

} // namespace
} // namespace fakeusb::testing
