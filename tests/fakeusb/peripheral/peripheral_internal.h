/*
 * The simulated peripheral's state, shared by its core (peripheral.cpp),
 * the two command sets (dot4_peripheral.cpp, mlc_peripheral.cpp) and the
 * services (services.cpp). Everything here runs with state::mu held.
 */
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>

#include "peripheral.h"

namespace fakeusb {

using clock = std::chrono::steady_clock;

constexpr size_t HEADER_BYTES = 6;
constexpr size_t MAX_PACKET_BYTES = 16384;
constexpr uint8_t REPLY_BIT = 0x80;
constexpr uint8_t RESULT_OK = 0x00;
constexpr uint8_t RESULT_REFUSED = 0x01;
constexpr uint16_t ECP_LINK_CHANNEL = 77; // the ECP channel that carries the link
constexpr uint8_t BRIDGE_MODE_C = 'C';
constexpr uint8_t BRIDGE_MODE_IDLE = 'S'; // what the chip reports before the switch

// Command codes; the two command sets share them where they exist in both.
constexpr uint8_t CMD_INIT = 0x00;
constexpr uint8_t CMD_OPEN_CHANNEL = 0x01;
constexpr uint8_t CMD_CLOSE_CHANNEL = 0x02;
constexpr uint8_t CMD_CREDIT = 0x03;
constexpr uint8_t CMD_CREDIT_REQUEST = 0x04;
constexpr uint8_t CMD_CONFIG_SOCKET = 0x07; // MLC only
constexpr uint8_t CMD_EXIT = 0x08;
constexpr uint8_t CMD_GET_SOCKET = 0x09;    // 1284.4 only
constexpr uint8_t CMD_ERROR = 0x7f;

inline uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline void put_be16(std::vector<uint8_t> &v, uint16_t x)
{
	v.push_back(uint8_t(x >> 8));
	v.push_back(uint8_t(x));
}

/* Bytes queued for bulk IN; one segment per packet or raw injection. */
struct out_segment {
	std::vector<uint8_t> bytes;
	size_t pos = 0;
	clock::time_point at; // not readable before
};

struct service_state {
	service_config cfg;
	std::deque<std::vector<uint8_t>> reverse; // payloads waiting for credit
	uint64_t source_offered = 0;
	uint64_t source_sent = 0;
	std::vector<uint8_t> pml_in; // request bytes not yet whole
	int requests_seen = 0;       // host CreditRequests, for refuse_requests
};

/* What differs between the two command sets. */
struct protocol_ops {
	uint8_t command_credit;    // credit byte of the host's commands
	uint8_t own_credit;        // credit byte of the peripheral's packets on socket 0
	size_t credit_reply_len;   // the host's answer to a Credit command
	size_t credit_request_reply_len; // ... to a CreditRequest
	/* One host command (socket 0, byte 6 without the reply bit), len >= 7. */
	void (*command)(peripheral::state &s, const uint8_t *p, size_t len);
};

extern const protocol_ops dot4_protocol;
extern const protocol_ops mlc_protocol;

struct peripheral::state {
	peripheral_config cfg;
	const protocol_ops *ops = nullptr;

	mutable std::mutex mu;
	mutable std::condition_variable cv;

	std::vector<uint8_t> in; // bulk OUT bytes not yet a whole packet
	bool desynced = false;   // a length we cannot step over was seen
	std::deque<out_segment> out;
	std::map<uint8_t, service_state> services; // by socket
	std::deque<reply_fault> faults;
	std::map<std::vector<uint8_t>, pml_object> pml_objects;
	int bridge_step = 0; // how many of the four mode writes came in order
	peripheral_record rec;

	void error(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
	void emit(std::vector<uint8_t> bytes, int delay_ms = 0);
	/* The reply to host command cmd, body from byte 6 on; held data and
	 * any reply fault go first. */
	void reply(uint8_t cmd, std::vector<uint8_t> body);
	void set_gate(bool open);
	void packet(const uint8_t *p, size_t len);
	void host_reply(const uint8_t *p, size_t len);
	void host_data(const uint8_t *p, size_t len);

	service_state *service(uint8_t socket);
	service_state *service_named(std::string_view name);
	channel_record *channel(uint8_t socket);

	/* The link comes up or goes down: every channel closes, sizes clear. */
	void link_reset();
	void open_channel(service_state &svc, uint16_t h2p, uint16_t p2h);
	void close_channel(uint8_t socket);
	uint16_t grant_on_request(service_state &svc, uint16_t asked);
	void host_gave_credit(uint8_t socket, uint16_t credit);
	void send_credit_command(uint8_t socket, uint16_t credit, int delay_ms);
	/* Sends data as credit allows: the held channels only, or the others. */
	void pump(bool held);
	bool next_payload(service_state &svc, channel_record &ch, std::vector<uint8_t> &out);

	/* services.cpp: the PML responder's input. */
	void pml_input(service_state &svc, const uint8_t *data, size_t len);
};

/* A 1284.4 OpenChannel or MLC ConfigSocket size: the service's own, or the
 * host's ask when that is smaller. */
uint16_t granted_size(const service_config &cfg, uint16_t own, uint16_t asked);

} // namespace fakeusb
