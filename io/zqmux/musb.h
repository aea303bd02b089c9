/*
 * Internal header of the USB transport, shared by the musb*.cpp files.
 * Not installed.
 */
#ifndef ZQMUX_MUSB_H
#define ZQMUX_MUSB_H

#include <libusb.h>
#include <pthread.h>

#include "zqmux_internal.h"

/* ==== String descriptors (musb_probe.cpp) ==== */
/* Characters read into buf (NUL-terminated), or a negative value. */
int get_string_descriptor(libusb_device_handle *handle, int index, char *buf,
			  int size);

/* ==== Interfaces, control requests, bulk I/O, device operations ====
 * (musb_io.cpp, musb.cpp, musb_channel.cpp)
 *
 * None of these functions takes the device lock: the device operations
 * and channel kinds that call them hold it already.
 */

constexpr int INTERFACE_KIND_COUNT = 12; // kinds 0..11; 0 names none

/* Interface kinds: index into interface_kind_table and
 * usb_interface_table; the fd of musb_write/musb_read and of raw and
 * printer channels; the device's id_kind and link_kind. */
enum : int {
	KIND_NA = 0,       // "na"
	KIND_7_1_2 = 1,    // printer class, bidirectional
	KIND_7_1_3 = 2,    // printer class, IEEE 1284.4-compatible
	KIND_FF_1_1 = 3,
	KIND_FF_2_1 = 4,
	KIND_FF_3_1 = 5,
	KIND_FF_FF_FF = 6,
	KIND_FF_D4_0 = 7,
	KIND_FF_4_1 = 8,
	KIND_FF_1_0 = 9,
	KIND_FF_CC_0 = 10,
	KIND_FF_2_10 = 11,
};

struct interface_kind {
	const char *name; // the triple in hex, as messages print it
	uint8_t cls;
	uint8_t subclass;
	uint8_t protocol;
};
extern const interface_kind interface_kind_table[INTERFACE_KIND_COUNT];

constexpr unsigned BULK_WRITE_TIMEOUT_MS = 259200000; // 72 hours
constexpr int ECP_CHANNEL_LINK_UP = 77;
constexpr int ECP_CHANNEL_LINK_DOWN = 78;
constexpr int ECP_CHANNEL_CLEAR = 0;
constexpr int EP_IN = 0x80;
constexpr int EP_OUT = 0x00;

/*
 * One interface kind of the open device. States: free (no handle),
 * claimed, writing (write_pending and pending_data set), ended but not
 * collected (write_pending set, pending_data clear).
 *
 * write_lock guards pending_data, pending_result, transfer and
 * abort_write between musb_write / release_claimed_interface and the
 * write thread. The lock and condition exist while the slot is claimed.
 */
struct usb_interface_slot {
	libusb_device_handle *handle; // none: not claimed
	int kind;
	int conf;   // positions in the descriptor lists, from 0
	int iface;
	int altset;
	int write_pending;
	unsigned char *pending_data; // set while a transfer runs
	int pending_size;
	int pending_result;          // bytes moved, or -EIO
	pthread_t writer;
	pthread_mutex_t write_lock;
	pthread_cond_t write_finished; // on CLOCK_MONOTONIC

	/* The slot's own copy of the data being written: the transfer never
	 * reads the caller's buffer after musb_write returned. Grown on
	 * demand, freed at release. */
	unsigned char *write_buf;
	size_t write_buf_size;
	int writer_joinable;         // writer started and not yet joined
	libusb_transfer *transfer;   // the running transfer, to stop it
	int transfer_completed;      // set by its callback
	int abort_write;             // release wants the transfer stopped
};

/* Slot 0 is never used. Static, all free at start. */
extern usb_interface_slot usb_interface_table[INTERFACE_KIND_COUNT];

/* 0 found (positions and kind stored in slot), 1 not found. */
int find_interface(libusb_device *device, int kind, usb_interface_slot *slot);
/* 0 claimed or already claimed, 1 failure (slot left free). */
int claim_interface(libusb_device *device, usb_interface_slot *slot);
/* Stops and waits for an outstanding write, then frees the slot.
 * Always 0; nothing when the slot is not claimed. */
int release_claimed_interface(usb_interface_slot *slot);
/* The first kind 1..11 found and claimed, or INTERFACE_KIND_COUNT. */
int claim_any_interface(libusb_device *device);
/* Address of the setting's first bulk endpoint in direction (EP_IN or
 * EP_OUT), or -1. */
int get_ep(libusb_device *device, int conf, int iface, int altset,
	   int direction);
/* Reads the device ID through kind into buf (DEVICE_ID_SIZE bytes),
 * NUL-terminated; its length, 0 on failure. */
int device_id(int kind, char *buf);
/* 0 with the port status byte in *status, 1 on failure. */
int device_status(int kind, int *status);
/* 0 when the request was answered with one byte, else 1. */
int write_ecp_channel(usb_interface_slot *slot, int value);
/* Bulk out on kind fd, waiting at most usec: bytes written, -EIO or
 * -ETIMEDOUT (the transfer then goes on and the next write collects
 * it). Not locked: called with the device lock held. */
int musb_write(int fd, const void *buf, int size, int usec);
/* Bulk in on kind fd within usec: bytes read (> 0), -EIO or -ETIMEDOUT. */
int musb_read(int fd, void *buf, int size, int usec);

/* The open USB device, its device list and library context: written only
 * by musb_device_open and musb_device_close (musb.cpp). */
extern libusb_device *current_usb_device;
extern libusb_device **usb_device_list;
extern libusb_context *usb_context;

/* Power-on rule of the device open (musb.cpp): whether the device ID
 * text says the device is off. Reads nothing past the ID's NUL. */
bool device_id_says_off(const char *id);

/* Channel kinds (musb_channel.cpp). */
extern const channel_ops raw_channel_ops;
extern const channel_ops printer_channel_ops;

/* The multiplexed channel kinds, defined by the MLC and IEEE 1284.4
 * channel code when it is linked in (musb_mux.cpp); until then these
 * weak references are null and usb_channel_kind answers with a kind
 * whose open refuses the channel. */
extern const channel_ops mlc_channel_ops __attribute__((weak, visibility("hidden")));
extern const channel_ops dot4_channel_ops __attribute__((weak, visibility("hidden")));

/* The channel kind for a channel number in an io mode. */
const channel_ops *usb_channel_kind(int channel_number, int io_mode);

/* Channel numbers carried raw on vendor interfaces. */
constexpr int RAW_CHANNEL_FIRST = 18;
constexpr int RAW_CHANNEL_LAST = 25;

/* Sets errno to the system error closest to a libusb error code, so
 * that "%m" in a message names the failure. */
void set_errno_from_usb(int usb_error);

/* ==== end of interfaces, bulk I/O and device operations ==== */

#endif
