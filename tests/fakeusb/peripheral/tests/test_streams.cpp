// The bulk IN stream: pieces, delays, waiting, two threads; and the faults
// injected around replies.
#include <thread>

#include "host_bytes.h"

namespace fakeusb::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

TEST(PeripheralStream, ReadsTakeAsManyBytesAsAsked)
{
	peripheral p;
	write(p, cat({dot4::init, dot4::get_socket("print")}));
	bytes want = cat({dot4::init_reply, dot4::get_socket_reply(0, 2, "print")});
	EXPECT_EQ(p.readable(), want.size());
	bytes got;
	uint8_t buf[3];
	// The loop ends at the first read that returns 0. The 9 and 14 byte replies make 23 bytes, so
	// eight reads empty the queue, the last one returning 2.
	while (size_t n = p.host_reads(buf, sizeof buf)) {
		EXPECT_LE(n, 3u);
		got.insert(got.end(), buf, buf + n);
	}
	EXPECT_EQ(hex(got), hex(want));
	EXPECT_EQ(p.host_reads(buf, sizeof buf), 0u);
}

// A chunk of 0 sets no limit, so one read takes the 23 bytes. With per_packet a read also stops
// where a reply ends: chunk 4 gives 4+4+1 for the first reply and 4+4+4+2 for the second, where
// without it the fifth read is still a full 4.
TEST(PeripheralStream, ReadChunkAndPacketBoundaries)
{
	struct cas {
		size_t chunk;
		bool per_packet;
		std::vector<size_t> sizes; // of successive reads of up to 64 bytes
	};
	// Replies of 9 and 14 bytes.
	const cas cases[] = {
		{0, false, {23}},
		{0, true, {9, 14}},
		{4, false, {4, 4, 4, 4, 4, 3}},
		{4, true, {4, 4, 1, 4, 4, 4, 2}},
		{1, false, std::vector<size_t>(23, 1)},
	};
	for (auto &k : cases) {
		peripheral_config c;
		c.read_chunk = k.chunk;
		c.packet_per_read = k.per_packet;
		peripheral p(c);
		write(p, cat({dot4::init, dot4::get_socket("print")}));
		std::vector<size_t> sizes;
		uint8_t buf[64];
		while (size_t n = p.host_reads(buf, sizeof buf))
			sizes.push_back(n);
		EXPECT_EQ(sizes, k.sizes) << k.chunk << " " << k.per_packet;
	}
}

// In split mode the six header bytes travel apart from the body, so 9 becomes 6+3 and 14 becomes
// 6+8. back_to_back joins both replies into one transfer of 23.
TEST(PeripheralStream, UsbTransfersAsFirmwareCutsThem)
{
	struct cas {
		transfer_mode mode;
		bool zlp;
		std::vector<size_t> sizes; // of successive transfers
	};
	// Replies of 9 and 14 bytes.
	const cas cases[] = {
		{transfer_mode::per_packet, true, {9, 14}},
		{transfer_mode::split, true, {6, 3, 6, 8}},
		{transfer_mode::back_to_back, false, {23}},
	};
	for (auto &k : cases) {
		peripheral_config c;
		c.transfers = k.mode;
		c.zlp = k.zlp;
		peripheral p(c);
		write(p, cat({dot4::init, dot4::get_socket("print")}));
		std::vector<size_t> sizes;
		bytes all, t;
		// Starts as the opposite of what is expected, so the check in the loop fails if
		// host_transfer leaves the flag unwritten.
		bool zlp = !k.zlp;
		while (p.host_transfer(&t, &zlp)) {
			sizes.push_back(t.size());
			all.insert(all.end(), t.begin(), t.end());
			EXPECT_EQ(zlp, k.zlp);
		}
		EXPECT_EQ(sizes, k.sizes) << int(k.mode);
		EXPECT_EQ(hex(all), hex(cat({dot4::init_reply, dot4::get_socket_reply(0, 2, "print")})));
		// The call that ended the loop must also have emptied t, not left the last transfer's
		// bytes in it.
		EXPECT_TRUE(t.empty());
	}
}

// The exit reply carries no delay of its own, yet it must not overtake the late one: output keeps
// its order, so both stay unreadable until the first is due.
TEST(PeripheralStream, DelayedOutputBecomesReadableInTime)
{
	peripheral p;
	roundtrip(p, dot4::init);
	p.add_reply_fault({.command = 0x09, .delay_ms = 300});
	write(p, dot4::get_socket("print"));
	write(p, dot4::exit); // queued behind the late reply
	EXPECT_EQ(p.readable(), 0u);
	uint8_t buf[64];
	EXPECT_EQ(p.host_reads(buf, sizeof buf), 0u);
	// A deadline of now makes this a poll, which has to return before the 300 ms are over.
	EXPECT_FALSE(p.wait_readable(steady_clock::now()));
	EXPECT_TRUE(p.wait_readable(steady_clock::now() + 10s));
	EXPECT_EQ(hex(drain(p)), hex(cat({dot4::get_socket_reply(0, 2, "print"), dot4::exit_reply})));
}

TEST(PeripheralStream, LateCreditByTime)
{
	peripheral_config c;
	c.services = {{.name = "print", .socket = 2, .credit = {.unsolicited_delay_ms = 300}}};
	peripheral p(c);
	roundtrip(p, dot4::init);
	roundtrip(p, dot4::open(2));
	write(p, data(2, {0x01}));
	EXPECT_EQ(p.readable(), 0u);
	EXPECT_TRUE(p.wait_readable(steady_clock::now() + 10s));
	// A Credit command of 11 bytes (0x000b), command 0x03, naming socket 2 twice and granting one
	// credit, for the one packet just written.
	EXPECT_EQ(hex(drain(p)), "00 00 00 0b 01 00 03 02 02 00 01");
}

TEST(PeripheralStream, WaitEndsAtTheDeadline)
{
	peripheral p;
	auto t0 = steady_clock::now();
	EXPECT_FALSE(p.wait_readable(t0 + 20ms));
	EXPECT_GE(steady_clock::now(), t0 + 20ms);
	// The deadline has already passed here, so this checks the condition without a real wait.
	EXPECT_FALSE(p.wait_for([](const peripheral_record &r) { return r.inits > 0; }, t0 + 20ms));
}

// The source needs (300000 + 996) / 997 = 301 packets: 300 full ones and a last one of 900 bytes.
// The main thread writes while the reader empties bulk IN, and got belongs to the reader until
// join.
TEST(PeripheralStream, HostWritesOnOneThreadAndReadsOnAnother)
{
	peripheral_config c;
	c.services = {{.name = "print", .socket = 2, .store_data = true},
		      {.name = "zq-scan", .socket = 4, .kind = service_kind::source,
		       .source_bytes = 300000, .source_payload = 997}};
	peripheral p(c);
	roundtrip(p, dot4::init);
	roundtrip(p, dot4::open(2));
	roundtrip(p, dot4::open(4));
	const size_t packets_out = 500;
	bytes got; // everything the reader saw
	std::thread reader([&] {
		uint8_t buf[700];
		// Bounds a hang: if packets go missing the reader gives up and the comparisons below fail.
		auto deadline = steady_clock::now() + 60s;
		// Credit replies (10 bytes), Credit commands (11) and data.
		while (steady_clock::now() < deadline) {
			// Waits in short slices so that the finish condition is looked at again whenever the
			// stream falls quiet.
			if (!p.wait_readable(steady_clock::now() + 50ms)) {
				// at() needs both channels in the record, which holds because they were opened
				// before this thread started.
				bool done = p.wait_for(
					[&](const peripheral_record &r) {
						return r.channels.at(2).packets_in == packets_out &&
						       r.channels.at(4).packets_out == (300000 + 996) / 997;
					},
					steady_clock::now());
				// The counters do not show what is still queued for reading, so the queue must be
				// empty too.
				if (done && !p.readable())
					break;
				continue;
			}
			size_t n = p.host_reads(buf, sizeof buf);
			got.insert(got.end(), buf, buf + n);
		}
	});
	bytes job;
	for (size_t i = 0; i < packets_out; i++) {
		bytes payload = pattern(9, job.size(), 100 + i);
		job.insert(job.end(), payload.begin(), payload.end());
		write(p, data(2, payload), 37);
		// One credit lets one source packet out, so the grants are spread among the print packets
		// and both directions stay busy.
		if (i < (300000 + 996) / 997)
			write(p, dot4::credit(4, 1));
	}
	for (size_t i = packets_out; i < (300000 + 996) / 997; i++)
		write(p, dot4::credit(4, 1));
	reader.join();
	auto r = p.record();
	EXPECT_TRUE(r.channels.at(2).data_in == job);
	// Pick the scan data out of what was read.
	bytes scan;
	size_t pos = 0;
	while (got.size() - pos >= 6) {
		// The big-endian length counts the header: a 997 byte payload gives 1003, or 0x03eb. A
		// length under 6 could stall this walk and one past the end would overrun got, hence the
		// two asserts.
		size_t len = got[pos + 2] << 8 | got[pos + 3];
		ASSERT_GE(len, 6u);
		ASSERT_LE(len, got.size() - pos);
		if (got[pos] == 4)
			scan.insert(scan.end(), got.begin() + pos + 6, got.begin() + pos + len);
		pos += len;
	}
	// A trailing piece shorter than a header would leave pos short of the end.
	EXPECT_EQ(pos, got.size());
	EXPECT_TRUE(scan == pattern(4, 0, 300000));
	EXPECT_EQ(errors_of(p), "");
}

// Faults around replies, as the host's packet layer sees them.
TEST(PeripheralFaults, AroundTheReply)
{
	const bytes close_reply = dot4::close_reply(2);
	const bytes err = error_packet(link_protocol::dot4, 2, 2, 0x05);
	const bytes creq = credit_request_packet(link_protocol::dot4, 2, 5);
	struct cas {
		const char *what;
		reply_fault fault;
		bytes want;
	};
	// A length_field fault changes only bytes 2 and 3, and ten bytes still go out. A cut to 8 also
	// puts 8 in the length, so that packet is consistent but lacks its socket bytes. The last
	// fault names command 0x03, so the close reply passes untouched.
	const cas cases[] = {
		{"stray byte", {.before = {0x00}}, cat({{0x00}, close_reply})},
		{"error first", {.before = err}, cat({err, close_reply})},
		{"error instead", {.before = err, .reply = false}, err},
		{"credit request first", {.before = creq}, cat({creq, close_reply})},
		{"unanswered", {.reply = false}, {}},
		{"result", {.result = 0x03}, {0x00, 0x00, 0x00, 0x0a, 0x01, 0x00, 0x82, 0x03, 0x02, 0x02}},
		{"length 0", {.length_field = 0}, {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x82, 0x00, 0x02, 0x02}},
		{"cut short", {.cut = 8}, {0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x82, 0x00}},
		{"other command", {.command = 0x03, .before = {0x00}}, close_reply},
	};
	for (auto &k : cases) {
		peripheral p;
		roundtrip(p, dot4::init);
		roundtrip(p, dot4::open(2));
		// Added after the set-up exchanges, so that the close reply is the first one it can meet.
		p.add_reply_fault(k.fault);
		EXPECT_EQ(hex(roundtrip(p, dot4::close(2))), hex(k.want)) << k.what;
	}
}

TEST(PeripheralFaults, TimesCountsReplies)
{
	peripheral p;
	roundtrip(p, dot4::init);
	// Two replies use the fault up, so the third comes without the stray 0xaa.
	p.add_reply_fault({.command = 0x09, .times = 2, .before = {0xaa}});
	for (int i = 0; i < 3; i++) {
		bytes want = dot4::get_socket_reply(0, 2, "print");
		if (i < 2)
			want.insert(want.begin(), 0xaa);
		EXPECT_EQ(hex(roundtrip(p, dot4::get_socket("print"))), hex(want)) << i;
	}
}

TEST(PeripheralFaults, PacketBuilders)
{
	using lp = link_protocol;
	EXPECT_EQ(hex(error_packet(lp::dot4, 2, 3, 0x05)), "00 00 00 0a 01 00 7f 02 03 05");
	// The MLC form has no socket bytes, so its length is 8 where the 1284.4 form has 10.
	EXPECT_EQ(hex(error_packet(lp::mlc, 2, 3, 0x05)), "00 00 00 08 00 00 7f 05");
	EXPECT_EQ(hex(credit_packet(lp::dot4, 50, 0x0102)), "00 00 00 0b 01 00 03 32 32 01 02");
	EXPECT_EQ(hex(credit_request_packet(lp::mlc, 4, 1)), "00 00 00 0b 00 00 04 04 04 00 01");
	EXPECT_EQ(hex(data_packet(45, bytes{0x80, 0x01}, 2)), "2d 2d 00 08 02 00 80 01");
	// The last argument overrides the length field: 16385 is 0x4001, one more than
	// MAX_PACKET_BYTES, while only nine bytes are built.
	EXPECT_EQ(hex(make_packet(4, 4, bytes(3, 0x41), 0, 0, 16385)), "04 04 40 01 00 00 41 41 41");
}

TEST(PeripheralFaults, RawInjectionGoesOutAsItIs)
{
	peripheral p;
	roundtrip(p, dot4::init);
	bytes unknown_socket = data_packet(50, bytes{0x01});
	p.send_raw(unknown_socket);
	p.send_raw({0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 0x55}); // a command the host does not know
	EXPECT_EQ(hex(drain(p)), hex(cat({unknown_socket, {0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 0x55}})));
	// The host's answer to the unknown command is recorded.
	write(p, {0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0xd5, 0x01});
	auto r = p.record();
	ASSERT_EQ(r.of(event_kind::host_reply).size(), 1u);
	// 0xd5 is the unknown command 0x55 with the reply bit 0x80 set.
	EXPECT_EQ(hex(r.of(event_kind::host_reply)[0]->bytes), "00 00 00 08 01 00 d5 01");
	EXPECT_EQ(errors_of(p), "");
}

TEST(PeripheralFaults, TestMistakesAreRecorded)
{
	peripheral_config c;
	// Socket 0 carries the commands, so no service may have it. On socket 3 the first service
	// stays and the second is refused.
	c.services = {{.name = "a", .socket = 0}, {.name = "b", .socket = 3}, {.name = "c", .socket = 3}};
	peripheral p(c);
	p.queue_reverse(9, {0x01});
	EXPECT_EQ(errors_of(p), "service a: socket 0 is taken or not allowed\n"
				"service c: socket 3 is taken or not allowed\n"
				"queue_reverse: no service on socket 9\n");
}

} // namespace
} // namespace fakeusb::testing
