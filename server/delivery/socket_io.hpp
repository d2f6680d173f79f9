// The shard's non-blocking socket calls: each retried on EINTR, none raising SIGPIPE.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tarnwheel {

inline bool would_block(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }

// Bytes a write accepted, or -1 with errno set. One part goes by send, which spares the kernel
// copying in a message header and an iovec array: with many subscribers and few events, that is
// most writes.
inline ssize_t send_gathered(int fd, iovec* parts, std::size_t count) noexcept {
    constexpr int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t sent;
    do {
        sent = count == 1 ? ::send(fd, parts[0].iov_base, parts[0].iov_len, flags) : ::sendmsg(fd, &message, flags);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

// The bytes one write took (0 when the socket is full), or nothing once it failed (errno says why).
inline std::optional<std::size_t> send_some(int fd, std::string_view bytes) noexcept {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    const ssize_t sent = send_gathered(fd, &part, 1);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (would_block(errno)) return 0;
    return std::nullopt;
}

// One read of at most `size` bytes: the bytes read, 0 at the end of the stream, or -1 with errno set.
inline ssize_t receive(int fd, unsigned char* buffer, std::size_t size) noexcept {
    ssize_t got;
    do {
        got = ::recv(fd, buffer, size, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace tarnwheel
