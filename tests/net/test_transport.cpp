// The network transport through the library's API: device open against
// snmpd and our agent, every service's port and handshake against the
// simulated device, data in both directions, and the faults.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>

#include "close_race.h"
#include "device_sim.h"
#include "log_capture.h"
#include "netns.h"
#include "netd.h"
#include "signal_storm.h"
#include "snmp_sim.h"
#include "snmpd_fixture.h"

namespace {

using namespace zqtest;
using clock_type = std::chrono::steady_clock;

// Seconds since t0 on the steady clock, so a change of the wall clock during a test cannot upset
// the time bounds.
double since(clock_type::time_point t0)
{
	return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Repeatable test data: the same n gives the same bytes, and a shorter pattern is the start of a
// longer one.
std::string pattern(size_t n)
{
	std::string s(n, '\0');
	uint32_t x = 12345;
	for (auto &c : s) {
		x = x * 1103515245 + 12345;
		// Takes bits 16 to 23 because the low bits of such a generator repeat quickly: the lowest
		// byte has a period of 256, so a lost 64 KiB piece would go unnoticed. These bits together
		// repeat only after 16 MiB.
		c = (char)(x >> 16);
	}
	return s;
}

// Brings the library back to its starting state, whatever the test left open. It does nothing to a
// free slot, so it can run in the middle of a test and again in TearDown.
void close_everything()
{
	zqmux_device &d = dtab->device[1];
	// Channels go before the device. Slot 0 is passed over, since channel numbers start at 1.
	for (int i = 1; i < CHANNEL_SLOT_COUNT; i++)
		if (d.index && d.channel[i].clientCnt)
			zqmux_channel_close(1, i);
	if (d.index)
		zqmux_device_close(1);
	// Undoes any shortened wait. A test that calls this between rounds must set its own wait again
	// afterwards.
	netd_waits = {.write_sec = 45, .connect_sec = 15};
}

// Whether the source line named by a log line's prefix is the ZQ_LOG
// call that holds the message's fixed text (what comes before the first
// conversion): each message carries the line where it is raised.
bool raised_at_its_line(const LogLine &l, const std::string &text)
{
	// Read once and kept for later calls. If the file cannot be opened the list is empty, and the
	// range check below then returns false for any line.
	static const std::vector<std::string> src = [] {
		std::vector<std::string> v;
		std::ifstream f(ZQ_SOURCE_DIR "/io/zqmux/netd.cpp");
		for (std::string s; std::getline(f, s);)
			v.push_back(s);
		return v;
	}();
	// For "unable to open print port %d" this keeps "unable to open print port ". Without a
	// conversion find gives npos and the whole text is kept.
	std::string fixed = text.substr(0, text.find('%'));
	// Log lines count from 1, the vector from 0. The source check also rejects the empty LogLine
	// that stands for a message not found.
	int n = l.line - 1;
	if (l.source != "io/zqmux/netd" || n < 0 || n >= (int)src.size())
		return false;
	// The call may span lines: from its "ZQ_LOG(" through its ");".
	int first = n;
	// Looks back over at most three lines, because the line recorded for a call that spans several
	// need not be its first.
	while (first > n - 3 && first > 0 && src[first].find("ZQ_LOG(") == std::string::npos)
		first--;
	if (src[first].find("ZQ_LOG(") == std::string::npos)
		return false;
	std::string call;
	for (int i = first; i < (int)src.size() && i < first + 4; i++) {
		call += src[i];
		if (src[i].find(");") != std::string::npos) {
			// The call found ended above the reported line, so that line belongs to other code.
			if (i < n)
				return false;
			break;
		}
	}
	// The leading quote ties the text to the start of the string literal, so the same words in the
	// middle of another message do not match.
	return call.find("\"" + fixed) != std::string::npos;
}

// ---- device open, ID and status, against snmpd ------------------------

class DeviceOpen : public ::testing::Test {
protected:
	void SetUp() override { ZQ_NEED_ROOT(); }
	// gtest runs this after a failed assertion as well, so the device is closed on that path too.
	void TearDown() override { close_everything(); }
	// Opens the device and checks the descriptor rule on the way: 1 after success, and the
	// caller's value, here -7, untouched after a failure.
	int open(const std::string &uri, int mode = 2)
	{
		int dd = -7;
		int r = zqmux_device_open(uri.c_str(), mode, &dd);
		EXPECT_EQ(dd, r == ZQMUX_OK ? 1 : -7);
		return r;
	}
};

TEST_F(DeviceOpen, OpensAndReadsTheId)
{
	SnmpdConfig cfg;
	cfg.device_id = "MFG:ZQ;MDL:Alpha 9/X;CMD:PCL;";
	cfg.device_ports = {1, 2};
	Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);

	// The model in the URI is the device's MDL field with the space and the slash turned into
	// underscores: "Alpha 9/X" becomes "Alpha_9_X".
	ASSERT_EQ(open("zq:/net/Alpha_9_X?ip=" + agent.address()), ZQMUX_OK);
	zqmux_device &d = dtab->device[1];
	EXPECT_EQ(std::string(d.ip), agent.address());
	// The URI names no port, and the default is device port 1.
	EXPECT_EQ(d.port, 1);
	EXPECT_EQ(std::string(d.id), cfg.device_id);

	char id[1024];
	int n = -7;
	ASSERT_EQ(zqmux_get_device_id(1, id, sizeof(id), &n), ZQMUX_OK);
	EXPECT_EQ(std::string(id, n), cfg.device_id);
	// The call is told 3 although the array has 4, so the last x shows whether anything was
	// written past the given size.
	char small[4] = {'x', 'x', 'x', 'x'};
	ASSERT_EQ(zqmux_get_device_id(1, small, 3, &n), ZQMUX_OK);
	EXPECT_EQ(n, (int)cfg.device_id.size()); // the whole length
	EXPECT_EQ(std::string(small, 4), "MFGx");  // three bytes, no NUL

	unsigned status = 0;
	EXPECT_EQ(zqmux_get_device_status(1, &status), ZQMUX_OK);
	EXPECT_EQ(status, 8u);

	EXPECT_EQ(zqmux_device_close(1), ZQMUX_OK);
	// d still refers to the table slot, which stays in place after the close; only its contents
	// change.
	EXPECT_EQ(d.id[0], 0);
	EXPECT_EQ(std::string(d.ip), agent.address()); // kept after close
}

TEST_F(DeviceOpen, DevicePortFromTheUri)
{
	SnmpdConfig cfg;
	cfg.device_id = "MFG:ZQ;MDL:A;";
	cfg.device_ports = {2};
	Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);
	// The key matches in any case, and the number may have a blank and a plus sign before it. The
	// agent answers for device port 2 alone, so an open succeeds only if the parsed port also
	// chose the community.
	for (std::string p : {"&port=2", "&PORT=2", "&Port= +2"}) {
		ASSERT_EQ(open("zq:/net/A?ip=" + agent.address() + p), ZQMUX_OK) << p;
		EXPECT_EQ(dtab->device[1].port, 2);
		// Frees slot 1 for the next spelling, since open expects descriptor 1 each time.
		zqmux_device_close(1);
	}
}

TEST_F(DeviceOpen, ModelCheckIsExact)
{
	SnmpdConfig cfg;
	cfg.device_id = "MFG:ZQ;MDL:Alpha 9/X;";
	Snmpd agent(cfg);
	ZQ_ASSERT_READY(agent);
	LogCapture log;
	// Differs from the device's model only in the case of one letter. The model is compared after
	// the ID has been read, so the refusal has to give back a slot that is already filled.
	EXPECT_EQ(open("zq:/net/alpha_9_X?ip=" + agent.address()), ZQMUX_ERR_INVALID_URI);
	EXPECT_TRUE(log.has("invalid uri model alpha_9_X != Alpha_9_X\n", LOG_ERR));
	EXPECT_EQ(dtab->device[1].index, 0); // the slot is free again
	EXPECT_EQ(dtab->device[1].id[0], 0); // and the close emptied the ID
	EXPECT_EQ(open("zq:/net/Alpha_9_X?ip=" + agent.address()), ZQMUX_OK);
}

TEST_F(DeviceOpen, PortsOutsideTheTable)
{
	SnmpSim agent([](const ber::Message &m) { return SnmpSim::octets(m, "MFG:ZQ;MDL:A;"); });
	ZQ_ASSERT_READY(agent);
	// One past the table, one below it, and a number too large for 32 bits, which must be refused
	// and not wrapped or cut.
	for (std::string p : {"4", "-1", "99999999999"}) {
		LogCapture log;
		EXPECT_EQ(open("zq:/net/A?ip=" + agent.address() + "&port=" + p), ZQMUX_ERR_INVALID_PORT);
		EXPECT_EQ(log.count_prefix("invalid ip port="), 1) << p;
		EXPECT_EQ(dtab->device[1].index, 0);
	}
	// The port is checked before any SNMP traffic, so a bad one costs no time-out.
	EXPECT_TRUE(agent.requests().empty());
	// Port 0 opens, with the empty community.
	ASSERT_EQ(open("zq:/net/A?ip=" + agent.address() + "&port=0"), ZQMUX_OK);
	EXPECT_EQ(dtab->device[1].port, 0);
	// A successful open reads the device ID once.
	ASSERT_EQ(agent.requests().size(), 1u);
	EXPECT_EQ(agent.requests()[0].community, "");
}

TEST_F(DeviceOpen, NoDeviceIdAndLaterReads)
{
	// Guards id and silent, which the agent's handler reads while the test changes them.
	std::mutex mu;
	std::string id = "MFG:ZQ;MDL:A;";
	bool silent = false;
	SnmpSim agent([&](const ber::Message &m) -> std::optional<SnmpAnswer> {
		std::lock_guard<std::mutex> g(mu);
		if (silent)
			return std::nullopt;
		return SnmpSim::octets(m, id);
	});
	ZQ_ASSERT_READY(agent);
	{
		// The lock is held for the assignment only. The handler takes the same mutex, so holding
		// it across the open would keep the agent from deciding on its answer.
		std::lock_guard<std::mutex> g(mu);
		silent = true;
	}
	LogCapture log;
	EXPECT_EQ(open("zq:/net/A?ip=" + agent.address()), ZQMUX_ERR_IO);
	EXPECT_TRUE(log.has("unable to read device-id\n", LOG_ERR));
	EXPECT_EQ(dtab->device[1].index, 0);

	{
		std::lock_guard<std::mutex> g(mu);
		silent = false;
	}
	ASSERT_EQ(open("zq:/net/A?ip=" + agent.address()), ZQMUX_OK);
	{
		std::lock_guard<std::mutex> g(mu);
		id = "MFG:ZQ;MDL:A;S:0;"; // the cache follows the device
	}
	char buf[64];
	int n = -7;
	// The ID is asked of the device again and not served from the slot; the copy in the slot is
	// then renewed.
	ASSERT_EQ(zqmux_get_device_id(1, buf, sizeof(buf), &n), ZQMUX_OK);
	EXPECT_EQ(std::string(buf, n), "MFG:ZQ;MDL:A;S:0;");
	EXPECT_EQ(std::string(dtab->device[1].id), "MFG:ZQ;MDL:A;S:0;");
	{
		std::lock_guard<std::mutex> g(mu);
		silent = true;
	}
	// The failed open logged this same message, so the old lines have to go before the next check.
	log.clear();
	EXPECT_EQ(zqmux_get_device_id(1, buf, sizeof(buf), &n), ZQMUX_ERR_IO);
	// n held a real length from the read before. It is set to 0 on failure, and the older ID is
	// not offered in its place.
	EXPECT_EQ(n, 0);
	EXPECT_TRUE(log.has("unable to read device-id\n", LOG_ERR));
}

TEST_F(DeviceOpen, RawSlotsRefuse)
{
	// Data moves through channels, each with a socket of its own. The device-level calls refuse
	// with a negative errno value, unlike the ZQMUX codes of the API.
	EXPECT_EQ(netd_device_ops.write(1, "x", 1, 1000), -EIO);
	char b;
	EXPECT_EQ(netd_device_ops.read(1, &b, 1, 1000), -EIO);
}

// ---- channels against the simulated device ----------------------------

class Channels : public ::testing::Test {
protected:
	void SetUp() override
	{
		ZQ_NEED_ROOT();
		agent = std::make_unique<SnmpSim>(
			[](const ber::Message &m) { return SnmpSim::octets(m, "MFG:ZQ;MDL:Alpha 9;"); });
		ZQ_ASSERT_READY(*agent);
		// The simulator takes the agent's address because a URI has a single ip for both SNMP and
		// the TCP services.
		dev = std::make_unique<DeviceSim>(agent->address());
	}
	void TearDown() override
	{
		// The library lets go first, so its closes run while the simulated device is still there.
		close_everything();
		dev.reset();
	}
	std::string uri(const std::string &params = "") const
	{
		return "zq:/net/Alpha_9?ip=" + agent->address() + params;
	}
	// A failed ASSERT in here leaves only this helper; the calling test goes on.
	void open_device(const std::string &params = "", int mode = 2)
	{
		int dd = 0;
		ASSERT_EQ(zqmux_device_open(uri(params).c_str(), mode, &dd), ZQMUX_OK);
	}
	// Needed before open_channel and not before open_device: opening the device talks SNMP only,
	// and the TCP connect comes with the channel.
	void listen(int port, Behavior b) { ASSERT_TRUE(dev->listen(port, b)) << dev->error(); }
	// Presets cd to -7, so a test can see that a failed open left it alone.
	int open_channel(const char *name, int *cd)
	{
		*cd = -7;
		return zqmux_channel_open(1, name, cd);
	}

	std::unique_ptr<SnmpSim> agent;
	std::unique_ptr<DeviceSim> dev;
};

TEST_F(Channels, PrintDataArrivesIntact)
{
	listen(9100, DeviceSim::sink());
	open_device();
	LogCapture log;
	int cd;
	ASSERT_EQ(open_channel("print", &cd), ZQMUX_OK);
	EXPECT_EQ(cd, 2);
	EXPECT_TRUE(log.has("new print channel=2 clientCnt=1 channelCnt=1\n", LOG_INFO));
	EXPECT_EQ(dtab->device[1].channelCnt, 1);

	std::string data = pattern(4 << 20);
	// 4 MiB in 64 writes of 64 KiB. Each must take its whole piece, or the next offset would leave
	// a gap.
	for (size_t off = 0; off < data.size(); off += 65536) {
		int n = -7;
		ASSERT_EQ(zqmux_channel_write(1, cd, data.data() + off, 65536, 5, &n), ZQMUX_OK);
		ASSERT_EQ(n, 65536);
	}
	// A write returns once the kernel has the bytes, so the comparison has to wait for their
	// arrival.
	ASSERT_TRUE(dev->wait_received(9100, data.size()));
	EXPECT_TRUE(dev->log(9100).received == data) << "print data differs";

	auto t0 = clock_type::now();
	EXPECT_EQ(zqmux_channel_close(1, cd), ZQMUX_OK);
	// The lower bound is a little under 1 s to allow for timer rounding.
	EXPECT_GE(since(t0), 0.9) << "the close pauses 1 s";
	EXPECT_TRUE(log.has("removed print channel=2 clientCnt=0 channelCnt=0\n", LOG_INFO));
	EXPECT_TRUE(dev->wait_closed(9100));
	EXPECT_EQ(dtab->device[1].channel[2].tcp_socket, -1);
}

TEST_F(Channels, WriteTraceNamesTheLastPiece)
{
	// A slow reader with a small receive buffer, together with the small send buffer set below,
	// makes the kernel take the 1 MiB write in pieces.
	SinkOptions slow;
	slow.rcvbuf = 65536;
	slow.read_size = 8192;
	slow.delay_us = 100;
	listen(9100, DeviceSim::sink(slow));
	open_device();
	int cd;
	ASSERT_EQ(open_channel("print", &cd), ZQMUX_OK);
	int sndbuf = 16384;
	setsockopt(dtab->device[1].channel[cd].tcp_socket, SOL_SOCKET, SO_SNDBUF, &sndbuf,
		   sizeof(sndbuf));
	std::string data = pattern(1 << 20);
	LogCapture log;
	int n = -7;
	ASSERT_EQ(zqmux_channel_write(1, cd, data.data(), (int)data.size(), 5, &n), ZQMUX_OK);
	EXPECT_EQ(n, (int)data.size());
	// One trace line, with the last send's count (the stack took it in
	// many), and a dump of the buffer's first 32 bytes.
	ASSERT_EQ(log.count_prefix("write socket="), 1);
	std::string line;
	for (auto &m : log.messages())
		if (m.rfind("write socket=", 0) == 0)
			line = m;
	int sock = 0, last = 0, size = 0;
	ASSERT_EQ(sscanf(line.c_str(), "write socket=%d len=%d size=%d", &sock, &last, &size), 3);
	EXPECT_EQ(size, (int)data.size());
	EXPECT_GT(last, 0);
	// A last count below the total proves that more than one send was needed; with a single send
	// the two would be equal.
	EXPECT_LT(last, size);
	// The dump has 16 bytes to a row with decimal offsets, so 32 bytes make the rows 0000 and 0016
	// and no third one.
	EXPECT_EQ(log.count_prefix("[0000]   "), 1);
	EXPECT_EQ(log.count_prefix("[0016]   "), 1);
	EXPECT_EQ(log.count_prefix("[0032]   "), 0);
	ASSERT_TRUE(dev->wait_received(9100, data.size()));
	EXPECT_TRUE(dev->log(9100).received == data);
}

TEST_F(Channels, EmptyWrite)
{
	listen(9100, DeviceSim::sink());
	open_device();
	int cd;
	ASSERT_EQ(open_channel("print", &cd), ZQMUX_OK);
	LogCapture log;
	int n = -7;
	// Writing nothing succeeds. It still leaves a trace line, with both counts 0, but no dump
	// rows.
	EXPECT_EQ(zqmux_channel_write(1, cd, "", 0, 5, &n), ZQMUX_OK);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(log.count_prefix("write socket="), 1);
	bool len0 = false;
	for (auto &m : log.messages())
		len0 |= m.find(" len=0 size=0\n") != std::string::npos;
	EXPECT_TRUE(len0);
	EXPECT_EQ(log.count_prefix("[0000]"), 0);
}

TEST_F(Channels, ReadsWhatComesAndAClosedPeer)
{
	listen(9100, DeviceSim::greet("hello, host", DeviceSim::close_at_once()));
	open_device();
	int cd;
	ASSERT_EQ(open_channel("print", &cd), ZQMUX_OK);
	LogCapture log;
	char buf[100];
	int n = -7;
	// A read returns as soon as something is there: 11 bytes, without waiting for the 100 asked
	// for or for the time limit.
	ASSERT_EQ(zqmux_channel_read(1, cd, buf, sizeof(buf), 5, &n), ZQMUX_OK);
	EXPECT_EQ(std::string(buf, n), "hello, host");
	EXPECT_EQ(log.count_prefix("read socket="), 1);
	EXPECT_EQ(log.count_prefix("[0000]   68 65 6C 6C 6F "), 1);
	// The device has closed: success with no bytes.
	n = -7;
	// Callers have to take n == 0 with ZQMUX_OK as the end of the stream; a device that is only
	// quiet gives ZQMUX_ERR_TIMEOUT.
	EXPECT_EQ(zqmux_channel_read(1, cd, buf, sizeof(buf), 5, &n), ZQMUX_OK);
	EXPECT_EQ(n, 0);
}

TEST_F(Channels, ReadTimeOut)
{
	listen(9100, DeviceSim::silent());
	open_device();
	int cd;
	ASSERT_EQ(open_channel("print", &cd), ZQMUX_OK);
	LogCapture log;
	char buf[16];
	int n = -7;
	auto t0 = clock_type::now();
	EXPECT_EQ(zqmux_channel_read(1, cd, buf, sizeof(buf), 1, &n), ZQMUX_ERR_TIMEOUT);
	EXPECT_GT(since(t0), 0.9);
	EXPECT_LT(since(t0), 5.0);
	// n is cleared on a time-out, so the -7 does not survive as it does for cd in a failed open.
	EXPECT_EQ(n, 0);
	EXPECT_TRUE(log.has("timeout read_channel sec=1 " + uri() + "\n", LOG_ERR));
}

TEST_F(Channels, ReadRefusedInTheUniMode)
{
	listen(9100, DeviceSim::silent());
	open_device("", ZQMUX_IO_MODE_UNI);
	int cd;
	ASSERT_EQ(open_channel("print", &cd), ZQMUX_OK);
	LogCapture log;
	char buf[16];
	int n = -7;
	auto t0 = clock_type::now();
	EXPECT_EQ(zqmux_channel_read(1, cd, buf, sizeof(buf), 5, &n), ZQMUX_ERR_INVALID_STATE);
	// Far below the 5 s asked for: the mode is checked before any waiting starts.
	EXPECT_LT(since(t0), 0.5);
	EXPECT_TRUE(log.has("invalid channel_read io_mode=0\n", LOG_ERR));
}

TEST_F(Channels, MessageChannelHasNoSocket)
{
	open_device();
	int cd;
	// No listener was set up, and the open succeeds all the same, because this channel makes no
	// connection.
	ASSERT_EQ(open_channel("zq-message", &cd), ZQMUX_OK);
	EXPECT_EQ(cd, 1);
	LogCapture log;
	int n = -7;
	char buf[8];
	EXPECT_EQ(zqmux_channel_write(1, cd, "x", 1, 5, &n), ZQMUX_ERR_INVALID_STATE);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(zqmux_channel_read(1, cd, buf, 8, 5, &n), ZQMUX_ERR_INVALID_STATE);
	// One message from the write and one from the read.
	EXPECT_EQ(log.count("invalid data link socket=-1 " + uri() + "\n", LOG_ERR), 2);
	auto t0 = clock_type::now();
	EXPECT_EQ(zqmux_channel_close(1, cd), ZQMUX_OK);
	EXPECT_LT(since(t0), 0.5) << "no socket, no pause";
}

TEST_F(Channels, ServicesWithoutANetworkPort)
{
	open_device();
	struct {
		const char *name;
		int channel;
	} cases[] = {{"zq-marvell-ews", 25}, {"zq-wificonfig", 43}, {"zq-devmgmt", 44}};
	for (auto &c : cases) {
		LogCapture log;
		int cd;
		// The name is known, so the channel record is claimed before the missing port is noticed.
		// The failure must then release it, which the "removed" line and the zero counts confirm.
		EXPECT_EQ(open_channel(c.name, &cd), ZQMUX_ERR_INVALID_SERVICE) << c.name;
		EXPECT_EQ(cd, -7);
		EXPECT_TRUE(log.has("unsupported service " + std::to_string(c.channel) + " " + uri() + "\n",
				    LOG_ERR));
		EXPECT_TRUE(log.has(std::string("removed ") + c.name + " channel=" +
					    std::to_string(c.channel) + " clientCnt=0 channelCnt=0\n",
				    LOG_INFO));
		EXPECT_EQ(dtab->device[1].channel[c.channel].clientCnt, 0);
		EXPECT_EQ(dtab->device[1].channelCnt, 0);
	}
	LogCapture log;
	int cd;
	EXPECT_EQ(open_channel("zq-nothing", &cd), ZQMUX_ERR_INVALID_SERVICE);
	EXPECT_EQ(log.count_prefix("new "), 0); // refused before the record is claimed
}

TEST_F(Channels, BusyChannel)
{
	listen(9100, DeviceSim::sink());
	open_device();
	int cd;
	ASSERT_EQ(open_channel("print", &cd), ZQMUX_OK);
	LogCapture log;
	int cd2;
	// "printer" leads to channel 2 just as "print" does, and a channel has one user at a time. The
	// refused open must not raise channelCnt.
	EXPECT_EQ(open_channel("printer", &cd2), ZQMUX_ERR_BUSY);
	EXPECT_EQ(cd2, -7);
	EXPECT_TRUE(log.has("printer channel=2 is busy, used by [" + std::to_string(getpid()) +
				    "], clientCnt=1 channelCnt=1\n",
			    LOG_ERR));
	EXPECT_EQ(dtab->device[1].channelCnt, 1);
}

TEST_F(Channels, ConnectFailuresLeaveNoSocket)
{
	open_device(); // nothing listens
	// The scan message has a form of its own, with the error number before the port: 111 is
	// ECONNREFUSED on Linux.
	struct {
		const char *name;
		int channel;
		std::string message;
	} cases[] = {
		{"print", 2, "unable to connect to print port 9100: Connection refused "},
		{"zq-scan", 4, "unable to connect to scan err=111 port 9290: Connection refused "},
		{"zq-fax-send", 7, "unable to connect to port 9220: Connection refused "},
		{"zq-ews", 18, "unable to connect to ews port 80: Connection refused "},
		{"zq-soap-scan", 19, "unable to connect to soap-scan port 8289: Connection refused "},
		{"zq-soap-fax", 20, "unable to connect to soap-fax port 8295: Connection refused "},
		{"zq-marvell-scan", 21, "unable to connect to marvell-scan port 8290: Connection refused "},
		{"zq-marvell-fax", 22, "unable to connect to marvell-fax port 8285: Connection refused "},
		{"zq-ews-ledm", 23, "unable to connect to ledm-scan port 8080: Connection refused "},
	};
	// All cases share one open device, so a count or socket left behind by one failure would show
	// in the later checks.
	for (auto &c : cases) {
		LogCapture log;
		int cd;
		EXPECT_EQ(open_channel(c.name, &cd), ZQMUX_ERR_IO) << c.name;
		EXPECT_TRUE(log.has(c.message + uri() + "\n", LOG_ERR)) << c.name;
		EXPECT_EQ(dtab->device[1].channel[c.channel].clientCnt, 0);
		EXPECT_EQ(dtab->device[1].channel[c.channel].tcp_socket, -1);
	}
	EXPECT_EQ(dtab->device[1].channelCnt, 0);
}

TEST_F(Channels, SocketMessagesCarryTheirOwnLines)
{
	open_device(); // nothing listens: every connect is refused
	struct {
		const char *name;
		const char *open_fmt;
		const char *connect_fmt;
	} cases[] = {
		{"print", "unable to open print port %d", "unable to connect to print port %d"},
		{"zq-scan", "unable to open scan port %d", "unable to connect to scan err=%d"},
		{"zq-fax-send", "unable to open port %d", "unable to connect to port %d"},
		{"zq-ews", "unable to open ews port %d", "unable to connect to ews port %d"},
		{"zq-soap-scan", "unable to open soap-scan port %d",
		 "unable to connect to soap-scan port %d"},
		{"zq-soap-fax", "unable to open soap-fax port %d", "unable to connect to soap-fax port %d"},
		{"zq-marvell-scan", "unable to open marvell-scan port %d",
		 "unable to connect to marvell-scan port %d"},
		{"zq-marvell-fax", "unable to open marvell-fax port %d",
		 "unable to connect to marvell-fax port %d"},
		{"zq-ews-ledm", "unable to open ledm-scan port %d", "unable to connect to ledm-scan port %d"},
	};
	// Returns the first error line that starts with the fixed text, or an empty LogLine, which
	// raised_at_its_line rejects.
	auto failure_line = [](const LogCapture &log, const std::string &fixed) -> LogLine {
		for (auto &l : log.lines())
			if (l.prio == LOG_ERR && l.message.rfind(fixed, 0) == 0)
				return l;
		return {};
	};
	for (auto &c : cases) {
		LogCapture log;
		int cd;
		EXPECT_EQ(open_channel(c.name, &cd), ZQMUX_ERR_IO) << c.name;
		std::string fmt = c.connect_fmt;
		LogLine l = failure_line(log, fmt.substr(0, fmt.find('%')));
		EXPECT_TRUE(raised_at_its_line(l, fmt)) << c.name << " logged at line " << l.line;
	}

	// No descriptor left for the socket: the open messages.
	rlimit saved{};
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
	std::vector<int> fillers;
	rlimit low = saved;
	low.rlim_cur = 64; // descriptors already above stay open
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	// dup takes the lowest free number, so this fills every gap below 64 and stops when the limit
	// makes it return -1. After that socket() fails too.
	for (int fd = dup(0); fd >= 0; fd = dup(0))
		fillers.push_back(fd);
	// The lines are only collected here and are judged once descriptors are available again.
	std::vector<LogLine> seen;
	for (auto &c : cases) {
		LogCapture log;
		int cd;
		int r = open_channel(c.name, &cd);
		std::string fmt = c.open_fmt;
		seen.push_back(failure_line(log, fmt.substr(0, fmt.find('%'))));
		EXPECT_EQ(r, ZQMUX_ERR_IO) << c.name;
	}
	for (int fd : fillers)
		close(fd);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
	for (size_t i = 0; i < seen.size(); i++)
		EXPECT_TRUE(raised_at_its_line(seen[i], cases[i].open_fmt))
			<< cases[i].name << " logged at line " << seen[i].line << ": " << seen[i].message;
	EXPECT_EQ(dtab->device[1].channelCnt, 0);
}

TEST_F(Channels, ConcurrentClosesOfOneChannel)
{
	listen(9100, DeviceSim::sink());
	open_device();
	int message = 0, cd = 0;
	// Stays open throughout, so channelCnt should fall from 2 to 1. Ending above 0 makes a count
	// lowered twice visible.
	ASSERT_EQ(open_channel("zq-message", &message), ZQMUX_OK);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(open_channel("print", &cd), ZQMUX_OK) << "round " << round;
		LogCapture log;
		// Four threads close the same channel. One wins, and the other three must find it already
		// closed and change nothing, neither the count nor the socket.
		close_tally t = close_from_threads(log, cd, 4);
		EXPECT_EQ(t.ok, 1) << "round " << round;
		EXPECT_EQ(t.refused, 3) << "round " << round;
		EXPECT_EQ(t.other, 0) << "round " << round;
		EXPECT_EQ(log.count("invalid channel_close state\n", LOG_ERR), 3);
		EXPECT_EQ(log.count_prefix("removed print channel=2 "), 1);
		EXPECT_TRUE(log.has("removed print channel=2 clientCnt=0 channelCnt=1\n", LOG_INFO));
		EXPECT_EQ(dtab->device[1].channel[cd].clientCnt, 0);
		EXPECT_EQ(dtab->device[1].channelCnt, 1); // zq-message is still open
		EXPECT_EQ(dtab->device[1].channel[cd].tcp_socket, -1);
	}
	EXPECT_TRUE(dev->wait_closed(9100));
}

TEST_F(Channels, PortZeroAndTheQuillonTablesBeyondPortOne)
{
	open_device("&port=0");
	LogCapture log;
	int cd;
	// Device port 0 is valid for SNMP but has no print port; the lookup gives TCP port 0 and the
	// connect fails.
	EXPECT_EQ(open_channel("print", &cd), ZQMUX_ERR_IO);
	EXPECT_EQ(log.count_prefix("unable to connect to print port 0: "), 1);
	close_everything();

	// A second device port in this mode: the card-access lookup again gives TCP port 0, although
	// device port 1 has an entry, 8292.
	open_device("&port=2", ZQMUX_IO_MODE_DOT4_QUILLON);
	EXPECT_EQ(open_channel("zq-scan", &cd), ZQMUX_ERR_IO);
	EXPECT_EQ(log.count_prefix("unable to connect to scan err="), 1);
	EXPECT_EQ(open_channel("zq-card-access", &cd), ZQMUX_ERR_IO);
	EXPECT_EQ(log.count_prefix("unable to connect to port 0: "), 1);
}

TEST_F(Channels, ScanRefusalAndSilence)
{
	listen(9290, DeviceSim::greet("503 busy, try later\n", DeviceSim::silent()));
	open_device();
	LogCapture log;
	int cd;
	// The number at the start of the scan port's first line decides: 0 lets the open go on, and
	// 503 refuses it and frees the channel.
	EXPECT_EQ(open_channel("zq-scan", &cd), ZQMUX_ERR_IO);
	EXPECT_TRUE(log.has("invalid scan response 503 port 9290 " + uri() + "\n", LOG_ERR));
	EXPECT_EQ(dtab->device[1].channel[4].clientCnt, 0);
	close_everything();
	// A new simulator, so that port 9290 can be given another behaviour.
	dev = std::make_unique<DeviceSim>(agent->address());

	listen(9290, DeviceSim::silent());
	open_device();
	log.clear();
	auto t0 = clock_type::now();
	// Silence is not a refusal here. The open waits its 2 s, logs the time-out as an error and
	// still succeeds; the generic handshake fails in the same situation.
	EXPECT_EQ(open_channel("zq-scan", &cd), ZQMUX_OK);
	EXPECT_GT(since(t0), 1.9);
	EXPECT_TRUE(log.has("timeout read_channel sec=2 " + uri() + "\n", LOG_ERR));
}

TEST_F(Channels, ScanTextWithoutANumberIsAccepted)
{
	listen(9290, DeviceSim::greet("ready\n", DeviceSim::silent()));
	open_device();
	int cd;
	// The line holds no number that could refuse the open.
	EXPECT_EQ(open_channel("zq-scan", &cd), ZQMUX_OK);
	EXPECT_EQ(cd, 4);
}

TEST_F(Channels, GenericHandshake)
{
	// Three replies in order: the greeting, the answer to "open 7" and the answer to "data". The
	// channel number goes into the open line.
	listen(9220, DeviceSim::handshake("220 hello\n", "200 ok\n", "200 go\n"));
	open_device();
	int cd;
	ASSERT_EQ(open_channel("zq-fax-send", &cd), ZQMUX_OK);
	EXPECT_EQ(cd, 7);
	int n;
	ASSERT_EQ(zqmux_channel_write(1, cd, "FAXDATA", 7, 5, &n), ZQMUX_OK);
	// 19 bytes are "open 7\n" (7), "data\n" (5) and "FAXDATA" (7).
	ASSERT_TRUE(dev->wait_received(9220, 19));
	EXPECT_EQ(dev->log(9220).received, "open 7\ndata\nFAXDATA");
}

TEST_F(Channels, GenericHandshakeFailures)
{
	// One refusal at each step. The received text shows how far the exchange got, since nothing
	// more is sent after a wrong reply. The last reply must be exactly 200: even 201 is refused.
	struct {
		const char *what;
		Behavior device;
		std::string message, received;
	} cases[] = {
		{"greeting 421", DeviceSim::handshake("421 go away\n", "", ""),
		 "invalid response 421 port 9220 ", ""},
		{"open refused", DeviceSim::handshake("220 hello\n", "500 no\n", ""),
		 "invalid response 500 port 9220 ", "open 15\n"},
		{"data refused", DeviceSim::handshake("220 hello\n", "200 ok\n", "201 what\n"),
		 "invalid response 201 port 9220 ", "open 15\ndata\n"},
	};
	for (auto &c : cases) {
		dev = std::make_unique<DeviceSim>(agent->address());
		listen(9220, c.device);
		open_device();
		LogCapture log;
		int cd;
		EXPECT_EQ(open_channel("zq-configuration-download", &cd), ZQMUX_ERR_IO) << c.what;
		EXPECT_TRUE(log.has(c.message + uri() + "\n", LOG_ERR)) << c.what;
		// Waiting for the close first makes the received text final before it is compared.
		EXPECT_TRUE(dev->wait_closed(9220)) << c.what;
		EXPECT_EQ(dev->log(9220).received, c.received) << c.what;
		close_everything();
	}
}

TEST_F(Channels, GenericHandshakeSilence)
{
	// The empty last reply stands for a device that never answers "data".
	listen(9220, DeviceSim::handshake("220 hello\n", "200 ok\n", ""));
	open_device();
	LogCapture log;
	int cd;
	auto t0 = clock_type::now();
	EXPECT_EQ(open_channel("zq-card-access", &cd), ZQMUX_ERR_IO);
	EXPECT_GT(since(t0), 1.9);
	EXPECT_LT(since(t0), 6.0);
	EXPECT_TRUE(log.has("timeout read_channel sec=2 " + uri() + "\n", LOG_ERR));
	// A reply that never came counts as response 0, which is not the 200 required, so the open
	// fails.
	EXPECT_TRUE(log.has("invalid response 0 port 9220 " + uri() + "\n", LOG_ERR));
}

TEST_F(Channels, LongServiceNameIsCut)
{
	listen(9100, DeviceSim::sink());
	open_device();
	std::string name = "print" + std::string(300, 'x');
	int cd;
	ASSERT_EQ(open_channel(name.c_str(), &cd), ZQMUX_OK);
	// The name has 305 characters, and its first 255 are kept. The cut does not change which
	// channel is opened.
	EXPECT_EQ(std::string(dtab->device[1].channel[2].service_name), name.substr(0, 255));
}

// The wait for room is 1 s here (45 s by default) for a piece, however
// often SIGALRM (every 100 ms, for 6 s) interrupts it.
TEST_F(Channels, WriteTimeOutKeepsTheChannel)
{
	netd_waits.write_sec = 1;
	// The device reads nothing, so the write can progress only until the buffers on both sides are
	// full; 64 MiB is far more than they hold.
	SinkOptions stuck;
	stuck.rcvbuf = 4096;
	stuck.stop_reading_after = 0;
	std::string data = pattern(64 << 20);
	for (bool signals : {false, true}) {
		dev = std::make_unique<DeviceSim>(agent->address());
		listen(9100, DeviceSim::sink(stuck));
		open_device();
		int cd;
		ASSERT_EQ(open_channel("print", &cd), ZQMUX_OK);
		LogCapture log;
		std::unique_ptr<SignalStorm> storm;
		if (signals)
			storm = std::make_unique<SignalStorm>(std::chrono::milliseconds(100),
							      std::chrono::seconds(6));
		int n = -7;
		auto t0 = clock_type::now();
		// The time argument is 0, yet the call waits about 1 s: the limit for a write comes from
		// netd_waits.write_sec and not from the caller.
		EXPECT_EQ(zqmux_channel_write(1, cd, data.data(), (int)data.size(), 0, &n),
			  ZQMUX_ERR_TIMEOUT);
		EXPECT_GT(since(t0), 0.95) << signals;
		EXPECT_LT(since(t0), 5.0) << signals;
		// The bytes taken before the stall are reported, so the caller knows how much of the data
		// was accepted.
		EXPECT_GT(n, 0);
		EXPECT_LT(n, (int)data.size());
		if (storm) {
			// In a wait of about 1 s some ten signals are due. Asking for 5 makes sure that the
			// wait really was interrupted.
			EXPECT_GE(storm->delivered(), 5);
		}
		EXPECT_TRUE(log.has("timeout write_channel " + uri() + "\n", LOG_ERR));
		EXPECT_NE(dtab->device[1].channel[cd].tcp_socket, -1); // still open
		EXPECT_EQ(dtab->device[1].channel[cd].clientCnt, 1);
		storm.reset();
		close_everything();
		// close_everything has just put back 45 s, which would make the second round miss its 5 s
		// bound.
		netd_waits.write_sec = 1;
	}
}

TEST_F(Channels, DefaultWaits)
{
	// Pins the values that close_everything restores, so the two places have to change together.
	EXPECT_EQ(netd_waits.write_sec, 45);
	EXPECT_EQ(netd_waits.connect_sec, 15);
}

TEST_F(Channels, PeerClosingMidStream)
{
	SinkOptions cut;
	// The reset reaches the host some time after the bytes that caused it. Earlier writes may
	// still succeed, so the loop below goes on until one fails.
	cut.reset_after = 100000;
	listen(9100, DeviceSim::sink(cut));
	open_device();
	int cd;
	ASSERT_EQ(open_channel("print", &cd), ZQMUX_OK);
	std::string data = pattern(65536);
	LogCapture log;
	int result = ZQMUX_OK, n = 0;
	// The process survives (no SIGPIPE) and the write reports the failure.
	for (int i = 0; i < 2000 && result == ZQMUX_OK; i++)
		result = zqmux_channel_write(1, cd, data.data(), (int)data.size(), 5, &n);
	EXPECT_EQ(result, ZQMUX_ERR_IO);
	EXPECT_LT(n, (int)data.size());
	// The loop stops at the first failed write, so there is exactly one message.
	EXPECT_EQ(log.count_prefix("unable to write_channel: "), 1);
}

TEST_F(Channels, ConnectIsBounded)
{
	netd_waits.connect_sec = 1;
	// A listener that accepts nothing, with its queue filled: further
	// connection requests go unanswered.
	ASSERT_TRUE(dev->listen(9100, DeviceSim::silent(), 0, false)) << dev->error();
	int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(9100);
	inet_pton(AF_INET, agent->address().c_str(), &to.sin_addr);
	// Takes the only place in the accept queue. It has to be connected before the library tries,
	// or the library's own connect would succeed.
	ASSERT_EQ(connect(filler, (sockaddr *)&to, sizeof(to)), 0);
	open_device();
	LogCapture log;
	int cd;
	auto t0 = clock_type::now();
	EXPECT_EQ(open_channel("print", &cd), ZQMUX_ERR_IO);
	EXPECT_GT(since(t0), 0.9);
	EXPECT_LT(since(t0), 5.0);
	// The library's own limit of 1 s is reported in the words of a connect time-out from the
	// system.
	EXPECT_TRUE(log.has("unable to connect to print port 9100: Connection timed out " + uri() + "\n",
			    LOG_ERR));
	EXPECT_EQ(dtab->device[1].channel[2].tcp_socket, -1);
	close(filler);
}

TEST_F(Channels, AWaitingReadHoldsTheDevice)
{
	listen(9100, DeviceSim::silent());
	open_device();
	int cd;
	ASSERT_EQ(open_channel("print", &cd), ZQMUX_OK);
	std::atomic<bool> reading{false};
	std::thread reader([&] {
		char buf[8];
		int n;
		reading = true;
		EXPECT_EQ(zqmux_channel_read(1, cd, buf, sizeof(buf), 2, &n), ZQMUX_ERR_TIMEOUT);
	});
	while (!reading)
		usleep(1000);
	// The flag is set just before the read is called, so this pause gives the reader time to get
	// into its wait and hold the device.
	usleep(200000);
	// The status takes no lock; the ID read waits for the device.
	auto t0 = clock_type::now();
	unsigned status = 0;
	EXPECT_EQ(zqmux_get_device_status(1, &status), ZQMUX_OK);
	EXPECT_LT(since(t0), 0.5);
	char id[64];
	int n;
	EXPECT_EQ(zqmux_get_device_id(1, id, sizeof(id), &n), ZQMUX_OK);
	// About 1.8 s of the 2 s read were left when the clock started; the ID can only be read after
	// that.
	EXPECT_GT(since(t0), 1.0);
	reader.join();
}

// ---- the close, signals, bytes that come with a reply -----------------

// A device that sends a line at connect, which the caller never reads (a
// printer's status on its back channel). The close still delivers every
// byte written, then the end of the stream; whatever the device does, the
// close takes its 1 s pause and no more.
TEST_F(Channels, CloseDeliversPastUnreadInput)
{
	SinkOptions counting;
	// Keeps a count and a hash of the data and not the bytes themselves.
	counting.keep = false;
	SinkOptions stuck;
	stuck.stop_reading_after = 0;
	struct {
		const char *what;
		Behavior device;
		size_t bytes; // written before the close
		bool counts;  // the device reads all and then ends its side
	} cases[] = {
		{"counts", DeviceSim::greet("status: ready\n", DeviceSim::sink(counting)), 4 << 20, true},
		{"never reads", DeviceSim::greet("status: ready\n", DeviceSim::sink(stuck)), 1000, false},
		{"never stops sending", DeviceSim::flood(), 1000, false},
	};
	for (auto &c : cases) {
		dev = std::make_unique<DeviceSim>(agent->address());
		listen(9100, c.device);
		open_device();
		int cd;
		ASSERT_EQ(open_channel("print", &cd), ZQMUX_OK) << c.what;
		// Waits until the device's line lies unread in the socket. That is the hard case: on
		// Linux, closing a socket with unread input sends a reset, which can destroy data still on
		// its way to the device.
		pollfd p{dtab->device[1].channel[cd].tcp_socket, POLLIN, 0};
		ASSERT_EQ(poll(&p, 1, 5000), 1) << c.what << ": the device's line came";
		std::string data = pattern(c.bytes);
		for (size_t off = 0; off < data.size(); off += 65536) {
			// The last piece may be short: the 1000-byte cases are one write of 1000.
			int n = -7, piece = (int)std::min<size_t>(65536, data.size() - off);
			ASSERT_EQ(zqmux_channel_write(1, cd, data.data() + off, piece, 5, &n), ZQMUX_OK);
			ASSERT_EQ(n, piece);
		}
		auto t0 = clock_type::now();
		EXPECT_EQ(zqmux_channel_close(1, cd), ZQMUX_OK) << c.what;
		EXPECT_GT(since(t0), 0.95) << c.what;
		// The upper bound matters for the devices that never read or never stop sending; neither
		// may stretch the pause.
		EXPECT_LT(since(t0), 1.5) << c.what;
		if (c.counts) {
			EXPECT_TRUE(dev->wait_closed(9100)) << c.what;
			PortLog l = dev->log(9100);
			EXPECT_EQ(l.count, data.size()) << c.what;
			// The expected hash starts from the value in a fresh PortLog, the same start the
			// simulator's log has.
			EXPECT_EQ(l.hash, fnv1a(PortLog{}.hash, data.data(), data.size())) << c.what;
		}
		close_everything();
	}
}

// SIGALRM every 100 ms: each wait ends when what it waits for comes or
// when its own time is over, never at a signal.
TEST_F(Channels, SignalsDuringReadsAndTheClose)
{
	listen(9100, DeviceSim::after_ms(1500, DeviceSim::greet("status\n", DeviceSim::silent())));
	open_device();
	int cd;
	ASSERT_EQ(open_channel("print", &cd), ZQMUX_OK);
	SignalStorm storm;
	char buf[64];
	int n = -7;
	auto t0 = clock_type::now();
	ASSERT_EQ(zqmux_channel_read(1, cd, buf, sizeof(buf), 3, &n), ZQMUX_OK);
	EXPECT_EQ(std::string(buf, n), "status\n");
	// Lower and upper bound together show that the read ended with the data, due 1.5 s after the
	// connect, and neither at one of the signals nor at its 3 s limit.
	EXPECT_GT(since(t0), 1.4);
	EXPECT_LT(since(t0), 2.5);

	t0 = clock_type::now();
	EXPECT_EQ(zqmux_channel_read(1, cd, buf, sizeof(buf), 1, &n), ZQMUX_ERR_TIMEOUT);
	EXPECT_GT(since(t0), 0.95);
	// If each signal started the full second afresh, signals every 100 ms would keep this read
	// from ever timing out.
	EXPECT_LT(since(t0), 1.6);

	t0 = clock_type::now();
	EXPECT_EQ(zqmux_channel_close(1, cd), ZQMUX_OK);
	EXPECT_GT(since(t0), 0.95) << "the pause is not cut short";
	// The two reads and the close take about 3.5 s, so around 35 signals are due.
	EXPECT_GE(storm.delivered(), 25);
}

TEST_F(Channels, SignalsDuringTheOpen)
{
	// A generic port that greets late; a scan port that refuses late.
	listen(9220, DeviceSim::after_ms(600, DeviceSim::handshake("220 hi\n", "200 ok\n", "200 go\n")));
	listen(9290, DeviceSim::after_ms(600, DeviceSim::greet("503 busy\n", DeviceSim::silent())));
	// A print port whose accept queue is full at first: the connect
	// completes when the SYN is sent again, after the queue has room.
	socket_owner listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	sockaddr_in at{};
	at.sin_family = AF_INET;
	at.sin_port = htons(9100);
	inet_pton(AF_INET, agent->address().c_str(), &at.sin_addr);
	ASSERT_EQ(bind(listener.get(), (sockaddr *)&at, sizeof(at)), 0);
	// A backlog of 0 leaves room for one waiting connection, which the filler takes.
	ASSERT_EQ(::listen(listener.get(), 0), 0);
	socket_owner filler(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	ASSERT_EQ(connect(filler.get(), (sockaddr *)&at, sizeof(at)), 0);
	// Makes room after 300 ms by accepting the filler, then waits up to 5 s for the library's
	// connection. The poll keeps join from hanging if that never comes.
	std::thread acceptor([&] {
		usleep(300000);
		socket_owner first(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
		pollfd p{listener.get(), POLLIN, 0};
		if (poll(&p, 1, 5000) == 1)
			close(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
	});

	// Longer than the roughly 1 s Linux takes before it sends an unanswered SYN again.
	netd_waits.connect_sec = 3;
	open_device();
	SignalStorm storm;
	LogCapture log;
	int cd;
	auto t0 = clock_type::now();
	EXPECT_EQ(open_channel("print", &cd), ZQMUX_OK);
	EXPECT_GT(since(t0), 0.3);
	EXPECT_LT(since(t0), 3.0);
	acceptor.join();

	t0 = clock_type::now();
	EXPECT_EQ(open_channel("zq-fax-send", &cd), ZQMUX_OK);
	EXPECT_GT(since(t0), 0.55);

	t0 = clock_type::now();
	EXPECT_EQ(open_channel("zq-scan", &cd), ZQMUX_ERR_IO);
	EXPECT_GT(since(t0), 0.55);
	EXPECT_TRUE(log.has("invalid scan response 503 port 9290 " + uri() + "\n", LOG_ERR));
	// An interrupted wait taken for a failure would have logged an "unable to" line, even in an
	// open that fails for another reason.
	EXPECT_EQ(log.count_prefix("unable to "), 0);
	EXPECT_GE(storm.delivered(), 10);
}

// Bytes that a device sends in the segment of its reply are the channel's
// first data, before what the socket brings next. Each reply is still one
// receive: a reply cut across two segments is read as far as the first
// goes, and a scan port that closes lets the open succeed.
TEST_F(Channels, BytesAfterAReplyAreTheChannelsData)
{
	const std::string scan = "SCANDATA-0123456"; // 16 bytes
	const std::string fax = "FAX-RESULT-0042";   // 15 bytes
	const std::string more = pattern(100);
	using D = DeviceSim;
	// data is what the reads must return after the open. With the scan reply cut, "0" alone is
	// accepted and the late newline becomes the first byte of data. With the greeting cut, "22" is
	// judged as the number 22 and refused, although "0 hi" follows.
	struct {
		const char *what, *service;
		int port;
		Behavior device;
		int result;
		std::string data, message;
	} cases[] = {
		{"scan check", "zq-scan", 9290, D::greet("0\n" + scan, D::silent()), ZQMUX_OK, scan, ""},
		{"scan check, then more", "zq-scan", 9290,
		 D::greet("0\n" + scan, D::after_ms(200, D::greet(more, D::silent()))), ZQMUX_OK,
		 scan + more, ""},
		{"handshake", "zq-fax-send", 9220, D::handshake("220 hi\n", "200 ok\n", "200 go\n" + fax),
		 ZQMUX_OK, fax, ""},
		{"scan reply cut", "zq-scan", 9290,
		 D::greet("0", D::after_ms(200, D::greet("\n" + scan, D::silent()))), ZQMUX_OK,
		 "\n" + scan, ""},
		{"scan port closes", "zq-scan", 9290, D::close_at_once(), ZQMUX_OK, "", ""},
		{"greeting cut", "zq-fax-send", 9220,
		 D::greet("22", D::after_ms(200, D::handshake("0 hi\n", "200 ok\n", "200 go\n"))),
		 ZQMUX_ERR_IO, "", "invalid response 22 port 9220 "},
	};
	for (auto &c : cases) {
		dev = std::make_unique<DeviceSim>(agent->address());
		listen(c.port, c.device);
		open_device();
		LogCapture log;
		int cd;
		ASSERT_EQ(open_channel(c.service, &cd), c.result) << c.what;
		if (!c.message.empty()) {
			EXPECT_TRUE(log.has(c.message + uri() + "\n", LOG_ERR)) << c.what;
		}
		std::string got;
		int r = ZQMUX_OK;
		// With a 7-byte buffer the 16 bytes kept from a scan reply need three reads, 7, 7 and 2,
		// so what is left over must survive between calls. Cases that expect no data skip the
		// loop.
		while (got.size() < c.data.size()) {
			char buf[7]; // smaller than what was kept
			int n = -7;
			r = zqmux_channel_read(1, cd, buf, sizeof(buf), 2, &n);
			// An early end of the stream breaks out here and fails the comparison below, where
			// looping on would never finish.
			if (r != ZQMUX_OK || n == 0)
				break;
			got.append(buf, n);
		}
		EXPECT_EQ(r, ZQMUX_OK) << c.what;
		EXPECT_EQ(got, c.data) << c.what;
		close_everything();
	}
}

// ---- the port and handshake of every service --------------------------

enum class peer_kind { sink, scan, handshake, quiet };

// One row of the port table: the service and the channel it must get, the mode and device port to
// open with, and the TCP port and kind of peer expected there.
struct PortCase {
	const char *service;
	int channel, io_mode, device_port, tcp_port;
	peer_kind kind;
};

// Lets gtest name the failing row in readable form.
std::ostream &operator<<(std::ostream &os, const PortCase &c)
{
	return os << c.service << " mode " << c.io_mode << " device port " << c.device_port;
}

// Takes the agent, the simulator and the cleanup from Channels and runs them anew for each row.
class ServicePorts : public Channels, public ::testing::WithParamInterface<PortCase> {};

TEST_P(ServicePorts, ConnectsWhereTheTableSays)
{
	const PortCase &c = GetParam();
	switch (c.kind) {
	case peer_kind::sink:
		listen(c.tcp_port, DeviceSim::sink());
		break;
	case peer_kind::scan:
		listen(c.tcp_port, DeviceSim::greet("0\n", DeviceSim::sink()));
		break;
	case peer_kind::handshake:
		listen(c.tcp_port, DeviceSim::handshake("220 hi\n", "200 ok\n", "200 ok\n"));
		break;
	case peer_kind::quiet: // in the quillon mode nothing is read after the connect
		listen(c.tcp_port, DeviceSim::sink());
		break;
	}
	// Device port 1 is left out of the URI, so those rows also check the default.
	open_device(c.device_port == 1 ? "" : "&port=" + std::to_string(c.device_port), c.io_mode);
	int cd;
	auto t0 = clock_type::now();
	ASSERT_EQ(open_channel(c.service, &cd), ZQMUX_OK);
	// The wait for a reply is 2 s, so an open that wrongly waited for one from these peers would
	// go past 1.5 s.
	if (c.kind == peer_kind::quiet || c.kind == peer_kind::sink) {
		EXPECT_LT(since(t0), 1.5) << "no reply is awaited";
	}
	EXPECT_EQ(cd, c.channel);
	EXPECT_TRUE(dev->wait_accepted(c.tcp_port));
	EXPECT_EQ(dev->log(c.tcp_port).accepted, 1);
	int n;
	ASSERT_EQ(zqmux_channel_write(1, cd, "DATA", 4, 5, &n), ZQMUX_OK);
	// What the device must have received, handshake included: for channel 7 it is "open
	// 7\ndata\nDATA", 16 bytes.
	std::string want = c.kind == peer_kind::handshake
				   ? "open " + std::to_string(c.channel) + "\ndata\nDATA"
				   : "DATA";
	ASSERT_TRUE(dev->wait_received(c.tcp_port, want.size()));
	EXPECT_EQ(dev->log(c.tcp_port).received, want);
}

constexpr int Q = ZQMUX_IO_MODE_DOT4_QUILLON;

// Print, scan and the generic port go up by one with each device port, as in 9100, 9101, 9102,
// while zq-ews stays at 80 on device port 3. The quillon mode moves scan to 8290 and the generic
// services to 8292 and drops their replies, but leaves print where it was.
INSTANTIATE_TEST_SUITE_P(
	Table, ServicePorts,
	::testing::Values(
		PortCase{"print", 2, 2, 1, 9100, peer_kind::sink},
		PortCase{"print", 2, 2, 2, 9101, peer_kind::sink},
		PortCase{"print", 2, 2, 3, 9102, peer_kind::sink},
		PortCase{"print", 2, Q, 2, 9101, peer_kind::sink},
		PortCase{"zq-scan", 4, 2, 1, 9290, peer_kind::scan},
		PortCase{"zq-scan", 4, 3, 2, 9291, peer_kind::scan},
		PortCase{"zq-scan", 4, 2, 3, 9292, peer_kind::scan},
		PortCase{"zq-scan", 4, Q, 1, 8290, peer_kind::quiet},
		PortCase{"zq-fax-send", 7, 2, 1, 9220, peer_kind::handshake},
		PortCase{"zq-fax-send", 7, 2, 2, 9221, peer_kind::handshake},
		PortCase{"zq-fax-send", 7, 2, 3, 9222, peer_kind::handshake},
		PortCase{"zq-fax-send", 7, Q, 1, 8292, peer_kind::quiet},
		PortCase{"zq-configuration-upload", 14, 2, 1, 9220, peer_kind::handshake},
		PortCase{"zq-configuration-download", 15, 2, 2, 9221, peer_kind::handshake},
		PortCase{"zq-card-access", 17, 2, 1, 9220, peer_kind::handshake},
		PortCase{"zq-card-access", 17, Q, 1, 8292, peer_kind::quiet},
		PortCase{"zq-ews", 18, 2, 1, 80, peer_kind::sink},
		PortCase{"zq-ews", 18, 1, 3, 80, peer_kind::sink},
		PortCase{"zq-soap-scan", 19, 2, 1, 8289, peer_kind::sink},
		PortCase{"zq-soap-fax", 20, 2, 1, 8295, peer_kind::sink},
		PortCase{"zq-marvell-scan", 21, 2, 1, 8290, peer_kind::sink},
		PortCase{"zq-marvell-fax", 22, 2, 1, 8285, peer_kind::sink},
		PortCase{"zq-ews-ledm", 23, 2, 1, 8080, peer_kind::sink},
		PortCase{"zq-ledm-scan", 24, 2, 1, 8080, peer_kind::sink}));

} // namespace
