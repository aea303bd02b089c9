// The libusb calls of the USB string reader, the makers and the probe,
// answered from fuzz::usb_device. Bus 1, address 2; one configuration
// with one interface of the device's class.
#include "usb_stub.h"

#include <cstring>

namespace fuzz {
// Stands in for libusb with a single global record that a target resets and fills before it calls
// the code under test. The context, device and handle given out are mere address tokens that no
// call here looks into, so all state lives in that record. Device lists and configuration
// descriptors are heap blocks, which the matching free calls release. String requests use up
// queued replies, so repeating one yields the next reply.
usb_stub_device usb_device;
}

namespace {

int stub_context;
libusb_device *const the_device = reinterpret_cast<libusb_device *>(&stub_context + 1);
libusb_device_handle *const the_handle =
	reinterpret_cast<libusb_device_handle *>(&stub_context + 2);

} // namespace

extern "C" {

int libusb_init(libusb_context **ctx)
{
	if (ctx)
		*ctx = reinterpret_cast<libusb_context *>(&stub_context);
	return LIBUSB_SUCCESS;
}

void libusb_exit(libusb_context *) {}

ssize_t libusb_get_device_list(libusb_context *, libusb_device ***list)
{
	// Room for the device and the null entry that ends the list; with no device, the null comes
	// first and the count is 0.
	auto **l = new libusb_device *[2];
	size_t n = 0;
	if (fuzz::usb_device.present)
		l[n++] = the_device;
	l[n] = nullptr;
	*list = l;
	return (ssize_t)n;
}

void libusb_free_device_list(libusb_device **list, int)
{
	delete[] list;
}

int libusb_get_device_descriptor(libusb_device *, libusb_device_descriptor *desc)
{
	*desc = fuzz::usb_device.desc;
	return LIBUSB_SUCCESS;
}

uint8_t libusb_get_bus_number(libusb_device *) { return 1; }
uint8_t libusb_get_device_address(libusb_device *) { return 2; }

int libusb_open(libusb_device *, libusb_device_handle **handle)
{
	*handle = the_handle;
	return LIBUSB_SUCCESS;
}

void libusb_close(libusb_device_handle *) {}

int libusb_get_config_descriptor(libusb_device *, uint8_t index,
				 libusb_config_descriptor **config)
{
	// A zeroed descriptor has no configurations, so even index 0 is refused.
	if (index >= fuzz::usb_device.desc.bNumConfigurations)
		return LIBUSB_ERROR_NOT_FOUND;
	auto *alt = new libusb_interface_descriptor{};
	alt->bInterfaceClass = fuzz::usb_device.interface_class;
	alt->bInterfaceSubClass = 1;
	alt->bInterfaceProtocol = 2;
	auto *iface = new libusb_interface{};
	iface->altsetting = alt;
	iface->num_altsetting = 1;
	auto *c = new libusb_config_descriptor{};
	c->bNumInterfaces = 1;
	c->interface = iface;
	*config = c;
	return LIBUSB_SUCCESS;
}

void libusb_free_config_descriptor(libusb_config_descriptor *config)
{
	if (!config)
		return;
	// The alternate setting is reached through the interface, so it must go first.
	delete config->interface->altsetting;
	delete config->interface;
	delete config;
}

int libusb_control_transfer(libusb_device_handle *, uint8_t request_type, uint8_t request,
			    uint16_t value, uint16_t index, unsigned char *data,
			    uint16_t length, unsigned int)
{
	// Counted before the checks, so refused requests count too.
	fuzz::usb_device.requests++;
	// The high byte of value is the descriptor type, the low byte the string index: 0x0302 asks
	// for string 2.
	if (request_type != LIBUSB_ENDPOINT_IN || request != LIBUSB_REQUEST_GET_DESCRIPTOR ||
	    (value >> 8) != LIBUSB_DT_STRING || index != 0x0409)
		return LIBUSB_ERROR_PIPE;
	auto it = fuzz::usb_device.strings.find(value & 0xff);
	if (it == fuzz::usb_device.strings.end() || it->second.empty())
		return LIBUSB_ERROR_PIPE;
	// Taken off the queue before it is judged, so a failing or oversized reply is spent too.
	fuzz::usb_stub_device::reply r = std::move(it->second.front());
	it->second.pop_front();
	if (r.error)
		return r.error;
	// More than asked for is a babbling device: the host refuses it.
	if (r.bytes.size() > length)
		return LIBUSB_ERROR_OVERFLOW;
	// An empty vector may have a null data pointer, which memcpy must not be given.
	if (!r.bytes.empty())
		memcpy(data, r.bytes.data(), r.bytes.size());
	return (int)r.bytes.size();
}

} // extern "C"
