/* Calls the USB URI makers or the probe of the shared library, which
 * links the real libusb, so that fakeusb_preload can stand in for it:
 *   usb_api_prog probe | uri BUS DEV | serial SN | open URI
 * Prints the result code, the byte count and the text (for open: the
 * device ID that the opened device gives). */
#include <stdio.h>
#include <string.h>

#include "zqmux.h"

int main(int argc, char **argv)
{
	char buf[16384];
	int count = 0, bytes = 0, r;
	if (argc == 2 && strcmp(argv[1], "probe") == 0) {
		r = zqmux_probe_devices(ZQMUX_PROBE_BUS_ANY, buf, sizeof(buf), &count, &bytes);
		printf("%d count=%d bytes=%d\n%s", r, count, bytes, buf);
	} else if (argc == 4 && strcmp(argv[1], "uri") == 0) {
		r = zqmux_make_usb_uri(argv[2], argv[3], buf, 256, &bytes);
		printf("%d bytes=%d %s\n", r, bytes, r == ZQMUX_OK ? buf : "");
	} else if (argc == 3 && strcmp(argv[1], "serial") == 0) {
		r = zqmux_make_usb_serial_uri(argv[2], buf, 256, &bytes);
		printf("%d bytes=%d %s\n", r, bytes, r == ZQMUX_OK ? buf : "");
	} else if (argc == 3 && strcmp(argv[1], "open") == 0) {
		int dd = 0;
		r = zqmux_device_open(argv[2], ZQMUX_IO_MODE_RAW, &dd);
		if (r == ZQMUX_OK) {
			r = zqmux_get_device_id(dd, buf, sizeof(buf) - 1, &bytes);
			buf[r == ZQMUX_OK && bytes < (int)sizeof(buf) ? bytes : 0] = 0;
		} else {
			buf[0] = 0;
		}
		printf("%d bytes=%d %s\n", r, bytes, buf);
		if (dd)
			zqmux_device_close(dd);
	} else {
		fprintf(stderr, "usage: usb_api_prog probe | uri BUS DEV | serial SN | open URI\n");
		return 2;
	}
	return 0;
}
