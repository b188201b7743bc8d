#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace ds {

/// A stateless deleter calling the C library's release function `Fn`, so that
/// `std::unique_ptr<T, CDeleter<&T_free>>` owns a C handle and stays pointer-sized.
template <auto Fn>
struct CDeleter {
  template <class P>
  void operator()(P* p) const noexcept {
    Fn(p);
  }
};

/// Owns a C stream and closes it when it goes (use std::fclose(release()) where a failed close
/// counts).
struct FileClose {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileClose>;

/// Owns a file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace ds
