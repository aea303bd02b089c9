// A simulated mDNS responder: a thread in a network namespace of the
// test's own, on UDP 5353 and a member of 224.0.0.251. It records every
// query it hears and answers each with the datagrams script() returns,
// sent to the asker (unicast) or to the group, at once or later.
//
// MdnsLinkPeer is another host on the same link that keeps it busy: one
// that repeats every query it hears (a second machine asking for the same
// names), or one that sends queries and responses for other names many
// times a second.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "netns.h"

namespace zqtest {

using Bytes = std::vector<unsigned char>;

// DNS name bytes of a dotted text, as the lookup encodes it.
inline Bytes dns_name(const std::string &text)
{
	Bytes out;
	size_t start = 0;
	for (;;) {
		size_t dot = text.find('.', start);
		std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
		out.push_back((unsigned char)part.size());
		out.insert(out.end(), part.begin(), part.end());
		if (dot == std::string::npos)
			break;
		start = dot + 1;
	}
	out.push_back(0);
	return out;
}

// A response holding one A record for name with address addr.
inline Bytes mdns_answer(const std::string &name, const char *addr = "10.9.8.7")
{
	Bytes r = {0, 0, 0x84, 0x00, 0, 0, 0, 1, 0, 0, 0, 0};
	Bytes n = dns_name(name);
	r.insert(r.end(), n.begin(), n.end());
	in_addr a{};
	inet_pton(AF_INET, addr, &a);
	const unsigned char *ab = reinterpret_cast<const unsigned char *>(&a.s_addr);
	Bytes rr = {0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, ab[0], ab[1], ab[2], ab[3]};
	r.insert(r.end(), rr.begin(), rr.end());
	return r;
}

struct MdnsReply {
	Bytes data;
	bool multicast = false;
	int delay_ms = 0; // after the query
};

struct MdnsQuery {
	Bytes data;
	std::string from; // address:port
	std::chrono::steady_clock::time_point at;
};

// A socket on UDP 5353 and a member of the group, as every mDNS stack has;
// its multicast goes out from source (when given) and is not looped back
// to the namespace's other sockets. -1 on failure, errno set.
inline int mdns_member_socket(const char *source = nullptr)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	int one = 1;
	unsigned char zero = 0;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in me{};
	me.sin_family = AF_INET;
	me.sin_port = htons(5353);
	ip_mreq group{};
	group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
	ip_mreqn from{};
	if (source)
		inet_pton(AF_INET, source, &from.imr_address);
	if (bind(fd, (sockaddr *)&me, sizeof(me)) != 0 ||
	    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0 ||
	    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof(zero)) != 0 ||
	    (source && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof(from)) != 0)) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

inline sockaddr_in mdns_group()
{
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(5353);
	to.sin_addr.s_addr = inet_addr("224.0.0.251");
	return to;
}

class MdnsResponder {
public:
	// script(number of the query from 0, its bytes) -> the datagrams to send.
	using Script = std::function<std::vector<MdnsReply>(int, const Bytes &)>;

	MdnsResponder(int netns_fd, Script script) : script_(std::move(script))
	{
		thread_ = NetnsThread(netns_fd, [this] { run(); });
		wait_until([this] { return ready_.load() != 0; }, std::chrono::seconds(5));
	}
	~MdnsResponder()
	{
		stop_ = true;
		thread_.join();
	}
	bool ok() const { return ready_.load() == 1; }
	std::string error() const
	{
		std::lock_guard<std::mutex> g(mu_);
		return error_;
	}
	std::vector<MdnsQuery> queries() const
	{
		std::lock_guard<std::mutex> g(mu_);
		return queries_;
	}

private:
	void fail(const std::string &what)
	{
		std::lock_guard<std::mutex> g(mu_);
		error_ = what + ": " + strerror(errno);
		ready_ = -1;
	}

	struct Due {
		std::chrono::steady_clock::time_point at;
		Bytes data;
		sockaddr_in to;
	};

	void run()
	{
		int fd = mdns_member_socket();
		if (fd < 0) {
			fail("udp 5353 in 224.0.0.251");
			return;
		}
		ready_ = 1;
		int n_query = 0;
		std::vector<Due> due; // replies not yet sent, in the order made
		while (!stop_) {
			auto now = std::chrono::steady_clock::now();
			for (auto it = due.begin(); it != due.end();) {
				if (it->at > now) {
					++it;
					continue;
				}
				sendto(fd, it->data.data(), it->data.size(), 0, (sockaddr *)&it->to,
				       sizeof(it->to));
				it = due.erase(it);
			}
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, due.empty() ? 20 : 2) != 1)
				continue;
			unsigned char buf[2048];
			sockaddr_in from{};
			socklen_t fl = sizeof(from);
			ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (sockaddr *)&from, &fl);
			if (n < 12 || (buf[2] & 0x80)) // too short, or a response
				continue;
			Bytes q(buf, buf + n);
			auto at = std::chrono::steady_clock::now();
			{
				std::lock_guard<std::mutex> g(mu_);
				queries_.push_back({q,
						    std::string(inet_ntoa(from.sin_addr)) + ":" +
							    std::to_string(ntohs(from.sin_port)),
						    at});
			}
			for (auto &r : script_(n_query++, q))
				due.push_back({at + std::chrono::milliseconds(r.delay_ms), r.data,
					       r.multicast ? mdns_group() : from});
		}
		close(fd);
	}

	Script script_;
	std::atomic<int> ready_{0};
	std::atomic<bool> stop_{false};
	mutable std::mutex mu_;
	std::string error_;
	std::vector<MdnsQuery> queries_;
	NetnsThread thread_;
};

class MdnsLinkPeer {
public:
	enum class kind {
		echo,    // repeats each query it hears to the group, at once
		chatter, // every interval a query and a response for other names
	};

	// Runs in netns_fd from the address source, which must be one of its own.
	MdnsLinkPeer(int netns_fd, const char *source, kind k, int interval_ms = 5)
		: kind_(k), interval_ms_(interval_ms), source_(source)
	{
		thread_ = NetnsThread(netns_fd, [this] { run(); });
		wait_until([this] { return ready_.load() != 0; }, std::chrono::seconds(5));
	}
	~MdnsLinkPeer()
	{
		stop_ = true;
		thread_.join();
	}
	bool ok() const { return ready_.load() == 1; }
	int sent() const { return sent_.load(); }

private:
	void run()
	{
		int fd = mdns_member_socket(source_.c_str());
		if (fd < 0) {
			ready_ = -1;
			return;
		}
		ready_ = 1;
		sockaddr_in group = mdns_group();
		// A browse for printers and another host's announcement.
		Bytes browse = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
		Bytes ptr = dns_name("_ipp._tcp.local");
		browse.insert(browse.end(), ptr.begin(), ptr.end());
		browse.insert(browse.end(), {0, 12, 0, 1});
		const Bytes other[] = {browse, mdns_answer("laptop.local", source_.c_str())};
		auto next = std::chrono::steady_clock::now();
		for (int i = 0; !stop_;) {
			int wait = 20;
			if (kind_ == kind::chatter) {
				auto now = std::chrono::steady_clock::now();
				if (now >= next) {
					const Bytes &d = other[i++ % 2];
					if (sendto(fd, d.data(), d.size(), 0, (sockaddr *)&group, sizeof(group)) > 0)
						sent_++;
					next += std::chrono::milliseconds(interval_ms_);
				}
				wait = (int)std::max<long long>(
					0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
			}
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, wait) != 1)
				continue;
			unsigned char buf[2048];
			ssize_t n = recv(fd, buf, sizeof(buf), 0);
			if (kind_ == kind::echo && n >= 12 && !(buf[2] & 0x80) &&
			    sendto(fd, buf, n, 0, (sockaddr *)&group, sizeof(group)) > 0)
				sent_++;
		}
		close(fd);
	}

	kind kind_;
	int interval_ms_;
	std::string source_;
	std::atomic<int> ready_{0};
	std::atomic<int> sent_{0};
	std::atomic<bool> stop_{false};
	NetnsThread thread_;
};

} // namespace zqtest
