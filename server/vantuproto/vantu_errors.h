#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace server::vantuproto {

/// Every failure of the analysis client derives from this.
class VantuError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The analysis-server process could not be started, or it ended its output
/// before announcing its port.
class VantuStartError : public VantuError {
public:
    using VantuError::VantuError;
};

/// A protocol call failed: the gRPC status code and the peer's text. The
/// message reads "rpc error: code = <code name> desc = <text>".
class VantuRpcError : public VantuError {
public:
    VantuRpcError(grpc::StatusCode code, const std::string& details);

    grpc::StatusCode code() const noexcept { return my_code; }
    /// The status text alone, as the peer sent it.
    const std::string& details() const noexcept { return my_details; }

private:
    grpc::StatusCode my_code;
    std::string my_details;
};

/// No good connection after one restart: "cannot connect to server at port
/// %d: <cause>", with the cause (the last start or dial error) kept attached.
class VantuConnectError : public VantuError {
public:
    VantuConnectError(int port, std::exception_ptr cause);

    /// The port recorded when the attempt gave up, 0 after a failed start.
    int port() const noexcept { return my_port; }
    /// The last start or dial error; rethrow it to inspect its type.
    std::exception_ptr cause() const noexcept { return my_cause; }

private:
    int my_port;
    std::exception_ptr my_cause;
};

} // namespace server::vantuproto
