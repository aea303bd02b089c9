/* Lists the USB bus through plain libusb calls, one device a line:
 * "BUS ADDRESS VENDOR:PRODUCT [PRODUCT-STRING|error]". Linked with the
 * real libusb, so that fakeusb_preload can be tested under it. */
#include <libusb-1.0/libusb.h>
#include <stdio.h>

int main(void)
{
	libusb_context *ctx = NULL;
	int r = libusb_init(&ctx);
	if (r < 0) {
		printf("init %d\n", r);
		return 1;
	}
	libusb_device **list;
	ssize_t n = libusb_get_device_list(ctx, &list);
	for (ssize_t i = 0; i < n; i++) {
		struct libusb_device_descriptor d;
		libusb_get_device_descriptor(list[i], &d);
		printf("%03u %03u %04x:%04x ", libusb_get_bus_number(list[i]),
		       libusb_get_device_address(list[i]), d.idVendor, d.idProduct);
		libusb_device_handle *h = NULL;
		r = libusb_open(list[i], &h);
		if (r < 0) {
			printf("[%s]\n", libusb_error_name(r));
			continue;
		}
		unsigned char s[255];
		r = libusb_control_transfer(h, 0x80, 6, 0x0300 | d.iProduct, 0x0409,
					    s, sizeof(s), 1000);
		if (r < 0) {
			printf("[%s]\n", libusb_error_name(r));
		} else {
			putchar('[');
			for (int k = 2; k + 1 < r && k < s[0]; k += 2)
				putchar(s[k + 1] ? '?' : s[k]);
			printf("]\n");
		}
		libusb_close(h);
	}
	if (n >= 0)
		libusb_free_device_list(list, 1);
	libusb_exit(ctx);
	return 0;
}
