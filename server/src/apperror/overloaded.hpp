#pragma once
// An overload set for std::visit over an error's alternatives. Written without a catch-all, a
// visit names every alternative, so a new one is a compile error at each dispatch.

namespace server {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

}  // namespace server
