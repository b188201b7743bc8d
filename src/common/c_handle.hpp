#pragma once

#include <memory>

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

}  // namespace ds
