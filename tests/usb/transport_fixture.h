// Simulated printers for the USB transport tests, and a fixture that
// opens them through the API and proves every libusb object was released.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fakeusb.h"
#include "fakeusb_io.h"
#include "log_capture.h"
#include "musb.h"
#include "zqmux.h"
#include "zqmux_config.h"

namespace usbtest {

// One interface of a simulated printer with its data sides.
struct sim_interface {
	std::shared_ptr<fakeusb::bulk_sink> sink = std::make_shared<fakeusb::bulk_sink>();
	std::shared_ptr<fakeusb::bulk_source> source = std::make_shared<fakeusb::bulk_source>();
};

// A vendor printer: strings, a printer control hook and, for each
// interface added, bulk endpoints 0x01/0x81 wired to a sink and a source.
struct sim_printer {
	fakeusb::device dev;
	std::shared_ptr<fakeusb::printer_control> ctl = std::make_shared<fakeusb::printer_control>();
	std::vector<sim_interface> ifs; // by interface position
	int id = -1;

	sim_printer(std::string product, std::string serial,
		    std::string device_id = "MFG:ZQ;MDL:Alpha 9;CMD:PCL,PJL;",
		    uint8_t bus = 1, uint8_t address = 5)
	{
		dev.bus = bus;
		dev.address = address;
		dev.vendor = ZQMUX_VENDOR_ID;
		dev.product = 0x0101;
		dev.with_strings("ZQ", product, serial);
		dev.configs.emplace_back();
		ctl->device_id_reply = fakeusb::ieee1284_id(device_id);
		dev.control = fakeusb::printer_control_hook(ctl);
	}
	// Adds an interface with one setting of the triple; returns its position.
	int add(uint8_t cls, uint8_t sub, uint8_t proto, bool endpoints = true)
	{
		sim_interface si;
		fakeusb::interface in;
		std::vector<fakeusb::endpoint> eps;
		if (endpoints) {
			eps.push_back(fakeusb::make_endpoint(0x01));
			eps.back().handler = si.sink;
			eps.push_back(fakeusb::make_endpoint(0x81));
			eps.back().handler = si.source;
		}
		in.altsettings.push_back(fakeusb::make_altsetting(cls, sub, proto, eps));
		dev.configs[0].interfaces.push_back(in);
		ifs.push_back(si);
		return (int)ifs.size() - 1;
	}
	int plug()
	{
		id = fakeusb::add_device(dev);
		return id;
	}
};

// A printer with the printer-class interface only (kind 1 at position 0).
inline sim_printer basic_printer(std::string product = "ZQ Alpha 9",
				 std::string serial = "SN100")
{
	sim_printer p(product, serial);
	p.add(7, 1, 2);
	return p;
}

inline std::string usb_uri(const std::string &model, const std::string &serial)
{
	return "zq:/usb/" + model + "?serial=" + serial;
}

class UsbTest : public ::testing::Test {
protected:
	void SetUp() override { fakeusb::reset(); }
	void TearDown() override
	{
		for (int cd = 1; cd < 45; cd++)
			if (dd_ == 1 && open_channels_[cd])
				zqmux_channel_close(dd_, cd);
		if (dd_ == 1)
			zqmux_device_close(dd_);
		EXPECT_EQ(fakeusb::live(), fakeusb::live_counts{}) << "libusb objects left";
		EXPECT_EQ(fakeusb::transfers_in_flight(), 0);
		for (int k = 1; k < INTERFACE_KIND_COUNT; k++)
			EXPECT_EQ(usb_interface_table[k].handle, nullptr) << "kind " << k;
		fakeusb::reset();
	}

	int open(const std::string &uri, int io_mode = ZQMUX_IO_MODE_RAW)
	{
		int dd = -1;
		int r = zqmux_device_open(uri.c_str(), io_mode, &dd);
		if (r == ZQMUX_OK)
			dd_ = dd;
		return r;
	}
	void close_device()
	{
		ASSERT_EQ(zqmux_device_close(dd_), ZQMUX_OK);
		dd_ = -1;
	}
	int channel(const char *name, int *cd)
	{
		int r = zqmux_channel_open(dd_, name, cd);
		if (r == ZQMUX_OK)
			open_channels_[*cd] = true;
		return r;
	}
	int close_channel(int cd)
	{
		open_channels_[cd] = false;
		return zqmux_channel_close(dd_, cd);
	}
	std::string device_id()
	{
		char buf[1100] = {};
		int n = -1;
		EXPECT_EQ(zqmux_get_device_id(dd_, buf, sizeof(buf) - 1, &n), ZQMUX_OK);
		return std::string(buf, n > 0 ? n : 0);
	}
	// Control requests of one type and request number seen so far.
	static std::vector<fakeusb::control_record> requests(uint8_t type, uint8_t req)
	{
		std::vector<fakeusb::control_record> out;
		for (auto &r : fakeusb::control_log())
			if (r.setup.request_type == type && r.setup.request == req)
				out.push_back(r);
		return out;
	}

	LogCapture log;
	int dd_ = -1;
	bool open_channels_[45] = {};
};

inline std::vector<uint8_t> pattern(size_t n, unsigned seed = 1)
{
	std::vector<uint8_t> v(n);
	uint32_t x = seed * 2654435761u + 12345;
	for (size_t i = 0; i < n; i++) {
		x = x * 1103515245u + 12345;
		v[i] = (uint8_t)(x >> 16);
	}
	return v;
}

} // namespace usbtest
