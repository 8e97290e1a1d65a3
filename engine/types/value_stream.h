// The byte stream a value is serialised to and read from.
//
// A small interface so that values can be written into metadata streams, memory buffers or the
// engine's general streams through an adapter. Read and Write return the number of bytes moved;
// a short count is the caller's error to report. Position and Size let a reader check a stored
// length against the bytes that remain before it allocates anything.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vev {

class TVEVValueStream {
 public:
  virtual ~TVEVValueStream() = default;
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Position() const = 0;
  virtual int64_t Size() const = 0;
};

// A stream over a growable byte vector; writes at the position overwrite and extend.
class TVEVBytesStream : public TVEVValueStream {
 public:
  TVEVBytesStream() = default;
  explicit TVEVBytesStream(std::span<const uint8_t> bytes) : FBytes(bytes.begin(), bytes.end()) {}

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Position() const override { return FPosition; }
  int64_t Size() const override { return static_cast<int64_t>(FBytes.size()); }

  void Seek(int64_t position) { FPosition = position; }
  const std::vector<uint8_t>& Bytes() const { return FBytes; }

 private:
  std::vector<uint8_t> FBytes;
  int64_t FPosition = 0;
};

}  // namespace vev
