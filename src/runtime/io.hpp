// The I/O lane's event loop, for code that does asynchronous I/O on it. Include only in .cpp
// files: Asio is heavy to compile.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "runtime/runtime.hpp"

namespace kiv::runtime {

// One of the lane's loops, each call the next in turn: the processor count of loops (2 to
// 4), each run by one thread, all started on first use. An object stays on the loop it was
// made with; code that shares state between objects still needs a strand or a lock.
boost::asio::io_context& IOContext();
// The loop that carries every child's pipes: its stdout and stderr readers, its exit wait and
// the drain of its stdin. Messages between children then stay on one thread, and the answer
// to a request often comes before that thread has gone back to sleep (the answering child
// runs while it finishes the request, often on its processor): it is taken without a wake-up,
// which costs more than the rest of passing a message on. The price is that one thread reads
// the output of all children.
boost::asio::io_context& ChildPipesContext();

void ReportTaskFailure(std::string_view label, std::exception_ptr e);

// Starts a coroutine on the I/O lane; a failure escaping it is reported under `label`.
template <class Awaitable> void Spawn(std::string label, Awaitable&& a) {
    boost::asio::co_spawn(IOContext(), std::forward<Awaitable>(a),
                          [label = std::move(label)](std::exception_ptr e) {
                              if (e) ReportTaskFailure(label, e);
                          });
}

// Runs `fn` on the blocking lane while the calling coroutine waits, then resumes it on its
// own executor with the result (or the failure).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> OnBlockingLane(std::string label, F fn) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    Slot result{};
    std::exception_ptr failure;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            Post(
                [&result, &failure, &fn, h] {
                    try {
                        if constexpr (std::is_void_v<R>)
                            fn();
                        else
                            result.emplace(fn());
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    auto ex = asio::get_associated_executor(*h);
                    asio::post(ex, std::move(*h));
                },
                std::move(label));
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

} // namespace kiv::runtime
