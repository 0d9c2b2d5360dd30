// A file opened read-only and read sequentially through its own 8 KiB buffer. The descriptor
// is closed when the object dies, on every path. Reads interrupted by a signal are repeated;
// every other failure comes back as an IoFailure text and leaves the file unusable for the
// reader, which stops at its first failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "plink/io_failure.hpp"

namespace tarn::plink {

class InputFile {
 public:
  static constexpr std::size_t kBufferBytes = 8 * 1024;

  // Opens `path` read-only. A path holding a NUL byte is refused before the system is asked,
  // since the system would silently cut the name there.
  static std::variant<InputFile, IoFailure> open(const std::string& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Reads exactly `length` bytes into `destination`; the end of the file before that is the
  // short-read failure.
  std::optional<IoFailure> read_exact(unsigned char* destination, std::size_t length);

  // Appends to `line` the bytes up to and including the next line feed, or up to the end of
  // the file when no line feed follows, and sets `appended` to their number: 0 only at the end
  // of the file.
  std::optional<IoFailure> append_through_newline(std::string& line, std::size_t& appended);

 private:
  explicit InputFile(int descriptor);

  // One read(2) of at most `capacity` bytes, repeated while interrupted; `got` is 0 only at the
  // end of the file.
  std::optional<IoFailure> read_some(unsigned char* destination, std::size_t capacity,
                                     std::size_t& got);
  // Refills the (empty) buffer; it stays empty only at the end of the file.
  std::optional<IoFailure> refill();

  int descriptor_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t begin_ = 0;  // first unread byte of the buffer
  std::size_t end_ = 0;    // one past the last valid byte of the buffer
};

// The size in bytes of the file named `path`, following symbolic links.
std::variant<std::uint64_t, IoFailure> file_size(const std::string& path);

}  // namespace tarn::plink
