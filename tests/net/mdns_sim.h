// A simulated mDNS responder: a thread in a network namespace of the
// test's own, on UDP 5353 and a member of 224.0.0.251. It records every
// query it hears and answers each with the datagrams script() returns,
// sent to the asker (unicast) or to the group.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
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
};

struct MdnsQuery {
	Bytes data;
	std::string from; // address:port
};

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

	void run()
	{
		int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		int one = 1;
		unsigned char zero = 0;
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		sockaddr_in me{};
		me.sin_family = AF_INET;
		me.sin_port = htons(5353);
		if (bind(fd, (sockaddr *)&me, sizeof(me)) != 0) {
			fail("bind 5353");
			close(fd);
			return;
		}
		ip_mreq group{};
		group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
		if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0 ||
		    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof(zero)) != 0) {
			fail("join 224.0.0.251");
			close(fd);
			return;
		}
		ready_ = 1;
		int n_query = 0;
		while (!stop_) {
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, 20) != 1)
				continue;
			unsigned char buf[2048];
			sockaddr_in from{};
			socklen_t fl = sizeof(from);
			ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (sockaddr *)&from, &fl);
			if (n < 12 || (buf[2] & 0x80)) // too short, or a response
				continue;
			Bytes q(buf, buf + n);
			{
				std::lock_guard<std::mutex> g(mu_);
				queries_.push_back({q, std::string(inet_ntoa(from.sin_addr)) + ":" +
							       std::to_string(ntohs(from.sin_port))});
			}
			for (auto &r : script_(n_query++, q)) {
				sockaddr_in to = from;
				if (r.multicast) {
					to.sin_addr.s_addr = inet_addr("224.0.0.251");
					to.sin_port = htons(5353);
				}
				sendto(fd, r.data.data(), r.data.size(), 0, (sockaddr *)&to, sizeof(to));
			}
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

} // namespace zqtest
