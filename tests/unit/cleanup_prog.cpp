// Leaves a device with channels 2 and 4 open at exit, so the library's
// exit routine has to close them.
#include <cstdio>

#include "fake_transport.h"

int main()
{
	int dd = 0, cd = 0;
	if (zqmux_device_open("zq:/usb/A?serial=1", 2, &dd) != ZQMUX_OK)
		return 2;
	if (zqmux_channel_open(dd, "zq-scan", &cd) != ZQMUX_OK)
		return 3;
	if (zqmux_channel_open(dd, "print", &cd) != ZQMUX_OK)
		return 4;
	return 0;
}
