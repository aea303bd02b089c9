// A simulated network device: TCP listeners on the per-service ports of
// one address, each connection served on a thread of its own by a
// behaviour: a print sink (keeping the bytes, or counting and hashing
// them), a line script for the greeting and "open"/"data" handshake, the
// scan refusal or silence, and faults (a slow reader, a reader that stops,
// a close in mid-stream). Everything it received is kept per port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zqtest {

struct PortLog {
	int accepted = 0;
	std::string received;    // kept bytes
	uint64_t count = 0;      // every byte received
	uint64_t hash = 1469598103934665603ull; // FNV-1a of every byte
	bool peer_closed = false;
};

inline uint64_t fnv1a(uint64_t h, const void *data, size_t n)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);
	for (size_t i = 0; i < n; i++)
		h = (h ^ p[i]) * 1099511628211ull;
	return h;
}

class DeviceSim;

// One accepted connection, as a behaviour sees it.
class Conn {
public:
	Conn(int fd, int port, DeviceSim &sim, std::atomic<bool> &stop)
		: fd_(fd), port_(port), sim_(sim), stop_(stop)
	{
	}
	int fd() const { return fd_; }
	int port() const { return port_; }
	bool stopping() const { return stop_; }

	bool send_text(const std::string &s)
	{
		size_t off = 0;
		while (off < s.size()) {
			ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
			if (n <= 0)
				return false;
			off += n;
		}
		return true;
	}
	// Reads one line ending in "\n" (kept), within ms.
	std::string read_line(int ms);
	// Holds the connection until the peer closes or the sim stops.
	void hold();
	// Bytes read ahead by read_line and not yet handed out.
	std::string take_pending() { return std::exchange(pending_, std::string()); }
	void record(const char *data, size_t n, bool keep, bool hash = true);
	void closed();

private:
	int fd_, port_;
	DeviceSim &sim_;
	std::atomic<bool> &stop_;
	std::string pending_;
};

using Behavior = std::function<void(Conn &)>;

struct SinkOptions {
	bool keep = true;          // keep the bytes (else only count them, and hash
	bool hash = true;          // them unless this is false)
	int rcvbuf = 0;            // SO_RCVBUF when not 0
	int delay_us = 0;          // pause after each read: a slow reader
	size_t read_size = 65536;  // bytes per read
	uint64_t stop_reading_after = UINT64_MAX; // then hold without reading
	uint64_t reset_after = UINT64_MAX;        // then close with a reset
};

class DeviceSim {
public:
	explicit DeviceSim(std::string address) : address_(std::move(address)) {}
	~DeviceSim()
	{
		stop_ = true;
		for (auto &t : acceptors_)
			t.join();
		std::vector<std::thread> conns;
		{
			std::lock_guard<std::mutex> g(mu_);
			conns.swap(conns_);
		}
		for (auto &t : conns)
			t.join();
		for (int fd : listen_fds_)
			close(fd);
	}
	DeviceSim(const DeviceSim &) = delete;
	DeviceSim &operator=(const DeviceSim &) = delete;

	const std::string &address() const { return address_; }

	// Listens on port; false (with error()) when the bind fails. backlog
	// and accept let a test fill the accept queue.
	bool listen(int port, Behavior b, int backlog = 16, bool accept = true)
	{
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		int one = 1;
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		sockaddr_in me{};
		me.sin_family = AF_INET;
		me.sin_port = htons((uint16_t)port);
		inet_pton(AF_INET, address_.c_str(), &me.sin_addr);
		if (bind(fd, (sockaddr *)&me, sizeof(me)) != 0 || ::listen(fd, backlog) != 0) {
			error_ = "listen " + address_ + ":" + std::to_string(port) + ": " + strerror(errno);
			close(fd);
			return false;
		}
		listen_fds_.push_back(fd);
		if (accept)
			acceptors_.emplace_back([this, fd, port, b] { accept_loop(fd, port, b); });
		return true;
	}
	const std::string &error() const { return error_; }

	PortLog log(int port) const
	{
		std::lock_guard<std::mutex> g(mu_);
		auto it = logs_.find(port);
		return it == logs_.end() ? PortLog{} : it->second;
	}
	// Waits until port has seen want bytes or its peer closed.
	bool wait_received(int port, uint64_t want, int ms = 10000) const
	{
		for (int waited = 0; waited < ms; waited += 10) {
			auto l = log(port);
			if (l.count >= want || l.peer_closed)
				return l.count >= want;
			usleep(10000);
		}
		return false;
	}
	bool wait_accepted(int port, int n = 1, int ms = 10000) const
	{
		for (int waited = 0; waited < ms; waited += 10) {
			if (log(port).accepted >= n)
				return true;
			usleep(10000);
		}
		return false;
	}
	bool wait_closed(int port, int ms = 10000) const
	{
		for (int waited = 0; waited < ms; waited += 10) {
			if (log(port).peer_closed)
				return true;
			usleep(10000);
		}
		return false;
	}

	void record(int port, const char *data, size_t n, bool keep, bool hash = true)
	{
		std::lock_guard<std::mutex> g(mu_);
		auto &l = logs_[port];
		if (keep)
			l.received.append(data, n);
		l.count += n;
		if (hash)
			l.hash = fnv1a(l.hash, data, n);
	}
	void record_closed(int port)
	{
		std::lock_guard<std::mutex> g(mu_);
		logs_[port].peer_closed = true;
	}

	// ---- behaviours ---------------------------------------------------

	static Behavior sink(SinkOptions o = {})
	{
		return [o](Conn &c) {
			if (o.rcvbuf)
				setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof(o.rcvbuf));
			// Bytes that came with the handshake are in the log already.
			uint64_t total = c.take_pending().size();
			std::vector<char> buf(o.read_size);
			while (!c.stopping()) {
				if (total >= o.reset_after) {
					linger l{1, 0}; // the close sends a reset
					setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
					return;
				}
				if (total >= o.stop_reading_after) {
					usleep(20000);
					continue;
				}
				pollfd p{c.fd(), POLLIN, 0};
				if (poll(&p, 1, 20) != 1)
					continue;
				uint64_t want = std::min<uint64_t>(o.read_size, o.reset_after - total);
				want = std::min<uint64_t>(want, o.stop_reading_after - total);
				ssize_t n = recv(c.fd(), buf.data(), (size_t)want, MSG_DONTWAIT);
				if (n == 0) {
					c.closed();
					return;
				}
				if (n < 0) {
					if (errno == EAGAIN || errno == EINTR)
						continue;
					return;
				}
				c.record(buf.data(), n, o.keep, o.hash);
				total += n;
				if (o.delay_us)
					usleep(o.delay_us);
			}
		};
	}

	// Sends text on connect, then keeps what comes.
	static Behavior greet(std::string text, Behavior then = sink())
	{
		return [text, then](Conn &c) {
			c.send_text(text);
			then(c);
		};
	}

	// The generic service handshake: greeting, a line, reply, a line,
	// reply; then a sink. A reply of "" stops the script there (silence).
	static Behavior handshake(std::string greeting, std::string reply1, std::string reply2)
	{
		return [=](Conn &c) {
			if (greeting.empty()) {
				c.hold();
				return;
			}
			c.send_text(greeting);
			if (c.read_line(5000).empty())
				return c.hold();
			if (reply1.empty())
				return c.hold();
			c.send_text(reply1);
			if (c.read_line(5000).empty())
				return c.hold();
			if (reply2.empty())
				return c.hold();
			c.send_text(reply2);
			sink()(c);
		};
	}

	// Waits ms (a device that answers late), then behaves as then.
	static Behavior after_ms(int ms, Behavior then)
	{
		return [ms, then](Conn &c) {
			for (int waited = 0; waited < ms && !c.stopping(); waited += 5)
				usleep(5000);
			then(c);
		};
	}

	// Sends without pause and reads nothing, until the peer goes.
	static Behavior flood()
	{
		return [](Conn &c) {
			std::string chunk(4096, 'F');
			while (!c.stopping()) {
				pollfd p{c.fd(), POLLOUT, 0};
				if (poll(&p, 1, 20) != 1)
					continue;
				if (::send(c.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
				    errno != EAGAIN)
					return;
			}
		};
	}

	static Behavior silent()
	{
		return [](Conn &c) { c.hold(); };
	}
	static Behavior close_at_once()
	{
		return [](Conn &) {};
	}

private:
	void accept_loop(int fd, int port, Behavior b)
	{
		while (!stop_) {
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, 20) != 1)
				continue;
			int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
			if (c < 0)
				continue;
			{
				std::lock_guard<std::mutex> g(mu_);
				logs_[port].accepted++;
			}
			std::lock_guard<std::mutex> g(mu_);
			conns_.emplace_back([this, c, port, b] {
				Conn conn(c, port, *this, stop_);
				b(conn);
				close(c);
			});
		}
	}

	std::string address_, error_;
	std::atomic<bool> stop_{false};
	std::vector<int> listen_fds_;
	std::vector<std::thread> acceptors_;
	mutable std::mutex mu_;
	std::vector<std::thread> conns_;
	std::map<int, PortLog> logs_;
	friend class Conn;
};

inline void Conn::record(const char *data, size_t n, bool keep, bool hash)
{
	if (n)
		sim_.record(port_, data, n, keep, hash);
}

inline void Conn::closed() { sim_.record_closed(port_); }

inline std::string Conn::read_line(int ms)
{
	std::string line;
	for (int waited = 0; waited < ms && !stop_;) {
		size_t nl = pending_.find('\n');
		if (nl != std::string::npos) {
			line = pending_.substr(0, nl + 1);
			pending_.erase(0, nl + 1);
			return line;
		}
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, 20) != 1) {
			waited += 20;
			continue;
		}
		char buf[512];
		ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
		if (n <= 0) {
			if (n == 0)
				sim_.record_closed(port_);
			return "";
		}
		sim_.record(port_, buf, n, true);
		pending_.append(buf, n);
	}
	return "";
}

inline void Conn::hold()
{
	while (!stop_) {
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, 20) != 1)
			continue;
		char buf[4096];
		ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
		if (n == 0) {
			sim_.record_closed(port_);
			return;
		}
		if (n > 0)
			sim_.record(port_, buf, n, true);
	}
}

} // namespace zqtest
