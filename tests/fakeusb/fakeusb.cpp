/*
 * fakeusb core: the simulated bus and the libusb-1.0 functions for
 * contexts, device lists and references, device and configuration
 * descriptors, open/close and control transfers.
 *
 * The state is one process-wide record that is never destroyed, so the
 * library's exit routines may still call in while the program ends.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "fakeusb_internal.h"

namespace fakeusb {
namespace {

/* A configuration descriptor handed out, with the arrays it points to. */
struct config_block {
	// The address of this member is what callers receive and also the key in bus_state::configs,
	// so the block stays on the heap and is not moved while handed out.
	libusb_config_descriptor desc{};
	std::vector<libusb_interface> interfaces;
	std::vector<std::vector<libusb_interface_descriptor>> alts;
	std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> eps;
};

// Everything but mu itself is guarded by mu. The contexts, lists, handles and configs members
// register the pointers handed out, so that a bad pointer can be recognised by a lookup, without
// dereferencing it.
struct bus_state {
	std::mutex mu;
	std::vector<std::shared_ptr<sim_device>> devices;
	// Not set back by reset(), so an id from an earlier scenario cannot come to name a new device.
	int next_id = 0;
	int init_error = 0;
	int list_error = 0;
	live_counts live;
	std::vector<control_record> log;
	std::set<libusb_context *> contexts;
	libusb_context *default_ctx = nullptr;
	// Calls of libusb_init with a null context still waiting for their libusb_exit; default_ctx
	// exists while this is above zero.
	int default_refs = 0;
	std::set<libusb_device **> lists;
	std::set<libusb_device_handle *> handles;
	std::map<const libusb_config_descriptor *, std::unique_ptr<config_block>> configs;
};

bus_state &bus()
{
	static bus_state *s = new bus_state; // outlives exit routines
	return *s;
}

// Used by libusb_open, which reports a failure through errno as well as its result. Codes without
// a case of their own become EIO.
int errno_for(int error)
{
	switch (error) {
	case LIBUSB_ERROR_ACCESS: return EACCES;
	case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
	case LIBUSB_ERROR_NOT_FOUND: return ENOENT;
	case LIBUSB_ERROR_BUSY: return EBUSY;
	case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
	case LIBUSB_ERROR_NO_MEM: return ENOMEM;
	case LIBUSB_ERROR_PIPE: return EPIPE;
	default: return EIO;
	}
}

// Turns a null context into the default one and aborts when the result is not registered, which
// includes null before any default was set up. The caller holds the lock.
libusb_context *resolve(bus_state &b, libusb_context *ctx)
{
	if (!ctx)
		ctx = b.default_ctx;
	if (!ctx || !b.contexts.count(ctx))
		misuse("libusb call on a context that was not set up");
	return ctx;
}

// The caller already holds the lock: libusb_close and libusb_free_device_list drop references in
// the middle of their work, and locking the mutex again there would deadlock. Null is ignored. The
// last reference deletes the libusb_device, which also releases its share of the sim_device.
void unref_locked(bus_state &b, libusb_device *dev)
{
	if (!dev)
		return;
	if (--dev->refs < 0)
		misuse("libusb_unref_device below zero references");
	if (dev->refs == 0) {
		delete dev;
		b.live.devices--;
	}
}

// Builds the descriptor tree from the inside out: endpoints, then alternate settings, then
// interfaces. The raw pointers between levels point into the vectors of the block, so a vector
// must be complete before its data() is taken. For one interface with one setting and two
// endpoints, total comes to 9 + 9 + 2 * 7 = 32.
std::unique_ptr<config_block> build_config(const config &c, int position)
{
	auto blk = std::make_unique<config_block>();
	size_t total = LIBUSB_DT_CONFIG_SIZE;
	blk->alts.resize(c.interfaces.size());
	blk->eps.resize(c.interfaces.size());
	for (size_t i = 0; i < c.interfaces.size(); i++) {
		const interface &in = c.interfaces[i];
		// Sized before the settings are filled, so that the endpoint vectors stay put while
		// descriptors point into them.
		blk->eps[i].resize(in.altsettings.size());
		for (size_t a = 0; a < in.altsettings.size(); a++) {
			const altsetting &al = in.altsettings[a];
			for (const endpoint &e : al.endpoints) {
				libusb_endpoint_descriptor d{};
				d.bLength = LIBUSB_DT_ENDPOINT_SIZE;
				d.bDescriptorType = LIBUSB_DT_ENDPOINT;
				d.bEndpointAddress = e.address;
				d.bmAttributes = e.attributes;
				d.wMaxPacketSize = e.max_packet_size;
				d.bInterval = e.interval;
				blk->eps[i][a].push_back(d);
				total += LIBUSB_DT_ENDPOINT_SIZE;
			}
			libusb_interface_descriptor d{};
			d.bLength = LIBUSB_DT_INTERFACE_SIZE;
			d.bDescriptorType = LIBUSB_DT_INTERFACE;
			// A negative number in the description means the position: the second interface
			// without a number gets 1.
			d.bInterfaceNumber = (uint8_t)(in.number >= 0 ? in.number : (int)i);
			d.bAlternateSetting = (uint8_t)(al.number >= 0 ? al.number : (int)a);
			d.bNumEndpoints = (uint8_t)al.endpoints.size();
			d.bInterfaceClass = al.cls;
			d.bInterfaceSubClass = al.subclass;
			d.bInterfaceProtocol = al.protocol;
			d.iInterface = al.string_index;
			// Taken only after the loop above has added the last endpoint, since push_back may
			// move the array.
			d.endpoint = blk->eps[i][a].empty() ? nullptr : blk->eps[i][a].data();
			blk->alts[i].push_back(d);
			total += LIBUSB_DT_INTERFACE_SIZE;
		}
	}
	// A second pass, because the alts[i] arrays had to stop growing before their addresses could
	// be stored.
	for (size_t i = 0; i < c.interfaces.size(); i++) {
		libusb_interface li{};
		li.altsetting = blk->alts[i].empty() ? nullptr : blk->alts[i].data();
		li.num_altsetting = (int)blk->alts[i].size();
		blk->interfaces.push_back(li);
	}
	libusb_config_descriptor &d = blk->desc;
	d.bLength = LIBUSB_DT_CONFIG_SIZE;
	d.bDescriptorType = LIBUSB_DT_CONFIG;
	d.wTotalLength = (uint16_t)total;
	d.bNumInterfaces = (uint8_t)c.interfaces.size();
	// Position 0 gives value 1 by default; in USB, configuration value 0 stands for the
	// unconfigured state.
	d.bConfigurationValue = (uint8_t)(c.value >= 0 ? c.value : position + 1);
	d.bmAttributes = c.attributes;
	d.MaxPower = c.max_power;
	d.interface = blk->interfaces.empty() ? nullptr : blk->interfaces.data();
	return blk;
}

// Shared by the lookups by index and of the active configuration; the caller holds the lock. On
// either error *out and the live count stay untouched, so there is nothing to free.
int hand_out_config(bus_state &b, libusb_device *dev, uint8_t index,
		    libusb_config_descriptor **out)
{
	const auto &configs = dev->sim->desc.configs;
	if (index >= configs.size())
		return LIBUSB_ERROR_NOT_FOUND;
	if (configs[index].read_error)
		return configs[index].read_error;
	auto blk = build_config(configs[index], index);
	*out = &blk->desc;
	// The key is still valid here: std::move is only a cast, and the block changes owner inside
	// emplace. Moving the unique_ptr leaves the block where it is, so *out stays good.
	b.configs.emplace(&blk->desc, std::move(blk));
	b.live.config_descriptors++;
	return LIBUSB_SUCCESS;
}

/* The standard answer to GET_DESCRIPTOR(string), from the description. */
int answer_string(sim_device &sim, uint8_t index, unsigned char *data,
		  uint16_t length)
{
	// Counted per index and before any outcome is chosen, so failed and unknown requests count
	// too. With zero_replies 2, requests 1 and 2 return 0 bytes and request 3 gets the text.
	int seen = ++sim.string_requests[index];
	// A four-byte descriptor whose one language, 0x0409, is stored low byte first.
	static const string_reply languages{{4, LIBUSB_DT_STRING, 0x09, 0x04}, 0, 0};
	auto it = sim.desc.strings.find(index);
	const string_reply *r = nullptr;
	if (it != sim.desc.strings.end())
		r = &it->second;
	else if (index == 0)
		r = &languages;
	else
		return LIBUSB_ERROR_PIPE; // a device stalls unknown strings
	// Checked before the zero replies, so a string with both set fails from the first request on.
	if (r->error)
		return r->error;
	if (seen <= r->zero_replies)
		return 0;
	// A short buffer gets the leading bytes and no error: asking for 2 bytes of a 10-byte
	// descriptor returns 2, while the length byte inside still says 10.
	size_t n = std::min<size_t>(length, r->bytes.size());
	if (n && data)
		memcpy(data, r->bytes.data(), n);
	return (int)n;
}

} // namespace

// The mutex is not recursive: a thread that holds this lock must not call the public functions
// that take it. The lock is returned by move, and the caller's scope decides when it ends.
std::unique_lock<std::mutex> lock()
{
	return std::unique_lock<std::mutex>(bus().mu);
}

// Takes no lock itself, so the caller must hold it. Unplugged devices are still found, as they
// stay in the list until reset().
std::shared_ptr<sim_device> find_device(int id)
{
	for (auto &d : bus().devices)
		if (d->id == id)
			return d;
	return nullptr;
}

// Does not return, so callers go on without an error path of their own.
void misuse(const char *what)
{
	fprintf(stderr, "fakeusb: %s\n", what);
	fflush(stderr);
	abort();
}

// Leaves the registries and live counts alone: objects still held must be recognised when they are
// released later, and leaks must still show. Such objects keep their sim_device through a
// shared_ptr after the list is cleared.
void reset()
{
	auto g = lock();
	bus_state &b = bus();
	b.devices.clear();
	b.init_error = 0;
	b.list_error = 0;
	b.log.clear();
}

int add_device(device d)
{
	auto g = lock();
	bus_state &b = bus();
	auto sim = std::make_shared<sim_device>();
	sim->id = b.next_id++;
	sim->desc = std::move(d);
	b.devices.push_back(sim);
	return sim->id;
}

// Only sets a flag, since open handles share the same sim_device and have to see the change. An
// unknown id is ignored.
void unplug(int id)
{
	auto g = lock();
	if (auto d = find_device(id))
		d->unplugged = true;
}

void set_init_error(int error)
{
	auto g = lock();
	bus().init_error = error;
}

void set_list_error(int error)
{
	auto g = lock();
	bus().list_error = error;
}

live_counts live()
{
	auto g = lock();
	return bus().live;
}

std::vector<control_record> control_log()
{
	auto g = lock();
	return bus().log;
}

} // namespace fakeusb

using namespace fakeusb;

/* ---- libusb-1.0 ---------------------------------------------------- */

int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
	auto g = lock();
	bus_state &b = bus();
	// Comes before anything is created, so a failed init needs no libusb_exit.
	if (b.init_error)
		return b.init_error;
	if (!ctx) {
		if (b.default_refs++ == 0) {
			b.default_ctx = new libusb_context;
			b.contexts.insert(b.default_ctx);
		}
	} else {
		*ctx = new libusb_context;
		b.contexts.insert(*ctx);
	}
	// Counts calls rather than objects: two inits with null share one context but add 2 here, and
	// libusb_exit takes them off one by one.
	b.live.contexts++;
	return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx)
{
	auto g = lock();
	bus_state &b = bus();
	if (!ctx) {
		if (b.default_refs <= 0)
			misuse("libusb_exit of a default context that was not set up");
		b.live.contexts--;
		// Only the last matching exit deletes the shared context; earlier ones just lower the
		// count.
		if (--b.default_refs == 0) {
			b.contexts.erase(b.default_ctx);
			delete b.default_ctx;
			b.default_ctx = nullptr;
		}
		return;
	}
	if (!b.contexts.erase(ctx))
		misuse("libusb_exit of an unknown context");
	delete ctx;
	b.live.contexts--;
}

// Creates new libusb_device objects on each call, so the same simulated device has different
// pointers in two lists. What they have in common is the sim_device behind them.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx,
					   libusb_device ***list)
{
	auto g = lock();
	bus_state &b = bus();
	ctx = resolve(b, ctx);
	// Tested after resolve(), so a bad context aborts even when a list error is set.
	if (b.list_error)
		return b.list_error;
	std::vector<libusb_device *> found;
	for (auto &sim : b.devices) {
		if (sim->unplugged)
			continue;
		auto *dev = new libusb_device;
		dev->ctx = ctx;
		dev->sim = sim;
		// This reference belongs to the list; libusb_free_device_list drops it if asked to.
		dev->refs = 1;
		found.push_back(dev);
	}
	// One extra place for the closing null, which libusb_free_device_list relies on to find the
	// end.
	auto **out = new libusb_device *[found.size() + 1];
	for (size_t i = 0; i < found.size(); i++)
		out[i] = found[i];
	out[found.size()] = nullptr;
	b.lists.insert(out);
	b.live.device_lists++;
	b.live.devices += (int)found.size();
	*list = out;
	return (ssize_t)found.size();
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices)
{
	if (!list)
		return;
	auto g = lock();
	bus_state &b = bus();
	if (!b.lists.erase(list))
		misuse("libusb_free_device_list of an unknown list");
	// With unref_devices zero the references pass to the caller, who must release them one by one.
	// A device that was opened survives either way, because its handle has a reference of its own.
	if (unref_devices)
		for (libusb_device **p = list; *p; p++)
			unref_locked(b, *p);
	delete[] list;
	b.live.device_lists--;
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev)
{
	auto g = lock();
	if (dev->refs <= 0)
		misuse("libusb_ref_device of a released device");
	dev->refs++;
	return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device *dev)
{
	auto g = lock();
	unref_locked(bus(), dev);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *dev)
{
	auto g = lock();
	return dev->sim->desc.bus;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev)
{
	auto g = lock();
	return dev->sim->desc.address;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev,
					     struct libusb_device_descriptor *desc)
{
	auto g = lock();
	const device &d = dev->sim->desc;
	*desc = {};
	desc->bLength = LIBUSB_DT_DEVICE_SIZE;
	desc->bDescriptorType = LIBUSB_DT_DEVICE;
	desc->bcdUSB = d.bcd_usb;
	desc->bDeviceClass = d.device_class;
	desc->bDeviceSubClass = d.device_subclass;
	desc->bDeviceProtocol = d.device_protocol;
	desc->bMaxPacketSize0 = d.max_packet_size0;
	desc->idVendor = d.vendor;
	desc->idProduct = d.product;
	desc->bcdDevice = d.bcd_device;
	desc->iManufacturer = d.i_manufacturer;
	desc->iProduct = d.i_product;
	desc->iSerialNumber = d.i_serial;
	// Capped because the field has 8 bits: 300 configurations would otherwise be reported as 44.
	desc->bNumConfigurations = (uint8_t)std::min<size_t>(d.configs.size(), 255);
	return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *dev, uint8_t config_index,
					     struct libusb_config_descriptor **config)
{
	auto g = lock();
	return hand_out_config(bus(), dev, config_index, config);
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device *dev,
						    struct libusb_config_descriptor **config)
{
	auto g = lock();
	// An index into configs, not a bConfigurationValue; a negative or too large one is answered as
	// not found.
	int active = dev->sim->active_config;
	if (active < 0 || active >= (int)dev->sim->desc.configs.size())
		return LIBUSB_ERROR_NOT_FOUND;
	return hand_out_config(bus(), dev, (uint8_t)active, config);
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor *config)
{
	if (!config)
		return;
	auto g = lock();
	bus_state &b = bus();
	// Erasing the entry destroys the block, so the interface, setting and endpoint arrays reached
	// through config go with it.
	if (!b.configs.erase(config))
		misuse("libusb_free_config_descriptor of an unknown descriptor");
	b.live.config_descriptors--;
}

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **dev_handle)
{
	auto g = lock();
	bus_state &b = bus();
	if (dev->refs <= 0)
		misuse("libusb_open of a released device");
	// Being unplugged takes precedence over the described open_error.
	int err = dev->sim->unplugged ? LIBUSB_ERROR_NO_DEVICE : dev->sim->desc.open_error;
	if (err) {
		errno = errno_for(err);
		return err;
	}
	auto *h = new libusb_device_handle;
	h->dev = dev;
	// Keeps the device alive after its list is freed; libusb_close gives this reference back.
	dev->refs++;
	b.handles.insert(h);
	b.live.handles++;
	*dev_handle = h;
	return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *dev_handle)
{
	if (!dev_handle)
		return;
	auto g = lock();
	bus_state &b = bus();
	if (!b.handles.erase(dev_handle))
		misuse("libusb_close of an unknown handle");
	// Must precede the delete, as the device pointer is read from the handle.
	unref_locked(b, dev_handle->dev);
	delete dev_handle;
	b.live.handles--;
}

// Adds no reference: the result is good while the handle is open, and a caller who keeps it longer
// must take one.
libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *dev_handle)
{
	return dev_handle->dev;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *dev_handle,
					uint8_t request_type, uint8_t bRequest,
					uint16_t wValue, uint16_t wIndex,
					unsigned char *data, uint16_t wLength,
					unsigned int timeout)
{
	control_request setup{request_type, bRequest, wValue, wIndex, wLength, timeout};
	auto g = lock();
	bus_state &b = bus();
	if (!b.handles.count(dev_handle))
		misuse("libusb_control_transfer on an unknown handle");
	// A share of its own, since the lock is released around the hook: the handle may be closed or
	// the bus reset meanwhile, and sim is still needed for the log.
	std::shared_ptr<sim_device> sim = dev_handle->dev->sim;
	int result;
	if (sim->unplugged) {
		result = LIBUSB_ERROR_NO_DEVICE;
	} else if (request_type == 0x80 && // IN, standard, device
		   bRequest == LIBUSB_REQUEST_GET_DESCRIPTOR &&
		   (wValue >> 8) == LIBUSB_DT_STRING) {
		// The high byte of wValue is the descriptor type and the low byte the index, so 0x0302
		// asks for string 2. The language in wIndex plays no part in the answer.
		result = answer_string(*sim, (uint8_t)(wValue & 0xff), data, wLength);
	} else if (sim->desc.control) {
		// Copied while the lock is held, so the call below works on its own function object.
		control_handler hook = sim->desc.control;
		// A hook that calls back into fakeusb, or waits for a thread that does, would deadlock if
		// the lock were kept.
		g.unlock();
		result = hook(setup, data);
		g.lock();
	} else {
		// Without a hook the request stalls, the way a device refuses a request it does not
		// support.
		result = LIBUSB_ERROR_PIPE;
	}
	// Failures are logged too, including those of unplugged devices. Entries are added on
	// completion, so a transfer with a slow hook can appear after one that started later.
	b.log.push_back({sim->id, setup, result});
	return result;
}

const char *LIBUSB_CALL libusb_error_name(int errcode)
{
	switch (errcode) {
	case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
	case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
	case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
	case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
	case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
	case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
	case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
	case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
	case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
	case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
	case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
	case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
	case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
	case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
	default: return "**UNKNOWN**";
	}
}

/* Our own wording: nothing compares these texts. */
const char *LIBUSB_CALL libusb_strerror(int errcode)
{
	switch (errcode) {
	case LIBUSB_SUCCESS: return "success";
	case LIBUSB_ERROR_IO: return "input/output error";
	case LIBUSB_ERROR_INVALID_PARAM: return "invalid parameter";
	case LIBUSB_ERROR_ACCESS: return "access denied";
	case LIBUSB_ERROR_NO_DEVICE: return "no such device";
	case LIBUSB_ERROR_NOT_FOUND: return "not found";
	case LIBUSB_ERROR_BUSY: return "busy";
	case LIBUSB_ERROR_TIMEOUT: return "timed out";
	case LIBUSB_ERROR_OVERFLOW: return "overflow";
	case LIBUSB_ERROR_PIPE: return "pipe error (stall)";
	case LIBUSB_ERROR_INTERRUPTED: return "interrupted";
	case LIBUSB_ERROR_NO_MEM: return "out of memory";
	case LIBUSB_ERROR_NOT_SUPPORTED: return "not supported";
	case LIBUSB_ERROR_OTHER: return "other error";
	default: return "unknown error";
	}
}
