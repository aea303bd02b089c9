// What the peripheral sees around the link: ECP channel requests, the
// bridge chip, the quillon set-up, the null bytes, and framing faults.
#include <cstring>

#include "host_bytes.h"

namespace fakeusb::testing {
namespace {

// The channel number travels in the value field, and the one byte asked for comes back holding the
// same number.
constexpr control_setup ecp(uint16_t ch) { return {0xC1, 0, ch, 0, 1}; }
constexpr control_setup bridge_status{0xC0, 3, 0, 0, 9};
// A write without a data stage: the 16-bit argument is carried in the value field and the length
// is 0.
constexpr control_setup bridge_write(uint16_t v) { return {0x40, 4, v, 0, 0}; }
constexpr control_setup quillon{0x23, 2, 0, 0, 0};

// Expects the peripheral to claim the request and returns its result: a byte count, or a negative
// number for a stall. A return of 12345 means that control() never set the result.
int ctl(peripheral &p, control_setup s, uint8_t *data = nullptr)
{
	// Takes the answer when the caller doesn't want it. The longest read made through this helper
	// is nine bytes, so 16 are enough.
	uint8_t scratch[16] = {};
	int result = 12345;
	EXPECT_TRUE(p.control(s, data ? data : scratch, &result));
	return result;
}

// A false return hands the request back to the caller: the result keeps its preset 12345 and no
// event is recorded.
TEST(PeripheralLink, RequestsThatAreNotTheLinksAreLeftAlone)
{
	peripheral p;
	uint8_t buf[16];
	int result = 12345;
	EXPECT_FALSE(p.control({0xA1, 0, 0, 0, 1024}, buf, &result)); // device ID
	EXPECT_FALSE(p.control({0xA1, 1, 0, 0, 1}, buf, &result));    // port status
	EXPECT_FALSE(p.control({0x80, 6, 0x0302, 0x0409, 255}, buf, &result));
	EXPECT_EQ(result, 12345);
	EXPECT_TRUE(p.record().events.empty());
}

TEST(PeripheralLink, EcpChannelsGateTheLinkAndTheNullByte)
{
	peripheral_config c;
	c.protocol = link_protocol::mlc;
	// Starts with the gate closed, so bytes written before channel 77 is chosen are kept as raw
	// input and get no answer.
	c.gate_open_at_start = false;
	peripheral p(c);
	// Before the link channel is chosen the bytes are not packets.
	write(p, mlc::init);
	EXPECT_EQ(p.readable(), 0u);
	// Preset to a value other than the channel number, so that the check on b[0] proves the byte
	// was written.
	uint8_t b[1] = {0xee};
	EXPECT_EQ(ctl(p, ecp(77), b), 1);
	EXPECT_EQ(b[0], 77);
	EXPECT_EQ(hex(roundtrip(p, mlc::init)), hex(mlc::init_reply));
	EXPECT_EQ(hex(roundtrip(p, mlc::exit)), hex(mlc::exit_reply));
	// The MLC teardown on the printer interface.
	ctl(p, ecp(78));
	// Channel 78 has closed the gate, so this byte ends up in raw_in. With the gate open it would
	// count as the first byte of a packet header and shift everything after it.
	write(p, {0x00});
	ctl(p, ecp(0));
	auto r = p.record();
	EXPECT_EQ(hex(r.raw_in), hex(cat({mlc::init, {0x00}})));
	EXPECT_EQ(r.ecp_channel, 0);
	EXPECT_FALSE(r.gate_open);
	// Flattens three kinds of event into one list of strings, so a single comparison checks their
	// order relative to each other. Other kinds are skipped.
	std::vector<std::string> seen;
	for (auto &e : r.events) {
		if (e.kind == event_kind::control)
			seen.push_back("ecp " + std::to_string(e.setup.value));
		else if (e.kind == event_kind::command)
			seen.push_back("cmd " + std::to_string(e.code));
		else if (e.kind == event_kind::raw)
			seen.push_back("raw " + hex(e.bytes));
	}
	// The same Init bytes appear twice with different meaning: as raw input while the gate was
	// closed, then as command 0 once channel 77 had opened it.
	EXPECT_EQ(seen, (std::vector<std::string>{"raw " + hex(mlc::init), "ecp 77", "cmd 0",
						  "cmd 8", "ecp 78", "raw 00", "ecp 0"}));
	EXPECT_EQ(errors_of(p), "");
}

TEST(PeripheralLink, EcpRefusalAnswersNoByte)
{
	peripheral_config c;
	c.ecp_refuse = true;
	peripheral p(c);
	// A refusal is a transfer of 0 bytes and not a stall. The requested channel is recorded all
	// the same.
	EXPECT_EQ(ctl(p, ecp(77)), 0);
	EXPECT_EQ(p.record().ecp_channel, 77);
}

TEST(PeripheralLink, GateClosingInsideAPacketIsAnError)
{
	peripheral p;
	// Three of the eight Init bytes, so the parser is left waiting inside a packet when the gate
	// closes.
	write(p, bytes(dot4::init.begin(), dot4::init.begin() + 3));
	ctl(p, ecp(78));
	EXPECT_EQ(errors_of(p), "link gate closed inside a packet (3 bytes)\n");
	ctl(p, ecp(77));
	// The three old bytes must have been dropped when the gate closed. Had they been kept, this
	// Init would be read three bytes out of step.
	EXPECT_EQ(hex(roundtrip(p, dot4::init)), hex(dot4::init_reply));
}

// The mode letter is byte 2 of the nine status bytes. The four writes turn 'S' into 'C' on the
// after_switch chip alone; the other two keep their letter. The link comes up in all three cases.
TEST(PeripheralLink, BridgeChipModes)
{
	struct cas {
		bridge_chip chip;
		uint8_t mode_before, mode_after;
	};
	const cas cases[] = {
		{bridge_chip::already_c, 'C', 'C'},
		{bridge_chip::after_switch, 'S', 'C'},
		{bridge_chip::never_c, 'S', 'S'},
	};
	for (auto &k : cases) {
		peripheral_config c;
		c.bridge = k.chip;
		peripheral p(c);
		uint8_t st[9];
		// Filled with 0xee so that the zeros expected below must have been written by the
		// peripheral.
		memset(st, 0xee, sizeof st);
		EXPECT_EQ(ctl(p, bridge_status, st), 9);
		EXPECT_EQ(hex(bytes(st, st + 9)), hex({0, 0, k.mode_before, 0, 0, 0, 0, 0, 0}));
		for (uint16_t v : {0x0758, 0x0a1d, 0x0759, 0x0817})
			EXPECT_EQ(ctl(p, bridge_write(v)), 0);
		ctl(p, bridge_status, st);
		EXPECT_EQ(st[2], k.mode_after) << int(k.chip);
		// Bring-up: 0x05ce, the null byte, 0x05cd; then the link.
		ctl(p, bridge_write(0x05ce));
		write(p, {0x00});
		ctl(p, bridge_write(0x05cd));
		EXPECT_EQ(hex(roundtrip(p, dot4::init)), hex(dot4::init_reply));
		EXPECT_EQ(hex(roundtrip(p, dot4::exit)), hex(dot4::exit_reply));
		// This write closes the gate again, which is why the null byte after it counts as raw
		// input and not as the start of a packet.
		ctl(p, bridge_write(0x080f));
		write(p, {0x00}); // after the chip is down: not a packet
		auto r = p.record();
		// One null byte from between 0x05ce and 0x05cd and one from after 0x080f. The Init and
		// Exit in between went to the parser.
		EXPECT_EQ(hex(r.raw_in), "00 00");
		// Two status reads, the four mode writes, and 0x05ce, 0x05cd and 0x080f: 2 + 4 + 3 = 9.
		EXPECT_EQ(r.of(event_kind::control).size(), 9u);
		EXPECT_EQ(errors_of(p), "");
	}
}

TEST(PeripheralLink, BridgeModeNeedsTheFourWritesInOrder)
{
	peripheral_config c;
	c.bridge = bridge_chip::after_switch;
	peripheral p(c);
	uint8_t st[9];
	// The right four values with the middle two swapped, which must leave the mode at 'S'.
	for (uint16_t v : {0x0758, 0x0759, 0x0a1d, 0x0817})
		ctl(p, bridge_write(v));
	ctl(p, bridge_status, st);
	EXPECT_EQ(st[2], 'S');
	// A repeated first value doesn't spoil the sequence: it starts again at the second 0x0758 and
	// completes from there. What the failed attempt above left behind doesn't matter either.
	for (uint16_t v : {0x0758, 0x0758, 0x0a1d, 0x0759, 0x0817})
		ctl(p, bridge_write(v));
	ctl(p, bridge_status, st);
	EXPECT_EQ(st[2], 'C');
}

TEST(PeripheralLink, NoBridgeChipStalls)
{
	peripheral p;
	uint8_t st[9];
	// Without a configured chip the request is still claimed, as ctl expects, but its result is
	// negative.
	EXPECT_LT(ctl(p, bridge_status, st), 0);
	EXPECT_LT(ctl(p, bridge_write(0x05ce)), 0);
}

TEST(PeripheralLink, QuillonSetUp)
{
	peripheral p;
	EXPECT_EQ(ctl(p, quillon), 0);
	EXPECT_EQ(p.record().of(event_kind::control).at(0)->setup.request_type, 0x23);
	// The failure is a setting of the peripheral, so a second one is needed to see it.
	peripheral_config c;
	c.quillon_fails = true;
	peripheral q(c);
	EXPECT_LT(ctl(q, quillon), 0);
}

// 0 and 5 are shorter than the six-byte header, and 16385 is one above the maximum. The parser
// can't tell where the next packet starts, so the valid Init that follows is neither counted nor
// answered.
TEST(PeripheralLink, LengthsThatCannotBeSteppedOverStopTheParser)
{
	struct cas {
		bytes header;
		const char *error;
	};
	const cas cases[] = {
		{{0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, "host packet length 0\n"},
		{{0x00, 0x00, 0x00, 0x05, 0x01, 0x00}, "host packet length 5\n"},
		{{0x02, 0x02, 0x40, 0x01, 0x00, 0x00}, "host packet length 16385\n"},
	};
	for (auto &k : cases) {
		peripheral p;
		write(p, k.header);
		write(p, dot4::init);
		EXPECT_EQ(errors_of(p), k.error);
		EXPECT_EQ(p.readable(), 0u);
		EXPECT_EQ(p.record().inits, 0);
	}
	// 16384 is the largest packet there is.
	peripheral_config c;
	c.services = {{.name = "print", .socket = 2, .credit = {.unsolicited = 0}}};
	peripheral p(c);
	roundtrip(p, dot4::init);
	roundtrip(p, dot4::open(2));
	// The maximum includes the header: 16384 - 6 = 16378 bytes of payload, which is also what
	// bytes_in counts.
	write(p, data(2, bytes(16384 - 6, 0x5a)));
	EXPECT_EQ(errors_of(p), "");
	EXPECT_EQ(p.record().channels.at(2).bytes_in, 16378u);
}

TEST(PeripheralLink, CommandsArriveInAnySplit)
{
	// Pieces of 1, 2 and 5 bytes cut through the six-byte headers, while 7 and 13 also join the
	// end of one packet to the start of the next.
	for (size_t split : {1, 2, 5, 7, 13}) {
		peripheral p;
		bytes host = cat({dot4::init, dot4::get_socket("print"), dot4::open(2), dot4::close(2),
				  dot4::exit});
		// All five commands are written before anything is read, so the replies must queue up
		// complete and in the order of the commands.
		write(p, host, split);
		EXPECT_EQ(hex(drain(p)),
			  hex(cat({dot4::init_reply, dot4::get_socket_reply(0, 2, "print"),
				   dot4::open_reply(2, 0x4000, 0x4000, 1), dot4::close_reply(2),
				   dot4::exit_reply})))
			<< split;
		EXPECT_EQ(errors_of(p), "");
	}
}

} // namespace
} // namespace fakeusb::testing
