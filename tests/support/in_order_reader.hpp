// A reader of the event hub that takes every event in order, as a single consumer would, for
// the tests. Woken on a strand of its own, each turn reads from where the last one
// stopped to the end of the View and tells `Consumer`:
//   take(event, position)  each event it read;
//   lost(count)            events the hub overwrote before it could read them;
//   closed()               once, when the hub has closed and everything was read.
// The wake-up and the first turn point to the reader: it must outlive the io threads that run
// them (destroy it only after they have returned).
#pragma once

#include "server/hub/event_hub.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <optional>
#include <utility>

namespace tarnwheel::test {

template <class E, class Consumer>
class InOrderReader {
public:
    InOrderReader(boost::asio::io_context& io, const typename EventHub<E>::Sender& hub, Consumer& consumer)
        : strand_(boost::asio::make_strand(io)), consumer_(consumer) {
        reader_.emplace(hub.subscribe([this] { boost::asio::post(strand_, [this] { turn(); }); }));
        start_ = next_ = reader_->live_end();
        boost::asio::post(strand_, [this] { turn(); });  // a new reader starts signalled: its first turn is ours
    }
    InOrderReader(const InOrderReader&) = delete;
    InOrderReader& operator=(const InOrderReader&) = delete;

    // Position of the first event published after the reader was made.
    std::uint64_t start() const noexcept { return start_; }

private:
    void turn() {
        reader_->rearm();
        const typename EventHub<E>::View view{*reader_};
        while (next_ < view.end()) {
            if (const std::uint64_t lost = view.lost(next_)) {
                consumer_.lost(lost);
                next_ += lost;
                continue;
            }
            const E* event = view.at(next_);
            if (!event) continue;  // overwritten since the test above: lost() counts it now
            consumer_.take(*event, next_);
            ++next_;
        }
        if (view.closed() && !std::exchange(closed_, true)) consumer_.closed();
    }

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    Consumer& consumer_;
    std::optional<typename EventHub<E>::Reader> reader_;
    std::uint64_t start_ = 0;
    std::uint64_t next_ = 0;
    bool closed_ = false;
};

}  // namespace tarnwheel::test
