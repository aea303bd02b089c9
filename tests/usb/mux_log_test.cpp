// Messages of the packet layers carry their own layer's source path and
// a line of that layer's file that holds the text, whether the layer
// logs them itself or the shared packet engine logs them for it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dot4.h"
#include "log_capture.h"
#include "mlc.h"
#include "mux_script.h"

namespace {

constexpr int FD = 2;

std::vector<std::string> source_lines(const std::string &source)
{
	std::vector<std::string> v;
	std::ifstream f(ZQ_SOURCE_DIR "/" + source + ".cpp");
	for (std::string s; std::getline(f, s);)
		v.push_back(s);
	return v;
}

struct Case {
	const char *what;
	const char *source;                          // "io/zqmux/dot4"
	// Called by the test after script_reset, so what it queues belongs to its own case and not to
	// an earlier one.
	std::function<void()> feed;                  // what the link brings
	std::function<int(zqmux_channel *)> call;
	std::string message;                         // as logged
	// Source text, not logged text: a newline is spelled as a backslash and an n, and quotes are
	// included. Where the engine builds the message from a command's name, the text looked for is
	// the quoted name, such as "DOT4Exit".
	std::string at_line;                         // on the prefix's line
};

// GoogleTest finds this by argument-dependent lookup and uses it in place of a byte dump when it
// prints a parameter.
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class LayerLog : public ::testing::TestWithParam<Case> {};

TEST_P(LayerLog, MessageNamesItsLayerAndLine)
{
	const Case &c = GetParam();
	script_reset();
	zqmux_channel *ch = script_channel(2, "print");
	LogCapture log;
	// packet_sleep is shared by the whole program, so it is put back before the first ASSERT: a
	// failing one returns from the test body and would leave the stub in place for later tests.
	auto saved_sleep = packet_sleep;
	packet_sleep = [](unsigned) -> unsigned { return 0; }; // Init's retry pause
	c.feed();
	// The result is ignored: most cases make the call fail on purpose, and only what it logs
	// matters here.
	c.call(ch);
	packet_sleep = saved_sleep;
	const LogLine *found = nullptr;
	std::vector<LogLine> lines = log.lines();
	// With no break, the last matching message wins. The pointer stays valid because lines is a
	// local that outlives the loop.
	for (const LogLine &l : lines)
		if (l.message == c.message)
			found = &l;
	ASSERT_NE(found, nullptr) << c.what << ": " << ::testing::PrintToString(log.messages());
	EXPECT_EQ(found->source, c.source) << c.what;
	std::vector<std::string> src = source_lines(c.source);
	// Logged lines count from 1 and the vector from 0, so both bounds must hold before
	// src[found->line - 1] is read.
	ASSERT_GT(found->line, 0) << c.what;
	ASSERT_LE(found->line, (int)src.size()) << c.what;
	EXPECT_NE(src[found->line - 1].find(c.at_line), std::string::npos)
		<< c.what << ": line " << found->line << " is: " << src[found->line - 1];
}

// A reply header whose length field exceeds any packet.
Bytes oversized_header() { return {0, 0, 0xff, 0xff, 0, 0}; }

// The length bytes 0xff 0xff read as 65535, above the 16384-byte buffer. That one header yields
// two messages, the size refusal and then the command's own failure, so two cases share the feed
// and differ in the message sought. Tests are named by index because the descriptions contain
// spaces and punctuation, which GoogleTest does not allow in names.
INSTANTIATE_TEST_SUITE_P(
	Layers, LayerLog,
	::testing::Values(
		Case{"1284.4 reply size (engine)", "io/zqmux/dot4",
		     [] { script.feed(oversized_header()); },
		     [](zqmux_channel *c) { return DOT4Exit(c, FD); },
		     "invalid Dot4ReverseReply packet size: size=65535, buf=16384\n",
		     "\"invalid Dot4ReverseReply packet size: "},
		Case{"1284.4 command reply (engine, the command's name)", "io/zqmux/dot4",
		     [] { script.feed(oversized_header()); },
		     [](zqmux_channel *c) { return DOT4Exit(c, FD); },
		     "invalid DOT4ExitReply: cmd=8, result=0\n", "\"DOT4Exit\""},
		Case{"1284.4 Init retry (engine)", "io/zqmux/dot4",
		     [] { script.fail(-EIO); },
		     [](zqmux_channel *c) { return DOT4Init(c, FD); },
		     "invalid DOT4InitReply retrying...\n",
		     "\"invalid DOT4InitReply retrying...\\n\""},
		Case{"1284.4 peripheral command (layer)", "io/zqmux/dot4",
		     [] { script.feed(command(0x7f, {1, 1, 9})); },
		     [](zqmux_channel *c) { return Dot4ReverseCmd(c, FD); },
		     "unexpected DOT4Error: cmd=7f, psocket=1, ssocket=1, error=9\n",
		     "\"unexpected DOT4Error: "},
		Case{"MLC reply size (engine)", "io/zqmux/mlc",
		     [] { script.feed(oversized_header()); },
		     [](zqmux_channel *c) { return MLCExit(c, FD); },
		     "invalid MlcReverseReply packet size: size=65535, buf=16384\n",
		     "\"invalid MlcReverseReply packet size: "},
		Case{"MLC command reply (engine, the command's name)", "io/zqmux/mlc",
		     [] { script.feed(oversized_header()); },
		     [](zqmux_channel *c) { return MlcCloseChannel(c, FD); },
		     "invalid MlcCloseChannelReply: cmd=2, result=2\n",
		     "\"MlcCloseChannel\""},
		Case{"MLC reverse command header (engine)", "io/zqmux/mlc",
		     [] { script.fail(-EIO); },
		     [](zqmux_channel *c) { return MlcReverseCmd(c, FD); },
		     "unable to read MlcReverseCmd header: Input/output error\n",
		     "\"unable to read MlcReverseCmd header: "},
		Case{"MLC zero-length reply (layer hook)", "io/zqmux/mlc",
		     [] { script.feed({0, 0, 0, 0, 0, 0}); },
		     [](zqmux_channel *c) { return MLCExit(c, FD); },
		     "trying MlcReverseReply firmware hack\n",
		     "\"trying MlcReverseReply firmware hack\\n\""}),
	[](const ::testing::TestParamInfo<Case> &i) { return std::to_string(i.index); });

} // namespace
