/*
 * Forwards every read, write, seek and size query to whichever of its two owned streams exists,
 * and moves the content to a temporary file only inside SetSize. MoveToFile builds the file stream
 * fully before freeing the memory one, so a failed move leaves the content in memory.
 */
#include "blob/temporary_stream.h"

#include <vector>

#include "engine/base/exception.h"

namespace vev {

TVEVTemporaryStream::TVEVTemporaryStream() : FMemoryStream(std::make_unique<TVEVMemoryStream>()) {
  FBlockSize = kTemporaryBlockSize;
}

TVEVTemporaryStream::~TVEVTemporaryStream() = default;

TVEVStream& TVEVTemporaryStream::Current() {
  if (FMemoryStream) return *FMemoryStream;
  return *FFileStream;
}

std::string TVEVTemporaryStream::FileName() const {
  return FFileStream ? FFileStream->FileName() : std::string();
}

int64_t TVEVTemporaryStream::Read(void* buffer, int64_t count) {
  return Current().Read(buffer, count);
}

int64_t TVEVTemporaryStream::Write(const void* buffer, int64_t count) {
  return Current().Write(buffer, count);
}

int64_t TVEVTemporaryStream::Seek(int64_t offset, TVEVSeekOrigin origin) {
  return Current().Seek(offset, origin);
}

int64_t TVEVTemporaryStream::Size() { return Current().Size(); }

void TVEVTemporaryStream::MoveToFile() {
  auto file = std::make_unique<TVEVTempFileStream>();
  int64_t position = FMemoryStream->Position();
  int64_t size = FMemoryStream->StreamSize();
  int64_t put = file->Write(FMemoryStream->Buffer(), size);
  if (put != size) {
    throw EVEVException(err::TempFileCannotWriteBlock, {int64_t{0}, size, FBlockSize, put});
  }
  file->SetPosition(position);
  FFileStream = std::move(file);
  FMemoryStream.reset();
}

void TVEVTemporaryStream::SetSize(int64_t newSize) {
  // Strictly above the limit: a size equal to MemoryLimit stays in memory.
  if (FMemoryStream && newSize > FMemoryLimit) MoveToFile();
  Current().SetSize(newSize);
  // Keeps the position within the new size in either stream, so SetSize(10) leaves the position at
  // 10.
  if (Current().Position() > newSize) Current().SetPosition(newSize);
}

}  // namespace vev
