#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

using namespace std::chrono_literals;

enum class Loopback { v6, v4 };

const char* loopbackName(Loopback family);  // "::1" or "127.0.0.1"

// A client TCP connection to the loopback address. Every operation is bounded in time.
class Connection {
  public:
    // An unconnected object when the connection cannot be made before the bound. `source`, an
    // address of this host, replaces the client's own address.
    static Connection open(Loopback family, std::uint16_t port = 3556,
                           std::chrono::milliseconds bound = 10s, const char* source = nullptr);

    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::uint16_t localPort() const;  // in host order

    // Sends every byte before the bound; false on a failure or a time-out.
    bool send(std::string_view bytes, std::chrono::milliseconds bound = 10s);
    void halfClose();  // ends the sending side; the receiving side stays open
    void close();
    void abort();  // closes with a reset instead of an orderly end

    struct Received {
        std::string data;
        bool closed = false;  // the peer ended the stream (orderly or by a reset)
        bool reset = false;
    };
    // Reads until the peer ends the stream or the bound passes.
    Received readToEnd(std::chrono::milliseconds bound = 10s);
    // True when the peer has neither sent anything nor ended the stream.
    bool quietAndOpen();

  private:
    explicit Connection(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A listening socket of this process on the wildcard address of one family, for taking a port.
class Listener {
  public:
    // An unopened object when the port cannot be taken; `onlySix` sets IPV6_V6ONLY.
    static Listener open(Loopback family, std::uint16_t port = 3556, bool onlySix = true);

    Listener() = default;
    ~Listener();
    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) = delete;

    bool listening() const { return fd_ >= 0; }

  private:
    explicit Listener(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace testsupport
