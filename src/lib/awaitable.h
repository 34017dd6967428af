// Coroutines on the runtime's executors (asio::awaitable), for work that waits on the network
// or a socket without holding a worker while it waits.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

// Workaround: g++ 12 reports -Wmismatched-new-delete at the end of every coroutine whose frame
// comes from asio's own recycling operator new, pairing it wrongly with the sized operator
// delete of the same class; the pair matches. Remove when the build no longer warns without it.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
