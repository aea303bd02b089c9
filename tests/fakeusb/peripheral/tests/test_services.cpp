// The peripheral's services: print sink, scan source, PML responder, and
// the credit it hands out.
#include "host_bytes.h"

namespace fakeusb::testing {
namespace {

/* Splits what the peripheral sent into packets (whole ones only). */
struct packet_view {
	// Bytes 0, 1 and 4 of the header. The length is used up in the splitting, and byte 5 is not
	// kept.
	uint8_t s0, s1, credit;
	bytes body; // from byte 6 on
};

// Walks from packet to packet by the length field. It stops at the first incomplete or impossible
// one, and the check at the end then fails the calling test.
std::vector<packet_view> packets(const bytes &b)
{
	std::vector<packet_view> v;
	size_t pos = 0;
	// pos never passes b.size(), because a packet is accepted only if it fits into the rest, so
	// this unsigned subtraction can't wrap around.
	while (b.size() - pos >= 6) {
		size_t len = b[pos + 2] << 8 | b[pos + 3];
		// A length below 6 would make the body's range run backwards, and a 0 would never move pos
		// forward. A length beyond the remaining bytes would read past the end of b.
		if (len < 6 || b.size() - pos < len)
			break;
		v.push_back({b[pos], b[pos + 1], b[pos + 4],
			     bytes(b.begin() + pos + 6, b.begin() + pos + len)});
		pos += len;
	}
	EXPECT_EQ(pos, b.size()) << "trailing bytes";
	return v;
}

/* A small deterministic generator for job data and write splits. */
struct lcg {
	uint64_t x;
	uint32_t next()
	{
		// Unsigned 64-bit arithmetic wraps, which gives the generator its modulus of 2^64. The
		// same seed therefore produces the same job and the same splits on every run.
		x = x * 6364136223846793005ull + 1442695040888963407ull;
		// Takes the upper 31 bits, since the low bits of such a generator repeat after short
		// periods.
		return uint32_t(x >> 33);
	}
};

TEST(PeripheralServices, PrintSinkKeepsAMultiMegabyteJobByteForByte)
{
	// Runs with and without the data being stored. The byte count and the hash must come out right
	// in both, as they are what remains to check when the data is dropped.
	for (bool store : {true, false}) {
		peripheral_config c;
		c.services = {{.name = "print", .socket = 2, .store_data = store}};
		peripheral p(c);
		roundtrip(p, dot4::init);
		roundtrip(p, dot4::open(2));
		lcg g{store ? 1u : 2u};
		// An odd number of bytes over 5 MiB, so the job doesn't end on a round boundary.
		bytes job(5 * 1024 * 1024 + 123);
		for (auto &b : job)
			b = uint8_t(g.next());
		size_t sent = 0, credit_commands = 0;
		while (sent < job.size()) {
			// Payloads of 1 to 16378 bytes, so with the header no packet exceeds the 16384
			// granted. The min keeps the last one within the job.
			size_t n = std::min<size_t>(job.size() - sent, 1 + g.next() % (16384 - 6));
			bytes pkt = data(2, bytes(job.begin() + sent, job.begin() + sent + n));
			// Packets go over in pieces of 1 to 5000 bytes, so the sink has to put them together
			// from uneven writes.
			write(p, pkt, 1 + g.next() % 5000);
			sent += n;
			// Each packet spends the one credit; the peripheral sends the next.
			for (auto &pv : packets(drain(p)))
				credit_commands += pv.body == bytes{0x03, 0x02, 0x02, 0x00, 0x01};
		}
		auto r = p.record();
		const channel_record &ch = r.channels.at(2);
		EXPECT_EQ(ch.bytes_in, job.size());
		EXPECT_EQ(ch.hash_in, fnv1a(job.data(), job.size()));
		// Compared with == inside EXPECT_TRUE so that a failure doesn't print megabytes of data.
		if (store)
			EXPECT_TRUE(ch.data_in == job);
		else
			EXPECT_TRUE(ch.data_in.empty());
		// One Credit command for each packet, no more and no fewer. If one were missing, the next
		// packet would also have been recorded as sent without credit.
		EXPECT_EQ(credit_commands, ch.packets_in);
		EXPECT_EQ(ch.credit_used, ch.packets_in);
		EXPECT_EQ(errors_of(p), "");
	}
}

TEST(PeripheralServices, ScanSourceSendsThePatternAsCreditComes)
{
	peripheral_config c;
	c.protocol = link_protocol::mlc;
	// source_payload caps a packet at 1000 bytes of data, well below the 16384 bytes that the
	// channel would allow.
	c.services = {{.name = "zq-scan", .socket = 4, .kind = service_kind::source,
		       .source_bytes = 1 << 20, .source_payload = 1000}};
	peripheral p(c);
	roundtrip(p, mlc::init);
	roundtrip(p, mlc::open(4));
	bytes got;
	size_t packets_seen = 0;
	while (got.size() < (1u << 20)) {
		auto pv = packets(roundtrip(p, mlc::credit(4, 1)));
		// Expects the Credit reply and one data packet. The assertion protects pv[1] below, and it
		// also ends the loop if the source falls silent, since got would then never reach its
		// size.
		ASSERT_EQ(pv.size(), 2u);
		EXPECT_EQ(pv[0].body, (bytes{0x83, 0x00}));
		EXPECT_EQ(pv[1].s0, 4);
		EXPECT_EQ(pv[1].s1, 4);
		got.insert(got.end(), pv[1].body.begin(), pv[1].body.end());
		packets_seen++;
	}
	EXPECT_TRUE(got == pattern(4, 0, 1 << 20));
	// Rounds up: 1048576 bytes make 1048 full packets and a last one of 576 bytes, 1049 in all.
	EXPECT_EQ(packets_seen, (size_t(1 << 20) + 999) / 1000);
	// Offered bytes used up: credit brings nothing more.
	EXPECT_EQ(hex(roundtrip(p, mlc::credit(4, 1))), hex(mlc::credit_reply));
	// The credit from the line above was left unspent, so new bytes go out as soon as they are
	// offered, without any further action by the host.
	p.feed_source(4, 3);
	EXPECT_EQ(hex(drain(p)), hex(data(4, pattern(4, 1 << 20, 3))));
}

TEST(PeripheralServices, PatternDependsOnSeedAndOffset)
{
	// A stretch of the pattern equals its single bytes at the same offsets, so a test can check
	// any part of a transfer without producing what came before.
	EXPECT_EQ(pattern(4, 1000, 5), (bytes{pattern_byte(4, 1000), pattern_byte(4, 1001),
					      pattern_byte(4, 1002), pattern_byte(4, 1003),
					      pattern_byte(4, 1004)}));
	EXPECT_NE(pattern(4, 0, 64), pattern(5, 0, 64));
	// Shifts of 256 and 65536 must change the data. With a pattern that repeated at those
	// distances, a lost or doubled block would go unnoticed.
	EXPECT_NE(pattern(4, 0, 64), pattern(4, 256, 64));
	EXPECT_NE(pattern(4, 0, 64), pattern(4, 65536, 64));
	// 64-bit FNV-1a of "a".
	bytes a{'a'};
	// A known value from outside the code, so the print test doesn't merely compare the hash
	// function with itself.
	EXPECT_EQ(fnv1a(a.data(), 1), 0xaf63dc4c8601ec8cull);
}

// A hundred credits at open and none unasked, so no Credit command of the peripheral's gets in
// between the replies the tests compare.
peripheral_config pml_config(bool extra = false)
{
	peripheral_config c;
	c.services = {{.name = "zq-message", .socket = 1, .kind = service_kind::pml,
		       .credit = {.initial = 100, .unsolicited = 0}}};
	c.pml_reply_extra = extra;
	return c;
}

/* An open message channel with enough credit both ways. */
struct pml_fixture {
	peripheral p;
	// Init, open and credit must come in this order. The 100 credits let the peripheral answer at
	// once; without them its replies would stay queued.
	explicit pml_fixture(peripheral_config c = pml_config()) : p(std::move(c))
	{
		roundtrip(p, dot4::init);
		roundtrip(p, dot4::open(1));
		roundtrip(p, dot4::credit(1, 100));
	}
	// Wraps the request in a data packet on socket 1, so the answer comes back with packet headers
	// too, and expected values need data(1, ...) around them.
	bytes ask(const bytes &request) { return roundtrip(p, data(1, request)); }
};

const bytes status_oid{0x02, 0x05, 0x01, 0x01, 0x01, 0x01};

// The request code 0x00, then the object identifier as an element with its own length byte, so an
// identifier can have at most 255 bytes.
bytes get_request(const bytes &oid) { return cat({{0x00, 0x00, uint8_t(oid.size())}, oid}); }

TEST(PeripheralServices, PmlGetReplies)
{
	// 300 bytes don't fit into an 8-bit length. 300 is 0x12c: the upper bits, 1, go into the low
	// bits of the type byte, making 0x10 into 0x11, and 0x2c stays in the length byte.
	bytes big(300);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = uint8_t(i);
	struct cas {
		const char *what;
		pml_object object;
		bool extra;
		bytes reply;
	};
	// A good reply is 0x80, the outcome, the identifier and then the value. The extra element puts
	// three bytes ahead of the identifier. In the last row the object stored has another
	// identifier than the one asked for, which gives outcome 0x83 and an empty value of type 0x1c.
	const cas cases[] = {
		{"string", {.oid = status_oid, .type = 0x10, .value = text("READY")}, false,
		 cat({{0x80, 0x00, 0x00, 0x06}, status_oid, {0x10, 0x05}, text("READY")})},
		{"integer", {.oid = status_oid, .type = 0x08, .value = {0x01, 0x02}}, false,
		 cat({{0x80, 0x00, 0x00, 0x06}, status_oid, {0x08, 0x02, 0x01, 0x02}})},
		{"extra element", {.oid = status_oid, .type = 0x08, .value = {0x07}}, true,
		 cat({{0x80, 0x00, 0x18, 0x00, 0x00, 0x00, 0x06}, status_oid, {0x08, 0x01, 0x07}})},
		{"300 bytes", {.oid = status_oid, .type = 0x10, .value = big}, false,
		 cat({{0x80, 0x00, 0x00, 0x06}, status_oid, {0x11, 0x2c}, big})},
		{"outcome of its own", {.oid = status_oid, .type = 0x10, .value = {}, .get_outcome = 0x83},
		 false, cat({{0x80, 0x83, 0x00, 0x06}, status_oid, {0x10, 0x00}})},
		{"unknown object", {.oid = {0x03, 0x03}}, false,
		 cat({{0x80, 0x83, 0x00, 0x06}, status_oid, {0x1c, 0x00}})},
	};
	for (auto &k : cases) {
		pml_fixture f(pml_config(k.extra));
		f.p.set_pml_object(k.object);
		EXPECT_EQ(hex(f.ask(get_request(status_oid))), hex(data(1, k.reply))) << k.what;
		auto r = f.p.record();
		// Stops the test when no request was recorded, because the next lines index the first one.
		ASSERT_EQ(r.pml.size(), 1u);
		EXPECT_EQ(r.pml[0].cmd, 0x00);
		EXPECT_EQ(r.pml[0].oid, status_oid);
		EXPECT_EQ(errors_of(f.p), "") << k.what;
	}
}

TEST(PeripheralServices, PmlSetReplies)
{
	const bytes oid{0x01, 0x02};
	bytes set = cat({{0x04, 0x00, 0x02}, oid, {0x08, 0x02, 0x01, 0x02}});
	// A set is answered with the outcome and identifier alone, not the value. Byte 1 is the
	// outcome, which the later blocks overwrite for the refusals they expect.
	bytes set_reply = cat({{0x84, 0x00, 0x00, 0x02}, oid});
	{
		pml_fixture f;
		f.p.set_pml_object({.oid = oid, .type = 0x10, .value = text("old")});
		EXPECT_EQ(hex(f.ask(set)), hex(data(1, set_reply)));
		pml_object now;
		ASSERT_TRUE(f.p.pml_value(oid, &now));
		// The object had type 0x10 before: a set replaces the type along with the value.
		EXPECT_EQ(now.type, 0x08);
		EXPECT_EQ(now.value, (bytes{0x01, 0x02}));
		auto r = f.p.record();
		ASSERT_EQ(r.pml.size(), 1u);
		EXPECT_EQ(r.pml[0].type, 0x08);
		EXPECT_EQ(r.pml[0].value, (bytes{0x01, 0x02}));
	}
	{
		pml_fixture f;
		// A read-only object answers 0x84 and keeps its old value.
		f.p.set_pml_object({.oid = oid, .value = text("old"), .writable = false});
		set_reply[1] = 0x84;
		EXPECT_EQ(hex(f.ask(set)), hex(data(1, set_reply)));
		pml_object now;
		ASSERT_TRUE(f.p.pml_value(oid, &now));
		EXPECT_EQ(now.value, text("old"));
	}
	{
		// No object is defined here. The set is refused with 0x83 and doesn't create one.
		pml_fixture f;
		set_reply[1] = 0x83;
		EXPECT_EQ(hex(f.ask(set)), hex(data(1, set_reply)));
		pml_object now;
		EXPECT_FALSE(f.p.pml_value(oid, &now));
	}
	{
		// A value with bits 8 and 9 of its length in the type byte.
		pml_fixture f;
		// 513 is 0x201, so the type byte 0x10 carries the upper 2 and becomes 0x12, with 0x01 as
		// the length byte. The stored type must be 0x10 again, without the length bits.
		f.p.set_pml_object({.oid = oid});
		bytes v(513, 0x41);
		EXPECT_EQ(hex(f.ask(cat({{0x04, 0x00, 0x02}, oid, {0x12, 0x01}, v}))),
			  hex(data(1, cat({{0x84, 0x00, 0x00, 0x02}, oid}))));
		pml_object now;
		ASSERT_TRUE(f.p.pml_value(oid, &now));
		EXPECT_EQ(now.type, 0x10);
		EXPECT_EQ(now.value.size(), 513u);
	}
}

TEST(PeripheralServices, PmlRequestsAcrossAndWithinPackets)
{
	pml_fixture f;
	f.p.set_pml_object({.oid = status_oid, .type = 0x08, .value = {0x05}});
	// Nine bytes: three of prefix and six of identifier. Cut after four, the first packet ends
	// inside the identifier.
	bytes req = get_request(status_oid);
	bytes reply = cat({{0x80, 0x00, 0x00, 0x06}, status_oid, {0x08, 0x01, 0x05}});
	// Split over two packets: one reply once the request is whole.
	EXPECT_EQ(hex(f.ask(bytes(req.begin(), req.begin() + 4))), "");
	EXPECT_EQ(hex(f.ask(bytes(req.begin() + 4, req.end()))), hex(data(1, reply)));
	// Two in one packet: two replies.
	EXPECT_EQ(hex(f.ask(cat({req, req}))), hex(cat({data(1, reply), data(1, reply)})));
	// A code that is neither get nor set.
	EXPECT_EQ(hex(f.ask({0x01, 0x00, 0x00})), hex(data(1, {0x81, 0x80})));
	// The odd code is answered with bit 7 set and outcome 0x80, and is recorded as an error.
	EXPECT_EQ(errors_of(f.p), "PML request code 0x01\n");
	// One request from the split pair and two from the shared packet. The unknown code is not
	// counted among them.
	EXPECT_EQ(f.p.record().pml.size(), 3u);
}

TEST(PeripheralServices, PmlReplyWaitsForCredit)
{
	// Doesn't use pml_fixture, because that would grant the credit whose absence is tested here.
	peripheral_config c = pml_config();
	peripheral p(c);
	p.set_pml_object({.oid = status_oid, .type = 0x08, .value = {0x05}});
	roundtrip(p, dot4::init);
	roundtrip(p, dot4::open(1));
	// The request is taken and its reply kept back, not dropped, as the peripheral has no credit
	// to send with.
	EXPECT_EQ(hex(roundtrip(p, data(1, get_request(status_oid)))), "");
	// The host's read grants one credit: the reply follows the Credit reply.
	EXPECT_EQ(hex(roundtrip(p, dot4::credit(1, 1))),
		  hex(cat({dot4::credit_reply(1),
			   data(1, cat({{0x80, 0x00, 0x00, 0x06}, status_oid, {0x08, 0x01, 0x05}}))})));
}

TEST(PeripheralServices, HeldDataGoesOutAheadOfTheNextReply)
{
	peripheral_config c;
	c.services = {{.name = "print", .socket = 2},
		      {.name = "zq-scan", .socket = 4, .kind = service_kind::source, .hold_reverse = true}};
	peripheral p(c);
	roundtrip(p, dot4::init);
	roundtrip(p, dot4::open(2));
	roundtrip(p, dot4::open(4));
	// The Credit reply itself goes out before the data it allows.
	EXPECT_EQ(hex(roundtrip(p, dot4::credit(4, 2))), hex(dot4::credit_reply(4)));
	// Two calls stay two packets and are not merged, so they need the two credits granted above.
	p.queue_reverse(4, {0x80, 0x01, 0x02}); // first byte with bit 7 set
	p.queue_reverse(4, {0x03});
	// The credit is there, so it is the hold alone that keeps the data back.
	EXPECT_EQ(p.readable(), 0u);
	// A command on socket 2 lets out the data held for socket 4, and that data precedes the
	// command's own reply.
	EXPECT_EQ(hex(roundtrip(p, dot4::credit_request(2))),
		  hex(cat({data(4, {0x80, 0x01, 0x02}), data(4, {0x03}),
			   dot4::credit_request_reply(2, 1)})));
	// Released from the hold: data goes as credit comes.
	p.set_hold(4, false);
	p.queue_reverse(4, {0x04});
	EXPECT_EQ(p.readable(), 0u); // no credit left
	EXPECT_EQ(hex(roundtrip(p, dot4::credit(4, 1))), hex(cat({dot4::credit_reply(4), data(4, {0x04})})));
	EXPECT_EQ(errors_of(p), "");
}

TEST(PeripheralServices, ZeroLengthPayloadIsAPacketOfSix)
{
	peripheral p;
	roundtrip(p, dot4::init);
	roundtrip(p, dot4::open(2));
	roundtrip(p, dot4::credit(2, 1));
	// An empty payload is still a packet: the length field reads 6, nothing follows the header,
	// and it costs one credit like any other.
	p.queue_reverse(2, {});
	EXPECT_EQ(hex(drain(p)), "02 02 00 06 00 00");
	EXPECT_EQ(p.record().channels.at(2).credit_spent, 1u);
}

// Covers both ways the host gets credit: answers to its requests, and the Credit command the
// peripheral sends unasked once the host has run out.
TEST(PeripheralServices, CreditPolicies)
{
	struct cas {
		const char *what;
		credit_policy policy;
		std::vector<uint16_t> grants; // answers to successive CreditRequests
		bool unsolicited;             // a Credit command after the host's last credit
	};
	// Starvation answers 0 every time, and refuse_requests does so for the first two requests
	// before per_request applies. With unsolicited at 0 a host that has run out gets nothing until
	// it asks.
	const cas cases[] = {
		{"default", {}, {1, 1, 1}, true},
		{"starvation", {.initial = 1, .starve = true}, {0, 0, 0}, false},
		{"late credit", {.per_request = 3, .unsolicited = 0, .refuse_requests = 2}, {0, 0, 3}, false},
		{"more than one", {.per_request = 4, .unsolicited = 2}, {4, 4, 4}, true},
	};
	for (auto &k : cases) {
		peripheral_config c;
		c.services = {{.name = "print", .socket = 2, .credit = k.policy}};
		peripheral p(c);
		roundtrip(p, dot4::init);
		roundtrip(p, dot4::open(2));
		for (uint16_t g : k.grants)
			EXPECT_EQ(hex(roundtrip(p, dot4::credit_request(2))), hex(dot4::credit_request_reply(2, g)))
				<< k.what;
		auto r = p.record();
		// What the open and the three answers added up to: 4 by default, 1 when starved, 1 + 3 = 4
		// with late credit and 1 + 12 = 13 in the last row.
		uint16_t left = r.channels.at(2).host_may_send;
		for (uint16_t i = 0; i < left; i++)
			write(p, data(2, {0x41}));
		// Read once after all the packets. A single Credit command is expected, so it must come
		// when the last credit is spent and not after every packet.
		bytes after = drain(p);
		if (k.unsolicited)
			EXPECT_EQ(hex(after), hex({0x00, 0x00, 0x00, 0x0b, 0x01, 0x00, 0x03, 0x02, 0x02, 0x00,
						   uint8_t(k.policy.unsolicited)}))
				<< k.what;
		else
			EXPECT_EQ(hex(after), "") << k.what;
		// The host sent exactly as many packets as it had credit for, so none may be recorded as
		// sent without it.
		EXPECT_EQ(errors_of(p), "") << k.what;
	}
}

TEST(PeripheralServices, PolicyChangesAtRunTime)
{
	peripheral p;
	roundtrip(p, dot4::init);
	roundtrip(p, dot4::open(2));
	p.set_credit_policy(2, {.starve = true});
	EXPECT_EQ(hex(roundtrip(p, dot4::credit_request(2))), hex(dot4::credit_request_reply(2, 0)));
	// Replaces the whole policy, so starve falls back to its default although it isn't named here.
	p.set_credit_policy(2, {.per_request = 7});
	EXPECT_EQ(hex(roundtrip(p, dot4::credit_request(2))), hex(dot4::credit_request_reply(2, 7)));
	// 1 at open, 0 while starved and 7 under the last policy.
	EXPECT_EQ(p.record().channels.at(2).credit_granted, 8u);
}

TEST(PeripheralServices, CreditGrantedByTheTest)
{
	peripheral_config c;
	c.protocol = link_protocol::mlc;
	peripheral p(c);
	roundtrip(p, mlc::init);
	roundtrip(p, mlc::open(2));
	// Sends a Credit command at once, with no host command to trigger it. It adds to the one
	// credit from the open, giving 6.
	p.grant_credit(2, 5);
	EXPECT_EQ(hex(drain(p)), "00 00 00 0b 00 00 03 02 02 00 05");
	auto r = p.record();
	EXPECT_EQ(r.channels.at(2).host_may_send, 6u);
	// Commands the peripheral starts itself are recorded as sent. The replies to Init and
	// OpenChannel are not among them.
	ASSERT_EQ(r.of(event_kind::sent).size(), 1u);
	EXPECT_EQ(r.of(event_kind::sent)[0]->code, 0x03);
}

TEST(PeripheralServices, PiggybackedCredit)
{
	peripheral_config c;
	// No credit at open, so whatever the host may send afterwards must have come in the header of
	// a data packet.
	c.services = {{.name = "zq-scan", .socket = 4, .kind = service_kind::source,
		       .credit = {.initial = 0, .piggyback = 2}, .source_bytes = 2}};
	peripheral p(c);
	roundtrip(p, dot4::init);
	roundtrip(p, dot4::open(4));
	bytes sent = data(4, pattern(4, 0, 2));
	// Byte 4 of the header is the credit, which data() sets to 0. The peripheral's packet is
	// expected to carry 2.
	sent[4] = 2;
	EXPECT_EQ(hex(roundtrip(p, dot4::credit(4, 1))), hex(cat({dot4::credit_reply(4), sent})));
	EXPECT_EQ(p.record().channels.at(4).host_may_send, 2u);
	// The host's data packets carry credit the same way.
	bytes d = data(4, {0x11});
	d[4] = 3;
	write(p, d);
	// The one credit granted earlier went on the source's packet, so the 3 are those from this
	// header.
	EXPECT_EQ(p.record().channels.at(4).may_send, 3u);
}

} // namespace
} // namespace fakeusb::testing
