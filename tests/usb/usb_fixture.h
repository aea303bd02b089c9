// Common ground of the USB tests: a fresh simulated bus per test, one
// models installation per test program (the models reader keeps the
// first installation directory it finds), and a check that every
// libusb object handed out was released.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fakeusb.h"
#include "log_capture.h"
#include "models_fixture.h"
#include "zqmux_internal.h"

constexpr uint16_t VENDOR = ZQMUX_VENDOR_ID;
constexpr uint16_t OTHER_VENDOR = 0x1111;

inline ModelsFixture &installation()
{
	static ModelsFixture fx;
	static bool etc_set = (setenv("ETC", fx.etc().c_str(), 1), true);
	(void)etc_set;
	return fx;
}

class UsbTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fakeusb::reset();
		installation().models("");
		installation().unreleased("");
	}
	void TearDown() override
	{
		EXPECT_EQ(fakeusb::live(), fakeusb::live_counts{})
			<< "libusb objects left after the call";
		fakeusb::reset();
	}
	// Writes models.dat with one supported section per name.
	static void supported(std::initializer_list<std::string> models)
	{
		std::string text;
		for (auto &m : models)
			text += "[" + m + "]\nsupport-type=2\n";
		installation().models(text);
	}
	static std::string trace_prefix() { return "[" + std::to_string(getpid()) + "] "; }
};
