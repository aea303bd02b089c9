// The peripheral's IEEE 1284.4 commands, reply by reply.
#include "host_bytes.h"

namespace fakeusb::testing {
namespace {

// The services stay at their defaults, and the tests rely on these: "print" on socket 2, 16384
// bytes each way and one credit at open.
peripheral_config dot4_config()
{
	peripheral_config c;
	c.protocol = link_protocol::dot4;
	return c;
}

TEST(Dot4Peripheral, SessionRepliesByteForByte)
{
	// One peripheral lives through all the steps, so their order matters: a data packet is
	// accepted because the open before it succeeded and granted one credit.
	peripheral p(dot4_config());
	struct step {
		const char *what;
		bytes host;
		bytes reply;
	};
	const step steps[] = {
		{"init", dot4::init, dot4::init_reply},
		{"get socket print", dot4::get_socket("print"), dot4::get_socket_reply(0, 2, "print")},
		{"open print", dot4::open(2), dot4::open_reply(2, 0x4000, 0x4000, 1)},
		{"data", data(2, text("abc")),
		 // the host has spent its one credit: a Credit command of the peripheral's own
		 {0x00, 0x00, 0x00, 0x0b, 0x01, 0x00, 0x03, 0x02, 0x02, 0x00, 0x01}},
		{"host answers it", {0x00, 0x00, 0x00, 0x0a, 0x01, 0x00, 0x83, 0x00, 0x02, 0x02}, {}},
		{"credit request", dot4::credit_request(2), dot4::credit_request_reply(2, 1)},
		{"close", dot4::close(2), dot4::close_reply(2)},
		{"exit", dot4::exit, dot4::exit_reply},
	};
	// Each answer is drained before the next write, so a surplus byte shows up under the step that
	// caused it.
	for (auto &s : steps)
		EXPECT_EQ(hex(roundtrip(p, s.host)), hex(s.reply)) << s.what;
	EXPECT_EQ(errors_of(p), "");

	auto r = p.record();
	// Holds the codes of the host's commands in order of arrival. The data packet is not in it,
	// nor is the host's 0x83 answer, which counts as a host_reply event instead.
	EXPECT_EQ(r.commands(), (bytes{0x00, 0x09, 0x01, 0x04, 0x02, 0x08}));
	EXPECT_EQ(r.of(event_kind::host_reply).size(), 1u);
	EXPECT_EQ(r.inits, 1);
	EXPECT_EQ(r.exits, 1);
	EXPECT_FALSE(r.link_up);
	// The channel's record outlives the close and the Exit, so at(2) still finds it and its
	// counters cover the whole session.
	const channel_record &ch = r.channels.at(2);
	EXPECT_EQ(ch.data_in, text("abc"));
	EXPECT_EQ(ch.credit_granted, 3u); // 1 at open, 1 unasked, 1 on request
	EXPECT_EQ(ch.credit_used, 1u);
	EXPECT_EQ(ch.credit_requests, 1u);
	EXPECT_FALSE(ch.open);
}

TEST(Dot4Peripheral, ScanDataFollowsTheHostsCredit)
{
	// A source with 10 bytes on offer, to show that data is kept until the host has granted credit
	// and is not lost meanwhile.
	auto c = dot4_config();
	c.services = {{.name = "zq-scan", .socket = 4, .kind = service_kind::source,
		       .source_bytes = 10}};
	peripheral p(c);
	roundtrip(p, dot4::init);
	roundtrip(p, dot4::open(4));
	// Nothing goes out before the host grants credit.
	EXPECT_EQ(p.readable(), 0u);
	// The reply comes first, then one packet per credit.
	EXPECT_EQ(hex(roundtrip(p, dot4::credit(4, 1))),
		  hex(cat({dot4::credit_reply(4), data(4, pattern(4, 0, 10))})));
	// Credit counts packets, not bytes: all 10 bytes went out in one packet for one credit.
	EXPECT_EQ(p.record().channels.at(4).credit_spent, 1u);
	p.feed_source(4, 5);
	EXPECT_EQ(p.readable(), 0u); // no credit left
	EXPECT_EQ(hex(roundtrip(p, dot4::credit(4, 2))),
		  hex(cat({dot4::credit_reply(4), data(4, pattern(4, 10, 5))})));
	// Two credits were granted and the 5 new bytes fitted into one packet, so one is left. The
	// pattern carried on at offset 10, where the first packet stopped.
	EXPECT_EQ(p.record().channels.at(4).may_send, 1u);
	EXPECT_EQ(errors_of(p), "");
}

// Open asks for 0x4000 each way and gets the smaller of that and the service's size, direction by
// direction: 20000 is cut to 16384 while 6 stays 6. With force_sizes the service's 20000 is
// answered although it exceeds what was asked.
TEST(Dot4Peripheral, GrantedSizesAreTheSmallerUnlessForced)
{
	struct cas {
		uint16_t own_h2p, own_p2h;
		bool force;
		uint16_t want_h2p, want_p2h;
	};
	const cas cases[] = {
		{16384, 16384, false, 0x4000, 0x4000},
		{512, 1024, false, 512, 1024},
		{6, 20000, false, 6, 0x4000},
		{6, 20000, true, 6, 20000},
	};
	for (auto &k : cases) {
		auto c = dot4_config();
		c.services = {{.name = "print", .socket = 2, .max_h2p = k.own_h2p,
			       .max_p2h = k.own_p2h, .force_sizes = k.force}};
		// A new peripheral for each row, because a channel left open by the row before would make
		// this open a refusal.
		peripheral p(c);
		roundtrip(p, dot4::init);
		EXPECT_EQ(hex(roundtrip(p, dot4::open(2))),
			  hex(dot4::open_reply(2, k.want_h2p, k.want_p2h, 1)))
			<< k.own_h2p << " " << k.own_p2h;
	}
}

TEST(Dot4Peripheral, SocketIdsAboveFortyFourAreHandedOut)
{
	auto c = dot4_config();
	// Replaces the default services, so "print" now sits on 9. The reply must therefore come from
	// the configuration and not from the usual socket 2.
	c.services = {{.name = "zq-scan", .socket = 50}, {.name = "print", .socket = 9}};
	peripheral p(c);
	roundtrip(p, dot4::init);
	EXPECT_EQ(hex(roundtrip(p, dot4::get_socket("zq-scan"))),
		  hex(dot4::get_socket_reply(0, 50, "zq-scan")));
	// A socket id other than the host's channel number.
	EXPECT_EQ(hex(roundtrip(p, dot4::get_socket("print"))),
		  hex(dot4::get_socket_reply(0, 9, "print")));
	EXPECT_EQ(errors_of(p), "");
}

// Each row makes one mistake and expects an exact answer plus exactly one recorded error. Errors
// do not always mean refusal: a wrong header credit, a wrong revision or differing sockets are
// recorded, yet answered with result 0.
TEST(Dot4Peripheral, RefusalsAndHostMistakes)
{
	struct cas {
		const char *what;
		bytes before; // sent first, replies ignored
		bytes host;
		bytes reply;
		const char *error;
	};
	// The reply code is the command code with bit 7 set, so 0x30 is answered with 0xb0. A command
	// of the wrong length, before Init or of unknown code gets a bare 8-byte reply with result 1.
	// A well-formed open that is refused keeps its full 18 bytes, with the sockets echoed and the
	// last eight bytes zero.
	const cas cases[] = {
		{"command before init", {}, dot4::open(2),
		 {0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x81, 0x01}, "command 0x01 before Init"},
		{"unknown service", dot4::init, dot4::get_socket("zq-nothing"),
		 dot4::get_socket_reply(1, 0, "zq-nothing"), "GetSocket for unknown service \"zq-nothing\""},
		{"service names match whole", dot4::init, dot4::get_socket("PRINT"),
		 dot4::get_socket_reply(1, 0, "PRINT"), "GetSocket for unknown service \"PRINT\""},
		{"open twice", cat({dot4::init, dot4::open(2)}), dot4::open(2),
		 cat({{0x00, 0x00, 0x00, 0x12, 0x01, 0x00, 0x81, 0x01, 0x02, 0x02}, bytes(8, 0)}),
		 "OpenChannel for socket 2, already open"},
		{"open of no service", dot4::init, dot4::open(3),
		 cat({{0x00, 0x00, 0x00, 0x12, 0x01, 0x00, 0x81, 0x01, 0x03, 0x03}, bytes(8, 0)}),
		 "1284.4 command 0x01 for socket 3, no such service"},
		{"close not open", dot4::init, dot4::close(2), dot4::close_reply(2, 1),
		 "CloseChannel for socket 2, which is not open"},
		{"credit not open", dot4::init, dot4::credit(2, 1),
		 {0x00, 0x00, 0x00, 0x0a, 0x01, 0x00, 0x83, 0x01, 0x02, 0x02},
		 "Credit for socket 2, which is not open"},
		{"unknown command", dot4::init, {0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 0x30},
		 {0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0xb0, 0x01}, "unknown 1284.4 command 0x30"},
		{"short open", dot4::init, {0x00, 0x00, 0x00, 0x09, 0x01, 0x00, 0x01, 0x02, 0x02},
		 {0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x81, 0x01}, "1284.4 command 0x01 of 9 bytes, not 15"},
		{"header credit 0", {}, {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x20},
		 dot4::init_reply, "command 0x00 with header credit 0 status 0"},
		{"wrong revision", {}, {0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x03},
		 dot4::init_reply, "1284.4 Init revision 0x03"},
		{"sockets differ", cat({dot4::init, dot4::open(2)}),
		 {0x00, 0x00, 0x00, 0x09, 0x01, 0x00, 0x02, 0x05, 0x02},
		 {0x00, 0x00, 0x00, 0x0a, 0x01, 0x00, 0x82, 0x00, 0x05, 0x02},
		 "1284.4 command 0x02 names sockets 5 and 2"},
	};
	for (auto &k : cases) {
		peripheral p(dot4_config());
		// May hold several packets in one write, or none. The replies are thrown away so that the
		// next roundtrip returns the answer to k.host alone.
		roundtrip(p, k.before);
		EXPECT_EQ(hex(roundtrip(p, k.host)), hex(k.reply)) << k.what;
		// Compares the complete error list, so it also proves that the preparation recorded
		// nothing.
		EXPECT_EQ(errors_of(p), std::string(k.error) + "\n") << k.what;
	}
}

TEST(Dot4Peripheral, DataTheTablesDoNotAllowIsRecorded)
{
	auto c = dot4_config();
	// With unsolicited at 0 the peripheral sends no Credit command after a data packet, so the one
	// credit from the open is all the host ever has. The limit of 16 bytes includes the six-byte
	// header.
	c.services = {{.name = "print", .socket = 2, .credit = {.initial = 1, .unsolicited = 0},
		       .max_h2p = 16}};
	peripheral p(c);
	roundtrip(p, dot4::init);
	write(p, data(2, text("0123456789"))); // 16 bytes: fits
	write(p, data(2, text("x")));          // no credit left
	write(p, data(3, text("y")));          // no such channel
	// A seven-byte packet whose two socket bytes disagree is reported as such and not booked as
	// data for either socket.
	write(p, {0x02, 0x03, 0x00, 0x07, 0x00, 0x00, 0x7a}); // sockets differ
	// Nothing has been opened so far, and that is reported ahead of any size or credit trouble,
	// even for socket 2, which does have a service.
	EXPECT_EQ(errors_of(p), "data for socket 2, which is not open\n"
				"data for socket 2, which is not open\n"
				"data for socket 3, which is not open\n"
				"packet with sockets 2 and 3\n");
	roundtrip(p, dot4::open(2));
	// Exactly 16 bytes, 6 of header and 10 of text, and it spends the only credit, so it adds no
	// error.
	write(p, data(2, text("0123456789")));
	write(p, data(2, text("0123456789A"))); // 17 bytes, and no credit
	auto r = p.record();
	// Four errors from before the open and two from the last packet. The assertion stops the test
	// here if there are fewer, since the next lines index up to 5.
	ASSERT_EQ(r.errors.size(), 6u);
	EXPECT_EQ(r.errors[4], "data packet of 17 bytes on socket 2, above the 16 granted");
	EXPECT_EQ(r.errors[5], "data packet on socket 2 without credit");
	// The oversized packet without credit is still taken in: 10 + 11 = 21 bytes and two credits
	// used, although one was granted.
	EXPECT_EQ(r.channels.at(2).bytes_in, 21u);
	EXPECT_EQ(r.channels.at(2).credit_used, 2u);
}

TEST(Dot4Peripheral, HostRepliesAreCheckedForLength)
{
	// No channel is open and the peripheral has asked for nothing, yet answers of the right length
	// pass. The check shown here concerns the length alone.
	peripheral p(dot4_config());
	roundtrip(p, dot4::init);
	// A 1284.4 answer to a CreditRequest has 12 bytes, to a Credit 10.
	write(p, {0x00, 0x00, 0x00, 0x0c, 0x01, 0x00, 0x84, 0x00, 0x02, 0x02, 0x00, 0x00});
	write(p, {0x00, 0x00, 0x00, 0x0a, 0x01, 0x00, 0x83, 0x00, 0x02, 0x02});
	EXPECT_EQ(errors_of(p), "");
	// Eight bytes is the length this answer has in MLC. In 1284.4 it also names both sockets, so
	// ten are expected.
	write(p, {0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x83, 0x00});
	EXPECT_EQ(errors_of(p), "host reply 0x83 of 8 bytes, not 10\n");
	EXPECT_EQ(p.readable(), 0u); // replies are not answered
}

TEST(Dot4Peripheral, InitResetsTheLink)
{
	peripheral p(dot4_config());
	roundtrip(p, dot4::init);
	roundtrip(p, dot4::open(2));
	EXPECT_TRUE(p.record().channels.at(2).open);
	// A second Init is accepted on a live link and closes the open channel without a CloseChannel.
	EXPECT_EQ(hex(roundtrip(p, dot4::init)), hex(dot4::init_reply));
	auto r = p.record();
	EXPECT_FALSE(r.channels.at(2).open);
	EXPECT_EQ(r.inits, 2);
	// The channel opens afresh.
	EXPECT_EQ(hex(roundtrip(p, dot4::open(2))), hex(dot4::open_reply(2, 0x4000, 0x4000, 1)));
	// The open counter runs on across the Init, so the record describes the peripheral's whole
	// life and not just the current link.
	EXPECT_EQ(p.record().channels.at(2).opens, 2);
	EXPECT_EQ(errors_of(p), "");
}

} // namespace
} // namespace fakeusb::testing
