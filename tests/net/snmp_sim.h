// A small SNMPv1 agent of our own, for answers snmpd cannot be made to give
// (NULL and Counter32 values, every error-status, no variable binding, the
// empty community, IDs past 1023 bytes, silence). It listens on UDP 161
// of a loopback address unique to the process, answers each request with
// whatever answer() returns for it, and records the requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "snmp_ber.h"
#include "snmpd_fixture.h"

namespace zqtest {

struct SnmpAnswer {
	int error_status = 0;
	int error_index = 0;
	std::vector<ber::VarBind> binds; // empty: a response without bindings
};

class SnmpSim {
public:
	// nullopt from answer: stay silent.
	using Answer = std::function<std::optional<SnmpAnswer>(const ber::Message &)>;

	explicit SnmpSim(Answer answer, std::string address = unique_loopback_address())
		: answer_(std::move(answer)), address_(std::move(address))
	{
		fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_in me{};
		me.sin_family = AF_INET;
		me.sin_port = htons(161);
		inet_pton(AF_INET, address_.c_str(), &me.sin_addr);
		if (fd_ < 0 || bind(fd_, (sockaddr *)&me, sizeof(me)) != 0) {
			error_ = "bind " + address_ + ":161: " + strerror(errno);
			return;
		}
		ok_ = true;
		thread_ = std::thread([this] { run(); });
	}
	~SnmpSim()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
		if (fd_ >= 0)
			close(fd_);
	}
	SnmpSim(const SnmpSim &) = delete;
	SnmpSim &operator=(const SnmpSim &) = delete;

	bool ok() const { return ok_; }
	const std::string &error() const { return error_; }
	const std::string &address() const { return address_; }
	std::vector<ber::Message> requests() const
	{
		std::lock_guard<std::mutex> g(mu_);
		return requests_;
	}

	// An answer of one binding of the requested OID.
	static SnmpAnswer value(const ber::Message &req, uint8_t type, ber::Bytes content)
	{
		SnmpAnswer a;
		a.binds.push_back({req.binds.empty() ? "1.3" : req.binds[0].oid, type, std::move(content)});
		return a;
	}
	static SnmpAnswer octets(const ber::Message &req, const std::string &s)
	{
		return value(req, ber::OCTET_STRING, ber::Bytes(s.begin(), s.end()));
	}
	static SnmpAnswer integer(const ber::Message &req, int64_t v)
	{
		auto enc = ber::integer(v);
		return value(req, ber::INTEGER, ber::Bytes(enc.begin() + 2, enc.end()));
	}

private:
	void run()
	{
		while (!stop_) {
			pollfd p{fd_, POLLIN, 0};
			if (poll(&p, 1, 50) != 1)
				continue;
			uint8_t buf[65536];
			sockaddr_in from{};
			socklen_t fl = sizeof(from);
			ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, (sockaddr *)&from, &fl);
			if (n <= 0)
				continue;
			auto req = ber::parse(buf, n);
			if (!req)
				continue;
			{
				std::lock_guard<std::mutex> g(mu_);
				requests_.push_back(*req);
			}
			auto a = answer_(*req);
			if (!a)
				continue;
			auto msg = ber::message(req->community, ber::RESPONSE, (int32_t)req->request_id,
						a->error_status, a->error_index, a->binds);
			sendto(fd_, msg.data(), msg.size(), 0, (sockaddr *)&from, fl);
		}
	}

	Answer answer_;
	std::string address_, error_;
	int fd_ = -1;
	bool ok_ = false;
	std::atomic<bool> stop_{false};
	mutable std::mutex mu_;
	std::vector<ber::Message> requests_;
	std::thread thread_;
};

} // namespace zqtest
