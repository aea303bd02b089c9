/*
 * fakeusb I/O: interface claims, kernel drivers, alternate settings,
 * clear-halt, bulk transfers (synchronous and asynchronous) and the
 * programmable data sides of bulk endpoints.
 *
 * Claims. An interface (by bInterfaceNumber, in the active
 * configuration) is held by at most one handle; closing a handle gives
 * its claims up. A kernel driver that is active on an interface makes
 * its claim fail with LIBUSB_ERROR_BUSY until it is detached. Knobs per
 * device and interface (set_interface_knobs) make the detach, the claim
 * or the alternate setting fail.
 *
 * Transfers. A bulk transfer reaches the endpoint_handler of the
 * endpoint with its address in the current alternate setting of an
 * interface that the handle has claimed; none such gives
 * LIBUSB_ERROR_NOT_FOUND. An endpoint without a handler swallows OUT
 * data and has nothing to send IN. A stall (LIBUSB_ERROR_PIPE from a
 * handler) halts the endpoint: later transfers stall at once until
 * libusb_clear_halt. An unplugged device fails every transfer with
 * LIBUSB_ERROR_NO_DEVICE, also one that is waiting when it goes.
 *
 * Packets. An IN endpoint moves what its handler sends (one
 * device_transfer after another) as packets of the endpoint's
 * wMaxPacketSize, kept per endpoint across host transfers as in the
 * device's FIFO. A host transfer of length L ends with a short packet, a
 * zero-length packet or when L bytes have come. A packet larger than what
 * is left of L ends it with LIBUSB_ERROR_OVERFLOW (status
 * LIBUSB_TRANSFER_OVERFLOW) and the packet's bytes are gone, as on Linux.
 * A host transfer still short of L after a whole-packet device transfer
 * without a zero-length packet waits for the device's next transfer, and
 * at its time-out reports the bytes received so far with
 * LIBUSB_ERROR_TIMEOUT. OUT transfers are recorded by their lengths
 * (out_transfers) so tests can check how the host framed its writes. An
 * endpoint with a rate is paced: each packet takes max_packet_size / rate
 * seconds of its bus time.
 *
 * libusb_bulk_transfer runs the handler in the caller's thread. An
 * asynchronous transfer (libusb_submit_transfer) runs when a thread
 * handles events of its context: libusb_handle_events* run the transfers
 * that the calling thread submitted first, then any other, and deliver
 * their callbacks. libusb_cancel_transfer ends a queued transfer at
 * once and a running one at its handler's next wait (status
 * LIBUSB_TRANSFER_CANCELLED). Closing a handle or freeing a transfer
 * while a transfer is in flight aborts the test: the library must stop
 * and reap its transfers first.
 *
 * Handlers wait with wait_in_transfer()/pause_in_transfer(): the wait
 * ends when the transfer's time-out passes, when it is cancelled or when
 * the device is unplugged, so a handler never outlives its transfer by
 * much.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakeusb.h"

namespace fakeusb {

/* ---- claims and drivers ------------------------------------------- */

struct interface_knobs {
	bool kernel_driver = false; // a kernel driver holds it at plug-in
	int detach_error = 0;       // libusb_detach_kernel_driver fails so
	int claim_error = 0;        // libusb_claim_interface fails so
	int alt_error = 0;          // libusb_set_interface_alt_setting fails so
};
/* For a device that is plugged in (its id from add_device). */
void set_interface_knobs(int device_id, int interface_number, interface_knobs k);

/* What the host did to a device's interfaces and endpoints, in order:
 * "detach 0", "claim 0", "alt 0 1", "release 0", "clear_halt 0x81". */
std::vector<std::string> io_log(int device_id);
/* Whether some handle holds interface_number now. */
bool is_claimed(int device_id, int interface_number);
/* Asynchronous transfers submitted and not yet delivered. */
int transfers_in_flight();
/* The lengths of the host's OUT transfers to endpoint of a device, in
 * order (each as submitted, whatever the handler took). */
std::vector<int> out_transfers(int device_id, uint8_t endpoint);
void clear_out_transfers(int device_id);

/* ---- waiting inside a handler ------------------------------------- */

/* Waits until ready() holds: 0, or the transfer's end as a libusb error:
 * LIBUSB_ERROR_TIMEOUT (its time-out), LIBUSB_ERROR_INTERRUPTED
 * (cancelled), LIBUSB_ERROR_NO_DEVICE (unplugged). ready() is called with
 * fakeusb's I/O lock held; it may take a lock of the handler's own, which
 * must then never be held while calling wake_transfers(). Outside a
 * transfer it waits for ready() alone. */
int wait_in_transfer(const std::function<bool()> &ready);
/* Sleeps ms, cut short like wait_in_transfer (0 when it slept in full). */
int pause_in_transfer(unsigned ms);
/* Wakes waiting handlers after their ready() may have changed. */
void wake_transfers();
/* Unplugs the device of the running transfer (a handler's "unplug now"). */
void unplug_current_device();

/* ---- programmable bulk OUT: a sink -------------------------------- */

/*
 * Takes what the host writes. Each transfer follows the next step of its
 * script, then the default step: take everything at once.
 */
class bulk_sink : public endpoint_handler {
public:
	struct step {
		unsigned delay_ms = 0; // before anything is taken
		int take = -1;         // bytes taken; -1 all
		int result = 0;        // after taking: 0, or a libusb error
		bool unplug = false;   // then unplug the device
		bool hold_after = false; // after taking, wait for release()
	};
	explicit bulk_sink(bool keep_data = true) : keep_(keep_data) {}

	void push(step s);
	/* While held, transfers wait (until release, cancel, unplug or their
	 * time-out) before taking anything. release() also ends the waits of
	 * hold_after steps. */
	void hold();
	void release();

	std::vector<uint8_t> data() const;  // all bytes taken (keep_data)
	uint64_t bytes() const;
	uint64_t checksum() const;          // of all bytes taken, in order
	int transfers() const;              // transfers started
	int active() const;                 // transfers inside the sink now
	/* Wait (up to timeout_ms) until n transfers have started, until n
	 * are inside the sink, until n bytes were taken. */
	bool wait_transfers(int n, unsigned timeout_ms) const;
	bool wait_active(int n, unsigned timeout_ms) const;
	bool wait_bytes(uint64_t n, unsigned timeout_ms) const;
	static uint64_t checksum_of(const unsigned char *p, size_t n, uint64_t seed = 0);

	int transfer(unsigned char endpoint, unsigned char *data, int length,
		     int *transferred, unsigned int timeout_ms) override;

private:
	int run(unsigned char endpoint, unsigned char *data, int length,
		int *transferred, unsigned int timeout_ms);
	void take(const unsigned char *p, size_t n);

	mutable std::mutex mu_;
	bool keep_;
	bool held_ = false;
	uint64_t releases_ = 0;
	std::deque<step> script_;
	std::vector<uint8_t> data_;
	uint64_t bytes_ = 0;
	uint64_t sum_ = 0;
	int transfers_ = 0;
	int active_ = 0;
};

/* ---- programmable bulk IN: a source ------------------------------- */

/*
 * Sends what the host reads, from a queue of replies in order: each reply
 * is one device transfer, ending with a zero-length packet when it is a
 * whole number of packets (unless zlp is off), so a reply larger than
 * the host's buffer comes over several host transfers when the buffer is
 * a whole number of packets and overflows when it is not. With the queue
 * empty a read waits for more until its time-out.
 */
class bulk_source : public endpoint_handler {
public:
	struct reply {
		std::vector<uint8_t> data; // empty: a zero-length packet
		unsigned delay_ms = 0;     // before it is sent
		int result = 0;            // non-zero: fail so, with no data
		bool unplug = false;       // fail with no device, unplugged
		bool zlp = true;           // see device_transfer
	};
	void push(reply r);
	void push_data(std::vector<uint8_t> bytes, unsigned delay_ms = 0);
	void push_empty(int count = 1);
	void push_stall();
	void push_unplug(unsigned delay_ms = 0);
	int transfers() const; // device transfers asked for
	bool wait_transfers(int n, unsigned timeout_ms) const;

	int send(unsigned char endpoint, device_transfer *out,
		 unsigned int timeout_ms) override;

private:
	mutable std::mutex mu_;
	std::deque<reply> queue_;
	int transfers_ = 0;
};

/* ---- a peripheral behind a bulk OUT/IN pair ----------------------- */

/*
 * The byte-stream side of a simulated peripheral: the host writes bytes
 * to it and reads bytes from it. Both calls run in the host's transfer
 * and may wait with wait_in_transfer().
 */
class stream_peer {
public:
	virtual ~stream_peer() = default;
	/* The host wrote length bytes: take some (*taken) and return 0, or
	 * return a libusb error (LIBUSB_ERROR_PIPE stalls). */
	virtual int host_wrote(const unsigned char *data, int length, int *taken) = 0;
	/* The host reads and the device's last transfer is used up: put
	 * the device's next transfer in *out within timeout_ms (0: no
	 * limit) and return 0, or return LIBUSB_ERROR_TIMEOUT when nothing
	 * comes in time. */
	virtual int next_transfer(device_transfer *out, unsigned timeout_ms) = 0;
};

/* A handler for both endpoints of the pair: OUT transfers go to
 * host_wrote, IN transfers to next_transfer. */
std::shared_ptr<endpoint_handler> stream_endpoint(std::shared_ptr<stream_peer> peer);

/* ---- printer-class and vendor control requests -------------------- */

/*
 * A control hook for a printer: GET_DEVICE_ID (0xA1/0) answers with
 * device_id_reply as it stands (the test puts the length bytes in, see
 * ieee1284_id()), GET_PORT_STATUS (0xA1/1) with port_status, the ECP
 * channel request (0xC1/0) with ecp_reply bytes; everything else
 * stalls. Every request is also in control_log().
 */
struct printer_control {
	std::vector<uint8_t> device_id_reply;
	int device_id_error = 0;
	std::vector<uint8_t> port_status{0x18};
	int port_status_error = 0;
	std::vector<uint8_t> ecp_reply{0x00};
	control_handler other; // requests none of the above answers
};
/* A device ID reply: the 16-bit big-endian length (text + 2), then text. */
std::vector<uint8_t> ieee1284_id(std::string_view text);
/* The hook; reads the shared record at each request, so a test may
 * change it while the device is plugged in (not during a request). */
control_handler printer_control_hook(std::shared_ptr<printer_control> pc);

} // namespace fakeusb
