// Shared by the fuzz targets: a cursor over the fuzzer's input, exact-size
// copies (so that a read one byte past the end is a sanitizer report, not
// a quiet read of a neighbour), a private scratch directory for the
// targets that read files, and a silent log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zqmux_internal.h"

namespace fuzz {

// Hands out the input from the front; past its end every read gives 0 or
// nothing, so any input is a valid one.
class input {
public:
	input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
	uint8_t u8()
	{
		if (n_ == 0)
			return 0;
		n_--;
		return *p_++;
	}
	uint16_t u16()
	{
		unsigned hi = u8();
		return (uint16_t)(hi << 8 | u8());
	}
	// Up to n bytes.
	std::vector<uint8_t> bytes(size_t n)
	{
		n = n < n_ ? n : n_;
		std::vector<uint8_t> v(p_, p_ + n);
		p_ += n;
		n_ -= n;
		return v;
	}
	// A run of a length named by the next byte (or two with wide).
	std::vector<uint8_t> counted(bool wide = false)
	{
		size_t n = wide ? u16() : u8();
		return bytes(n);
	}
	// Bytes up to (not including) the next sep, which is consumed.
	std::string until(uint8_t sep)
	{
		const void *at = memchr(p_, sep, n_);
		size_t n = at ? (size_t)(static_cast<const uint8_t *>(at) - p_) : n_;
		std::string s(reinterpret_cast<const char *>(p_), n);
		p_ += n;
		n_ -= n;
		if (at) {
			p_++;
			n_--;
		}
		return s;
	}
	std::vector<uint8_t> rest() { return bytes(n_); }
	size_t left() const { return n_; }

private:
	const uint8_t *p_;
	size_t n_;
};

// A NUL-terminated copy of text in a heap block of exactly its size + 1
// (the text is cut at its first NUL byte, as a C caller would see it).
class c_text {
public:
	explicit c_text(const std::string &s) : c_text(s.data(), s.size()) {}
	c_text(const void *data, size_t size)
	{
		size_t n = size ? strnlen(static_cast<const char *>(data), size) : 0;
		buf_.reset(new char[n + 1]);
		if (n)
			memcpy(buf_.get(), data, n);
		buf_[n] = 0;
	}
	const char *get() const { return buf_.get(); }

private:
	std::unique_ptr<char[]> buf_;
};

// An output buffer of exactly size bytes (at least one byte is allocated
// so that a size of 0 still has an address).
class out_buffer {
public:
	explicit out_buffer(size_t size) : size_(size), buf_(new char[size ? size : 1]) {}
	char *get() { return buf_.get(); }
	size_t size() const { return size_; }

private:
	size_t size_;
	std::unique_ptr<char[]> buf_;
};

// Reads every byte of a block, as a peer that takes it would.
inline volatile unsigned char read_sink;
inline void read_through(const void *data, size_t size)
{
	unsigned char sum = 0;
	for (size_t i = 0; i < size; i++)
		sum += static_cast<const unsigned char *>(data)[i];
	read_sink = sum;
}

// Takes device slot 1 for one input: an open USB device of the given
// operations, every channel record cleared.
void take_device_slot(const device_ops &ops);
// Frees the slot again, so that the exit routine finds nothing open.
void free_device_slot();

// The process's scratch directory (made on first use, removed at exit).
const std::string &scratch_dir();
// Writes bytes to scratch_dir()/name and returns the path.
std::string write_file(const std::string &name, const void *data, size_t size);
inline std::string write_file(const std::string &name, const std::string &text)
{
	return write_file(name, text.data(), text.size());
}
inline std::string write_file(const std::string &name, const std::vector<uint8_t> &b)
{
	return write_file(name, b.data(), b.size());
}

} // namespace fuzz
