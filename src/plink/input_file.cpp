/*
 * Reads a file read-only through a private 8 KiB buffer, with `begin_` and `end_` marking the
 * unread window that every read method shares. `open` and `file_size` refuse NUL-bearing paths and
 * retry their system calls on EINTR. `read_exact` and `append_through_newline` first drain the
 * window, then call `refill`, which issues one `read_some`; an empty window after a refill means
 * end of file.
 */
#include "plink/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace tarn::plink {
namespace {

bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// read(2) takes at most SSIZE_MAX bytes at a time.
constexpr std::size_t kLargestSingleRead =
    static_cast<std::size_t>(std::numeric_limits<ssize_t>::max());

}  // namespace

std::variant<InputFile, IoFailure> InputFile::open(const std::string& path) {
  if (holds_nul(path)) return IoFailure{kNulInPathText};
  int descriptor;
  do {
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return os_failure(errno);
  return InputFile(descriptor);
}

InputFile::InputFile(int descriptor)
    : descriptor_(descriptor), buffer_(std::make_unique<unsigned char[]>(kBufferBytes)) {}

// The moved-from object keeps descriptor -1, so its destructor closes nothing, and its empty
// window stops any read from touching its null buffer.
InputFile::InputFile(InputFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      buffer_(std::move(other.buffer_)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)) {}

InputFile::~InputFile() {
  // The file was only read, so a failing close loses nothing; it is not retried on EINTR
  // because Linux releases the descriptor before reporting that.
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<IoFailure> InputFile::read_some(unsigned char* destination, std::size_t capacity,
                                              std::size_t& got) {
  // One call may return fewer bytes than requested; `read_exact` keeps calling until it has
  // `length` bytes or gets 0.
  const std::size_t request = std::min(capacity, kLargestSingleRead);
  ssize_t result;
  do {
    result = ::read(descriptor_, destination, request);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return os_failure(errno);
  got = static_cast<std::size_t>(result);
  return std::nullopt;
}

std::optional<IoFailure> InputFile::refill() {
  // The window is emptied before the read, so after a failed read the buffer holds no stale bytes.
  begin_ = 0;
  end_ = 0;
  std::size_t got = 0;
  if (auto failure = read_some(buffer_.get(), kBufferBytes, got)) return failure;
  end_ = got;
  return std::nullopt;
}

std::optional<IoFailure> InputFile::read_exact(unsigned char* destination, std::size_t length) {
  while (length > 0) {
    // The bypass is taken only once the window is empty, so buffered bytes always come out before
    // bytes read directly and file order is kept.
    if (begin_ == end_) {
      // A request at least as large as the buffer bypasses it: copying through 8 KiB pieces
      // would only add work.
      if (length >= kBufferBytes) {
        std::size_t got = 0;
        if (auto failure = read_some(destination, length, got)) return failure;
        // A read of 0 bytes is end of file, reached before `length` bytes arrived.
        if (got == 0) return IoFailure{kShortReadText};
        destination += got;
        length -= got;
        continue;
      }
      if (auto failure = refill()) return failure;
      if (begin_ == end_) return IoFailure{kShortReadText};
    }
    const std::size_t taken = std::min(length, end_ - begin_);
    std::memcpy(destination, buffer_.get() + begin_, taken);
    begin_ += taken;
    destination += taken;
    length -= taken;
  }
  return std::nullopt;
}

std::optional<IoFailure> InputFile::append_through_newline(std::string& line,
                                                           std::size_t& appended) {
  appended = 0;
  for (;;) {
    if (begin_ == end_) {
      if (auto failure = refill()) return failure;
      // End of file with nothing appended returns no failure and leaves `appended` at 0, which
      // callers read as the end.
      if (begin_ == end_) return std::nullopt;
    }
    const unsigned char* start = buffer_.get() + begin_;
    const std::size_t available = end_ - begin_;
    const void* newline = std::memchr(start, '\n', available);
    // The count includes the line feed: with the feed at offset 5 of the window, 6 bytes are
    // taken.
    const std::size_t taken =
        newline ? static_cast<std::size_t>(static_cast<const unsigned char*>(newline) - start) + 1
                : available;
    line.append(reinterpret_cast<const char*>(start), taken);
    begin_ += taken;
    appended += taken;
    if (newline) return std::nullopt;
  }
}

std::variant<std::uint64_t, IoFailure> file_size(const std::string& path) {
  if (holds_nul(path)) return IoFailure{kNulInPathText};
  struct stat status;
  int result;
  do {
    result = ::stat(path.c_str(), &status);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return os_failure(errno);
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace tarn::plink
