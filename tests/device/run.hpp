#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace tp::testing {

// Runs `context` until `task` finished (other tasks, such as a simulator, may
// still be waiting) and returns its result.
template <typename T>
T run(asio::io_context& context, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    done = true;
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  context.restart();
  while (!done && context.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace tp::testing
