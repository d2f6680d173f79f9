/*
 * Builds the errors that read_frame returns, pairing a code that callers can test with a message;
 * the size limit reuses invalid_argument, so only its text tells the refused length and the bound.
 */
#include "core/frame_reader.hpp"

#include "core/os_error.hpp"

#include <boost/system/errc.hpp>

namespace tarnwheel::frame_detail {

FrameError read_error(const boost::system::error_code& ec) {
    return {ec, os_error_text(ec)};
}

FrameError early_eof() {
    return {boost::asio::error::eof, "early eof"};
}

FrameError frame_too_large(std::uint32_t length) {
    return {boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
            "frame " + std::to_string(length) +
                " bytes exceeds MAX_FRAME_BYTES=" + std::to_string(limits::MAX_FRAME_BYTES)};
}

}  // namespace tarnwheel::frame_detail
