// The hex dump's lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "zqmux_internal.h"

namespace {

// A size below 0 stands for the whole vector, so a negative size cannot be handed on through this
// helper. The capture lives just for the one call, so the lines returned are those of this dump
// alone.
std::vector<LogLine> dump(const std::vector<unsigned char> &bytes, int size = -1)
{
	LogCapture log;
	log_hex_dump(bytes.data(), size < 0 ? (int)bytes.size() : size);
	return log.lines();
}

// Takes at most 50 characters, since the subtraction is unsigned. A full line of 16 bytes makes
// 48, so two blanks are added.
std::string pad50(const std::string &s) { return s + std::string(50 - s.size(), ' '); }

TEST(HexDump, ThreeBytes)
{
	auto lines = dump({0x41, 0x00, 0x7f});
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].prio, LOG_INFO);
	EXPECT_EQ(lines[0].source, "");
	EXPECT_EQ(lines[0].message, "[0000]   " + pad50("41 00 7F ") + "  A..\n");
}

TEST(HexDump, SeventeenBytesTwoLines)
{
	std::vector<unsigned char> b;
	for (int i = 0; i < 17; i++)
		b.push_back('a' + i);
	auto lines = dump(b);
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0].message,
		  "[0000]   " + pad50("61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 ") +
			  "  abcdefghijklmnop\n");
	EXPECT_EQ(lines[1].message, "[0016]   " + pad50("71 ") + "  q\n");
}

TEST(HexDump, OffsetsShowFourCharactersAndWrap)
{
	std::vector<unsigned char> b(65536 + 16, 0xff);
	auto lines = dump(b);
	ASSERT_EQ(lines.size(), 4097u);
	EXPECT_EQ(lines[625].message.substr(0, 6), "[1000]"); // offset 10000
	EXPECT_EQ(lines[624].message.substr(0, 6), "[9984]");
	EXPECT_EQ(lines[4096].message.substr(0, 6), "[0000]"); // offset 65536
	EXPECT_EQ(lines[1].message.substr(6), "   " + pad50(std::string(16 * 3, ' ').replace(0, 48, [] {
		std::string s;
		for (int i = 0; i < 16; i++)
			s += "FF ";
		return s;
	}())) + "  ................\n");
}

TEST(HexDump, NothingForEmptyOrNegative)
{
	unsigned char b[1] = {1};
	EXPECT_TRUE(dump({}, 0).empty());
	// Called directly, because dump() would turn -4 into the vector's size.
	LogCapture log;
	log_hex_dump(b, -4);
	EXPECT_TRUE(log.lines().empty());
}

} // namespace
