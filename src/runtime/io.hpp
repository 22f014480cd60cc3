// The I/O lane's event loop, for code that does asynchronous I/O on it. Include only in .cpp
// files: Asio is heavy to compile.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>

#include "runtime/runtime.hpp"

namespace kiv::runtime {

// Started on first use with the processor count of threads, 2 to 4.
boost::asio::io_context& IOContext();

void ReportTaskFailure(std::string_view label, std::exception_ptr e);

// Starts a coroutine on the I/O lane; a failure escaping it is reported under `label`.
template <class Awaitable> void Spawn(std::string label, Awaitable&& a) {
    boost::asio::co_spawn(IOContext(), std::forward<Awaitable>(a),
                          [label = std::move(label)](std::exception_ptr e) {
                              if (e) ReportTaskFailure(label, e);
                          });
}

} // namespace kiv::runtime
