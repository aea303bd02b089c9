// Captures the library's log in-process and parses the "path line: "
// prefix off each message, so tests assert on message text only.
#pragma once

#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "zq_log.h"

struct LogLine {
	int prio;
	std::string source;  // "io/zqmux/zqmux"; empty for hex dump lines
	std::string message; // text after "path line: "
	int line = 0;        // the source line of the prefix
};

inline LogLine parse_log_text(int prio, const std::string &text)
{
	static const std::regex prefix(R"(^([a-z0-9_/.-]+) ([0-9]+): )");
	std::smatch m;
	if (std::regex_search(text, m, prefix))
		return {prio, m[1].str(), text.substr(m[0].length()), std::stoi(m[2].str())};
	return {prio, "", text, 0};
}

class LogCapture {
public:
	LogCapture() { zq_log_set_sink(&LogCapture::sink, this); }
	~LogCapture() { zq_log_set_sink(nullptr, nullptr); }
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	std::vector<LogLine> lines() const
	{
		std::lock_guard<std::mutex> g(mu_);
		return lines_;
	}
	std::vector<std::string> messages() const
	{
		std::vector<std::string> out;
		for (auto &l : lines())
			out.push_back(l.message);
		return out;
	}
	// Number of messages equal to msg (at any priority when prio < 0).
	int count(std::string_view msg, int prio = -1) const
	{
		int n = 0;
		for (auto &l : lines())
			if (l.message == msg && (prio < 0 || l.prio == prio))
				n++;
		return n;
	}
	bool has(std::string_view msg, int prio = -1) const { return count(msg, prio) > 0; }
	// Messages that start with the given text.
	int count_prefix(std::string_view start) const
	{
		int n = 0;
		for (auto &l : lines())
			if (l.message.compare(0, start.size(), start) == 0)
				n++;
		return n;
	}
	void clear()
	{
		std::lock_guard<std::mutex> g(mu_);
		lines_.clear();
	}

private:
	static void sink(int prio, const char *text, void *ctx)
	{
		auto *self = static_cast<LogCapture *>(ctx);
		std::lock_guard<std::mutex> g(self->mu_);
		self->lines_.push_back(parse_log_text(prio, text));
	}
	mutable std::mutex mu_;
	std::vector<LogLine> lines_;
};
