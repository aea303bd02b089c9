/*
 * fakeusb internals, shared by the core and the feature files: the
 * definitions of libusb's opaque objects and the runtime state of a
 * simulated device. Everything here is guarded by lock(); hooks and
 * endpoint handlers are called with it released.
 */
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "fakeusb.h"

namespace fakeusb {

/* Extension state: each feature file keeps a record of its own type on
 * a context, device or handle; ext<T>(owner) creates it on first use.
 * Call with lock() held. */
struct extensible {
	std::map<const void *, std::shared_ptr<void>> ext;
};

template <class T>
T &ext(extensible &owner)
{
	static const char tag = 0; // one per T across all files
	auto &slot = owner.ext[&tag];
	if (!slot)
		slot = std::make_shared<T>();
	return *static_cast<T *>(slot.get());
}

/* A device on the simulated bus: its description, fixed at plug-in,
 * and what it has done since. */
struct sim_device : extensible {
	int id = 0;
	device desc;
	bool unplugged = false;
	int active_config = 0; // index into desc.configs
	std::map<uint8_t, int> string_requests; // requests seen per index
};

/* The lock of all fakeusb state. */
std::unique_lock<std::mutex> lock();

/* The plugged-in device of this id (also after unplug), or null. */
std::shared_ptr<sim_device> find_device(int id);

/* Aborts the test program: a libusb object was misused. */
[[noreturn]] void misuse(const char *what);

} // namespace fakeusb

struct libusb_context : fakeusb::extensible {};

struct libusb_device : fakeusb::extensible {
	libusb_context *ctx = nullptr;
	std::shared_ptr<fakeusb::sim_device> sim;
	int refs = 0;
};

struct libusb_device_handle : fakeusb::extensible {
	libusb_device *dev = nullptr;
};
