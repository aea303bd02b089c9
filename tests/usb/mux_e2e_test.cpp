// The multiplexed channels end to end: the API over the USB transport,
// fakeusb's bus and the simulated peripheral (written on its own from the
// packet tables), in io modes 2, 4, 5, 6 and 7.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dot4.h"
#include "log_capture.h"
#include "mux_rig.h"
#include "zqmux_internal.h"

namespace {

using namespace muxrig;
using fakeusb::link_protocol;
using fakeusb::service_kind;
using Bytes = std::vector<uint8_t>;

// Adds up the seconds that were asked for, so tests can check pauses without waiting for them.
// SetUp() clears it.
std::atomic<int> sleeps{0};
// Has the signature of sleep() because it takes its place in packet_sleep, and returns 0 as
// sleep() does after a full pause.
unsigned count_sleep(unsigned s)
{
	sleeps += (int)s;
	return 0;
}

// Modes 6 and 7 speak MLC and the other tested ones 1284.4, which also decides the wording of the
// log messages the tests expect.
bool is_mlc(int mode) { return mode == 6 || mode == 7; }

fakeusb::peripheral_config config_for(int mode)
{
	fakeusb::peripheral_config c;
	c.protocol = is_mlc(mode) ? link_protocol::mlc : link_protocol::dot4;
	if (mode == 5)
		c.bridge = fakeusb::bridge_chip::after_switch;
	return c;
}

// Link interfaces the device offers in a mode: the bridge chip sits on
// the printer interface alone.
std::vector<int> kinds_for(int mode)
{
	// Without a KIND_DOT4 interface here, since mode 5 would otherwise take that one for its link
	// and the bridge chip would never be used.
	if (mode == 5)
		return {KIND_PRINTER, KIND_EWS};
	return {KIND_PRINTER, KIND_DOT4, KIND_EWS};
}

// Returns a pointer into the caller's configuration, so changes made through it count if they are
// made before start() plugs the device in. The result is null for a socket that the configuration
// lacks, and callers use it unchecked.
fakeusb::service_config *service(fakeusb::peripheral_config &c, uint8_t socket)
{
	for (auto &s : c.services)
		if (s.socket == socket)
			return &s;
	return nullptr;
}

// Drives the public zqmux calls down to a simulated peripheral on a fake bus, then compares both
// ends: what the calls returned, and what the peripheral recorded in bytes, hashes, credits and
// errors. A test adjusts a configuration, calls start() to plug the device in and open it, and
// works through open(), write_all() and read_some(). Pauses are counted and not slept unless a
// test puts the real function back.
class MuxEndToEnd : public ::testing::Test {
protected:
	void SetUp() override
	{
		fakeusb::reset();
		sleeps = 0;
		packet_sleep = count_sleep;
	}
	void TearDown() override
	{
		// Channels are closed while pauses are still only counted and the bus still exists;
		// putting back sleep() first would add real seconds to a test that leaves channels open.
		close_all();
		packet_sleep = sleep;
		fakeusb::reset();
	}

	void start(int mode, fakeusb::peripheral_config cfg, std::vector<int> kinds)
	{
		mode_ = mode;
		// The device has to be on the bus before the open below can find it.
		r = plug(kinds, cfg);
		int dd = 0;
		ASSERT_EQ(zqmux_device_open(URI, mode, &dd), ZQMUX_OK);
		// The helpers and many tests use device 1 directly, so another number would make them look
		// at the wrong record.
		ASSERT_EQ(dd, 1);
	}
	void start(int mode) { start(mode, config_for(mode), kinds_for(mode)); }

	int open(const char *name)
	{
		int cd = -1;
		// EXPECT and not ASSERT, because a gtest ASSERT cannot be used in a function that returns
		// a value. After a failure the caller gets whatever cd holds, so tests that rely on the
		// number check it.
		EXPECT_EQ(zqmux_channel_open(1, name, &cd), ZQMUX_OK) << name;
		return cd;
	}
	int write_all(int cd, const Bytes &data, size_t chunk)
	{
		// Cuts the data into API writes: 50000 bytes with chunk 20000 become 20000, 20000 and
		// 10000. chunk must not be 0, or the loop would never advance. Empty data makes no call at
		// all and returns ZQMUX_OK.
		for (size_t at = 0; at < data.size(); at += chunk) {
			int n = (int)std::min(chunk, data.size() - at);
			int done = -1;
			int r = zqmux_channel_write(1, cd, data.data() + at, n, 10, &done);
			if (r != ZQMUX_OK)
				return r;
			EXPECT_EQ(done, n);
		}
		return ZQMUX_OK;
	}
	// Reads until want bytes came or a read brings none.
	Bytes read_some(int cd, size_t want, int size = 16384, int sectime = 1)
	{
		Bytes got;
		std::vector<uint8_t> buf(size);
		// want is a lower limit: a read can bring up to size bytes, so the result may be longer.
		// With want 1 the loop ends after its first read, whether that brought data or not.
		while (got.size() < want) {
			int n = -1;
			EXPECT_EQ(zqmux_channel_read(1, cd, buf.data(), size, sectime, &n), ZQMUX_OK);
			// Also ends the loop when a read fails and leaves n at -1 or 0, so a broken link does
			// not make it spin.
			if (n <= 0)
				break;
			got.insert(got.end(), buf.begin(), buf.begin() + n);
		}
		return got;
	}
	fakeusb::channel_record channel(uint8_t socket)
	{
		fakeusb::channel_record c;
		// Copies the counters out through inspect() and drops the received bytes, which can be
		// megabytes; tests compare data by bytes_in and hash_in. A socket that the peripheral has
		// no record of gives a default record.
		r.periph->inspect([&](const fakeusb::peripheral_record &rec) {
			auto it = rec.channels.find(socket);
			if (it != rec.channels.end()) {
				c = it->second;
				c.data_in.clear();
			}
		});
		return c;
	}
	// Control requests of the log from position from on, as "type/request/value".
	std::vector<std::string> controls(size_t from = 0)
	{
		std::vector<std::string> out;
		auto all = fakeusb::control_log();
		// Taking the log's size before an action and passing it as from leaves just the requests
		// that the action caused.
		for (size_t i = from; i < all.size(); i++) {
			// Type in hex, request in decimal, value in four hex digits: "c1/0/004d" is type 0xc1,
			// request 0, value 0x4d.
			char t[32];
			snprintf(t, sizeof t, "%02x/%d/%04x", all[i].setup.request_type,
				 all[i].setup.request, all[i].setup.value);
			out.push_back(t);
		}
		return out;
	}

	int mode_ = 2;
	rig r;
	LogCapture log;
};

// An io mode, and how the peripheral cuts what it sends into USB transfers.
struct link_case {
	int mode;
	fakeusb::transfer_mode transfers;
	bool zlp;
	// Becomes part of the gtest name, so it must consist of letters and digits.
	const char *name;
};

// gtest finds this function by its name and argument type and uses it to print the parameter;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const link_case &c, std::ostream *os)
{
	*os << "mode " << c.mode << " " << c.name;
}

// Five io modes with four transfer layouts each give 20 cases for every TEST_P below. The layouts
// matter because the host must find packet borders by the length field and not by where a USB
// transfer ends.
std::vector<link_case> link_cases()
{
	using fakeusb::transfer_mode;
	std::vector<link_case> v;
	for (int mode : {2, 4, 5, 6, 7}) {
		v.push_back({mode, transfer_mode::per_packet, true, "OnePerPacket"});
		v.push_back({mode, transfer_mode::split, true, "HeaderAndPayloadApart"});
		v.push_back({mode, transfer_mode::back_to_back, true, "BackToBack"});
		v.push_back({mode, transfer_mode::per_packet, false, "WithoutZeroLengthPackets"});
	}
	return v;
}

class EveryMuxMode : public MuxEndToEnd, public ::testing::WithParamInterface<link_case> {
protected:
	int mode() const { return GetParam().mode; }
	// Separate from start_mode() so that a test can change a service before it passes the
	// configuration to start().
	fakeusb::peripheral_config config() const
	{
		auto c = config_for(mode());
		c.transfers = GetParam().transfers;
		c.zlp = GetParam().zlp;
		return c;
	}
	void start_mode() { start(mode(), config(), kinds_for(mode())); }
};

INSTANTIATE_TEST_SUITE_P(Modes, EveryMuxMode, ::testing::ValuesIn(link_cases()),
			 [](const auto &info) {
				 // The mode number comes first to keep the names distinct, since the same four
				 // layout names recur in each mode.
				 return "mode" + std::to_string(info.param.mode) + info.param.name;
			 });

TEST_P(EveryMuxMode, PrintJobIntactWhileScanDataIsRead)
{
	auto cfg = config();
	service(cfg, 4)->source_bytes = 300000;
	// Packets of a size that two of them (io mode 4 grants two credits)
	// fit the read buffer beside a partly read one; 6144 bytes in all,
	// a whole number of USB packets.
	service(cfg, 4)->source_payload = 6138;
	start(mode(), cfg, kinds_for(mode()));
	int print = open("print");
	int scan = open("zq-scan");
	ASSERT_EQ(print, 2);
	ASSERT_EQ(scan, 4);

	// 3146505 bytes, so the last of the 32 writes is an odd 46505 bytes long and ends in a short
	// packet.
	Bytes job = fakeusb::pattern(9, 0, 3 * 1024 * 1024 + 777);
	Bytes scanned;
	const size_t chunk = 100000;
	for (size_t at = 0; at < job.size(); at += chunk) {
		int n = (int)std::min(chunk, job.size() - at);
		int done = -1;
		ASSERT_EQ(zqmux_channel_write(1, print, job.data() + at, n, 10, &done), ZQMUX_OK);
		ASSERT_EQ(done, n);
		// At most one read of up to 5000 bytes between two writes, with no waiting. The 32 reads
		// can bring 160000 of the 300000 bytes at most, so scan data is still on its way after the
		// job is written.
		Bytes part = read_some(scan, 1, 5000, 0);
		scanned.insert(scanned.end(), part.begin(), part.end());
	}
	// Collects what the interleaved reads left over; the subtraction cannot go below zero because
	// they stay well under 300000.
	Bytes rest = read_some(scan, 300000 - scanned.size());
	scanned.insert(scanned.end(), rest.begin(), rest.end());

	auto pc = channel(2);
	EXPECT_EQ(pc.bytes_in, job.size());
	// A count alone would miss bytes that were swapped or mixed in from the other channel; the
	// hash covers content and order.
	EXPECT_EQ(pc.hash_in, fakeusb::fnv1a(job.data(), job.size()));
	EXPECT_EQ(scanned.size(), 300000u);
	EXPECT_TRUE(scanned == fakeusb::pattern(4, 0, 300000));
	EXPECT_TRUE(r.periph->record().errors.empty());

	ASSERT_EQ(zqmux_channel_close(1, scan), ZQMUX_OK);
	ASSERT_EQ(zqmux_channel_close(1, print), ZQMUX_OK);
	// One Exit for both channels: it goes out with the last close.
	EXPECT_EQ(r.periph->record().exits, 1);
}

TEST_P(EveryMuxMode, DataArrivingDuringAReplyWaitIsKeptAndReadInParts)
{
	start_mode();
	int scan = open("zq-scan");
	// A read that finds nothing grants the peripheral its credit (in io
	// mode 4 the open did).
	Bytes none = read_some(scan, 1, 100, 0);
	EXPECT_TRUE(none.empty());

	// Held back until the peripheral's next reply, then sent just ahead
	// of it; its first byte has bit 7 set, like a reply code.
	r.periph->set_hold(4, true);
	r.periph->queue_reverse(4, {0x80, 0x81, 0x82, 0x03});
	int print = open("print"); // the reply wait meets the scan data
	ASSERT_EQ(print, 2);
	// The hold is lifted so that it cannot affect the reads that follow.
	r.periph->set_hold(4, false);

	uint64_t before = r.periph->record().bytes_from_host;
	// Takes 2 of the 4 stored bytes; the other two must stay in the buffer for the next read.
	Bytes first = read_some(scan, 1, 2);
	EXPECT_EQ(first, (Bytes{0x80, 0x81}));
	Bytes second = read_some(scan, 1, 100);
	EXPECT_EQ(second, (Bytes{0x82, 0x03}));
	// Both came from the buffer: no credit, no I/O.
	EXPECT_EQ(r.periph->record().bytes_from_host, before);
	EXPECT_EQ(log.count("invalid data packet credit=0\n"), 0);
}

TEST_P(EveryMuxMode, ErrorCommandFailsACommandButNotARead)
{
	int mode = this->mode();
	start_mode();
	link_protocol proto = is_mlc(mode) ? link_protocol::mlc : link_protocol::dot4;
	int scan = open("zq-scan");
	EXPECT_TRUE(read_some(scan, 1, 100, 0).empty()); // credit granted

	// An Error in place of the next command's reply fails the command.
	r.periph->add_reply_fault({.before = fakeusb::error_packet(proto, 0, 0, 0x0b), .reply = false});
	int cd = -1;
	EXPECT_EQ(zqmux_channel_open(1, "zq-fax-send", &cd), ZQMUX_ERR_IO);
	EXPECT_EQ(log.count_prefix(is_mlc(mode) ? "unexpected MLCError: " : "unexpected DOT4Error: "), 1);

	// An Error met by a read is logged and read past.
	r.periph->send_raw(fakeusb::error_packet(proto, 4, 4, 0x0c));
	r.periph->feed_source(4, 5);
	Bytes got = read_some(scan, 5);
	EXPECT_TRUE(got == fakeusb::pattern(4, 0, 5));
	// One from the failed open and one from this read.
	EXPECT_EQ(log.count_prefix(is_mlc(mode) ? "unexpected MLCError: " : "unexpected DOT4Error: "), 2);
}

TEST_P(EveryMuxMode, PmlGetAndSetOverTheMessageChannel)
{
	start_mode();
	// The same object as the dotted string below, in the byte form that goes over the wire; the
	// peripheral looks its objects up by these bytes.
	const Bytes oid = {0x02, 0x05, 0x01, 0x01, 0x01, 0x01};
	r.periph->set_pml_object({.oid = oid, .type = 0x10, .value = {'r', 'e', 'a', 'd', 'y'}});
	int msg = open("zq-message");
	ASSERT_EQ(msg, 1);
	char value[64] = {};
	int n = -1, type = -1, outcome = -1;
	ASSERT_EQ(zqmux_get_pml(1, msg, "1.3.6.1.2.1.43.5.1.1.1.1", value, sizeof value, &n, &type, &outcome),
		  ZQMUX_OK);
	// Built with the returned length, so the test does not count on a terminating zero in the
	// buffer.
	EXPECT_EQ(std::string(value, n), "ready");
	EXPECT_EQ(type, 0x10);
	EXPECT_EQ(outcome, 0);

	const char text[] = "sleeping";
	// Length 8 leaves out the zero that ends the C string; a 9 would store it as part of the
	// value.
	ASSERT_EQ(zqmux_set_pml(1, msg, "1.3.6.1.2.1.43.5.1.1.1.1", 0x10, text, 8, &outcome), ZQMUX_OK);
	EXPECT_EQ(outcome, 0);
	fakeusb::pml_object now;
	// Asks the peripheral's own store and not zqmux_get_pml(), so that an error shared by get and
	// set could not hide.
	ASSERT_TRUE(r.periph->pml_value(oid, &now));
	EXPECT_EQ(std::string(now.value.begin(), now.value.end()), "sleeping");
}

TEST_P(EveryMuxMode, LastCloseTearsDownPausesAndReleases)
{
	start_mode();
	int print = open("print");
	int scan = open("zq-scan");
	zqmux_dstat_record ds{};
	ASSERT_EQ(zqmux_dstat(1, &ds), ZQMUX_OK);
	EXPECT_EQ(ds.link_up, 1);
	int link = dtab->device[1].link_kind;
	// The mode 5 set-up offers no KIND_DOT4 interface, so its link runs over the printer
	// interface.
	EXPECT_EQ(link, mode() == 5 ? KIND_PRINTER : KIND_DOT4);

	// With scan still open the link must stay: no pause, no Exit, and the interface still claimed.
	ASSERT_EQ(zqmux_channel_close(1, print), ZQMUX_OK);
	EXPECT_EQ(sleeps, 0);
	EXPECT_EQ(r.periph->record().exits, 0);
	EXPECT_TRUE(fakeusb::is_claimed(r.id, r.iface_of_kind[link]));

	ASSERT_EQ(zqmux_channel_close(1, scan), ZQMUX_OK);
	// One pause of one second, counted by count_sleep().
	EXPECT_EQ(sleeps, 1);
	EXPECT_EQ(r.periph->record().exits, 1);
	EXPECT_FALSE(fakeusb::is_claimed(r.id, r.iface_of_kind[link]));
	ASSERT_EQ(zqmux_dstat(1, &ds), ZQMUX_OK);
	EXPECT_EQ(ds.link_up, 0);

	// A new multiplexed channel sets the link up again.
	print = open("print");
	// The second Init shows that the link was really set up again and not taken over from before.
	EXPECT_EQ(r.periph->record().inits, 2);
}

TEST_P(EveryMuxMode, RawChannelBeforeBetweenAndAfterMultiplexedOnes)
{
	start_mode();
	int ews = open("zq-ews");
	// A raw channel: it has an interface of its own and takes no part in the multiplexed link's
	// set-up or teardown.
	ASSERT_EQ(ews, 18);
	int print = open("print");
	int scan = open("zq-scan");
	Bytes page = fakeusb::pattern(1, 0, 50000);
	ASSERT_EQ(write_all(print, page, 50000), ZQMUX_OK);

	ASSERT_EQ(zqmux_channel_close(1, ews), ZQMUX_OK); // between
	ASSERT_EQ(write_all(print, page, 20000), ZQMUX_OK);
	ews = open("zq-ews");
	ASSERT_EQ(write_all(ews, Bytes{'G', 'E', 'T'}, 3), ZQMUX_OK);

	ASSERT_EQ(zqmux_channel_close(1, print), ZQMUX_OK);
	ASSERT_EQ(zqmux_channel_close(1, scan), ZQMUX_OK); // the link goes
	// The link goes down with its last multiplexed channel even though the raw one is still open,
	// and the raw write below must work without it.
	EXPECT_EQ(dtab->device[1].link_up, 0);
	ASSERT_EQ(write_all(ews, Bytes{'!'}, 1), ZQMUX_OK); // after
	print = open("print");
	ASSERT_EQ(write_all(print, page, 50000), ZQMUX_OK);

	// The four bytes written before and after the link went down, with no packet headers among
	// them.
	EXPECT_EQ(r.ews_sink->data(), (Bytes{'G', 'E', 'T', '!'}));
	// Three pages: one in a single write, one in pieces of 20000, and one after the link came
	// back.
	EXPECT_EQ(channel(2).bytes_in, 3 * page.size());
	EXPECT_EQ(r.periph->record().inits, 2);
	EXPECT_TRUE(r.periph->record().errors.empty());
}

TEST_P(EveryMuxMode, MaxSendSizeOfSixFailsTheWrite)
{
	auto cfg = config();
	// Six bytes are the packet header alone. With no room for data, a write that went on would
	// send empty packets without end.
	service(cfg, 2)->max_h2p = 6;
	service(cfg, 2)->force_sizes = true;
	start(mode(), cfg, kinds_for(mode()));
	int print = open("print");
	Bytes data(100, 1);
	int done = -1;
	EXPECT_EQ(zqmux_channel_write(1, print, data.data(), 100, 5, &done), ZQMUX_ERR_IO);
	EXPECT_EQ(done, 0);
	EXPECT_TRUE(log.has("invalid print max_send_size=6\n", LOG_ERR));
	// The size is checked before anything is sent, so the peripheral sees no packet at all.
	EXPECT_EQ(channel(2).packets_in, 0u);
}

TEST_P(EveryMuxMode, DataPacketsGoOutAsHeaderThenPayload)
{
	start_mode();
	int print = open("print");
	int link = dtab->device[1].link_kind;
	// The endpoint address follows from the interface number in this rig: interface 0 has 0x01,
	// interface 1 has 0x02.
	uint8_t ep = (uint8_t)(0x01 + r.iface_of_kind[link]);
	// Drops the transfers of the opens, which would otherwise be listed with those of the job.
	fakeusb::clear_out_transfers(r.id);
	Bytes job = fakeusb::pattern(5, 0, 40000);
	ASSERT_EQ(write_all(print, job, job.size()), ZQMUX_OK);
	// Credit commands and their answers may come between the packets;
	// each packet is a 6-byte header transfer and a payload transfer.
	auto lengths = fakeusb::out_transfers(r.id, ep);
	std::vector<int> after_header;
	for (size_t i = 0; i + 1 < lengths.size(); i++)
		if (lengths[i] == 6)
			after_header.push_back(lengths[++i]);
	// A full packet is 16384 bytes with its header, which leaves 16378 for data; 40000 - 2 * 16378
	// = 7244 is the rest.
	EXPECT_EQ(after_header, (std::vector<int>{16378, 16378, 7244}));
	EXPECT_EQ(channel(2).hash_in, fakeusb::fnv1a(job.data(), job.size()));
}

// Packets for print that the host must refuse while scan reads: print has
// no receive credit (io mode 4's open gave it two: the first packet is
// stored, the second finds no room). Each payload opens with what looks
// like a scan packet, which a host out of step would take for one.
TEST_P(EveryMuxMode, RefusedPacketsForAnotherChannelKeepTheLinkInStep)
{
	start_mode();
	int print = open("print");
	int scan = open("zq-scan");
	ASSERT_EQ(print, 2);
	ASSERT_EQ(scan, 4);
	EXPECT_TRUE(read_some(scan, 1, 100, 0).empty()); // scan's credit granted

	Bytes refused = fakeusb::data_packet(4, Bytes{'X'});
	// Fills up to 10000 bytes behind the false scan packet. One such payload fits the 16384-byte
	// buffer and two do not, which io mode 4 depends on here.
	Bytes filler = fakeusb::pattern(2, 0, 10000 - refused.size());
	refused.insert(refused.end(), filler.begin(), filler.end());
	r.periph->send_raw(fakeusb::data_packet(2, refused));
	r.periph->send_raw(fakeusb::data_packet(2, refused));
	r.periph->feed_source(4, 3000);

	// The scan data must be exact: an 'X' in it would mean that the host had read the inside of a
	// refused payload as a packet.
	EXPECT_TRUE(read_some(scan, 3000) == fakeusb::pattern(4, 0, 3000));
	// With its two credits print may receive both packets, so the second is refused for its size
	// and the first can still be read. In the other modes both fail for want of credit.
	if (mode() == 4) {
		EXPECT_EQ(log.count("invalid data packet size=10000\n"), 1);
		EXPECT_TRUE(read_some(print, 10000) == refused);
	} else {
		EXPECT_EQ(log.count("invalid data packet credit=0\n"), 2);
	}
	// The link is still in step for the next packet of either channel.
	r.periph->feed_source(4, 500);
	// Starts at offset 3000 because the source goes on with its pattern from where the last feed
	// stopped.
	EXPECT_TRUE(read_some(scan, 500) == fakeusb::pattern(4, 3000, 500));
	EXPECT_TRUE(r.periph->record().errors.empty());
}

// A peripheral that sends scan packets above the 16384 bytes the host
// accepts: a read takes what its buffer holds, the rest is dropped with
// its message, and the next packet arrives whole.
TEST_P(EveryMuxMode, OwnPacketLargerThanTheReadBufferKeepsTheLinkInStep)
{
	auto cfg = config();
	// A 16400-byte packet carries 16394 data bytes, 10 more than the read buffer holds.
	service(cfg, 4)->max_p2h = 16400;
	service(cfg, 4)->force_sizes = true;
	start(mode(), cfg, kinds_for(mode()));
	int scan = open("zq-scan");
	EXPECT_TRUE(read_some(scan, 1, 100, 0).empty());
	r.periph->feed_source(4, 16394 + 100); // a packet of 16400 bytes, one of 106

	Bytes got = read_some(scan, 16384 + 100);
	Bytes want = fakeusb::pattern(4, 0, 16384);
	// The second packet starts at 16394, so the expected data has a gap: bytes 16384 to 16393 are
	// the ones dropped.
	Bytes next = fakeusb::pattern(4, 16394, 100);
	want.insert(want.end(), next.begin(), next.end());
	EXPECT_TRUE(got == want) << got.size();
	EXPECT_EQ(log.count(is_mlc(mode()) ? "invalid MlcReverseData size: size=16394, buf=16384\n"
					   : "invalid Dot4ReverseData size: size=16394, buf=16384\n"),
		  1);
}

// A reply shorter than the fields its command reads fails that command:
// no value comes from bytes the peripheral did not send.
TEST_F(MuxEndToEnd, ShortRepliesFailTheirCommands)
{
	// Says which call has to meet the shortened reply; this also decides what is opened before the
	// fault is set.
	enum op { open_print, read_scan, write_print, close_first, close_last };
	struct Case {
		int mode;
		int command;
		// Counted from the start of the packet, so 7 leaves the 6-byte header and the reply code.
		// The 1284.4 open reply has 18 bytes, and 16 cuts off its last two, the credit.
		int cut; // bytes of the reply
		op what;
		const char *message;
	} cases[] = {
		{2, 0x00, 7, open_print, "invalid DOT4InitReply: cmd=80, result=0\n, revision=0\n"},
		{2, 0x09, 8, open_print, "invalid DOT4GetSocketReply: cmd=89, result=0\n"},
		{2, 0x01, 16, open_print, "invalid Dot4OpenChannelReply: cmd=81, result=0\n"},
		{2, 0x03, 7, read_scan, "invalid Dot4CreditReply: cmd=83, result=0\n"},
		{4, 0x04, 8, write_print, "invalid Dot4CreditRequestReply: cmd=84, result=0\n"},
		{2, 0x02, 7, close_first, "invalid Dot4CloseChannelReply: cmd=82, result=0\n"},
		{2, 0x08, 7, close_last, "invalid DOT4ExitReply: cmd=88, result=0\n"},
		{6, 0x00, 7, open_print, "invalid MLCInitReply: cmd=80, result=0\n, revision=0\n"},
		{6, 0x07, 10, open_print, "invalid MLCConfigSocketReply: cmd=87, result=0\n"},
		{6, 0x01, 8, open_print, "invalid MlcOpenChannelReply: cmd=81, result=0\n"},
		{6, 0x03, 7, read_scan, "invalid MlcCreditReply: cmd=83, result=0\n"},
		{7, 0x04, 8, write_print, "invalid MlcCreditRequestReply: cmd=84, result=0\n"},
		{6, 0x02, 7, close_first, "invalid MlcCloseChannelReply: cmd=82, result=0\n"},
		{6, 0x08, 7, close_last, "invalid MLCExitReply: cmd=88, result=0\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.message);
		fakeusb::reset();
		log.clear();
		auto cfg = config_for(c.mode);
		// No credit at the open: a write must ask for it.
		if (c.what == write_print)
			service(cfg, 2)->credit = {.initial = 0, .unsolicited = 0};
		start(c.mode, cfg, kinds_for(c.mode));
		// For the later steps both channels are opened first, before the fault is set, so their
		// own commands get whole replies. The open_print cases must meet the fault in the open
		// itself.
		if (c.what != open_print) {
			open("print");
			open("zq-scan");
		}
		r.periph->add_reply_fault({.command = c.command, .cut = c.cut});
		int cd = -1, n = -1;
		Bytes data(100, 1);
		char buf[100];
		switch (c.what) {
		case open_print:
			EXPECT_EQ(zqmux_channel_open(1, "print", &cd), ZQMUX_ERR_IO);
			break;
		case read_scan:
			EXPECT_EQ(zqmux_channel_read(1, 4, buf, sizeof buf, 0, &n), ZQMUX_ERR_IO);
			// The grant was not confirmed by a full reply, so it is not counted.
			EXPECT_EQ(dtab->device[1].channel[4].recv_credit, 0);
			break;
		case write_print:
			EXPECT_EQ(zqmux_channel_write(1, 2, data.data(), 100, 1, &n), ZQMUX_ERR_IO);
			EXPECT_EQ(n, 0);
			EXPECT_EQ(channel(2).packets_in, 0u);
			break;
		case close_first:
		case close_last:
			// Scan is closed first. A cut CloseChannel reply fails this close and not the one of
			// print; a cut Exit reply shows up in the last close, because Exit is sent there.
			EXPECT_EQ(zqmux_channel_close(1, 4), c.what == close_first ? ZQMUX_ERR_IO : ZQMUX_OK);
			EXPECT_EQ(zqmux_channel_close(1, 2), c.what == close_last ? ZQMUX_ERR_IO : ZQMUX_OK);
			break;
		}
		EXPECT_TRUE(log.has(c.message, LOG_ERR));
		EXPECT_TRUE(r.periph->record().errors.empty());
		// Closes everything while this case's device is still plugged in; the next round resets
		// the bus.
		close_all();
	}
}

// A peripheral that gives its services socket ids other than the channel
// numbers: print (channel 2) on socket 4, scan (channel 4) on socket 2.
TEST_F(MuxEndToEnd, RenumberedSocketsKeepEachChannelsDataAndCredit)
{
	using fakeusb::transfer_mode;
	for (int mode : {2, 4, 5}) {
		for (transfer_mode t : {transfer_mode::per_packet, transfer_mode::back_to_back}) {
			SCOPED_TRACE(mode);
			fakeusb::reset();
			log.clear();
			auto cfg = config_for(mode);
			cfg.transfers = t;
			// Replaces the whole service list, so the peripheral offers just these two, with their
			// sockets crossed.
			cfg.services = {
				{.name = "print", .socket = 4, .kind = service_kind::sink},
				{.name = "zq-scan", .socket = 2, .kind = service_kind::source,
				 .source_payload = 1000},
			};
			start(mode, cfg, kinds_for(mode));
			int print = open("print");
			int scan = open("zq-scan");
			ASSERT_EQ(print, 2);
			ASSERT_EQ(scan, 4);
			EXPECT_TRUE(log.has("invalid sockid match sockid=4 index=2\n", LOG_ERR));
			EXPECT_TRUE(log.has("invalid sockid match sockid=2 index=4\n", LOG_ERR));

			Bytes job = fakeusb::pattern(7, 0, 100000);
			ASSERT_EQ(write_all(print, job, 30000), ZQMUX_OK);
			// The peripheral files its records by socket, so the job of print (channel 2) is found
			// under 4.
			EXPECT_EQ(r.periph->record().channels[4].hash_in, fakeusb::fnv1a(job.data(), job.size()));

			// Both reads grant a credit (io mode 4: the opens did); then
			// print's data comes first and a scan read meets it.
			EXPECT_TRUE(read_some(print, 1, 100, 0).empty());
			EXPECT_TRUE(read_some(scan, 1, 100, 0).empty());
			Bytes reply = {0x81, 'o', 'k'};
			// Socket 4 is print here and socket 2, fed below, is scan. A host that took socket ids
			// for channel numbers would hand each channel the other's data.
			r.periph->queue_reverse(4, reply);
			r.periph->feed_source(2, 3000);
			// Reads of 700 bytes against packets of 1000, so that part of each packet has to be
			// kept for the next read.
			Bytes scanned = read_some(scan, 3000, 700);
			EXPECT_TRUE(scanned == fakeusb::pattern(2, 0, 3000));
			EXPECT_EQ(read_some(print, 3, 100), reply);
			for (int cd : {print, scan})
				EXPECT_LE(dtab->device[1].channel[cd].recv_credit, 2) << cd;
			EXPECT_EQ(log.count_prefix("invalid data packet"), 0);
			EXPECT_TRUE(r.periph->record().errors.empty());
			close_all();
		}
	}
}

TEST_F(MuxEndToEnd, CreditPollingGivesUpAfterItsLimitInQuillonMode)
{
	auto cfg = config_for(4);
	// A peripheral that answers requests but never hands out a credit.
	service(cfg, 2)->credit = {.initial = 0, .starve = true};
	start(4, cfg, kinds_for(4));
	int print = open("print");
	Bytes data(10, 7);
	int done = -1;
	EXPECT_EQ(zqmux_channel_write(1, print, data.data(), 10, 5, &done), ZQMUX_ERR_IO);
	EXPECT_EQ(done, 0);
	EXPECT_EQ(sleeps, 46);
	// One more request than pauses: a pause lies between two requests, and the call gives up after
	// the last one without pausing again.
	EXPECT_EQ(channel(2).credit_requests, 47u);
	EXPECT_EQ(log.count("invalid Dot4CreditRequest from peripheral\n", LOG_ERR), 1);
}

TEST_F(MuxEndToEnd, QuillonModeGrantsTwoCreditsAndSendsItsSetUp)
{
	start(4);
	int scan = open("zq-scan");
	// Seen from the peripheral, and below from the host's record; the two counts must agree, or
	// the host would refuse a packet it had allowed.
	EXPECT_EQ(channel(4).credit_from_host, 2u);
	EXPECT_EQ(dtab->device[1].channel[scan].recv_credit, 2);
	bool quillon = false;
	for (auto &c : controls())
		quillon |= c == "23/2/0000";
	EXPECT_TRUE(quillon);
}

TEST_F(MuxEndToEnd, CreditArrivingLateOnAnyRequestLetsThePacketGo)
{
	auto cfg = config_for(4);
	// Three requests come back empty and the fourth brings credit, hence the three pauses checked
	// below.
	service(cfg, 2)->credit = {.initial = 0, .refuse_requests = 3};
	start(4, cfg, kinds_for(4));
	int print = open("print");
	Bytes data = fakeusb::pattern(2, 0, 40000); // three packets
	ASSERT_EQ(write_all(print, data, data.size()), ZQMUX_OK);
	EXPECT_EQ(sleeps, 3);
	EXPECT_EQ(channel(2).hash_in, fakeusb::fnv1a(data.data(), data.size()));
}

TEST_F(MuxEndToEnd, MlcModeSixTurnsMiserOnce)
{
	auto cfg = config_for(6);
	// Credit comes just one at a time and on request, so each packet of the job costs a request of
	// its own.
	service(cfg, 2)->credit = {.initial = 0, .per_request = 1, .unsolicited = 0};
	start(6, cfg, kinds_for(6));
	int print = open("print");
	// The first wait for credit meets an Error and fails: miser from then on.
	r.periph->send_raw(fakeusb::error_packet(link_protocol::mlc, 0, 0, 1));
	Bytes data = fakeusb::pattern(3, 0, 60000);
	ASSERT_EQ(write_all(print, data, data.size()), ZQMUX_OK);
	EXPECT_EQ(log.count("invalid MlcCredit from peripheral, trying miser\n", LOG_ERR), 1);
	zqmux_dstat_record ds{};
	ASSERT_EQ(zqmux_dstat(1, &ds), ZQMUX_OK);
	// The switch is permanent for the device record: it was opened in mode 6 and now reports 7.
	EXPECT_EQ(ds.io_mode, 7);
	// 60000 bytes at up to 16378 a packet need four packets, and so at least four credits.
	EXPECT_GE(channel(2).credit_requests, 4u);
	EXPECT_EQ(channel(2).hash_in, fakeusb::fnv1a(data.data(), data.size()));
}

// MLC recovers from one extra byte ahead of a reply, where the 1284.4 layer fails the command. The
// write afterwards shows that the link is back in step.
TEST_F(MuxEndToEnd, MlcStrayByteBeforeReplyIsRepaired)
{
	for (int mode : {6, 7}) {
		fakeusb::reset();
		log.clear();
		start(mode);
		r.periph->add_reply_fault({.command = 0x01, .before = {0x00}}); // OpenChannel
		int print = open("print");
		EXPECT_EQ(print, 2) << mode;
		EXPECT_TRUE(log.has("trying MlcReverseReply firmware hack\n", LOG_ERR)) << mode;
		Bytes data = {1, 2, 3};
		EXPECT_EQ(write_all(print, data, 3), ZQMUX_OK) << mode;
		EXPECT_EQ(channel(2).bytes_in, 3u) << mode;
		zqmux_channel_close(1, print);
		// The device is closed as well, so that the next mode starts with a new open after the bus
		// reset.
		zqmux_device_close(1);
	}
}

TEST_F(MuxEndToEnd, ReplyLengthsOfZeroAndAbove16384FailTheCommand)
{
	struct Case {
		int length;
		const char *message;
	} cases[] = {
		{0, "invalid Dot4ReverseReply packet size: size=0, buf=16384\n"},
		{16385, "invalid Dot4ReverseReply packet size: size=16385, buf=16384\n"},
	};
	for (auto &c : cases) {
		fakeusb::reset();
		log.clear();
		start(2);
		// Changes the length field of the GetSocket reply, the first one in the open of print that
		// names a socket. The length has to be checked before it is used as a read size.
		r.periph->add_reply_fault({.command = 0x09, .length_field = c.length});
		int cd = -1;
		EXPECT_EQ(zqmux_channel_open(1, "print", &cd), ZQMUX_ERR_IO) << c.length;
		EXPECT_TRUE(log.has(c.message, LOG_ERR)) << c.length;
		zqmux_device_close(1);
	}
}

TEST_F(MuxEndToEnd, SocketIdsAbove44AreRefused)
{
	// 1284.4: the peripheral names socket 50 for a service.
	auto cfg = config_for(2);
	// 50 is above the last channel record, 44, so the open must fail and not store the id.
	cfg.services.push_back({.name = "zq-card-access", .socket = 50});
	start(2, cfg, kinds_for(2));
	int cd = -1;
	EXPECT_EQ(zqmux_channel_open(1, "zq-card-access", &cd), ZQMUX_ERR_IO);
	EXPECT_TRUE(log.has("invalid DOT4GetSocketReply sockid=50\n", LOG_ERR));
	zqmux_device_close(1);

	// MLC: data and credit for socket 50 met by a read.
	fakeusb::reset();
	log.clear();
	start(6);
	int scan = open("zq-scan");
	EXPECT_TRUE(read_some(scan, 1, 100, 0).empty());
	r.periph->send_raw(fakeusb::data_packet(50, Bytes{1, 2, 3}));
	// Neither the data for socket 50 nor this credit for 200 may touch a record, and the read must
	// go on to scan's own packet.
	r.periph->send_raw(fakeusb::credit_packet(link_protocol::mlc, 200, 5));
	r.periph->feed_source(4, 4);
	EXPECT_TRUE(read_some(scan, 4) == fakeusb::pattern(4, 0, 4));
	EXPECT_TRUE(log.has("invalid data packet sockid=50\n", LOG_ERR));
	EXPECT_TRUE(log.has("invalid MLCCredit sockid=200\n", LOG_ERR));
}

TEST_F(MuxEndToEnd, LinkChoiceByInterfaceKinds)
{
	// Read together the cases give the order of choice: KIND_DOT4, then KIND_VENDOR, then KIND_D4,
	// and the printer interface if none of these is there.
	struct Case {
		int mode;
		std::vector<int> kinds;
		int link;
	} cases[] = {
		{2, {KIND_PRINTER, KIND_DOT4, KIND_VENDOR, KIND_D4}, KIND_DOT4},
		{2, {KIND_PRINTER, KIND_VENDOR, KIND_D4}, KIND_VENDOR},
		{6, {KIND_PRINTER, KIND_D4}, KIND_D4},
		{6, {KIND_PRINTER}, KIND_PRINTER},
		{2, {KIND_PRINTER}, KIND_PRINTER},
		{5, {KIND_PRINTER, KIND_DOT4}, KIND_DOT4}, // the bridge chip left alone
		{5, {KIND_PRINTER}, KIND_PRINTER},
	};
	for (auto &c : cases) {
		fakeusb::reset();
		start(c.mode, config_for(c.mode), c.kinds);
		// Taken after the device open, so the requests below are those of the channel open, which
		// is where the link is set up.
		size_t from = fakeusb::control_log().size();
		int print = open("print");
		EXPECT_EQ(print, 2);
		EXPECT_EQ(dtab->device[1].link_kind, c.link) << c.mode << " " << c.link;
		auto ctl = controls(from);
		bool ecp_up = std::find(ctl.begin(), ctl.end(), "c1/0/004d") != ctl.end();
		bool bridge = std::find(ctl.begin(), ctl.end(), "c0/3/0000") != ctl.end();
		// These control requests belong to the printer interface; on the other kinds the link must
		// come up without them. Mode 5 uses the bridge chip's own requests in their place.
		EXPECT_EQ(ecp_up, c.link == KIND_PRINTER && c.mode != 5) << c.mode << " " << c.link;
		EXPECT_EQ(bridge, c.link == KIND_PRINTER && c.mode == 5) << c.mode << " " << c.link;
		Bytes data = {9, 9};
		EXPECT_EQ(write_all(print, data, 2), ZQMUX_OK);
		EXPECT_EQ(channel(2).bytes_in, 2u);
		zqmux_channel_close(1, print);
		zqmux_device_close(1);
	}
}

TEST_F(MuxEndToEnd, TeardownValuesOnThePrinterInterface)
{
	struct Case {
		int mode;
		// The complete list in order: an extra or missing request fails the test just as a wrong
		// value does.
		std::vector<std::string> controls;
		Bytes raw; // bytes outside the link after Exit
	} cases[] = {
		{2, {"c1/0/004e", "c1/0/0000"}, {}},
		{6, {"c1/0/004e", "c1/0/0000"}, {0x00}},
		{5, {"40/4/080f"}, {}},
	};
	for (auto &c : cases) {
		fakeusb::reset();
		start(c.mode, config_for(c.mode), {KIND_PRINTER});
		int print = open("print");
		ASSERT_EQ(print, 2);
		// Set-up can send raw bytes too, so the length from before the close is noted and only
		// what comes after it is compared.
		size_t raw_before = r.periph->record().raw_in.size();
		size_t from = fakeusb::control_log().size();
		ASSERT_EQ(zqmux_channel_close(1, print), ZQMUX_OK);
		EXPECT_EQ(controls(from), c.controls) << c.mode;
		auto raw = r.periph->record().raw_in;
		EXPECT_EQ(Bytes(raw.begin() + raw_before, raw.end()), c.raw) << c.mode;
		EXPECT_FALSE(fakeusb::is_claimed(r.id, r.iface_of_kind[KIND_PRINTER]));
		zqmux_device_close(1);
	}
}

TEST_F(MuxEndToEnd, BridgeChipAlreadyInEcpModeGoesStraightOn)
{
	auto cfg = config_for(5);
	cfg.bridge = fakeusb::bridge_chip::already_c;
	start(5, cfg, {KIND_PRINTER});
	size_t from = fakeusb::control_log().size();
	open("print");
	auto ctl = controls(from);
	ASSERT_GE(ctl.size(), 3u);
	// With the chip already in the right mode the first query is followed at once by the last two
	// writes. In the test below four writes and a second query come in between.
	EXPECT_EQ(std::vector<std::string>(ctl.begin(), ctl.begin() + 3),
		  (std::vector<std::string>{"c0/3/0000", "40/4/05ce", "40/4/05cd"}));
	EXPECT_EQ(r.periph->record().raw_in, (Bytes{0x00}));
}

TEST_F(MuxEndToEnd, BridgeChipNeverInEcpModeIsLoggedAndGoesOn)
{
	auto cfg = config_for(5);
	cfg.bridge = fakeusb::bridge_chip::never_c;
	start(5, cfg, {KIND_PRINTER});
	open("print");
	EXPECT_EQ(log.count_prefix("invalid auto ecp mode mode="), 1);
	std::vector<std::string> want = {"c0/3/0000", "40/4/0758", "40/4/0a1d", "40/4/0759",
					 "40/4/0817", "c0/3/0000", "40/4/05ce", "40/4/05cd"};
	auto ctl = controls();
	// Looks for the requests as one unbroken run anywhere in the log, so what the device open sent
	// before them does not matter. The last two writes show that set-up goes on after the message.
	EXPECT_NE(std::search(ctl.begin(), ctl.end(), want.begin(), want.end()), ctl.end());
}

TEST_F(MuxEndToEnd, RawChannelSharingTheLinkInterfaceNeverReleasesIt)
{
	// Tried in both orders, since either channel may be the one that finds the interface already
	// claimed.
	for (bool raw_first : {true, false}) {
		fakeusb::reset();
		start(2, config_for(2), {KIND_PRINTER, KIND_VENDOR});
		int raw = -1, print = -1;
		if (raw_first) {
			raw = open("zq-marvell-scan");
			print = open("print");
		} else {
			print = open("print");
			raw = open("zq-marvell-scan");
		}
		ASSERT_EQ(raw, 21);
		EXPECT_EQ(dtab->device[1].link_kind, KIND_VENDOR);
		ASSERT_EQ(zqmux_channel_close(1, raw), ZQMUX_OK);
		// The link still needs the interface, so closing the raw channel must not release it; the
		// write below would fail otherwise.
		EXPECT_TRUE(fakeusb::is_claimed(r.id, r.iface_of_kind[KIND_VENDOR]));
		Bytes data = {5, 6, 7};
		EXPECT_EQ(write_all(print, data, 3), ZQMUX_OK) << raw_first;
		EXPECT_EQ(channel(2).bytes_in, 3u);
		ASSERT_EQ(zqmux_channel_close(1, print), ZQMUX_OK);
		// The release comes with the last multiplexed channel.
		EXPECT_FALSE(fakeusb::is_claimed(r.id, r.iface_of_kind[KIND_VENDOR]));
		zqmux_device_close(1);
	}
}

TEST_F(MuxEndToEnd, LastCloseReallyPausesOneSecond)
{
	packet_sleep = sleep;
	start(2);
	int print = open("print");
	auto t0 = std::chrono::steady_clock::now();
	ASSERT_EQ(zqmux_channel_close(1, print), ZQMUX_OK);
	// Ten milliseconds of slack below the full second, to allow for clock and timer rounding.
	EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(990));
}

// The device goes while a scan read waits for data, after the channel's
// first Credit: that read and every later one fail, none reports
// success. Before it went, a read that found nothing was a quiet
// success with 0 bytes.
TEST_F(MuxEndToEnd, ReadsOnADeviceThatIsGoneFail)
{
	for (int mode : {2, 4, 5, 6, 7}) {
		SCOPED_TRACE(mode);
		fakeusb::reset();
		log.clear();
		start(mode);
		int scan = open("zq-scan");
		char buf[100];
		int n = -1;
		EXPECT_EQ(zqmux_channel_read(1, scan, buf, sizeof buf, 0, &n), ZQMUX_OK);
		EXPECT_EQ(n, 0);
		EXPECT_EQ(log.count_prefix(is_mlc(mode) ? "unable to read MlcReverseData header"
						       : "unable to read Dot4ReverseData header"),
			  0);
		auto rec = r.periph->record();
		auto commands = rec.of(fakeusb::event_kind::command);
		// Makes sure the peripheral did get a Credit for socket 4. The reads that fail later are
		// then waiting for data and not failing in an unfinished credit exchange.
		EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [](const fakeusb::event *e) {
			return e->code == 0x03 && e->socket == 4;
		}));

		// The id is copied into the thread, and the delay gives the read on this thread time to
		// start waiting.
		std::thread unplug([id = r.id] {
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			fakeusb::unplug(id);
		});
		auto t0 = std::chrono::steady_clock::now();
		n = -1;
		EXPECT_EQ(zqmux_channel_read(1, scan, buf, sizeof buf, 10, &n), ZQMUX_ERR_IO);
		EXPECT_EQ(n, 0);
		// The read may take 10 s, so an end within 5 s shows that it noticed the unplugging and
		// did not just run out of time.
		EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
		// Nothing between the start and the join may leave the function, as destroying a thread
		// that was not joined ends the program. That is why the checks in between are EXPECT and
		// not ASSERT.
		unplug.join();
		// Repeated, so that a failure reported once and followed by quiet successes would be
		// caught.
		for (int i = 0; i < 20; i++) {
			n = -1;
			EXPECT_EQ(zqmux_channel_read(1, scan, buf, sizeof buf, 1, &n), ZQMUX_ERR_IO) << i;
			EXPECT_EQ(n, 0);
		}
		close_all();
	}
}

// The device goes after a packet's header came and before its payload:
// the read that waits for the payload fails as well.
TEST_F(MuxEndToEnd, ReadWhosePayloadNeverComesFailsWhenTheDeviceGoes)
{
	for (int mode : {2, 4, 5, 6, 7}) {
		SCOPED_TRACE(mode);
		fakeusb::reset();
		log.clear();
		start(mode);
		int scan = open("zq-scan");
		char buf[100];
		int n = -1;
		EXPECT_EQ(zqmux_channel_read(1, scan, buf, sizeof buf, 0, &n), ZQMUX_OK);
		Bytes header = fakeusb::data_packet(4, Bytes(50, 'S'));
		// Keeps the 6 header bytes, whose length field still promises 50 bytes of payload, so the
		// read moves on to a payload that never comes.
		header.resize(6);
		r.periph->send_raw(header);
		std::thread unplug([id = r.id] {
			// Longer than in the test before, so that the header has been read by the time the
			// device goes.
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
			fakeusb::unplug(id);
		});
		auto t0 = std::chrono::steady_clock::now();
		n = -1;
		// A payload wait that ends with no bytes because the device is gone must be an error; a
		// plain 0 would look like a quiet time-out.
		EXPECT_EQ(zqmux_channel_read(1, scan, buf, sizeof buf, 10, &n), ZQMUX_ERR_IO);
		EXPECT_EQ(n, 0);
		EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
		unplug.join();
		n = -1;
		EXPECT_EQ(zqmux_channel_read(1, scan, buf, sizeof buf, 1, &n), ZQMUX_ERR_IO);
		close_all();
	}
}

TEST_F(MuxEndToEnd, ReadTimesOutQuietlyWithNothing)
{
	start(2);
	int scan = open("zq-scan");
	char buf[10];
	int n = -1;
	EXPECT_EQ(zqmux_channel_read(1, scan, buf, sizeof buf, 1, &n), ZQMUX_OK);
	EXPECT_EQ(n, 0);
	// Nothing having arrived is a normal outcome here, so it must not fill the log.
	EXPECT_EQ(log.count_prefix("unable to read Dot4ReverseData header"), 0);
}

} // namespace
