// PML over a channel: the request packets the API builds, and how it reads
// the replies of a device that speaks PML, through the channel API.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "pml.h"
#include "pml_peer_transport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The same object in both forms: the prefix 1.3.6.1.2.1.43 shrinks to the one byte 02, and the
// remaining 5.1.1.1.1 follows with one byte for each component.
const char *printer_oid = "1.3.6.1.2.1.43.5.1.1.1.1";
const Bytes printer_pml = {0x02, 0x05, 0x01, 0x01, 0x01, 0x01};

// Joins the parts in order, so an expected packet can be written as header, OID, datatype bytes
// and value.
Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// A get reply carrying value under datatype (value_len bits in the low bits).
Bytes get_reply(int code, int outcome, const Bytes &value, int type, bool extra = false)
{
	// The layout is code, outcome, an optional extra element, the OID element (00, length, bytes),
	// two bytes of datatype and length, then the value.
	Bytes r = {(unsigned char)code, (unsigned char)outcome};
	// An element of type 18 with two bytes after it, which the reader has to step over to reach
	// the OID.
	if (extra)
		r.insert(r.end(), {0x18, 0xAA, 0xBB});
	r.insert(r.end(), {0x00, (unsigned char)printer_pml.size()});
	r.insert(r.end(), printer_pml.begin(), printer_pml.end());
	// The length has ten bits: the top two share this byte with the datatype, the low eight
	// follow. A value of 300 bytes (0x12C) under type 0x10 gives 11 2C. Values of 1024 bytes or
	// more would spill into the type bits.
	r.push_back((unsigned char)(type | (value.size() >> 8)));
	r.push_back((unsigned char)(value.size() & 0xFF));
	r.insert(r.end(), value.begin(), value.end());
	return r;
}

// Builds n components joined by dots with no leading dot: components(3) is "1.1.1".
std::string components(int n, const char *each = "1")
{
	std::string s;
	for (int i = 0; i < n; i++)
		s += std::string(i ? "." : "") + each;
	return s;
}

// The tests go through the public API while peer stands in for the device: a test sets the reply
// or a failure in peer, makes the call, then reads back what was written. peer and the device
// table are shared by all tests, so SetUp() clears both before it opens device 1 and a message
// channel.
class PmlChannel : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset_pml_device_table();
		peer.reset();
		int dd = 0;
		ASSERT_EQ(zqmux_device_open("zq:/usb/Alpha?serial=1", 2, &dd), ZQMUX_OK);
		ASSERT_EQ(zqmux_channel_open(1, "zq-message", &cd), ZQMUX_OK);
	}
	void TearDown() override { reset_pml_device_table(); }

	int get(const char *oid, int size = 64)
	{
		// At least one byte is allocated so that the pointer stays usable for a size of 0 or less;
		// the size itself is passed on unchanged.
		data.assign(size > 0 ? size : 1, 0xEE);
		return zqmux_get_pml(1, cd, oid, data.data(), size, &bytes_read, &type, &outcome);
	}

	int cd = 0;
	Bytes data;
	// -7 marks an output that was not written. get() does not set these back, so a test that
	// checks for untouched outputs after an earlier call has to do it.
	int bytes_read = -7, type = -7, outcome = -7;
};

TEST_F(PmlChannel, GetRequestAndReply)
{
	LogCapture log;
	peer.reply = get_reply(0x80, 0x00, {0x01, 0x02}, 0x08);
	ASSERT_EQ(get(printer_oid), ZQMUX_OK);
	ASSERT_EQ(peer.written.size(), 1u);
	// 00 is the code of a get request, the next 00 marks an OID element, and 06 is the length of
	// that OID.
	EXPECT_EQ(peer.written[0], cat({{0x00, 0x00, 0x06}, printer_pml}));
	EXPECT_EQ(peer.write_sectime, 45);
	EXPECT_EQ(peer.read_sectime, 45);
	EXPECT_EQ(peer.read_size, 16384);
	EXPECT_EQ(bytes_read, 2);
	EXPECT_EQ(type, 0x08);
	EXPECT_EQ(outcome, 0x00);
	EXPECT_EQ(Bytes(data.begin(), data.begin() + 2), (Bytes{0x01, 0x02}));
	EXPECT_TRUE(log.has("get_pml result len=2 datatype=8 pmlresult=0\n", LOG_INFO));
	EXPECT_EQ(log.count_prefix("[0000]   01 02 "), 1); // the value, dumped
}

// A get reply (code 80) is accepted whatever its outcome, since a device error is an answer too. A
// reply with another code is accepted as long as bit 7 of the outcome is clear.
TEST_F(PmlChannel, RepliesTheApiAccepts)
{
	struct {
		const char *what;
		Bytes reply;
		int type, outcome;
		Bytes value;
	} cases[] = {
		{"extra element before the OID", get_reply(0x80, 0x00, {'a', 'b', 'c'}, 0x10, true),
		 0x10, 0x00, {'a', 'b', 'c'}},
		{"get reply with an error outcome", get_reply(0x80, 0x83, {0x07}, 0x08), 0x08, 0x83,
		 {0x07}},
		{"another code, outcome without bit 7", get_reply(0x84, 0x00, {0x05}, 0x08), 0x08,
		 0x00, {0x05}},
		{"no value", get_reply(0x80, 0x00, {}, 0x1C), 0x1C, 0x00, {}},
	};
	for (auto &c : cases) {
		peer.reset();
		peer.reply = c.reply;
		ASSERT_EQ(get(printer_oid), ZQMUX_OK) << c.what;
		EXPECT_EQ(type, c.type) << c.what;
		EXPECT_EQ(outcome, c.outcome) << c.what;
		ASSERT_EQ(bytes_read, (int)c.value.size()) << c.what;
		EXPECT_EQ(Bytes(data.begin(), data.begin() + bytes_read), c.value) << c.what;
	}
}

TEST_F(PmlChannel, TenBitValueLengthAndCut)
{
	Bytes value(300);
	for (size_t i = 0; i < value.size(); i++)
		value[i] = (unsigned char)i;
	peer.reply = get_reply(0x80, 0x00, value, 0x10);
	// Index 10 is the datatype byte: code and outcome, the two bytes that open the OID element,
	// then six OID bytes.
	EXPECT_EQ(peer.reply[2 + 2 + 6], 0x11); // datatype low bits 01
	ASSERT_EQ(get(printer_oid, 512), ZQMUX_OK);
	// The two length bits are removed again before the type is handed to the caller.
	EXPECT_EQ(type, 0x10);
	EXPECT_EQ(bytes_read, 300);
	EXPECT_EQ(Bytes(data.begin(), data.begin() + 300), value);

	// The peer still holds the 300-byte reply. With room for ten bytes, the value is cut and
	// bytes_read tells the copied length, not the full one.
	ASSERT_EQ(get(printer_oid, 10), ZQMUX_OK);
	EXPECT_EQ(bytes_read, 10);
	EXPECT_EQ(Bytes(data.begin(), data.end()), Bytes(value.begin(), value.begin() + 10));
}

// Each refusal has its own log line and leaves all three outputs alone. The codes, outcomes and
// types in these lines are hexadecimal, so type=10 stands for the byte 0x10.
TEST_F(PmlChannel, RefusedReplies)
{
	struct {
		const char *what;
		Bytes reply;
		const char *message;
	} cases[] = {
		{"other code with error outcome", get_reply(0x81, 0x85, {1}, 0x08),
		 "GetPml failed reply=81 outcome=85\n"},
		{"element is not an OID", {0x80, 0x00, 0x05, 0x00}, "GetPml failed data type=5\n"},
		{"extra element, then not an OID", {0x80, 0x00, 0x18, 0, 0, 0x10, 0x00},
		 "GetPml failed data type=10\n"},
		{"value past the bytes received", {0x80, 0x00, 0x00, 0x00, 0x08, 0x05, 1, 2},
		 "GetPml failed short reply len=8 need=11\n"},
		{"OID past the bytes received", {0x80, 0x00, 0x00, 0x09, 1, 2},
		 "GetPml failed short reply len=6 need=15\n"},
		{"outcome missing", {0x80}, "GetPml failed short reply len=1 need=2\n"},
	};
	for (auto &c : cases) {
		LogCapture log;
		peer.reset();
		peer.reply = c.reply;
		// Earlier rounds must not hide a write, so the marks are set again for each case.
		bytes_read = type = outcome = -7;
		EXPECT_EQ(get(printer_oid), ZQMUX_ERR_IO) << c.what;
		EXPECT_TRUE(log.has(c.message, LOG_ERR)) << c.what << ": " << log.messages().back();
		EXPECT_EQ(bytes_read, -7) << c.what;
		EXPECT_EQ(type, -7) << c.what;
		EXPECT_EQ(outcome, -7) << c.what;
	}
}

// Code and outcome are already in the error line, so the dump starts after them, at 41 42.
TEST_F(PmlChannel, RefusedReplyIsDumpedFromItsThirdByte)
{
	LogCapture log;
	peer.reply = {0x81, 0x85, 0x41, 0x42};
	EXPECT_EQ(get(printer_oid), ZQMUX_ERR_IO);
	EXPECT_EQ(log.count_prefix("[0000]   41 42 "), 1);
}

TEST_F(PmlChannel, ChannelFailures)
{
	{
		LogCapture log;
		peer.reset();
		peer.write_result = ZQMUX_ERR_TIMEOUT;
		// A failed write returns the channel's own error. A failed read, below, becomes
		// ZQMUX_ERR_IO whatever its cause, and the cause is found in the log.
		EXPECT_EQ(get(printer_oid), ZQMUX_ERR_TIMEOUT);
		EXPECT_TRUE(log.has("GetPml channel_write failed ret=49\n", LOG_ERR));
		// Without a request on its way there is no reply to wait for.
		EXPECT_EQ(peer.reads, 0);
	}
	{
		LogCapture log;
		peer.reset();
		peer.read_result = ZQMUX_ERR_TIMEOUT;
		EXPECT_EQ(get(printer_oid), ZQMUX_ERR_IO);
		EXPECT_TRUE(log.has("GetPml channel_read failed ret=49 len=0\n", LOG_ERR));
	}
	{
		LogCapture log;
		// A read that succeeds with no data counts as a failure as well, although its ret is 0.
		peer.reset(); // a read of no bytes
		EXPECT_EQ(get(printer_oid), ZQMUX_ERR_IO);
		EXPECT_TRUE(log.has("GetPml channel_read failed ret=0 len=0\n", LOG_ERR));
	}
	{
		LogCapture log; // a channel that is not open: the API's own guard
		peer.reset();
		EXPECT_EQ(zqmux_get_pml(1, 9, printer_oid, data.data(), 4, &bytes_read, &type,
					&outcome),
			  ZQMUX_ERR_INVALID_STATE);
		EXPECT_TRUE(log.has("GetPml channel_write failed ret=31\n", LOG_ERR));
	}
	{
		LogCapture log; // no device open at dd 2
		EXPECT_EQ(zqmux_get_pml(2, cd, printer_oid, data.data(), 4, &bytes_read, &type,
					&outcome),
			  ZQMUX_ERR_INVALID_STATE);
		EXPECT_TRUE(log.has("invalid dstat state\n", LOG_ERR));
	}
}

// An OID under the vendor prefix loses its last component: .1.2.3 is sent as 01 02 with length 2.
// The other known prefixes become one leading byte, and all their components are sent.
TEST_F(PmlChannel, OidForms)
{
	std::string vendor = PML_OID_PREFIX;
	struct {
		std::string oid;
		Bytes request;
	} cases[] = {
		{vendor + ".7", {0x00, 0x00, 0x00}},             // one component: written, not counted
		{vendor + ".1.2.3", {0x00, 0x00, 0x02, 0x01, 0x02}},
		{"1.3.6.1.2.1.25.3.2.1.3.1", {0x00, 0x00, 0x06, 0x03, 0x03, 0x02, 0x01, 0x03, 0x01}},
		{"1.2.3.4", {0x00, 0x00, 0x00}},                 // under no prefix: empty OID
	};
	for (auto &c : cases) {
		peer.reset();
		peer.reply = get_reply(0x80, 0, {}, 0x1C);
		EXPECT_EQ(get(c.oid.c_str()), ZQMUX_OK) << c.oid;
		ASSERT_EQ(peer.written.size(), 1u) << c.oid;
		EXPECT_EQ(peer.written[0], c.request) << c.oid;
	}
}

// The length of the OID is a single byte in the request, so 255 is the limit. Get and set both
// check it before anything is written.
TEST_F(PmlChannel, OverlongOidIsNotSent)
{
	// 255 components under the Printer MIB: 256 OID bytes.
	std::string oid = std::string(PRINTER_MIB_PREFIX) + "." + components(255);
	LogCapture log;
	EXPECT_EQ(get(oid.c_str()), ZQMUX_ERR_IO);
	EXPECT_TRUE(peer.written.empty());
	EXPECT_TRUE(log.has("GetPml invalid oid length=256 max=255 oid=" + oid + "\n", LOG_ERR));
	int r = -7;
	EXPECT_EQ(zqmux_set_pml(1, cd, oid.c_str(), 0x08, "\x01", 1, &r), ZQMUX_ERR_IO);
	EXPECT_TRUE(peer.written.empty());
	EXPECT_EQ(r, -7);

	// 256 under the vendor prefix: 255 counted, the most a request carries.
	peer.reset();
	peer.reply = get_reply(0x80, 0, {}, 0x1C);
	oid = std::string(PML_OID_PREFIX) + "." + components(256, "2");
	EXPECT_EQ(get(oid.c_str()), ZQMUX_OK);
	ASSERT_EQ(peer.written.size(), 1u);
	// Three bytes of header and 255 of OID.
	EXPECT_EQ(peer.written[0].size(), 258u);
	EXPECT_EQ(peer.written[0][2], 255);
}

// A set request has the code 04, the OID element, the datatype and length bytes, and the value.
// The reply is just code and outcome: under code 84 an outcome is passed on even when it is an
// error, while another code with bit 7 set fails the call and leaves r alone.
TEST_F(PmlChannel, SetRequestAndReplies)
{
	Bytes value(300, 0x5A);
	struct {
		const char *what;
		int type;
		Bytes value;
		Bytes reply;
		int result, outcome;
		Bytes tail; // datatype and length bytes
	} cases[] = {
		{"string", 0x10, {'a', 'b', 'c'}, {0x84, 0x00}, ZQMUX_OK, 0x00, {0x10, 0x03}},
		{"300 bytes", 0x10, value, {0x84, 0x00}, ZQMUX_OK, 0x00, {0x11, 0x2C}},
		{"device error in a set reply", 0x08, {0x01}, {0x84, 0x85}, ZQMUX_OK, 0x85, {0x08, 0x01}},
		{"another code without bit 7", 0x08, {0x01}, {0x80, 0x00}, ZQMUX_OK, 0x00, {0x08, 0x01}},
		{"another code with bit 7", 0x08, {0x01}, {0x80, 0x83}, ZQMUX_ERR_IO, -7, {0x08, 0x01}},
		{"nothing to set", 0x10, {}, {0x84, 0x00}, ZQMUX_OK, 0x00, {0x10, 0x00}},
	};
	for (auto &c : cases) {
		LogCapture log;
		peer.reset();
		peer.reply = c.reply;
		int r = -7;
		EXPECT_EQ(zqmux_set_pml(1, cd, printer_oid, c.type, c.value.data(),
					(int)c.value.size(), &r),
			  c.result)
			<< c.what;
		EXPECT_EQ(r, c.outcome) << c.what;
		ASSERT_EQ(peer.written.size(), 1u) << c.what;
		EXPECT_EQ(peer.written[0], cat({{0x04, 0x00, 0x06}, printer_pml, c.tail, c.value}))
			<< c.what;
		if (c.result == ZQMUX_OK) {
			// The log prints the outcome in hexadecimal without leading zeros. 0x85 is the one
			// non-zero outcome among the accepted cases.
			EXPECT_TRUE(log.has("set_pml result pmlresult=" +
						    (c.outcome ? std::string("85") : std::string("0")) + "\n",
					    LOG_INFO))
				<< c.what;
		} else {
			EXPECT_TRUE(log.has("SetPml failed reply=80 outcome=83\n", LOG_ERR)) << c.what;
		}
	}
}

TEST_F(PmlChannel, SetFailures)
{
	int r = -7;
	{
		LogCapture log;
		peer.write_result = ZQMUX_ERR_IO;
		EXPECT_EQ(zqmux_set_pml(1, cd, printer_oid, 0x08, "\x01", 1, &r), ZQMUX_ERR_IO);
		EXPECT_TRUE(log.has("SetPml channel_write failed ret=12\n", LOG_ERR));
	}
	{
		LogCapture log;
		peer.reset();
		// After the reset the peer has no reply, so the write succeeds and the read brings no
		// bytes.
		EXPECT_EQ(zqmux_set_pml(1, cd, printer_oid, 0x08, "\x01", 1, &r), ZQMUX_ERR_IO);
		EXPECT_TRUE(log.has("SetPml channel_read failed ret=0 len=0\n", LOG_ERR));
	}
	{
		LogCapture log;
		peer.reset();
		peer.reply = {0x84};
		EXPECT_EQ(zqmux_set_pml(1, cd, printer_oid, 0x08, "\x01", 1, &r), ZQMUX_ERR_IO);
		EXPECT_TRUE(log.has("SetPml failed short reply len=1 need=2\n", LOG_ERR));
	}
	// Checked once for all three failures: none of them may write the outcome.
	EXPECT_EQ(r, -7);
}

TEST_F(PmlChannel, SizesTheTenBitsCannotCarry)
{
	Bytes big(1024, 1);
	int r = -7;
	{
		LogCapture log;
		// 1024 needs an eleventh bit. The size is checked before the request is sent, so nothing
		// reaches the peer.
		EXPECT_EQ(zqmux_set_pml(1, cd, printer_oid, 0x10, big.data(), 1024, &r), ZQMUX_ERR_IO);
		EXPECT_TRUE(log.has("SetPml invalid size=1024 max=1023\n", LOG_ERR));
		EXPECT_TRUE(peer.written.empty());
	}
	{
		LogCapture log;
		// A negative size has a message of its own, without the maximum, and get refuses it as
		// well.
		EXPECT_EQ(zqmux_set_pml(1, cd, printer_oid, 0x10, big.data(), -1, &r), ZQMUX_ERR_IO);
		EXPECT_TRUE(log.has("SetPml invalid size=-1\n", LOG_ERR));
		EXPECT_EQ(zqmux_get_pml(1, cd, printer_oid, big.data(), -1, &bytes_read, &type,
					&outcome),
			  ZQMUX_ERR_IO);
		EXPECT_TRUE(log.has("GetPml invalid size=-1\n", LOG_ERR));
		EXPECT_TRUE(peer.written.empty());
	}
	EXPECT_EQ(r, -7);
	peer.reply = {0x84, 0x00};
	EXPECT_EQ(zqmux_set_pml(1, cd, printer_oid, 0x10, big.data(), 1023, &r), ZQMUX_OK);
	ASSERT_EQ(peer.written.size(), 1u);
	// 1023 is 0x3FF, so all ten bits are set: 0x10 | 0x03 gives 13, and FF follows.
	EXPECT_EQ(peer.written[0][3 + 6], 0x13);
	EXPECT_EQ(peer.written[0][4 + 6], 0xFF);
	EXPECT_EQ(peer.written[0].size(), 3u + 6 + 2 + 1023);
}

} // namespace
