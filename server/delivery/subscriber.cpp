/*
 * Holds one subscriber's descriptor and works out which bytes it is still owed. FanoutShard moves
 * the send counters; the methods here only read them, so its closing steps can ask again after
 * each partial write.
 */
#include "server/delivery/subscriber.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cassert>

namespace tarnwheel {

void Descriptor::close() noexcept {
    // The field becomes -1 first, so the destructor's later close() does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void Descriptor::abort() noexcept {
    if (fd_ < 0) return;
    // Linger on with zero seconds makes the close below discard queued data and send a reset.
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close();
}

// Members initialise in declaration order, so fd_ and selects_all_ are read before socket and
// filter are moved from.
Subscriber::Subscriber(Handover handover, std::uint64_t start)
    : fd_(handover.socket.get()),
      compress_(handover.compress),
      selects_all_(handover.filter.selects_all()),
      next_(start),
      client_(std::move(handover.client)),
      socket_(std::move(handover.socket)),
      peer_(std::move(handover.peer)),
      filter_(std::move(handover.filter)),
      slot_(std::move(handover.slot)) {
    if (handover.pong) pong_ = std::make_unique<PongReply>(PongReply{*handover.pong, 0, std::nullopt});
}

const WireFrame& Subscriber::cut_frame() const noexcept {
    if (!compress_) return cut_->text_frame();
    // It was written before, so it exists.
    const auto& frame = cut_->compressed_frame();
    assert(frame);
    return *frame;
}

bool Subscriber::all_written() const noexcept {
    assert(closing_);
    return unsent().empty() && closing_->close_sent == closing_->close.size;
}

std::string_view Subscriber::unsent() const noexcept {
    if (cut_) return std::string_view{cut_frame().bytes}.substr(cut_sent_);
    // A Pong not yet begun owes nothing here, so a closing subscriber drops it.
    if (pong_ && pong_->sent != 0) {
        const auto bytes = pong_->frame.view().subspan(pong_->sent);
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
    return {};
}

}  // namespace tarnwheel
