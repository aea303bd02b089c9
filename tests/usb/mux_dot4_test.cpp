// The IEEE 1284.4 packet layer over a scripted raw link: the bytes of
// every host command, replies and their faults, data for other channels
// on the way, the peripheral's own commands, credit counts.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <functional>

#include "dot4.h"
#include "log_capture.h"
#include "mux_script.h"

namespace {

// Runs the Dot4 calls against a raw link that plays back a script. A test queues the peripheral's
// bytes with script.feed() or an error with script.fail(), makes the call, then looks at three
// things: the bytes in script.writes, the credit and buffer fields of the channel records, and the
// log. Input has to be queued before the call, because the call reads it on the test's own thread.
// Tests that loop over cases reset the script and fetch their channel pointers again for each
// case.
class Dot4 : public ::testing::Test {
protected:
	void SetUp() override
	{
		script_reset();
		ch = script_channel(2, "print");
		scan = script_channel(3, "scan");
	}
	zqmux_channel *ch = nullptr;
	zqmux_channel *scan = nullptr;
	LogCapture log;
	// Handed to the calls as their descriptor; script.fds records what reaches the raw link, so a
	// mix-up with the channel number in another field would go unseen for channel 2.
	static constexpr int FD = 2;
};

// Good reply of a host command: code | 0x80, result 0, then values.
Bytes good(unsigned code, const Bytes &values = {})
{
	// One byte more than the values, zero filled: the leading byte stays 0 and is the result code.
	// good(0x09, {2}) therefore carries 0x89, 0, 2 after the 6-byte header.
	Bytes p(values.size() + 1, 0);
	std::copy(values.begin(), values.end(), p.begin() + 1);
	return command(code | 0x80, p);
}

TEST_F(Dot4, HostCommandBytesAndReplies)
{
	// The third and fourth bytes of a command are its whole length, high byte first: GetSocket has
	// 6 header bytes, the code and the five letters of "print", which makes 12. Credit puts 0x0102
	// on the wire as 01 02. The count of 1 given to CreditRequest does not show in its bytes,
	// which end in ff ff.
	struct Case {
		const char *what;
		std::function<int(zqmux_channel *)> call;
		Bytes sent;
		Bytes reply;
	} cases[] = {
		{"Init", [](zqmux_channel *c) { return DOT4Init(c, FD); },
		 {0, 0, 0, 8, 1, 0, 0x00, 0x20}, good(0x00, {0x20})},
		{"GetSocket", [](zqmux_channel *c) { return DOT4GetSocket(c, FD); },
		 {0, 0, 0, 12, 1, 0, 0x09, 'p', 'r', 'i', 'n', 't'}, good(0x09, {2})},
		{"OpenChannel", [](zqmux_channel *c) { return Dot4OpenChannel(c, FD); },
		 {0, 0, 0, 15, 1, 0, 0x01, 2, 2, 0x40, 0x00, 0x40, 0x00, 0xff, 0xff},
		 good(0x01, {2, 2, 0x10, 0x00, 0x08, 0x00, 0, 0, 0, 7})},
		{"CloseChannel", [](zqmux_channel *c) { return Dot4CloseChannel(c, FD); },
		 {0, 0, 0, 9, 1, 0, 0x02, 2, 2}, good(0x02, {2, 2})},
		{"Credit", [](zqmux_channel *c) { return Dot4Credit(c, FD, 0x0102); },
		 {0, 0, 0, 11, 1, 0, 0x03, 2, 2, 0x01, 0x02}, good(0x03, {2, 2})},
		{"CreditRequest", [](zqmux_channel *c) { return Dot4CreditRequest(c, FD, 1); },
		 {0, 0, 0, 11, 1, 0, 0x04, 2, 2, 0xff, 0xff}, good(0x04, {2, 2, 0x00, 0x05})},
		{"Exit", [](zqmux_channel *c) { return DOT4Exit(c, FD); },
		 {0, 0, 0, 7, 1, 0, 0x08}, good(0x08)},
	};
	for (auto &c : cases) {
		script_reset();
		ch = script_channel(2, "print");
		ch->send_credit = 1;
		// Queued ahead of the call, since the command is written and its reply read within the one
		// call.
		script.feed(c.reply);
		EXPECT_EQ(c.call(ch), 0) << c.what;
		ASSERT_EQ(script.writes.size(), 1u) << c.what;
		// Compared as hex text so that a mismatch prints both packets in readable form.
		EXPECT_EQ(hex(script.writes[0]), hex(c.sent)) << c.what;
		EXPECT_EQ(script.write_usecs[0], 45000000) << c.what;
		EXPECT_EQ(script.fds[0], FD) << c.what;
		// The reply must be consumed to its last byte; a leftover would be taken for the start of
		// the next header.
		EXPECT_EQ(script.pending(), 0u) << c.what;
	}
}

TEST_F(Dot4, ValuesTakenFromGoodReplies)
{
	script.feed(good(0x01, {2, 2, 0x10, 0x00, 0x08, 0x00, 0, 0, 0, 7}));
	// A stale value that the open must overwrite: 99 + 7 = 106 would show that the reply's credit
	// had been added.
	ch->send_credit = 99;
	ASSERT_EQ(Dot4OpenChannel(ch, FD), 0);
	// Sizes are high byte first, so 10 00 gives 0x1000. The reply's first size limits what the
	// host sends, its second what it receives.
	EXPECT_EQ(ch->max_send_size, 0x1000);
	EXPECT_EQ(ch->max_recv_size, 0x0800);
	EXPECT_EQ(ch->send_credit, 7); // replaced

	script.feed(good(0x03, {2, 2}));
	ASSERT_EQ(Dot4Credit(ch, FD, 2), 0);
	// The two credits granted to the peripheral are counted on the host's side once its good reply
	// is in.
	EXPECT_EQ(ch->recv_credit, 2);

	script.feed(good(0x04, {2, 2, 0x01, 0x00}));
	ASSERT_EQ(Dot4CreditRequest(ch, FD, 1), 0);
	// A credit request adds to what is held, unlike the open: 01 00 is 256, on top of the 7 from
	// before.
	EXPECT_EQ(ch->send_credit, 7 + 256);

	// 16-bit credit arithmetic wraps.
	ch->send_credit = 0xffff;
	script.feed(good(0x04, {2, 2, 0x00, 0x03}));
	ASSERT_EQ(Dot4CreditRequest(ch, FD, 1), 0);
	// 0xffff + 3 is 0x10002, of which the low 16 bits, 2, remain.
	EXPECT_EQ(ch->send_credit, 2);
}

TEST_F(Dot4, BadRepliesFailTheCommandAndChangeNothing)
{
	// The cases are a good reply to a different command (0x82 where 0x83 is due), the right code
	// with a nonzero result, a length of 0, and a length one above the 16384-byte buffer.
	struct Case {
		Bytes reply;
		std::string message;
	} cases[] = {
		{good(0x02, {2}), "invalid Dot4CreditReply: cmd=82, result=0\n"},
		{command(0x83, {5}), "invalid Dot4CreditReply: cmd=83, result=5\n"},
		{{0, 0, 0, 0, 1, 0}, "invalid Dot4ReverseReply packet size: size=0, buf=16384\n"},
		{{0, 0, 0x40, 0x01, 1, 0}, "invalid Dot4ReverseReply packet size: size=16385, buf=16384\n"},
	};
	for (auto &c : cases) {
		script_reset();
		ch = script_channel(2);
		log.clear();
		script.feed(c.reply);
		EXPECT_EQ(Dot4Credit(ch, FD, 4), 1) << c.message;
		// Credit is counted after the reply has been checked. Counting it earlier would leave the
		// host expecting packets that the peripheral was never cleared to send.
		EXPECT_EQ(ch->recv_credit, 0) << c.message;
		EXPECT_TRUE(log.has(c.message, LOG_ERR)) << c.message;
	}
}

TEST_F(Dot4, ReplyOfLargestSizeIsAccepted)
{
	// Eight bytes are taken by the 6-byte header, the reply code and the result, so these values
	// bring the packet to exactly 16384, the last length that is accepted.
	Bytes values(16384 - 8, 0x11);
	Bytes reply = good(0x02, values);
	ASSERT_EQ(reply.size(), 16384u);
	script.feed(reply);
	EXPECT_EQ(Dot4CloseChannel(ch, FD), 0);
	EXPECT_EQ(script.pending(), 0u);
}

TEST_F(Dot4, ReplySplitAcrossManyReads)
{
	script.feed_split(good(0x01, {2, 2, 0x40, 0x00, 0x40, 0x00, 0, 0, 0, 3}));
	ASSERT_EQ(Dot4OpenChannel(ch, FD), 0);
	EXPECT_EQ(ch->max_send_size, 0x4000);
	EXPECT_EQ(ch->send_credit, 3);
	// The reply is 18 bytes long, so more than 15 reads means it came in very small pieces and
	// that both the header and the payload loop had to go on after short reads.
	EXPECT_GT(script.reads, 15);
	// Header reads wait 4 s each, payload reads 45 s.
	EXPECT_EQ(script.read_usecs.front(), 4000000);
	// The last read belongs to the payload. Once a header has come the rest is expected to follow,
	// hence the longer wait.
	EXPECT_EQ(script.read_usecs.back(), 45000000);
}

TEST_F(Dot4, WriteAndHeaderReadFailures)
{
	// The scripted result stands in for the outcome of the next write, so the command fails before
	// a reply is looked for.
	script.write_results = {-EIO};
	EXPECT_EQ(DOT4Exit(ch, FD), 1);
	EXPECT_TRUE(log.has("unable to write DOT4Exit: Input/output error\n", LOG_ERR));

	log.clear();
	// Half a header, then a time-out: the message gives the 3 bytes that did arrive.
	script.feed({0, 0, 0});
	script.fail(-ETIMEDOUT);
	EXPECT_EQ(DOT4Exit(ch, FD), 1);
	EXPECT_TRUE(log.has("unable to read Dot4ReverseReply header: Connection timed out bytesRead=3\n"));
	// The code shown is the 8 that was sent, without the 0x80 bit of a reply, because no reply has
	// taken its place.
	EXPECT_TRUE(log.has("invalid DOT4ExitReply: cmd=8, result=0\n"));

	log.clear();
	// A length of 10 promises 4 bytes after the header, but one comes before the error, hence
	// exp=4 act=1.
	script.feed({0, 0, 0, 10, 1, 0, 0x88});
	script.fail(-EIO);
	EXPECT_EQ(DOT4Exit(ch, FD), 1);
	EXPECT_TRUE(log.has("unable to read Dot4ReverseReply data: Input/output error exp=4 act=1\n"));
}

TEST_F(Dot4, StrayByteBeforeReplyHeaderFails)
{
	// No recovery in 1284.4: the shifted header reads length 0.
	script.feed(cat({{0x00}, good(0x08)}));
	EXPECT_EQ(DOT4Exit(ch, FD), 1);
	EXPECT_TRUE(log.has("invalid Dot4ReverseReply packet size: size=0, buf=16384\n"));
}

// While a command waits for its reply, data packets for any channel with credit go to that
// channel's read buffer and the wait goes on. What tells a reply from data is the pair of socket
// ids in the header, 0 and 0 for commands, and not the first payload byte.
TEST_F(Dot4, DataForChannelsWhileReplyAwaitedIsStored)
{
	scan->recv_credit = 3;
	scan->read_count = 2; // two bytes still waiting from before
	scan->read_buf[0] = 'a';
	scan->read_buf[1] = 'b';
	ch->recv_credit = 1;
	// The trailing 4 is the credit byte of the packet header, which a data packet can carry along
	// for its channel.
	script.feed(packet(3, 3, {'c', 'd'}, 4));
	// First payload byte with bit 7 set: still data, not the reply.
	script.feed(packet(2, 2, {0x80, 0x00, 0x55}));
	script.feed(packet(3, 3, {0x81}));
	script.feed(good(0x08));
	ASSERT_EQ(DOT4Exit(ch, FD), 0);
	// New bytes are appended behind the two that were waiting, in the order of arrival.
	EXPECT_EQ(hex(Bytes(scan->read_buf, scan->read_buf + scan->read_count)),
		  hex({'a', 'b', 'c', 'd', 0x81}));
	// Two packets were stored for scan, and each used up one of its 3 receive credits.
	EXPECT_EQ(scan->recv_credit, 1);
	EXPECT_EQ(scan->send_credit, 4);
	EXPECT_EQ(hex(Bytes(ch->read_buf, ch->read_buf + ch->read_count)), "80 00 55");
	EXPECT_EQ(ch->recv_credit, 0);
	EXPECT_EQ(script.pending(), 0u);
}

// Refused packets are logged and dropped, and the reply behind them still completes the command.
TEST_F(Dot4, DataRefusedWhileReplyAwaited)
{
	// No receive credit, no room, a socket id beyond the records.
	scan->recv_credit = 1;
	scan->read_index = 0;
	// Two bytes are left in the 16384-byte buffer, one fewer than the 3-byte packet below needs.
	scan->read_count = 16382;
	script.feed(packet(4, 4, {1, 2}));
	script.feed(packet(3, 3, {1, 2, 3}));
	// 45 is the first id past the channel records, which end at 44; using it as an index would go
	// outside them.
	script.feed(packet(45, 45, {9}));
	script.feed(packet(200, 200, {9}));
	script.feed(good(0x08));
	ASSERT_EQ(DOT4Exit(ch, FD), 0);
	EXPECT_TRUE(log.has("invalid data packet credit=0\n"));
	EXPECT_TRUE(log.has("invalid data packet size=3\n"));
	EXPECT_TRUE(log.has("invalid data packet sockid=45\n"));
	EXPECT_TRUE(log.has("invalid data packet sockid=200\n"));
	EXPECT_EQ(scan->read_count, 16382);
	// A packet that was dropped for lack of room does not use up the credit.
	EXPECT_EQ(scan->recv_credit, 1);
}

// A packet above the largest one accepted, met while a reply or credit
// is awaited, fails that wait; its payload, which opens with what looks
// like a packet of the channel's own, is read off, so the packet after it
// is read whole.
TEST_F(Dot4, PacketsAboveTheLargestAreReadOffWhereRefused)
{
	// The decoy is 7 bytes and the padding 16384, so with its own 6-byte header the packet is
	// 16397 bytes long. A reader that stopped after the header would next meet the decoy and
	// return 'X'.
	const Bytes oversized = packet(3, 3, cat({packet(2, 2, {'X'}), Bytes(PACKET_MAX_BYTES, 0)}));
	struct Case {
		const char *what;
		std::function<int()> call;
		std::string message;
	} cases[] = {
		{"credit wait", [this] { return Dot4ReverseCmd(ch, FD); },
		 "invalid Dot4ReverseCmd packet size: size=16397\n"},
		{"reply wait", [this] { return DOT4Exit(ch, FD); },
		 "invalid Dot4ReverseReply packet size: size=16397, buf=16384\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		script_reset();
		ch = script_channel(2);
		log.clear();
		script.feed(oversized);
		script.feed(packet(2, 2, {'o', 'k'}));
		EXPECT_EQ(c.call(), 1);
		EXPECT_TRUE(log.has(c.message, LOG_ERR)) << c.message;
		unsigned char buf[64] = {};
		// Proof that the link is in step: the next read finds the header of the packet that
		// follows and returns its two bytes.
		EXPECT_EQ(Dot4ReverseData(ch, FD, buf, sizeof(buf), 1), 2);
		EXPECT_EQ(std::string((char *)buf, 2), "ok");
		EXPECT_EQ(script.pending(), 0u);
	}
}

TEST_F(Dot4, WaitingBytesMoveToTheFrontToMakeRoom)
{
	// A reader took all but two bytes of a full buffer: a new packet
	// goes in after them once they are moved to the front.
	scan->recv_credit = 1;
	// The waiting bytes end at 16380 + 2 = 16382, so 100 more do not fit behind them, though the
	// buffer is nearly empty. Room has to be judged by read_count, after moving the bytes, and not
	// by where they end.
	scan->read_index = 16380;
	scan->read_count = 2;
	scan->read_buf[16380] = 'x';
	scan->read_buf[16381] = 'y';
	Bytes more(100, 'z');
	script.feed(packet(3, 3, more));
	script.feed(good(0x08));
	ASSERT_EQ(DOT4Exit(ch, FD), 0);
	EXPECT_EQ(scan->read_index, 0);
	// The 2 old bytes and the 100 new ones, now starting at index 0.
	ASSERT_EQ(scan->read_count, 102);
	EXPECT_EQ(scan->read_buf[0], 'x');
	EXPECT_EQ(scan->read_buf[1], 'y');
	EXPECT_EQ(scan->read_buf[101], 'z');
	EXPECT_FALSE(log.has("invalid data packet size=100\n"));
}

// A command from the peripheral that arrives during a reply wait is carried out and answered at
// once, then the wait goes on.
TEST_F(Dot4, PeripheralCreditCommandAnswered)
{
	scan->send_credit = 1;
	script.feed(command(0x03, {3, 3, 0x00, 0x05}));
	script.feed(good(0x08));
	ASSERT_EQ(DOT4Exit(ch, FD), 0);
	// The peripheral's 5 credits are added to the 1 already held.
	EXPECT_EQ(scan->send_credit, 6);
	ASSERT_EQ(script.writes.size(), 2u);
	// The first write is the Exit command itself; the second is the answer, with code 0x83, result
	// 0 and the socket ids sent back.
	EXPECT_EQ(hex(script.writes[1]), hex({0, 0, 0, 10, 1, 0, 0x83, 0, 3, 3}));
}

// Socket ids in a peripheral's Credit command are checked before they index the channel records. A
// refusal is answered with result 1 so that the peripheral still gets its reply.
TEST_F(Dot4, PeripheralCreditForSocketAbove44Refused)
{
	script.feed(command(0x03, {45, 45, 0x00, 0x05}));
	script.feed(command(0x03, {255, 255, 0xff, 0xff}));
	script.feed(good(0x08));
	ASSERT_EQ(DOT4Exit(ch, FD), 0);
	EXPECT_TRUE(log.has("invalid DOT4Credit sockid=45\n", LOG_ERR));
	EXPECT_TRUE(log.has("invalid DOT4Credit sockid=255\n", LOG_ERR));
	ASSERT_EQ(script.writes.size(), 3u);
	EXPECT_EQ(hex(script.writes[1]), hex({0, 0, 0, 10, 1, 0, 0x83, 1, 45, 45}));
	// Walks all records of the device to show that a refused credit was not added to some other
	// channel.
	for (auto &c : dtab->device[1].channel)
		EXPECT_EQ(c.send_credit, 0);
}

TEST_F(Dot4, PeripheralCreditRequestsAnsweredFirstFiveLogged)
{
	// The counter is global and keeps its value between tests, so the test works from where it
	// stands and not from 0.
	int before = dot4_credit_request_count;
	for (int i = 0; i < 7; i++)
		script.feed(command(0x04, {3, 7, 0x00, 0x10}, 9, 9));
	script.feed(good(0x08));
	ASSERT_EQ(DOT4Exit(ch, FD), 0);
	EXPECT_EQ(dot4_credit_request_count, before + 7);
	// What is left of the five logged requests: 5 when the count stood at 0, 2 when it stood at 3,
	// none from 5 on. The clamp keeps this right whatever ran before.
	int logged = std::max(0, std::min(7, 5 - before));
	EXPECT_EQ(log.count("unexpected DOT4CreditRequest: cmd=4, hid=3, pid=7, maxcredit=16\n"), logged);
	ASSERT_EQ(script.writes.size(), 8u);
	// The answer succeeds but grants 0 credits, and carries the request's second socket id, 7, in
	// both places.
	EXPECT_EQ(hex(script.writes[1]), hex({0, 0, 0, 12, 1, 0, 0x84, 0, 7, 7, 0, 0}));
}

TEST_F(Dot4, UnknownPeripheralCommandAnsweredAsFailure)
{
	script.feed(command(0x05, {0x33}));
	script.feed(good(0x08));
	ASSERT_EQ(DOT4Exit(ch, FD), 0);
	EXPECT_TRUE(log.has("unexpected command: cmd=5, result=33\n"));
	// The answer is the unknown code with 0x80 added and result 1, so the peripheral is not left
	// waiting.
	EXPECT_EQ(hex(script.writes[1]), hex({0, 0, 0, 8, 1, 0, 0x85, 1}));
}

// An Error from the peripheral ends the reply wait as a failure, even though a good reply is
// already queued behind it.
TEST_F(Dot4, ErrorCommandFailsTheCommand)
{
	script.feed(command(0x7f, {2, 3, 0x0e}));
	script.feed(good(0x08));
	EXPECT_EQ(DOT4Exit(ch, FD), 1);
	EXPECT_TRUE(log.has("unexpected DOT4Error: cmd=7f, psocket=2, ssocket=3, error=e\n"));
	// The message prints the Error packet as if it were the reply, so result=2 is the byte after
	// the code, here the first socket id.
	EXPECT_TRUE(log.has("invalid DOT4ExitReply: cmd=7f, result=2\n"));
}

TEST_F(Dot4, UnsolicitedPacketDumpedWhileReplyAwaited)
{
	// One id is 0 and the other is not, so the packet is neither a command nor data for a channel.
	// It is dumped and passed over.
	script.feed(packet(0, 5, {1, 2}, 1, 2));
	script.feed(good(0x08));
	ASSERT_EQ(DOT4Exit(ch, FD), 0);
	EXPECT_TRUE(log.has("unsolicited data packet: psid=0, ssid=5, length=8, credit=1, status=2\n"));
	EXPECT_EQ(log.count_prefix("[0000]   00 05 00 08 01 02 01 02"), 1);
}

// A time-out may mean that the peripheral missed the command, so Init sends it a second time.
// There is one such retry: after a second time-out the call fails with two writes made.
TEST_F(Dot4, InitRetriesCommandOnceAfterHeaderTimeout)
{
	script.fail(-ETIMEDOUT);
	script.feed(good(0x00, {0x20}));
	ASSERT_EQ(DOT4Init(ch, FD), 0);
	EXPECT_TRUE(log.has("invalid DOT4InitReply retrying command...\n"));
	ASSERT_EQ(script.writes.size(), 2u);
	EXPECT_EQ(script.writes[0], script.writes[1]);

	log.clear();
	script_reset();
	ch = script_channel(2);
	script.fail(-ETIMEDOUT);
	script.fail(-ETIMEDOUT);
	EXPECT_EQ(DOT4Init(ch, FD), 1);
	// With no reply received the message shows the command's own bytes; result=20 is the 0x20 that
	// Init sent.
	EXPECT_TRUE(log.has("invalid DOT4InitReply: cmd=0, result=20\n, revision=0\n"));
	EXPECT_EQ(script.writes.size(), 2u);
}

// After an I/O error Init reads again without sending again, in contrast to the time-out above.
TEST_F(Dot4, InitRereadsOnceAfterIoError)
{
	script.fail(-EIO);
	script.feed(good(0x00, {0x20}));
	ASSERT_EQ(DOT4Init(ch, FD), 0);
	EXPECT_TRUE(log.has("invalid DOT4InitReply retrying...\n"));
	EXPECT_EQ(script.writes.size(), 1u); // nothing sent again
}

// A reply that came and reports a failure is final; neither the command nor the read is repeated.
TEST_F(Dot4, InitBadReplyNotRetried)
{
	script.feed(command(0x80, {1, 0x10}));
	EXPECT_EQ(DOT4Init(ch, FD), 1);
	EXPECT_TRUE(log.has("invalid DOT4InitReply: cmd=80, result=1\n, revision=10\n"));
	EXPECT_EQ(script.writes.size(), 1u);
}

TEST_F(Dot4, GetSocketOtherIdAcceptedIdsBeyondRecordsRefused)
{
	// The peripheral may name a socket other than the channel number. The mismatch is logged, but
	// the id is kept and used from then on.
	script.feed(good(0x09, {7}));
	ASSERT_EQ(DOT4GetSocket(ch, FD), 0);
	EXPECT_EQ(ch->sockid, 7);
	EXPECT_TRUE(log.has("invalid sockid match sockid=7 index=2\n"));

	for (unsigned sid : {0u, 45u, 255u}) {
		log.clear();
		// Put back because the accepted reply above set it to 7; a refused id must leave the field
		// as it was.
		ch->sockid = 2;
		script.feed(good(0x09, {(unsigned char)sid}));
		EXPECT_EQ(DOT4GetSocket(ch, FD), 1) << sid;
		EXPECT_EQ(ch->sockid, 2) << sid;
		EXPECT_TRUE(log.has("invalid DOT4GetSocketReply sockid=" + std::to_string(sid) + "\n"));
	}
}

TEST_F(Dot4, ForwardDataWritesHeaderThenPayload)
{
	Bytes data = {1, 2, 3, 4, 5};
	ASSERT_EQ(Dot4ForwardData(ch, FD, data.data(), 5, 7000000), 0);
	ASSERT_EQ(script.writes.size(), 2u);
	// Length 11 is the 6-byte header and 5 data bytes.
	EXPECT_EQ(hex(script.writes[0]), hex({2, 2, 0, 11, 0, 0}));
	EXPECT_EQ(script.writes[1], data);
	EXPECT_EQ(script.write_usecs[0], 7000000);
	EXPECT_EQ(script.write_usecs[1], 7000000);

	// Nothing of the header written: the header failed, the link is
	// still in step.
	for (int r : {-EIO, 0}) {
		log.clear();
		script.write_results = {r};
		EXPECT_EQ(Dot4ForwardData(ch, FD, data.data(), 5, 1), 1);
		EXPECT_TRUE(log.has("unable to write Dot4ForwardData header: Input/output error\n")) << r;
		EXPECT_FALSE(log.has("link out of step")) << r;
	}
	// The whole header goes out but 4 of the 5 payload bytes do, which must fail the call and not
	// count as a short success.
	script.write_results = {6, 4};
	EXPECT_EQ(Dot4ForwardData(ch, FD, data.data(), 5, 1), 1);
	EXPECT_TRUE(log.has("unable to write Dot4ForwardData: Input/output error\n"));
}

TEST_F(Dot4, ForwardDataLargerThanAPacketBufferGoesInTwoWrites)
{
	// A peripheral may grant packets above 16384 bytes.
	Bytes data(20000, 0x42);
	ASSERT_EQ(Dot4ForwardData(ch, FD, data.data(), 20000, 1), 0);
	ASSERT_EQ(script.writes.size(), 2u);
	// 0x4e26 is 20006, the 20000 data bytes and the header.
	EXPECT_EQ(hex(script.writes[0]), hex({2, 2, 0x4e, 0x26, 0, 0}));
	EXPECT_EQ(script.writes[1], data);
	script.write_results = {6, 100};
	EXPECT_EQ(Dot4ForwardData(ch, FD, data.data(), 20000, 1), 1);
	EXPECT_TRUE(log.has("unable to write Dot4ForwardData: Input/output error\n"));
}

TEST_F(Dot4, ReverseDataOwnPacketSplitAndCredited)
{
	script.feed_split(packet(2, 2, {'h', 'e', 'l', 'l', 'o'}, 3));
	unsigned char buf[PACKET_MAX_BYTES];
	EXPECT_EQ(Dot4ReverseData(ch, FD, buf, sizeof(buf), 2000000), 5);
	EXPECT_EQ(std::string((char *)buf, 5), "hello");
	EXPECT_EQ(ch->send_credit, 3);
	EXPECT_EQ(ch->recv_credit, 0); // the caller takes it
	// The caller's time limit covers the wait for a packet to begin; after that the fixed 45 s
	// applies, so that a short limit cannot cut a packet in two.
	EXPECT_EQ(script.read_usecs[0], 2000000);
	EXPECT_EQ(script.read_usecs[1], 45000000); // once a header byte came
}

// A packet belongs to the reading channel if one of its two ids matches, as 2/9 and 9/2 show. A
// packet without payload ends the read with 0 bytes, but its header credit is still added.
TEST_F(Dot4, ReverseDataEitherIdNamesTheChannel)
{
	unsigned char buf[64];
	script.feed(packet(2, 9, {'x'}));
	EXPECT_EQ(Dot4ReverseData(ch, FD, buf, sizeof(buf), 1), 1);
	script.feed(packet(9, 2, {'y'}));
	EXPECT_EQ(Dot4ReverseData(ch, FD, buf, sizeof(buf), 1), 1);
	EXPECT_EQ(buf[0], 'y');
	// Length 6: no bytes, but the credit counts.
	script.feed(packet(2, 2, {}, 2));
	EXPECT_EQ(Dot4ReverseData(ch, FD, buf, sizeof(buf), 1), 0);
	EXPECT_EQ(ch->send_credit, 2);
}

TEST_F(Dot4, ReverseDataStoresOtherChannelsAndAnswersCommands)
{
	scan->recv_credit = 2;
	// One byte waits at index 1, so the new ones belong at 2 and 3; writing at read_count alone
	// would land on the waiting byte.
	scan->read_index = 1;
	scan->read_count = 1;
	scan->read_buf[1] = 'A';
	script.feed(packet(3, 3, {'B', 0xC3}, 1));
	Bytes cmd = command(0x03, {2, 2, 0, 4});
	script.feed_split(cmd); // a command in pieces
	// An Error ends a reply wait but not a data read, which goes on to the next packet.
	script.feed(command(0x7f, {1, 1, 1})); // logged, read on
	script.feed(packet(2, 2, {'m', 'e'}));
	unsigned char buf[PACKET_MAX_BYTES];
	EXPECT_EQ(Dot4ReverseData(ch, FD, buf, sizeof(buf), 1000000), 2);
	EXPECT_EQ(hex(Bytes(scan->read_buf + 1, scan->read_buf + 4)), hex({'A', 'B', 0xC3}));
	EXPECT_EQ(scan->read_count, 3);
	EXPECT_EQ(scan->recv_credit, 1);
	EXPECT_EQ(scan->send_credit, 1);
	EXPECT_EQ(ch->send_credit, 4);
	EXPECT_TRUE(log.has("unexpected DOT4Error: cmd=7f, psocket=1, ssocket=1, error=1\n"));
	EXPECT_EQ(hex(script.writes.at(0)), hex({0, 0, 0, 10, 1, 0, 0x83, 0, 2, 2}));
}

TEST_F(Dot4, ReverseDataFailures)
{
	unsigned char buf[PACKET_MAX_BYTES];
	// A time-out is quiet with a short limit and no bytes, but logged after 45 s or with part of a
	// header in hand. The last two cases differ in what must fit 16384 bytes: for data it is the
	// payload (0x4007 - 6 = 16385), for a command the whole packet, so length 0x4001 is refused
	// although its payload is 16379.
	struct Case {
		std::vector<Bytes> in;
		int usec;
		std::string message; // empty: quiet
	} cases[] = {
		{{}, 1000000, ""},
		{{}, 45000000, "unable to read Dot4ReverseData header: Connection timed out zq:/usb/Test?serial=1\n"},
		{{{2, 2}}, 1000000, "unable to read Dot4ReverseData header: Connection timed out zq:/usb/Test?serial=1\n"},
		{{packet(3, 3, {1})}, 1, "invalid data packet credit=0\n"},
		{{packet(0, 4, {0x42})}, 1, "invalid Dot4ReverseData state: unexpected packet psid=0, ssid=4, cmd=0\n"},
		{{packet(4, 5, {})}, 1, "invalid Dot4ReverseData state: unexpected packet psid=4, ssid=5, cmd=0\n"},
		{{{3, 3, 0x40, 0x07, 0, 0}}, 1, "invalid Dot4ReverseData size: size=16385, buf=16384\n"},
		{{{0, 0, 0x40, 0x01, 0, 0}}, 1, "invalid Dot4ReverseData size: size=16379, buf=16384\n"},
	};
	for (auto &c : cases) {
		script_reset();
		ch = script_channel(2);
		script_channel(3);
		memset(buf, 0, sizeof(buf));
		log.clear();
		for (auto &b : c.in)
			script.feed(b);
		EXPECT_EQ(Dot4ReverseData(ch, FD, buf, sizeof(buf), c.usec), 0) << c.message;
		if (c.message.empty())
			EXPECT_TRUE(log.lines().empty());
		else
			EXPECT_TRUE(log.has(c.message, LOG_ERR)) << c.message;
	}
}

TEST_F(Dot4, ReverseDataBrokenOwnPayloadReturnsWhatCame)
{
	// The header promises 10 bytes and 3 come. They are returned as a short read and not thrown
	// away with the error.
	script.feed(Bytes{2, 2, 0, 16, 0, 0, 'a', 'b', 'c'});
	script.fail(-EIO);
	unsigned char buf[64];
	EXPECT_EQ(Dot4ReverseData(ch, FD, buf, sizeof(buf), 1), 3);
	EXPECT_TRUE(log.has("unable to read Dot4ReverseData: Input/output error\n"));
}

TEST_F(Dot4, ReverseDataDropsSocketsAbove44AndReadsOn)
{
	script.feed(packet(45, 45, {1, 2, 3}));
	script.feed(packet(250, 250, {}));
	script.feed(packet(2, 2, {'o', 'k'}));
	unsigned char buf[64];
	EXPECT_EQ(Dot4ReverseData(ch, FD, buf, sizeof(buf), 1), 2);
	EXPECT_EQ(buf[0], 'o');
	EXPECT_TRUE(log.has("invalid data packet sockid=45\n"));
	EXPECT_TRUE(log.has("invalid data packet sockid=250\n"));
}

// Each refused packet is followed by the channel's own: the refused one's
// payload, which looks like a packet of the channel's own, is read off
// and dropped, and the same read returns the packet that follows.
TEST_F(Dot4, ReverseDataRefusedPacketsAreReadOffAndDropped)
{
	const Bytes decoy = packet(2, 2, {'X'});
	// The command case has 12 bytes after its header and a 12-byte read, yet is refused, because a
	// command needs room for its header too: 18 bytes in all.
	struct Case {
		const char *what;
		Bytes refused;
		int size;
		std::function<void()> setup;
		std::string message;
	} cases[] = {
		{"no credit", packet(3, 3, decoy), 64, [] {}, "invalid data packet credit=0\n"},
		{"no room", packet(3, 3, decoy), 64,
		 [this] {
			 scan->recv_credit = 1;
			 // Leaves 4 free bytes for a 7-byte payload, so credit is there but room is not.
			 scan->read_count = PACKET_MAX_BYTES - 4;
		 },
		 "invalid data packet size=7\n"},
		{"socket above 44", packet(45, 45, decoy), 64, [] {}, "invalid data packet sockid=45\n"},
		{"larger than the read", packet(3, 3, cat({decoy, Bytes(100, 0)})), 64,
		 [this] { scan->recv_credit = 1; }, "invalid Dot4ReverseData size: size=107, buf=64\n"},
		{"command larger than the read", command(0x03, cat({{2, 2, 0, 1}, decoy})), 12, [] {},
		 "invalid Dot4ReverseData size: size=12, buf=12\n"},
		{"two socket ids", packet(4, 5, decoy), 64, [] {},
		 "invalid Dot4ReverseData state: unexpected packet psid=4, ssid=5, cmd=0\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		script_reset();
		ch = script_channel(2);
		scan = script_channel(3);
		log.clear();
		// Must come after the records are fetched again, since it fills in the fresh ones.
		c.setup();
		script.feed(c.refused);
		script.feed(packet(2, 2, {'o', 'k'}));
		unsigned char buf[64] = {};
		EXPECT_EQ(Dot4ReverseData(ch, FD, buf, c.size, 1), 2);
		EXPECT_EQ(std::string((char *)buf, 2), "ok");
		EXPECT_TRUE(log.has(c.message, LOG_ERR)) << c.message;
		EXPECT_EQ(script.pending(), 0u);
		// Nothing of the decoy ended up among the reading channel's waiting bytes.
		EXPECT_EQ(ch->read_count, 0);
	}
}

// The channel's own packet larger than the read: what does not fit goes
// after the channel's waiting bytes, or is dropped with its message where
// the read buffer cannot hold it (the read buffer is the read's own, or
// full).
TEST_F(Dot4, ReverseDataOwnPacketLargerThanTheReadKeepsTheRest)
{
	Bytes ten = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
	script.feed(packet(2, 2, ten, 3));
	script.feed(packet(2, 2, {'o', 'k'}));
	unsigned char buf[4];
	// One waiting byte in the middle of the buffer: the 6 bytes that exceed the 4-byte read have
	// to go behind 'W', giving 7.
	ch->read_index = 5;
	ch->read_count = 1;
	ch->read_buf[5] = 'W';
	EXPECT_EQ(Dot4ReverseData(ch, FD, buf, 4, 1), 4);
	EXPECT_EQ(std::string((char *)buf, 4), "abcd");
	EXPECT_EQ(ch->send_credit, 3);
	EXPECT_EQ(ch->recv_credit, 0);
	ASSERT_EQ(ch->read_count, 7);
	EXPECT_EQ(std::string((char *)ch->read_buf + ch->read_index, 7), "Wefghij");
	EXPECT_TRUE(log.lines().empty());
	// The call reads the next packet from the link and leaves the waiting bytes alone; handing
	// those out first is the caller's part.
	EXPECT_EQ(Dot4ReverseData(ch, FD, buf, 4, 1), 2);
	EXPECT_EQ(std::string((char *)buf, 2), "ok");

	// No room for the rest.
	ch->read_index = 0;
	// Five bytes are free and the rest is 6, so none of it is stored: it is kept whole or dropped
	// whole.
	ch->read_count = PACKET_MAX_BYTES - 5;
	script.feed(packet(2, 2, ten));
	script.feed(packet(2, 2, {'o', 'k'}));
	EXPECT_EQ(Dot4ReverseData(ch, FD, buf, 4, 1), 4);
	EXPECT_EQ(ch->read_count, PACKET_MAX_BYTES - 5);
	EXPECT_TRUE(log.has("invalid Dot4ReverseData size: size=10, buf=4\n", LOG_ERR));
	EXPECT_EQ(Dot4ReverseData(ch, FD, buf, 4, 1), 2);
	EXPECT_EQ(std::string((char *)buf, 2), "ok");

	// Read into the channel's own read buffer, as a channel read does.
	log.clear();
	ch->read_index = ch->read_count = 0;
	// With the target being read_buf itself there is no second place for the rest, so the 7 bytes
	// past 16384 are dropped.
	Bytes big = cat({Bytes(PACKET_MAX_BYTES, 0x55), packet(2, 2, {'X'})});
	script.feed(packet(2, 2, big));
	script.feed(packet(2, 2, {'o', 'k'}));
	EXPECT_EQ(Dot4ReverseData(ch, FD, ch->read_buf, PACKET_MAX_BYTES, 1), PACKET_MAX_BYTES);
	EXPECT_EQ(ch->read_buf[PACKET_MAX_BYTES - 1], 0x55);
	EXPECT_EQ(ch->read_count, 0);
	EXPECT_TRUE(log.has("invalid Dot4ReverseData size: size=16391, buf=16384\n", LOG_ERR));
	EXPECT_EQ(Dot4ReverseData(ch, FD, buf, 4, 1), 2);
	EXPECT_EQ(std::string((char *)buf, 2), "ok");
}

// Callers can tell a broken link from silence: an I/O error while the header is read gives -1,
// with or without some header bytes, and a time-out gives 0.
TEST_F(Dot4, ReverseDataHeaderIoErrorIsAFailure)
{
	unsigned char buf[64];
	script.fail(-EIO);
	EXPECT_EQ(Dot4ReverseData(ch, FD, buf, sizeof(buf), 1000000), -1);
	EXPECT_TRUE(log.has("unable to read Dot4ReverseData header: Input/output error zq:/usb/Test?serial=1\n", LOG_ERR));
	script.feed({2, 2, 0});
	script.fail(-EIO);
	EXPECT_EQ(Dot4ReverseData(ch, FD, buf, sizeof(buf), 1000000), -1);
	// A time-out stays the quiet end of a read that found nothing.
	log.clear();
	EXPECT_EQ(Dot4ReverseData(ch, FD, buf, sizeof(buf), 1000000), 0);
	EXPECT_TRUE(log.lines().empty());
}

TEST_F(Dot4, ReverseDataSmallBufferNeverOverrun)
{
	unsigned char buf[8] = {};
	script.feed(command(0x03, {2, 2, 0, 1})); // 11 bytes: no room
	// The call is told 4 bytes, fewer than the header alone, so the command is refused by that
	// limit whatever the array could hold.
	EXPECT_EQ(Dot4ReverseData(ch, FD, buf, 4, 1), 0);
	EXPECT_TRUE(log.has("invalid Dot4ReverseData size: size=5, buf=4\n"));
}

TEST_F(Dot4, ReverseCmdActsOnOnePacket)
{
	script.feed(command(0x03, {2, 2, 0, 9}));
	EXPECT_EQ(Dot4ReverseCmd(ch, FD), 0);
	EXPECT_EQ(ch->send_credit, 9);
	EXPECT_EQ(script.read_usecs[0], 45000000);

	// In this call an Error counts as a failure, as in a reply wait.
	script.feed(command(0x7f, {0, 0, 0}));
	EXPECT_EQ(Dot4ReverseCmd(ch, FD), 1);

	EXPECT_EQ(Dot4ReverseCmd(ch, FD), 1); // nothing comes
	EXPECT_TRUE(log.has("unable to read Dot4ReverseCmd header: Connection timed out\n"));

	script.feed({0, 0, 0x40, 0x01, 0, 0});
	EXPECT_EQ(Dot4ReverseCmd(ch, FD), 1);
	EXPECT_TRUE(log.has("invalid Dot4ReverseCmd packet size: size=16385\n"));

	// Length 12 promises 6 bytes after the header, but a single one comes.
	script.feed({0, 0, 0, 12, 0, 0, 3});
	EXPECT_EQ(Dot4ReverseCmd(ch, FD), 1);
	EXPECT_TRUE(log.has("unable to read Dot4ReverseCmd data: Connection timed out exp=6 act=1\n"));
}

} // namespace
