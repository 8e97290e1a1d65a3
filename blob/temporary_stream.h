// Working storage that starts in memory and moves to a temporary file when it grows large.
//
// Reads, writes and seeks go to the memory stream while InMemory() holds, else to the temporary
// file stream. Only SetSize moves the content: setting a length above MemoryLimit while in memory
// copies the content into a new temporary file, frees the memory stream and then applies the
// length there. Writes alone never move the content, so a value built by appending stays in
// memory; callers that know the final size set it first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "blob/file_stream.h"
#include "blob/stream.h"

namespace vev {

class TVEVTemporaryStream : public TVEVStream {
 public:
  static constexpr int32_t kTemporaryBlockSize = 32768;
  static constexpr int64_t kDefaultMemoryLimit = 1048576;

  TVEVTemporaryStream();
  ~TVEVTemporaryStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TVEVSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t Size() override;

  bool InMemory() const { return FMemoryStream != nullptr; }
  // Null once the content has moved to the file.
  TVEVMemoryStream* MemoryStream() { return FMemoryStream.get(); }
  // Null while the content is in memory.
  TVEVTempFileStream* FileStream() { return FFileStream.get(); }
  // The name the temporary file was created under (unlinked at once), empty while in memory.
  std::string FileName() const;
  int64_t MemoryLimit() const { return FMemoryLimit; }
  void SetMemoryLimit(int64_t limit) { FMemoryLimit = limit; }

 private:
  TVEVStream& Current();
  void MoveToFile();

  std::unique_ptr<TVEVMemoryStream> FMemoryStream;
  std::unique_ptr<TVEVTempFileStream> FFileStream;
  int64_t FMemoryLimit = kDefaultMemoryLimit;
};

}  // namespace vev
