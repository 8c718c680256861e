// Boost.Asio and Beast, compiled once in this library (separate compilation), with the coroutine
// helpers the network code uses. Link tolm_lib_asio and include this header instead of Boost's.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace asio = boost::asio;
