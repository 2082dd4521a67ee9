// ScopeExit runs a function when it leaves its scope, on every way out.
#pragma once

#include <utility>

namespace hoistr::upload {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace hoistr::upload
