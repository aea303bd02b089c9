// Multiplexed writes over a link whose OUT transfers take longer than the
// write's time-out, end to end: the API over the USB transport, fakeusb's
// bus and the simulated peripheral. The device must get exactly the bytes
// that the calls report written, each once and in order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "mux_rig.h"
#include "packet.h"
#include "zqmux_internal.h"

namespace {

using namespace muxrig;
using Bytes = std::vector<uint8_t>;

unsigned no_sleep(unsigned) { return 0; }

constexpr int PAYLOAD = 16378; // of a 16384-byte packet
constexpr int SECTIME = 1;

class MuxWriteTimeout : public ::testing::TestWithParam<int> {
protected:
	void SetUp() override
	{
		fakeusb::reset();
		packet_sleep = no_sleep;
	}
	void TearDown() override
	{
		close_all();
		packet_sleep = sleep;
		fakeusb::reset();
	}
	int mode() const { return GetParam(); }
	bool mlc() const
	{
		return mode() == ZQMUX_IO_MODE_MLC || mode() == ZQMUX_IO_MODE_MLC_MISER;
	}
	// A device in this io mode with the print channel open.
	int start()
	{
		close_all();
		fakeusb::reset();
		fakeusb::peripheral_config cfg;
		cfg.protocol = mlc() ? fakeusb::link_protocol::mlc : fakeusb::link_protocol::dot4;
		r = plug({KIND_PRINTER, KIND_DOT4}, cfg);
		int dd = 0;
		EXPECT_EQ(zqmux_device_open(URI, mode(), &dd), ZQMUX_OK);
		return open("print");
	}
	int open(const char *name)
	{
		int cd = -1;
		EXPECT_EQ(zqmux_channel_open(1, name, &cd), ZQMUX_OK) << name;
		return cd;
	}
	// One write: its result, *done the bytes it reports.
	int write(int cd, const uint8_t *p, size_t n, int *done)
	{
		*done = -1;
		return zqmux_channel_write(1, cd, p, (int)n, SECTIME, done);
	}
	Bytes received(uint8_t socket)
	{
		auto rec = r.periph->record();
		EXPECT_TRUE(rec.errors.empty()) << (rec.errors.empty() ? "" : rec.errors[0]);
		return rec.channels[socket].data_in;
	}

	rig r;
	LogCapture log;
};

INSTANTIATE_TEST_SUITE_P(Modes, MuxWriteTimeout,
			 ::testing::Values(ZQMUX_IO_MODE_DOT4, ZQMUX_IO_MODE_DOT4_QUILLON,
					   ZQMUX_IO_MODE_MLC, ZQMUX_IO_MODE_MLC_MISER),
			 [](const auto &info) { return "mode" + std::to_string(info.param); });

// A print job whose writer goes on from bytes_written after each call
// that did not write all.
TEST_P(MuxWriteTimeout, CallerResumingAtBytesWrittenSendsEachByteOnce)
{
	struct Case {
		const char *what;
		slow_out::rule slow;
	} cases[] = {
		{"a header", {.length = 6, .nth = 2, .ms = 1500}},
		{"a payload", {.length = PAYLOAD, .nth = 2, .ms = 1500, .first = 4096}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		int print = start();
		r.slow->add(c.slow);
		Bytes job = fakeusb::pattern(3, 0, 65536);
		size_t at = 0;
		int timeouts = 0;
		for (int call = 0; call < 10 && at < job.size(); call++) {
			int done;
			int res = write(print, job.data() + at, job.size() - at, &done);
			EXPECT_TRUE(res == ZQMUX_OK || res == ZQMUX_ERR_IO) << res;
			ASSERT_GE(done, 0);
			if (res == ZQMUX_ERR_IO)
				timeouts++;
			at += (size_t)done;
		}
		EXPECT_GE(timeouts, 1);
		EXPECT_EQ(at, job.size());
		EXPECT_TRUE(received(2) == job) << received(2).size() << " bytes received";
	}
}

// After a time-out the caller writes new data; a channel opens between.
TEST_P(MuxWriteTimeout, NewDataAfterATimeOutGoesAfterTheTimedOutPacket)
{
	struct Case {
		unsigned ms;
		int first_result; // of the write right after the time-out
	} cases[] = {
		{1500, ZQMUX_OK},
		{3000, ZQMUX_ERR_IO}, // still going after a second time-out
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.ms);
		int print = start();
		r.slow->add({.length = 6, .nth = 2, .ms = c.ms});
		Bytes job = fakeusb::pattern(5, 0, 40000);
		int done;
		EXPECT_EQ(write(print, job.data(), job.size(), &done), ZQMUX_ERR_IO);
		// The packet whose header timed out counts.
		EXPECT_EQ(done, 2 * PAYLOAD);
		// What the device must have: the bytes each call reports.
		Bytes want;
		auto reported = [&](const Bytes &b) {
			ASSERT_GE(done, 0);
			want.insert(want.end(), b.begin(), b.begin() + done);
		};
		reported(job);

		const Bytes news[] = {Bytes(9, 'a'), Bytes(9, 'b'), Bytes(9, 'c')};
		EXPECT_EQ(write(print, news[0].data(), 9, &done), c.first_result);
		EXPECT_EQ(done, c.first_result == ZQMUX_OK ? 9 : 0);
		reported(news[0]);
		// Commands wait for the timed-out packet too.
		EXPECT_GT(open("zq-scan"), 0);
		for (int i = 1; i < 3; i++) {
			EXPECT_EQ(write(print, news[i].data(), 9, &done), ZQMUX_OK);
			EXPECT_EQ(done, 9);
			reported(news[i]);
		}
		EXPECT_TRUE(received(2) == want) << received(2).size() << " bytes received, "
						 << want.size() << " reported";
	}
}

// The timed-out transfer ends with part of its payload sent and an error:
// the packet cannot be finished, so nothing after it may go as if it had.
TEST_P(MuxWriteTimeout, PacketCutForGoodFailsThatWriteAndLaterOnes)
{
	int print = start();
	r.slow->add({.length = PAYLOAD, .nth = 2, .ms = 1500, .first = 4096,
		     .error = LIBUSB_ERROR_IO});
	Bytes job = fakeusb::pattern(7, 0, 40000);
	int done;
	EXPECT_EQ(write(print, job.data(), job.size(), &done), ZQMUX_ERR_IO);
	EXPECT_EQ(done, 2 * PAYLOAD);
	for (int i = 0; i < 3; i++) {
		Bytes more(9, (uint8_t)('x' + i));
		EXPECT_EQ(write(print, more.data(), 9, &done), ZQMUX_ERR_IO) << i;
		EXPECT_EQ(done, 0);
	}
	EXPECT_TRUE(log.has(std::string("unable to send whole ") + (mlc() ? "Mlc" : "Dot4") +
			    " packet, link out of step: Input/output error\n", LOG_ERR));
	// The peripheral still waits for the rest of the cut packet.
	EXPECT_TRUE(received(2) == Bytes(job.begin(), job.begin() + PAYLOAD));
}

} // namespace
