// Closes of one USB channel from several threads at once: one close frees
// the record, the others are refused, and the counts stay true.
#include "close_race.h"
#include "transport_fixture.h"

using namespace usbtest;

namespace {

class UsbClose : public UsbTest {};

TEST_F(UsbClose, ConcurrentClosesOfOneChannel)
{
	auto p = basic_printer();
	p.plug();
	ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_OK);
	for (int round = 0; round < 2; round++) {
		int cd = 0;
		ASSERT_EQ(channel("print", &cd), ZQMUX_OK) << "round " << round;
		open_channels_[cd] = false; // closed below, not by the fixture
		log.clear();
		close_tally t = close_from_threads(log, cd, 4);
		EXPECT_EQ(t.ok, 1) << "round " << round;
		EXPECT_EQ(t.refused, 3) << "round " << round;
		EXPECT_EQ(t.other, 0) << "round " << round;
		EXPECT_EQ(log.count("invalid channel_close state\n", LOG_ERR), 3);
		EXPECT_EQ(log.count_prefix("removed print channel=2 "), 1);
		EXPECT_TRUE(log.has("removed print channel=2 clientCnt=0 channelCnt=0\n", LOG_INFO));
		zqmux_dstat_record ds{};
		ASSERT_EQ(zqmux_dstat(dd_, &ds), ZQMUX_OK);
		EXPECT_EQ(ds.channelCnt, 0);
		EXPECT_EQ(dtab->device[1].channel[cd].clientCnt, 0);
		EXPECT_EQ(usb_interface_table[KIND_7_1_2].handle, nullptr) << "released once";
	}
}

} // namespace
