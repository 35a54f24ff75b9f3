// Serves a directory with the orchestrator's static server until SIGINT or SIGTERM, for
// static_server_bench.sh. Usage: static_server_driver <root> <port> [serving threads]
// The connections are served by that many connection loops (one thread each, default 4); the
// runtime's shared io_context gets one thread of its own for the accept loop, which is mostly idle.
// Prints "listening <port>" once the port is bound.
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "reconciler/static_server.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <root> <port> [serving threads]\n", argv[0]);
    return 2;
  }
  orvanta::async::RuntimeOptions options;
  options.worker_threads = 1;
  options.io_loops = argc > 3 ? static_cast<unsigned>(std::max(1, std::atoi(argv[3]))) : 4;
  orvanta::async::Runtime runtime(options);

  auto handle = orvanta::reconciler::start_static_server(runtime.executor(), argv[1], "/", {},
                                                         static_cast<std::uint16_t>(std::atoi(argv[2])), false);
  if (!handle) {
    std::fprintf(stderr, "%s\n", handle.error().to_string().c_str());
    return 1;
  }
  std::printf("listening %u\n", static_cast<unsigned>(handle->port));
  std::fflush(stdout);

  runtime.block_on([]() -> boost::asio::awaitable<void> {
    boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM);
    co_await signals.async_wait(boost::asio::use_awaitable);
  }());
  handle->shutdown.send();
  runtime.block_on(handle->task.join());
  return 0;
}
