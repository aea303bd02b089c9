/*
 * A simulated peripheral: the device end of an IEEE 1284.4 or MLC link,
 * for tests of the host packet layers. It shares no code with the host
 * side, so a mistake on one side shows up as a mismatch instead of being
 * mirrored.
 *
 * It is a byte-stream component with no USB of its own: whoever plays
 * the USB device hands it the bytes the host wrote on bulk OUT
 * (host_wrote, in any split), takes what it queued for bulk IN
 * (host_reads, in as many pieces as the reader likes), and passes it the
 * control requests that belong to the link (ECP channel, bridge chip,
 * quillon set-up). It holds services by socket id and name: a print sink,
 * a scan source and a PML responder, grants credit by a policy the test
 * sets, misbehaves on request, and records what the host did.
 *
 * Thread-safe: the host may write from one thread while another reads or
 * waits; every member function takes the one lock. Output that is delayed
 * (late credit, a slow reply) becomes readable when its time comes; a
 * waiter wakes for it.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace fakeusb {

/* Start value of the 64-bit FNV-1a hash (fnv1a below). */
constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;

enum class link_protocol {
	dot4, // IEEE 1284.4
	mlc,  // MLC
};

/* A control request as the device receives it. */
struct control_setup {
	uint8_t request_type; // bmRequestType
	uint8_t request;      // bRequest
	uint16_t value;       // wValue
	uint16_t index;       // wIndex
	uint16_t length;      // wLength
};

/* The USB-to-parallel bridge chip on the printer interface. */
enum class bridge_chip {
	none,         // no chip: its requests stall
	already_c,    // reports mode "C" from the start
	after_switch, // reports "C" once the four mode writes have come
	never_c,      // never reports "C"
};

/* How the peripheral hands out credit on one channel. Credit counts
 * packets, in 16-bit arithmetic that wraps, as on the wire. */
struct credit_policy {
	uint16_t initial = 1;       // in the OpenChannel reply
	uint16_t per_request = 1;   // granted per host CreditRequest, at most what it asks
	uint16_t unsolicited = 1;   // sent in a Credit command of its own once the
				    // host has spent all its credit; 0: never
	int unsolicited_delay_ms = 0; // late credit: that command goes out this much later
	int refuse_requests = 0;    // late credit: the first n CreditRequests get 0
	bool starve = false;        // nothing beyond the initial credit, ever
	uint8_t piggyback = 0;      // credit byte of each data packet it sends
};

enum class service_kind {
	sink,   // keeps what the host sends (a print job)
	source, // sends the known pattern (pattern_byte) as credit allows (scan)
	pml,    // answers PML get and set requests from its object table
};

struct service_config {
	std::string name;  // matched whole by a 1284.4 GetSocket
	uint8_t socket = 0; // socket id; for MLC the channel number the host uses
	service_kind kind = service_kind::sink;
	credit_policy credit;
	uint16_t max_h2p = 16384; // largest host-to-peripheral packet it grants
	uint16_t max_p2h = 16384; // largest packet it sends, header included
	bool force_sizes = false; // grant the two sizes as they are, not capped by the host's ask
	bool store_data = true;   // keep received bytes
	bool hash_data = true;    // keep their hash (hash_in); both off: count only
	uint64_t source_bytes = 0;   // source: pattern bytes on offer at start
	uint16_t source_payload = 0; // source: payload bytes per packet; 0: as large as allowed
	bool hold_reverse = false;   // data it sends waits for the next reply to a host
				     // command and goes out just ahead of that reply
};

/* The services most tests want: "print" on 2 (sink), "zq-scan" on 4
 * (source), "zq-message" on 1 (PML), "zq-fax-send" on 7 (sink). */
std::vector<service_config> default_services();

/* How the peripheral cuts what it sends into USB transfers, as firmware
 * does (host_transfer). */
enum class transfer_mode {
	per_packet,   // each packet it sends is one transfer, header and payload together
	split,        // a packet's header and its payload as two transfers
	back_to_back, // everything ready goes out in one transfer: two replies,
		      // a reply and a data packet, several data packets
};

struct peripheral_config {
	link_protocol protocol = link_protocol::dot4;
	std::vector<service_config> services = default_services();
	bool gate_open_at_start = true; // bulk OUT bytes are packets before any ECP
					// channel or bridge request has said otherwise
	bridge_chip bridge = bridge_chip::none;
	bool ecp_refuse = false;    // ECP channel requests answer 0 bytes
	bool quillon_fails = false; // the quillon set-up request stalls
	size_t read_chunk = 0;      // most bytes one host_reads returns; 0: no limit
	bool packet_per_read = false; // one host_reads never spans two packets
	bool pml_reply_extra = false; // PML replies carry the 3-byte 0x18 element
	transfer_mode transfers = transfer_mode::per_packet;
	bool zlp = true; // a transfer of whole USB packets ends with a zero-length packet
};

/* One-shot misbehaviour around the peripheral's next replies, taken in
 * the order added. before = {0x00} ahead of an MLC reply is the stray
 * byte that the MLC host reads as a reply of length 0 and repairs; held
 * data (hold_reverse) goes out ahead of these bytes. */
struct reply_fault {
	int command = -1;  // host command code it applies to; -1: any
	int times = 1;     // replies it applies to
	std::vector<uint8_t> before; // bytes sent just ahead of the reply: a stray
				     // byte, an Error, a CreditRequest, any packet
	bool reply = true;   // false: the command goes unanswered
	int length_field = -1; // 0..65535: put in the reply's length field, bytes unchanged
	int cut = -1;        // 6..: the reply cut to this many bytes, its length field saying so
	int result = -1;     // 0..255: the reply's result byte
	int delay_ms = 0;    // the reply, and what goes before it, goes out later
};

/* A PML object of the responder. */
struct pml_object {
	std::vector<uint8_t> oid;   // PML OID bytes, as requests carry them
	uint8_t type = 0x10;        // PML type code (multiple of 4)
	std::vector<uint8_t> value; // at most 1023 bytes
	uint8_t get_outcome = 0x00; // outcome of a get
	bool writable = true;       // a set of a read-only object answers 0x84
};

enum class event_kind {
	control,    // a control request the peripheral owns
	command,    // a host command on socket 0 (bytes: the whole packet)
	host_reply, // the host's answer to a command of the peripheral's
	data,       // a host data packet (socket, size; no bytes kept)
	raw,        // bulk OUT bytes outside the link (the null bytes)
	sent,       // a Credit command of its own, unasked or by grant_credit
		    // (bytes: the whole packet); send_raw is not recorded
};

struct event {
	event_kind kind;
	uint8_t code = 0;   // command or reply code; control: bRequest
	uint8_t socket = 0; // the socket a command names, or the data's socket
	control_setup setup{}; // control only
	std::vector<uint8_t> bytes;
	size_t size = 0;    // data: payload bytes
};

struct channel_record {
	uint8_t socket = 0;
	std::string service;
	bool open = false;
	int opens = 0;
	uint16_t max_h2p = 0, max_p2h = 0; // as granted
	uint64_t bytes_in = 0, packets_in = 0; // host data received
	uint64_t hash_in = FNV_OFFSET;         // fnv1a of every byte received (hash_data)
	std::vector<uint8_t> data_in;          // the bytes, when the service stores them
	uint64_t bytes_out = 0, packets_out = 0; // data sent to the host
	uint64_t credit_granted = 0;   // packets the host was allowed to send, all ways
	uint64_t credit_used = 0;      // data packets the host sent
	uint64_t credit_from_host = 0; // packets the host allowed the peripheral
	uint64_t credit_spent = 0;     // data packets the peripheral sent
	uint64_t credit_requests = 0;  // host CreditRequests
	uint16_t host_may_send = 0;    // what the host has left, as the peripheral counts
	uint16_t may_send = 0;         // what the peripheral has left
};

struct pml_request {
	uint8_t cmd = 0;
	std::vector<uint8_t> oid;
	uint8_t type = 0;           // set: the type without the length bits
	std::vector<uint8_t> value; // set
};

struct peripheral_record {
	std::vector<event> events;
	std::vector<std::string> errors; // host behaviour the protocols do not allow
					 // (and test set-up mistakes); a test
					 // of a sound host expects none
	std::map<uint8_t, channel_record> channels; // by socket
	std::vector<pml_request> pml;
	std::vector<uint8_t> raw_in; // all bulk OUT bytes outside the link
	bool link_up = false;        // between Init and Exit
	int inits = 0, exits = 0;
	uint16_t ecp_channel = 0;    // last ECP channel value asked
	uint8_t bridge_mode = 0;     // byte 2 of the bridge status
	bool gate_open = true;       // bulk OUT bytes are taken as packets
	uint64_t bytes_from_host = 0, bytes_to_host = 0;

	std::vector<uint8_t> commands() const; // host command codes in order
	std::vector<const event *> of(event_kind kind) const;
};

class peripheral {
public:
	explicit peripheral(peripheral_config config = {});
	~peripheral();
	peripheral(const peripheral &) = delete;
	peripheral &operator=(const peripheral &) = delete;

	/* Bulk OUT: bytes the host wrote, in any split. */
	void host_wrote(const uint8_t *data, size_t len);
	/* Bulk IN: takes up to max queued bytes whose time has come (fewer
	 * with read_chunk or packet_per_read); 0 when none. */
	size_t host_reads(uint8_t *buf, size_t max);
	/* Bulk IN as USB transfers: takes the next transfer whose time has
	 * come, cut by the transfer mode, into *bytes; *zlp says whether a
	 * zero-length packet ends it when it is a whole number of packets.
	 * false when nothing is ready. */
	bool host_transfer(std::vector<uint8_t> *bytes, bool *zlp);
	/* Bytes host_reads could take now. */
	size_t readable() const;
	/* Waits until readable() is non-zero or the deadline passes. */
	bool wait_readable(std::chrono::steady_clock::time_point deadline);

	/* A control request: false when it is not one of the link's (the USB
	 * simulator answers it). Else *result is the bytes of the data stage
	 * (written to data for device-to-host requests), or negative for a
	 * stall. */
	bool control(const control_setup &setup, uint8_t *data, int *result);

	/* Test side. */
	void queue_reverse(uint8_t socket, std::vector<uint8_t> payload); // one packet's worth each
	void feed_source(uint8_t socket, uint64_t bytes);
	void send_raw(std::vector<uint8_t> bytes, int delay_ms = 0); // as they are, unaccounted
	void grant_credit(uint8_t socket, uint16_t credit, int delay_ms = 0); // a Credit command, accounted
	void add_reply_fault(reply_fault fault);
	void set_credit_policy(uint8_t socket, credit_policy policy);
	void set_hold(uint8_t socket, bool hold);
	void set_pml_object(pml_object object);
	bool pml_value(std::span<const uint8_t> oid, pml_object *out) const;

	/* A copy of the record, received data included. */
	peripheral_record record() const;
	/* Runs f on the record under the lock (no copy of the data); f must
	 * not call the peripheral. */
	void inspect(const std::function<void(const peripheral_record &)> &f) const;
	/* Waits until pred holds for the record or the deadline passes; pred
	 * runs under the lock, as for inspect. */
	bool wait_for(const std::function<bool(const peripheral_record &)> &pred,
		      std::chrono::steady_clock::time_point deadline) const;

	struct state;

private:
	std::unique_ptr<state> s_;
};

/* The scan source's bytes: a pattern of period far above any packet size. */
uint8_t pattern_byte(uint8_t seed, uint64_t offset);
std::vector<uint8_t> pattern(uint8_t seed, uint64_t offset, size_t n);
/* 64-bit FNV-1a, chained through h. */
uint64_t fnv1a(const uint8_t *data, size_t len, uint64_t h = FNV_OFFSET);

/* Packets the peripheral may send, for send_raw and reply_fault.before.
 * They go out unaccounted. length_field >= 0 overrides the length. */
std::vector<uint8_t> make_packet(uint8_t s0, uint8_t s1, std::span<const uint8_t> body,
				 uint8_t credit = 0, uint8_t status = 0, int length_field = -1);
std::vector<uint8_t> data_packet(uint8_t socket, std::span<const uint8_t> payload,
				 uint8_t credit = 0);
/* 1284.4: 7f psocket ssocket error. MLC: 7f error (ssocket unused). */
std::vector<uint8_t> error_packet(link_protocol p, uint8_t psocket, uint8_t ssocket,
				  uint8_t error);
std::vector<uint8_t> credit_packet(link_protocol p, uint8_t socket, uint16_t credit);
std::vector<uint8_t> credit_request_packet(link_protocol p, uint8_t socket, uint16_t credit);

} // namespace fakeusb
