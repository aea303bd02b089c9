// OID texts turned into PML OIDs, and SNMP error-statuses into outcomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "pml.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Joins n copies of a component with dots: repeat(3, "5") is "5.5.5".
std::string repeat(int n, const std::string &each)
{
	std::string s;
	for (int i = 0; i < n; i++)
		s += (i ? "." : "") + each;
	return s;
}

// A component above 128 ends the conversion with a log line, and the bytes before it are kept:
// "1.129.3" gives just 01. There is no lower limit, so -1 passes and becomes FF.
TEST(PmlOid, TextToBytes)
{
	struct {
		std::string text;
		Bytes bytes;
		bool size_message;
	} cases[] = {
		{"", {}, false},
		{"1.2.3", {1, 2, 3}, false},
		{"128", {128}, false},
		{"129", {}, true},
		{"1.129.3", {1}, true},
		{"1..2", {1, 0, 2}, false},    // two separators: a 0 byte
		{"1.2.", {1, 2, 0}, false},    // trailing separator: a 0 byte
		{"-1.7", {0xFF, 7}, false},    // low 8 bits of a negative number
		{"1x2/3", {1, 2, 3}, false},   // any character separates
		{"99999999999999999999", {}, true},
	};
	for (auto &c : cases) {
		LogCapture log;
		unsigned char out[PML_OID_BYTES_MAX];
		int n = pml_oid_text_to_bytes(c.text.c_str(), out);
		EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.text;
		// Compares both ways: the line has to be there when a component is too large and missing
		// when none is.
		EXPECT_EQ(log.has("invalid oid size: oid=" + c.text + "\n", LOG_ERR), c.size_message)
			<< c.text;
	}
}

// The output holds 256 bytes, so conversion ends there without an error. The .999 would be logged
// as too large if it were still looked at; the empty log shows it is not.
TEST(PmlOid, TextToBytesStopsAt256)
{
	unsigned char out[PML_OID_BYTES_MAX];
	LogCapture log;
	EXPECT_EQ(pml_oid_text_to_bytes(repeat(256, "5").c_str(), out), 256);
	EXPECT_EQ(out[255], 5);
	// More components are read but neither compared nor stored.
	EXPECT_EQ(pml_oid_text_to_bytes((repeat(256, "5") + ".999.1").c_str(), out), 256);
	EXPECT_EQ(pml_oid_text_to_bytes(repeat(300, "6").c_str(), out), 256);
	EXPECT_TRUE(log.lines().empty());
}

// The vendor prefix adds no byte and its last component is left out of the count, so .1 alone
// counts 0. The other two prefixes add one leading byte, 02 or 03, and count all that follows.
TEST(PmlOid, SnmpToPml)
{
	std::string vendor = PML_OID_PREFIX;
	struct {
		std::string oid;
		Bytes pml; // the counted bytes
	} cases[] = {
		{vendor + ".1", {}},
		{vendor + ".1.2.3", {1, 2}},
		{vendor, {}},
		{vendor + ".", {}},
		{"1.3.6.1.2.1.43.5.1.1.1.1", {0x02, 0x05, 0x01, 0x01, 0x01, 0x01}},
		{"1.3.6.1.2.1.25.3.2.1.3.1", {0x03, 0x03, 0x02, 0x01, 0x03, 0x01}},
		{"1.3.6.1.2.1.43", {0x02}},
		// Only the leading characters are compared: 430 counts as 43, and
		// its "0" is taken for the separator.
		{"1.3.6.1.2.1.430.1", {0x02, 0x00, 0x01}},
	};
	for (auto &c : cases) {
		LogCapture log;
		unsigned char out[PML_OID_BUFFER_SIZE];
		int n = SnmpToPml(c.oid.c_str(), out);
		EXPECT_EQ(Bytes(out, out + n), c.pml) << c.oid;
		EXPECT_TRUE(log.lines().empty()) << c.oid;
	}
}

TEST(PmlOid, VendorLastComponentIsWrittenButNotCounted)
{
	// Zeroed first, so the 9 found behind the counted byte must have been written by the call.
	unsigned char out[PML_OID_BUFFER_SIZE] = {};
	EXPECT_EQ(SnmpToPml(PML_OID_PREFIX ".4.9", out), 1);
	EXPECT_EQ(out[0], 4);
	EXPECT_EQ(out[1], 9);
}

TEST(PmlOid, UnknownPrefix)
{
	LogCapture log;
	unsigned char out[PML_OID_BUFFER_SIZE];
	// A count of 0 is also what the bare vendor prefix gives; the log line is what tells the two
	// apart.
	EXPECT_EQ(SnmpToPml("1.3.6.1.2.1.1.1.0", out), 0);
	EXPECT_TRUE(log.has("SnmpToPml failed snmp oid=1.3.6.1.2.1.1.1.0\n", LOG_ERR));
}

// Both texts are cut at 256 components. The vendor form drops one and counts 255, while the other
// adds its leading byte and reaches 257, so the buffer needs room for more bytes than a request
// can carry.
TEST(PmlOid, LongestForms)
{
	unsigned char out[PML_OID_BUFFER_SIZE];
	EXPECT_EQ(SnmpToPml((std::string(PML_OID_PREFIX) + "." + repeat(300, "1")).c_str(), out), 255);
	EXPECT_EQ(SnmpToPml(("1.3.6.1.2.1.43." + repeat(300, "1")).c_str(), out), 257);
}

// Statuses 1 to 4 have outcomes of their own, and they are not in numeric order: 3 gives 85 and 4
// gives 84. Any other non-zero status tested, negative or large, falls back to 80.
TEST(PmlOid, SnmpErrorToPml)
{
	struct {
		long status;
		int outcome;
	} cases[] = {{0, 0x00}, {1, 0x81}, {2, 0x83}, {3, 0x85}, {4, 0x84},
		     {5, 0x80}, {6, 0x80}, {18, 0x80}, {-1, 0x80}};
	for (auto &c : cases)
		EXPECT_EQ(snmp_error_to_pml(c.status), c.outcome) << c.status;
}

} // namespace
