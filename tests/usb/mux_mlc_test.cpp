// The MLC packet layer over a scripted raw link: where it differs from
// its 1284.4 twin (ConfigSocket, credit bytes, reply layouts, the
// zero-length reply recovery), plus drain_read_buffer.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <functional>

#include "log_capture.h"
#include "mlc.h"
#include "mux_script.h"

namespace {

// Gives each test a fresh script, a print channel on socket 2 and a scan channel on socket 3, so
// that traffic for one can arrive while the other waits. Tests that call script_reset again also
// fetch ch again before using it. The log lives for the whole test, so a test that expects the
// same text twice, or its absence, has to clear it in between.
class Mlc : public ::testing::Test {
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
	static constexpr int FD = 6;
};

// Builds a successful reply: the command code with its top bit set, a zero result byte, then the
// values. good(0x07, {0x10, 0x00, 0x02, 0x00}) carries code 0x87, result 0 and two 16-bit sizes.
Bytes good(unsigned code, const Bytes &values = {})
{
	// The vector starts out zeroed and one byte longer than the values, so p[0] is the zero result
	// without being set.
	Bytes p(values.size() + 1, 0);
	std::copy(values.begin(), values.end(), p.begin() + 1);
	return command(code | 0x80, p, 0);
}

TEST_F(Mlc, HostCommandBytesAndReplies)
{
	// The length in bytes 2 and 3 counts the 6-byte header too: Init is 6 + 2 = 8, and
	// ConfigSocket is 6 + 7 = 13. ConfigSocket asks for 0x4000, or 16384, bytes in both
	// directions.
	struct Case {
		const char *what;
		std::function<int(zqmux_channel *)> call;
		Bytes sent;
		Bytes reply;
	} cases[] = {
		{"Init", [](zqmux_channel *c) { return MLCInit(c, FD); },
		 {0, 0, 0, 8, 0, 0, 0x00, 0x03}, good(0x00, {3})},
		{"ConfigSocket", [](zqmux_channel *c) { return MLCConfigSocket(c, FD); },
		 {0, 0, 0, 13, 0, 0, 0x07, 2, 0x40, 0x00, 0x40, 0x00, 0}, good(0x07, {0x10, 0x00, 0x02, 0x00})},
		{"OpenChannel", [](zqmux_channel *c) { return MlcOpenChannel(c, FD); },
		 {0, 0, 0, 11, 0, 0, 0x01, 2, 2, 0, 0}, good(0x01, {0x00, 0x09})},
		{"CloseChannel", [](zqmux_channel *c) { return MlcCloseChannel(c, FD); },
		 {0, 0, 0, 9, 0, 0, 0x02, 2, 2}, good(0x02)},
		{"Credit", [](zqmux_channel *c) { return MlcCredit(c, FD, 1); },
		 {0, 0, 0, 11, 0, 0, 0x03, 2, 2, 0x00, 0x01}, good(0x03)},
		{"CreditRequest", [](zqmux_channel *c) { return MlcCreditRequest(c, FD, 1); },
		 {0, 0, 0, 11, 0, 0, 0x04, 2, 2, 0x00, 0x01}, good(0x04, {0x00, 0x02})},
		{"Exit", [](zqmux_channel *c) { return MLCExit(c, FD); },
		 {0, 0, 0, 7, 0, 0, 0x08}, good(0x08)},
	};
	// A new script for each row keeps writes at exactly one entry, and a new channel keeps sizes
	// and credits set by one reply from reaching the next command.
	for (auto &c : cases) {
		script_reset();
		ch = script_channel(2, "print");
		script.feed(c.reply);
		EXPECT_EQ(c.call(ch), 0) << c.what;
		ASSERT_EQ(script.writes.size(), 1u) << c.what;
		EXPECT_EQ(hex(script.writes[0]), hex(c.sent)) << c.what;
		EXPECT_EQ(script.fds[0], FD) << c.what;
		// Nothing may be left over: an unread reply byte would be taken for the start of the next
		// header.
		EXPECT_EQ(script.pending(), 0u) << c.what;
	}
}

TEST_F(Mlc, ValuesTakenFromGoodReplies)
{
	// Sizes are big-endian: 0x10 0x00 is 4096 for sending and 0x02 0x00 is 512 for receiving.
	script.feed(good(0x07, {0x10, 0x00, 0x02, 0x00}));
	ASSERT_EQ(MLCConfigSocket(ch, FD), 0);
	EXPECT_EQ(ch->max_send_size, 0x1000);
	EXPECT_EQ(ch->max_recv_size, 0x0200);

	// The 50 shows that opening a channel replaces the send credit: the result is 9, not 59.
	ch->send_credit = 50;
	script.feed(good(0x01, {0x00, 0x09}));
	ASSERT_EQ(MlcOpenChannel(ch, FD), 0);
	EXPECT_EQ(ch->send_credit, 9);

	// A credit request adds to what is there, so 9 + 2 = 11.
	script.feed(good(0x04, {0x00, 0x02}));
	ASSERT_EQ(MlcCreditRequest(ch, FD, 1), 0);
	EXPECT_EQ(ch->send_credit, 11);

	// Credit granted to the peripheral is counted in recv_credit, and only the argument supplies
	// the 3, as the reply carries no value.
	script.feed(good(0x03));
	ASSERT_EQ(MlcCredit(ch, FD, 3), 0);
	EXPECT_EQ(ch->recv_credit, 3);
}

// A nonzero max_send_size marks the channel as configured. No reply is scripted, and the call must
// succeed without writing anything.
TEST_F(Mlc, ConfigSocketSkippedOnceConfigured)
{
	ch->max_send_size = 100;
	EXPECT_EQ(MLCConfigSocket(ch, FD), 0);
	EXPECT_TRUE(script.writes.empty());
}

TEST_F(Mlc, StrayByteBeforeReplyRecovered)
{
	// 00 ahead of the 8-byte Init reply 00 00 00 08 00 00 80 00.
	script.feed(cat({{0x00}, good(0x00, {})}));
	// The first six bytes read are 00 00 00 00 08 00, whose length field is 0. Dropping the
	// leading byte and reading one more gives 00 00 00 08 00 00, a length of 8, and leaves 80 00
	// as the payload.
	ASSERT_EQ(MLCInit(ch, FD), 0);
	EXPECT_TRUE(log.has("trying MlcReverseReply firmware hack\n", LOG_ERR));
	EXPECT_EQ(log.count_prefix("[0000]   00 00 00 08 00 00 "), 1);
	EXPECT_EQ(script.pending(), 0u);
	// The missing header byte is awaited 1 s.
	EXPECT_EQ(script.read_usecs.at(1), 1000000);
}

// Six zeros still give length 0 after the shift, so they are refused. With 0 0 0 0 8 0 the shift
// gives length 8, but the header's last byte never comes and the read times out.
TEST_F(Mlc, RecoveryFailures)
{
	struct Case {
		Bytes in;
		std::string message;
		bool recovery; // the recovery was tried
	} cases[] = {
		{{0, 0, 0, 0, 0, 0}, "invalid MlcReverseReply packet size: size=0, buf=16384\n", true},
		// 16385 is refused as it stands, without the recovery.
		{{0, 0, 0x40, 0x01, 0, 0}, "invalid MlcReverseReply packet size: size=16385, buf=16384\n", false},
		{{0, 0, 0, 0, 8, 0}, "unable to read MlcReverseReply header: Connection timed out\n", true},
	};
	for (auto &c : cases) {
		script_reset();
		ch = script_channel(2);
		// The log is shared by the rows: without this, the recovery message of the first row would
		// still be found in the second, which expects none.
		log.clear();
		script.feed(c.in);
		EXPECT_EQ(MLCExit(ch, FD), 1) << c.message;
		EXPECT_TRUE(log.has(c.message, LOG_ERR)) << c.message;
		EXPECT_EQ(log.has("trying MlcReverseReply firmware hack\n"), c.recovery) << c.message;
	}
}

// The payload byte 0x80 looks like a reply code, but the packet is addressed to socket 3, so it is
// stored as scan data. Two packets use up both receive credits, and the credit byte of the first
// adds 2 to scan's send credit.
TEST_F(Mlc, DataWhileReplyAwaitedStoredWhateverItsFirstByte)
{
	scan->recv_credit = 2;
	script.feed(packet(3, 3, {0x80, 0x01}, 2));
	script.feed(packet(3, 3, {0x02}));
	script.feed(good(0x02));
	ASSERT_EQ(MlcCloseChannel(ch, FD), 0);
	EXPECT_EQ(hex(Bytes(scan->read_buf, scan->read_buf + scan->read_count)), "80 01 02");
	EXPECT_EQ(scan->recv_credit, 0);
	EXPECT_EQ(scan->send_credit, 2);
}

TEST_F(Mlc, PeripheralCommandsAnswered)
{
	// The counter outlives a single test, so the checks below are relative to its value here.
	int before = mlc_credit_request_count;
	scan->send_credit = 1;
	script.feed(command(0x03, {3, 3, 0x01, 0x00}, 5, 6));
	script.feed(command(0x04, {2, 2, 0x00, 0x04}, 7, 8));
	script.feed(command(0x03, {77, 77, 0x00, 0x01}, 0, 0));
	script.feed(command(0x06, {0x21}, 0, 0));
	// The exit reply comes last, so the four commands ahead of it are answered inside MLCExit's
	// wait. writes[0] is therefore the exit command and writes[1] to writes[4] are the answers.
	script.feed(good(0x08));
	ASSERT_EQ(MLCExit(ch, FD), 0);
	// The credit is a big-endian 0x0100, so 1 + 256 = 257.
	EXPECT_EQ(scan->send_credit, 257);
	ASSERT_EQ(script.writes.size(), 5u);
	// Replies keep the received credit and status bytes.
	EXPECT_EQ(hex(script.writes[1]), hex({0, 0, 0, 8, 5, 6, 0x83, 0}));
	// A credit request from the peripheral succeeds but grants 0 credits. The unknown socket 77
	// and the unknown command 6 below get result 1 instead.
	EXPECT_EQ(hex(script.writes[2]), hex({0, 0, 0, 10, 7, 8, 0x84, 0, 0, 0}));
	EXPECT_EQ(hex(script.writes[3]), hex({0, 0, 0, 8, 0, 0, 0x83, 1}));
	EXPECT_EQ(hex(script.writes[4]), hex({0, 0, 0, 8, 0, 0, 0x86, 1}));
	EXPECT_TRUE(log.has("invalid MLCCredit sockid=77\n", LOG_ERR));
	EXPECT_TRUE(log.has("unexpected command: cmd=6, result=21\n"));
	EXPECT_EQ(mlc_credit_request_count, before + 1);
	// The message stops after the first five requests, so whether it appears depends on how many
	// came before this test.
	EXPECT_EQ(log.has("unexpected MLCCreditRequest: cmd=4, hid=2, pid=2, credit=4\n"), before < 5);
}

// The two results of 1 mean different things: from MlcCloseChannel it is failure, even though a
// good reply is queued behind the error, while from MlcReverseData it is the one byte 'z' read
// after the error was logged.
TEST_F(Mlc, ErrorCommandFailsReplyWaitNotDataRead)
{
	script.feed(command(0x7f, {0x0c}, 0));
	script.feed(good(0x02));
	EXPECT_EQ(MlcCloseChannel(ch, FD), 1);
	EXPECT_TRUE(log.has("unexpected MLCError: cmd=7f, result=c\n"));

	// The same message is expected again below, and the earlier one would satisfy that check.
	log.clear();
	script_reset();
	ch = script_channel(2);
	script.feed(command(0x7f, {0x0c}, 0));
	script.feed(packet(2, 2, {'z'}));
	unsigned char buf[PACKET_MAX_BYTES];
	EXPECT_EQ(MlcReverseData(ch, FD, buf, sizeof(buf), 1000000), 1);
	EXPECT_TRUE(log.has("unexpected MLCError: cmd=7f, result=c\n"));
}

TEST_F(Mlc, ReverseDataInterleavedAndFailures)
{
	// The scan packet arrives first and is stored on its own channel, using its one receive
	// credit, while the read for ch goes on to the split packet and returns its 2 bytes.
	scan->recv_credit = 1;
	script.feed(packet(3, 3, {'s'}, 1));
	script.feed_split(packet(2, 2, {'p', 'q'}, 2));
	unsigned char buf[PACKET_MAX_BYTES];
	EXPECT_EQ(MlcReverseData(ch, FD, buf, sizeof(buf), 1000000), 2);
	EXPECT_EQ(buf[1], 'q');
	EXPECT_EQ(ch->send_credit, 2);
	EXPECT_EQ(scan->read_count, 1);
	EXPECT_EQ(scan->send_credit, 1);

	// Socket ids 7 and 9 do not form a matching pair, so the read gives up with 0 bytes. The
	// length 7 is the header plus one payload byte.
	script.feed(packet(7, 9, {0x11}, 4, 5));
	memset(buf, 0, sizeof(buf));
	EXPECT_EQ(MlcReverseData(ch, FD, buf, sizeof(buf), 1), 0);
	EXPECT_TRUE(log.has("invalid MlcReverseData state: exp hsid=2, act hsid=7, psid=9, length=7, credit=4, status=5, cmd=0\n"));

	EXPECT_EQ(MlcReverseData(ch, FD, buf, sizeof(buf), 45000000), 0);
	EXPECT_TRUE(log.has("unable to read MlcReverseData header: Connection timed out zq:/usb/Test?serial=1\n"));

	// A matching pair with no channel behind it is logged and passed over, and the same call
	// returns the 'r' that follows.
	script.feed(packet(99, 99, {1}));
	script.feed(packet(2, 2, {'r'}));
	EXPECT_EQ(MlcReverseData(ch, FD, buf, sizeof(buf), 1), 1);
	EXPECT_TRUE(log.has("invalid data packet sockid=99\n"));
}

TEST_F(Mlc, ReverseCmdMessages)
{
	// With nothing scripted, a read reports a timeout.
	EXPECT_EQ(MlcReverseCmd(ch, FD), 1);
	EXPECT_TRUE(log.has("unable to read MlcReverseCmd header: Connection timed out\n"));
	script.feed({0, 0, 0x40, 0x01, 0, 0});
	EXPECT_EQ(MlcReverseCmd(ch, FD), 1);
	EXPECT_TRUE(log.has("invalid MlcReverseCmd packet size: size=16385\n"));
	// Length 9 promises 3 bytes after the header, and none are queued.
	script.feed({0, 0, 0, 9, 0, 0});
	EXPECT_EQ(MlcReverseCmd(ch, FD), 1);
	EXPECT_TRUE(log.has("unable to read MlcReverseCmd data: Connection timed out\n"));
	script.feed(command(0x03, {2, 2, 0, 3}, 0));
	EXPECT_EQ(MlcReverseCmd(ch, FD), 0);
	EXPECT_EQ(ch->send_credit, 3);
}

// As in 1284.4: a packet above the largest one accepted fails the wait
// it is met in, and its payload is read off the link.
TEST_F(Mlc, PacketsAboveTheLargestAreReadOffWhereRefused)
{
	// The size is 6 + 7 + 16384 = 16397. The payload opens with a well-formed packet for socket 2,
	// so if only the header were consumed, the next data read would return 'X' instead of "ok".
	const Bytes oversized = packet(3, 3, cat({packet(2, 2, {'X'}), Bytes(PACKET_MAX_BYTES, 0)}));
	// The calls capture this rather than a channel, so they use the ch that the loop has just
	// fetched.
	struct Case {
		const char *what;
		std::function<int()> call;
		std::string message;
	} cases[] = {
		{"credit wait", [this] { return MlcReverseCmd(ch, FD); },
		 "invalid MlcReverseCmd packet size: size=16397\n"},
		{"reply wait", [this] { return MLCExit(ch, FD); },
		 "invalid MlcReverseReply packet size: size=16397, buf=16384\n"},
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
		EXPECT_EQ(MlcReverseData(ch, FD, buf, sizeof(buf), 1), 2);
		EXPECT_EQ(std::string((char *)buf, 2), "ok");
		EXPECT_EQ(script.pending(), 0u);
	}
}

TEST_F(Mlc, ForwardDataAndInitMessages)
{
	Bytes data(20, 0x5a);
	// Header and payload go out as two separate writes, 6 bytes and then 20.
	ASSERT_EQ(MlcForwardData(ch, FD, data.data(), 20, 1000000), 0);
	Bytes whole = packet(2, 2, data);
	Bytes header(whole.begin(), whole.begin() + 6);
	EXPECT_EQ(hex(script.writes.at(0)), hex(header));
	EXPECT_EQ(script.writes.at(1), data);
	script.write_results = {-EIO};
	EXPECT_EQ(MlcForwardData(ch, FD, data.data(), 20, 1), 1);
	EXPECT_TRUE(log.has("unable to write MlcForwardData header: Input/output error\n"));
	// The header is written whole, but the payload stops after 7 of its 20 bytes.
	script.write_results = {6, 7};
	EXPECT_EQ(MlcForwardData(ch, FD, data.data(), 20, 1), 1);
	EXPECT_TRUE(log.has("unable to write MlcForwardData: Input/output error\n"));

	// A new link for Init: the cut packet broke the last one.
	packet_link_reset(&dtab->device[1]);
	script.write_results = {-EIO};
	EXPECT_EQ(MLCInit(ch, FD), 1);
	EXPECT_TRUE(log.has("unable to write MLCInit: Input/output error\n"));

	// The first failure leads to one retry of the command, and the second ends Init with result 1.
	script.fail(-ETIMEDOUT);
	script.fail(-ETIMEDOUT);
	EXPECT_EQ(MLCInit(ch, FD), 1);
	EXPECT_TRUE(log.has("invalid MLCInitReply retrying command...\n"));
	EXPECT_TRUE(log.has("invalid MLCInitReply: cmd=0, result=3\n, revision=0\n"));
}

TEST(DrainReadBuffer, HandsOutWaitingBytesInOrder)
{
	script_reset();
	zqmux_channel *c = script_channel(2);
	// Each byte holds its own position, so the values drained show where they were read from.
	for (int i = 0; i < 100; i++)
		c->read_buf[i] = (unsigned char)i;
	c->read_count = 100;
	unsigned char out[100];
	EXPECT_EQ(drain_read_buffer(c, out, 30), 30);
	EXPECT_EQ(out[29], 29);
	// A partial drain moves read_index forward, and the next call resumes at byte 30. It asks for
	// 100 but gets the 70 that remain, and emptying the buffer sets the index back to 0.
	EXPECT_EQ(c->read_index, 30);
	EXPECT_EQ(c->read_count, 70);
	EXPECT_EQ(drain_read_buffer(c, out, 100), 70);
	EXPECT_EQ(out[0], 30);
	EXPECT_EQ(out[69], 99);
	EXPECT_EQ(c->read_index, 0);
	EXPECT_EQ(c->read_count, 0);
	EXPECT_EQ(drain_read_buffer(c, out, 100), 0);

	// A negative size hands out nothing and leaves the 5 waiting bytes for the next call.
	c->read_count = 5;
	EXPECT_EQ(drain_read_buffer(c, out, -3), 0);
	EXPECT_EQ(c->read_count, 5);
	EXPECT_EQ(drain_read_buffer(c, out, 5), 5);
}

} // namespace
